/* The sending side against a hand-played peer: how writes become packets, which packets wait,
 * what selective acks and timeouts resend, round-trip estimates, and closing by state. */
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/utp/tests/support/utp_harness.h"
#include "core/utp/utp_internal.h"

namespace send_test {

using namespace utptest;

namespace {

std::vector<uint32_t> payload_sizes(const std::vector<Header> &hs) {
  std::vector<uint32_t> v;
  for (const Header &h : hs)
    if (h.type == DATA) v.push_back((uint32_t)h.payload.size());
  return v;
}

std::vector<uint32_t> data_seqs(const std::vector<Header> &hs, uint32_t first) {
  std::vector<uint32_t> v;
  for (const Header &h : hs)
    if (h.type == DATA) v.push_back(h.seq - first);
  return v;
}

struct Send : ::testing::Test {
  Peer me{"127.0.0.1", 4100, 21};
  Remote remote{me, "127.0.0.2", 5100};
  utp_conn *conn = nullptr;
  uint32_t first = 0; /* sequence number of our first DATA */
  void SetUp() override {
    conn = open_outgoing(me, remote);
    ASSERT_TRUE(conn);
    first = remote.acked + 1;
  }
  void ack(uint32_t upto, std::vector<uint8_t> sack = {}) {
    Header h = remote.make(STATE);
    h.ack = upto;
    if (!sack.empty()) {
      h.extension = 1;
      h.extensions = {0, (uint8_t)sack.size()};
      h.extensions.insert(h.extensions.end(), sack.begin(), sack.end());
    }
    remote.send(h);
  }
};

TEST_F(Send, FirstWriteAfterTheHandshakeTakesOnePayload) {
  std::vector<uint8_t> data = pattern(0, 3000);
  EXPECT_EQ(utp_conn_write(conn, data.data(), data.size()), 1176);
  EXPECT_EQ(utp_conn_state(conn), UTP_CS_OPEN_FULL);
  std::vector<Header> out = me.take_sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].type, DATA);
  EXPECT_EQ(out[0].conn_id, (uint16_t)(remote.id + 1));
  EXPECT_EQ(out[0].seq, first);
  EXPECT_EQ(out[0].ack, remote.next_seq - 1);
  EXPECT_EQ(out[0].window, 1048576u);
  EXPECT_EQ(out[0].payload, pattern(0, 1176));
  EXPECT_EQ(utp_conn_write(conn, data.data(), data.size()), 0) << "full until acked";
}

TEST_F(Send, WritesSplitIntoPayloadsAndAnAppendFillsTheUnsentTail) {
  conn->cwnd = 100000;
  EXPECT_EQ(utp_conn_write(conn, pattern(0, 3000).data(), 3000), 3000);
  EXPECT_EQ(payload_sizes(me.take_sent()), (std::vector<uint32_t>{1176, 1176})) << "648 waits to fill up";
  EXPECT_EQ(utp_conn_write(conn, pattern(3000, 100).data(), 100), 100);
  EXPECT_TRUE(me.take_sent().empty());
  ack(first + 1);
  std::vector<Header> out = me.take_sent();
  ASSERT_EQ(payload_sizes(out), (std::vector<uint32_t>{748})) << "sent alone once the others are acked";
  EXPECT_EQ(out[0].seq, first + 2);
  EXPECT_EQ(out[0].payload, pattern(2352, 748));
}

TEST_F(Send, AShortPacketWaitsWhileAnotherIsOut) {
  struct Case {
    const char *name;
    std::vector<size_t> writes;
    bool ack_first;
    std::vector<uint32_t> sent;
  };
  const Case cases[] = {
      {"alone: sent at once", {100}, false, {100}},
      {"second waits", {1176, 10}, false, {1176}},
      {"second goes with the ack", {1176, 10}, true, {1176, 10}},
      {"second fills up and goes", {1176, 10, 1166}, false, {1176, 1176}},
      {"second fills and the rest waits", {1176, 10, 1200}, false, {1176, 1176}},
  };
  for (const Case &c : cases) {
    Peer p("127.0.0.1", 4101, 4);
    Remote r(p, "127.0.0.2", 5101);
    utp_conn *cn = open_outgoing(p, r);
    ASSERT_TRUE(cn);
    cn->cwnd = 100000;
    uint64_t offset = 0;
    for (size_t n : c.writes) {
      ASSERT_EQ(utp_conn_write(cn, pattern(offset, n).data(), n), (long)n) << c.name;
      offset += n;
    }
    std::vector<Header> out = p.take_sent();
    if (c.ack_first) {
      Header h = r.make(STATE);
      h.ack = r.acked + 1;
      r.send(h);
      std::vector<Header> more = p.take_sent();
      out.insert(out.end(), more.begin(), more.end());
    }
    EXPECT_EQ(payload_sizes(out), c.sent) << c.name;
  }
}

/* A gap under three received packets is resent at once; one under fewer once it stayed open
 * past a round trip after later packets arrived, and the oldest again while the peer still holds
 * later ones a round trip on (here the round trip is near 0). */
TEST_F(Send, SelectiveAckResendsGapsBelowThreeReceivedAtOnceAndOthersAfterARoundTrip) {
  struct Case {
    const char *name;
    std::vector<uint8_t> mask; /* bit i: first + 1 + i received */
    std::vector<uint32_t> resent;
    std::vector<uint32_t> later; /* resent when the same ack comes 50 ms later */
  };
  const Case cases[] = {
      {"three above bit 0", {0x0e, 0, 0, 0}, {0, 1}, {0}},
      {"three from bit 0", {0x07, 0, 0, 0}, {0}, {0}},
      {"only two above", {0x06, 0, 0, 0}, {}, {0, 1}},
      {"nine lost below, the window has room for all", {0x00, 0x07, 0, 0}, {0, 1, 2, 3, 4, 5, 6, 7, 8}, {0}},
      {"a gap between runs of three", {0xee, 0, 0, 0}, {0, 1, 5}, {0}},
      {"a gap under only two", {0x6e, 0, 0, 0}, {0, 1}, {0, 5}},
  };
  for (const Case &c : cases) {
    Peer p("127.0.0.1", 4102, 6);
    Remote r(p, "127.0.0.2", 5102);
    utp_conn *cn = open_outgoing(p, r);
    ASSERT_TRUE(cn);
    uint32_t first_seq = r.acked + 1;
    cn->cwnd = 100000;
    cn->slow_start = 1;
    ASSERT_EQ(utp_conn_write(cn, pattern(0, 12 * 1176).data(), 12 * 1176), 12 * 1176);
    ASSERT_EQ(payload_sizes(p.take_sent()).size(), 12u);
    Header h = r.make(STATE);
    h.ack = first_seq - 1;
    h.extension = 1;
    h.extensions = {0, 4};
    h.extensions.insert(h.extensions.end(), c.mask.begin(), c.mask.end());
    r.send(h);
    std::vector<Header> out = p.take_sent();
    EXPECT_EQ(data_seqs(out, first_seq), c.resent) << c.name;
    for (const Header &d : out) EXPECT_EQ(d.payload, pattern((d.seq - first_seq) * 1176, 1176)) << c.name;
    EXPECT_EQ(cn->cwnd, c.resent.empty() ? 100000 : 50000) << c.name << ": a resend halves the window";
    advance_ms(50);
    h.timestamp = (uint32_t)now_us;
    r.send(h);
    EXPECT_EQ(data_seqs(p.take_sent(), first_seq), c.later) << c.name;
    EXPECT_EQ(cn->cwnd, 50000) << c.name << ": the losses of one window halve it once";
    EXPECT_EQ(cn->ssthresh, 50000) << c.name;
    EXPECT_EQ(cn->slow_start, 0) << c.name;
  }
}

/* A receiver acks every packet it holds ahead, so each selective ack names one packet more than
 * the last, and the earlier ones are already taken off the queue. */
TEST_F(Send, AGapIsResentOnceWhenAcksOnePerPacketReachThreeAboveIt) {
  conn->cwnd = 100000;
  ASSERT_EQ(utp_conn_write(conn, pattern(0, 8 * 1176).data(), 8 * 1176), 8 * 1176);
  ASSERT_EQ(payload_sizes(me.take_sent()).size(), 8u);
  std::vector<std::vector<uint32_t>> resent;
  uint8_t mask = 0;
  for (int held = 1; held <= 6; held++) {
    mask = (uint8_t)(mask << 1 | 1); /* first + 1 .. first + held arrived, first did not */
    ack(first - 1, {mask, 0, 0, 0});
    resent.push_back(data_seqs(me.take_sent(), first));
  }
  EXPECT_EQ(resent, (std::vector<std::vector<uint32_t>>{{}, {}, {0}, {}, {}, {}}));
  EXPECT_EQ(conn->cwnd, 50000) << "the loss halves the window once";
  ack(first + 6);
  EXPECT_EQ(conn->bytes_in_flight, 1176u) << "only the last packet is still out";
}

/* A peer that holds later packets without naming them acks the same packet again for each one
 * that arrives: the third such ack has the oldest resent, once. */
TEST_F(Send, ThreeDuplicateAcksWithoutASelectiveAckResendTheOldestOnce) {
  conn->cwnd = 100000;
  ASSERT_EQ(utp_conn_write(conn, pattern(0, 6 * 1176).data(), 6 * 1176), 6 * 1176);
  ASSERT_EQ(payload_sizes(me.take_sent()).size(), 6u);
  std::vector<std::vector<uint32_t>> resent;
  for (int i = 0; i < 5; i++) {
    ack(first - 1);
    resent.push_back(data_seqs(me.take_sent(), first));
  }
  EXPECT_EQ(resent, (std::vector<std::vector<uint32_t>>{{}, {}, {0}, {}, {}}));
  EXPECT_EQ(conn->cwnd, 50000);
}

/* Acks a little before the oldest packet in flight still pass the window check; they acknowledge
 * nothing, so they must neither take packets off the queue nor walk a count that wrapped below
 * zero (four billion steps on the poll thread). */
TEST_F(Send, AStaleAckBelowTheOldestInFlightChangesNothingAndReturnsAtOnce) {
  conn->cwnd = 100000;
  ASSERT_EQ(utp_conn_write(conn, pattern(0, 3 * 1176).data(), 3 * 1176), 3 * 1176);
  ASSERT_EQ(payload_sizes(me.take_sent()).size(), 3u);
  for (uint32_t below = 2; below <= 4; below++) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::thread watchdog([&] {
      std::unique_lock<std::mutex> lock(m);
      if (!cv.wait_for(lock, std::chrono::seconds(20), [&] { return done; })) {
        fprintf(stderr, "a stale ack %u below the oldest in flight did not return\n", below);
        _exit(1);
      }
    });
    ack(first - below);
    {
      std::lock_guard<std::mutex> lock(m);
      done = true;
    }
    cv.notify_one();
    watchdog.join();
    EXPECT_EQ(conn->in_flight, 3u) << below;
    EXPECT_EQ(conn->bytes_in_flight, 3u * 1176) << below;
    EXPECT_TRUE(me.take_sent().empty()) << below;
  }
  ack(first + 2);
  EXPECT_EQ(conn->bytes_in_flight, 0u) << "the real ack still takes all three";
}

TEST_F(Send, TimeoutResendsTheOldestAndRestartsFromTwoPackets) {
  conn->cwnd = 100000;
  ASSERT_EQ(utp_conn_write(conn, pattern(0, 5 * 1176).data(), 5 * 1176), 5 * 1176);
  ASSERT_EQ(payload_sizes(me.take_sent()).size(), 5u);
  std::vector<Header> out;
  while (out.empty()) {
    advance_ms(100);
    me.pass();
    out = me.take_sent();
  }
  EXPECT_EQ(data_seqs(out, first), (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(conn->cwnd, 2 * 1176);
  EXPECT_EQ(conn->slow_start, 1);
  EXPECT_EQ(conn->bytes_in_flight, 2 * 1176u) << "the rest count as lost";
  /* Each ack of the oldest brings the next one out, once. */
  for (uint32_t i = 0; i < 3; i++) {
    ack(first + i);
    EXPECT_EQ(data_seqs(me.take_sent(), first), (std::vector<uint32_t>{i + 2})) << "after ack " << i;
  }
}

TEST_F(Send, RoundTripSamplesSetTheRetransmitTimeout) {
  struct Case {
    const char *name;
    std::vector<uint64_t> ack_after_ms; /* one packet at a time */
    uint32_t rto;
  };
  const Case cases[] = {
      {"fast: the 250 ms floor", {0, 10}, 250},
      {"first real sample", {400}, 1200},   /* rtt 400, var 200 */
      {"second sample", {400, 800}, 1450},  /* var 250, rtt 450 */
  };
  for (const Case &c : cases) {
    Peer p("127.0.0.1", 4103, 9);
    Remote r(p, "127.0.0.2", 5103);
    utp_conn *cn = utp_conn_create(p.ep);
    utp_conn_connect(cn, (const sockaddr *)&r.address, sizeof r.address);
    Header syn = p.take_sent().at(0);
    r.id = syn.conn_id;
    r.acked = syn.seq;
    r.next_seq = 1;
    advance_ms(c.ack_after_ms[0]);
    r.send(r.make(STATE));
    ASSERT_EQ(utp_conn_state(cn), UTP_CS_OPEN) << c.name;
    for (size_t i = 1; i < c.ack_after_ms.size(); i++) {
      ASSERT_EQ(utp_conn_write(cn, (const uint8_t *)"x", 1), 1);
      advance_ms(c.ack_after_ms[i]);
      r.acked++;
      r.send(r.make(STATE));
    }
    EXPECT_EQ(cn->rto, c.rto) << c.name;
  }
}

TEST_F(Send, CloseByState) {
  struct Case {
    const char *name;
    int setup; /* 0 connecting, 1 open with data out, 2 after the peer's FIN, 3 failed */
    int state_after_close;
    bool destroyed_by_pass; /* after the linger, with acks where due */
  };
  const Case cases[] = {
      {"connecting", 0, UTP_CS_DESTROY_DELAY, true},
      {"open", 1, UTP_CS_FIN_SENT, true},
      {"got fin", 2, UTP_CS_DESTROY_DELAY, true},
      {"reset", 3, UTP_CS_DESTROY, true},
  };
  for (const Case &c : cases) {
    Peer p("127.0.0.1", 4104, 2);
    Remote r(p, "127.0.0.2", 5104);
    utp_conn *cn;
    if (c.setup == 0) {
      cn = utp_conn_create(p.ep);
      utp_conn_connect(cn, (const sockaddr *)&r.address, sizeof r.address);
    } else {
      cn = open_outgoing(p, r);
      ASSERT_TRUE(cn);
    }
    uint32_t first_seq = r.acked + 1;
    if (c.setup == 1) {
      ASSERT_EQ(utp_conn_write(cn, (const uint8_t *)"bye", 3), 3);
    }
    if (c.setup == 2) r.send(r.make(FIN));
    if (c.setup == 3) r.send(r.make(RESET));
    p.take_sent();
    utp_conn_close(cn);
    EXPECT_EQ(utp_conn_state(cn), c.state_after_close) << c.name;
    if (c.setup == 1) {
      EXPECT_TRUE(p.take_sent().empty()) << "the FIN waits behind the data";
      Header h = r.make(STATE);
      h.ack = first_seq;
      r.send(h);
      std::vector<Header> out = p.take_sent();
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(out[0].type, FIN);
      EXPECT_EQ(out[0].seq, first_seq + 1);
      h.ack = first_seq + 1;
      r.send(h);
      EXPECT_EQ(utp_conn_state(cn), UTP_CS_DESTROY) << "the FIN acked";
    }
    for (int i = 0; i < 4; i++) {
      advance_ms(100);
      p.pass();
    }
    EXPECT_EQ(p.count_events(UTP_CB_STATE_CHANGE, UTP_STATE_DESTROYING), 1) << c.name;
    EXPECT_EQ(utp_endpoint_connection_count(p.ep), 0u) << c.name;
  }
}

}  // namespace

}  // namespace send_test
