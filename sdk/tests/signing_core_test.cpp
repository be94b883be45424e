// sign and verify against a real vorn-core with an identity made by "identity.create":
// signatures checked again by PyNaCl, tampered values refused, the genesis check, and a store
// whose create pipeline signs through the core and whose verifier checks the logged entry.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "document-store/engine/store.hpp"
#include "document-store/model/cbor.hpp"
#include "document-store/persistence/sqlite.hpp"
#include "runtime/runtime.hpp"
#include "sdk/signing.hpp"
#include "sdk/tests/support/core_app.hpp"
#include "sdk/tests/support/rpc_test_util.hpp"

namespace vorn {
namespace signing_core_test {

namespace {

using namespace test;

// Each test gets its own core process, connection and identity, so nothing one test does to the
// core can reach another.
class SignerAgainstCore : public ::testing::Test {
 protected:
  // A failed ASSERT here leaves SetUp early, and gtest then skips the test body, so the tests may
  // use app_ and id_ without checking them. The core's log is added to the message because the
  // cause is often visible only there.
  void SetUp() override {
    auto conn = core_.start_and_connect("signing-core-test");
    ASSERT_TRUE(conn) << conn.error().display() << "\n" << core_.log();
    app_ = std::make_shared<SharedApp>(std::move(*conn));

    auto made = create_identity(*app_, "Signing Test");
    ASSERT_TRUE(made) << made.error() << "\n" << core_.log();
    id_ = std::move(*made);
  }

  std::string python_verdict(const Bytes &pubkey, const Bytes &data, const Bytes &claim, const Bytes &sig) {
    // The qualifier is needed because the member of the same name hides the free function.
    return test::python_verdict(core_.dir, pubkey, data, claim, sig);
  }

  // Declared first and therefore destroyed last: the connection in app_ is released while the core
  // process object still exists.
  CoreProcess core_;
  std::shared_ptr<SharedApp> app_;
  Identity id_;
};

// Works on its own copy and leaves the caller's bytes alone. The mask selects the bit, so
// flipped(b, 31, 0x80) changes the top bit of the last byte of a hash. An index past the end
// throws through at().
Bytes flipped(Bytes b, size_t byte, uint8_t bit = 0x01) {
  b.at(byte) ^= bit;
  return b;
}

TEST_F(SignerAgainstCore, SignedValuesVerifyAndAnyFlippedBitIsRefused) {
  // The temporary bytes behind the view live until the end of the full expression, which is long
  // enough for the digest.
  const Hash h = sha256_digest(ByteView(Bytes{'d', 'o', 'c'}));
  const Bytes claim{0xa2, 0x64, 't', 'y', 'p', 'e', 0x64, 'n', 'o', 't', 'e'};
  auto s = rt::block_on(sign(app_, id_.uid, h.to_bytes(), claim));
  ASSERT_TRUE(s) << s.error() << "\n" << core_.log();
  EXPECT_EQ(s->uid, id_.uid);
  ASSERT_TRUE(s->signer_id);
  EXPECT_EQ(*s->signer_id, *id_.signed0.signer_id);
  EXPECT_EQ(s->sign.size(), 64u);
  EXPECT_EQ(s->algo, "ed25519");
  EXPECT_EQ(s->claim, claim);
  EXPECT_EQ(python_verdict(id_.pubkey, h.to_bytes(), claim, s->sign), "valid\n");

  Signature bad_sign = *s;
  // One bit changes and the length stays 64, so a refusal cannot be put down to a malformed
  // signature.
  bad_sign.sign = flipped(s->sign, 17, 0x40);
  struct Case {
    const char *name;
    Hash hash;
    Signature signature;
    // Passed to verify separately from the copy inside the signature, so a row can change it
    // alone.
    Bytes claim;
    bool want;
  };
  // The first row is the control; each of the others changes a single input, so its refusal has
  // one possible cause.
  const Case cases[] = {
      {"as signed", h, *s, claim, true},
      {"one bit of the hash", *Hash::from_bytes(ByteView(flipped(h.to_bytes(), 31, 0x80))), *s, claim, false},
      {"one bit of the signature", h, bad_sign, claim, false},
      {"one bit of the claim", h, *s, flipped(claim, 0), false},
  };
  for (const Case &c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(rt::block_on(verify(app_, c.hash, c.signature, c.claim, {})), c.want) << c.name;
    // A failed call also yields false, but it writes a log line. The empty log shows that the core
    // really judged the signature.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.name;
  }

  // Without its signer id the core cannot pick a key and refuses the call.
  Signature anonymous = *s;
  anonymous.signer_id.reset();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(rt::block_on(verify(app_, h, anonymous, claim, {})));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[vorn-verifier] verify failed: identity.verify: rpc error 345: Invalid signerId: expected Buffer(32).\n");
}

TEST_F(SignerAgainstCore, TheGenesisOfIdentityCreateVerifies) {
  const Hash uid = *Hash::from_bytes(ByteView(id_.uid));
  // The uid of an identity is the hash of its genesis, and the calls below depend on that
  // equality.
  ASSERT_EQ(sha256_digest(ByteView(id_.genesis)), uid);
  const Bytes claim = *id_.signed0.claim;
  EXPECT_EQ(python_verdict(id_.pubkey, id_.uid, claim, id_.signed0.sign), "valid\n");

  EXPECT_TRUE(rt::block_on(verify(app_, uid, id_.signed0, claim, id_.genesis)));
  // The name is the genesis's first entry; a changed letter keeps it a well-formed document
  // whose hash no longer is the signed uid.
  const size_t letter = id_.genesis.size() > 8 ? 8 : 0;
  EXPECT_FALSE(rt::block_on(verify(app_, uid, id_.signed0, claim, flipped(id_.genesis, letter))));
  // Here the document is intact and only the signed claim differs, so the hash check alone would
  // not catch it.
  EXPECT_FALSE(rt::block_on(verify(app_, uid, id_.signed0, flipped(claim, claim.size() - 1), id_.genesis)));
}

TEST_F(SignerAgainstCore, TheStoreSignsThroughTheCoreAndItsVerifierChecksTheLog) {
  auto db = rt::block_on(SqlitePersistence::open(core_.dir + "/ds.db"));
  ASSERT_TRUE(db) << db.error().to_string();
  DocumentStore store = DocumentStore::create(*db);
  // Signer and verifier share the connection that the fixture holds. The signer has to be in place
  // before the document is created, since the entry is signed as part of that call.
  store.set_signer(std::make_shared<CoreSigner>(app_));
  store.set_verifier(std::make_shared<CoreVerifier>(app_));

  Document doc(CborMap{{T("uid"), CborItem::bytes(id_.uid)}, {T("title"), T("signed through the core")}});
  auto hash = rt::block_on(store.create_document(doc, "note", id_.uid));
  ASSERT_TRUE(hash) << hash.error().to_string() << "\n" << core_.log();

  auto entry = rt::block_on((*db)->get_log_entry(*hash));
  // Two layers are checked: the read itself succeeded, and it found an entry.
  ASSERT_TRUE(entry && *entry);
  const LogEntry &genesis = **entry;
  ASSERT_TRUE(genesis.signed_ && genesis.signed_->size() == 1);
  const Signature &s = genesis.signed_->front();
  EXPECT_EQ(s.uid, id_.uid);
  EXPECT_EQ(s.signer_id, id_.signed0.signer_id);
  EXPECT_EQ(s.sign.size(), 64u);
  ASSERT_TRUE(s.claim);
  // What the signature covers is the hash of the entry, together with the claim, and not the
  // entry's bytes.
  EXPECT_EQ(python_verdict(id_.pubkey, hash->to_bytes(), *s.claim, s.sign), "valid\n");

  auto verifier = store.verifier();
  ASSERT_TRUE(verifier);
  auto good = rt::block_on(verifier->verify(s.uid, *hash, s, *s.claim, genesis.cbor));
  ASSERT_TRUE(good) << good.error();
  EXPECT_TRUE(*good);

  Bytes tampered = flipped(genesis.cbor, genesis.cbor.size() - 1);
  // The hash is computed anew so that it matches the altered bytes. The refusal then has to come
  // from the signature, which was made over the old hash.
  const Hash tampered_hash = sha256_digest(ByteView(tampered));
  auto bad = rt::block_on(verifier->verify(s.uid, tampered_hash, s, *s.claim, tampered));
  // The verifier must return a verdict of false, not an error: the core was reachable and did
  // decide.
  ASSERT_TRUE(bad) << bad.error();
  EXPECT_FALSE(*bad);
}

}  // namespace
}  // namespace signing_core_test
}  // namespace vorn
