/* Timers, the maintenance schedule and the event queue driven tick by tick, and loop passes
 * driven by an injected clock and poll call, so nothing here sleeps for seconds. */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/hooks.h"
#include "core/timers.h"

namespace timers_test {

namespace {

std::string captured_log;
int capture_log(const char *format, va_list args) {
  char buf[512];
  int n = vsnprintf(buf, sizeof buf, format, args);
  captured_log += buf;
  return n;
}

struct Fixture : ::testing::Test {
  vorn_core core{};
  void SetUp() override {
    vorn_hooks_install_defaults();
    vorn_set_log_hook(capture_log);
    captured_log.clear();
    while (core_event_pop()) {
    }
    core_set_maintenance(nullptr);
  }
  void TearDown() override {
    while (core.timers) {
      core_timer *next = core.timers->next;
      core_free(core.timers);
      core.timers = next;
    }
    core_loop_set_clock(nullptr);
    core_loop_set_poll(nullptr);
    vorn_hooks_install_defaults();
  }
  int timer_count() const {
    int n = 0;
    for (core_timer *t = core.timers; t; t = t->next) n++;
    return n;
  }
};

struct Recorder {
  std::vector<uint32_t> ticks;
  static void hit(vorn_core *core, void *data) { static_cast<Recorder *>(data)->ticks.push_back(core_time(core)); }
};

using Timers = Fixture;

TEST_F(Timers, PeriodicAndOneShotFirstRunsAtTheirDueTicks) {
  struct Case {
    bool one_shot;
    uint32_t start_tick, interval, ticks_run;
    std::vector<uint32_t> runs;
  };
  const Case cases[] = {
      {false, 7, 1, 4, {8, 9, 10, 11}},   // interval 1: next tick, then every tick
      {false, 0, 3, 10, {3, 6, 9}},       // first run a full interval after registration
      {true, 4, 0, 3, {5}},               // delay 0: runs at the very next tick, once
      {true, 4, 2, 5, {6}},               // one-shot with delay runs once
  };
  for (const Case &c : cases) {
    core.tick = c.start_tick;
    Recorder rec;
    if (c.one_shot)
      ASSERT_EQ(core_timer_add_oneshot(&core, Recorder::hit, &rec, c.interval), 0);
    else
      ASSERT_EQ(core_timer_add(&core, Recorder::hit, &rec, c.interval), 0);
    for (uint32_t i = 0; i < c.ticks_run; i++) core_tick(&core);
    EXPECT_EQ(rec.ticks, c.runs) << "start " << c.start_tick << " interval " << c.interval;
    EXPECT_EQ(timer_count(), c.one_shot ? 0 : 1) << "a one-shot timer is gone after it ran";
    TearDown();
    SetUp();
  }
}

TEST_F(Timers, OneShotLeavesTheRestOfTheListIntact) {
  Recorder a, b, c;
  core_timer_add(&core, Recorder::hit, &a, 1);
  core_timer_add_oneshot(&core, Recorder::hit, &b, 0);
  core_timer_add(&core, Recorder::hit, &c, 2);
  for (int i = 0; i < 4; i++) core_tick(&core);
  EXPECT_EQ(a.ticks, (std::vector<uint32_t>{1, 2, 3, 4}));
  EXPECT_EQ(b.ticks, (std::vector<uint32_t>{1}));
  EXPECT_EQ(c.ticks, (std::vector<uint32_t>{2, 4}));
  EXPECT_EQ(timer_count(), 2);
}

// A timer added by a callback runs in the same tick only when it lands behind a timer still to
// be visited and is already due; added by the last timer, it waits for the next tick.
struct Adder {
  Recorder added;
  int adds = 0;
  static void add_due_now(vorn_core *core, void *data) {
    Adder *self = static_cast<Adder *>(data);
    if (self->adds++ == 0) core_timer_add_oneshot(core, Recorder::hit, &self->added, 0);
  }
};

TEST_F(Timers, TimerAddedDuringTheWalk) {
  {
    Adder adder;
    Recorder later;
    core_timer_add_oneshot(&core, Adder::add_due_now, &adder, 0);
    core_timer_add(&core, Recorder::hit, &later, 1);
    core_tick(&core);
    EXPECT_EQ(adder.added.ticks, (std::vector<uint32_t>{1}));
  }
  TearDown();
  SetUp();
  core.tick = 0;
  {
    Adder adder;
    core_timer_add_oneshot(&core, Adder::add_due_now, &adder, 0);
    core_tick(&core);
    EXPECT_TRUE(adder.added.ticks.empty());
    core_tick(&core);
    EXPECT_EQ(adder.added.ticks, (std::vector<uint32_t>{2}));
    EXPECT_EQ(timer_count(), 0);
  }
}

std::vector<uint32_t> maintenance_ticks;
void record_maintenance(vorn_core *core) { maintenance_ticks.push_back(core_time(core)); }

TEST_F(Timers, MaintenanceNotInTheFirstSixtyTicksThenEverySixtyOne) {
  maintenance_ticks.clear();
  core_set_maintenance(record_maintenance);
  for (int i = 0; i < 60; i++) core_tick(&core);
  EXPECT_TRUE(maintenance_ticks.empty());
  core_tick(&core);
  EXPECT_EQ(maintenance_ticks, (std::vector<uint32_t>{61}));
  for (int i = 0; i < 130; i++) core_tick(&core);
  EXPECT_EQ(maintenance_ticks, (std::vector<uint32_t>{61, 122, 183}));
}

using Events = Fixture;

core_event make_event(uint64_t word) {
  core_event e{};
  e.type = CORE_EVENT_ESTABLISHED;
  e.word = word;
  return e;
}

std::vector<uint64_t> drain() {
  std::vector<uint64_t> out;
  while (core_event *e = core_event_pop()) out.push_back(e->word);
  return out;
}

TEST_F(Events, PoppedInPushOrderAcrossTheRingsWrap) {
  // Start the ring part-way so the batch wraps around the end.
  core_event filler = make_event(0);
  for (int i = 0; i < 250; i++) core_event_push(&filler);
  drain();
  std::vector<uint64_t> expected;
  for (uint64_t i = 1; i <= 300; i++) {
    core_event e = make_event(i);
    core_event_push(&e);
    expected.push_back(i);
  }
  EXPECT_EQ(drain(), expected);
  EXPECT_EQ(core_event_pop(), nullptr);
  EXPECT_EQ(captured_log.find("overflow"), std::string::npos);
}

TEST_F(Events, OverflowLogsAndNeverDispatchesAnEventTwice) {
  for (uint64_t i = 1; i <= 405; i++) {
    core_event e = make_event(i);
    core_event_push(&e);
  }
  EXPECT_NE(captured_log.find("Event queue overflow."), std::string::npos);
  EXPECT_EQ(core_event_count(), CORE_EVENT_QUEUE_SIZE);
  std::vector<uint64_t> got = drain();
  ASSERT_EQ(got.size(), (size_t)CORE_EVENT_QUEUE_SIZE);
  for (size_t i = 1; i < got.size(); i++) EXPECT_LT(got[i - 1], got[i]) << "out of order or repeated";
  EXPECT_EQ(got.back(), 405u) << "the newest event is kept";
  // The queue stays consistent afterwards.
  for (uint64_t i = 1000; i < 1003; i++) {
    core_event e = make_event(i);
    core_event_push(&e);
  }
  EXPECT_EQ(drain(), (std::vector<uint64_t>{1000, 1001, 1002}));
}

// ---- loop passes ----

time_t fake_now;
time_t fake_clock(time_t *out) {
  if (out) *out = fake_now;
  return fake_now;
}

std::vector<int> poll_timeouts;
int events_to_push;
int fake_poll(struct pollfd *, nfds_t, int timeout_ms) {
  poll_timeouts.push_back(timeout_ms);
  for (int i = 0; i < events_to_push; i++) {
    core_event e = make_event((uint64_t)i);
    core_event_push(&e);
  }
  return 0;
}

using LoopPass = Fixture;

TEST_F(LoopPass, TicksOnceForEachNewSecond) {
  core_loop_set_clock(fake_clock);
  core_loop_set_poll(fake_poll);
  struct Step {
    time_t now;
    uint32_t tick_after;
  };
  // A second the process has not seen yet always ticks; a repeated second never does; a clock
  // stepped backwards still ticks instead of stalling every timer until it catches up.
  const Step steps[] = {{5000000, 1}, {5000000, 1}, {5000000, 1}, {5000001, 2},
                        {5000001, 2}, {5000003, 3}, {4000000, 4}, {4000000, 4}};
  for (const Step &s : steps) {
    fake_now = s.now;
    core_loop_pass(&core);
    EXPECT_EQ(core.tick, s.tick_after) << "at second " << s.now;
  }
}

TEST_F(LoopPass, WaitsAtMostOneHundredMilliseconds) {
  core_loop_set_poll(fake_poll);
  poll_timeouts.clear();
  for (int i = 0; i < 3; i++) core_loop_pass(&core);
  ASSERT_EQ(poll_timeouts.size(), 3u);
  for (int t : poll_timeouts) EXPECT_EQ(t, 100);

  // With the real poll and nothing to serve, a pass returns after about its timeout.
  core_loop_set_poll(nullptr);
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; i++) core_loop_pass(&core);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(ms, 400);
  EXPECT_LT(ms, 2000);
}

TEST_F(LoopPass, EventsQueuedWhileServingAreAllDrainedInThatPass) {
  core_loop_set_poll(fake_poll);
  events_to_push = 7;
  core_loop_pass(&core);
  events_to_push = 0;
  EXPECT_EQ(core_event_count(), 0);
}

}  // namespace

}  // namespace timers_test
