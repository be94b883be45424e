/* Host configuration: the file "vorn.conf" and the "host." operations.
 * Not built yet: these entry points are empty, so the core runs without this part. */
#include "core/host_config.h"

int config_load(vorn_core *core) {
  (void)core;
  return 0;
}
