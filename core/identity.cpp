/* The identity store and the identity database "vorn_identity_db.cbor".
 * Not built yet: these entry points are empty, so the core runs without this part. */
#include "core/identity.h"

int identity_db_init(vorn_core *core) {
  (void)core;
  return 0;
}

void identity_add_own_host(vorn_core *core) {
  (void)core;
}
