/* Core-to-core requests: the two peer RPC servers and their operations.
 * Only the entry points that the core's start-up and loop call exist so far. */
#pragma once

#include <stdint.h>

#include "core/core.h"

void c2c_servers_init(vorn_core *core);
