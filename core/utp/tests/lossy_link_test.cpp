/* A stream across a link that delays, jitters, reorders and loses: every byte in order, and no
 * stall longer than a second or four round trips; connections that open through lost handshakes. */
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>

#include "core/utp/tests/support/utp_harness.h"
#include "core/utp/utp_internal.h"

namespace lossy_link_test {

using namespace utptest;

namespace {

/* Writes the pattern stream whenever the connection takes more, and checks what the other end
 * reads against it, noting the longest time without a new byte. */
struct Stream {
  utp_conn *conn = nullptr;
  uint64_t total = 0, written = 0, got = 0, bad_at = UINT64_MAX;
  uint64_t last_progress = 0, longest_gap = 0, gap_ended_at = 0, gap_end_us = 0;

  void pump() {
    while (written < total) {
      size_t n = (size_t)std::min<uint64_t>(total - written, kPatternRun);
      long took = utp_conn_write(conn, pattern_at(written), n);
      if (took <= 0) return;
      written += (uint64_t)took;
    }
  }
  void take(const uint8_t *data, size_t length) {
    if (bad_at == UINT64_MAX && memcmp(data, pattern_at(got), length) != 0)
      for (size_t i = 0; i < length && bad_at == UINT64_MAX; i++)
        if (data[i] != pattern_byte(got + i)) bad_at = got + i;
    got += length;
    if (now_us - last_progress > longest_gap) {
      longest_gap = now_us - last_progress;
      gap_ended_at = got;
      gap_end_us = now_us;
    }
    last_progress = now_us;
  }
  /* Opens a connection from a to b; false when it did not open. */
  bool open(Link &link, Peer &a, Peer &b) {
    std::pair<utp_conn *, utp_conn *> opened = connect_pair(link, a, b);
    if (!opened.first || !opened.second) return false;
    conn = opened.first;
    b.keep_received = false;
    b.on_read = [this](utp_conn *, const uint8_t *d, size_t n) { take(d, n); };
    a.on_writable = [this](utp_conn *) { pump(); };
    return true;
  }
  /* Streams `bytes` more; whether they all arrived within the time. */
  bool stream(Link &link, uint64_t bytes, uint64_t limit_us) {
    total += bytes;
    last_progress = now_us;
    pump();
    return link.run([&] { return got == total; }, limit_us, 1000);
  }
  bool run(Link &link, Peer &a, Peer &b, uint64_t bytes, uint64_t limit_us) {
    return open(link, a, b) && (stream(link, bytes, limit_us), true);
  }
};

struct LinkCase {
  const char *name;
  uint64_t delay_ms, jitter_ms;
  double loss;            /* each datagram, either way */
  double reorder;         /* share of datagrams held back by `held_ms` */
  uint64_t held_ms;
  bool ack_each;          /* the receiver acks each datagram on its own, as the core does */
};

const LinkCase kLinks[] = {
    {"10 ms", 10, 0, 0, 0, 0, true},
    {"10 ms, 10 ms jitter", 10, 10, 0, 0, 0, true},
    {"10 ms, 1 % loss", 10, 0, 0.01, 0, 0, true},
    {"10 ms, 5 % loss", 10, 0, 0.05, 0, 0, true},
    {"10 ms, 10 % loss", 10, 0, 0.10, 0, 0, true},
    {"10 ms, 10 ms jitter, 5 % loss", 10, 10, 0.05, 0, 0, true},
    {"10 ms, 10 ms jitter, 20 % loss", 10, 10, 0.20, 0, 0, true},
    {"10 ms, 5 % held back 15 ms", 10, 0, 0, 0.05, 15, true},
    {"40 ms, 5 ms jitter, 3 % loss, acks per pass", 40, 5, 0.03, 0.02, 20, false},
    {"150 ms, 1 % loss", 150, 0, 0.01, 0, 0, true},
};

void PrintTo(const LinkCase &c, std::ostream *os) { *os << c.name; }

class LossyLink : public ::testing::TestWithParam<LinkCase> {};

TEST_P(LossyLink, EveryByteArrivesInOrderWithoutALongStall) {
  const LinkCase &c = GetParam();
  Peer a("127.0.0.1", 6100, 11), b("127.0.0.1", 6101, 12);
  a.ack_each = b.ack_each = c.ack_each;
  Link link({&a, &b}, c.delay_ms * 1000, 13);
  link.jitter_us = c.jitter_ms * 1000;
  link.bytes_per_us = 2.0; /* 2 MB/s each way */
  if (c.loss > 0) link.faults.push_back({Fault::DROP, -1, -1, 0, c.loss});
  if (c.reorder > 0) link.faults.push_back({Fault::DELAY, -1, -1, 0, c.reorder, c.held_ms * 1000});

  Stream s;
  const uint64_t total = 1 << 20;
  ASSERT_TRUE(s.run(link, a, b, total, 120'000'000)) << "the connection did not open";
  EXPECT_EQ(s.got, total);
  EXPECT_EQ(s.bad_at, UINT64_MAX) << "first wrong byte";
  uint64_t round_trip_us = 2 * (c.delay_ms + c.jitter_ms + c.held_ms) * 1000;
  uint64_t bound_us = std::max<uint64_t>(1'000'000, 4 * round_trip_us);
  EXPECT_LE(s.longest_gap, bound_us) << "no byte for " << s.longest_gap / 1000 << " ms, up to byte " << s.gap_ended_at
                                      << " at " << s.gap_end_us / 1000 << " ms; " << link.dropped << " datagrams lost of " << link.carried + link.dropped;
}

INSTANTIATE_TEST_SUITE_P(Cases, LossyLink, ::testing::ValuesIn(kLinks), [](const auto &info) {
  std::string n;
  for (const char *p = info.param.name; *p; p++)
    if (isalnum((unsigned char)*p)) n += *p;
  return n;
});

/* Jitter alone reorders datagrams without losing any: the stream must not take that for loss
 * and slow down for it. */
TEST(LossyLinkJitter, TenMillisecondsOfJitterCostLittleGoodput) {
  uint64_t took_us[2];
  for (int jittered = 0; jittered < 2; jittered++) {
    Peer a("127.0.0.1", 6120, 31), b("127.0.0.1", 6121, 32);
    a.ack_each = b.ack_each = true;
    Link link({&a, &b}, 10000, 33);
    link.jitter_us = jittered ? 10000 : 0;
    link.bytes_per_us = 4.0;
    Stream s;
    ASSERT_TRUE(s.open(link, a, b));
    uint64_t start = now_us;
    ASSERT_TRUE(s.stream(link, 8 << 20, 120'000'000));
    EXPECT_EQ(s.bad_at, UINT64_MAX);
    took_us[jittered] = now_us - start;
  }
  EXPECT_LE(took_us[1], took_us[0] * 5 / 4) << "8 MiB in " << took_us[0] / 1000 << " ms without jitter, "
                                            << took_us[1] / 1000 << " ms with";
}

/* A loss with nothing sent after it: no later packet's ack shows it, so it is found by a probe of
 * the tail after two round trips, or else only by the retransmit timeout. The answer to the SYN
 * lost first leaves the round trip to the resent SYN's answer; without that sample the timeout
 * stays at its initial 3 s and there is no round trip to probe by. */
struct LoneLossCase {
  const char *name;
  bool answer_lost;
};

void PrintTo(const LoneLossCase &c, std::ostream *os) { *os << c.name; }

class LoneLoss : public ::testing::TestWithParam<LoneLossCase> {};

TEST_P(LoneLoss, ALostLastPacketArrivesWithinAFewRoundTrips) {
  Peer a("127.0.0.1", 6130, 41), b("127.0.0.1", 6131, 42);
  a.ack_each = b.ack_each = true;
  Link link({&a, &b}, 20000, 43);
  if (GetParam().answer_lost) link.faults.push_back({Fault::DROP, 1, STATE, 1});
  Stream s;
  ASSERT_TRUE(s.open(link, a, b));
  if (!GetParam().answer_lost) {
    ASSERT_TRUE(s.stream(link, 64 << 10, 10'000'000)) << "the warm-up stream";
  }
  link.faults.push_back({Fault::DROP, 0, DATA, 1});
  uint64_t start = now_us;
  ASSERT_TRUE(s.stream(link, 1000, 10'000'000));
  EXPECT_EQ(link.dropped, GetParam().answer_lost ? 2u : 1u);
  /* 40 ms round trips: a probe after two, its answer one later, and the timers' 50 ms steps. */
  EXPECT_LE(now_us - start, 200'000u) << "the lost packet arrived " << (now_us - start) / 1000 << " ms after it left";
}

INSTANTIATE_TEST_SUITE_P(Cases, LoneLoss,
                         ::testing::Values(LoneLossCase{"AfterAStream", false},
                                           LoneLossCase{"AfterALostAnswerToTheSyn", true}),
                         [](const auto &info) { return std::string(info.param.name); });

/* A path that holds some datagrams back by most of a round trip, and loses none: the first such
 * datagrams are resent for nothing, and each needless resend widens the allowance until late ones
 * are waited for. */
TEST(LossyLinkReordering, NeedlessResendsWidenTheAllowanceUntilTheyStop) {
  Peer a("127.0.0.1", 6140, 51), b("127.0.0.1", 6141, 52);
  a.ack_each = b.ack_each = true;
  Link link({&a, &b}, 10000, 53);
  link.bytes_per_us = 2.0;
  link.faults.push_back({Fault::DELAY, 0, DATA, 0, 0.05, 15000});
  Stream s;
  ASSERT_TRUE(s.open(link, a, b));
  const uint64_t total = 2 << 20;
  ASSERT_TRUE(s.stream(link, total, 120'000'000));
  EXPECT_EQ(s.bad_at, UINT64_MAX);
  utp_conn *c = s.conn;
  uint64_t packets = (total + c->payload_size - 1) / c->payload_size + 1; /* and the SYN */
  EXPECT_EQ(link.dropped, 0u);
  EXPECT_LE(c->transmissions - packets, 12u) << link.delayed << " datagrams held back, " << c->transmissions - packets
                                              << " resent for nothing";
}

/* On a path whose round trip is longer than the 100 ms that must pass between two halvings, the
 * losses of one round trip still halve the window once: packets sent before a halving were in
 * the window it cut. Three packets of one window are lost, sent some 300 ms apart in all, and
 * found within the two round trips after the first is. */
TEST(LossyLinkLongPath, LossesOfOneWindowHalveItOnce) {
  Peer a("127.0.0.1", 6150, 61), b("127.0.0.1", 6151, 62);
  a.ack_each = b.ack_each = true;
  Link link({&a, &b}, 150000, 63);
  link.bytes_per_us = 2.0;
  Stream s;
  ASSERT_TRUE(s.open(link, a, b));
  utp_conn *c = s.conn;
  s.total = 8 << 20;
  s.pump();
  ASSERT_TRUE(link.run([&] { return s.got >= (4u << 20); }, 120'000'000, 1000)) << "the stream before the losses";
  int64_t before = c->cwnd;
  ASSERT_GT(before, 101 * (int64_t)c->payload_size) << "too small a window to lose three of it far apart";
  for (uint32_t nth : {1u, 50u, 100u}) link.faults.push_back({Fault::DROP, 0, DATA, nth});
  std::vector<uint64_t> halved_at;
  int64_t seen = before;
  ASSERT_TRUE(link.run(
      [&] {
        if (c->cwnd * 10 < seen * 6) halved_at.push_back(now_us);
        seen = c->cwnd;
        return s.got == s.total;
      },
      120'000'000, 1000));
  EXPECT_EQ(s.bad_at, UINT64_MAX);
  EXPECT_EQ(link.dropped, 3u);
  ASSERT_FALSE(halved_at.empty());
  size_t in_episode = 0;
  for (uint64_t t : halved_at) in_episode += t - halved_at[0] < 600'000;
  EXPECT_EQ(in_episode, 1u) << "window " << before << " before the losses";
}

/* The handshake's datagrams lost one by one: the connection still opens on both sides and carries
 * the stream, well before the connecting side would give up. */
struct HandshakeCase {
  const char *name;
  std::vector<Fault> faults;
};

void PrintTo(const HandshakeCase &c, std::ostream *os) { *os << c.name; }

class LostHandshake : public ::testing::TestWithParam<HandshakeCase> {};

TEST_P(LostHandshake, TheConnectionOpensAndCarriesTheStream) {
  Peer a("127.0.0.1", 6110, 21), b("127.0.0.1", 6111, 22);
  a.ack_each = b.ack_each = true;
  Link link({&a, &b}, 10000, 23);
  link.faults = GetParam().faults;
  Stream s;
  uint64_t start = now_us;
  ASSERT_TRUE(s.run(link, a, b, 64 << 10, 30'000'000)) << "the connection did not open";
  EXPECT_EQ(s.got, 64u << 10) << "after " << (now_us - start) / 1000 << " ms";
  EXPECT_EQ(s.bad_at, UINT64_MAX);
  EXPECT_EQ(b.count_events(UTP_CB_ERROR, UTP_ERROR_TIMED_OUT), 0);
}

const HandshakeCase kHandshakes[] = {
    {"SynLost", {{Fault::DROP, 0, SYN, 1}}},
    {"AnswerToTheSynLost", {{Fault::DROP, 1, STATE, 1}}},
    {"AnswerLostTwice", {{Fault::DROP, 1, STATE, 1}, {Fault::DROP, 1, STATE, 1}}},
    {"FirstDataLostTwice", {{Fault::DROP, 0, DATA, 1}, {Fault::DROP, 0, DATA, 1}}},
    {"FirstDataLostThrice", {{Fault::DROP, 0, DATA, 1}, {Fault::DROP, 0, DATA, 1}, {Fault::DROP, 0, DATA, 1}}},
};

INSTANTIATE_TEST_SUITE_P(Cases, LostHandshake, ::testing::ValuesIn(kHandshakes),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace

}  // namespace lossy_link_test
