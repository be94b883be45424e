/* Timers on the core's tick counter and the fixed ring of queued core events.
 * Core thread only: nothing here takes a lock. */
#include "core/timers.h"

#include "core/connection_manager.h"
#include "core/hooks.h"

static uint32_t last_maintenance_tick;
static core_maintenance_fn maintenance = connection_maintenance;

static core_event event_ring[CORE_EVENT_QUEUE_SIZE];
static int event_write;
static int event_read;
static int event_count;

uint32_t core_time(vorn_core *core) { return core->tick; }

void core_set_maintenance(core_maintenance_fn fn) {
  maintenance = fn;
  last_maintenance_tick = 0;
}

static int timer_append(vorn_core *core, core_timer_fn callback, void *data, uint32_t interval,
                        uint8_t one_shot) {
  core_timer *t = (core_timer *)core_malloc(sizeof *t);
  if (!t) {
    core_log_line("Failed to allocate a timer");
    return -1;
  }
  t->callback = callback;
  t->data = data;
  t->due = core->tick + interval;
  t->interval = interval;
  t->one_shot = one_shot;
  t->next = nullptr;
  core_timer **at = &core->timers;
  while (*at) at = &(*at)->next;
  *at = t;
  return 0;
}

int core_timer_add(vorn_core *core, core_timer_fn callback, void *data, uint32_t interval) {
  return timer_append(core, callback, data, interval, 0);
}

int core_timer_add_oneshot(vorn_core *core, core_timer_fn callback, void *data, uint32_t delay) {
  return timer_append(core, callback, data, delay, 1);
}

void core_tick(vorn_core *core) {
  core->tick++;
  if (core->tick > last_maintenance_tick + 60) {
    last_maintenance_tick = core->tick;
    if (maintenance) maintenance(core);
  }
  /* Successors are remembered before each callback, so a timer appended during the walk runs in
   * this tick only when it landed behind a timer still to be visited. */
  core_timer **link = &core->timers;
  core_timer *t = core->timers;
  while (t) {
    core_timer *next = t->next;
    if (core->tick < t->due) {
      link = &t->next;
      t = next;
      continue;
    }
    t->callback(core, t->data);
    if (t->one_shot) {
      *link = t->next; /* not `next`: the callback may have appended behind this timer */
      core_free(t);
    } else {
      t->due = core->tick + t->interval;
      link = &t->next;
    }
    t = next;
  }
}

void core_event_push(const core_event *event) {
  event_ring[event_write] = *event;
  event_write = (event_write + 1) % CORE_EVENT_QUEUE_SIZE;
  event_count++;
  if (event_count > CORE_EVENT_QUEUE_SIZE) {
    core_log_line("Event queue overflow.");
    /* The push overwrote the oldest event: drop it so it is neither lost twice nor popped twice. */
    event_count = CORE_EVENT_QUEUE_SIZE;
    event_read = (event_read + 1) % CORE_EVENT_QUEUE_SIZE;
  }
}

core_event *core_event_pop(void) {
  if (event_count == 0) return nullptr;
  event_count--;
  core_event *e = &event_ring[event_read];
  event_read = (event_read + 1) % CORE_EVENT_QUEUE_SIZE;
  return e;
}

int core_event_count(void) { return event_count; }
