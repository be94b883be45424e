/* In-process tests of the relay client against the relay double on 127.0.0.1: registration, the
 * control bytes, a peer reaching the core through the relay, the silence limits on a driven tick,
 * removal under a session on its way, and the servers that handshakes and the saved settings name. */
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "core/c2c.h"
#include "core/cbor.h"
#include "core/connection.h"
#include "core/dispatch.h"
#include "core/handshake.h"
#include "core/host_config.h"
#include "core/identity.h"
#include "core/relay.h"
#include "core/tests/identity_helpers.h"
#include "core/tests/peer_wire.h"
#include "core/tests/support/pool_core.h"
#include "core/tests/support/relay_double.h"
#include "core/timers.h"

namespace relay_client_test {

namespace {

using Bytes = std::vector<uint8_t>;
using coretest::RelayDouble;

class RelayClient : public idtest::InProcess {
 protected:
  void SetUp() override {
    InProcess::SetUp();
    memset(core.host_id, 7, sizeof core.host_id);
    context_pool(&core);
    c2c_servers_init(&core);
    core.tick = 1000;
  }
  void TearDown() override {
    relay_free_all(&core);
    while (core_event_pop()) {
    }
    pool_core_free(&core);
    InProcess::TearDown();
  }

  peerwire::Identity local(const std::string &name) {
    peerwire::Identity p = peerwire::Identity::make(name);
    put(p, true);
    return p;
  }
  /* A remote identity (public key only), as an imported contact is held. */
  peerwire::Identity remote(const std::string &name) {
    peerwire::Identity p = peerwire::Identity::make(name);
    put(p, false);
    return p;
  }
  void put(const peerwire::Identity &p, bool with_key) {
    vorn_identity r{};
    memcpy(r.uid, p.uid.data(), 32);
    identity_copy_text(r.name, sizeof r.name, p.name.c_str());
    memcpy(r.signers[0].pubkey, p.pk.data(), 32);
    if (with_key) memcpy(r.signers[0].privkey, p.sk.data(), 64);
    r.signers[0].has_privkey = with_key;
    r.num_signers = 1;
    r.has_privkey = with_key;
    ASSERT_NE(identity_put(&core, &r), nullptr);
  }

  /* One pass of what the loop does for relays and connections. */
  void pass(int timeout_ms = 5) {
    static core_pollset set;
    set.count = 0;
    relay_loop_watch(&core, &set);
    connection_loop_watch(&core, &set);
    if (poll(set.fds, (nfds_t)set.count, timeout_ms) > 0) {
      relay_loop_serve(&core, &set);
      connection_loop_serve(&core, &set);
    }
    core_event *e;
    while ((e = core_event_pop()) != nullptr) core_event_dispatch(&core, e);
  }
  template <class Pred>
  bool pump_until(Pred pred, int timeout_ms = 5000) {
    auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (Clock::now() < end) {
      if (pred()) return true;
      pass();
    }
    return pred();
  }
  using Clock = std::chrono::steady_clock;

  /* An entry for uid at the double, run until the double gave it an id. */
  relay_entry *registered(const peerwire::Identity &id, RelayDouble &relay) {
    relay_entry *e = relay_entry_add(&core, relay.address().c_str(), id.uid.data());
    if (!e) return nullptr;
    relay_client_periodic(&core);
    if (!pump_until([&] { return e->state == RELAY_CONNECTED; })) return nullptr;
    return e;
  }
  int used_contexts() {
    int n = 0;
    for (int i = 0; i < VORN_POOL_SIZE; i++) n += core.pool[i].state != CTX_IDLE;
    return n;
  }
  vorn_context *relayed_context() {
    for (int i = 0; i < VORN_POOL_SIZE; i++)
      if (core.pool[i].state != CTX_IDLE && core.pool[i].via_relay) return &core.pool[i];
    return nullptr;
  }
};

std::string relay_url(const RelayDouble &relay) { return "relay://" + relay.address(); }

TEST_F(RelayClient, RegistersWithItsHelloAndPublishesTheRelayOnItsOwnHost) {
  RelayDouble relay;
  peerwire::Identity alice = local("alice");
  relay_entry *e = registered(alice, relay);
  ASSERT_NE(e, nullptr) << log();

  auto regs = relay.registrations();
  ASSERT_EQ(regs.size(), 1u);
  Bytes hello{'V', '.', 0x16};
  hello.insert(hello.end(), alice.uid.begin(), alice.uid.end());
  hello.insert(hello.end(), core.host_id, core.host_id + 32);
  EXPECT_EQ(regs[0].hello, hello);
  EXPECT_EQ(Bytes(e->session_id, e->session_id + RELAY_SESSION_ID_LEN), regs[0].id);

  identity_host *own = identity_find_host(&core, alice.uid.data(), core.host_id);
  ASSERT_NE(own, nullptr) << "the identity gains this host";
  EXPECT_STREQ(own->role, "desktop");
  ASSERT_EQ(own->transport_count, 1);
  EXPECT_EQ(own->transports[0], relay_url(relay));

  /* A second registration (after a reconnect) does not list the transport twice. */
  relay_close(&core, e);
  core.tick += RELAY_RECONNECT_DELAY + 1;
  relay_client_periodic(&core);
  relay_client_periodic(&core);
  ASSERT_TRUE(pump_until([&] { return e->state == RELAY_CONNECTED; })) << log();
  EXPECT_EQ(identity_find_host(&core, alice.uid.data(), core.host_id)->transport_count, 1);
}

TEST_F(RelayClient, ControlBytesAfterTheId) {
  struct Case {
    const char *bytes;
    int session_hellos; /* session connections the double then sees */
    const char *logged;
  };
  const Case cases[] = {
      {".", 0, nullptr},
      {"x", 0, "Relay error: Unexepected data"},
      {":", 1, nullptr},
      {".:.:", 2, nullptr},
  };
  for (const auto &c : cases) {
    RelayDouble relay;
    peerwire::Identity id = local(std::string("id") + c.bytes);
    relay_entry *e = registered(id, relay);
    ASSERT_NE(e, nullptr) << c.bytes << log();
    idtest::LogCapture::text().clear();
    relay.write_controls(c.bytes);
    /* A session the double cannot pair (no peer waits) is refused by it after its hello. */
    pump_until([&] { return relay.sessions_refused() >= c.session_hellos && used_contexts() == 0; }, 1000);
    pump_until([&] { return false; }, 200);
    EXPECT_EQ(relay.sessions_refused(), c.session_hellos) << c.bytes;
    EXPECT_EQ(e->state, RELAY_CONNECTED) << c.bytes;
    if (c.logged) {
      EXPECT_NE(log().find(c.logged), std::string::npos) << c.bytes;
    }
    relay_free_all(&core);
  }
}

/* An independent peer asks the relay for the core's identity; the core dials the relay for the
 * session and serves the handshake. A dropped control connection comes back with a new id while
 * the relayed connection stays. */
TEST_F(RelayClient, PeerReachesTheCoreThroughTheRelay) {
  RelayDouble relay;
  peerwire::Identity alice = local("alice");
  peerwire::Identity bob = remote("bob");
  relay_entry *e = registered(alice, relay);
  ASSERT_NE(e, nullptr) << log();
  Bytes first_id(e->session_id, e->session_id + RELAY_SESSION_ID_LEN);

  peerwire::Stream s = peerwire::Stream::connect_to(relay.port);
  ASSERT_TRUE(s.ok());
  peerwire::Result r;
  Bytes bob_host(32, 0x3b);
  Bytes core_host(core.host_id, core.host_id + 32);
  std::thread client([&] { r = peerwire::client_handshake(s, bob, alice.uid, alice.pk, bob_host, core_host); });
  vorn_context *c = nullptr;
  pump_until([&] {
    c = relayed_context();
    return !client.joinable() || (c && c->state == CTX_CONNECTED);
  });
  pump_until([&] { return false; }, 100);
  client.join();
  ASSERT_TRUE(r.ok()) << r.error << "\n" << log();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->state, CTX_CONNECTED);
  EXPECT_FALSE(c->outgoing);
  EXPECT_EQ(Bytes(c->ruid, c->ruid + 32), bob.uid);
  EXPECT_EQ(relay.sessions(), 1);

  cbor_reader reader;
  cbor_value v;
  ASSERT_EQ(cbor_reader_find(&reader, r.remote_handshake.data(), r.remote_handshake.size(), "relay", &v), 0)
      << "the core tells the peer that the connection is relayed";
  ASSERT_EQ(cbor_reader_find(&reader, r.remote_handshake.data(), r.remote_handshake.size(), "transports.0", &v), 0);
  char url[64];
  size_t n = 0;
  ASSERT_EQ(cbor_reader_get_text(&v, url, sizeof url - 1, &n), 0);
  EXPECT_EQ(std::string(url, n), "vorn://" + relay.address());

  relay.drop_controls();
  ASSERT_TRUE(pump_until([&] { return e->state == RELAY_WAIT_RECONNECT; })) << log();
  core.tick += RELAY_RECONNECT_DELAY + 1;
  relay_client_periodic(&core); /* back to initial */
  relay_client_periodic(&core); /* and dialling */
  ASSERT_TRUE(pump_until([&] { return e->state == RELAY_CONNECTED; })) << log();
  EXPECT_NE(Bytes(e->session_id, e->session_id + RELAY_SESSION_ID_LEN), first_id);
  EXPECT_EQ(relay.registrations().size(), 2u);
  EXPECT_EQ(c->state, CTX_CONNECTED) << "the relayed connection outlives its control connection";
}

/* A control connection that goes silent, before or after its id, is closed after 45 s and dialled
 * again 10 s later. */
TEST_F(RelayClient, SilenceLimits) {
  struct Case {
    const char *name;
    bool silent_from_start; /* the relay never sends the id */
    relay_state waiting;
  };
  const Case cases[] = {{"after the id", false, RELAY_CONNECTED}, {"before the id", true, RELAY_READ_SESSION_ID}};
  for (const auto &c : cases) {
    RelayDouble relay;
    relay.silent = c.silent_from_start;
    peerwire::Identity id = local(std::string("silent ") + c.name);
    relay_entry *e = relay_entry_add(&core, relay.address().c_str(), id.uid.data());
    ASSERT_NE(e, nullptr);
    relay_client_periodic(&core);
    ASSERT_TRUE(pump_until([&] { return e->state == c.waiting; })) << c.name << log();
    relay.silent = true;
    pump_until([&] { return false; }, 50);
    uint32_t since = e->last_change_tick;
    struct Step {
      uint32_t after;
      relay_state state;
    };
    const Step steps[] = {{RELAY_SILENCE_TIMEOUT, c.waiting},
                          {RELAY_SILENCE_TIMEOUT + 1, RELAY_WAIT_RECONNECT},
                          {RELAY_SILENCE_TIMEOUT + 1 + RELAY_RECONNECT_DELAY, RELAY_WAIT_RECONNECT},
                          {RELAY_SILENCE_TIMEOUT + 2 + RELAY_RECONNECT_DELAY, RELAY_INITIAL},
                          {RELAY_SILENCE_TIMEOUT + 3 + RELAY_RECONNECT_DELAY, RELAY_CONNECTING}};
    for (const auto &s : steps) {
      core.tick = since + s.after;
      relay_client_periodic(&core);
      EXPECT_EQ(e->state, s.state) << c.name << " at +" << s.after;
    }
    EXPECT_NE(log().find("Relay control connection time-out"), std::string::npos) << c.name;
    EXPECT_TRUE(pump_until([&] { return relay.registrations().size() == 2; })) << c.name << ": dialled again";
    relay_free_all(&core);
  }
}

/* A connect that does not finish is given up after 30 s, counted from when it began. */
TEST_F(RelayClient, ConnectGivenUpAfterThirtySeconds) {
  RelayDouble relay;
  peerwire::Identity id = local("id");
  relay_entry *e = relay_entry_add(&core, relay.address().c_str(), id.uid.data());
  ASSERT_NE(e, nullptr);
  core.tick += 100; /* the entry waited long before its first attempt */
  relay_client_periodic(&core);
  ASSERT_EQ(e->state, RELAY_CONNECTING);
  uint32_t began = core.tick;
  /* The loop never serves the socket here, so the connect never completes. */
  for (uint32_t after : {1u, 30u}) {
    core.tick = began + after;
    relay_client_periodic(&core);
    EXPECT_EQ(e->state, RELAY_CONNECTING) << "+" << after;
  }
  core.tick = began + RELAY_CONNECT_TIMEOUT + 1;
  relay_client_periodic(&core);
  EXPECT_EQ(e->state, RELAY_WAIT_RECONNECT);
  EXPECT_EQ(e->socket, -1);
}

/* socket() failing for want of descriptors ends only that attempt: the entry waits like any failed
 * one and the next attempt dials. */
TEST_F(RelayClient, ControlSocketWithoutDescriptorsWaitsAndRetries) {
  RelayDouble relay;
  peerwire::Identity id = local("id");
  relay_entry *e = relay_entry_add(&core, relay.address().c_str(), id.uid.data());
  ASSERT_NE(e, nullptr);
  relay.write_controls(""); /* its thread is up: a thread starting under the tight limit fails its own checks */
  int lowest_free = dup(0);
  ASSERT_GE(lowest_free, 0);
  close(lowest_free);
  struct rlimit old_limit;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old_limit), 0);
  struct rlimit tight = old_limit;
  tight.rlim_cur = (rlim_t)lowest_free;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  relay_client_periodic(&core);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old_limit), 0);
  EXPECT_EQ(e->state, RELAY_WAIT_RECONNECT);
  EXPECT_EQ(e->socket, -1);

  core.tick += RELAY_RECONNECT_DELAY + 1;
  relay_client_periodic(&core);
  relay_client_periodic(&core);
  EXPECT_TRUE(pump_until([&] { return e->state == RELAY_CONNECTED; })) << log();
}

/* "relay.remove" while a session connection is still on its way: the session carries its own copy
 * of the id and forgets the entry. */
TEST_F(RelayClient, RemovedRelayWithASessionOnItsWay) {
  RelayDouble relay;
  peerwire::Identity alice = local("alice");
  relay_entry *e = registered(alice, relay);
  ASSERT_NE(e, nullptr) << log();
  relay.write_controls(":");
  ASSERT_TRUE(pump_until([&] { return relayed_context() != nullptr; })) << log();
  vorn_context *c = relayed_context();
  EXPECT_EQ(c->relay, e);
  const uint8_t loopback[4] = {127, 0, 0, 1};
  ASSERT_EQ(relay_remove_server(&core, loopback, relay.port), 1);
  EXPECT_EQ(core.relays, nullptr);
  EXPECT_EQ(c->relay, nullptr);
  /* The session still sends its hello (the double refuses it: its control connection is gone). */
  EXPECT_TRUE(pump_until([&] { return relay.sessions_refused() == 1; })) << log();
}

/* ---- the list, and the servers it names ---- */

TEST_F(RelayClient, EntriesOnePerServerAndIdentity) {
  peerwire::Identity a = local("a"), b = local("b");
  struct Case {
    const char *text;
    const uint8_t *uid;
    bool added;
  };
  const Case cases[] = {
      {"192.0.2.1:40000", a.uid.data(), true},
      {"vorn://192.0.2.1:40000", a.uid.data(), false}, /* the same server and identity */
      {"192.0.2.1:40000", b.uid.data(), true},
      {"192.0.2.1:40001", a.uid.data(), true},
      {"192.0.2.300:40000", a.uid.data(), false}, /* an octet out of range */
      {"relay.example:40000", a.uid.data(), false},
      {"192.0.2.9", a.uid.data(), false},        /* no port */
      {"192.0.2.9:0", a.uid.data(), false},      /* port 0 */
  };
  for (const auto &c : cases) EXPECT_EQ(relay_entry_add(&core, c.text, c.uid) != nullptr, c.added) << c.text;
  uint8_t ips[8][4];
  uint16_t ports[8];
  ASSERT_EQ(relay_servers(&core, ips, ports, 8, false), 2);
  EXPECT_EQ(ports[0], 40000);
  EXPECT_EQ(ports[1], 40001);
}

TEST_F(RelayClient, IdentityLimitAndFallbacksForANewIdentity) {
  /* Up to three local identities, each gets an entry per server; with four, none is added. */
  std::vector<peerwire::Identity> ids;
  for (int i = 0; i < 4; i++) {
    ids.push_back(local("id" + std::to_string(i)));
    relay_free_all(&core);
    relay_add_defaults(&core, "192.0.2.1:40000");
    int entries = 0;
    for (relay_entry *e = core.relays; e; e = e->next) entries++;
    EXPECT_EQ(entries, i < 3 ? i + 1 : 0) << i + 1 << " local identities";
  }
  relay_free_all(&core);
  identity_table_clear(&core);

  struct Case {
    const char *name;
    std::vector<std::string> configured;
    std::vector<std::string> listed;
    std::vector<uint16_t> ports; /* of the new identity's entries */
  };
  const Case cases[] = {
      {"listed servers", {"192.0.2.1:1"}, {"192.0.2.1:2", "192.0.2.1:3"}, {2, 3}},
      {"configured while none is listed", {"192.0.2.1:1", "192.0.2.1:4"}, {}, {1, 4}},
      {"the default last", {}, {}, {40000}}, /* the built-in default's port */
  };
  for (const auto &c : cases) {
    relay_free_all(&core);
    identity_table_clear(&core);
    core.configured_relay_count = 0;
    for (const auto &t : c.configured)
      identity_copy_text(core.configured_relays[core.configured_relay_count++], VORN_CONFIG_RELAY_SIZE, t.c_str());
    peerwire::Identity old = local("old");
    for (const auto &t : c.listed) relay_entry_add(&core, t.c_str(), old.uid.data());
    peerwire::Identity fresh = local("fresh");
    relay_add_for_identity(&core, fresh.uid.data());
    std::vector<uint16_t> got;
    for (relay_entry *e = core.relays; e; e = e->next)
      if (memcmp(e->uid, fresh.uid.data(), 32) == 0) got.push_back(e->port);
    EXPECT_EQ(got, c.ports) << c.name;
  }
  core.configured_relay_count = 0;
}

/* Six servers for three identities: the saved settings name each server once, and the handshake
 * message lists them within its limit; with many more servers it still fits. */
TEST_F(RelayClient, ServersNamedOnceAndHandshakeWithinItsLimit) {
  std::vector<peerwire::Identity> ids{local("a"), local("b"), local("c")};
  auto add_servers = [&](int count) {
    for (int s = 0; s < count; s++) {
      std::string text = "192.0.2." + std::to_string(s + 1) + ":" + std::to_string(40000 + s);
      for (auto &id : ids) ASSERT_NE(relay_entry_add(&core, text.c_str(), id.uid.data()), nullptr);
    }
  };
  add_servers(6);
  uint8_t conf[CONFIG_MAX_SIZE];
  size_t n = config_encode(&core, conf, sizeof conf);
  ASSERT_GT(n, 0u);
  cbor_reader reader;
  cbor_value v;
  for (int s = 0; s < 7; s++) {
    bool present = cbor_reader_find(&reader, conf, n, ("relay." + std::to_string(s)).c_str(), &v) == 0;
    ASSERT_EQ(present, s < 6) << s;
    if (!present) continue;
    char text[64];
    size_t len = 0;
    ASSERT_EQ(cbor_reader_get_text(&v, text, sizeof text - 1, &len), 0);
    EXPECT_EQ(std::string(text, len), "192.0.2." + std::to_string(s + 1) + ":" + std::to_string(40000 + s));
  }

  vorn_context *c = connection_alloc(&core, ids[0].uid.data(), ids[1].uid.data());
  ASSERT_NE(c, nullptr);
  c->via_relay = 1;
  struct Case {
    int servers;
    int listed_at_least;
  };
  const Case cases[] = {{6, 6}, {40, 10}};
  for (const auto &k : cases) {
    relay_free_all(&core);
    add_servers(k.servers);
    uint8_t msg[HANDSHAKE_MESSAGE_MAX];
    size_t len = handshake_build(&core, c, msg, sizeof msg);
    ASSERT_GT(len, 0u) << k.servers;
    int listed = 0;
    while (cbor_reader_find(&reader, msg, len, ("transports." + std::to_string(listed)).c_str(), &v) == 0) listed++;
    EXPECT_GE(listed, k.listed_at_least) << k.servers;
    EXPECT_LE(listed, k.servers) << k.servers;
    int32_t kb = 0;
    ASSERT_EQ(cbor_reader_find(&reader, msg, len, "max_frame_kb", &v), 0) << k.servers;
    EXPECT_EQ(cbor_reader_get_int(&v, &kb), 0);
    EXPECT_EQ(kb, 4096);
    EXPECT_EQ(cbor_reader_find(&reader, msg, len, "relay", &v), 0) << k.servers;
  }
  connection_close(&core, c);
}

}  // namespace

}  // namespace relay_client_test
