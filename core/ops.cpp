/* The operation table of the "core-from-app" server and the core information operations.
 * Not built yet: these entry points are empty, so the core runs without this part. */
#include "core/ops.h"

void core_app_server_init(vorn_core *core) {
  (void)core;
}
