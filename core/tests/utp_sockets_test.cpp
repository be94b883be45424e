/* The core's uTP sockets in one process: slots and their synthetic addresses, accepts through ICE
 * input, closing, slot reuse, bulk data over a fake ICE path that loops back into the core, and
 * peer connections whose frames ride on slots. */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string.h>

#include <deque>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/c2c.h"
#include "core/connection.h"
#include "core/dispatch.h"
#include "core/hooks.h"
#include "core/ice.h"
#include "core/identity.h"
#include "core/rpc.h"
#include "core/services.h"
#include "core/tests/identity_helpers.h"
#include "core/tests/peer_wire.h"
#include "core/timers.h"
#include "core/utp_connection.h"
#include "core/utp_sockets.h"
#include "core/tests/support/pool_core.h"
#include "core/tests/support/pool_pair.h"

namespace utp_sockets_test {

namespace {

using Bytes = std::vector<uint8_t>;

uint64_t fake_us = 1'000'000'000ull;
uint64_t fake_clock() { return fake_us; }

/* Two ends of one ICE path inside this process. What a slot sends on one end arrives at the
 * other: through utp_transport_input_ice until that end has a slot, then utp_transport_input.
 * The connecting end may hold several slots; it hands each datagram to the slot whose
 * connection id the datagram carries. */
inline ice_upgrade_slot path_end(int index) {
  ice_upgrade_slot s{};
  s.index = index;
  return s;
}

struct FakePath {
  ice_upgrade_slot near = path_end(0), far = path_end(3);
  std::deque<std::pair<ice_upgrade_slot *, Bytes>> queue;
  /* A lossy path: each datagram is lost by a seeded draw, the rest arrive `delay_us` later. */
  double loss = 0;
  uint64_t delay_us = 0;
  std::mt19937 rng{5};
  std::deque<uint64_t> due; /* beside `queue` */
  uint64_t lost = 0;
  std::map<uint16_t, utp_slot *> near_slots; /* by receive id */
  utp_slot *far_slot = nullptr;
  bool far_by_input = false; /* the far end already has a slot: datagrams go to utp_transport_input */
  std::vector<std::pair<ice_upgrade_slot *, Bytes>> sent;

  static FakePath *&current() {
    static FakePath *p = nullptr;
    return p;
  }
  static int send(vorn_core *, ice_upgrade_slot *ice, const uint8_t *data, size_t length) {
    FakePath *p = current();
    if (p->loss > 0 && std::uniform_real_distribution<double>(0, 1)(p->rng) < p->loss) {
      p->lost++;
      return (int)length;
    }
    p->due.push_back(fake_us + p->delay_us);
    current()->queue.emplace_back(ice, Bytes(data, data + length));
    current()->sent.emplace_back(ice, Bytes(data, data + length));
    return (int)length;
  }
  static uint16_t id_of(const Bytes &b) { return (uint16_t)(b[2] << 8 | b[3]); }

  /* Opens a slot on the near end; its SYN names the receive id the answers will carry. */
  utp_slot *connect(vorn_core *core) {
    size_t before = queue.size();
    utp_slot *s = utp_transport_connect(core, &near);
    if (s && queue.size() == before + 1) near_slots[id_of(queue.back().second)] = s;
    return s;
  }

  void deliver(vorn_core *core) {
    while (!queue.empty() && due.front() <= fake_us) {
      auto [from, bytes] = queue.front();
      queue.pop_front();
      due.pop_front();
      if (from == &near) {
        if (far_slot && far_by_input) {
          utp_transport_input(core, far_slot, bytes.data(), bytes.size());
        } else {
          utp_slot *s = utp_transport_input_ice(core, &far, bytes.data(), bytes.size());
          if (s) far_slot = s;
          far_by_input = far_slot != nullptr;
        }
      } else {
        auto it = near_slots.find(id_of(bytes));
        if (it != near_slots.end()) utp_transport_input(core, it->second, bytes.data(), bytes.size());
      }
    }
  }
  int count_sent(ice_upgrade_slot *on, int type) const {
    int n = 0;
    for (const auto &[ice, b] : sent)
      if (ice == on && b.size() >= 24 && b[0] >> 4 == type) n++;
    return n;
  }
};

/* A byte stream with a prime period, read in place: a misplaced packet shows. */
const size_t kPeriod = 65521, kRun = 65536;
const uint8_t *pattern_at(uint64_t offset) {
  static const Bytes table = [] {
    Bytes t(kPeriod + kRun);
    for (size_t i = 0; i < t.size(); i++) t[i] = (uint8_t)(((i % kPeriod) * 2654435761u) >> 13);
    return t;
  }();
  return table.data() + offset % kPeriod;
}

std::string address_of(const utp_slot *s) {
  const sockaddr_in *in = (const sockaddr_in *)&s->remote;
  char ip[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(in->sin_port));
}

class UtpSockets : public idtest::InProcess {
 protected:
  FakePath path;
  int accepted = 0;

  static void count_accept(vorn_core *, utp_slot *, void *user) { (*static_cast<int *>(user))++; }

  void SetUp() override {
    InProcess::SetUp();
    path = FakePath();
    FakePath::current() = &path;
    utp_transport_set_clock(fake_clock);
    ASSERT_EQ(utp_transport_init(&core), 0);
    utp_transport_set_path(&core, FakePath::send);
    utp_transport_set_accept(&core, count_accept, &accepted);
  }
  void TearDown() override {
    utp_transport_free(&core);
    utp_transport_set_clock(nullptr);
    InProcess::TearDown();
  }
  /* Delivers and runs the timers until nothing moves, the clock stepping by `step_ms`. */
  void pump(int rounds = 20, uint64_t step_ms = 1) {
    for (int i = 0; i < rounds; i++) {
      path.deliver(&core);
      fake_us += step_ms * 1000;
      utp_transport_periodic(&core);
    }
    path.deliver(&core);
  }
  /* A connection over the path, open at both ends; the far slot is bound to the far ICE slot. */
  utp_slot *open_pair() {
    utp_slot *s = path.connect(&core);
    if (!s) return nullptr;
    pump();
    if (s->state != UTP_SLOT_OPEN || !path.far_slot) return nullptr;
    /* The accepting end opens on the first data. */
    if (utp_slot_write(s, (const uint8_t *)"!", 1) != 1) return nullptr;
    pump();
    return path.far_slot->state == UTP_SLOT_OPEN ? s : nullptr;
  }
};

TEST_F(UtpSockets, ThirtyThirdConnectionIsRefused) {
  for (int i = 0; i < UTP_SLOT_COUNT; i++) {
    utp_slot *s = utp_transport_connect(&core, &path.near);
    ASSERT_TRUE(s) << i;
    EXPECT_EQ(s->index, i);
    EXPECT_EQ(s->state, UTP_SLOT_CONNECTING);
  }
  EXPECT_EQ(utp_transport_connect(&core, &path.near), nullptr);
  EXPECT_NE(log().find("uTP: No free sockets in pool\n"), std::string::npos);
  EXPECT_EQ(utp_transport_connect(&core, nullptr), nullptr) << "no ICE slot, no connection";
}

TEST_F(UtpSockets, AddressesNameTheSlotOrTheIcePath) {
  struct Case {
    const char *name;
    int slot;
    const char *address;
  };
  const Case cases[] = {{"first slot", 0, "127.0.0.1:10000"}, {"slot 5", 5, "127.0.0.6:10005"},
                        {"slot 31", 31, "127.0.0.32:10031"}};
  std::vector<utp_slot *> slots;
  for (int i = 0; i < 32; i++) slots.push_back(utp_transport_connect(&core, &path.near));
  for (const Case &c : cases) EXPECT_EQ(address_of(slots[c.slot]), c.address) << c.name;

  UtpSockets::TearDown();
  UtpSockets::SetUp();
  utp_slot *s = open_pair();
  ASSERT_TRUE(s);
  EXPECT_EQ(address_of(path.far_slot), "127.0.1.3:20003") << "arrived through ICE slot 3";
}

TEST_F(UtpSockets, IceInputReturnsTheSlotItAcceptsAndLeavesTheAcceptFunctionAlone) {
  utp_slot *s = path.connect(&core);
  ASSERT_TRUE(s);
  ASSERT_EQ(path.queue.size(), 1u);
  Bytes syn = path.queue.front().second;
  path.queue.clear();
  EXPECT_EQ(syn[0], 0x42);

  utp_slot *got = utp_transport_input_ice(&core, &path.far, syn.data(), syn.size());
  ASSERT_TRUE(got);
  EXPECT_NE(got, s);
  EXPECT_EQ(got->ice, &path.far);
  EXPECT_EQ(got->state, UTP_SLOT_OPEN);
  EXPECT_EQ(accepted, 0);
  ASSERT_EQ(path.queue.size(), 1u) << "the SYN is answered on the path it came from";
  EXPECT_EQ(path.queue.front().first, &path.far);
  EXPECT_EQ(path.queue.front().second[0], 0x22);

  Bytes junk(30, 0x02);
  EXPECT_EQ(utp_transport_input_ice(&core, &path.far, junk.data(), junk.size()), nullptr) << "creates nothing";
  EXPECT_EQ(utp_transport_input_ice(&core, &path.far, syn.data(), syn.size()), nullptr) << "a resent SYN";
  EXPECT_EQ(utp_transport_input_ice(&core, &path.far, syn.data(), 0), nullptr);
}

/* The far end hung up and its FIN was lost: its slot is still closing, bound to the path, when the
 * next stream of the pair arrives on the same path. */
TEST_F(UtpSockets, ANewStreamOnAPathGoesToItsOwnSlotNotToOneStillClosing) {
  ASSERT_TRUE(open_pair());
  utp_slot *closing = path.far_slot;
  utp_slot_close(closing);
  path.queue.clear();
  ASSERT_EQ(closing->state, UTP_SLOT_CLOSING);
  ASSERT_EQ(closing->ice, &path.far);

  ASSERT_TRUE(path.connect(&core));
  ASSERT_EQ(path.queue.size(), 1u);
  Bytes syn = path.queue.front().second;
  path.queue.clear();
  utp_slot *got = utp_transport_input_ice(&core, &path.far, syn.data(), syn.size());
  ASSERT_TRUE(got);
  EXPECT_NE(got, closing);
  EXPECT_EQ(got->state, UTP_SLOT_OPEN);
  EXPECT_EQ(got->ice, &path.far);
}

TEST_F(UtpSockets, AReleasedPathCarriesNothingMoreFromTheStreamsItHeld) {
  ASSERT_TRUE(open_pair());
  utp_slot *closing = path.far_slot;
  utp_slot_close(closing);
  path.queue.clear();
  utp_transport_unbind_ice(&core, &path.far);
  EXPECT_EQ(closing->ice, nullptr);
  path.sent.clear();
  pump(40, 500); /* the FIN's resend timer fires several times */
  int on_released = 0;
  for (const auto &sent : path.sent) on_released += sent.first == &path.far;
  EXPECT_EQ(on_released, 0);
}

/* A resend or a tail probe is due within the timers' 50 ms; a loop that slept its full 100 ms on
 * a quiet path ran them late. Without streams the loop keeps its own pace. */
TEST_F(UtpSockets, TheLoopWakesForTheStreamsTimers) {
  static std::vector<int> timeouts;
  core_loop_set_poll([](struct pollfd *, nfds_t, int timeout_ms) {
    timeouts.push_back(timeout_ms);
    return 0;
  });
  timeouts.clear();
  core_loop_pass(&core);
  ASSERT_EQ(timeouts.size(), 1u);
  EXPECT_GT(timeouts.back(), 50) << "woken with no stream to serve";
  ASSERT_NE(open_pair(), nullptr) << log();
  for (uint64_t since_ms : {0, 20, 49, 60}) {
    SCOPED_TRACE(since_ms);
    utp_transport_periodic(&core);
    fake_us += 50 * 1000; /* the periodic call above ran the timers only if 50 ms had passed */
    utp_transport_periodic(&core);
    fake_us += since_ms * 1000;
    core_loop_pass(&core);
    EXPECT_EQ(timeouts.back(), since_ms >= 50 ? 0 : 50 - (int)since_ms);
  }
  core_loop_set_poll(nullptr);
}

/* An owner that keeps what it read (the upgrade holding a peer's frames until the old path has
 * drained) closes the window by as much: the writer is held back at the window instead of
 * filling the owner, and goes on once the owner lets the bytes go. */
TEST_F(UtpSockets, BytesTheOwnerKeepsCloseTheWindowUntilItLetsThemGo) {
  utp_slot *s = open_pair();
  ASSERT_NE(s, nullptr) << log();
  struct Flow {
    utp_slot *tx;
    size_t total = 4u << 20, written = 0;
    Bytes kept, got;
    void write() {
      while (written < total) {
        long took = utp_slot_write(tx, pattern_at(written), std::min(kRun, total - written));
        if (took <= 0) return;
        written += (size_t)took;
      }
    }
  } flow;
  flow.tx = s;
  utp_slot_set_callbacks(
      s, nullptr, nullptr, [](vorn_core *, utp_slot *, void *u) { static_cast<Flow *>(u)->write(); }, nullptr,
      nullptr, &flow);
  utp_slot_set_callbacks(
      path.far_slot, nullptr,
      [](vorn_core *, utp_slot *slot, const uint8_t *d, size_t n, void *u) {
        Flow *f = static_cast<Flow *>(u);
        f->kept.insert(f->kept.end(), d, d + n);
        utp_slot_set_held(slot, f->kept.size());
      },
      nullptr, nullptr, nullptr, &flow);
  flow.write();
  for (int i = 0; i < 300; i++) pump(1);
  EXPECT_LE(flow.kept.size(), (size_t)(1 << 20)) << "the reader holds more than its window";
  EXPECT_GE(flow.kept.size(), (size_t)(1 << 20) - 2 * UTP_SLOT_MTU) << "the window closed early";
  for (int i = 0; i < 3000 && flow.got.size() + flow.kept.size() < flow.total; i++) {
    flow.got.insert(flow.got.end(), flow.kept.begin(), flow.kept.end());
    flow.kept.clear();
    utp_slot_set_held(path.far_slot, 0);
    pump(1);
  }
  flow.got.insert(flow.got.end(), flow.kept.begin(), flow.kept.end());
  ASSERT_EQ(flow.got.size(), flow.total) << log();
  for (size_t at = 0; at < flow.total; at += kRun)
    ASSERT_EQ(memcmp(flow.got.data() + at, pattern_at(at), std::min(kRun, flow.total - at)), 0) << "at " << at;
}

TEST_F(UtpSockets, ClosingASlotTwiceClosesItsConnectionOnce) {
  utp_slot *s = open_pair();
  ASSERT_TRUE(s);
  utp_slot_close(s);
  utp_slot_close(s);
  EXPECT_EQ(s->state, UTP_SLOT_CLOSING);
  pump();
  EXPECT_EQ(path.count_sent(&path.near, 1), 1) << "one FIN";
  EXPECT_EQ(utp_slot_write(s, (const uint8_t *)"x", 1), -1) << "a closing slot takes nothing";
}

TEST_F(UtpSockets, ADestroyedConnectionFreesItsSlotForTheNextConnect) {
  utp_slot *s = open_pair();
  ASSERT_TRUE(s);
  int index = s->index;
  utp_slot *far = path.far_slot;
  utp_slot_close(s);
  pump(20, 100);
  EXPECT_EQ(s->state, UTP_SLOT_DESTROYED);
  EXPECT_EQ(s->in_use, 0);
  EXPECT_EQ(s->conn, nullptr);
  EXPECT_EQ(far->state, UTP_SLOT_DESTROYED) << "the far end saw the end of the stream and closed";
  utp_slot *again = utp_transport_connect(&core, &path.near);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->index, std::min(index, far->index)) << "the first free slot";
}

TEST_F(UtpSockets, EightMebibytesWrittenOnASlotArriveInOrder) {
  utp_slot *s = open_pair();
  ASSERT_TRUE(s);
  ASSERT_EQ(path.far_slot->ice, &path.far);
  EXPECT_EQ(accepted, 0);
  struct Flow {
    utp_slot *tx;
    uint64_t total = 8u << 20, written = 0, got = 0, bad_at = UINT64_MAX;
    int writable = 0;
    void pump() {
      while (written < total) {
        size_t n = (size_t)std::min<uint64_t>(kRun, total - written);
        long took = utp_slot_write(tx, pattern_at(written), n);
        if (took <= 0) return;
        written += (uint64_t)took;
      }
    }
  } flow{s};
  utp_slot_set_callbacks(
      s, nullptr, nullptr,
      [](vorn_core *, utp_slot *, void *u) {
        Flow *f = static_cast<Flow *>(u);
        f->writable++;
        f->pump();
      },
      nullptr, nullptr, &flow);
  utp_slot_set_callbacks(
      path.far_slot, nullptr,
      [](vorn_core *, utp_slot *, const uint8_t *d, size_t n, void *u) {
        Flow *f = static_cast<Flow *>(u);
        if (f->bad_at == UINT64_MAX && (n > kRun || memcmp(d, pattern_at(f->got), n) != 0)) f->bad_at = f->got;
        f->got += n;
      },
      nullptr, nullptr, nullptr, &flow);
  flow.pump();
  for (int i = 0; i < 1000 && flow.got < flow.total; i++) pump(1);
  EXPECT_EQ(flow.got, flow.total);
  EXPECT_EQ(flow.bad_at, UINT64_MAX);
  EXPECT_GT(flow.writable, 0) << "the window filled and reopened";
  EXPECT_EQ(s->bytes_sent, flow.total + 1);
  EXPECT_EQ(path.far_slot->bytes_received, flow.total + 1);
}

TEST_F(UtpSockets, DatagramsOnlyForSyntheticAddressesOfBoundSlots) {
  struct Case {
    const char *name;
    const char *source;
    bool logged;
  };
  /* A connection accepted outside ICE input from these sources answers to an address no bound
   * slot has: a synthetic one is logged and dropped, any other dropped in silence. */
  const Case cases[] = {{"synthetic, unmatched", "127.0.0.200", true},
                        {"synthetic ICE range", "127.0.1.77", true},
                        {"not synthetic", "10.1.2.3", false}};
  utp_slot *s = path.connect(&core);
  ASSERT_TRUE(s);
  Bytes syn = path.queue.front().second;
  path.queue.clear();
  for (const Case &c : cases) {
    idtest::LogCapture::text().clear();
    utp_slot stranger{};
    sockaddr_in *in = (sockaddr_in *)&stranger.remote;
    in->sin_family = AF_INET;
    in->sin_port = htons(4444);
    inet_pton(AF_INET, c.source, &in->sin_addr);
    stranger.remote_length = sizeof *in;
    size_t sent = path.sent.size();
    int before = accepted;
    utp_transport_input(&core, &stranger, syn.data(), syn.size());
    EXPECT_EQ(accepted, before + 1) << c.name << ": accepted through the accept function";
    EXPECT_EQ(path.sent.size(), sent) << c.name << ": its answer went nowhere";
    EXPECT_EQ(log().find("uTP: ICE address but no matching socket") != std::string::npos, c.logged) << c.name;
  }
}

/* ---- peer connections on slots ---- */

class UtpPeers : public UtpSockets {
 protected:
  void SetUp() override {
    UtpSockets::SetUp();
    memset(core.host_id, 7, sizeof core.host_id);
    context_pool(&core);
    c2c_servers_init(&core);
    utp_transport_set_accept(&core, utp_accept_callback, nullptr);
  }
  void TearDown() override {
    while (core_event_pop()) {
    }
    pool_core_free(&core);
    UtpSockets::TearDown();
  }
  Bytes local_identity(const std::string &name) { return pooltest::put_local_identity(&core, name).uid; }
  void dispatch_all() {
    core_event *e;
    while ((e = core_event_pop()) != nullptr) core_event_dispatch(&core, e);
  }
  vorn_context *context_on(utp_slot *slot) {
    for (int i = 0; i < VORN_POOL_SIZE; i++)
      if (core.pool[i].state != CTX_IDLE && core.pool[i].transport == slot) return &core.pool[i];
    return nullptr;
  }
  /* A second stream on the path the first one opened: it comes in through utp_transport_input,
   * so the accept function gives it a context. A client context on its connecting slot runs the
   * handshake with that one. */
  void connected_contexts(utp_slot **client_slot, vorn_context **client, utp_slot **server_slot,
                          vorn_context **server) {
    ASSERT_TRUE(open_pair());
    ASSERT_EQ(context_on(path.far_slot), nullptr) << "the first stream belongs to its ICE path";
    *client_slot = path.connect(&core);
    ASSERT_TRUE(*client_slot);
    pump();
    ASSERT_EQ((*client_slot)->state, UTP_SLOT_OPEN);
    for (utp_slot &s : core.utp->slots)
      if (s.in_use && &s != *client_slot && &s != path.far_slot && s.ice == nullptr) *server_slot = &s;
    ASSERT_TRUE(*server_slot) << "the accept function took the stream";
    *server = context_on(*server_slot);
    ASSERT_TRUE(*server);
    EXPECT_EQ((*server)->transport_kind, TRANSPORT_UTP);
    EXPECT_EQ((*server)->send, write_to_utp);

    Bytes a = local_identity("alice"), b = local_identity("bob");
    *client = connection_alloc(&core, a.data(), b.data());
    ASSERT_TRUE(*client);
    connection_attach_utp(&core, *client, *client_slot);
    connection_transport_event(&core, *client, TE_CONNECTED);
    for (int i = 0; i < 50 && ((*client)->protocol_state != PS_VORN_RUNNING ||
                               (*server)->protocol_state != PS_VORN_RUNNING);
         i++)
      pump(2);
    ASSERT_EQ((*client)->protocol_state, PS_VORN_RUNNING) << log();
    ASSERT_EQ((*server)->protocol_state, PS_VORN_RUNNING) << log();
    dispatch_all();
    ASSERT_EQ((*client)->state, CTX_CONNECTED);
    ASSERT_EQ((*server)->state, CTX_CONNECTED);
    pump(5); /* each side's "peers" request, which stays open */
  }
};

TEST_F(UtpPeers, AnAcceptedStreamGetsAContextThatHandshakesAndCarriesFrames) {
  utp_slot *cs = nullptr, *ss = nullptr;
  vorn_context *client = nullptr, *server = nullptr;
  ASSERT_NO_FATAL_FAILURE(connected_contexts(&cs, &client, &ss, &server));
  EXPECT_EQ(memcmp(server->ruid, client->luid, 32), 0);

  /* A request and its answer in frames, then a signal the subscription carries. */
  struct Seen {
    static std::vector<std::string> &items() {
      static std::vector<std::string> v;
      return v;
    }
    static void callback(rpc_client_entry *e, vorn_context *, const uint8_t *reply, size_t length) {
      std::string raw(reply, reply + length);
      items().push_back(std::string(e->sig ? "sig" : "other") +
                        (raw.find("identity") != std::string::npos ? " identity" : ""));
    }
  };
  Seen::items().clear();
  ASSERT_NE(rpc_client_request(&client->client, "signals", nullptr, 0, Seen::callback, nullptr), nullptr);
  pump();
  ASSERT_EQ(Seen::items(), (std::vector<std::string>{"sig"})) << log();
  core_signal_all(&core, "identity");
  pump();
  EXPECT_EQ(Seen::items().back(), "sig identity");

  /* A frame far larger than a packet, and the ping-pong that follows it. */
  Bytes big = peerwire::Cbor().map(1).text("zzz").bytes(Bytes(600000, 0x5a)).b;
  ASSERT_EQ(connection_send(&core, client, big.data(), big.size()) >= -3, true);
  for (int i = 0; i < 400 && (client->pending.bytes || client->write_blocked); i++) pump(1);
  EXPECT_EQ(client->pending.bytes, nullptr) << "writable drained the rest of the frame";
  pump(5);
  EXPECT_NE(log().find("Unknown message on wire! First bytes: a1 63 7a"), std::string::npos)
      << "the whole frame arrived and was read";
  EXPECT_EQ(server->state, CTX_CONNECTED);
  EXPECT_EQ(client->state, CTX_CONNECTED);
}

TEST_F(UtpPeers, ClosingEitherSideEndsTheOtherAndFreesBothSlots) {
  for (bool client_closes : {true, false}) {
    utp_slot *cs = nullptr, *ss = nullptr;
    vorn_context *client = nullptr, *server = nullptr;
    ASSERT_NO_FATAL_FAILURE(connected_contexts(&cs, &client, &ss, &server));
    vorn_context *closer = client_closes ? client : server, *other = client_closes ? server : client;
    utp_slot *closer_slot = client_closes ? cs : ss, *other_slot = client_closes ? ss : cs;
    connection_close(&core, closer);
    EXPECT_EQ(closer->transport, nullptr);
    EXPECT_EQ(closer_slot->state, UTP_SLOT_CLOSING) << "connection_close closed the slot";
    pump(20, 50);
    dispatch_all();
    EXPECT_EQ(other->state, CTX_IDLE) << (client_closes ? "server" : "client") << " ended on the end of stream";
    EXPECT_EQ(other->transport, nullptr);
    EXPECT_EQ(closer_slot->state, UTP_SLOT_DESTROYED);
    EXPECT_EQ(other_slot->state, UTP_SLOT_DESTROYED);
    UtpPeers::TearDown();
    UtpPeers::SetUp();
  }
}

/* Two thousand numbered payloads from one peer to the other over a path losing 5 % of its
 * datagrams each way, 10 ms each way: all arrive, in order, in the simulated time the stream
 * benchmark's worst run at that loss would take, doubled. Before a lost packet was resent on
 * the acks that followed it, this stalled for growing timeouts and took 23 s instead of 7. */
TEST_F(UtpPeers, NumberedPayloadsCrossALossyPathInOrderAndInTime) {
  utp_slot *cs = nullptr, *ss = nullptr;
  vorn_context *client = nullptr, *server = nullptr;
  ASSERT_NO_FATAL_FAILURE(connected_contexts(&cs, &client, &ss, &server));
  path.loss = 0.05;
  path.delay_us = 10000;
  idtest::LogCapture::text().clear();
  const int count = 2000;
  const size_t size = 2048;
  uint64_t start = fake_us;
  for (int i = 0; i < count; i++) {
    char key[8];
    snprintf(key, sizeof key, "n%04d", i);
    Bytes msg = peerwire::Cbor().map(1).text(key).bytes(Bytes(size, (uint8_t)i)).b;
    ASSERT_GE(connection_send(&core, client, msg.data(), msg.size()), -3);
    for (int spin = 0; spin < 100000 && (client->pending.bytes || client->write_blocked); spin++) pump(1, 1);
    ASSERT_EQ(client->pending.bytes, nullptr) << "payload " << i << " never left";
  }
  auto arrived = [&] {
    std::vector<int> numbers;
    const std::string mark = "First bytes: a1 65 6e ";
    for (size_t at = 0; (at = log().find(mark, at)) != std::string::npos; at += mark.size()) {
      int digits[4];
      if (sscanf(log().c_str() + at + mark.size(), "%x %x %x %x", &digits[0], &digits[1], &digits[2], &digits[3]) != 4)
        break;
      numbers.push_back((digits[0] - '0') * 1000 + (digits[1] - '0') * 100 + (digits[2] - '0') * 10 + digits[3] - '0');
    }
    return numbers;
  };
  for (int spin = 0; spin < 100000 && arrived().size() < (size_t)count; spin++) pump(1, 1);
  uint64_t took_ms = (fake_us - start) / 1000;
  std::vector<int> numbers = arrived();
  ASSERT_EQ(numbers.size(), (size_t)count) << path.lost << " datagrams lost, " << took_ms << " ms";
  for (int i = 0; i < count; i++) ASSERT_EQ(numbers[i], i) << "in arrival order";
  EXPECT_GT(path.lost, 100u);
  /* The benchmark's worst run at 5 % loss and 10 ms: 0.69 MB/s. */
  double bytes = (double)count * (size + 8);
  EXPECT_LE(took_ms, (uint64_t)(2 * bytes / 0.69e6 * 1000)) << path.lost << " datagrams lost";
  EXPECT_EQ(server->state, CTX_CONNECTED);
  EXPECT_EQ(client->state, CTX_CONNECTED);
}

Bytes &captured() {
  static Bytes b;
  return b;
}
long capture(vorn_context *, const uint8_t *data, size_t length) {
  captured().insert(captured().end(), data, data + length);
  return (long)length;
}

TEST_F(UtpPeers, InputLargerThanTheRingsFreeSpaceIsTakenInPieces) {
  utp_slot *cs = nullptr, *ss = nullptr;
  vorn_context *client = nullptr, *server = nullptr;
  ASSERT_NO_FATAL_FAILURE(connected_contexts(&cs, &client, &ss, &server));
  /* Frames worth one and a half rings, handed to the server in one read. */
  captured().clear();
  client->send = capture;
  Bytes msg = peerwire::Cbor().map(1).text("zzz").bytes(Bytes(60000, 1)).b;
  int frames = 0;
  while (captured().size() < VORN_RING_SIZE + VORN_RING_SIZE / 2) {
    ASSERT_EQ(connection_send(&core, client, msg.data(), msg.size()), 0);
    frames++;
  }
  client->send = write_to_utp;
  idtest::LogCapture::text().clear();
  utp_on_read(&core, ss, captured().data(), captured().size(), server);
  EXPECT_EQ(server->state, CTX_CONNECTED) << log();
  EXPECT_EQ(ring_used(&server->ring), 0u) << "every frame was read";
  size_t seen = 0;
  for (size_t at = 0; (at = log().find("Unknown message on wire!", at)) != std::string::npos; at++) seen++;
  EXPECT_EQ(seen, (size_t)frames);
}

}  // namespace

}  // namespace utp_sockets_test
