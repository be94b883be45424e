// Taking in signed changes with verifiers over real cores: an identity's genesis as
// "identity.create" returns it, and a note signed through one core, refused by another core
// until that one knows the signer as a contact.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "document-store/engine/store.hpp"
#include "document-store/model/cbor.hpp"
#include "document-store/persistence/sqlite.hpp"
#include "runtime/runtime.hpp"
#include "sdk/signing.hpp"
#include "sdk/tests/support/core_app.hpp"
#include "sdk/tests/support/rpc_test_util.hpp"

namespace vorn {
namespace ingest_core_test {

namespace {

using namespace test;

// A core with an admin app logged in and one identity of its own.
struct Node {
  // Members are destroyed in reverse order, so the app connection goes before the core it talks
  // to. Keep core declared first.
  CoreProcess core;
  // Shared because the signers and verifiers built in the tests hold the same logged-in app.
  std::shared_ptr<SharedApp> app;
  Identity id;

  // Returns void because the ASSERT macros need it. A failed one leaves only this method, so
  // callers wrap it in ASSERT_NO_FATAL_FAILURE to stop as well.
  void start(const std::string &name) {
    auto conn = core.start_and_connect("ingest-core-test");
    ASSERT_TRUE(conn) << conn.error().display() << "\n" << core.log();
    app = std::make_shared<SharedApp>(std::move(*conn));
    auto made = create_identity(*app, name);
    ASSERT_TRUE(made) << made.error() << "\n" << core.log();
    id = std::move(*made);
  }

  // A store on files in the core's directory.
  DocumentStore store(const std::string &file) {
    auto db = rt::block_on(SqlitePersistence::open(core.dir + "/" + file));
    EXPECT_TRUE(db) << db.error().to_string();
    return DocumentStore::create(*db);
  }

  // Two layers can fail: reaching the app at all, and the core's answer to the call. Both are
  // flattened into one string, and the second is prefixed with the operation so that a failed test
  // names it.
  Result<CborItem, std::string> call(const std::string &op, CborItem args) {
    auto r = app->with([&](AppConnection &c) { return rpc_call(c.client(), op, std::move(args)); });
    if (!r) return fail(r.error());
    if (!*r) return fail(op + ": " + r->error().display());
    return r->value();
  }
};

// Turns kind and reason into one string, so a single comparison checks both and a failure prints
// the actual reason. The last return is reached only for a value outside the enum.
std::string describe(const Result<InjectOutcome, StoreError> &r) {
  if (!r) return "error: " + r.error().to_string();
  switch (r->kind) {
    case InjectOutcome::Kind::Applied: return "Applied";
    case InjectOutcome::Kind::Duplicate: return "Duplicate";
    case InjectOutcome::Kind::Rejected: return "Rejected: " + r->reason;
    case InjectOutcome::Kind::Waiting: return "Waiting: " + r->reason;
  }
  return "?";
}

// Gives each test two separate cores with one identity each. Neither has been told about the
// other's identity, which the contact test relies on.
class IngestOnCores : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(x_.start("Xavier"));
    ASSERT_NO_FATAL_FAILURE(y_.start("Yolanda"));
  }
  Node x_, y_;
};

// Builds the edit by hand from what the core returned for the identity, then checks that it is
// stored, recognised when repeated, and refused once its bytes change.
TEST_F(IngestOnCores, AnIdentitysGenesisEntersUnderItsUid) {
  DocumentStore store = x_.store("ds.db");
  store.set_verifier(std::make_shared<CoreVerifier>(x_.app));

  SignedEdit genesis;
  genesis.data = x_.id.genesis;
  genesis.hash = sha256_digest(ByteView(genesis.data));
  genesis.time = now_millis();
  // Constructs a list of exactly one signature; the 1 is the element count, not a key or an index.
  genesis.signed_.emplace(1, x_.id.signed0);
  EXPECT_EQ(describe(rt::block_on(store.inject(genesis, x_.id.uid))), "Applied") << x_.core.log();

  // The identity's uid doubles as the hash under which both the document and its log entry are
  // looked up.
  const Hash uid = *Hash::from_bytes(ByteView(x_.id.uid));
  auto stored = rt::block_on(store.persistence()->get_document(uid));
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->luid, x_.id.uid);
  EXPECT_EQ(doc_type((*stored)->doc), "identity");
  auto entry = rt::block_on(store.persistence()->get_log_entry(uid));
  ASSERT_TRUE(entry && *entry);
  EXPECT_EQ((*entry)->signed_, genesis.signed_);
  EXPECT_EQ(describe(rt::block_on(store.inject(genesis, x_.id.uid))), "Duplicate");

  // The same genesis with a changed name is another document that the signature does not cover.
  SignedEdit renamed = genesis;
  // Flips one bit and keeps the length. The hash is then recomputed to match the new bytes, so the
  // edit agrees with itself and the old signature is the only thing left to refuse.
  renamed.data.at(8) ^= 0x01;
  renamed.hash = sha256_digest(ByteView(renamed.data));
  EXPECT_EQ(describe(rt::block_on(store.inject(renamed, x_.id.uid))), "Rejected: invalid signature");
}

TEST_F(IngestOnCores, ANoteSignedThroughOneCoreEntersAnotherOnceItsSignerIsAContact) {
  DocumentStore origin = x_.store("origin.db");
  origin.set_signer(std::make_shared<CoreSigner>(x_.app));
  Document doc(CborMap{{T("uid"), CborItem::bytes(x_.id.uid)}, {T("title"), T("from x")}});
  auto hash = rt::block_on(origin.create_document(doc, "note", x_.id.uid));
  ASSERT_TRUE(hash) << hash.error().to_string() << "\n" << x_.core.log();
  auto entry = rt::block_on(origin.persistence()->get_log_entry(*hash));
  ASSERT_TRUE(entry && *entry);
  // Turns the stored log entry back into an edit that another store can take in, with its
  // signature and claim.
  const SignedEdit note = clone_log_entry(**entry);
  ASSERT_TRUE(note.signed_ && note.signed_->size() == 1);
  const Signature &sig = note.signed_->front();
  ASSERT_TRUE(sig.claim);
  // Checks the signature against the signer's public key and the document hash apart from the
  // stores. The refusal that follows can then be put down to the unknown signer and not to a bad
  // signature.
  EXPECT_EQ(python_verdict(x_.core.dir, x_.id.pubkey, hash->to_bytes(), *sig.claim, sig.sign), "valid\n");

  DocumentStore store = y_.store("ds.db");
  store.set_verifier(std::make_shared<CoreVerifier>(y_.app));
  // An unknown signer gives the same verdict as a wrong signature. The refusal must also not
  // stick, because the same note is offered to the same store again below.
  EXPECT_EQ(describe(rt::block_on(store.inject(note, y_.id.uid))), "Rejected: invalid signature");

  auto exported = x_.call("identity.export", A({CborItem::bytes(x_.id.uid)}));
  ASSERT_TRUE(exported) << exported.error();
  // The exported item is encoded again and passed as one byte string, not as a nested structure.
  auto imported = y_.call("identity.contact.import", A({CborItem::bytes(encode_cbor(*exported))}));
  ASSERT_TRUE(imported) << imported.error() << "\n" << y_.core.log();

  // Nothing about the note or the store has changed since the refusal; the new contact in the
  // second core alone turns the verdict.
  EXPECT_EQ(describe(rt::block_on(store.inject(note, y_.id.uid))), "Applied") << y_.core.log();
  auto stored = rt::block_on(store.get(*hash));
  ASSERT_TRUE(stored && *stored);
  ASSERT_NE(get_field(**stored, "title"), nullptr);
  EXPECT_EQ(*get_field(**stored, "title"), T("from x"));
}

}  // namespace
}  // namespace ingest_core_test
}  // namespace vorn
