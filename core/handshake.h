/* The signed Diffie-Hellman handshake between cores and this host's id.
 * Only the entry points that the core's start-up and loop call exist so far. */
#pragma once

#include <stdint.h>

#include "core/core.h"

void core_get_host_id(vorn_core *core, uint8_t *out);
