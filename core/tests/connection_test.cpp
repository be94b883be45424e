/* In-process tests of the connection pool, the handshake between two contexts over an in-memory
 * pipe, frames, nonces, duplicate resolution, pings and the connect paths of the manager. */
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/c2c.h"
#include "core/connection.h"
#include "core/connection_manager.h"
#include "core/relay.h"
#include "core/dispatch.h"
#include "core/handshake.h"
#include "core/hooks.h"
#include "core/identity.h"
#include "core/rpc.h"
#include "core/services.h"
#include "core/tests/identity_helpers.h"
#include "core/tests/peer_wire.h"
#include "core/timers.h"
#include "core/tests/support/pool_core.h"
#include "core/tests/support/pool_pair.h"

namespace connection_test {

namespace {

using Bytes = std::vector<uint8_t>;

using namespace pooltest;

/* ---- the ring ---- */

TEST(Ring, WrapsAroundAndKeepsOrder) {
  uint8_t storage[8];
  vorn_ring r;
  ring_init(&r, storage, sizeof storage);
  const uint8_t data[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  EXPECT_EQ(ring_write(&r, data, 6), 6u);
  uint8_t out[10] = {0};
  EXPECT_EQ(ring_read(&r, out, 4), 4u);
  EXPECT_EQ(memcmp(out, data, 4), 0);
  /* 2 used at offset 4; writing 7 wraps and stops at the capacity. */
  EXPECT_EQ(ring_write(&r, data + 6, 4), 4u);
  EXPECT_EQ(ring_free(&r), 2u);
  EXPECT_EQ(ring_write(&r, data, 5), 2u);
  EXPECT_EQ(ring_used(&r), 8u);
  EXPECT_EQ(ring_skip(&r, 1), 1u);
  EXPECT_EQ(ring_read(&r, out, 10), 7u);
  const uint8_t expect[] = {6, 7, 8, 9, 10, 1, 2};
  EXPECT_EQ(memcmp(out, expect, sizeof expect), 0);
  EXPECT_EQ(ring_read(&r, out, 1), 0u);
}

/* ---- nonces ---- */

TEST(Nonce, CounterIsBytesFourToElevenBigEndian) {
  struct Case {
    const char *name;
    Bytes start;
    uint64_t steps;
    Bytes expect;
  };
  Bytes prefix{0xa1, 0xa2, 0xa3, 0xa4};
  auto iv = [&](std::initializer_list<uint8_t> tail) {
    Bytes b = prefix;
    b.insert(b.end(), tail);
    return b;
  };
  const Case cases[] = {
      {"one step", iv({0, 0, 0, 0, 0, 0, 0, 0}), 1, iv({0, 0, 0, 0, 0, 0, 0, 1})},
      {"carry into byte 10", iv({0, 0, 0, 0, 0, 0, 0, 0xff}), 1, iv({0, 0, 0, 0, 0, 0, 1, 0})},
      {"2^32 frames reach byte 7", iv({0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff}), 1, iv({0, 0, 0, 1, 0, 0, 0, 0})},
      {"all ones wrap, prefix kept", iv({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}), 1,
       iv({0, 0, 0, 0, 0, 0, 0, 0})},
      {"300 steps", iv({0, 0, 0, 0, 0, 0, 0, 0}), 300, iv({0, 0, 0, 0, 0, 0, 1, 44})},
  };
  for (const auto &c : cases) {
    Bytes v = c.start;
    for (uint64_t i = 0; i < c.steps; i++) frame_nonce_increment(v.data());
    EXPECT_EQ(v, c.expect) << c.name;
    Bytes w = c.start;
    for (uint64_t i = 0; i < c.steps; i++) peerwire::Session::bump(w);
    EXPECT_EQ(v, w) << c.name << ": the test's own counter disagrees";
  }
}

/* ---- the pool ---- */

TEST_F(Pool, IdsGrowAndRingsAreKeptAcrossReuse) {
  Bytes a = local_identity("a");
  vorn_context *c = connection_alloc(&core, a.data(), a.data());
  ASSERT_NE(c, nullptr);
  uint32_t first = c->id;
  uint8_t *ring = c->ring_storage;
  EXPECT_EQ(c->state, CTX_IN_MAKING);
  EXPECT_EQ(c->max_frame, (uint32_t)VORN_MAX_FRAME);
  EXPECT_EQ(memcmp(c->local_signer, keys[a].signer_id.data(), 32), 0);
  connection_close(&core, c);
  EXPECT_EQ(c->state, CTX_IDLE);
  vorn_context *again = connection_alloc(&core, a.data(), a.data());
  ASSERT_EQ(again, c);
  EXPECT_GT(again->id, first);
  EXPECT_EQ(again->ring_storage, ring);
  EXPECT_EQ(ring_used(&again->ring), 0u);
}

TEST_F(Pool, HundredSlotsThenNone) {
  Bytes a = local_identity("a");
  std::vector<uint32_t> ids;
  for (int i = 0; i < VORN_POOL_SIZE; i++) {
    vorn_context *c = connection_alloc(&core, a.data(), a.data());
    ASSERT_NE(c, nullptr) << i;
    ids.push_back(c->id);
  }
  EXPECT_EQ(connection_alloc(&core, a.data(), a.data()), nullptr);
  EXPECT_NE(log().find("No vacant vorn context found"), std::string::npos);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
}

TEST_F(Pool, LookupsByTriple) {
  Bytes a = local_identity("a"), b = local_identity("b");
  Bytes host(32, 9);
  vorn_context *older = connection_alloc(&core, a.data(), b.data());
  vorn_context *newer = connection_alloc(&core, a.data(), b.data());
  vorn_context *hidden = connection_alloc(&core, a.data(), b.data());
  for (vorn_context *c : {older, newer, hidden}) {
    memcpy(c->rhid, host.data(), 32);
    c->state = CTX_CONNECTED;
  }
  hidden->contact_request = 1;
  hidden->last_input_tick = 100;
  older->last_input_tick = 5;
  newer->last_input_tick = 3;
  EXPECT_EQ(connection_find(&core, a.data(), b.data(), host.data()), older);
  EXPECT_EQ(connection_find_best(&core, a.data(), b.data(), host.data()), older);
  newer->last_input_tick = 5; /* a tie goes to the later slot */
  EXPECT_EQ(connection_find_best(&core, a.data(), b.data(), host.data()), newer);
  older->state = CTX_CLOSING;
  newer->state = CTX_CLOSING;
  EXPECT_EQ(connection_find(&core, a.data(), b.data(), host.data()), older);
  EXPECT_EQ(connection_find_best(&core, a.data(), b.data(), host.data()), nullptr);
  EXPECT_FALSE(connection_is_connected_or_connecting(&core, a.data(), b.data()));
  EXPECT_NE(log().find("Found a connection which is closing down, continuing search.."), std::string::npos);
  newer->state = CTX_IN_MAKING;
  EXPECT_TRUE(connection_is_connected_or_connecting(&core, a.data(), b.data()));
  EXPECT_NE(log().find("Already connecting"), std::string::npos);
}

TEST_F(Pool, InputBeyondTheRingClosesTheConnection) {
  Bytes a = local_identity("a");
  vorn_context *c = piped(a, a);
  Bytes big(VORN_RING_SIZE + 1, 0);
  connection_feed_input(&core, c, big.data(), (long)big.size());
  EXPECT_EQ(c->state, CTX_IDLE);
  EXPECT_NE(log().find("No space in ring buffer, for message of len = 4194305"), std::string::npos);
}

/* ---- the handshake between two contexts ---- */

TEST_F(Pool, HandshakeGivesCrossedKeysAndOneEstablishedEventPerSide) {
  Bytes a = local_identity("alice"), b = local_identity("bob");
  vorn_context *client = piped(a, b);
  vorn_context *server = piped(Bytes(32, 0), Bytes(32, 0));
  connection_transport_event(&core, server, TE_ACCEPTED);
  EXPECT_EQ(server->transport_state, TS_SERVER_WAIT_INITIAL);
  connection_transport_event(&core, client, TE_CONNECTED);
  Bytes hello = Pipe::out()[client];
  ASSERT_EQ(hello.size(), 131u);
  EXPECT_EQ(Bytes(hello.begin(), hello.begin() + 3), (Bytes{'V', '.', 0x12}));
  EXPECT_EQ(Bytes(hello.begin() + 3, hello.begin() + 35), b);
  EXPECT_EQ(Bytes(hello.begin() + 67, hello.begin() + 99), a);
  EXPECT_EQ(Bytes(hello.begin() + 99, hello.end()), keys[a].signer_id);

  pump(client, server);
  ASSERT_EQ(client->protocol_state, PS_VORN_RUNNING) << log();
  ASSERT_EQ(server->protocol_state, PS_VORN_RUNNING) << log();
  EXPECT_EQ(memcmp(server->luid, b.data(), 32), 0);
  EXPECT_EQ(memcmp(server->ruid, a.data(), 32), 0);
  EXPECT_EQ(memcmp(client->rhid, core.host_id, 32), 0);
  EXPECT_EQ(memcmp(server->rhid, core.host_id, 32), 0);
  EXPECT_EQ(memcmp(client->send_key, server->receive_key, 16), 0);
  EXPECT_EQ(memcmp(client->receive_key, server->send_key, 16), 0);
  EXPECT_EQ(memcmp(client->client_hash, server->client_hash, 32), 0);
  EXPECT_EQ(memcmp(client->server_hash, server->server_hash, 32), 0);
  EXPECT_NE(memcmp(client->send_key, client->receive_key, 16), 0);
  EXPECT_TRUE(client->outgoing);
  EXPECT_FALSE(server->outgoing);
  EXPECT_EQ(client->dh, nullptr);
  EXPECT_EQ(server->dh, nullptr);
  EXPECT_EQ(client->state, CTX_IN_MAKING);
  EXPECT_EQ(core_event_count(), 2);
  dispatch_all();
  EXPECT_EQ(client->state, CTX_CONNECTED);
  EXPECT_EQ(server->state, CTX_CONNECTED);
}

/* Each handshake's own DH value serves it alone: a key pair made ahead goes to the first side that
 * needs one, server or client, and to no other; a side that finds none makes its own on the spot. */
TEST_F(Pool, EachKeyPairMadeAheadServesOneHandshakeOnly) {
  Bytes a = local_identity("alice"), b = local_identity("bob");
  auto deliver = [&](vorn_context *to, const Bytes &bytes) {
    connection_feed_input(&core, to, bytes.data(), (long)bytes.size());
    connection_process_input(&core, to);
  };
  enum Ahead { None, BeforeTheHello, WhileTheClientWaits };
  std::set<Bytes> used;
  for (int round = 0; round < 9; round++) {
    Ahead ahead = (Ahead)(round % 3);
    SCOPED_TRACE(testing::Message() << "round " << round << ", made ahead: " << ahead);
    Bytes prepared;
    auto make_ahead = [&] {
      ASSERT_TRUE(handshake_key_wanted(&core));
      ASSERT_TRUE(handshake_make_key(&core));
      EXPECT_FALSE(handshake_key_wanted(&core)) << "one waits";
      prepared.assign(core.next_key_public, core.next_key_public + DH_PUBLIC_LEN);
    };
    if (ahead == BeforeTheHello) make_ahead();
    vorn_context *client = piped(a, b), *server = piped(Bytes(32, 0), Bytes(32, 0));
    connection_transport_event(&core, server, TE_ACCEPTED);
    connection_transport_event(&core, client, TE_CONNECTED);
    deliver(server, take(client));
    Bytes response = take(server);
    ASSERT_EQ(response.size(), 2u + DH_RESPONSE_LEN) << log();
    Bytes server_public(response.begin() + 2 + VORN_ID_LEN, response.end());
    if (ahead == WhileTheClientWaits) make_ahead();
    deliver(client, response);
    Bytes reply = take(client);
    ASSERT_EQ(reply.size(), 2u + DH_PUBLIC_LEN) << log();
    Bytes client_public(reply.begin() + 2, reply.end());
    deliver(server, reply);
    pump(client, server);
    ASSERT_EQ(client->protocol_state, PS_VORN_RUNNING) << log();
    ASSERT_EQ(server->protocol_state, PS_VORN_RUNNING) << log();
    if (ahead == BeforeTheHello) {
      EXPECT_EQ(server_public, prepared) << "the server took the one made ahead";
    }
    if (ahead == WhileTheClientWaits) {
      EXPECT_EQ(client_public, prepared) << "the client took the one made ahead";
    }
    EXPECT_TRUE(used.insert(server_public).second) << "the server's value was used before";
    EXPECT_TRUE(used.insert(client_public).second) << "the client's value was used before";
    EXPECT_TRUE(handshake_key_wanted(&core)) << "taken: none waits any more";
    EXPECT_EQ(memcmp(client->send_key, server->receive_key, 16), 0);
    connection_close(&core, client);
    connection_close(&core, server);
  }
}

std::vector<int> key_poll_timeouts;
int key_poll_ready;
int key_poll(struct pollfd *, nfds_t, int timeout_ms) {
  key_poll_timeouts.push_back(timeout_ms);
  return key_poll_ready;
}

/* The next key pair is made while the loop has nothing to do: not while something waits to be
 * served, nor while a handshake's next message may be on its way, unless a whole wait passed
 * without it; and not at all by a core with no identity to answer for. */
TEST_F(Pool, TheLoopMakesTheNextKeyPairWhileIdle) {
  core_loop_set_poll(key_poll);
  struct Restore {
    ~Restore() { core_loop_set_poll(nullptr); }
  } restore;
  auto pass = [&](int ready) {
    key_poll_timeouts.clear();
    key_poll_ready = ready;
    core_loop_pass(&core);
    return key_poll_timeouts;
  };
  EXPECT_EQ(pass(0), std::vector<int>{100}) << "no identity";
  EXPECT_FALSE(core.next_key_ready);

  Bytes a = local_identity("alice"), b = local_identity("bob");
  EXPECT_EQ(pass(1), std::vector<int>{0}) << "something to serve: served at once";
  EXPECT_FALSE(core.next_key_ready);
  EXPECT_EQ(pass(0), (std::vector<int>{0, 100})) << "idle: made, then the pass waits as ever";
  EXPECT_TRUE(core.next_key_ready);
  EXPECT_EQ(pass(0), std::vector<int>{100}) << "one waits: nothing more";

  /* The server takes it for a hello; its handshake is under way. */
  vorn_context *client = piped(a, b), *server = piped(Bytes(32, 0), Bytes(32, 0));
  connection_transport_event(&core, server, TE_ACCEPTED);
  connection_transport_event(&core, client, TE_CONNECTED);
  Bytes hello = take(client);
  connection_feed_input(&core, server, hello.data(), (long)hello.size());
  connection_process_input(&core, server);
  ASSERT_EQ(take(server).size(), 2u + DH_RESPONSE_LEN);
  EXPECT_FALSE(core.next_key_ready);
  EXPECT_EQ(pass(1), std::vector<int>{100}) << "a handshake under way: its messages come first";
  EXPECT_FALSE(core.next_key_ready);
  EXPECT_EQ(pass(0), std::vector<int>{100});
  EXPECT_TRUE(core.next_key_ready) << "a whole wait passed with nothing to serve";
  connection_close(&core, client);
  connection_close(&core, server);
}

TEST_F(Pool, HelloRefusalsCloseBeforeAnswering) {
  Bytes a = local_identity("a"), b = local_identity("b");
  Bytes stranger(32, 0x55);
  struct Case {
    const char *name;
    Bytes hello;
    const char *log;
  };
  const Bytes &signer = keys[a].signer_id;
  const Case cases[] = {
      {"magic", peerwire::hello(0x12, b, Bytes(32, 0), a, signer), "Bad connection attempt"},
      {"version 2", peerwire::hello(0x22, b, Bytes(32, 0), a, signer), "Bad version attempted"},
      {"type 4", peerwire::hello(0x14, b, Bytes(32, 0), a, signer), "Unknown connection type 0x4"},
      {"unknown local identity", peerwire::hello(0x12, stranger, Bytes(32, 0), a, signer), "Local identity not found"},
      {"unknown remote identity", peerwire::hello(0x12, b, Bytes(32, 0), stranger, signer), "Remote identity not found"},
      {"signer of another identity", peerwire::hello(0x12, b, Bytes(32, 0), a, keys[b].signer_id),
       "Client signer not found in their identity"},
  };
  for (const auto &c : cases) {
    LogCaptureClear();
    Bytes h = c.hello;
    if (std::string(c.name) == "magic") h[1] = '!';
    vorn_context *server = piped(Bytes(32, 0), Bytes(32, 0));
    connection_transport_event(&core, server, TE_ACCEPTED);
    connection_feed_input(&core, server, h.data(), (long)h.size());
    connection_process_input(&core, server);
    EXPECT_EQ(server->state, CTX_IDLE) << c.name;
    EXPECT_TRUE(take(server).empty()) << c.name << ": answered before refusing";
    EXPECT_NE(log().find(c.log), std::string::npos) << c.name << "\n" << log();
  }
}

TEST_F(Pool, ShortDhResponseClosesTheClient) {
  Bytes a = local_identity("a"), b = local_identity("b");
  vorn_context *client = piped(a, b);
  connection_transport_event(&core, client, TE_CONNECTED);
  Bytes frame = peerwire::short_frame(Bytes(415, 1));
  connection_feed_input(&core, client, frame.data(), (long)frame.size());
  connection_process_input(&core, client);
  EXPECT_EQ(client->state, CTX_IDLE);
  EXPECT_NE(log().find("DH response too short: 415"), std::string::npos);
}

/* A repeatable stand-in for the OS generator: the same bytes again after each reset. */
struct RepeatableRandom {
  static uint64_t &counter() {
    static uint64_t c = 0;
    return c;
  }
  static int fill(uint8_t *buf, size_t len) {
    while (len > 0) {
      uint64_t c = counter()++;
      uint8_t block[32];
      crypto_hash_sha256(block, (const uint8_t *)&c, sizeof c);
      size_t n = std::min(len, sizeof block);
      memcpy(buf, block, n);
      buf += n;
      len -= n;
    }
    return 0;
  }
};

/* Steps the exponent x (384 bytes, big-endian) until peer_pub^x mod p starts with a zero byte:
 * one modular multiply per step. Returns that secret and leaves x at the exponent found. */
Bytes secret_with_leading_zero(const Bytes &peer_pub, Bytes &x) {
  Bytes s = peerwire::mod_exp(peer_pub, x);
  for (int step = 0; step < 100000 && !s.empty() && s[0] != 0; step++) {
    s = peerwire::mod_mul(s, peer_pub);
    for (int i = 383; i >= 0 && ++x[(size_t)i] == 0; i--) {
    }
  }
  return s;
}

void feed(vorn_core *core, vorn_context *c, const Bytes &bytes) {
  connection_feed_input(core, c, bytes.data(), (long)bytes.size());
  if (c->state != CTX_IDLE) connection_process_input(core, c);
}

/* The IVs are shown by the frames that open on either side. */
void expect_keys(const vorn_context *c, const peerwire::Session &theirs, const char *role) {
  EXPECT_EQ(Bytes(c->send_key, c->send_key + 16), theirs.recv_key) << role;
  EXPECT_EQ(Bytes(c->receive_key, c->receive_key + 16), theirs.send_key) << role;
  EXPECT_EQ(Bytes(c->client_hash, c->client_hash + 32), theirs.client_hash) << role;
  EXPECT_EQ(Bytes(c->server_hash, c->server_hash + 32), theirs.server_hash) << role;
}

/* What the core has written on c is one short frame that opens with k and holds pk's signature
 * of hash. */
void expect_signed(const vorn_context *c, peerwire::Session &k, const Bytes &pk, const Bytes &hash) {
  peerwire::Stream wire;
  wire.in = take(c);
  auto signature = wire.read_short_frame(0);
  ASSERT_TRUE(signature);
  auto plain = k.open(*signature);
  ASSERT_TRUE(plain);
  EXPECT_TRUE(peerwire::verify(pk, *plain, hash));
}

/* The library hands the secret back without its leading zero bytes; a core that hashed or keyed
 * from the short form would disagree with every peer in about one handshake of 256. Here the
 * test's peer picks its exponent so that the secret does start with zero, in either role. */
TEST_F(Pool, SecretWithALeadingZeroByteGivesTheSameKeysAsAnIndependentPeer) {
  Bytes a = local_identity("alice"), b = local_identity("bob");
  const peerwire::Identity &alice = keys[a], &bob = keys[b];
  Bytes start(384, 0x5a);
  start[0] = 0x3c;

  /* The core serves: its public value comes first, so the peer's exponent can be chosen after it. */
  {
    vorn_context *server = piped(Bytes(32, 0), Bytes(32, 0));
    connection_transport_event(&core, server, TE_ACCEPTED);
    feed(&core, server, peerwire::hello(0x12, b, Bytes(32, 0), a, alice.signer_id));
    Bytes response = take(server);
    ASSERT_EQ(response.size(), 2u + 416) << log();
    Bytes core_pub(response.begin() + 34, response.end());
    Bytes x = start;
    Bytes s = secret_with_leading_zero(core_pub, x);
    ASSERT_EQ(s.size(), 384u);
    ASSERT_EQ(s[0], 0);
    feed(&core, server, peerwire::short_frame(peerwire::mod_exp(Bytes{2}, x)));
    ASSERT_EQ(server->protocol_state, PS_SERVER_VERIFY_CLIENT_HASH) << log();
    peerwire::Session k = peerwire::Session::derive(s, true);
    expect_keys(server, k, "core as server");
    ASSERT_NO_FATAL_FAILURE(expect_signed(server, k, bob.pk, k.server_hash));
    feed(&core, server, peerwire::short_frame(k.seal(alice.sign(k.client_hash))));
    EXPECT_EQ(server->protocol_state, PS_SERVER_VORN_HANDSHAKE_READ_REPLY) << log();
    peerwire::Stream wire;
    wire.in = take(server);
    auto message = wire.read_short_frame(0);
    ASSERT_TRUE(message);
    EXPECT_TRUE(k.open(*message)) << "the core's handshake message opens with the peer's keys";
    connection_close(&core, server);
  }

  /* The core dials: it answers the peer's public value with its own, so its exponent is fixed through
   * the random hook, learnt from a first attempt and met again in the second. */
  {
    Bytes peer_pub = peerwire::mod_exp(Bytes{2}, start);
    auto dial = [&](const Bytes &server_pub, vorn_context **out) {
      RepeatableRandom::counter() = 0;
      vorn_context *client = piped(a, b);
      connection_transport_event(&core, client, TE_CONNECTED);
      take(client);
      Bytes response = bob.signer_id;
      response.insert(response.end(), server_pub.begin(), server_pub.end());
      feed(&core, client, peerwire::short_frame(response));
      Bytes reply = take(client);
      *out = client;
      return reply.size() == 2 + 384 ? Bytes(reply.begin() + 2, reply.end()) : Bytes{};
    };
    vorn_set_secure_random_hook(RepeatableRandom::fill); /* until the next SetUp installs the defaults */
    vorn_context *client = nullptr;
    Bytes core_pub = dial(peer_pub, &client);
    ASSERT_EQ(core_pub.size(), 384u) << log();
    connection_close(&core, client);
    Bytes y = start;
    Bytes s = secret_with_leading_zero(core_pub, y);
    ASSERT_EQ(s.size(), 384u);
    ASSERT_EQ(s[0], 0);
    EXPECT_EQ(dial(peerwire::mod_exp(Bytes{2}, y), &client), core_pub) << "the core drew the same exponent";
    ASSERT_EQ(client->protocol_state, PS_ID_VERIFY_SEND_CLIENT_HASH) << log();
    peerwire::Session k = peerwire::Session::derive(s, false);
    expect_keys(client, k, "core as client");
    feed(&core, client, peerwire::short_frame(k.seal(bob.sign(k.server_hash))));
    EXPECT_EQ(client->protocol_state, PS_VORN_HANDSHAKE) << log();
    ASSERT_NO_FATAL_FAILURE(expect_signed(client, k, alice.pk, k.client_hash));
  }
}

/* ---- frames on a running pair ---- */

TEST_F(Pool, FramesCarryLengthPlusTagAndConsecutiveNonces) {
  vorn_context *client, *server;
  ASSERT_NO_FATAL_FAILURE(connect_pair(&client, &server));
  Bytes iv_before(client->send_iv, client->send_iv + 12);
  Bytes ping = peerwire::ping_message();
  ASSERT_EQ(connection_send(&core, client, ping.data(), ping.size()), 0);
  Bytes wire = take(client);
  ASSERT_EQ(wire.size(), 5 + ping.size() + 16);
  EXPECT_EQ(wire[0], 0x20);
  EXPECT_EQ((size_t)wire[4], ping.size() + 16);
  peerwire::Session::bump(iv_before);
  EXPECT_EQ(Bytes(client->send_iv, client->send_iv + 12), iv_before);

  /* The server answers exactly one pong; the client's pong only refreshes its input time. */
  uint32_t in_before = server->bytes_in;
  connection_feed_input(&core, server, wire.data(), (long)wire.size());
  connection_process_input(&core, server);
  EXPECT_EQ(server->bytes_in - in_before, (uint32_t)wire.size());
  Bytes pong = take(server);
  ASSERT_EQ(pong.size(), 5u + 8 + 16);
  core.tick = 50;
  connection_feed_input(&core, client, pong.data(), (long)pong.size());
  connection_process_input(&core, client);
  EXPECT_EQ(client->last_input_tick, 50u);
  EXPECT_TRUE(take(client).empty());
  EXPECT_EQ(client->state, CTX_CONNECTED);
}

TEST_F(Pool, DamagedOrImpossibleFramesCloseTheReceiver) {
  struct Case {
    const char *name;
    Bytes (*make)(const Bytes &good);
    const char *log;
  };
  const Case cases[] = {
      {"flipped ciphertext byte",
       [](const Bytes &g) {
         Bytes b = g;
         b[6] ^= 1;
         return b;
       },
       "There was an error while decrypting Vorn message"},
      {"flipped tag byte",
       [](const Bytes &g) {
         Bytes b = g;
         b.back() ^= 0x80;
         return b;
       },
       "There was an error while decrypting Vorn message"},
      {"shorter than a tag", [](const Bytes &) { return peerwire::long_frame(Bytes(15, 0)); },
       "There was an error while decrypting Vorn message"},
      {"larger than the input ring", [](const Bytes &) { return Bytes{0x20, 0x00, 0x40, 0x00, 0x01}; },
       "is larger than the 4194304-byte input buffer"},
  };
  for (const auto &c : cases) {
    LogCaptureClear();
    keys.clear();
    vorn_context *client, *server;
    ASSERT_NO_FATAL_FAILURE(connect_pair(&client, &server));
    Bytes ping = peerwire::ping_message();
    ASSERT_EQ(connection_send(&core, client, ping.data(), ping.size()), 0);
    Bytes bad = c.make(take(client));
    connection_feed_input(&core, server, bad.data(), (long)bad.size());
    connection_process_input(&core, server);
    EXPECT_EQ(server->state, CTX_IDLE) << c.name;
    EXPECT_NE(log().find(c.log), std::string::npos) << c.name << "\n" << log();
    EXPECT_TRUE(take(server).empty()) << c.name;
    connection_close(&core, client);
    identity_table_clear(&core);
  }
}

TEST_F(Pool, FailedDecryptKeepsTheReceiveNonce) {
  vorn_context *client, *server;
  ASSERT_NO_FATAL_FAILURE(connect_pair(&client, &server));
  Bytes ping = peerwire::ping_message();
  ASSERT_EQ(connection_send(&core, client, ping.data(), ping.size()), 0);
  Bytes wire = take(client);
  Bytes payload(wire.begin() + 5, wire.end());
  size_t n = payload.size() - 16;
  Bytes iv(server->receive_iv, server->receive_iv + 12);
  Bytes tag(payload.begin() + (long)n, payload.end());
  tag[0] ^= 1;
  Bytes out(n);
  EXPECT_EQ(connection_decrypt(&core, server, payload.data(), n, tag.data(), 16, out.data(), out.size()), 1);
  EXPECT_EQ(Bytes(server->receive_iv, server->receive_iv + 12), iv);
  EXPECT_EQ(server->protocol_state, PS_INITIAL);
  /* A frame larger than the caller's buffer is refused before anything is written. */
  EXPECT_EQ(connection_decrypt(&core, server, payload.data(), n, payload.data() + n, 16, out.data(), n - 1), 1);
  EXPECT_NE(log().find("Would overwrite buffer bounds"), std::string::npos);
}

TEST_F(Pool, WireMessagesOtherThanPing) {
  struct Case {
    const char *name;
    Bytes plaintext;
    const char *log; /* nullptr: nothing logged about the message */
  };
  const Case cases[] = {
      {"res as text reaches the RPC layer empty", peerwire::Cbor().map(1).text("res").text("x").b,
       "RPC error: no ack, sig, err or fin"},
      {"unknown key", peerwire::Cbor().map(1).text("zzz").boolean(true).b, "Unknown message on wire! First bytes: a1 63 7a"},
      {"pong", peerwire::Cbor().map(1).text("pong").boolean(true).b, nullptr},
      {"empty frame", Bytes{}, nullptr},
  };
  vorn_context *client, *server;
  ASSERT_NO_FATAL_FAILURE(connect_pair(&client, &server));
  for (const auto &c : cases) {
    LogCaptureClear();
    ASSERT_EQ(connection_send(&core, client, c.plaintext.data(), c.plaintext.size()), 0) << c.name;
    Bytes wire = take(client);
    connection_feed_input(&core, server, wire.data(), (long)wire.size());
    connection_process_input(&core, server);
    EXPECT_EQ(server->state, CTX_CONNECTED) << c.name;
    EXPECT_TRUE(take(server).empty()) << c.name;
    if (c.log)
      EXPECT_NE(log().find(c.log), std::string::npos) << c.name << "\n" << log();
    else
      EXPECT_EQ(log().find("Unknown message"), std::string::npos) << c.name << "\n" << log();
  }
}

TEST_F(Pool, PartialWritesKeepTheFrameAndNeverReuseANonce) {
  vorn_context *client, *server;
  ASSERT_NO_FATAL_FAILURE(connect_pair(&client, &server));
  Bytes first = peerwire::ping_message();
  Bytes second = peerwire::Cbor().map(1).text("pong").boolean(true).b;
  Bytes iv(client->send_iv, client->send_iv + 12);

  Pipe::limit() = 7;
  EXPECT_EQ(connection_send(&core, client, first.data(), first.size()), -3);
  EXPECT_TRUE(client->write_blocked);
  peerwire::Session::bump(iv);
  EXPECT_EQ(Bytes(client->send_iv, client->send_iv + 12), iv) << "a partly written frame spends its nonce";
  EXPECT_EQ(connection_send(&core, client, second.data(), second.size()), -2);
  EXPECT_EQ(connection_flush_pending(&core, client), 0);
  EXPECT_EQ(client->pending.bytes, nullptr);
  EXPECT_EQ(connection_send(&core, client, second.data(), second.size()), 0);

  /* A send function that refuses the frame leaves the nonce for the next one. */
  Pipe::fail() = 1;
  Bytes before(client->send_iv, client->send_iv + 12);
  EXPECT_EQ(connection_send(&core, client, first.data(), first.size()), -4);
  EXPECT_EQ(Bytes(client->send_iv, client->send_iv + 12), before);
  Pipe::fail() = 0;

  /* The receiver decrypts both frames in order: nonces match on both sides. */
  Bytes wire = take(client);
  connection_feed_input(&core, server, wire.data(), (long)wire.size());
  connection_process_input(&core, server);
  EXPECT_EQ(server->state, CTX_CONNECTED) << log();
  EXPECT_EQ(take(server).size(), 5u + 8 + 16) << "one pong for the one ping";
}

/* The replies a client hears on a "signals" subscription: "sig ok", "sig identity". */
struct Seen {
  static std::vector<std::string> &items() {
    static std::vector<std::string> v;
    return v;
  }
  static void callback(rpc_client_entry *e, vorn_context *, const uint8_t *reply, size_t length) {
    /* The signal name as its one-element array inside the reply. */
    std::string raw(reply, reply + length);
    std::string name = "?";
    for (const char *n : {"ok", "identity"})
      if (raw.find(std::string("\x9f") + (char)(0x60 + strlen(n)) + n + "\xff") != std::string::npos) name = n;
    items().push_back(std::string(e->sig ? "sig " : "other ") + name);
  }
};

/* Requests, replies and pongs that come while a frame is pending wait behind it instead of being
 * lost; app payloads still answer busy; a connection that would need more than its queue holds ends
 * instead of losing one. */
TEST_F(Pool, CoreToCoreMessagesWaitBehindPendingOutput) {
  vorn_context *client, *server;
  ASSERT_NO_FATAL_FAILURE(connect_pair(&client, &server));
  Seen::items().clear();
  Bytes ping = peerwire::ping_message();
  auto park = [&](vorn_context *c) {
    Pipe::limit() = 7;
    ASSERT_EQ(connection_send(&core, c, ping.data(), ping.size()), SEND_PARTIAL);
  };

  /* A request: the client's subscription to the server's signals. */
  ASSERT_NO_FATAL_FAILURE(park(client));
  ASSERT_NE(rpc_client_request(&client->client, "signals", nullptr, 0, Seen::callback, nullptr), nullptr);
  EXPECT_EQ(connection_send(&core, client, ping.data(), ping.size()), SEND_BUSY) << "payloads still wait their turn";
  pump(client, server);
  EXPECT_TRUE(Seen::items().empty());
  EXPECT_EQ(connection_flush_pending(&core, client), 0);
  pump(client, server);
  ASSERT_EQ(Seen::items(), (std::vector<std::string>{"sig ok"})) << log();

  /* A pong while the server's output is pending: it follows the parked frame's rest. */
  ASSERT_NO_FATAL_FAILURE(park(server));
  Bytes wire = take(server);
  ASSERT_EQ(connection_send(&core, client, ping.data(), ping.size()), SEND_OK);
  Bytes to_server = take(client);
  connection_feed_input(&core, server, to_server.data(), (long)to_server.size());
  connection_process_input(&core, server);
  EXPECT_TRUE(take(server).empty());
  EXPECT_EQ(connection_flush_pending(&core, server), 0);
  Bytes rest = take(server);
  EXPECT_EQ(rest.size(), (ping.size() + 21 - 7) + (5u + 8 + 16)) << "the rest of the ping, then one pong\n" << log();
  wire.insert(wire.end(), rest.begin(), rest.end());
  connection_feed_input(&core, client, wire.data(), (long)wire.size());
  connection_process_input(&core, client);
  EXPECT_EQ(client->state, CTX_CONNECTED) << "both frames open in order\n" << log();

  /* A sig on the subscription while the server's output is pending. */
  ASSERT_NO_FATAL_FAILURE(park(server));
  core_signal_all(&core, "identity");
  pump(client, server);
  EXPECT_EQ(Seen::items().back(), "sig ok");
  EXPECT_EQ(connection_flush_pending(&core, server), 0);
  pump(client, server);
  EXPECT_EQ(Seen::items().back(), "sig identity") << log();
  EXPECT_EQ(server->state, CTX_CONNECTED) << log();

  /* One more than the queue holds ends the connection, with a line saying why. */
  ASSERT_NO_FATAL_FAILURE(park(client));
  for (int i = 0; i < VORN_CONTROL_QUEUE_MESSAGES; i++) vorn_core_send_peers_rpc_req(&core, client);
  EXPECT_EQ(client->state, CTX_CONNECTED);
  EXPECT_EQ(log().find("control message queue full"), std::string::npos);
  vorn_core_send_peers_rpc_req(&core, client);
  EXPECT_NE(log().find("control message queue full"), std::string::npos) << log();
  connection_ping_check(&core);
  EXPECT_EQ(client->state, CTX_IDLE);
  EXPECT_EQ(server->state, CTX_CONNECTED);
}

TEST_F(Pool, SendRefusedOnIdleAndClosingContexts) {
  vorn_context *c = &core.pool[5];
  uint8_t x = 0;
  EXPECT_EQ(connection_send(&core, c, &x, 1), 1);
  EXPECT_NE(log().find("Attempt to send data on a connection which is not connected"), std::string::npos);
  c->state = CTX_CLOSING;
  EXPECT_EQ(connection_send(&core, c, &x, 1), 1);
  EXPECT_NE(log().find("Attempt to send data on a connection which is already closing down"), std::string::npos);
  c->state = CTX_IDLE;
}

TEST_F(Pool, PeerRequestsRideInFramesAndDieWithTheirConnection) {
  vorn_context *client, *server;
  ASSERT_NO_FATAL_FAILURE(connect_pair(&client, &server));
  /* The client's RPC client asks the server core to follow its signals; the answer comes back as "res". */
  Seen::items().clear();
  ASSERT_NE(rpc_client_request(&client->client, "signals", nullptr, 0, Seen::callback, nullptr), nullptr);
  pump(client, server);
  ASSERT_EQ(Seen::items(), (std::vector<std::string>{"sig ok"})) << log();
  core_signal_all(&core, "identity");
  pump(client, server);
  EXPECT_EQ(Seen::items().back(), "sig identity");
  ASSERT_EQ(requests_on(server), 2) << "\"peers\" and \"signals\"";

  /* Closing forgets the subscription: a later connection in the same slot hears nothing meant for it. */
  connection_close(&core, server);
  EXPECT_EQ(requests_on(server), 0);
  EXPECT_EQ(client->client.entries != nullptr, true) << "the asking side keeps its entry until its own close";
  connection_close(&core, client);
  core_signal_all(&core, "identity");
  EXPECT_TRUE(take(server).empty());
}

/* ---- duplicates ---- */

/* A link that moved to a direct path (uTP) gives way to the peer's own dial: the peer dials only
 * holding no link to this host, so it has given that path up, however alive it looks here. */
TEST_F(Pool, DuplicatesKeepTheBetterTransportThenTheOlder) {
  enum Kind { TCP, UTP, RELAY };
  enum Dialler { HERE, PEER };
  struct Case {
    const char *name;
    Kind existing, fresh;
    Dialler fresh_dialled_by;
    bool same_host;
    bool existing_survives, fresh_survives;
  };
  const Case cases[] = {
      {"tcp then tcp", TCP, TCP, HERE, true, true, false},
      {"relay then tcp", RELAY, TCP, HERE, true, false, true},
      {"tcp then relay", TCP, RELAY, HERE, true, true, false},
      {"relay then relay", RELAY, RELAY, HERE, true, true, false},
      {"utp then tcp", UTP, TCP, HERE, true, false, true},
      {"tcp then utp", TCP, UTP, HERE, true, true, false},
      {"relay then utp", RELAY, UTP, HERE, true, false, true},
      {"utp then utp", UTP, UTP, HERE, true, true, false},
      {"two hosts of one identity", TCP, TCP, HERE, false, true, true},
      {"utp then the peer's relayed dial", UTP, RELAY, PEER, true, false, true},
      {"tcp then the peer's relayed dial", TCP, RELAY, PEER, true, true, false},
      {"relay then the peer's relayed dial", RELAY, RELAY, PEER, true, true, false},
      {"utp then the peer's relayed dial from another host", UTP, RELAY, PEER, false, true, true},
  };
  Bytes a = local_identity("a"), b = local_identity("b");
  auto make = [&](Kind k, uint8_t host) {
    vorn_context *c = connection_alloc(&core, a.data(), b.data());
    memset(c->rhid, host, 32);
    c->via_relay = k == RELAY;
    c->transport_kind = k == UTP ? TRANSPORT_UTP : TRANSPORT_TCP;
    c->protocol_state = PS_VORN_RUNNING;
    return c;
  };
  for (const auto &c : cases) {
    vorn_context *e = make(c.existing, 1);
    e->state = CTX_CONNECTED;
    uint32_t eid = e->id;
    vorn_context *n = make(c.fresh, c.same_host ? 1 : 2);
    n->incoming = c.fresh_dialled_by == PEER;
    uint32_t nid = n->id;
    core_event ev{CORE_EVENT_ESTABLISHED, n, nid};
    core_event_dispatch(&core, &ev);
    EXPECT_EQ(e->state == CTX_CONNECTED && e->id == eid, c.existing_survives) << c.name;
    EXPECT_EQ(n->state == CTX_CONNECTED && n->id == nid, c.fresh_survives) << c.name;
    connection_close_all(&core);
  }
}

/* Two links alike, one dialled by each side, as when both hear the other at once: each side keeps
 * the one the higher host dialled, whichever finished first here, so the two sides never keep one
 * each and close the other's (both links then ended, and again at the next pair of dials). */
TEST_F(Pool, CrossedDialsKeepTheLinkTheHigherHostDialled) {
  enum Dialler { HERE, PEER };
  enum Kind { TCP, RELAY };
  const uint8_t lower = 1, higher = 9; /* this core's host id is all 7s */
  struct Case {
    const char *name;
    Kind kind;
    Dialler existing_by, fresh_by;
    uint8_t peer_host;
    bool fresh_survives;
  } cases[] = {
      {"ours first, the peer lower", TCP, HERE, PEER, lower, false},
      {"ours first, the peer higher", TCP, HERE, PEER, higher, true},
      {"the peer's first, the peer lower", TCP, PEER, HERE, lower, true},
      {"the peer's first, the peer higher", TCP, PEER, HERE, higher, false},
      {"relayed, ours first, the peer higher", RELAY, HERE, PEER, higher, true},
      {"relayed, the peer's first, the peer lower", RELAY, PEER, HERE, lower, true},
      {"both ours: the older", TCP, HERE, HERE, higher, false},
      /* The peer dials only holding no link here: it gave the older up. */
      {"both the peer's: the newer", TCP, PEER, PEER, lower, true},
      {"both the peer's, relayed: the newer", RELAY, PEER, PEER, higher, true},
  };
  Bytes a = local_identity("a"), b = local_identity("b");
  auto make = [&](const Case &c, Dialler by) {
    vorn_context *x = connection_alloc(&core, a.data(), b.data());
    memset(x->rhid, c.peer_host, 32);
    x->via_relay = c.kind == RELAY;
    x->transport_kind = TRANSPORT_TCP;
    x->incoming = by == PEER;
    x->outgoing = by == HERE;
    x->protocol_state = PS_VORN_RUNNING;
    return x;
  };
  for (const Case &c : cases) {
    vorn_context *e = make(c, c.existing_by);
    e->state = CTX_CONNECTED;
    uint32_t eid = e->id;
    vorn_context *n = make(c, c.fresh_by);
    uint32_t nid = n->id;
    core_event ev{CORE_EVENT_ESTABLISHED, n, nid};
    core_event_dispatch(&core, &ev);
    EXPECT_EQ(e->state == CTX_CONNECTED && e->id == eid, !c.fresh_survives) << c.name;
    EXPECT_EQ(n->state == CTX_CONNECTED && n->id == nid, c.fresh_survives) << c.name;
    connection_close_all(&core);
  }
}

TEST_F(Pool, EstablishedEventOfAReusedSlotIsIgnored) {
  Bytes a = local_identity("a"), b = local_identity("b");
  vorn_context *n = connection_alloc(&core, a.data(), b.data());
  n->protocol_state = PS_VORN_RUNNING;
  core_event ev{CORE_EVENT_ESTABLISHED, n, n->id};
  connection_close(&core, n);
  vorn_context *again = connection_alloc(&core, a.data(), b.data());
  ASSERT_EQ(again, n);
  again->protocol_state = PS_VORN_RUNNING;
  core_event_dispatch(&core, &ev);
  EXPECT_EQ(again->state, CTX_IN_MAKING);
}

/* ---- pings ---- */

TEST_F(Pool, PingAfterTenSecondsCloseAfterForty) {
  vorn_context *client, *server;
  ASSERT_NO_FATAL_FAILURE(connect_pair(&client, &server));
  client->last_input_tick = 100;
  server->last_input_tick = 1000; /* stays fresh throughout */
  struct Step {
    uint32_t tick;
    size_t ping_bytes; /* sent by the client at this tick */
    bool open;
  };
  const Step steps[] = {{110, 0, true}, {111, 29, true}, {112, 0, true}, {140, 0, true}, {141, 0, false}};
  for (const auto &s : steps) {
    core.tick = s.tick;
    connection_ping_check(&core);
    EXPECT_EQ(take(client).size(), s.ping_bytes) << "tick " << s.tick;
    EXPECT_EQ(client->state == CTX_CONNECTED, s.open) << "tick " << s.tick;
  }
  EXPECT_NE(log().find("Connection lost: ping timeout"), std::string::npos);
}

/* A peer that stopped reading and says nothing: its pings wait behind the output it does not take,
 * and it is closed at the ping timeout all the same. */
TEST_F(Pool, AWriteBlockedSilentPeerIsClosedAtThePingTimeout) {
  vorn_context *client, *server;
  ASSERT_NO_FATAL_FAILURE(connect_pair(&client, &server));
  Bytes message = peerwire::ping_message();
  Pipe::limit() = 3;
  ASSERT_EQ(connection_send(&core, client, message.data(), message.size()), -3);
  ASSERT_TRUE(client->write_blocked);
  Pipe::fail() = 1; /* the peer takes nothing more */
  client->last_input_tick = client->last_drain_tick = 100;
  server->last_input_tick = 1000;
  for (uint32_t tick = 101; tick <= 145 && client->state == CTX_CONNECTED; tick++) {
    core.tick = tick;
    connection_ping_check(&core);
  }
  EXPECT_NE(client->state, CTX_CONNECTED) << log();
  EXPECT_NE(log().find("Connection lost: ping timeout"), std::string::npos) << log();
}

/* A contact request another core opened is held only so long: one that never asks for 10 s from
 * its opening, one whose request waits for the user for 300 s; a ping from it changes neither. */
TEST_F(Pool, AContactRequestHoldsItsConnectionOnlySoLong) {
  struct Case {
    const char *what;
    uint8_t listed;
    uint32_t deadline;
  };
  const Case cases[] = {{"finished, asking nothing", 0, VORN_HANDSHAKE_DEADLINE},
                        {"its request waiting", 1, VORN_CONTACT_REQUEST_WAIT}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    core.tick = 1000;
    vorn_context *c = connection_alloc_incoming(&core);
    ASSERT_NE(c, nullptr);
    connection_set_send(&core, c, Pipe::send, nullptr);
    c->contact_request = 1, c->contact_request_listed = k.listed, c->protocol_state = PS_VORN_RUNNING;
    for (uint32_t t = 1; t < k.deadline; t++) {
      core.tick = 1000 + t;
      c->last_input_tick = core.tick; /* it pings */
      connection_handshake_deadline(&core);
      ASSERT_EQ(c->state, CTX_IN_MAKING) << t;
    }
    core.tick = 1000 + k.deadline;
    connection_handshake_deadline(&core);
    EXPECT_EQ(c->state, CTX_IDLE);
  }
}

/* What each kind of connection another core opened has proved, in the order a full pool closes
 * them: strangers' connections go from what proved least up, never one whose peer a contact's key
 * proved, and the core's own dials make room too. Whatever a stranger shows before a signature goes
 * alike, a contact's hello after it, unless its identity's keys hold their share. */
TEST_F(Pool, AFullPoolMakesRoomFromWhatProvedLeastAndNeverFromAProvenPeer) {
  struct Kind {
    const char *what;
    int rank; /* the order they go in; -1: never */
    vorn_protocol_state state;
    uint32_t bytes_in;
    uint8_t contact_request, listed;
    uint32_t age;
    bool crowded; /* named the identity whose keys hold their share; others each name their own */
  };
  const Kind kinds[] = {
      {"part of a hello", 1, PS_INITIAL, 50, 0, 0, 0, false}, /* the oldest */
      {"nothing yet", 1, PS_INITIAL, 0, 0, 0, 0, false},
      {"a hello long ago", 0, PS_SERVER_DH, 131, 0, 0, 5, false},
      {"a contact's hello", 2, PS_SERVER_DH, 131, 0, 0, 0, false},
      {"a contact's DH value", 2, PS_SERVER_VERIFY_CLIENT_HASH, 517, 0, 0, 0, false},
      {"a hello naming an identity that holds its share", 1, PS_SERVER_DH, 131, 0, 0, 0, true},
      {"a finished contact request", 1, PS_VORN_RUNNING, 900, 1, 0, 0, false},
      {"a contact request waiting", 3, PS_VORN_RUNNING, 2000, 1, 1, 0, false},
      {"a contact's signature", -1, PS_SERVER_VORN_HANDSHAKE_READ_REPLY, 900, 0, 0, 0, true},
  };
  const int strangers = (int)(sizeof kinds / sizeof kinds[0]) - 1;
  const Kind &signed_by_contact = kinds[strangers];
  /* The rest are the contact's signed sessions, enough to hold its share. */
  const int each = (VORN_POOL_SIZE - VORN_POOL_OWN_DIALS - VORN_POOL_PER_IDENTITY) / strangers;
  const Bytes crowd(VORN_ID_LEN, 7);
  core.tick = 100;
  std::map<uint32_t, const Kind *> kind_of;
  auto make = [&](const Kind &k) {
    vorn_context *c = connection_alloc_incoming(&core);
    if (!c) return false;
    connection_set_send(&core, c, Pipe::send, nullptr);
    c->protocol_state = k.state, c->bytes_in = k.bytes_in, c->contact_request = k.contact_request;
    c->contact_request_listed = k.listed, c->created_tick = core.tick - k.age;
    if (k.crowded) memcpy(c->ruid, crowd.data(), VORN_ID_LEN);
    else memcpy(c->ruid, &c->id, sizeof c->id);
    kind_of[c->id] = &k;
    return true;
  };
  for (int n = 0; n < strangers; n++)
    for (int i = 0; i < each; i++) ASSERT_TRUE(make(kinds[n])) << kinds[n].what;
  while ((int)kind_of.size() < VORN_POOL_SIZE - VORN_POOL_OWN_DIALS) ASSERT_TRUE(make(signed_by_contact));
  Bytes a = local_identity("a");
  for (int i = 0; i < VORN_POOL_OWN_DIALS; i++) ASSERT_NE(connection_alloc(&core, a.data(), a.data()), nullptr) << i;

  auto closed_now = [&]() -> const Kind * {
    for (auto it = kind_of.begin(); it != kind_of.end(); ++it) {
      bool live = false;
      for (int i = 0; i < VORN_POOL_SIZE; i++) live |= core.pool[i].state != CTX_IDLE && core.pool[i].id == it->first;
      if (live) continue;
      const Kind *k = it->second;
      kind_of.erase(it);
      return k;
    }
    return nullptr;
  };
  /* The core's own dial into the full pool, then strangers' connections that prove themselves at once. */
  vorn_context *own = connection_alloc(&core, a.data(), a.data());
  ASSERT_NE(own, nullptr) << "the core's own dial found no room";
  std::vector<const Kind *> order{closed_now()};
  for (int n = 0; n < 2 * VORN_POOL_SIZE; n++) {
    vorn_context *c = connection_alloc_incoming(&core);
    if (!c) break;
    c->protocol_state = PS_SERVER_VORN_HANDSHAKE_READ_REPLY;
    order.push_back(closed_now());
  }
  int last = 0;
  for (const Kind *k : order) {
    ASSERT_NE(k, nullptr);
    EXPECT_NE(k->rank, -1) << k->what << " was closed";
    EXPECT_GE(k->rank, last) << k->what << " was closed after one that proved more";
    last = std::max(last, k->rank);
  }
  EXPECT_EQ(order.size(), (size_t)(each * strangers)) << "every stranger made room";
}

/* ---- giving a quiet connection's buffers back ---- */

/* Whether the first page of the connection's ring is in memory. */
bool ring_resident(const vorn_context *c) {
  unsigned char in = 0;
  return mincore(c->ring_storage, 4096, &in) == 0 && (in & 1);
}

/* A ping the receiver answers, padded to `size` so that it arrives through the ring. */
Bytes padded_ping(size_t size) { return peerwire::Cbor().map(2).text("ping").boolean(true).text("pad").bytes(Bytes(size, 1)).b; }

/* Sends plain from one side and feeds the other its frame in two parts at the given ticks; true
 * when the receiver answered with a pong. */
struct Quiet : Pool {
  vorn_context *client = nullptr, *server = nullptr;
  void SetUp() override {
    Pool::SetUp();
    ASSERT_NO_FATAL_FAILURE(connect_pair(&client, &server));
  }
  void at(uint32_t tick) {
    for (uint32_t t = core.tick + 1; t <= tick; t++) {
      core.tick = t;
      connection_give_back_idle(&core);
    }
  }
  bool ping(const Bytes &plain, size_t first_part = SIZE_MAX, uint32_t rest_at = 0) {
    if (connection_send(&core, client, plain.data(), plain.size()) != SEND_OK) return false;
    Bytes wire = take(client);
    size_t cut = std::min(first_part, wire.size());
    connection_feed_input(&core, server, wire.data(), (long)cut);
    connection_process_input(&core, server);
    if (cut < wire.size()) {
      at(rest_at);
      connection_feed_input(&core, server, wire.data() + cut, (long)(wire.size() - cut));
      connection_process_input(&core, server);
    }
    Bytes answer = take(server);
    if (answer.empty()) return false;
    connection_feed_input(&core, client, answer.data(), (long)answer.size());
    connection_process_input(&core, client);
    return server->state == CTX_CONNECTED && answer.size() == 5u + 8 + 16;
  }
};

/* Each time a connection falls quiet for longer than its pings come, its ring goes back; pings
 * alone never fault it in again, and a frame arriving in halves is never cut by it. */
TEST_F(Quiet, RingGoesBackEachTimeAfterUseButNeverUnderHalfAFrame) {
  const uint32_t quiet = VORN_IDLE_BUFFERS_TICKS;
  for (int burst = 0; burst < 2; burst++) {
    uint32_t start = core.tick;
    ASSERT_TRUE(ping(padded_ping(65536))) << "burst " << burst << log();
    EXPECT_TRUE(ring_resident(server)) << "burst " << burst;
    /* The peer's pings, as often as a quiet link's, keep nothing in. */
    for (uint32_t t = start + 5; t < start + 3 * quiet; t += 5) {
      at(t);
      ASSERT_TRUE(ping(peerwire::ping_message())) << "tick " << t;
    }
    EXPECT_FALSE(ring_resident(server)) << "burst " << burst << ": the ring stayed in after falling quiet";
  }
  /* Half a frame in the ring outlasts any quiet: the rest completes it. */
  ASSERT_TRUE(ping(padded_ping(65536), 30000, core.tick + 3 * quiet)) << log();
  ASSERT_TRUE(ping(peerwire::ping_message(), 20, core.tick + 3 * quiet)) << log();
}

/* Output counts as use: a connection that only sends keeps its output buffer while it sends, and
 * gives it back once quiet. */
TEST_F(Quiet, ConnectionThatOnlySendsKeepsItsOutputBufferUntilQuiet) {
  const Bytes body(256 * 1024, 7);
  const vorn_piece piece = {body.data(), body.size()};
  uint32_t start = core.tick;
  for (uint32_t t = start + 1; t <= start + 3 * VORN_IDLE_BUFFERS_TICKS; t++) {
    at(t);
    ASSERT_EQ(connection_send_pieces(&core, client, &piece, 1), SEND_OK);
    take(client);
    EXPECT_NE(client->out_buffer, nullptr) << "tick " << t - start << ": given back while sending";
  }
  at(core.tick + VORN_IDLE_BUFFERS_TICKS);
  EXPECT_EQ(client->out_buffer, nullptr);
}

TEST_F(Pool, StalledHandshakeClosedAfterFortySeconds) {
  Bytes a = local_identity("a"), b = local_identity("b");
  vorn_context *c = piped(a, b);
  c->last_input_tick = 20;
  core.tick = 60;
  connection_ping_check(&core);
  EXPECT_EQ(c->state, CTX_IN_MAKING);
  core.tick = 61;
  connection_ping_check(&core);
  EXPECT_EQ(c->state, CTX_IDLE);
  EXPECT_NE(log().find("Ping timeout. Closing connection. (luid: "), std::string::npos);
}

/* ---- the connect paths of the manager ---- */

TEST_F(Pool, MaintenanceConnectsContactsThroughTheirDirectTransport) {
  peerwire::Listener direct;
  ASSERT_NE(direct.port, 0);
  Bytes a = local_identity("a");
  peerwire::Identity far = peerwire::Identity::make("far");
  vorn_identity r{};
  memcpy(r.uid, far.uid.data(), 32);
  identity_copy_text(r.name, sizeof r.name, "far");
  memcpy(r.signers[0].pubkey, far.pk.data(), 32);
  r.num_signers = 1;
  ASSERT_NE(identity_put(&core, &r), nullptr);
  identity_host h{};
  memset(h.host_id, 0x42, 32);
  identity_copy_text(h.transports[0], sizeof h.transports[0], "relay://127.0.0.1:1");
  std::string direct_url = "vorn://127.0.0.1:" + std::to_string(direct.port);
  identity_copy_text(h.transports[1], sizeof h.transports[1], direct_url.c_str());
  h.transport_count = 2;
  ASSERT_EQ(identity_add_host(&core, far.uid.data(), &h), 0);

  /* Not a contact yet: nothing to connect. */
  EXPECT_EQ(connect_identity_to_contact(&core, a.data(), far.uid.data(), nullptr), 0);
  ASSERT_EQ(contact_add(&core, a.data(), far.uid.data()), 0);

  connection_maintenance(&core);
  Bytes host(32, 0x42);
  vorn_context *c = connection_find(&core, a.data(), far.uid.data(), host.data());
  ASSERT_NE(c, nullptr) << log();
  EXPECT_EQ(c->remote_port, direct.port);
  peerwire::Stream accepted = direct.accept_one(5000);
  ASSERT_TRUE(accepted.ok()) << "the maintenance dialled the vorn:// transport";
  /* A second run leaves the one attempt alone; "connection.connect" counts the host. */
  connection_maintenance(&core);
  EXPECT_EQ(connect_identity_to_contact(&core, a.data(), far.uid.data(), nullptr), 1);
  int used = 0;
  for (int i = 0; i < VORN_POOL_SIZE; i++) used += core.pool[i].state != CTX_IDLE;
  EXPECT_EQ(used, 1);
}

/* socket() failing for want of descriptors ends only that attempt: its slot is free again, nothing
 * is left behind, and the next attempt dials. */
TEST_F(Pool, ConnectWithoutDescriptorsFailsAloneAndTheNextAttemptDials) {
  peerwire::Listener direct;
  ASSERT_NE(direct.port, 0);
  Bytes a = local_identity("a"), b = local_identity("b");
  const uint8_t loopback[4] = {127, 0, 0, 1};
  auto used = [&] {
    int n = 0;
    for (int i = 0; i < VORN_POOL_SIZE; i++) n += core.pool[i].state != CTX_IDLE;
    return n;
  };

  int lowest_free = dup(0);
  ASSERT_GE(lowest_free, 0);
  close(lowest_free);
  struct rlimit old_limit;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old_limit), 0);
  struct rlimit tight = old_limit;
  tight.rlim_cur = (rlim_t)lowest_free;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  connect_to_address(&core, a.data(), b.data(), nullptr, loopback, direct.port);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old_limit), 0);
  EXPECT_EQ(used(), 0) << "the failed attempt keeps its slot";

  connect_to_address(&core, a.data(), b.data(), nullptr, loopback, direct.port);
  EXPECT_EQ(used(), 1);
  peerwire::Stream accepted = direct.accept_one(5000);
  EXPECT_TRUE(accepted.ok()) << "the next attempt dials";
}

TEST(Urls, AddressAndPortParsing) {
  struct Case {
    const char *text;
    int rc;
    uint8_t ip[4];
    uint16_t port;
  };
  const Case cases[] = {
      {"vorn://10.0.0.2:37009", 0, {10, 0, 0, 2}, 37009},
      {"relay://127.0.0.1:40000", 0, {127, 0, 0, 1}, 40000},
      {"1.2.3.4:5", 0, {1, 2, 3, 4}, 5},
      {"vorn://1.2.3:5", 1, {0}, 0},
      {"vorn://1.2.3.4.5.6.7.8:9", 1, {0}, 0},
      {"vorn://1.2.3.4", 1, {0}, 0},
      {"vorn://a.b.c.d:80", 1, {0}, 0},
      {"vorn://1.2.3.4:0", 0, {1, 2, 3, 4}, 0},
  };
  for (const auto &c : cases) {
    uint8_t ip[4] = {0};
    uint16_t port = 0;
    EXPECT_EQ(parse_url_ip_port(c.text, strlen(c.text), ip, &port), c.rc) << c.text;
    if (c.rc == 0) {
      EXPECT_EQ(memcmp(ip, c.ip, 4), 0) << c.text;
      EXPECT_EQ(port, c.port) << c.text;
    }
  }
}

/* NIST GCM test case 3 (AES-128, 96-bit IV, no additional data) through the frame path. */
TEST_F(Pool, FrameEncryptionMatchesThePublishedGcmVector) {
  auto unhex = [](const std::string &h) {
    Bytes b;
    for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back((uint8_t)std::stoi(h.substr(i, 2), nullptr, 16));
    return b;
  };
  Bytes key = unhex("feffe9928665731c6d6a8f9467308308");
  Bytes iv = unhex("cafebabefacedbaddecaf888");
  Bytes plain = unhex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657"
      "ba637b391aafd255");
  Bytes expect = unhex(
      "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac97"
      "3d58e091473f5985"
      "4d5c2af327cd64a62cf35abd2ba6fab4");
  Bytes a = local_identity("a");
  vorn_context *c = piped(a, a);
  memcpy(c->send_key, key.data(), 16);
  memcpy(c->send_iv, iv.data(), 12);
  c->protocol_state = PS_VORN_RUNNING;
  ASSERT_EQ(connection_send(&core, c, plain.data(), plain.size()), 0);
  Bytes wire = take(c);
  ASSERT_EQ(wire.size(), 5 + expect.size());
  EXPECT_EQ(Bytes(wire.begin() + 5, wire.end()), expect);
}

}  // namespace

}  // namespace connection_test
