/* Outgoing connects, pings and the once-a-minute connection maintenance.
 * Not built yet: these entry points are empty, so the core runs without this part. */
#include "core/connection_manager.h"

void connection_maintenance(vorn_core *core) {
  (void)core;
}
