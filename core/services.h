/* The registry of the 10 services (logged-in apps) and the core's signals.
 * Only the entry points that the core's start-up and loop call exist so far. */
#pragma once

#include <stdint.h>

#include "core/core.h"

void service_registry_init(vorn_core *core);
