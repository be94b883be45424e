/* Two endpoints over the in-memory link: bulk transfers through loss, reordering, duplication and
 * a receiver that stops reading; resets mid-stream; the close handshake from either side. */
#include <gtest/gtest.h>
#include <string.h>

#include "core/utp/tests/support/utp_harness.h"
#include "core/utp/utp_internal.h"

namespace transfer_test {

using namespace utptest;

namespace {

/* Writes a pattern stream of `total` bytes whenever the connection takes more. */
struct Writer {
  utp_conn *conn = nullptr;
  uint64_t total = 0, written = 0;
  bool close_when_done = false;
  void pump() {
    while (conn && written < total) {
      size_t n = (size_t)std::min<uint64_t>(total - written, kPatternRun);
      long took = utp_conn_write(conn, pattern_at(written), n);
      if (took <= 0) return;
      written += (uint64_t)took;
    }
    if (conn && written == total && close_when_done) {
      utp_conn_close(conn);
      conn = nullptr;
    }
  }
};

/* Checks every byte read against the pattern, so nothing is stored. */
struct Reader {
  uint64_t got = 0;
  uint64_t bad_at = UINT64_MAX;
  void take(const uint8_t *data, size_t length) {
    for (size_t done = 0; done < length && bad_at == UINT64_MAX; done += kPatternRun) {
      size_t n = std::min(length - done, kPatternRun);
      if (memcmp(data + done, pattern_at(got + done), n) == 0) continue;
      for (size_t i = 0; i < n && bad_at == UINT64_MAX; i++)
        if (data[done + i] != pattern_byte(got + done + i)) bad_at = got + done + i;
    }
    got += length;
  }
};

TEST(Transfer, ThirtyTwoMebibytesThroughLossReorderDuplicationAndAClosedWindow) {
  Peer a("127.0.0.1", 6000, 101), b("127.0.0.1", 6001, 202);
  b.clock_offset_us = 123456789; /* the clocks have nothing in common */
  Link link({&a, &b}, 1000, 99);
  link.faults = {
      {Fault::DROP, -1, -1, 0, 0.02},
      {Fault::DELAY, -1, -1, 0, 0.03, 4000},
      {Fault::DUPLICATE, -1, -1, 0, 0.02},
  };
  std::pair<utp_conn *, utp_conn *> opened = connect_pair(link, a, b);
  utp_conn *ca = opened.first, *cb = opened.second;
  ASSERT_TRUE(ca && cb);

  const uint64_t total = 32ull << 20;
  Writer w{ca, total};
  Reader r;
  b.keep_received = false;
  b.on_read = [&](utp_conn *, const uint8_t *d, size_t n) { r.take(d, n); };
  a.on_writable = [&](utp_conn *) { w.pump(); };
  w.pump();

  /* At 8 MiB the reader stops taking: its window is closed for 20 s. */
  ASSERT_TRUE(link.run([&] { return r.got >= (8u << 20); }, 600'000'000));
  b.reader_holds = 1 << 20;
  uint64_t start = now_us;
  link.run([] { return false; }, 3'000'000);
  uint32_t seq_settled = ca->next_seq;
  link.run([] { return false; }, 17'000'000);
  EXPECT_LE(ca->next_seq - seq_settled, 17000u / UTP_ZERO_WINDOW_PROBE + 1)
      << "no new data but a probe now and then while the window is closed";
  b.reader_holds = 0;
  utp_conn_read_drained(cb);
  EXPECT_GE(now_us - start, 20'000'000u);

  ASSERT_TRUE(link.run([&] { return r.got == total; }, 1200'000'000)) << "got " << r.got;
  EXPECT_EQ(r.bad_at, UINT64_MAX) << "first wrong byte";
  EXPECT_GT(link.dropped, 0u);
  EXPECT_GT(link.duplicated, 0u);
  EXPECT_GT(link.delayed, 0u);

  /* Closing the sender ends the stream; the reader closes too and both are freed. */
  utp_conn_close(ca);
  ASSERT_TRUE(link.run([&] { return b.count_events(UTP_CB_STATE_CHANGE, UTP_STATE_EOF) == 1; }, 60'000'000));
  utp_conn_close(cb);
  EXPECT_TRUE(link.run([&] { return utp_endpoint_connection_count(a.ep) + utp_endpoint_connection_count(b.ep) == 0; },
                       120'000'000));
}

/* A receiver that acks each datagram on its own names one more held packet per selective ack;
 * every loss must still be resent once three later packets arrived, not after a retransmit
 * timeout of a second or more. 1 % of 3,600 packets lost that way would take over 30 s. */
TEST(Transfer, LossesUnderAnAckPerDatagramAreResentWithinRoundTrips) {
  Peer a("127.0.0.1", 6020, 31), b("127.0.0.1", 6021, 32);
  b.ack_each = true;
  Link link({&a, &b}, 5000, 33);
  link.faults = {{Fault::DROP, 0, DATA, 0, 0.01}};
  std::pair<utp_conn *, utp_conn *> opened = connect_pair(link, a, b);
  ASSERT_TRUE(opened.first && opened.second);

  const uint64_t total = 4ull << 20;
  Writer w{opened.first, total};
  Reader r;
  b.keep_received = false;
  b.on_read = [&](utp_conn *, const uint8_t *d, size_t n) { r.take(d, n); };
  a.on_writable = [&](utp_conn *) { w.pump(); };
  uint64_t start = now_us;
  w.pump();
  ASSERT_TRUE(link.run([&] { return r.got == total; }, 600'000'000, 1000)) << "got " << r.got;
  EXPECT_EQ(r.bad_at, UINT64_MAX) << "first wrong byte";
  EXPECT_GT(link.dropped, 20u);
  EXPECT_LT(now_us - start, 5'000'000u) << link.dropped << " losses";
}

TEST(Transfer, ResetMidStreamReportsErrorOneAndNothingIsReadAfterIt) {
  Peer a("127.0.0.1", 6010, 5), b("127.0.0.1", 6011, 6);
  Link link({&a, &b}, 2000, 3);
  std::pair<utp_conn *, utp_conn *> opened = connect_pair(link, a, b);
  utp_conn *ca = opened.first, *cb = opened.second;
  ASSERT_TRUE(ca && cb);
  Writer w{ca, 8u << 20};
  Reader r;
  b.keep_received = false;
  b.on_read = [&](utp_conn *, const uint8_t *d, size_t n) { r.take(d, n); };
  a.on_writable = [&](utp_conn *) { w.pump(); };
  w.pump();
  ASSERT_TRUE(link.run([&] { return r.got >= (1u << 20); }, 60'000'000));

  /* The sender's side is gone: a RESET with its send id, as its endpoint would send. */
  Header reset;
  reset.type = RESET;
  reset.conn_id = cb->key.receive_id;
  reset.seq = 1;
  reset.ack = cb->ack;
  ASSERT_EQ(b.receive(reset, a.address), 1);
  EXPECT_EQ(b.count_events(UTP_CB_ERROR, UTP_ERROR_RESET), 1);
  EXPECT_EQ(utp_conn_state(cb), UTP_CS_RESET);
  uint64_t at_reset = r.got;
  link.run([] { return false; }, 5'000'000);
  EXPECT_EQ(r.got, at_reset) << "nothing is read after the reset";
  EXPECT_EQ(b.count_events(UTP_CB_ERROR, UTP_ERROR_RESET), 1);
  utp_conn_close(cb);
  utp_conn_close(ca);
  EXPECT_TRUE(link.run([&] { return utp_endpoint_connection_count(b.ep) == 0; }, 5'000'000));
}

TEST(Transfer, EitherSideClosingEndsTheOther) {
  struct Case {
    const char *name;
    bool acceptor_closes;
    uint64_t bytes_before; /* written by the closing side first */
  };
  const Case cases[] = {
      {"connector closes after data", false, 300000},
      {"acceptor closes after data", true, 300000},
      {"connector closes at once", false, 0},
  };
  for (const Case &c : cases) {
    Peer a("127.0.0.1", 6020, 1), b("127.0.0.1", 6021, 2);
    Link link({&a, &b}, 1500, 4);
    link.faults = {{Fault::DROP, -1, -1, 0, 0.05}};
    std::pair<utp_conn *, utp_conn *> opened = connect_pair(link, a, b);
  utp_conn *ca = opened.first, *cb = opened.second;
    ASSERT_TRUE(ca && cb) << c.name;
    /* The acceptor opens on the first DATA, so the connector always says something. */
    ASSERT_EQ(utp_conn_write(ca, (const uint8_t *)"!", 1), 1);
    ASSERT_TRUE(link.run([&] { return utp_conn_state(cb) == UTP_CS_OPEN; }, 30'000'000)) << c.name;
    Peer &closer = c.acceptor_closes ? b : a;
    Peer &other = c.acceptor_closes ? a : b;
    utp_conn *mine = c.acceptor_closes ? cb : ca, *theirs = c.acceptor_closes ? ca : cb;
    Writer w{mine, c.bytes_before};
    w.close_when_done = true;
    Reader r;
    other.keep_received = false;
    other.on_read = [&](utp_conn *from, const uint8_t *d, size_t n) {
      if (from == theirs) r.take(d, n);
    };
    closer.on_writable = [&](utp_conn *) { w.pump(); };
    if (c.bytes_before)
      w.pump();
    else
      utp_conn_close(mine);
    /* The other side sees all data, then the end, and closes in turn. */
    other.events.clear();
    ASSERT_TRUE(link.run([&] { return other.count_events(UTP_CB_STATE_CHANGE, UTP_STATE_EOF) == 1; }, 300'000'000))
        << c.name;
    EXPECT_EQ(r.got, c.bytes_before) << c.name;
    EXPECT_EQ(r.bad_at, UINT64_MAX) << c.name;
    utp_conn_close(theirs);
    EXPECT_TRUE(link.run([&] { return utp_endpoint_connection_count(a.ep) + utp_endpoint_connection_count(b.ep) == 0; },
                         300'000'000))
        << c.name;
    EXPECT_EQ(closer.count_events(UTP_CB_STATE_CHANGE, UTP_STATE_DESTROYING), 1) << c.name;
    EXPECT_EQ(other.count_events(UTP_CB_STATE_CHANGE, UTP_STATE_DESTROYING), 1) << c.name;
  }
}

/* A reset is how an owner that keeps its side of a stream for later says so: the other side hears
 * an error at once, never the stream's end, whichever side resets and with data still in flight,
 * and the resetting side lets the connection go without an error of its own. */
TEST(Transfer, EitherSideResettingFailsTheOtherAtOnce) {
  for (bool acceptor_resets : {false, true}) {
    const char *name = acceptor_resets ? "acceptor resets" : "connector resets";
    Peer a("127.0.0.1", 6030, 7), b("127.0.0.1", 6031, 8);
    Link link({&a, &b}, 1500, 9);
    std::pair<utp_conn *, utp_conn *> opened = connect_pair(link, a, b);
    utp_conn *ca = opened.first, *cb = opened.second;
    ASSERT_TRUE(ca && cb) << name;
    ASSERT_EQ(utp_conn_write(ca, (const uint8_t *)"!", 1), 1);
    ASSERT_TRUE(link.run([&] { return utp_conn_state(cb) == UTP_CS_OPEN; }, 30'000'000)) << name;
    Peer &resetter = acceptor_resets ? b : a, &other = acceptor_resets ? a : b;
    utp_conn *mine = acceptor_resets ? cb : ca;
    ASSERT_EQ(utp_conn_write(mine, (const uint8_t *)"unacknowledged", 14), 14) << name;
    resetter.events.clear();
    other.events.clear();
    utp_conn_reset(mine);
    EXPECT_EQ(utp_conn_state(mine), UTP_CS_DESTROY) << name;
    ASSERT_TRUE(link.run([&] { return other.count_events(UTP_CB_ERROR, UTP_ERROR_RESET) == 1; }, 5'000'000)) << name;
    EXPECT_EQ(other.count_events(UTP_CB_STATE_CHANGE, UTP_STATE_EOF), 0) << name;
    EXPECT_TRUE(link.run([&] { return utp_endpoint_connection_count(resetter.ep) == 0; }, 5'000'000)) << name;
    EXPECT_EQ(resetter.count_events(UTP_CB_STATE_CHANGE, UTP_STATE_DESTROYING), 1) << name;
    for (int error : {UTP_ERROR_REFUSED, UTP_ERROR_RESET, UTP_ERROR_TIMED_OUT})
      EXPECT_EQ(resetter.count_events(UTP_CB_ERROR, error), 0) << name;
  }
}

TEST(Transfer, ALostSynIsResentAndTheConnectionOpens) {
  Peer a("127.0.0.1", 6030, 1), b("127.0.0.1", 6031, 2);
  Link link({&a, &b}, 1000, 4);
  link.faults = {{Fault::DROP, 0, SYN, 1}};
  uint64_t start = now_us;
  std::pair<utp_conn *, utp_conn *> opened = connect_pair(link, a, b);
  utp_conn *ca = opened.first, *cb = opened.second;
  ASSERT_TRUE(ca && cb);
  EXPECT_GE(now_us - start, 3'000'000u) << "the second SYN, after 3 s";
  EXPECT_EQ(link.dropped, 1u);
}


/* A sender held by a window too small for its next packet, with nothing in flight: the reader's
 * window as the sender last heard it, the sender, and the reader behind the link. */
struct Held {
  Peer a{"127.0.0.1", 6040, 41}, b{"127.0.0.1", 6041, 42};
  Link link{{&a, &b}, 1000, 43};
  utp_conn *ca = nullptr, *cb = nullptr;
  Writer w;
  Reader r;

  /* Streams until the reader, holding all but `window` bytes of its buffer, stops the sender. */
  bool hold(uint32_t window) {
    std::pair<utp_conn *, utp_conn *> opened = connect_pair(link, a, b);
    ca = opened.first, cb = opened.second;
    if (!ca || !cb) return false;
    w = Writer{ca, 64ull << 20};
    b.keep_received = false;
    b.on_read = [this](utp_conn *, const uint8_t *d, size_t n) { r.take(d, n); };
    a.on_writable = [this](utp_conn *) { w.pump(); };
    b.reader_holds = UTP_BUFFER_SIZE - window;
    w.pump();
    return link.run([&] { return ca->peer_window == window && ca->in_flight == 0; }, 10'000'000);
  }
  /* The reader takes everything in and says so; that ack is lost. */
  void reopen_unheard() {
    link.faults = {{Fault::DROP, 1, STATE, 0, 1.0}};
    b.reader_holds = 0;
    utp_conn_read_drained(cb);
    link.run([] { return false; }, 2000);
    link.faults.clear();
  }
};

/* The ack that reopens a closed window is lost: whatever the window the sender last heard, it sends
 * again within the probe time, not only when the window was exactly 0. */
TEST(Transfer, ASenderHeldByAWindowBelowOnePacketProbesWhenTheReopeningAckIsLost) {
  for (uint32_t window : {0u, 1u, 142u, 1176u - 1}) {
    Held h;
    ASSERT_TRUE(h.hold(window)) << "window " << window;
    ASSERT_EQ(utp_conn_state(h.ca), UTP_CS_OPEN_FULL) << "window " << window;
    uint64_t got = h.r.got, start = now_us;
    h.reopen_unheard();
    EXPECT_TRUE(h.link.run([&] { return h.r.got > got; }, (UTP_ZERO_WINDOW_PROBE + 1000) * 1000ull))
        << "window " << window << ": nothing sent for " << (now_us - start) / 1000 << " ms";
    EXPECT_TRUE(h.link.run([&] { return h.r.got >= (1u << 20); }, 60'000'000)) << "window " << window;
    EXPECT_EQ(h.r.bad_at, UINT64_MAX) << "window " << window;
  }
}

/* Held by the window, the sender waits on its peer: a dead path shows as ten seconds unanswered
 * from the peer's last word, while a live peer that keeps its window shut answers every probe. */
TEST(Transfer, ASenderHeldByTheWindowCountsTheSilenceOfADeadPathOnly) {
  struct Case {
    const char *name;
    uint32_t window;
    bool path_dies;
  };
  const Case cases[] = {{"window 0, path dead", 0, true},
                        {"window 142, path dead", 142, true},
                        {"window 142, the reader keeps it shut", 142, false}};
  for (const Case &c : cases) {
    Held h;
    ASSERT_TRUE(h.hold(c.window)) << c.name;
    if (c.path_dies) h.link.faults = {{Fault::DROP, -1, -1, 0, 1.0}};
    uint64_t start = now_us, most = 0;
    h.link.run([&] {
      most = std::max(most, utp_conn_unanswered_ms(h.ca));
      return most > 10000;
    }, 60'000'000, 50'000);
    if (c.path_dies) {
      EXPECT_GT(most, 10000u) << c.name;
      EXPECT_LT(now_us - start, 11'000'000u) << c.name << ": found dead only after " << (now_us - start) / 1000 << " ms";
    } else {
      EXPECT_LE(most, (uint64_t)UTP_ZERO_WINDOW_PROBE + 1000) << c.name;
      EXPECT_EQ(utp_conn_state(h.ca), UTP_CS_OPEN_FULL) << c.name;
    }
  }
}

}  // namespace

}  // namespace transfer_test
