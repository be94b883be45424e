/* The operation table of the "core-from-app" server and the core information operations.
 * Only the entry points that the core's start-up and loop call exist so far. */
#pragma once

#include <stdint.h>

#include "core/core.h"

void core_app_server_init(vorn_core *core);
