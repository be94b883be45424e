/* The relay client: control connections to relay servers and relayed sessions.
 * Only the entry points that the core's start-up and loop call exist so far. */
#pragma once

#include <stdint.h>

#include "core/core.h"

void relay_init(vorn_core *core);
void relay_add_configured(vorn_core *core);
void relay_add_defaults(vorn_core *core, const char *address);
void relay_loop_watch(vorn_core *core, core_pollset *set);
void relay_loop_serve(vorn_core *core, const core_pollset *set);
