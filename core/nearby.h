/* Local discovery: announcements over UDP broadcast and the table of nearby hosts.
 * Only the entry points that the core's start-up and loop call exist so far. */
#pragma once

#include <stdint.h>

#include "core/core.h"

void nearby_init(vorn_core *core);
void nearby_receive(vorn_core *core, const uint8_t *address, const uint8_t *data, int len);
