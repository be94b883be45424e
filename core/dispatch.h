/* Dispatch of queued core events: established connections and duplicate resolution. */
#pragma once

#include <stdint.h>

#include "core/core.h"

struct core_event;

void core_event_dispatch(vorn_core *core, struct core_event *event);
