// "identity.create" as the page makes it: a real core's new identity ends up logged, stored
// and rendered under its uid; a scripted core shows every way the core's reply can fall short.
#include <gtest/gtest.h>
#include <sodium.h>

#include <functional>
#include <string>

#include "dashboard/backend/tests/support/backend_fixture.hpp"
#include "document-store/model/cbor.hpp"
#include "document-store/persistence/sqlite_stmt.hpp"
#include "sdk/app.hpp"
#include "sdk/tests/support/core_app.hpp"
#include "sdk/tests/support/fake_core.hpp"

namespace vorn::dashboard {
namespace identity_create_test {

namespace {

using namespace vorn::test;

// The expected hash comes straight from libsodium, apart from the code under test. The setup check
// is an EXPECT because a gtest ASSERT cannot be used in a function that returns a value.
Bytes libsodium_sha256(const Bytes &data) {
  EXPECT_GE(sodium_init(), 0);
  Bytes out(crypto_hash_sha256_BYTES);
  crypto_hash_sha256(out.data(), data.data(), data.size());
  return out;
}

// The rendered "identity" row of uid: its luid, or none.
std::optional<Bytes> rendered_luid(DashboardBackend &b, const Bytes &uid) {
  // The database lock is held until the function returns, covering both the query and the reading
  // of its rows.
  auto guard = b.rendered.db->mu.lock_blocking();
  const std::array<SqlDatum, 1> binds{SqlDatum(uid)};
  const std::array<SqlCol, 1> cols{SqlCol::BlobOrNull};
  auto rows = sql_query(b.rendered.db->raw(), "SELECT luid FROM identity WHERE hash = ?1", binds, cols);
  if (!rows || rows->empty()) return std::nullopt;
  const Bytes *luid = std::get_if<Bytes>(&(*rows)[0][0]);
  // Tells two cases apart: no row gives no value, while a row whose luid is NULL gives empty
  // bytes. The scripted test needs only the former, to see whether anything was rendered.
  return luid ? std::optional<Bytes>(*luid) : std::optional<Bytes>(Bytes{});
}

TEST(IdentityCreate, RealCoreGenesisIsLoggedStoredAndRendered) {
  CoreProcess core;
  auto admin = core.start_and_connect("second-admin");
  ASSERT_TRUE(admin) << admin.error().display() << "\n" << core.log();
  DashboardBackend b;
  // The backend joins the same core through its socket, next to the admin connection that started
  // it.
  ASSERT_TRUE(b.start_socket_client(core.sock));

  std::vector<Bytes> uids;
  std::vector<int64_t> times;
  for (const char *name : {"Alice", "Bob"}) {
    CborItem made = b.call_data("identity.create", A({T(name)}));
    // The reply must hold exactly two entries with "hash" first, so a changed order fails as well
    // as a missing key.
    ASSERT_TRUE(made.is_map() && made.as_map().size() == 2 && made.as_map()[0].key == T("hash")) << name;
    const Bytes uid = bytes_of(made.get("uid"));
    ASSERT_EQ(uid.size(), 32u) << name;
    // Both entries name the same identity: "uid" as 32 raw bytes, "hash" as their 64 hex digits.
    EXPECT_EQ(*made.get("hash"), T(to_hex(ByteView(uid)))) << name;

    // The uid doubles as the root hash of the identity's document, so the log can be looked up by
    // it directly.
    auto log = rt::block_on(b.services->store->persistence()->log_for_root(*Hash::from_bytes(ByteView(uid))));
    ASSERT_TRUE(log) << name;
    ASSERT_EQ(log->size(), 1u) << name;
    const LogEntry &genesis = (*log)[0];
    EXPECT_FALSE(genesis.prev.has_value()) << name;
    EXPECT_EQ(libsodium_sha256(genesis.cbor), uid) << "the uid is the hash of the genesis bytes";
    // The identity's row is filed under its own uid, making it its own owner.
    EXPECT_EQ(rendered_luid(b, uid), uid) << name;
    auto doc = decode_cbor(ByteView(genesis.cbor));
    ASSERT_TRUE(doc && doc->get("time") && doc->get("time")->is_integer()) << name;
    uids.push_back(uid);
    // Keeps the time written inside the genesis, to be compared with the "createdAt" the list
    // shows.
    times.push_back(static_cast<int64_t>(doc->get("time")->as_integer()));
  }

  CborItem listed = b.call_data("identity.list", A({}));
  ASSERT_TRUE(listed.is_array());
  ASSERT_EQ(listed.as_array().size(), 2u);
  EXPECT_EQ(*listed.as_array()[0].get("name"), T("Bob")) << "the newer identity comes first";
  for (size_t i = 0; i < 2; ++i) {
    // The list runs from newest to oldest while uids and times run in order of creation, so the
    // index is turned round: Alice (i = 0) is at 1 and Bob (i = 1) at 0.
    const CborItem &item = listed.as_array()[1 - i];
    EXPECT_EQ(*item.get("hash"), T(to_hex(ByteView(uids[i]))));
    EXPECT_EQ(*item.get("createdAt"), I(times[i]));
    ASSERT_TRUE(item.get("signerIds")->is_array());
    EXPECT_EQ(item.get("signerIds")->as_array().size(), 1u);
  }
  // Reads the signers table for Alice alone; one row means that her genesis signer was rendered
  // once.
  CborItem signers = b.call_data("schema.temporal", A({T("identity_signers"), CborItem::bytes(uids[0])}));
  ASSERT_TRUE(signers.is_array());
  EXPECT_EQ(signers.as_array().size(), 1u);
}

TEST(IdentityCreate, ArgumentsAndAMissingCore) {
  DashboardBackend b;
  // No core is attached for any of these calls. Malformed arguments still answer 400, so they are
  // checked before the core is needed; only the well-formed last call gets as far as the 500.
  ASSERT_TRUE(b.start_with_kernel(nullptr));
  EXPECT_EQ(b.call("identity.create", A({})), "err 400 missing arg 0 (name)");
  EXPECT_EQ(b.call("identity.create", A({I(7)})), "err 400 arg 0 (name) must be a string");
  EXPECT_EQ(b.call("identity.create", M({{T("name"), T("x")}})), "err 400 args must be an array");
  EXPECT_EQ(b.call("identity.create", A({T("Alice")})), "err 500 identity.create: no kernel attached");
}

// A genesis the scripted core hands out as its new identity's.
struct ScriptedGenesis {
  // Must stay declared before uid: members are initialised in order of declaration, and uid is the
  // hash of these bytes.
  Bytes data = encode_cbor(cbor_text_map({{"_type", T("identity")}, {"name", T("Zed")}, {"time", I(1700000000000)}}));
  Bytes uid = libsodium_sha256(data);

  // Builds the signature entry with or without its "algo" key, the one difference between a case
  // that fails and the one that succeeds.
  CborItem signature(bool with_algo) const {
    CborMap m{{T("uid"), CborItem::bytes(uid)}, {T("signerId"), CborItem::bytes(Bytes(32, 3))}};
    if (with_algo) m.push_back({T("algo"), T("ed25519")});
    m.push_back({T("sign"), CborItem::bytes(Bytes(64, 4))});
    m.push_back({T("claim"), CborItem::null()});
    return CborItem::map(std::move(m));
  }
};

TEST(IdentityCreate, ScriptedCoreRepliesThatFallShort) {
  const ScriptedGenesis g;
  const CborItem uid = CborItem::bytes(g.uid);
  const CborItem data = CborItem::bytes(g.data);
  // "want" also sets how many requests a case makes: one call per entry, all on the same backend,
  // so later calls meet what earlier ones stored.
  struct Case {
    const char *what;
    // A function and not a fixed item, because the reply has to carry the id of the request it
    // answers.
    std::function<CborItem(uint64_t id)> reply;  // to "identity.create"
    std::vector<std::string> want;               // one entry per request, made in turn
    bool stored;
  };
  const Case cases[] = {
      {"no signed", [&](uint64_t id) { return ack(id, M({{T("uid"), uid}, {T("data"), data}})); },
       {"err 500 identity.create inject: invalid signature"}, false},
      {"signature without algo",
       [&](uint64_t id) {
         // Differs from the accepted reply only in the missing "algo". The scripted core would
         // confirm the genesis, so the refusal comes from the backend's own reading of the
         // signature.
         return ack(id, M({{T("uid"), uid}, {T("data"), data}, {T("signed"), A({g.signature(false)})}}));
       },
       {"err 500 identity.create inject: invalid signature"}, false},
      {"uid as text", [&](uint64_t id) { return ack(id, M({{T("uid"), T(to_hex(ByteView(g.uid)))}, {T("data"), data}})); },
       {"err 500 identity.create: response missing uid"}, false},
      {"reply not a map", [&](uint64_t id) { return ack(id, A({uid, data})); },
       {"err 500 identity.create: response missing uid"}, false},
      {"no data", [&](uint64_t id) { return ack(id, M({{T("uid"), uid}})); },
       {"err 500 identity.create: response missing data"}, false},
      {"core refuses", [](uint64_t id) { return err(id, 500, "boom"); }, {"err 500 identity.create: rpc error 500: boom"},
       false},
      {"verified, then the same genesis again",
       [&](uint64_t id) {
         // The same genesis is handed out for both requests. The second finds it already stored
         // and must still answer with the same hash and uid, not with an error.
         return ack(id, M({{T("uid"), uid}, {T("data"), data}, {T("signed"), A({g.signature(true)})}}));
       },
       {"ok {\"hash\": \"" + to_hex(ByteView(g.uid)) + "\", \"uid\": h'32 bytes'}",
        "ok {\"hash\": \"" + to_hex(ByteView(g.uid)) + "\", \"uid\": h'32 bytes'}"},
       true},
  };
  for (const Case &c : cases) {
    FakeCore core;
    core.run([&](FakeCore &f) {
      if (!f.accept_login()) return;
      // Serves requests until no further message can be read, since the backend sends others
      // besides "identity.create".
      while (auto req = f.read_message()) {
        const uint64_t id = static_cast<uint64_t>(request_id(*req));
        const CborItem *op = req->get("op");
        if (op && *op == T("identity.create")) {
          f.send(c.reply(id));
        } else if (op && *op == T("identity.verifyGenesis")) {
          // The scripted core confirms each genesis it is asked about, so the made-up signature
          // bytes do not decide a case.
          f.send(ack(id, CborItem::boolean(true)));
        } else {
          // Anything else gets an error reply, so that the backend is not left waiting for an
          // answer.
          f.send(err(id, 8, "Command not found or permission denied."));
        }
      }
    });
    // Logs in over the scripted core's descriptor, which needs the script above to be running
    // already to accept the login.
    auto conn = app_from_fd(core.app_fd(), "Dashboard", LoginOptions{{"dashboard"}, true});
    ASSERT_TRUE(conn) << conn.error().display();
    DashboardBackend b;
    ASSERT_TRUE(b.start_with_kernel(std::make_shared<SharedApp>(std::move(*conn))));
    for (const std::string &want : c.want) EXPECT_EQ(b.call("identity.create", A({T("Zed")})), want) << c.what;
    // Looks past the reply: a refused genesis must leave no rendered row, and the accepted one
    // must have left its row.
    EXPECT_EQ(rendered_luid(b, g.uid).has_value(), c.stored) << c.what;
    core.hang_up();
  }
}

}  // namespace
}  // namespace identity_create_test
}  // namespace vorn::dashboard
