/* The core's uTP sockets: the manager, its slots and its periodic work.
 * Only the entry points that the core's start-up and loop call exist so far. */
#pragma once

#include <stdint.h>

#include "core/core.h"

int utp_transport_init(vorn_core *core);
void utp_transport_periodic(vorn_core *core);
