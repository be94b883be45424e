// The identity mirror, one pass at a time from the test's thread: what a pass writes into the
// store's log for each root, what it asks of the core, and that the next pass writes nothing,
// against a real core behind a recording double and against the double alone for reply shapes.
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app-base/ds_endpoints.hpp"
#include "dashboard/backend/mirror.hpp"
#include "dashboard/backend/pull_roots.hpp"
#include "dashboard/backend/rendered_queries.hpp"
#include "dashboard/backend/tests/support/mirror_fixture.hpp"
#include "document-store/persistence/sqlite_stmt.hpp"

#include <sqlite3.h>

namespace vorn::dashboard {
namespace mirror_test {

namespace {

using namespace vorn::test;

// The tests start a dashboard backend, set up a difference between the identity documents in its
// store and the core's records, run the mirror, and compare documents, log sizes and recorded core
// calls. MirrorFixture serves the tests that need a real core, while ScriptedMirror answers each
// operation itself so that odd reply shapes and timings can be forced. Recorded calls are cleared
// after the setup, so the counts belong to the pass alone. Settling is checked by counting log
// entries, running another pass and counting again. Ids are bytes in the core's records but hex
// text in the documents read back, so expected values convert between the two.
CborItem B(const Bytes &b) { return CborItem::bytes(b); }

// Every map's entries in key-text order, at any depth: the store keeps documents canonical and
// the rendered JSON reads back sorted, so only entries, not their order, survive a write.
CborItem by_key(CborItem item) {
  // Arrays keep their order and only their elements are normalised, so a comparison through by_key
  // still notices list items that changed places.
  if (item.is_array())
    for (CborItem &e : item.as_array()) e = by_key(std::move(e));
  if (item.is_map()) {
    for (CborEntry &e : item.as_map()) e.value = by_key(std::move(e.value));
    std::stable_sort(item.as_map().begin(), item.as_map().end(), [](const CborEntry &a, const CborEntry &b) {
      return a.key.is_text() && b.key.is_text() && a.key.as_text() < b.key.as_text();
    });
  }
  return item;
}

// Computes expected ids apart from the code under test: a signer's id is the hash of its public
// key, and an identity's uid is the hash of its encoded genesis.
Bytes sodium_sha256(const Bytes &data) {
  Bytes out(crypto_hash_sha256_BYTES);
  crypto_hash_sha256(out.data(), data.data(), data.size());
  return out;
}

// The requests of ops whose first argument is uid.
size_t calls_about(MirrorFixture &f, const std::set<std::string> &ops, const Bytes &uid) {
  size_t n = 0;
  for (const CborItem &c : f.recorder->calls(ops)) {
    // A recorded call is an array with its argument list at index 1. A call without arguments is
    // passed over before index 0 is read.
    const CborItem &args = c.as_array()[1];
    if (args.is_array() && !args.as_array().empty() && args.as_array()[0] == B(uid)) ++n;
  }
  return n;
}

// Every entry of the store's log, all roots together, read from ds.db beside the store.
size_t total_log(MirrorFixture &f) {
  sqlite3 *db = nullptr;
  size_t n = 0;
  // A second, read-only connection, so counting cannot add to the log being measured.
  if (sqlite3_open_v2((f.b.services->state_dir + "/ds.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    const std::array<SqlCol, 1> cols{SqlCol::Int};
    auto rows = sql_query(db, "SELECT COUNT(*) FROM _ds_log", {}, cols);
    if (rows && !rows->empty()) n = static_cast<size_t>(std::get<int64_t>((*rows)[0][0]));
  }
  // SQLite can hand back a handle even when opening fails, so it is closed on both paths; closing
  // a null handle does nothing.
  sqlite3_close(db);
  return n;
}

TEST(Mirror, AnOwnIdentityWithoutALiveDocumentGetsItBackOrIsAskedFor) {
  // sodium_init returns 1 when the library is already initialised and a negative number only on
  // failure, so each test can call it again in the same process.
  ASSERT_GE(sodium_init(), 0);
  struct Case {
    const char *what;
    const char *name;
    bool trashed;       // made through the page, then its document moved to the trash
    bool core_genesis;  // the core's record carries the genesis "identity.create" made
    bool live;          // after one pass
  };
  // The third case shows that a restore does not depend on the core's genesis, since that is
  // stripped from the reply. The last two show the opposite outcome, where no document may appear
  // and the identity is only asked for.
  const Case cases[] = {
      {"made on the core alone: its genesis is written", "Solo", false, true, true},
      {"in the trash: restored", "Solo", true, true, true},
      {"in the trash, the core without its genesis: restored", "Solo", true, false, true},
      {"no genesis in the core (joined from elsewhere): asked for only", "Solo", false, false, false},
      {"the join's stand-in: asked for only", "_join_temp", false, true, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    MirrorFixture f;
    ASSERT_TRUE(f.start());
    const Bytes hid = bytes_of(f.core_call("host.get", A({})).get("hid"));
    Bytes uid;
    if (c.trashed) {
      uid = f.make_identity(c.name);
      // A pass before the removal settles the new identity, so the pass under test has only the
      // missing document to deal with.
      run_mirror(f.ctx);
      // An identity's uid is also the hash of its document, so the same bytes serve as both
      // arguments.
      ASSERT_TRUE(rt::block_on(f.b.services->store->remove_document(uid, *Hash::from_bytes(ByteView(uid)))));
      ASSERT_FALSE(rt::block_on(read_identity(f.b.rendered.db, uid)));
    } else {
      uid = bytes_of(f.core_call("identity.create", A({T(c.name)})).get("uid"));
    }
    ASSERT_EQ(uid.size(), 32u);
    if (!c.core_genesis) {
      // The request still goes to the real core and only the genesis entry is dropped from its
      // record, so everything else the mirror sees is genuine.
      f.recorder->answer("identity.get", [&f](const CborItem &args) -> Result<CborItem, std::string> {
        CborItem record = f.core_call("identity.get", args);
        if (record.is_map())
          std::erase_if(record.as_map(), [](const CborEntry &e) { return e.key == T("genesis"); });
        return record;
      });
    }
    // The setup made core calls and may have queued pulls of its own; both are emptied so that
    // what is checked below comes from this pass.
    f.recorder->clear();
    f.take_pulls();

    run_mirror(f.ctx);
    auto doc = rt::block_on(read_identity(f.b.rendered.db, uid));
    ASSERT_EQ(doc.has_value(), c.live);
    auto roots = rt::block_on(read_pull_roots(f.b.rendered.db, uid));
    if (c.live) {
      bool hosted = false;
      // The document holds the host id as hex text, so the core's 32 bytes are compared as 64
      // digits.
      for (const CborItem &h : doc->get("hosts")->as_array()) hosted = hosted || *h.get("hostId") == T(hex(hid));
      EXPECT_TRUE(hosted) << ::testing::PrintToString(*doc);
      EXPECT_EQ(f.b.call_data("identity.list", A({})).as_array().size(), 1u);
      EXPECT_FALSE(roots);
      EXPECT_EQ(f.take_pulls(), std::vector<CborItem>{});
    } else {
      EXPECT_EQ(calls_about(f, {"identity.export"}, uid), 0u);
      ASSERT_TRUE(roots);
      EXPECT_EQ(roots->roots, std::set<std::string>{hex(uid)});
      // The roots to pull are kept in a document of their own, so its log is counted under its own
      // hash and the identity's log must stay empty.
      EXPECT_EQ(f.log_size(roots->hash), 2u);
      EXPECT_EQ(f.log_size(uid), 0u) << "nothing written for the identity itself";
      EXPECT_EQ(f.take_pulls(), std::vector<CborItem>{A({B(uid)})});
    }

    // The count covers all roots, so a repeated write to any document would show, not just one to
    // this identity.
    const size_t settled = total_log(f);
    run_mirror(f.ctx);
    EXPECT_EQ(total_log(f), settled) << "the second pass writes nothing";
    EXPECT_EQ(f.take_pulls(), std::vector<CborItem>{});
  }
}

TEST(Mirror, ThisHostJoinsTheDocumentThenTheCoreAndBothSettle) {
  ASSERT_GE(sodium_init(), 0);
  MirrorFixture f;
  ASSERT_TRUE(f.start());
  // The name is set before the pass, because the host entry the mirror writes into the document is
  // expected to carry it.
  f.core_call("host.setName", A({T("laptop")}));
  const Bytes hid = bytes_of(f.core_call("host.get", A({})).get("hid"));
  ASSERT_EQ(hid.size(), 32u);
  const Bytes uid = f.make_identity("Alice");
  f.recorder->clear();

  run_mirror(f.ctx);
  // The pass works in both directions: the document gains this host in a single edit, and the
  // core's record gains it through a single identity.update, checked further down.
  EXPECT_EQ(f.log_size(uid), 2u) << "one edit after the genesis";
  auto doc = rt::block_on(read_identity(f.b.rendered.db, uid));
  ASSERT_TRUE(doc);
  EXPECT_EQ(*doc->get("hosts"), A({M({{T("hostId"), T(hex(hid))}, {T("name"), T("laptop")}})}));
  const CborItem record = f.core_call("identity.get", A({B(uid)}));
  ASSERT_TRUE(record.get("hosts") && record.get("hosts")->is_array() && record.get("hosts")->as_array().size() == 1);
  // The core keeps the id as raw bytes, where the document above has it as hex.
  EXPECT_EQ(*record.get("hosts")->as_array()[0].get("hostId"), B(hid));
  EXPECT_EQ(f.recorder->count("identity.update"), 1u);

  f.recorder->clear();
  const size_t settled = total_log(f);
  run_mirror(f.ctx);
  EXPECT_EQ(total_log(f), settled);
  EXPECT_EQ(f.recorder->count("identity.update"), 0u);

  // A name longer than the core keeps: one update over two passes, then quiet.
  Update rename;
  rename.set["hosts"] = A({M({{T("hostId"), B(hid)}, {T("name"), T(std::string(60, 'n'))}})});
  f.edit_identity(uid, std::move(rename));
  f.recorder->clear();
  run_mirror(f.ctx);
  run_mirror(f.ctx);
  // The core's copy of the name can never equal the 60 characters in the document. Comparing the
  // two as they stand would send an update on each pass and give 2 here.
  EXPECT_EQ(f.recorder->count("identity.update"), 1u);
}

TEST(Mirror, ASignerTheCoreAddedJoinsTheDocumentWithItsKey) {
  ASSERT_GE(sodium_init(), 0);
  MirrorFixture f;
  ASSERT_TRUE(f.start());
  const Bytes uid = f.make_identity("Alice");
  // This pass adds the local host to the document first, so the single new log entry expected
  // later can only be the signer.
  run_mirror(f.ctx);
  Bytes pk(crypto_sign_PUBLICKEYBYTES), sk(crypto_sign_SECRETKEYBYTES);
  crypto_sign_keypair(pk.data(), sk.data());
  f.core_call("identity.signer.add", A({B(uid), B(pk), T("phone")}));

  const size_t before = f.log_size(uid);
  run_mirror(f.ctx);
  EXPECT_EQ(f.log_size(uid), before + 1);
  auto doc = rt::block_on(read_identity(f.b.rendered.db, uid));
  ASSERT_TRUE(doc && doc->get("signers") && doc->get("signers")->is_array());
  // The new signer is appended, so it is the last element after the one Alice was created with.
  // Its key is expected in the document although the core was given only the key and a name, with
  // no id.
  EXPECT_EQ(by_key(doc->get("signers")->as_array().back()),
            by_key(M({{T("signerId"), T(hex(sodium_sha256(pk)))}, {T("name"), T("phone")}, {T("pubkey"), T(hex(pk))}})));
  CborItem rows = f.b.call_data("schema.temporal", A({T("identity_signers"), B(uid)}));
  ASSERT_TRUE(rows.is_array());
  // The temporal table also keeps ended rows, marked by removedAt. Exactly one row may be open for
  // this signer; a second would mean it had been added twice.
  size_t open_for_b = 0;
  for (const CborItem &row : rows.as_array())
    if (row.get("signerId") && *row.get("signerId") == B(sodium_sha256(pk)) && !row.get("removedAt")) ++open_for_b;
  EXPECT_EQ(open_for_b, 1u);
  CborItem listed = f.b.call_data("identity.list", A({}));
  ASSERT_TRUE(listed.is_array() && listed.as_array().size() == 1);
  EXPECT_EQ(listed.as_array()[0].get("signerIds")->as_array().size(), 2u);
  const size_t settled = total_log(f);
  run_mirror(f.ctx);
  EXPECT_EQ(total_log(f), settled);
}

// Makes the identity another core created a contact of owner in f's core: import, then add.
Bytes core_contact(MirrorFixture &f, SharedApp &elsewhere, const Bytes &owner, const std::string &name) {
  auto made = create_identity(elsewhere, name);
  if (!made) {
    // The function returns a value, and gtest's ASSERT macros work only in functions returning
    // void, so the failure is recorded and an empty uid returned.
    ADD_FAILURE() << made.error();
    return {};
  }
  // The import takes the record as encoded bytes inside a byte string, not as a map, and it
  // carries the uid, the name and one public key.
  const Bytes record = encode_cbor(
      M({{T("uid"), B(made->uid)}, {T("name"), T(name)}, {T("signers"), A({M({{T("pubkey"), B(made->pubkey)}})})}}));
  f.core_call("identity.contact.import", A({B(record)}));
  f.core_call("identity.contact.add", A({B(owner), B(made->uid)}));
  return made->uid;
}

// The rendered contact rows: (luid, the document as the store keeps it, its order intact).
std::vector<std::pair<Bytes, Document>> contact_rows(MirrorFixture &f) {
  std::vector<std::pair<Bytes, Document>> out;
  std::optional<SqlRows> rows;
  {
    // The lock is held only for the query. The rows are moved out and the guard is released at the
    // end of the block, so the store reads below do not run under the database's mutex.
    auto guard = f.b.rendered.db->mu.lock_blocking();
    const std::array<SqlCol, 2> cols{SqlCol::BlobOrNull, SqlCol::Blob};
    auto read = sql_query(f.b.rendered.db->raw(), "SELECT luid, hash FROM contact", {}, cols);
    if (read) rows = std::move(*read);
  }
  for (SqlRow &row : rows.value_or(SqlRows{})) {
    // The column may be null, in which case get_if gives no pointer and the row is listed with an
    // empty luid.
    const Bytes *luid = std::get_if<Bytes>(&row[0]);
    auto doc = rt::block_on(f.b.services->store->get(*Hash::from_bytes(ByteView(std::get<Bytes>(row[1])))));
    if (doc && *doc) out.emplace_back(luid ? *luid : Bytes{}, **doc);
  }
  return out;
}

TEST(Mirror, CoreContactsGetOneContactDocumentEach) {
  ASSERT_GE(sodium_init(), 0);
  MirrorFixture f;
  ASSERT_TRUE(f.start());
  CoreProcess elsewhere_core;
  auto conn = elsewhere_core.start_and_connect("elsewhere");
  ASSERT_TRUE(conn) << conn.error().display();
  SharedApp elsewhere(std::move(*conn));

  const Bytes alice = f.make_identity("Alice"), dave = f.make_identity("Dave");
  const Bytes bob = core_contact(f, elsewhere, alice, "Bob");
  // Dave's own contact document for Bob does not count as Alice's.
  Document daves(CborMap{{T("uid"), B(dave)}, {T("contactUid"), B(bob)}, {T("name"), T("B")},
                         {T("write"), M({{T("*"), T("uid")}})}});
  ASSERT_TRUE(rt::block_on(f.b.services->store->create_document(std::move(daves), "contact", dave)));

  run_mirror(f.ctx);
  std::vector<std::pair<Bytes, Document>> rows = contact_rows(f);
  // One row is Dave's, made above, and one is Alice's, made by the pass. Had the mirror looked for
  // Bob without regard to the owner, Dave's row would have satisfied it and only one would exist.
  ASSERT_EQ(rows.size(), 2u);
  auto alices = std::find_if(rows.begin(), rows.end(), [&](const auto &r) { return r.first == alice; });
  ASSERT_NE(alices, rows.end());
  CborMap kept;
  // Only these five entries are compared; whatever else the stored document carries is left out.
  for (const CborEntry &e : alices->second.entries())
    for (const char *user_key : {"uid", "contactUid", "name", "write", "share"})
      if (e.key == T(user_key)) kept.push_back(e);
  EXPECT_EQ(by_key(CborItem::map(std::move(kept))),
            by_key(M({{T("uid"), B(alice)}, {T("contactUid"), B(bob)}, {T("name"), T("Bob")},
               {T("write"), M({{T("*"), T("uid")}})}, {T("share"), M({{T("self"), CborItem::boolean(true)}})}})));
  const size_t settled = total_log(f);
  run_mirror(f.ctx);
  EXPECT_EQ(contact_rows(f).size(), 2u);
  EXPECT_EQ(total_log(f), settled);

  // A store that cannot sign: each creation fails with its line, and the pass goes on.
  const Bytes erin = f.make_identity("Erin");
  // Two contacts are needed here: if the pass stopped at the first failed creation, the log would
  // show one line instead of two.
  core_contact(f, elsewhere, erin, "Carol");
  core_contact(f, elsewhere, erin, "Frank");
  f.recorder->answer("identity.sign", [](const CborItem &) -> Result<CborItem, std::string> { return fail(std::string("refused")); });
  f.recorder->clear();
  testing::internal::CaptureStderr();
  run_mirror(f.ctx);
  const std::string err = testing::internal::GetCapturedStderr();
  size_t lines = 0;
  // Each search starts one character after the previous match, so every occurrence is counted once
  // and the loop ends when none is left.
  for (size_t at = err.find("[sync_contacts] store.add(contact) failed: "); at != std::string::npos;
       at = err.find("[sync_contacts] store.add(contact) failed: ", at + 1))
    ++lines;
  EXPECT_EQ(lines, 2u) << err;
  EXPECT_EQ(f.recorder->count("identity.list"), 5u) << "every step of the pass ran";
}

// A dashboard over the double alone, holding one identity document it stores as if pulled.
struct ScriptedMirror {
  // Declared before the dashboard that uses its kernel. Members are destroyed in reverse order, so
  // the double outlives the dashboard.
  RecordingCore core;
  DashboardBackend b;
  Bytes uid;

  // The document carries these signers and hosts; the double answers the core's part.
  bool start(CborArray signers, CborArray hosts) {
    // The made-up signature on the genesis below is accepted because the double answers true here.
    // The answer is in place before the backend starts and before the document is injected.
    core.answer("identity.verifyGenesis", [](const CborItem &) -> Result<CborItem, std::string> {
      return CborItem::boolean(true);
    });
    core.answer("identity.sign", [](const CborItem &) -> Result<CborItem, std::string> {
      return M({{T("sign"), B(Bytes(64, 9))}});
    });
    if (!b.start_with_kernel(core.kernel())) return false;
    const Bytes genesis = encode_cbor(M({{T("_type"), T("identity")},
                                         {T("name"), T("Zed")},
                                         {T("signers"), CborItem::array(std::move(signers))},
                                         {T("hosts"), CborItem::array(std::move(hosts))},
                                         {T("write"), M({{T("*"), T("hash")}})},
                                         {T("time"), I(1700000000000)}}));
    // The uid is the hash of the encoded bytes, so it depends on the signers and hosts passed in
    // and is known only after start(). Replies that name it must be set afterwards.
    uid = sodium_sha256(genesis);
    Signature sig;
    sig.uid = uid;
    sig.signer_id = Bytes(32, 3);
    sig.algo = "ed25519";
    sig.sign = Bytes(64, 4);
    SignedEdit edit{*Hash::from_bytes(ByteView(uid)), genesis, 1700000000000, std::nullopt, std::vector<Signature>{sig}};
    auto done = rt::block_on(b.services->store->inject(std::move(edit), uid));
    // Only an edit that was actually applied counts as a start; any other outcome would leave the
    // test without its document.
    return done && done->kind == InjectOutcome::Kind::Applied;
  }
  void answer(const std::string &op, CborItem reply) {
    // The reply is captured by copy, because the double runs this function for later requests,
    // after the argument is gone.
    core.answer(op, [reply](const CborItem &) -> Result<CborItem, std::string> { return reply; });
  }
  MirrorContext ctx() { return MirrorContext{b.services, b.rendered.db, b.bus}; }
};

TEST(Mirror, ReplyShapesOfTheCore) {
  ASSERT_GE(sodium_init(), 0);
  const Bytes h1 = random_id(), h2 = random_id(), local = random_id(), s1 = random_id(), s2 = random_id();
  const CborItem tcp = A({T("tcp:1")});
  struct Case {
    const char *what;
    CborArray doc_signers, doc_hosts;
    std::function<CborItem(const Bytes &uid)> listed;  // "identity.list"
    CborItem host_get;                                // null: the call fails
    CborItem record;                                  // "identity.get" (signers, hosts)
    CborItem exported;                                // "identity.export"
    CborItem want_signers, want_hosts;                // the document's lists after the step
    size_t want_gets;                                 // "identity.get" calls
  };
  // Builds the listing that marks the identity as this core's own. It is a function because the
  // uid exists only once the scripted document has been made.
  auto own = [](const Bytes &uid) { return A({M({{T("uid"), B(uid)}, {T("privkey"), CborItem::boolean(true)}})}); };
  const CborItem none = CborItem::null();
  const CborItem no_lists = M({{T("signers"), A({})}, {T("hosts"), A({})}});
  const CborItem no_export = M({{T("signers"), A({})}});
  // The last number tells whether the mirror took the identity for its own. With privkey false or
  // missing, or with a uid of 31 bytes, it must stop before asking for the record, so identity.get
  // is expected 0 times; the other cases expect exactly one request.
  const Case cases[] = {
      {"a host named by \"host_id\" alone", {}, {}, own, none,
       M({{T("signers"), A({})}, {T("hosts"), A({M({{T("host_id"), B(h1)}, {T("name"), T("a")}})})}}), no_export, A({}),
       A({M({{T("hostId"), T(hex(h1))}, {T("name"), T("a")}})}), 1},
      {"\"hostId\" a number: the entry is passed over, \"host_id\" unread", {}, {}, own, none,
       M({{T("signers"), A({})}, {T("hosts"), A({M({{T("hostId"), I(5)}, {T("host_id"), T(hex(h1))}})})}}), no_export,
       A({}), A({}), 1},
      {"the unnamed local host takes this host's name", {}, {}, own,
       M({{T("hid"), B(local)}, {T("name"), T("laptop")}}),
       M({{T("signers"), A({})}, {T("hosts"), A({M({{T("hostId"), B(local)}})})}}), no_export, A({}),
       A({M({{T("hostId"), T(hex(local))}, {T("name"), T("laptop")}})}), 1},
      {"an empty document name with transports takes the core's name after them", {},
       {M({{T("hostId"), B(h1)}, {T("name"), T("")}, {T("transports"), tcp}})}, own, none,
       M({{T("signers"), A({})}, {T("hosts"), A({M({{T("hostId"), B(h1)}, {T("name"), T("desk")}})})}}), no_export,
       A({}), A({M({{T("hostId"), T(hex(h1))}, {T("transports"), tcp}, {T("name"), T("desk")}})}), 1},
      {"a named document host keeps its name", {}, {M({{T("hostId"), B(h1)}, {T("name"), T("mine")}})}, own, none,
       M({{T("signers"), A({})}, {T("hosts"), A({M({{T("hostId"), B(h1)}, {T("name"), T("desk")}})})}}), no_export,
       A({}), A({M({{T("hostId"), T(hex(h1))}, {T("name"), T("mine")}})}), 1},
      {"privkey false", {}, {},
       [](const Bytes &uid) { return A({M({{T("uid"), B(uid)}, {T("privkey"), CborItem::boolean(false)}})}); }, none,
       no_lists, no_export, A({}), A({}), 0},
      {"privkey missing", {}, {}, [](const Bytes &uid) { return A({M({{T("uid"), B(uid)}})}); }, none, no_lists,
       no_export, A({}), A({}), 0},
      {"a 31-byte uid", {}, {},
       [](const Bytes &) { return A({M({{T("uid"), B(Bytes(31, 1))}, {T("privkey"), CborItem::boolean(true)}})}); },
       none, no_lists, no_export, A({}), A({}), 0},
      {"a signer the export lacks comes without a key", {}, {}, own, none,
       M({{T("signers"), A({M({{T("signerId"), B(s1)}, {T("name"), T("x")}})})}, {T("hosts"), A({})}}), no_export,
       A({M({{T("signerId"), T(hex(s1))}, {T("name"), T("x")}})}), A({}), 1},
      {"two signers and two hosts the document lacks all join in one pass", {}, {}, own, none,
       M({{T("signers"), A({M({{T("signerId"), B(s1)}, {T("name"), T("x")}}), M({{T("signerId"), B(s2)}})})},
          {T("hosts"), A({M({{T("hostId"), B(h1)}, {T("name"), T("a")}}), M({{T("hostId"), B(h2)}})})}}),
       no_export, A({M({{T("signerId"), T(hex(s1))}, {T("name"), T("x")}}), M({{T("signerId"), T(hex(s2))}})}),
       A({M({{T("hostId"), T(hex(h1))}, {T("name"), T("a")}}), M({{T("hostId"), T(hex(h2))}})}), 1},
  };
  for (const Case &c : cases) {
    // A fresh backend and double for each case, so neither the call counts nor the document carry
    // over.
    ScriptedMirror m;
    ASSERT_TRUE(m.start(c.doc_signers, c.doc_hosts)) << c.what;
    m.answer("identity.list", c.listed(m.uid));
    if (!c.host_get.is_null()) m.answer("host.get", c.host_get);
    m.answer("identity.get", c.record);
    m.answer("identity.export", c.exported);
    // Only the identity step runs here, so the counts are not mixed with requests from other steps
    // of a full pass.
    rt::block_on(mirror_identities(m.ctx()));
    auto doc = rt::block_on(read_identity(m.b.rendered.db, m.uid));
    ASSERT_TRUE(doc) << c.what;
    EXPECT_EQ(by_key(*doc->get("signers")), by_key(c.want_signers)) << c.what;
    EXPECT_EQ(by_key(*doc->get("hosts")), by_key(c.want_hosts)) << c.what;
    EXPECT_EQ(m.core.count("identity.get"), c.want_gets) << c.what;
    m.core.stop();
  }
}

// The user's change lands while the mirror waits for the core's record, or right after the
// mirror's first edit of the list commits: the edits the mirror computed from its earlier read
// must not undo it, and the pass after computes afresh.
TEST(Mirror, AChangeMadeWhileTheCoreAnswersOutlivesThePass) {
  ASSERT_GE(sodium_init(), 0);
  const Bytes h1 = random_id(), h2 = random_id(), s1 = random_id();
  const CborItem desk =
      M({{T("signers"), A({})}, {T("hosts"), A({M({{T("hostId"), B(h1)}, {T("name"), T("desk")}})})}});
  // The core names the document's unnamed host and lists one it lacks: the pass adds that
  // one first, then names the other, two edits of the one list.
  const CborItem attic = M({{T("hostId"), B(h2)}, {T("name"), T("attic")}});
  const CborItem desk_and_attic =
      M({{T("signers"), A({})}, {T("hosts"), A({M({{T("hostId"), B(h1)}, {T("name"), T("desk")}}), attic})}});
  const CborItem attic_read = M({{T("hostId"), T(hex(h2))}, {T("name"), T("attic")}});
  enum class Lands {
    WhileTheCoreAnswers,  // the page's edit holds the document while "identity.get" is out
    AfterTheFirstEdit,    // it waits on the mirror's first edit, whose signature is out
  };
  struct Case {
    const char *what;
    Lands lands;
    CborArray doc_signers, doc_hosts;
    CborItem record;                    // "identity.get"
    CborMap user_filter;                // beside the hash
    CborItem user_update;
    CborItem want_signers, want_hosts;  // after that pass and the next
    size_t want_log;                    // entries of the document's log then, its genesis among them
  };
  // The log sizes follow from who may write. A renamed host gives 2: the genesis and the user's
  // edit, with the core's name never written. A host made public gives 3, because the next pass
  // adds the name. The final case gives 4: the genesis, the mirror adding the attic host, the
  // user's edit, and the next pass naming the first host.
  const Case cases[] = {
      {"an unnamed host renamed: the core's name does not replace it", Lands::WhileTheCoreAnswers, {},
       {M({{T("hostId"), B(h1)}, {T("name"), T("")}})}, desk, {{T("hosts.hostId"), B(h1)}},
       M({{T("$set"), M({{T("hosts.$.name"), T("mine")}})}}), A({}),
       A({M({{T("hostId"), T(hex(h1))}, {T("name"), T("mine")}})}), 2},
      {"an unnamed host made public: it stays public and takes the core's name", Lands::WhileTheCoreAnswers, {},
       {M({{T("hostId"), B(h1)}})}, desk, {{T("hosts.hostId"), B(h1)}},
       M({{T("$set"), M({{T("hosts.$.public"), CborItem::boolean(true)}})}}), A({}),
       A({M({{T("hostId"), T(hex(h1))}, {T("name"), T("desk")}, {T("public"), CborItem::boolean(true)}})}), 3},
      {"a host added meanwhile keeps its entry", Lands::WhileTheCoreAnswers, {}, {}, desk, {},
       M({{T("$push"), M({{T("hosts"), M({{T("hostId"), B(h1)}, {T("name"), T("phone")}})}})}}), A({}),
       A({M({{T("hostId"), T(hex(h1))}, {T("name"), T("phone")}})}), 2},
      {"a signer added meanwhile keeps its entry", Lands::WhileTheCoreAnswers, {}, {},
       M({{T("signers"), A({M({{T("signerId"), B(s1)}, {T("name"), T("core")}})})}, {T("hosts"), A({})}}), {},
       M({{T("$push"), M({{T("signers"), M({{T("signerId"), B(s1)}, {T("name"), T("phone")}})}})}}),
       A({M({{T("signerId"), T(hex(s1))}, {T("name"), T("phone")}})}), A({}), 2},
      {"a host renamed right after the pass added another: the pass names it no more", Lands::AfterTheFirstEdit, {},
       {M({{T("hostId"), B(h1)}, {T("name"), T("")}})}, desk_and_attic, {{T("hosts.hostId"), B(h1)}},
       M({{T("$set"), M({{T("hosts.$.name"), T("mine")}})}}), A({}),
       A({M({{T("hostId"), T(hex(h1))}, {T("name"), T("mine")}}), attic_read}), 3},
      {"a host made public right after the pass added another: it stays public, named by the next pass",
       Lands::AfterTheFirstEdit, {}, {M({{T("hostId"), B(h1)}})}, desk_and_attic, {{T("hosts.hostId"), B(h1)}},
       M({{T("$set"), M({{T("hosts.$.public"), CborItem::boolean(true)}})}}), A({}),
       A({attic_read, M({{T("hostId"), T(hex(h1))}, {T("name"), T("desk")}, {T("public"), CborItem::boolean(true)}})}),
       4},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const bool after_first_edit = c.lands == Lands::AfterTheFirstEdit;
    ScriptedMirror m;
    ASSERT_TRUE(m.start(c.doc_signers, c.doc_hosts));
    // Registers the endpoint that answers the document.edit request sent as the page further down.
    appbase::register_document_endpoints(m.b.server, m.b.services->store, m.b.bus);
    m.answer("identity.list", A({M({{T("uid"), B(m.uid)}, {T("privkey"), CborItem::boolean(true)}})}));
    m.answer("identity.export", M({{T("signers"), A({})}}));
    // The request on which the pass is stopped: the record it asks for, or the signature of its
    // first edit. In the second kind identity.get has to answer at once, or the pass would never
    // get as far as signing.
    const char *held = after_first_edit ? "identity.sign" : "identity.get";
    if (after_first_edit) m.answer("identity.get", c.record);
    m.core.stream(held);
    // The pass blocks on the held request, so it runs beside the test's thread, which has to send
    // the user's edit and then release it.
    DoubleReader pass(m.core, [&m] { rt::block_on(mirror_identities(m.ctx())); });
    // Without this wait the user's edit could land before the pass had read the document, and
    // there would be no conflict to test.
    ASSERT_TRUE(m.core.wait_open(held, 1));

    // The page's edit takes the document's lock and waits for the core that signs it, which
    // answers the mirror first; or it queues behind the mirror's first edit, which holds the
    // lock until its signature comes, and takes the lock as that edit commits.
    CborMap filter{{T("hash"), B(m.uid)}};
    // The extra condition picks the list element that the $ in paths such as hosts.$.name stands
    // for, so the update changes the host with that id and no other.
    filter.insert(filter.end(), c.user_filter.begin(), c.user_filter.end());
    const int64_t edit = m.b.send("document.edit", A({B(m.uid), CborItem::map(std::move(filter)), c.user_update}));
    // One deadline covers both polling loops below, so a stuck edit fails an assertion instead of
    // hanging the test.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (m.b.services->store->root_queue_count() == 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(m.b.services->store->root_queue_count(), 1u);
    {
      const std::shared_ptr<rt::AsyncMutex> queue = m.b.services->store->root_queue(*Hash::from_bytes(ByteView(m.uid)));
      // A queue for this root does not yet show whose edit is where. After the mirror's first edit
      // the mirror holds the lock, so the user's edit must be the one waiting; otherwise the
      // user's edit holds the lock itself and nobody waits.
      const size_t waiting = after_first_edit ? 1 : 0;
      while (queue->waiting() != waiting && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ASSERT_EQ(queue->waiting(), waiting);
    }
    // Released only now that the user's edit is known to be in position. The reply is a signature
    // or the record, depending on which request was held.
    m.core.answer_open(held, after_first_edit ? M({{T("sign"), B(Bytes(64, 9))}}) : c.record);
    pass.join();
    auto acked = m.b.page.final_reply(edit);
    // The user's edit must itself succeed, since a refused one would leave nothing for the mirror
    // to overwrite.
    ASSERT_TRUE(acked && acked->get("data") && acked->get("data")->is_bytes())
        << (acked ? PageSink::describe(*acked) : "no reply");

    // From here identity.get is answered at once with the same record, so the next pass can run on
    // this thread with nobody left to release it.
    m.answer("identity.get", c.record);
    rt::block_on(mirror_identities(m.ctx()));
    auto doc = rt::block_on(read_identity(m.b.rendered.db, m.uid));
    ASSERT_TRUE(doc);
    EXPECT_EQ(by_key(*doc->get("signers")), by_key(c.want_signers));
    // List order matters here, as by_key sorts only the entries inside maps. The user's rename
    // leaves the first host in its place, while in the final case the host named by the next pass
    // is expected after the attic host.
    EXPECT_EQ(by_key(*doc->get("hosts")), by_key(c.want_hosts));
    auto log = rt::block_on(m.b.services->store->persistence()->log_for_root(*Hash::from_bytes(ByteView(m.uid))));
    ASSERT_TRUE(log);
    // Checks what the lists alone cannot: a mirror edit that was written and then undone would
    // leave the same hosts and signers but a longer log.
    EXPECT_EQ(log->size(), c.want_log);
  }
}

}  // namespace
}  // namespace mirror_test
}  // namespace vorn::dashboard
