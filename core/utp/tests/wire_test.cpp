/* The layer on the wire: datagrams built here from the header table go in, and the replies are
 * read back field by field. Covers what is taken, the handshake, resets, and the receive side. */
#include <gtest/gtest.h>

#include "core/utp/tests/support/utp_harness.h"
#include "core/utp/utp_internal.h"

namespace wire_test {

using namespace utptest;

namespace {

std::string text(const std::vector<uint8_t> &v) { return std::string(v.begin(), v.end()); }

// GoogleTest builds a new fixture for each test, so no connection or queued datagram carries over.
// Tests that loop over cases make their own Peer, and where needed their own Remote, inside the
// loop for the same reason. Remote is built from me, so me must stay declared first.
struct Wire : ::testing::Test {
  Peer me{"127.0.0.1", 4000, 11};
  Remote remote{me, "127.0.0.2", 5000};
};

TEST_F(Wire, DatagramsTakenOnlyWithSizeTypeVersionAndExtensionRight) {
  struct Case {
    const char *name;
    std::vector<uint8_t> bytes;
    int taken;
  };
  Header syn;
  syn.type = SYN;
  syn.conn_id = 100;
  Header data;
  data.conn_id = 200;
  std::vector<uint8_t> short_syn = syn.encode();
  // One byte short of UTP_HEADER_SIZE (24), the largest size that must still be refused.
  short_syn.resize(23);
  std::vector<uint8_t> v1 = syn.encode();
  // The first byte holds the type in its high half and the version in its low half: 0x41 is type 4
  // (SYN) with version 1, and 0x52 below is type 5 with a correct version 2. Each bad datagram is
  // thus wrong in one respect only.
  v1[0] = 0x41;
  std::vector<uint8_t> type5 = data.encode();
  type5[0] = 0x52;
  std::vector<uint8_t> ext3 = data.encode();
  ext3[1] = 3;
  const Case cases[] = {
      {"23 bytes", short_syn, 0},
      {"version 1 SYN (0x41)", v1, 0},
      {"type 5", type5, 0},
      {"first extension 3", ext3, 0},
      {"SYN", syn.encode(), 1},
      {"DATA for no connection", data.encode(), 1},
  };
  // The result tells whether the datagram was recognised, not whether it found a connection, so
  // DATA for an unknown id still gives 1. All cases go to the same peer, which lets the count
  // after the loop cover them together.
  for (const Case &c : cases) EXPECT_EQ(me.receive(c.bytes, remote.address), c.taken) << c.name;
  EXPECT_EQ(utp_endpoint_connection_count(me.ep), 1u) << "only the well-formed SYN made a connection";
}

TEST_F(Wire, SynAnsweredByOneStateAndOneConnection) {
  now_us += 77;
  Header syn;
  syn.type = SYN;
  syn.conn_id = 0x1234;
  syn.seq = 1000;
  // Set 2500 us in the past, so a reply that measured delay from the SYN would carry 2500 in
  // timestamp_diff instead of the 0 expected below.
  syn.timestamp = (uint32_t)now_us - 2500;
  ASSERT_EQ(me.receive(syn, remote.address), 1);
  std::vector<Header> out = me.take_sent();
  ASSERT_EQ(out.size(), 1u);
  const Header &st = out[0];
  EXPECT_EQ(st.type, STATE);
  EXPECT_EQ(st.version, 2);
  EXPECT_EQ(st.extension, 0);
  EXPECT_EQ(st.conn_id, 0x1234) << "the acceptor sends with the SYN's id";
  EXPECT_EQ(st.ack, 1000u);
  EXPECT_EQ(st.window, 1048576u);
  EXPECT_EQ(st.timestamp, (uint32_t)now_us);
  EXPECT_EQ(st.timestamp_diff, 0u) << "of a SYN only the ids, numbers and extensions are taken";
  EXPECT_TRUE(st.payload.empty());
  ASSERT_EQ(me.accepted.size(), 1u);
  EXPECT_EQ(utp_conn_state(me.accepted[0]), UTP_CS_SYN_RECEIVED);

  ASSERT_EQ(me.receive(syn, remote.address), 1) << "a resent SYN: our answer was lost";
  std::vector<Header> again = me.take_sent();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].type, STATE);
  EXPECT_EQ(again[0].ack, 1000u);
  EXPECT_EQ(me.accepted.size(), 1u);
  EXPECT_EQ(utp_endpoint_connection_count(me.ep), 1u);

  /* The first DATA opens it, carrying the acceptor's send id + 1 as our receive id. */
  remote.id = 0x1235;
  // The SYN used up number 1000, so the first DATA is 1001. A STATE uses up no number, so the
  // remote acknowledges only up to the one before st.seq; acknowledging st.seq itself would name
  // something not yet sent.
  remote.next_seq = 1001;
  remote.acked = st.seq - 1;
  remote.send_data({'h', 'i'});
  EXPECT_EQ(utp_conn_state(me.accepted[0]), UTP_CS_OPEN);
  EXPECT_EQ(me.received[me.accepted[0]], "hi");
}

TEST_F(Wire, SynRefusedWithoutAcceptOrByTheFirewall) {
  struct Case {
    const char *name;
    bool accept, firewall;
  };
  const Case cases[] = {{"no accept callback", false, false}, {"firewall objects", true, true}};
  for (const Case &c : cases) {
    Peer p("127.0.0.1", 4001);
    if (!c.accept) utp_endpoint_set_callback(p.ep, UTP_CB_ACCEPT, nullptr);
    p.firewall = c.firewall;
    Header syn;
    syn.type = SYN;
    syn.conn_id = 9;
    // Refusal is silent: the SYN still counts as taken, but neither a STATE nor a RESET goes out
    // and no connection is left behind.
    EXPECT_EQ(p.receive(syn, remote.address), 1) << c.name;
    EXPECT_TRUE(p.sent.empty()) << c.name;
    EXPECT_EQ(utp_endpoint_connection_count(p.ep), 0u) << c.name;
  }
}

TEST_F(Wire, StrangerGetsOneResetUntilTenQuietSeconds) {
  Header data;
  data.conn_id = 77;
  data.seq = 500;
  struct Step {
    uint64_t at_ms; /* since the first datagram */
    uint32_t seq;
    bool reset;
  };
  const Step steps[] = {
      {0, 500, true},       /* answered, remembered */
      {5000, 500, false},   /* repeat within 10 s: nothing, and remembered from now */
      {14000, 500, false},  /* 9 s after the repeat */
      {14100, 501, true},   /* another sequence number is another stranger */
      {25500, 500, true},   /* 11.5 s after it was last heard */
  };
  uint64_t start = now_us;
  // The step at 14 s shows that a repeat renews the memory: it comes 14 s after the reset but only
  // 9 s after the repeat at 5 s, so it stays unanswered.
  for (const Step &s : steps) {
    // Time moves in 100 ms steps with a pass after each, so the endpoint's timers run during the
    // quiet spells. The at_ms values are multiples of 100, so each step is reached exactly.
    while (now_us < start + s.at_ms * 1000) {
      advance_ms(100);
      me.pass();
    }
    data.seq = s.seq;
    data.timestamp = (uint32_t)now_us;
    ASSERT_EQ(me.receive(data, remote.address), 1);
    std::vector<Header> out = me.take_sent();
    ASSERT_EQ(out.size(), s.reset ? 1u : 0u) << "at " << s.at_ms << " ms";
    if (!s.reset) continue;
    EXPECT_EQ(out[0].type, RESET);
    EXPECT_EQ(out[0].version, 2);
    EXPECT_EQ(out[0].conn_id, 77);
    // The reset returns the stray datagram's own id and names its sequence number as the ack,
    // which lets the sender match it to what it sent.
    EXPECT_EQ(out[0].ack, s.seq);
  }
}

TEST_F(Wire, ResetReportsRefusedWhileConnectingAndResetAfter) {
  struct Case {
    const char *name;
    int setup; /* 0 connecting, 1 open, 2 closed with a FIN out, 3 accepted */
    int use_send_id;
    int error, state;
  };
  const Case cases[] = {
      {"syn sent", 0, 0, UTP_ERROR_REFUSED, UTP_CS_RESET},
      {"open", 1, 0, UTP_ERROR_RESET, UTP_CS_RESET},
      {"fin sent", 2, 0, UTP_ERROR_RESET, UTP_CS_DESTROY},
      {"accepted, reset names its send id", 3, 1, UTP_ERROR_RESET, UTP_CS_RESET},
  };
  for (const Case &c : cases) {
    Peer p("127.0.0.1", 4002, 5);
    Remote r(p, "127.0.0.2", 5002);
    utp_conn *conn = nullptr;
    if (c.setup == 0) {
      conn = utp_conn_create(p.ep);
      utp_conn_connect(conn, (const sockaddr *)&r.address, sizeof r.address);
      // The SYN carries the connecting side's receive id, the id a reply must use to reach this
      // connection.
      r.id = p.take_sent().at(0).conn_id;
    } else if (c.setup == 3) {
      conn = open_incoming(p, r);
    } else {
      conn = open_outgoing(p, r);
      if (c.setup == 2) utp_conn_close(conn);
    }
    ASSERT_TRUE(conn) << c.name;
    Header reset = r.make(RESET);
    // r.id is the acceptor's receive id, one above the id in the SYN, so subtracting 1 gives its
    // send id. The cast keeps the result within 16 bits if the id wraps.
    if (c.use_send_id) reset.conn_id = (uint16_t)(r.id - 1);
    // The second reset finds the connection already reset or set to destroy. It is still taken as
    // ours but must not raise a second error.
    for (int twice = 0; twice < 2; twice++) ASSERT_EQ(p.receive(reset, r.address), 1);
    EXPECT_EQ(p.count_events(UTP_CB_ERROR, c.error), 1) << c.name << ": reported once, duplicate or not";
    EXPECT_EQ(utp_conn_state(conn), c.state) << c.name;
  }
}

TEST_F(Wire, SynResentAfter3And6SecondsAndGivenUpAt21) {
  me.pass(); /* timer checks from now on fall every 500 ms from the connect */
  utp_conn *conn = utp_conn_create(me.ep);
  uint64_t start = now_us;
  ASSERT_EQ(utp_conn_connect(conn, (const sockaddr *)&remote.address, sizeof remote.address), 0);
  std::vector<uint64_t> syn_at;
  std::vector<Header> syns;
  uint64_t failed_at = 0;
  // Running 4 s past the expected failure also catches a fourth SYN or a second error. The waits
  // double from 3 s: SYNs at 0, 3 and 9 s, then 12 s more until failure at 21 s.
  while (now_us < start + 25'000'000) {
    // Output is collected before the clock moves, so each SYN is stamped with the time of the pass
    // that sent it.
    for (const Header &h : me.take_sent()) {
      syn_at.push_back((now_us - start) / 1000);
      syns.push_back(h);
    }
    if (!failed_at && me.count_events(UTP_CB_ERROR, UTP_ERROR_TIMED_OUT)) failed_at = (now_us - start) / 1000;
    advance_ms(100);
    me.pass();
  }
  EXPECT_EQ(syn_at, (std::vector<uint64_t>{0, 3000, 9000}));
  EXPECT_EQ(failed_at, 21000u);
  ASSERT_EQ(syns.size(), 3u);
  for (const Header &h : syns) {
    EXPECT_EQ(h.type, SYN);
    EXPECT_EQ(h.version, 2);
    EXPECT_EQ(h.conn_id, syns[0].conn_id) << "a SYN carries its sender's receive id, every time";
    EXPECT_EQ(h.seq, syns[0].seq);
    EXPECT_EQ(h.ack, 0u);
    EXPECT_TRUE(h.payload.empty());
  }
  EXPECT_EQ(me.count_events(UTP_CB_ERROR, UTP_ERROR_TIMED_OUT), 1);
  EXPECT_EQ(utp_conn_state(conn), UTP_CS_RESET);
}

TEST_F(Wire, OpenConnectionSurvivesTenTimeoutsAndFailsAtTheEleventh) {
  utp_conn *conn = open_outgoing(me, remote);
  ASSERT_TRUE(conn);
  uint64_t start = now_us;
  ASSERT_EQ(utp_conn_write(conn, (const uint8_t *)"unanswered", 10), 10);
  int data_sends = 0;
  uint64_t failed_at = 0;
  std::vector<uint64_t> gaps;
  uint64_t last = start;
  // The limit of 20,000 s only stops a run that never fails. The expected failure comes after
  // 255.75 s of resends and a last wait of 256 s, about 512 s in all.
  while (!failed_at && now_us < start + 20'000'000'000ull) {
    for (const Header &h : me.take_sent()) {
      // Other types are skipped so that they neither count as sends nor split a gap between two
      // resends.
      if (h.type != DATA) continue;
      data_sends++;
      gaps.push_back((now_us - last) / 1000);
      last = now_us;
      EXPECT_EQ(text(h.payload), "unanswered");
    }
    if (me.count_events(UTP_CB_ERROR, UTP_ERROR_TIMED_OUT)) failed_at = now_us;
    advance_ms(50);
    me.pass();
  }
  EXPECT_EQ(data_sends, 11) << "the first send and ten resends";
  /* The SYN was answered at once: RTO at its 250 ms floor, then doubling. */
  std::vector<uint64_t> expected = {0};
  // Gives eleven entries: 0 for the first send, then ten gaps from 250 ms up to 128,000 ms.
  for (uint64_t t = 250; expected.size() < 11; t *= 2) expected.push_back(t);
  EXPECT_EQ(gaps, expected);
  // The last wait is the next doubling, 250 * 1024 = 256,000 ms after the eleventh send, and ends
  // in the error instead of another resend.
  EXPECT_EQ((failed_at - last) / 1000, 250u * 1024) << "the 11th timeout fails it";
  EXPECT_EQ(utp_conn_state(conn), UTP_CS_RESET);
}

TEST_F(Wire, KeepAliveAfter29QuietSeconds) {
  utp_conn *conn = open_outgoing(me, remote);
  ASSERT_TRUE(conn);
  remote.send_data({'x'});
  // Flushes the deferred ack for the byte just received. Left pending, it would be the first
  // datagram the loop below sees and pass for the keep-alive.
  me.pass();
  std::vector<Header> acks = me.take_sent();
  ASSERT_EQ(acks.size(), 1u);
  uint32_t ack = acks[0].ack;
  uint64_t start = now_us;
  uint64_t sent_at = 0;
  Header keepalive;
  while (!sent_at && now_us < start + 40'000'000) {
    advance_ms(100);
    me.pass();
    std::vector<Header> out = me.take_sent();
    if (out.empty()) continue;
    sent_at = (now_us - start) / 1000;
    keepalive = out[0];
  }
  EXPECT_GE(sent_at, 29000u);
  EXPECT_LT(sent_at, 29600u) << "checked at most every 500 ms";
  EXPECT_EQ(keepalive.type, STATE);
  EXPECT_EQ(keepalive.ack, ack - 1) << "a keep-alive repeats the ack before the last";
  // This side opened the connection, so it sends with its receive id plus 1; remote.id holds that
  // receive id.
  EXPECT_EQ(keepalive.conn_id, (uint16_t)(remote.id + 1));
}

TEST_F(Wire, ZeroWindowHoldsDataUntilOpenedOrProbed) {
  struct Case {
    const char *name;
    uint64_t reopen_ms; /* 0: never reopened, the probe sends */
    uint64_t first_data_ms;
  };
  const Case cases[] = {{"peer reopens at 4 s", 4000, 4000}, {"probe", 0, UTP_ZERO_WINDOW_PROBE}};
  for (const Case &c : cases) {
    Peer p("127.0.0.1", 4003, 3);
    Remote r(p, "127.0.0.2", 5003);
    utp_conn *conn = open_outgoing(p, r);
    ASSERT_TRUE(conn);
    r.window = 0;
    uint64_t start = now_us;
    // The zero window takes effect only once a datagram carries it, so this STATE must arrive
    // before the write below.
    r.send(r.make(STATE));
    // The refused write queues nothing, so the bytes have to be offered again when the connection
    // reports itself writable. Without this callback no DATA would go out in either case.
    p.on_writable = [&](utp_conn *w) { utp_conn_write(w, pattern(0, 500).data(), 500); };
    EXPECT_EQ(utp_conn_write(conn, pattern(0, 500).data(), 500), 0) << c.name;
    EXPECT_EQ(utp_conn_state(conn), UTP_CS_OPEN_FULL);
    uint64_t first = 0;
    while (!first && now_us < start + 20'000'000) {
      advance_ms(100);
      // Equality is enough, and true only once, because the reopening time is a multiple of the
      // 100 ms step.
      if (c.reopen_ms && now_us - start == c.reopen_ms * 1000) {
        r.window = 1048576;
        r.send(r.make(STATE));
      }
      p.pass();
      for (const Header &h : p.take_sent())
        if (h.type == DATA && !first) first = (now_us - start) / 1000;
    }
    EXPECT_GE(first, c.first_data_ms) << c.name;
    EXPECT_LT(first, c.first_data_ms + 600) << c.name;
  }
}

TEST_F(Wire, PacketsAheadHeldWithinTheReorderWindowAndDeliveredInOrder) {
  utp_conn *conn = open_incoming(me, remote);
  ASSERT_TRUE(conn);
  uint32_t next = remote.next_seq;
  // Places a packet at a chosen distance from the fixed next number, whatever was sent before. Its
  // three bytes are those at the same distance in the stream, so comparing the whole stream at the
  // end proves the order.
  auto data_at = [&](uint32_t distance) {
    remote.next_seq = next + distance;
    return remote.send_data(pattern(distance * 3, 3));
  };
  data_at(1024);
  me.pass();
  EXPECT_TRUE(me.take_sent().empty()) << "1024 ahead: not held, not acked";
  // Sent farthest first, so no packet arrives after its predecessor and all 1023 have to be held
  // until distance 0 comes.
  for (uint32_t d = 1023; d >= 1; d--) data_at(d);
  me.pass();
  std::vector<Header> acks = me.take_sent();
  ASSERT_EQ(acks.size(), 1u) << "acks are deferred to one per pass";
  EXPECT_EQ(acks[0].ack, next - 1);
  EXPECT_EQ(acks[0].extension, 1);
  // A 24-byte header plus 6 bytes of extension, of which 4 are the mask.
  EXPECT_EQ(acks[0].extensions.size() + 24, 30u);
  // Three full bytes and 0x3f give 24 + 6 = 30 bits, for distances 1 to 30; packets held beyond
  // that are not named.
  EXPECT_EQ(acks[0].sack(), (std::vector<uint8_t>{0xff, 0xff, 0xff, 0x3f})) << "30 bits from ack + 2";
  EXPECT_EQ(me.received[conn], "");
  // Filling the gap releases all 1024 packets within the receive call, before any pass. The ack
  // then jumps to next + 1023 and, with nothing held, has no extension.
  data_at(0);
  EXPECT_EQ(me.received[conn], text(pattern(0, 1024 * 3)));
  me.pass();
  acks = me.take_sent();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].ack, next + 1023);
  EXPECT_EQ(acks[0].extension, 0);
}

TEST_F(Wire, SelectiveAckNamesTheHeldPackets) {
  utp_conn *conn = open_incoming(me, remote);
  ASSERT_TRUE(conn);
  uint32_t next = remote.next_seq;
  struct Case {
    std::vector<uint32_t> ahead; /* distances past the next expected */
    std::vector<uint8_t> mask;
  };
  /* Distance 1 is ack + 2, bit 0. */
  const Case cases[] = {
      {{1}, {0x01, 0, 0, 0}},
      {{2, 9}, {0x03, 0x01, 0, 0}},
      {{30}, {0x03, 0x01, 0, 0x20}},
  };
  // The packet at distance 0 never comes, so what earlier cases sent stays held and the masks
  // build up. Distance d is bit d - 1: 9 is bit 8, the lowest of the second byte, and 30 is bit
  // 29, 0x20 in the fourth.
  for (const Case &c : cases) {
    for (uint32_t d : c.ahead) {
      remote.next_seq = next + d;
      remote.send_data({'a'});
    }
    me.pass();
    std::vector<Header> acks = me.take_sent();
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].sack(), c.mask);
  }
}

TEST_F(Wire, FinEndsTheStreamAndDataAfterItIsDropped) {
  struct Case {
    const char *name;
    bool fin_first; /* the FIN overtakes the data before it */
  };
  const Case cases[] = {{"in order", false}, {"FIN ahead of data", true}};
  for (const Case &c : cases) {
    Peer p("127.0.0.1", 4004, 8);
    Remote r(p, "127.0.0.2", 5004);
    utp_conn *conn = open_incoming(p, r);
    ASSERT_TRUE(conn);
    uint32_t next = r.next_seq;
    // All three are made before any is sent, so their numbers run next, next + 1, next + 2
    // whatever order they arrive in.
    Header d1 = r.make(DATA, {'a', 'b'});
    Header fin = r.make(FIN);
    Header after = r.make(DATA, {'z'});
    if (c.fin_first) {
      r.send(fin);
      r.send(after);
      // The end of stream must wait while the data before the FIN is missing; reporting it now
      // would cut off "ab".
      EXPECT_EQ(p.count_events(UTP_CB_STATE_CHANGE, UTP_STATE_EOF), 0) << c.name;
      r.send(d1);
    } else {
      r.send(d1);
      r.send(fin);
      r.send(after);
    }
    EXPECT_EQ(p.received[conn], "ab") << c.name;
    EXPECT_EQ(p.count_events(UTP_CB_STATE_CHANGE, UTP_STATE_EOF), 1) << c.name;
    EXPECT_EQ(utp_conn_state(conn), UTP_CS_GOT_FIN) << c.name;
    p.pass();
    std::vector<Header> out = p.take_sent();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back().ack, next + 1) << c.name << ": the FIN is acked, nothing after it";
  }
}

TEST_F(Wire, PayloadHeldAheadIsBoundedByTheReceiveBuffer) {
  utp_conn *conn = open_incoming(me, remote);
  ASSERT_TRUE(conn);
  uint32_t next = remote.next_seq;
  const size_t big = 60000; /* datagrams this size would pin 60 MB over a full reorder window */
  // Distances 1 to 17 take 1,020,000 of 1,048,576 bytes; an eighteenth would pass the limit, so 18
  // to 40 are dropped.
  for (uint32_t d = 1; d <= 40; d++) {
    remote.next_seq = next + d;
    remote.send_data(pattern(d * big, big));
  }
  remote.next_seq = next;
  remote.send_data(pattern(0, big));
  /* 1 MiB holds 17 of them; the rest were dropped and come again. */
  EXPECT_EQ(me.received[conn].size(), 18 * big);
  // Distance 18 is now the next expected, so these resends arrive in order and are delivered
  // without being held.
  for (uint32_t d = 18; d <= 40; d++) {
    remote.next_seq = next + d;
    remote.send_data(pattern(d * big, big));
  }
  EXPECT_EQ(me.received[conn], text(pattern(0, 41 * big)));
}

TEST_F(Wire, AckOfSomethingNeverSentIsDropped) {
  utp_conn *conn = open_incoming(me, remote);
  ASSERT_TRUE(conn);
  Header h = remote.make(DATA, {'n', 'o'});
  // Acknowledges five numbers more than the remote has seen. The whole datagram is dropped,
  // payload included, not just its ack.
  h.ack += 5;
  remote.send(h);
  EXPECT_EQ(me.received[conn], "");
  // Reuses the dropped datagram's number. Had that datagram moved the receive position, "ok" would
  // look like a duplicate and never be delivered.
  remote.next_seq--;
  remote.send_data({'o', 'k'});
  EXPECT_EQ(me.received[conn], "ok");
}

}  // namespace

}  // namespace wire_test
