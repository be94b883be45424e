/* The relay client: control connections to relay servers and relayed sessions.
 * Not built yet: these entry points are empty, so the core runs without this part. */
#include "core/relay.h"

void relay_init(vorn_core *core) {
  (void)core;
}

void relay_add_configured(vorn_core *core) {
  (void)core;
}

void relay_add_defaults(vorn_core *core, const char *address) {
  (void)core;
  (void)address;
}

void relay_loop_watch(vorn_core *core, core_pollset *set) {
  (void)core;
  (void)set;
}

void relay_loop_serve(vorn_core *core, const core_pollset *set) {
  (void)core;
  (void)set;
}
