/* The pool of 100 peer connection contexts: allocation, lookups and the input rings.
 * Not built yet: these entry points are empty, so the core runs without this part. */
#include "core/connection.h"

void context_pool(vorn_core *core) {
  (void)core;
}

struct vorn_context *connection_alloc(vorn_core *core, const uint8_t *luid, const uint8_t *ruid) {
  (void)core;
  (void)luid;
  (void)ruid;
  return nullptr;
}

void connection_accept_tcp(vorn_core *core, struct vorn_context *context, int fd) {
  (void)core;
  (void)context;
  (void)fd;
}

void connection_loop_watch(vorn_core *core, core_pollset *set) {
  (void)core;
  (void)set;
}

void connection_loop_serve(vorn_core *core, const core_pollset *set) {
  (void)core;
  (void)set;
}
