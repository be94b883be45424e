/* The upgrade's slots inside one core, driven by hand: limits and retries, the swap request's
 * checks, the buffer of bytes read before the swap, and how "iceOffer" is answered. */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <stdlib.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "core/cbor.h"
#include "core/connection_manager.h"
#include "core/ice.h"
#include "core/tests/support/pool_pair.h"
#include "core/timers.h"
#include "core/utp_connection.h"
#include "core/utp_sockets.h"

namespace ice_upgrade_slot_test {

namespace {

using pooltest::Bytes;
using pooltest::take;
using Clock = std::chrono::steady_clock;

/* What came back for a request this side sent. */
struct Reply {
  bool arrived = false;
  bool err = false;
  Bytes bytes;

  static void on_reply(rpc_client_entry *entry, vorn_context *, const uint8_t *reply, size_t length) {
    Reply *r = (Reply *)entry->context;
    r->arrived = true;
    r->err = entry->err;
    r->bytes.assign(reply, reply + length);
  }
  std::string text(const char *path) const {
    cbor_reader reader;
    cbor_value v;
    if (cbor_reader_find(&reader, bytes.data(), bytes.size(), path, &v) != 0) return "<none>";
    if (cbor_reader_type(&v) == VORN_CBOR_TYPE_TEXT) {
      std::string out(8192, '\0');
      size_t n = 0;
      if (cbor_reader_get_text(&v, out.data(), out.size(), &n) != 0) return "<long>";
      out.resize(n);
      return out;
    }
    int32_t i = 0;
    return cbor_reader_get_int(&v, &i) == 0 ? std::to_string(i) : "<other>";
  }
};

/* Whether a run of frames as a connection wrote them holds one with the LAST flag. */
bool holds_last_frame(const Bytes &wire) {
  for (size_t at = 0; at + 5 <= wire.size();) {
    if (wire[at] & FRAME_FLAG_LAST) return true;
    size_t n = (size_t)wire[at + 1] << 24 | (size_t)wire[at + 2] << 16 | (size_t)wire[at + 3] << 8 | wire[at + 4];
    at += 5 + n;
  }
  return false;
}

/* The client and the server of one handshaken pair, each end a relayed connection of its own pair
 * (alice to bob, bob to alice), and the ICE context gathering on loopback only. */
class Slots : public pooltest::Pool {
 protected:
  vorn_context *client = nullptr, *server = nullptr;

  void SetUp() override {
    Pool::SetUp();
    setenv(VORN_ICE_LOCAL_ADDRESSES_ENV, "127.0.0.1", 1);
    ASSERT_EQ(vorn_ice_init(&core, "", 0), 0);
    ASSERT_EQ(ice_upgrade_init(&core), 0);
    ASSERT_NO_FATAL_FAILURE(connect_pair(&client, &server));
    client->via_relay = server->via_relay = 1;
  }
  void TearDown() override {
    ice_upgrade_free(&core);
    utp_transport_free(&core);
    vorn_ice_free(&core);
    if (stun_sink >= 0) close(stun_sink);
    Pool::TearDown();
  }

  /* Agents ask a STUN server on loopback that never answers: their gathering ends only when the
   * loop runs them, which the tests that count seconds by hand never do. */
  int stun_sink = -1;
  void gather_forever() {
    stun_sink = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(stun_sink, 0);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    ASSERT_EQ(bind(stun_sink, (struct sockaddr *)&a, sizeof a), 0);
    ASSERT_EQ(getsockname(stun_sink, (struct sockaddr *)&a, &n), 0);
    vorn_ice_free(&core);
    ASSERT_EQ(vorn_ice_init(&core, "127.0.0.1", ntohs(a.sin_port)), 0);
  }

  ice_upgrade_slot *start(vorn_context *c) {
    EXPECT_EQ(ice_upgrade_start(&core, c), 0) << log();
    return ice_slot_find(&core, c->luid, c->ruid);
  }
  /* Active slots for the connection's pair, whatever their state (ice_slot_find releases dead ones). */
  std::vector<ice_upgrade_slot *> slots_of(const vorn_context *c) {
    std::vector<ice_upgrade_slot *> out;
    ice_upgrade_slot *table = ice_upgrade_slots(&core);
    for (int i = 0; table && i < ICE_UPGRADE_SLOTS; i++)
      if (table[i].active && memcmp(table[i].luid, c->luid, VORN_ID_LEN) == 0 &&
          memcmp(table[i].ruid, c->ruid, VORN_ID_LEN) == 0)
        out.push_back(&table[i]);
    return out;
  }
  /* The core's seconds, each followed by the loop's pass over the slots; pings are answered. */
  void seconds(int n) {
    for (int i = 0; i < n; i++) {
      core_tick(&core);
      ice_upgrade_periodic(&core);
      pump(client, server);
    }
  }
  /* The connection runs on the relay as before, and no last frame reached its peer. */
  void expect_relayed(vorn_context *c) {
    EXPECT_EQ(c->state, CTX_CONNECTED) << log();
    EXPECT_TRUE(c->via_relay);
    EXPECT_NE(c->send, write_to_utp);
    pump(client, server);
    EXPECT_EQ(log().find("last frame"), std::string::npos) << log();
  }
  /* Ticks until the pair has no slot; the seconds it took, or -1 when it kept one. */
  int seconds_until_released(const vorn_context *c, int limit) {
    for (int t = 1; t <= limit; t++) {
      seconds(1);
      if (slots_of(c).empty()) return t;
    }
    return -1;
  }
  /* The lower side with its stream open, waiting for the higher side's swap request. */
  static void await_request(ice_upgrade_slot *s, vorn_context *relay) {
    s->higher = 0;
    s->state = ICE_CONNECTED;
    s->stream_opened = 1;
    s->swap = {relay, relay->id};
  }
  /* The higher side after writing its swap request, given a stream whose datagrams go nowhere. */
  void sent_request(ice_upgrade_slot *s, vorn_context *relay) {
    s->higher = 1;
    s->state = ICE_CONNECTED;
    s->stream_opened = 1;
    s->swap = {relay, relay->id};
    s->swap_state = ICE_SWAP_SENT_UPGRADE;
    if (!core.utp) {
      ASSERT_EQ(utp_transport_init(&core), 0);
      utp_transport_set_path(&core, [](vorn_core *, ice_upgrade_slot *, const uint8_t *, size_t) { return 0; });
    }
    s->utp = utp_transport_connect(&core, s);
    ASSERT_NE(s->utp, nullptr);
  }
  static Bytes request_with(const uint8_t *token, uint8_t kind = 0x14) {
    Bytes b(ICE_SWAP_REQUEST_LEN);
    b[0] = 'V';
    b[1] = '.';
    b[2] = kind;
    memcpy(b.data() + 3, token, ICE_TOKEN_LEN);
    return b;
  }
  void input(ice_upgrade_slot *s, const Bytes &b) { ice_upgrade_stream_input(&core, s, b.data(), b.size()); }

  /* The agents' sockets and timers, as the loop serves them, until done() or the time is up. */
  bool drive(const std::function<bool()> &done, int timeout_ms) {
    auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
      if (Clock::now() >= end) return false;
      struct pollfd fds[VORN_ICE_POLL_MAX];
      int wait = 10;
      int n = vorn_ice_get_poll_fds(&core, fds, VORN_ICE_POLL_MAX, &wait);
      poll(fds, (nfds_t)(n > 0 ? n : 0), wait < 10 ? wait : 10);
      vorn_ice_process(&core, &wait);
      utp_transport_periodic(&core);
      ice_upgrade_periodic(&core);
      pump(client, server);
    }
    return true;
  }
  /* Both ends upgrade at once over loopback until each has its one READY slot. */
  void move_pair() {
    ASSERT_EQ(utp_transport_init(&core), 0);
    ASSERT_NE(start(client), nullptr);
    ASSERT_NE(start(server), nullptr);
    auto ready = [&](vorn_context *c) {
      auto s = slots_of(c);
      return s.size() == 1 && s[0]->state == ICE_READY;
    };
    ASSERT_TRUE(drive([&] { return ready(client) && ready(server); }, 10000)) << log();
    drive([] { return false; }, 300); /* the swap's last packets answered */
  }
  /* A description as an agent of this core writes it, padded with lines ICE ignores to `length`. */
  std::string description(size_t length) {
    uint8_t x[VORN_ID_LEN] = {0x71}, y[VORN_ID_LEN] = {0x72};
    vorn_ice_agent *agent = vorn_ice_create_agent(&core, x, y, 1);
    if (!agent) return "";
    bool gathered = false;
    vorn_ice_set_callbacks(agent, nullptr, nullptr, [](vorn_ice_agent *, void *u) { *(bool *)u = true; }, nullptr,
                           &gathered);
    char sdp[VORN_ICE_SDP_SIZE] = "";
    if (vorn_ice_start_gathering(agent) == 0 && drive([&] { return gathered; }, 5000))
      vorn_ice_get_local_sdp(agent, sdp, sizeof sdp);
    vorn_ice_destroy_agent(agent);
    std::string d = sdp;
    if (d.empty() || length == 0) return d;
    while (d.size() + 80 < length) d += "a=x-pad:" + std::string(60, 'p') + "\r\n";
    d += "a=x-end:" + std::string(length - d.size() - 10, 'e') + "\r\n";
    return d;
  }
  /* Sends "iceOffer" [offer] on `from` to the other end of the pair. */
  void offer(vorn_context *from, const std::string &sdp, Reply *reply) {
    std::string out(sdp.size() + 16, '\0');
    cbor_writer w;
    cbor_writer_init_empty(&w, (uint8_t *)out.data(), out.size());
    cbor_writer_root_array(&w);
    cbor_writer_add_text(&w, sdp.c_str());
    cbor_writer_close_array(&w);
    size_t n = cbor_writer_finish(&w);
    ASSERT_NE(n, 0u);
    ASSERT_TRUE(rpc_client_request(&from->client, "iceOffer", (const uint8_t *)out.data(), n, Reply::on_reply, reply));
    pump(client, server);
  }
};

/* ---- limits and the single retry ---- */

TEST_F(Slots, AFailedAttemptIsRetriedOnceAfterFiveSecondsAndNeverAgain) {
  ASSERT_NO_FATAL_FAILURE(gather_forever());
  struct Case {
    const char *name;
    int released_after; /* seconds from the slot's start to its release */
    std::function<void(ice_upgrade_slot *)> fail;
  };
  uint8_t wrong[ICE_TOKEN_LEN];
  memset(wrong, 0xee, sizeof wrong);
  const Case cases[] = {
      {"still gathering at 11 s", 11, [](ice_upgrade_slot *) {}},
      {"swap request with a wrong token", 1,
       [&](ice_upgrade_slot *s) {
         await_request(s, client);
         input(s, request_with(wrong));
         EXPECT_EQ(s->state, ICE_FAILED);
       }},
      /* As the stream's error or close leaves it, to be released on the next pass. */
      {"its stream failed", 1,
       [](ice_upgrade_slot *s) {
         s->state = ICE_FAILED;
         s->pending_close = 1;
       }},
      {"the path connected but no stream came", ICE_STREAM_WAIT + 1,
       [&](ice_upgrade_slot *s) {
         await_request(s, client);
         s->swap_start_tick = core.tick;
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    for (int attempt = 0; attempt < 2; attempt++) {
      SCOPED_TRACE("attempt " + std::to_string(attempt));
      ice_upgrade_slot *s = attempt == 0 ? start(client) : slots_of(client).at(0);
      ASSERT_NE(s, nullptr) << log();
      EXPECT_EQ(s->state, ICE_GATHERING);
      EXPECT_EQ(s->retry_count, attempt);
      c.fail(s);
      EXPECT_EQ(seconds_until_released(client, 30), c.released_after) << log();
      expect_relayed(client);
      if (attempt == 0) {
        seconds(4);
        EXPECT_TRUE(slots_of(client).empty()) << "retried before 5 s";
        seconds(1);
        ASSERT_EQ(slots_of(client).size(), 1u) << "not retried at 5 s\n" << log();
      }
    }
    seconds(30);
    EXPECT_TRUE(slots_of(client).empty()) << "a failed retry was retried";
  }
}

/* Where no path can be had, each failed answer would otherwise start an offer of its own, whose
 * failed answer on the other side starts another: attempts without end on both sides. */
TEST_F(Slots, ASlotAnsweringThePeersOfferLeavesTheRetryToThePeer) {
  std::string sdp = description(0);
  ASSERT_FALSE(sdp.empty()) << log();
  ASSERT_NO_FATAL_FAILURE(gather_forever());
  Reply reply;
  ASSERT_NO_FATAL_FAILURE(offer(client, sdp, &reply));
  auto answering = slots_of(server);
  ASSERT_EQ(answering.size(), 1u) << log();
  EXPECT_EQ(answering[0]->initiator, 0);
  EXPECT_EQ(seconds_until_released(server, 30), 11) << log();
  for (int t = 0; t < 30; t++) {
    seconds(1);
    ASSERT_TRUE(slots_of(server).empty()) << "the answering side started an attempt of its own\n" << log();
  }
}

TEST_F(Slots, ARetryStartsOnlyForTheConnectionItWasFor) {
  ASSERT_NO_FATAL_FAILURE(gather_forever());
  struct Case {
    const char *name;
    bool reuse;      /* the connection closes and its record serves a new connection */
    bool same_pair;  /* the new connection is of the pair the retry was for */
    bool retried;
  };
  const Case cases[] = {
      {"the connection is still there", false, true, true},
      {"its record serves another pair", true, false, false},
      {"its record serves a new connection of the same pair", true, true, false},
  };
  vorn_context *record = client;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    vorn_context *relay = record;
    ASSERT_NE(start(relay), nullptr);
    ASSERT_EQ(seconds_until_released(relay, 30), 11);
    vorn_context *now = relay;
    if (c.reuse) {
      Bytes luid(relay->luid, relay->luid + VORN_ID_LEN), ruid(relay->ruid, relay->ruid + VORN_ID_LEN);
      Bytes other_ruid(VORN_ID_LEN, (uint8_t)(ruid[0] + 1));
      connection_close(&core, relay);
      now = piped(luid, c.same_pair ? ruid : other_ruid);
      ASSERT_EQ(now, relay) << "the record is not reused";
      now->state = CTX_CONNECTED;
      now->via_relay = 1;
    }
    seconds(5);
    auto retried = slots_of(now);
    EXPECT_EQ(retried.size(), c.retried ? 1u : 0u) << log();
    if (c.retried && !retried.empty()) {
      EXPECT_EQ(retried[0]->retry_count, 1);
    }
    for (ice_upgrade_slot *s : retried) s->state = ICE_FAILED;
    seconds(30);
    ASSERT_TRUE(slots_of(now).empty());
    record = now;
  }
}

/* The answering side checks from its answer on, the offering side only once that answer has crossed
 * the relay: behind a slow relay the answering side's checks end first. Its slot waits for the
 * peer's checks, which find the path when the answer arrives, or gives way to the peer's next offer
 * (its retry), which a higher side would otherwise refuse as a crossing one. */
TEST_F(Slots, AnAnsweringSlotWhoseChecksEndBeforeThePeersBeginWaitsForThem) {
  ASSERT_EQ(utp_transport_init(&core), 0);
  bool server_higher = memcmp(server->luid, server->ruid, VORN_ID_LEN) > 0;
  vorn_context *higher = server_higher ? server : client, *lower = server_higher ? client : server;
  struct Case {
    const char *name;
    bool answer_arrives; /* else the peer offers again */
  };
  const Case cases[] = {{"the answer arrives late", true}, {"the peer offers again", false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    pooltest::LogCaptureClear();
    /* The offering side's agent: the test holds the answer back from it, as a slow relay would. */
    uint8_t x[VORN_ID_LEN] = {0x71}, y[VORN_ID_LEN] = {0x72};
    vorn_ice_agent *peer = vorn_ice_create_agent(&core, x, y, 1);
    ASSERT_NE(peer, nullptr);
    bool gathered = false;
    vorn_ice_set_callbacks(peer, nullptr, nullptr, [](vorn_ice_agent *, void *u) { *(bool *)u = true; }, nullptr,
                           &gathered);
    char sdp[VORN_ICE_SDP_SIZE] = "";
    ASSERT_EQ(vorn_ice_start_gathering(peer), 0);
    ASSERT_TRUE(drive([&] { return gathered; }, 5000));
    ASSERT_EQ(vorn_ice_get_local_sdp(peer, sdp, sizeof sdp), 0);
    Reply answer;
    ASSERT_NO_FATAL_FAILURE(offer(lower, sdp, &answer));
    ASSERT_TRUE(drive([&] { return answer.arrived; }, 5000)) << log();
    ASSERT_FALSE(answer.err) << answer.text("data.msg");

    ASSERT_TRUE(drive([&] { return slots_of(higher).empty() || log().find("waiting for them") != std::string::npos; },
                      30000));
    ASSERT_EQ(slots_of(higher).size(), 1u) << "the answering slot gave up before its answer arrived\n" << log();
    if (c.answer_arrives) {
      ASSERT_EQ(vorn_ice_set_remote_sdp(peer, answer.text("data").c_str()), 0);
      EXPECT_TRUE(drive(
          [&] {
            auto s = slots_of(higher);
            return s.size() == 1 && s[0]->state >= ICE_CONNECTED && s[0]->state <= ICE_READY;
          },
          10000))
          << log();
    } else {
      Reply again;
      ASSERT_NO_FATAL_FAILURE(offer(lower, sdp, &again));
      ASSERT_TRUE(drive([&] { return again.arrived; }, 5000)) << log();
      EXPECT_FALSE(again.err) << again.text("data.code") << " " << again.text("data.msg");
      EXPECT_EQ(slots_of(higher).size(), 1u);
    }
    vorn_ice_destroy_agent(peer);
    for (ice_upgrade_slot *s : slots_of(higher)) s->state = ICE_FAILED;
    seconds(1);
    ASSERT_TRUE(slots_of(higher).empty()) << log();
  }
}

/* ---- the swap request ---- */

TEST_F(Slots, ASwapRequestMatchingNoRelayedConnectionFailsTheSlotAndTheLinkStaysRelayed) {
  ASSERT_NO_FATAL_FAILURE(gather_forever());
  /* A relayed connection of another pair, with keys of its own. */
  Bytes other(VORN_ID_LEN, 0x44);
  vorn_context *third = piped(Bytes(client->luid, client->luid + VORN_ID_LEN), other);
  ASSERT_NE(third, nullptr);
  third->state = CTX_CONNECTED;
  third->via_relay = 1;
  memset(third->send_key, 0x21, VORN_KEY_LEN);
  memset(third->receive_key, 0x42, VORN_KEY_LEN);
  uint8_t theirs[ICE_TOKEN_LEN], wrong[ICE_TOKEN_LEN], right[ICE_TOKEN_LEN];
  ice_upgrade_token(third, theirs);
  ice_upgrade_token(client, right);
  for (int i = 0; i < ICE_TOKEN_LEN; i++) wrong[i] = (uint8_t)~right[i];

  struct Case {
    const char *name;
    Bytes request;
  };
  const Case cases[] = {
      {"a token of no connection", request_with(wrong)},
      {"the token of a connection of another pair", request_with(theirs)},
      {"the right token behind another message kind", request_with(right, 0x15)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ice_upgrade_slot *s = start(client);
    ASSERT_NE(s, nullptr);
    await_request(s, client);
    /* Split in two, as a stream may deliver it. */
    input(s, Bytes(c.request.begin(), c.request.begin() + 4));
    EXPECT_EQ(s->state, ICE_CONNECTED) << "failed on a partial request";
    input(s, Bytes(c.request.begin() + 4, c.request.end()));
    EXPECT_EQ(s->state, ICE_FAILED);
    EXPECT_EQ(s->swap_state, ICE_SWAP_NONE);
    EXPECT_FALSE(holds_last_frame(take(third))) << "a last frame left on the other pair's relay path";
    expect_relayed(client);
    seconds(1);
    ASSERT_TRUE(slots_of(client).empty());
    seconds(30); /* the retry, which gathers until it runs out of time */
    ASSERT_TRUE(slots_of(client).empty());
  }
}

/* The higher side waits for the peer's last frame, which a slow relay delivers only after all the
 * peer sent before it. While the relay still delivers, the swap is not stuck; once nothing has
 * come for ten seconds it is given up (the pings of both ends keep the relay talking for a few
 * rounds first). The peer may have moved its frames to the stream by then, which only a resume
 * brings back: the link ends as a dead path's does, kept and awaited. */
TEST_F(Slots, ASwapWaitsWhileTheRelayStillDeliversAndEndsTenSecondsAfterItStops) {
  ice_upgrade_slot *s = start(client);
  ASSERT_NE(s, nullptr);
  ASSERT_NO_FATAL_FAILURE(sent_request(s, client));
  uint8_t luid[VORN_ID_LEN], ruid[VORN_ID_LEN], rhid[VORN_ID_LEN];
  memcpy(luid, client->luid, VORN_ID_LEN);
  memcpy(ruid, client->ruid, VORN_ID_LEN);
  memcpy(rhid, client->rhid, VORN_ID_LEN);
  uint32_t id = client->id;
  Bytes pong = peerwire::Cbor().map(1).text("pong").boolean(true).b;
  for (int t = 1; t <= 25; t++) {
    ASSERT_EQ(connection_send(&core, server, pong.data(), pong.size()), 0) << log();
    seconds(1);
    ASSERT_EQ(slots_of(client).size(), 1u) << "given up at " << t << " s while the relay delivered\n" << log();
    ASSERT_EQ(s->state, ICE_CONNECTED) << log();
  }
  int released = seconds_until_released(client, 40);
  EXPECT_GT(released, 10) << log();
  EXPECT_NE(released, -1) << "a swap with a silent relay was kept\n" << log();
  EXPECT_FALSE(client->id == id && client->state == CTX_CONNECTED) << "the link went on without what the peer moved";
  EXPECT_TRUE(ice_upgrade_link_returning(&core, luid, ruid, rhid)) << log();
}

/* The lower side moved its frames to the stream and then the swap was given up (the relay went
 * quiet before the peer's last frame came): the link ends, but as a dead path's does, keeping what
 * the peer may not have taken in for the link made again, and its sends wait for that link. */
TEST_F(Slots, ASwapGivenUpAfterFramesWentToTheStreamKeepsThemForTheLinkMadeAgain) {
  ice_upgrade_slot *s = start(client);
  ASSERT_NE(s, nullptr);
  ASSERT_NO_FATAL_FAILURE(sent_request(s, client));
  /* An app frame the relay never delivers. */
  Bytes frame = peerwire::wrap("req", peerwire::Cbor().map(1).text("op").text("send").b);
  vorn_piece piece = {frame.data(), frame.size()};
  ASSERT_EQ(connection_send_pieces(&core, client, &piece, 1), SEND_OK);
  link_resume_sent(&core, client, &piece, 1);
  take(client);
  s->higher = 0; /* took the peer's request: its last frame goes first, then the stream carries its frames */
  s->swap_state = ICE_SWAP_SENT_LAST;
  s->last_owed = 1;
  ice_upgrade_periodic(&core);
  ASSERT_TRUE(holds_last_frame(take(client))) << log();
  ASSERT_EQ(client->send, write_to_utp) << log();
  uint8_t luid[VORN_ID_LEN], ruid[VORN_ID_LEN], rhid[VORN_ID_LEN];
  memcpy(luid, client->luid, VORN_ID_LEN);
  memcpy(ruid, client->ruid, VORN_ID_LEN);
  memcpy(rhid, client->rhid, VORN_ID_LEN);
  uint32_t id = client->id;
  EXPECT_NE(seconds_until_released(client, 40), -1) << log();
  EXPECT_FALSE(client->id == id && client->state == CTX_CONNECTED) << "a link whose frames went nowhere kept on";
  EXPECT_NE(log().find("kept for a resume: 1 frames"), std::string::npos) << log();
  EXPECT_TRUE(ice_upgrade_link_returning(&core, luid, ruid, rhid)) << log();
}

/* ---- bytes read before the swap ---- */

TEST_F(Slots, BytesHeldBeforeTheSwapAreCappedAtEightMebibytes) {
  ice_upgrade_slot *s = start(client);
  ASSERT_NE(s, nullptr);
  ASSERT_NO_FATAL_FAILURE(sent_request(s, client));
  Bytes mib(1 << 20, 0x5c);
  for (int i = 0; i < 8; i++) input(s, mib);
  EXPECT_EQ(s->state, ICE_CONNECTED) << log();
  EXPECT_EQ(s->pre_swap_length, (size_t)ICE_PRE_SWAP_MAX);
  input(s, Bytes(1, 0x5c));
  EXPECT_EQ(s->state, ICE_FAILED);
  EXPECT_NE(log().find("pre-swap uTP data over 8388608 bytes"), std::string::npos) << log();
  /* The connection stays on the relay; the slot goes at the next pass. */
  expect_relayed(client);
  EXPECT_EQ(seconds_until_released(client, 1), 1);
}

/* The peer moved first: more than a ring's worth of its frames came over uTP before its last frame
 * arrived on the relay. They reach the connection whole, after the relay's frames, in order. */
TEST_F(Slots, FramesReadBeforeTheSwapLargerThanTheRingReachTheConnectionInOrder) {
  ice_upgrade_slot *s = start(client);
  ASSERT_NE(s, nullptr);
  ASSERT_NO_FATAL_FAILURE(sent_request(s, client));

  /* The peer's end of the keys: the server context holds them. */
  take(client); /* the slot's offer: the server never sees it, so it sends nothing before the frames below */
  peerwire::Session peer;
  peer.send_key.assign(server->send_key, server->send_key + VORN_KEY_LEN);
  peer.send_iv.assign(server->send_iv, server->send_iv + VORN_IV_LEN);
  Bytes last = {0x21, 0x00, 0x00, 0x00, 0x10};
  Bytes tag = peer.seal({});
  last.insert(last.end(), tag.begin(), tag.end());
  Bytes over_utp;
  const int kFrames = 6;
  for (int i = 0; i < kFrames; i++) {
    Bytes pong = peerwire::Cbor().map(2).text("pong").boolean(true).text("pad").bytes(Bytes(1 << 20, (uint8_t)i)).b;
    Bytes f = peerwire::long_frame(peer.seal(pong));
    over_utp.insert(over_utp.end(), f.begin(), f.end());
  }
  ASSERT_GT(over_utp.size(), (size_t)VORN_RING_SIZE);

  for (size_t at = 0; at < over_utp.size(); at += 65536)
    input(s, Bytes(over_utp.begin() + (long)at, over_utp.begin() + (long)std::min(at + 65536, over_utp.size())));
  EXPECT_EQ(s->pre_swap_length, over_utp.size());
  connection_feed_input(&core, client, last.data(), (long)last.size());
  connection_process_input(&core, client);
  ice_upgrade_periodic(&core);

  EXPECT_EQ(client->state, CTX_CONNECTED) << log();
  EXPECT_EQ(s->state, ICE_READY) << log();
  EXPECT_EQ(s->pre_swap_length, 0u);
  EXPECT_EQ(Bytes(client->receive_iv, client->receive_iv + VORN_IV_LEN), peer.send_iv)
      << "not every frame was opened";
  Bytes own_last = take(client);
  ASSERT_EQ(own_last.size(), (size_t)ICE_LAST_FRAME_LEN) << "this side's last frame on the relay path";
  EXPECT_EQ(own_last[0], 0x21);
}

/* ---- answering "iceOffer" ---- */

TEST_F(Slots, OffersUpToTheLongestDescriptionAreAnswered) {
  struct Case {
    size_t length;
    std::string answer; /* "" for a description */
  };
  const Case cases[] = {
      {4095, ""},
      {4096, "400 Missing offer SDP"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.length);
    std::string sdp = description(c.length);
    ASSERT_EQ(sdp.size(), c.length) << log();
    Reply reply;
    ASSERT_NO_FATAL_FAILURE(offer(client, sdp, &reply));
    ASSERT_TRUE(drive([&] { return reply.arrived; }, 5000)) << log();
    if (c.answer.empty()) {
      EXPECT_FALSE(reply.err) << reply.text("data.code") << " " << reply.text("data.msg");
      EXPECT_NE(reply.text("data").find("a=candidate"), std::string::npos) << reply.text("data");
      auto answering = slots_of(server);
      ASSERT_EQ(answering.size(), 1u);
      EXPECT_EQ(answering[0]->initiator, 0);
      EXPECT_EQ(answering[0]->state, ICE_CONNECTING);
      EXPECT_EQ(std::string(answering[0]->agent->remote_sdp), sdp);
      answering[0]->state = ICE_FAILED;
      answering[0]->retry_count = 1;
      seconds(1);
    } else {
      EXPECT_TRUE(reply.err);
      EXPECT_EQ(reply.text("data.code") + " " + reply.text("data.msg"), c.answer);
      EXPECT_TRUE(slots_of(server).empty());
    }
  }
}

/* Both ends start at once, as a relayed link's two cores do, and run the whole upgrade over
 * loopback: the crossing offers leave one slot per side, the higher side's the offering one, and
 * the pair's frames then cross on uTP. */
TEST_F(Slots, BothEndsStartingAtOnceMoveThePairToUtp) {
  ASSERT_EQ(utp_transport_init(&core), 0);
  ASSERT_NE(start(client), nullptr);
  ASSERT_NE(start(server), nullptr);
  bool server_higher = memcmp(server->luid, server->ruid, VORN_ID_LEN) > 0;
  vorn_context *higher = server_higher ? server : client, *lower = server_higher ? client : server;
  auto ready = [&](vorn_context *c) {
    auto s = slots_of(c);
    return s.size() == 1 && s[0]->state == ICE_READY;
  };
  ASSERT_TRUE(drive([&] { return ready(client) && ready(server); }, 10000)) << log();
  EXPECT_EQ(slots_of(higher)[0]->initiator, 1);
  EXPECT_EQ(slots_of(lower)[0]->initiator, 0);
  for (vorn_context *c : {client, server}) {
    EXPECT_EQ(c->transport_kind, TRANSPORT_UTP);
    EXPECT_FALSE(c->via_relay);
    EXPECT_EQ(slots_of(c)[0]->retry_count, 0) << "the first attempt did it";
  }
  EXPECT_EQ(log().find("failed"), std::string::npos) << "the refused offer failed a slot\n" << log();

  /* A ping crosses the stream and its pong comes back the same way. */
  Bytes ping = peerwire::ping_message();
  uint32_t in_before = client->bytes_in;
  ASSERT_EQ(connection_send(&core, client, ping.data(), ping.size()), 0);
  EXPECT_TRUE(drive([&] { return client->bytes_in > in_before; }, 5000)) << log();
  EXPECT_TRUE(take(client).empty() && take(server).empty()) << "frames went to the relay path";
  EXPECT_EQ(client->state, CTX_CONNECTED);
  EXPECT_EQ(server->state, CTX_CONNECTED);
}

/* How a moved link's stream ends tells the peer whether to keep its side: a core that ends its link
 * as a dead path (a swap given up, a relay lost mid-move, a silent path) resets the stream, and the
 * peer's link ends kept and awaited too, so both resume; a core that closes its link ends the
 * stream, and the peer's link closes with nothing kept. */
struct StreamEnds : Slots, ::testing::WithParamInterface<bool> {};

TEST_P(StreamEnds, ThePeersLinkIsKeptExactlyWhenThisSideKeptItsOwn) {
  const bool kept = GetParam();
  ASSERT_NO_FATAL_FAILURE(move_pair());
  uint8_t luid[VORN_ID_LEN], ruid[VORN_ID_LEN], rhid[VORN_ID_LEN];
  memcpy(luid, client->luid, VORN_ID_LEN);
  memcpy(ruid, client->ruid, VORN_ID_LEN);
  memcpy(rhid, client->rhid, VORN_ID_LEN);
  uint32_t id = client->id;
  if (kept)
    ice_upgrade_path_died(&core, server);
  else
    connection_close_on_purpose(&core, server);
  ASSERT_TRUE(drive([&] { return !(client->id == id && client->state == CTX_CONNECTED); }, 5000))
      << "the peer's link stayed up\n" << log();
  EXPECT_EQ(ice_upgrade_link_returning(&core, luid, ruid, rhid), kept) << log();
  EXPECT_NE(log().find(kept ? "ECONNRESET" : "CLOSE callback"), std::string::npos) << log();
}

INSTANTIATE_TEST_SUITE_P(Slots, StreamEnds, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &i) {
                           return std::string(i.param ? "kept_as_a_dead_path" : "closed");
                         });

/* A moved pair whose direct path stops carrying anything (UDP blocked, the relay still there): once
 * what one side sent has gone unanswered for ten seconds its link ends, rather than after the 40 s
 * a silent link is kept, and sends on that side wait for the link to be made again. */
TEST_F(Slots, AMovedLinkWhoseDirectPathGoesSilentEndsAfterTenSecondsAndIsAwaited) {
  ASSERT_NO_FATAL_FAILURE(move_pair());

  static uint64_t now_us;
  now_us = vorn_ice_monotonic_us();
  utp_transport_set_clock([] { return now_us; });
  utp_transport_set_path(&core, [](vorn_core *, ice_upgrade_slot *, const uint8_t *, size_t) { return 0; });
  uint8_t luid[VORN_ID_LEN], ruid[VORN_ID_LEN], rhid[VORN_ID_LEN];
  memcpy(luid, client->luid, VORN_ID_LEN);
  memcpy(ruid, client->ruid, VORN_ID_LEN);
  memcpy(rhid, client->rhid, VORN_ID_LEN);
  uint32_t id = client->id;
  auto advance = [&](int ms) {
    for (int t = 0; t < ms; t += 50) {
      now_us += 50000;
      utp_transport_periodic(&core);
      ice_upgrade_periodic(&core);
    }
  };
  /* Quiet is not silence: with nothing waiting for an answer the link stays. */
  advance(20000);
  EXPECT_TRUE(client->id == id && client->state == CTX_CONNECTED) << "an idle link ended\n" << log();
  Bytes ping = peerwire::ping_message();
  ASSERT_EQ(connection_send(&core, client, ping.data(), ping.size()), 0);
  advance(9000);
  EXPECT_TRUE(client->id == id && client->state == CTX_CONNECTED) << "ended before ten seconds\n" << log();
  EXPECT_FALSE(ice_upgrade_link_returning(&core, luid, ruid, rhid));
  advance(3000);
  utp_transport_set_clock(nullptr);
  EXPECT_FALSE(client->id == id && client->state == CTX_CONNECTED) << "still up after twelve seconds\n" << log();
  EXPECT_TRUE(ice_upgrade_link_returning(&core, luid, ruid, rhid)) << log();
  EXPECT_NE(log().find("the link is made again"), std::string::npos) << log();
  EXPECT_EQ(server->state, CTX_CONNECTED) << "the side with nothing unanswered waits for its own silence";
}

/* A link whose pings go unanswered for 40 s has lost its path, whichever it was: it is kept for the
 * link made again, the side that dialled it dials at once and then each second while none is up
 * (a peer restarting, a blackout ending), the other side does not dial, and the dialling stops with
 * the record. */
TEST_F(Slots, ALinkEndedByPingTimeoutIsKeptAndItsDiallerDialsEachSecondWhileTheRecordLasts) {
  /* Each side's host reachable at a listener the test only counts. */
  struct Listener {
    int fd = -1;
    uint16_t port = 0;
    int accepted = 0;
    Listener() {
      fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      struct sockaddr_in a {};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t n = sizeof a;
      if (bind(fd, (struct sockaddr *)&a, sizeof a) == 0 && listen(fd, 64) == 0 &&
          getsockname(fd, (struct sockaddr *)&a, &n) == 0)
        port = ntohs(a.sin_port);
    }
    ~Listener() { close(fd); }
    int count() {
      for (int c; (c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) close(c), accepted++;
      return accepted;
    }
  } at_client_peer, at_server_peer;
  ASSERT_TRUE(at_client_peer.port && at_server_peer.port);
  core_set_maintenance(nullptr); /* only the dials the ended link causes */
  ASSERT_EQ(contact_add(&core, client->luid, client->ruid), 0);
  ASSERT_EQ(contact_add(&core, server->luid, server->ruid), 0);
  for (auto [c, l] : {std::pair{client, &at_client_peer}, std::pair{server, &at_server_peer}}) {
    identity_host h{};
    memcpy(h.host_id, c->rhid, VORN_ID_LEN);
    snprintf(h.transports[0], sizeof h.transports[0], "vorn://127.0.0.1:%u", l->port);
    h.transport_count = 1;
    ASSERT_EQ(identity_add_host(&core, c->ruid, &h), 0);
  }
  uint8_t luid[VORN_ID_LEN], ruid[VORN_ID_LEN], rhid[VORN_ID_LEN];
  memcpy(luid, client->luid, VORN_ID_LEN);
  memcpy(ruid, client->ruid, VORN_ID_LEN);
  memcpy(rhid, client->rhid, VORN_ID_LEN);
  /* Attempts of the client's triple under way. */
  auto dialling = [&] {
    std::vector<vorn_context *> out;
    for (int i = 0; i < VORN_POOL_SIZE; i++) {
      vorn_context *c = &core.pool[i];
      if (c->state == CTX_IN_MAKING && memcmp(c->luid, luid, VORN_ID_LEN) == 0 &&
          memcmp(c->ruid, ruid, VORN_ID_LEN) == 0 && memcmp(c->rhid, rhid, VORN_ID_LEN) == 0)
        out.push_back(c);
    }
    return out;
  };
  auto tick = [&] {
    core_tick(&core);
    ice_upgrade_periodic(&core);
  };
  /* Nothing crosses: pings go out unanswered. */
  int t = 0;
  while (client->state == CTX_CONNECTED && t++ < 45) tick();
  EXPECT_NE(client->state, CTX_CONNECTED) << log();
  EXPECT_NE(server->state, CTX_CONNECTED) << log();
  EXPECT_NE(log().find("Connection lost: ping timeout"), std::string::npos) << log();
  EXPECT_NE(log().find("is kept for a resume"), std::string::npos) << "the timed-out link was not kept\n" << log();
  EXPECT_TRUE(ice_upgrade_link_returning(&core, luid, ruid, rhid)) << log();
  ASSERT_EQ(dialling().size(), 1u) << "the dialling side did not dial at once\n" << log();

  /* Each attempt that ends is followed by the next within a second, for as long as the record lasts. */
  int attempts = 1;
  for (int second = 1; second <= ICE_RETURN_WAIT + 5; second++) {
    for (vorn_context *c : dialling()) connection_close(&core, c);
    tick();
    if (!dialling().empty()) attempts++;
    if (second < ICE_RETURN_WAIT - 1) {
      ASSERT_FALSE(dialling().empty()) << "no attempt " << second << " s on\n" << log();
    }
  }
  EXPECT_TRUE(dialling().empty()) << "still dialling after the record ended";
  EXPECT_LE(attempts, ICE_RETURN_WAIT + 2);
  auto until = Clock::now() + std::chrono::seconds(5);
  while (at_client_peer.count() < attempts && Clock::now() < until) poll(nullptr, 0, 10);
  EXPECT_EQ(at_client_peer.count(), attempts) << "attempts that never reached the peer's host";
  EXPECT_EQ(at_server_peer.count(), 0) << "the side that did not dial dialled";
  core_set_maintenance(connection_maintenance);
}

/* A link whose path died is awaited 30 seconds: until then sends wait (507) and the link
 * made again takes up what the dead one held; after, a send finds no link (311) and the link made
 * again starts afresh. */
TEST_F(Slots, ALinkWhosePathDiedIsAwaitedThirtySecondsAndNoLonger) {
  core_set_maintenance(nullptr);
  struct Case {
    int seconds;
    bool awaited;
  } cases[] = {{29, true}, {31, false}};
  for (const Case &k : cases) {
    SCOPED_TRACE(std::to_string(k.seconds) + " s after the path died");
    Bytes luid(client->luid, client->luid + VORN_ID_LEN), ruid(client->ruid, client->ruid + VORN_ID_LEN);
    uint8_t rhid[VORN_ID_LEN];
    memcpy(rhid, client->rhid, VORN_ID_LEN);
    Bytes frame = peerwire::wrap("req", peerwire::Cbor().map(1).text("op").text("send").b);
    vorn_piece piece = {frame.data(), frame.size()};
    ASSERT_EQ(connection_send_pieces(&core, client, &piece, 1), SEND_OK);
    link_resume_sent(&core, client, &piece, 1);
    take(client); /* lost with the path */
    ice_upgrade_path_died(&core, client);
    ice_upgrade_path_died(&core, server);
    for (int t = 0; t < k.seconds; t++) {
      core_tick(&core);
      ice_upgrade_periodic(&core);
      link_resume_periodic(&core);
    }
    EXPECT_EQ(ice_upgrade_link_returning(&core, luid.data(), ruid.data(), rhid), k.awaited)
        << (k.awaited ? "a send finds no link (311)" : "a send still waits (507)");
    client = piped(luid, ruid);
    server = piped(Bytes(32, 0), Bytes(32, 0));
    connection_transport_event(&core, server, TE_ACCEPTED);
    connection_transport_event(&core, client, TE_CONNECTED);
    pump(client, server);
    dispatch_all();
    pump(client, server);
    ASSERT_EQ(client->state, CTX_CONNECTED) << log();
    EXPECT_EQ(log().find("resumes: 1 frames sent again") != std::string::npos, k.awaited) << log();
    EXPECT_EQ(server->resume.taken, k.awaited ? 1u : 0u);
    client->via_relay = server->via_relay = 1;
    pooltest::LogCaptureClear();
  }
  core_set_maintenance(connection_maintenance);
}

/* The dialling side gave its moved link up (its path went silent first) and dials again over the
 * relay while the other side still holds the link: there the new link replaces the old one and
 * tries a direct path of its own, rather than meeting the old link's slot. */
TEST_F(Slots, ALinkThePeerDialsAgainReplacesTheMovedLinkAndUpgradesAnew) {
  ASSERT_NO_FATAL_FAILURE(move_pair());
  utp_transport_set_path(&core, [](vorn_core *, ice_upgrade_slot *, const uint8_t *, size_t) { return 0; });
  Bytes luid(client->luid, client->luid + VORN_ID_LEN), ruid(client->ruid, client->ruid + VORN_ID_LEN);
  uint32_t held = server->id;
  connection_close(&core, client);

  vorn_context *dialler = piped(luid, ruid), *dialled = piped(Bytes(32, 0), Bytes(32, 0));
  ASSERT_TRUE(dialler && dialled);
  dialler->via_relay = dialled->via_relay = 1;
  dialled->incoming = 1;
  connection_transport_event(&core, dialled, TE_ACCEPTED);
  connection_transport_event(&core, dialler, TE_CONNECTED);
  pump(dialler, dialled);
  dispatch_all();

  EXPECT_FALSE(server->id == held && server->state == CTX_CONNECTED) << "the given-up link is kept\n" << log();
  EXPECT_NE(log().find("Connection " + std::to_string(held) + " is kept for a resume"), std::string::npos)
      << "the given-up link's frames were dropped\n" << log();
  ASSERT_EQ(dialled->state, CTX_CONNECTED) << "the new link was closed as a duplicate\n" << log();
  for (vorn_context *c : {dialler, dialled}) {
    auto s = slots_of(c);
    ASSERT_EQ(s.size(), 1u) << log();
    EXPECT_EQ(s[0]->relay.id, c->id) << "the old link's slot stands in for the new link's";
    EXPECT_TRUE(s[0]->state == ICE_GATHERING || s[0]->state == ICE_POLLING_ANSWER) << s[0]->state;
  }
}

/* Both ends started at once and their offers cross: the higher side keeps its own attempt and
 * refuses the other's, the lower side drops its own and answers. One slot per side remains. */
TEST_F(Slots, CrossingOffersLeaveOneSlotPerSideTheHigherSideOffering) {
  std::string sdp = description(0);
  ASSERT_FALSE(sdp.empty());
  /* The offers this test sends stand for the ones the started slots would send. */
  for (vorn_context *c : {client, server}) {
    ice_upgrade_slot *s = start(c);
    ASSERT_NE(s, nullptr);
    vorn_ice_set_callbacks(s->agent, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  bool server_higher = memcmp(server->luid, server->ruid, VORN_ID_LEN) > 0;
  vorn_context *higher = server_higher ? server : client, *lower = server_higher ? client : server;

  Reply to_higher, to_lower;
  ASSERT_NO_FATAL_FAILURE(offer(lower, sdp, &to_higher));
  ASSERT_NO_FATAL_FAILURE(offer(higher, sdp, &to_lower));
  ASSERT_TRUE(to_higher.arrived) << "the higher side answers at once";
  EXPECT_TRUE(to_higher.err);
  EXPECT_EQ(to_higher.text("data.code") + " " + to_higher.text("data.msg"), "409 ICE already in progress");
  ASSERT_TRUE(drive([&] { return to_lower.arrived; }, 5000)) << log();
  EXPECT_FALSE(to_lower.err) << to_lower.text("data.msg");

  auto high = slots_of(higher), low = slots_of(lower);
  ASSERT_EQ(high.size(), 1u);
  ASSERT_EQ(low.size(), 1u);
  EXPECT_EQ(high[0]->initiator, 1);
  EXPECT_EQ(low[0]->initiator, 0);
  EXPECT_EQ(low[0]->state, ICE_CONNECTING);
}

}  // namespace

}  // namespace ice_upgrade_slot_test
