/* An in-process core with a connection pool whose contexts write into memory, and a handshaken
 * client/server pair of that one core: the fixture of the tests that drive connections by hand. */
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "core/c2c.h"
#include "core/connection.h"
#include "core/dispatch.h"
#include "core/handshake.h"
#include "core/identity.h"
#include "core/rpc.h"
#include "core/tests/identity_helpers.h"
#include "core/tests/peer_wire.h"
#include "core/tests/support/pool_core.h"
#include "core/timers.h"

namespace pooltest {

using Bytes = std::vector<uint8_t>;

/* Byte order for map keys without vector's <=>, which g++ 12 at -O3 warns about in map inserts. */
struct BytesLess {
  bool operator()(const Bytes &a, const Bytes &b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
  }
};

/* A new identity with one signer and its private key, stored in the core as a local one. */
inline peerwire::Identity put_local_identity(vorn_core *core, const std::string &name) {
  peerwire::Identity p = peerwire::Identity::make(name);
  vorn_identity r{};
  memcpy(r.uid, p.uid.data(), 32);
  identity_copy_text(r.name, sizeof r.name, name.c_str());
  memcpy(r.signers[0].pubkey, p.pk.data(), 32);
  memcpy(r.signers[0].privkey, p.sk.data(), 64);
  r.signers[0].has_privkey = 1;
  r.num_signers = 1;
  r.has_privkey = 1;
  EXPECT_NE(identity_put(core, &r), nullptr);
  return p;
}

inline void LogCaptureClear() { idtest::LogCapture::text().clear(); }

/* Each context's outgoing bytes; `limit` makes the next send take only that many bytes. */
struct Pipe {
  static std::map<const vorn_context *, Bytes> &out() {
    static std::map<const vorn_context *, Bytes> m;
    return m;
  }
  static long &limit() {
    static long l = -1;
    return l;
  }
  static long &fail() {
    static long f = 0;
    return f;
  }
  static long send(vorn_context *c, const uint8_t *data, size_t length) {
    if (fail()) return -1;
    size_t n = length;
    if (limit() >= 0 && (size_t)limit() < n) {
      n = (size_t)limit();
      limit() = -1;
    }
    Bytes &b = out()[c];
    b.insert(b.end(), data, data + n);
    return (long)n;
  }
};

inline Bytes take(const vorn_context *c) {
  Bytes b = Pipe::out()[c];
  Pipe::out()[c].clear();
  return b;
}

class Pool : public idtest::InProcess {
 protected:
  void SetUp() override {
    InProcess::SetUp();
    Pipe::out().clear();
    Pipe::limit() = -1;
    Pipe::fail() = 0;
    memset(core.host_id, 7, sizeof core.host_id);
    context_pool(&core);
    c2c_servers_init(&core);
  }
  void TearDown() override {
    while (core_event_pop()) {
    }
    pool_core_free(&core);
    InProcess::TearDown();
  }

  Bytes local_identity(const std::string &name) {
    peerwire::Identity p = put_local_identity(&core, name);
    keys[p.uid] = p;
    return p.uid;
  }

  vorn_context *piped(const Bytes &luid, const Bytes &ruid) {
    vorn_context *c = connection_alloc(&core, luid.data(), ruid.data());
    if (c) connection_set_send(&core, c, Pipe::send, nullptr);
    return c;
  }

  /* Moves bytes both ways until neither side has anything more to say. */
  void pump(vorn_context *a, vorn_context *b) {
    for (int round = 0; round < 50; round++) {
      Bytes ab = take(a), ba = take(b);
      if (ab.empty() && ba.empty()) return;
      if (!ab.empty() && b->state != CTX_IDLE) {
        connection_feed_input(&core, b, ab.data(), (long)ab.size());
        if (b->state != CTX_IDLE) connection_process_input(&core, b);
      }
      if (!ba.empty() && a->state != CTX_IDLE) {
        connection_feed_input(&core, a, ba.data(), (long)ba.size());
        if (a->state != CTX_IDLE) connection_process_input(&core, a);
      }
    }
  }

  void dispatch_all() {
    core_event *e;
    while ((e = core_event_pop()) != nullptr) core_event_dispatch(&core, e);
  }

  /* A client and a server context of this one core, handshaken and connected. */
  void connect_pair(vorn_context **client, vorn_context **server) {
    Bytes a = local_identity("alice"), b = local_identity("bob");
    *client = piped(a, b);
    *server = piped(Bytes(32, 0), Bytes(32, 0));
    ASSERT_TRUE(*client && *server);
    connection_transport_event(&core, *server, TE_ACCEPTED);
    connection_transport_event(&core, *client, TE_CONNECTED);
    pump(*client, *server);
    ASSERT_EQ((*client)->protocol_state, PS_VORN_RUNNING) << log();
    ASSERT_EQ((*server)->protocol_state, PS_VORN_RUNNING) << log();
    dispatch_all();
    ASSERT_EQ((*client)->state, CTX_CONNECTED);
    ASSERT_EQ((*server)->state, CTX_CONNECTED);
    pump(*client, *server); /* each side's "peers" request, which stays open */
  }

  /* Open core-to-core requests that came in on this connection. */
  int requests_on(const vorn_context *c) {
    int n = 0;
    for (const rpc_server_request *r = core.c2c_rpc_server->requests; r; r = r->next) n += r->connection == c;
    return n;
  }

  std::map<Bytes, peerwire::Identity, BytesLess> keys;
};

}  // namespace pooltest
