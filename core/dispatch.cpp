/* Dispatch of queued core events: established connections and duplicate resolution.
 * Not built yet: these entry points are empty, so the core runs without this part. */
#include "core/dispatch.h"

void core_event_dispatch(vorn_core *core, struct core_event *event) {
  (void)core;
  (void)event;
}
