/* The identity store and the identity database "vorn_identity_db.cbor".
 * Only the entry points that the core's start-up and loop call exist so far. */
#pragma once

#include <stdint.h>

#include "core/core.h"

int identity_db_init(vorn_core *core);
void identity_add_own_host(vorn_core *core);
