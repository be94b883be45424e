/* Core-to-core requests: the two peer RPC servers and their operations.
 * Not built yet: these entry points are empty, so the core runs without this part. */
#include "core/c2c.h"

void c2c_servers_init(vorn_core *core) {
  (void)core;
}
