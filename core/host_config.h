/* Host configuration: the file "vorn.conf" and the "host." operations.
 * Only the entry points that the core's start-up and loop call exist so far. */
#pragma once

#include <stdint.h>

#include "core/core.h"

int config_load(vorn_core *core);
