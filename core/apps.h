/* The app permission database "vorn_apps.db".
 * Only the entry points that the core's start-up and loop call exist so far. */
#pragma once

#include <stdint.h>

#include "core/core.h"

int app_db_load(vorn_core *core);
