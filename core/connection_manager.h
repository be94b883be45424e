/* Outgoing connects, pings and the once-a-minute connection maintenance.
 * Only the entry points that the core's start-up and loop call exist so far. */
#pragma once

#include <stdint.h>

#include "core/core.h"

void connection_maintenance(vorn_core *core);
