/* The registry of the 10 services (logged-in apps) and the core's signals.
 * Not built yet: these entry points are empty, so the core runs without this part. */
#include "core/services.h"

void service_registry_init(vorn_core *core) {
  (void)core;
}
