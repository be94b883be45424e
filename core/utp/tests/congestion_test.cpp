/* The delay-based window from synthetic delay samples: histories that cancel clock offsets, the
 * gain bounds above and below the target, slow start, the rate-limited rule and no-sample marks. */
#include <gtest/gtest.h>
#include <string.h>

#include "core/utp/tests/support/utp_harness.h"
#include "core/utp/utp_internal.h"

namespace congestion_test {

using namespace utptest;

namespace {

const uint32_t kRtt = 500000; /* min rtt above every delay used, so the history value counts */

/* One received packet as the measurement sees it. */
void sample(utp_conn *c, uint32_t timestamp_diff, uint32_t acked, uint32_t timestamp = 0, uint32_t min_rtt = kRtt) {
  utp_refresh_time(c->endpoint);
  utp_conn_measure_delay(c, timestamp, timestamp_diff, min_rtt, acked);
}

/* A history whose base is `base` and whose last three samples sit `delay_us` above it. */
void settle(utp_conn *c, uint32_t base, uint32_t delay_us) {
  // Zero acked bytes leave window and slow start alone, so a test's later sample with real acks is
  // the one that moves them. The expected windows rest on that.
  sample(c, base, 0);
  // Three, because the history's value is the smallest of its last three samples: with two, the
  // base sample would still be among them and the delay would read as 0.
  for (int i = 0; i < 3; i++) sample(c, base + delay_us, 0);
}

// Each test gets a fresh open connection with slow start off, so only the delay gain acts on the
// window, and with the window marked as just full, so growth is allowed. Tests that want otherwise
// set the fields again.
struct Congestion : ::testing::Test {
  Peer me{"127.0.0.1", 4200, 31};
  Remote remote{me, "127.0.0.2", 5200};
  utp_conn *conn = nullptr;
  void SetUp() override {
    conn = open_outgoing(me, remote);
    ASSERT_TRUE(conn);
    conn->slow_start = 0;
    conn->last_full = me.ep->now;
  }
};

TEST_F(Congestion, AClockOffsetBetweenPeersGivesTheSameWindows) {
  struct Case {
    const char *name;
    int64_t offset_us;
  };
  const Case cases[] = {{"peer 1 s ahead", 1000000}, {"peer 1 s behind", -1000000}, {"across the wrap", 0xFFFF0000ll}};
  const uint32_t delays_ms[] = {20, 22, 25, 40, 80, 130, 200, 60, 30, 25, 150, 95, 20, 20};
  for (const Case &c : cases) {
    Peer pa("127.0.0.1", 4201, 1), pb("127.0.0.1", 4202, 1);
    Remote ra(pa, "127.0.0.2", 5201), rb(pb, "127.0.0.2", 5202);
    utp_conn *a = open_outgoing(pa, ra), *b = open_outgoing(pb, rb);
    ASSERT_TRUE(a && b);
    // Both connections start from identical windows and take the same delays. Only b's samples
    // carry the offset, so a difference in the window or in slow start can come from nothing else.
    for (utp_conn *x : {a, b}) {
      x->cwnd = 20000;
      x->slow_start = 1;
    }
    // The spike is filtered: after 80, 130 and 200 ms the smallest of three is 80, which over the
    // 20 ms base counts as 60 ms.
    for (uint32_t d : delays_ms) {
      advance_ms(10);
      a->last_full = b->last_full = now_us / 1000;
      uint32_t raw = 3000000 + d * 1000; /* one-way delay on a's clocks, base included */
      uint32_t ts = (uint32_t)now_us - 4000;
      // The sums wrap modulo 2^32, so a negative offset works too: 3020000 with -1000000 becomes
      // 2020000. The offset goes into both the timestamp and the difference.
      sample(a, raw, 5000, ts);
      sample(b, raw + (uint32_t)c.offset_us, 5000, ts + (uint32_t)c.offset_us);
      EXPECT_EQ(a->cwnd, b->cwnd) << c.name << " after " << d << " ms";
      EXPECT_EQ(a->slow_start, b->slow_start) << c.name;
    }
  }
}

TEST_F(Congestion, BelowTheTargetAFullWindowGrowsByAtMost3000) {
  struct Case {
    uint32_t delay_ms;
    int64_t least, most;
  };
  // The target is 100 ms and a full window's gain is 3000 x (1 - delay / 100 ms): 3000, 1500 and
  // 30 here. The lower limits leave room for rounding and for the growing window.
  const Case cases[] = {{0, 2900, 3000}, {50, 1440, 1500}, {99, 20, 30}};
  for (const Case &c : cases) {
    conn->cwnd = 60000;
    settle(conn, 7000000, c.delay_ms * 1000);
    // Ten acks of 6000 make up the starting window of 60000. At no delay the first adds 300; each
    // later one is a slightly smaller share of a larger window, so the sum stays just under 3000.
    for (int i = 0; i < 10; i++) {
      conn->last_full = me.ep->now;
      sample(conn, 7000000 + c.delay_ms * 1000, 6000);
    }
    EXPECT_GE(conn->cwnd - 60000, c.least) << c.delay_ms << " ms";
    EXPECT_LE(conn->cwnd - 60000, c.most) << c.delay_ms << " ms";
  }
}

TEST_F(Congestion, AtTwiceTheTargetAFullWindowShrinksBy3000NeverBelow10) {
  struct Case {
    int64_t before, after;
  };
  // At 200 ms the gain is 3000 x (1 - 2) = -3000 for a full window, so 3010 lands exactly on the
  // floor of 10, while 2000 would go negative and is held there.
  const Case cases[] = {{50000, 47000}, {3010, 10}, {2000, 10}, {10, 10}};
  for (const Case &c : cases) {
    conn->cwnd = c.before;
    settle(conn, 9000000, 200000);
    sample(conn, 9200000, (uint32_t)c.before);
    EXPECT_EQ(conn->cwnd, c.after) << "from " << c.before;
  }
}

TEST_F(Congestion, NoGrowthWhenTheWindowWasNotFullForOverASecond) {
  struct Case {
    uint64_t since_full_ms;
    bool grows;
  };
  // The limit is inclusive: exactly 1000 ms since the window was last full still grows, one more
  // does not. At 10 ms of delay the growth would be 2700.
  const Case cases[] = {{0, true}, {1000, true}, {1001, false}, {30000, false}};
  for (const Case &c : cases) {
    conn->cwnd = 30000;
    settle(conn, 1000000, 10000);
    conn->last_full = me.ep->now - c.since_full_ms;
    sample(conn, 1010000, 30000);
    EXPECT_EQ(conn->cwnd > 30000, c.grows) << c.since_full_ms << " ms";
  }
  /* Shrinking is never held back. */
  conn->cwnd = 30000;
  // 150 ms is half the target too much, a loss of about 1500, and it must apply even though the
  // window was last full 30 s ago.
  settle(conn, 1000000, 150000);
  conn->last_full = me.ep->now - 30000;
  sample(conn, 1150000, 30000);
  EXPECT_LT(conn->cwnd, 30000);
}

TEST_F(Congestion, SlowStartEndsWhenTheDelayPasses90Milliseconds) {
  struct Case {
    const char *name;
    uint32_t delay_ms;
    int64_t ssthresh;
    bool still_slow;
    int64_t cwnd_after, ssthresh_after;
  };
  /* cwnd 10000, a full window acked: slow start adds one payload (1176), the delay gain
   * 3000 x (1 - delay / 100 ms); the larger wins. */
  const Case cases[] = {
      {"low delay: the delay gain is larger", 10, 1048576, true, 12700, 1048576},
      {"90 ms: one payload is larger", 90, 1048576, true, 11176, 1048576},
      {"91 ms ends it, the threshold is the window", 91, 1048576, false, 10000, 10000},
      {"past the threshold ends it, the window stays", 10, 10500, false, 10000, 10500},
  };
  // The sample that ends slow start leaves the window as it is. At 91 ms the delay gain of 270 is
  // not added, and in the last case 10000 + 1176 would pass the threshold of 10500, so neither
  // gain is taken.
  for (const Case &c : cases) {
    conn->cwnd = 10000;
    conn->slow_start = 1;
    conn->ssthresh = c.ssthresh;
    settle(conn, 2000000, c.delay_ms * 1000);
    conn->last_full = me.ep->now;
    sample(conn, 2000000 + c.delay_ms * 1000, 10000);
    EXPECT_EQ(conn->slow_start, c.still_slow) << c.name;
    EXPECT_EQ(conn->cwnd, c.cwnd_after) << c.name;
    EXPECT_EQ(conn->ssthresh, c.ssthresh_after) << c.name;
  }
}

TEST_F(Congestion, ZeroAndAllOnesButTheTopBitAreNoSample) {
  // A real history first, so that a marker taken as a sample would show: it would alter the
  // history, and at 30 ms a full window would grow by about 2100.
  settle(conn, 4000000, 30000);
  for (uint32_t marker : {0u, 0x7FFFFFFFu}) {
    conn->cwnd = 40000;
    utp_delay_state before = conn->delay;
    sample(conn, marker, 40000);
    EXPECT_EQ(memcmp(&before, &conn->delay, sizeof before), 0) << std::hex << marker;
    EXPECT_EQ(conn->cwnd, 40000) << std::hex << marker;
  }
}

TEST(DelayHistory, BaseIsTheSmallestModuloTwoToThe32AndValueTheSmallestOfThree) {
  struct Case {
    const char *name;
    std::vector<uint32_t> samples;
    uint32_t base, value;
  };
  // The value is the smallest of the last three samples, each less the base. After 1000, 1200,
  // 1100, 1300 these are 200, 100 and 300, giving 100. Across the wrap 0x80 lies 0x180 above
  // 0xFFFFFF00, though it is the smaller number.
  const Case cases[] = {
      {"one sample", {1000}, 1000, 0},
      {"three", {1000, 1200, 1100}, 1000, 0},
      {"the oldest of three rolls out", {1000, 1200, 1100, 1300}, 1000, 100},
      {"a lower sample becomes the base", {1000, 1200, 1100, 1300, 900}, 900, 0},
      {"and later ones count from it", {1000, 1200, 1100, 1300, 900, 950, 1000}, 900, 0},
      {"until it rolls out", {1000, 1200, 1100, 1300, 900, 950, 1000, 980}, 900, 50},
      {"across the wrap", {0xFFFFFF00u, 0x100, 0x80, 0x90}, 0xFFFFFF00u, 0x180},
  };
  for (const Case &c : cases) {
    utp_delay_history h;
    delay_history_init(&h, 0);
    for (uint32_t s : c.samples) delay_history_add(&h, s, 0);
    EXPECT_EQ(h.base, c.base) << c.name;
    EXPECT_EQ(delay_history_value(&h), c.value) << c.name;
  }
}

TEST(DelayHistory, BaseForgetsAMinimumAfterThirteenMinutes) {
  utp_delay_history h;
  delay_history_init(&h, 0);
  delay_history_add(&h, 1000, 0);
  uint64_t t = 0;
  for (int minute = 1; minute <= 13; minute++) {
    // Milliseconds, one past a full minute, so that each step counts as a new minute. The 1000
    // survives twelve of them and is gone at the thirteenth.
    t += 60001;
    delay_history_add(&h, 5000, t);
    EXPECT_EQ(h.base, minute < 13 ? 1000u : 5000u) << "minute " << minute;
  }
  delay_history_shift(&h, 300);
  EXPECT_EQ(h.base, 5300u);
  delay_history_add(&h, 5400, t);
  // The index points at the slot to be written next, so two further on in a ring of three is the
  // one just written: 5400 - 5300 = 100.
  EXPECT_EQ(h.current[(h.current_index + 2) % 3], 100u) << "later samples count from the shifted base";
}

TEST_F(Congestion, APeerClockRunningSlowIsPenalisedOnceTheDriftPasses200Milliseconds) {
  Peer p2("127.0.0.1", 4203, 31);
  Remote r2(p2, "127.0.0.2", 5203);
  utp_conn *steady = open_outgoing(p2, r2);
  ASSERT_TRUE(steady);
  steady->slow_start = 0;
  /* The drifting peer's delays fall 60 ms each second: 300 ms per averaging period. */
  uint32_t drifting = 900000000;
  // 700 steps of 100 ms are 70 s, long enough for the average to settle. Each falling sample
  // becomes the new base, so the measured delay is 0 on both connections and only the drift can
  // set them apart.
  for (int i = 0; i < 70 * 10; i++) {
    advance_ms(100);
    drifting -= 6000;
    sample(conn, drifting, 0);
    sample(steady, 900000000, 0);
  }
  EXPECT_LT(conn->delay.clock_drift, -200000);
  EXPECT_EQ(steady->delay.clock_drift, 0);
  // Equal windows, marked as just full, so that the one acked window that follows compares the
  // gains alone.
  for (utp_conn *x : {conn, steady}) {
    x->cwnd = 50000;
    x->last_full = now_us / 1000;
  }
  sample(conn, drifting, 50000);
  sample(steady, 900000000, 50000);
  EXPECT_GT(steady->cwnd, 50000 + 2900) << "no queueing: nearly the full gain";
  EXPECT_LT(conn->cwnd, steady->cwnd) << "the drift penalty counts as delay";
}

}  // namespace

}  // namespace congestion_test
