/* The app permission database "vorn_apps.db".
 * Not built yet: these entry points are empty, so the core runs without this part. */
#include "core/apps.h"

int app_db_load(vorn_core *core) {
  (void)core;
  return 0;
}
