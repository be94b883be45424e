/* The core's seconds counter, its periodic and one-shot timers, and the queue of core events
 * that the handshake code fills and the main loop drains after serving the sockets. */
#pragma once

#include <stdint.h>

#include "core/core.h"

typedef void (*core_timer_fn)(vorn_core *core, void *data);

typedef struct core_timer {
  core_timer_fn callback;
  void *data;
  uint32_t due;
  uint32_t interval;
  uint8_t one_shot;
  struct core_timer *next;
} core_timer;

#define CORE_EVENT_QUEUE_SIZE 400
#define CORE_EVENT_ESTABLISHED 2

typedef struct core_event {
  uint32_t type;
  struct vorn_context *context;
  uint64_t word;
} core_event;

uint32_t core_time(vorn_core *core);
int core_timer_add(vorn_core *core, core_timer_fn callback, void *data, uint32_t interval);
int core_timer_add_oneshot(vorn_core *core, core_timer_fn callback, void *data, uint32_t delay);
void core_tick(vorn_core *core);

void core_event_push(const core_event *event);
/* The oldest queued event, or none; the slot stays valid until the ring wraps onto it. */
core_event *core_event_pop(void);
int core_event_count(void);

/* The connection maintenance that core_tick runs once every 61 ticks. Installing one starts the
 * schedule over, so the first run comes 61 ticks after the counter's current value of 0. */
typedef void (*core_maintenance_fn)(vorn_core *core);
void core_set_maintenance(core_maintenance_fn fn);
