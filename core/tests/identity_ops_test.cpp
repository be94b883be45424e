/* The identity operations against a running vorn-core: grants and signing checked with PyNaCl,
 * claims that are used or refused, the verification bridge through an admin app, genesis checks,
 * signers, reading and changing identities, and every argument error answered. */
#include <gtest/gtest.h>

#include <sodium.h>
#include <sys/stat.h>

#include <functional>

#include "core/identity_ops.h"
#include "core/tests/identity_helpers.h"
#include "core/tests/ops_helpers.h"

namespace identity_ops_test {

namespace {

using namespace opstest;

using idtest::verify_independently;

// Goes through identity.export because the caller needs the raw public key, and takes the key of
// the first signer only, so it fits identities that sign with signer 0. A reply without that path
// is not caught here, which is why the signing test checks for 32 bytes itself.
Bytes pubkey_of(Conn &admin, const Bytes &uid) {
  Bytes doc = call(admin, "identity.export", Array({Blob(uid)}));
  return bytes_at(doc, "data.signers.0.pubkey");
}

// Consecutive byte values that wrap at 256: seq(5, 9) is 9, 10, 11, 12, 13, and seq(512, 3) runs
// from 3 to 255 and then goes on from 0. Different start values give buffers that cannot be
// mistaken for one another in a reply.
Bytes seq(size_t n, uint8_t start = 1) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = (uint8_t)(start + i);
  return b;
}

// Walks one grant through its life: refused, granted, used for signing, revoked, refused again.
// Signatures are checked twice, by a separate implementation and by identity.verify, so a mistake
// shared by the core's own sign and verify would still show.
TEST(IdentitySign, GrantedAppSignsAndPyNaClAgrees) {
  OpsCore core;
  Conn admin = core.app("dash", true);
  Conn plain = core.app("plain", false);
  // Subscribed before the grant is made, so that the signal sent for it has somewhere to arrive.
  uint64_t sub = subscribe(plain);
  Bytes uid = create_identity(admin, "alice");
  Bytes data = seq(48);

  // The identity exists already, so the 403 can only come from the absent grant.
  EXPECT_EQ(error_of(call(plain, "identity.sign", Array({Blob(uid), Blob(data), Blob({})}))),
            "403 \"Identity not granted\"");
  Bytes granted = call(admin, "app.grantIdentity", Array({Blob(vsid_of("plain")), Blob(uid)}));
  EXPECT_EQ(at(granted, "data"), "true") << diag(granted);
  auto signal = next_signal(plain, sub);
  ASSERT_TRUE(signal) << "the granted app is told";
  // The signal carries nothing but the word "identity"; an app has to ask again to learn what
  // changed.
  EXPECT_EQ(at(*signal, "data"), "[_ \"identity\"]");

  Bytes pubkey = pubkey_of(admin, uid);
  ASSERT_EQ(pubkey.size(), 32u);
  // The claim is a function and not a ready item, so each request is built from an item of its
  // own. The lambdas capture nothing, which is what lets them convert to plain function pointers.
  struct Case {
    const char *what;
    cbor_item_t *(*claim)();
    Bytes claim_bytes;  // what the signature must cover
  };
  // Empty and null both stand for no claim, so their signature must cover the data alone. 5 and
  // 512 bytes are the smallest and largest claims accepted; the next test refuses 4 and 513.
  const Case cases[] = {
      {"empty claim", [] { return Blob({}); }, {}},
      {"null claim", [] { return Null(); }, {}},
      {"five bytes", [] { return Blob(seq(5, 9)); }, seq(5, 9)},
      {"512 bytes", [] { return Blob(seq(512, 3)); }, seq(512, 3)},
  };
  for (const Case &c : cases) {
    Bytes r = call(plain, "identity.sign", Array({Blob(uid), Blob(data), c.claim()}));
    Bytes sign = bytes_at(r, "data.sign");
    // This has to stop the test and not just record a failure: byte 40 of a copy of this signature
    // is changed below, which would write outside a shorter buffer.
    ASSERT_EQ(sign.size(), 64u) << c.what << ": " << diag(r);
    EXPECT_EQ(bytes_at(r, "data.uid"), uid) << c.what;
    Bytes signer_id = bytes_at(r, "data.signerId");
    EXPECT_EQ(verify_independently(pubkey, data, c.claim_bytes, sign), "valid\n") << c.what;

    // The core's own check agrees, and one flipped byte anywhere makes it false.
    Bytes bad_data = data, bad_sign = sign;
    // One bit changes in each copy: data byte 7 goes from 8 to 9, and signature byte 40 loses or
    // gains its top bit. Lengths stay the same, so the requests are still well formed and the
    // answer must be false, not an error.
    bad_data[7] ^= 1;
    bad_sign[40] ^= 0x80;
    // The null case is verified with an empty blob, which also shows that a signature made with
    // null and one made with an empty claim are the same thing to the verifier.
    auto claim_arg = [&] { return c.claim_bytes.empty() ? Blob({}) : Blob(c.claim_bytes); };
    Bytes ok = call(plain, "identity.verify", Array({Blob(uid), Blob(data), Blob(sign), Blob(signer_id), claim_arg()}));
    EXPECT_EQ(at(ok, "data"), "true") << c.what << ": " << diag(ok);
    Bytes flipped_data =
        call(plain, "identity.verify", Array({Blob(uid), Blob(bad_data), Blob(sign), Blob(signer_id), claim_arg()}));
    EXPECT_EQ(at(flipped_data, "data"), "false") << c.what;
    Bytes flipped_sign =
        call(plain, "identity.verify", Array({Blob(uid), Blob(data), Blob(bad_sign), Blob(signer_id), claim_arg()}));
    EXPECT_EQ(at(flipped_sign, "data"), "false") << c.what;
    if (!c.claim_bytes.empty()) {
      // Only the content differs, for example 9 becomes 8 in the five-byte claim. The length stays
      // in range, so the request passes the size check and fails on the signature itself.
      Bytes other = c.claim_bytes;
      other[0] ^= 1;
      Bytes wrong_claim =
          call(plain, "identity.verify", Array({Blob(uid), Blob(data), Blob(sign), Blob(signer_id), Blob(other)}));
      EXPECT_EQ(at(wrong_claim, "data"), "false") << c.what;
    }
  }

  // With no claim element at all the signature covers the data alone.
  Bytes bare = call(plain, "identity.sign", Array({Blob(uid), Blob(data)}));
  EXPECT_EQ(verify_independently(pubkey, data, {}, bytes_at(bare, "data.sign")), "valid\n") << diag(bare);

  // Revoked again, the identity is refused once more.
  call(admin, "app.revokeIdentity", Array({Blob(vsid_of("plain")), Blob(uid)}));
  // The same request as at the start of the test. Revoking must take effect on a connection that
  // was already open and had signed successfully.
  EXPECT_EQ(error_of(call(plain, "identity.sign", Array({Blob(uid), Blob(data), Blob({})}))),
            "403 \"Identity not granted\"");
}

// A claim that would not be used is refused instead of being silently left out of the signature.
TEST(IdentitySign, ClaimsThatWouldBeIgnoredAreRefused) {
  OpsCore core;
  Conn admin = core.app("dash", true);
  Bytes uid = create_identity(admin, "alice");
  Bytes data = seq(32);
  // A good signature made without a claim. With it, the refusals of identity.verify below can only
  // be about the claim, and it serves again for the request without a claim element.
  Bytes r = call(admin, "identity.sign", Array({Blob(uid), Blob(data), Blob({})}));
  Bytes sign = bytes_at(r, "data.sign"), signer_id = bytes_at(r, "data.signerId");
  ASSERT_EQ(sign.size(), 64u);

  struct Case {
    const char *what;
    cbor_item_t *(*claim)();
    const char *error;
  };
  // Four and 513 bytes lie just outside the accepted range of 5 to 512. Wrong types get a message
  // of their own, and an array is refused even though the blob inside it has a fitting length.
  const Case cases[] = {
      {"one byte", [] { return Blob(seq(1)); }, "345 \"Claim too large or too small.\""},
      {"four bytes", [] { return Blob(seq(4)); }, "345 \"Claim too large or too small.\""},
      {"513 bytes", [] { return Blob(seq(513)); }, "345 \"Claim too large or too small.\""},
      {"a text", [] { return Text("intent"); }, "345 \"Invalid claim: expected Buffer.\""},
      {"an integer", [] { return Uint(7); }, "345 \"Invalid claim: expected Buffer.\""},
      {"an array", [] { return Array({Blob(seq(8))}); }, "345 \"Invalid claim: expected Buffer.\""},
  };
  for (const Case &c : cases) {
    // Signing and verifying must refuse the same claims with the same error. If verify dropped an
    // unusable claim, it would answer true here, because the signature was made without one.
    EXPECT_EQ(error_of(call(admin, "identity.sign", Array({Blob(uid), Blob(data), c.claim()}))), c.error)
        << "sign, " << c.what;
    EXPECT_EQ(error_of(call(admin, "identity.verify",
                            Array({Blob(uid), Blob(data), Blob(sign), Blob(signer_id), c.claim()}))),
              c.error)
        << "verify, " << c.what;
  }
  // Without a claim element at all the signature made without a claim still verifies.
  Bytes absent = call(admin, "identity.verify", Array({Blob(uid), Blob(data), Blob(sign), Blob(signer_id)}));
  EXPECT_EQ(at(absent, "data"), "true") << diag(absent);
}

// ---- the verification bridge ----

struct Bridge : ::testing::Test {
  // Members are built in the order they are declared and destroyed in reverse, so the core is
  // running before the connections below are opened and outlives them.
  OpsCore core;
  // Logged in but never subscribed in these tests, so it does not count as somebody who could
  // answer a relayed check. It can still send identity.verify.response.
  Conn admin = core.app("dash", true);
  Conn plain = core.app("plain", false);
  Bytes uid = seq(32, 0x40);  // no such identity in the core
  // The fields start at different values (data at 1, signature at 0x80, signer id at 0x20, uid at
  // 0x40), so a relay that mixed them up would fail the comparisons.
  Bytes data = seq(40);
  Bytes sign = seq(64, 0x80);
  Bytes signer_id = seq(32, 0x20);

  // Sends the request without waiting and returns its id, since the reply may come only after
  // another app has acted. The caller collects it later with reply_to and that id.
  uint64_t ask(Conn &c, cbor_item_t *claim) {
    uint64_t id = next_id();
    c.send_frame(request("identity.verify", id, Array({Blob(uid), Blob(data), Blob(sign), Blob(signer_id), claim})));
    return id;
  }
};

// Follows one check all the way round: the plain app asks, the core relays it as a signal to a
// subscribed admin, the admin responds with the id from the signal, and the core answers the
// original request.
TEST_F(Bridge, AnAdminAnswersForTheCore) {
  Conn watcher = core.app("watcher", true);
  uint64_t sub = subscribe(watcher);
  uint64_t asked = ask(plain, Blob(seq(6, 0x70)));
  auto request_signal = next_signal(watcher, sub, 5000, "identity.verify.request");
  ASSERT_TRUE(request_signal) << core.proc.log();
  EXPECT_EQ(at(*request_signal, "data.0"), "\"identity.verify.request\"");
  EXPECT_EQ(bytes_at(*request_signal, "data.1.uid"), uid);
  // The data is 40 bytes long on purpose: the relayed hash must be its first 32 bytes, 1 to 32,
  // neither the whole data nor a digest of it.
  EXPECT_EQ(bytes_at(*request_signal, "data.1.hash"), Bytes(data.begin(), data.begin() + 32));
  EXPECT_EQ(bytes_at(*request_signal, "data.1.sign"), sign);
  EXPECT_EQ(bytes_at(*request_signal, "data.1.signerId"), signer_id);
  EXPECT_EQ(bytes_at(*request_signal, "data.1.claim"), seq(6, 0x70));
  // The relayed check has an id that is read from the signal, separate from the request id the
  // asker holds. The admin answers with this one, the asker waits on the other.
  std::string id = at(*request_signal, "data.1.id");

  // The asker has no answer until the admin responds.
  EXPECT_FALSE(plain.reply_to(asked, 300));
  // Adding 2^32 leaves the low 32 bits unchanged, so an id of 1 becomes 4294967297. A comparison
  // that cut ids to 32 bits would accept it. The refused response must also leave the check
  // waiting, as the next call still answers it.
  EXPECT_EQ(error_of(call(watcher, "identity.verify.response", Array({Uint(std::stoull(id) + (1ull << 32)), Bool(true)}))),
            "404 \"Verify request not found\"");
  Bytes resp = call(watcher, "identity.verify.response", Array({Uint(std::stoull(id)), Bool(true)}));
  EXPECT_EQ(at(resp, "data"), "true") << diag(resp);
  auto answer = plain.reply_to(asked);
  ASSERT_TRUE(answer);
  EXPECT_EQ(at(*answer, "data"), "true") << diag(*answer);

  // The first response used the check up, so a second one finds nothing, even with the opposite
  // verdict.
  Bytes again = call(watcher, "identity.verify.response", Array({Uint(std::stoull(id)), Bool(false)}));
  EXPECT_EQ(error_of(again), "404 \"Verify request not found\"");

  // A false answer travels the same way, and a request without a claim carries none.
  uint64_t second = ask(plain, Blob({}));
  auto sig2 = next_signal(watcher, sub, 5000, "identity.verify.request");
  ASSERT_TRUE(sig2);
  // An empty claim is relayed as an absent key and not as an empty byte string, so the admin sees
  // the same as for no claim.
  EXPECT_EQ(at(*sig2, "data.1.claim"), "<none>");
  call(watcher, "identity.verify.response", Array({Uint(std::stoull(at(*sig2, "data.1.id"))), Bool(false)}));
  auto answer2 = plain.reply_to(second);
  ASSERT_TRUE(answer2);
  EXPECT_EQ(at(*answer2, "data"), "false");
}

// Null is a third answer beside true and false: the signature was not judged at all. It must come
// at once, because with no listener there is nobody whose response could end the wait.
TEST_F(Bridge, WithoutASubscribedAdminTheAnswerIsNullAtOnce) {
  // The admin app is logged in but not subscribed.
  uint64_t asked = ask(plain, Blob({}));
  auto answer = plain.reply_to(asked, 2000);
  ASSERT_TRUE(answer) << "answered at once";
  EXPECT_EQ(at(*answer, "data"), "null") << diag(*answer);
  Bytes resp = call(admin, "identity.verify.response", Array({Uint(1), Bool(true)}));
  EXPECT_EQ(error_of(resp), "404 \"Verify request not found\"") << "nothing was left pending";
}

// A pending check ends with the request that asked for it: nothing is left for a late answer.
TEST_F(Bridge, AskerThatCancelsOrLeavesLeavesNothingBehind) {
  Conn watcher = core.app("watcher", true);
  uint64_t sub = subscribe(watcher);
  // The two ways a request can end before its answer: the asker cancels it, or its connection goes
  // away.
  struct Case {
    const char *what;
    bool disconnect;
  };
  // Both cases run on one core with an asker app each, so the second also shows that the first
  // left the bridge working.
  for (const Case &c : {Case{"cancel", false}, Case{"disconnect", true}}) {
    Conn asker = core.app(std::string("asker-") + c.what, false);
    uint64_t asked = ask(asker, Blob({}));
    auto request_signal = next_signal(watcher, sub, 5000, "identity.verify.request");
    ASSERT_TRUE(request_signal) << c.what;
    uint64_t id = std::stoull(at(*request_signal, "data.1.id"));
    if (c.disconnect) {
      // The connection is dropped without any goodbye. The descriptor is then set to -1 so this
      // object does not touch the old number again.
      close(asker.fd);
      asker.fd = -1;
      // The core notices the closed connection on its next pass.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    } else {
      // An "end" with the request's id cancels it, and the core confirms with "fin". Waiting for
      // that matters, since the late response travels on another connection and could otherwise be
      // handled before the cancel.
      asker.send_frame(encode(Map({{"end", Uint(asked)}})));
      auto fin = asker.reply_to(asked);
      ASSERT_TRUE(fin) << c.what;
      EXPECT_EQ(at(*fin, "fin"), std::to_string(asked));
    }
    Bytes late = call(watcher, "identity.verify.response", Array({Uint(id), Bool(true)}));
    EXPECT_EQ(error_of(late), "404 \"Verify request not found\"") << c.what;
  }
  // A late answer for a connection that is gone must not take the process down.
  EXPECT_TRUE(core.proc.alive());
}

// Fills the places of one app exactly, then shows that one more is refused, that another app is
// unaffected, and that a response makes room again.
TEST_F(Bridge, EachAppHasABoundedNumberWaiting) {
  Conn watcher = core.app("watcher", true);
  uint64_t sub = subscribe(watcher);
  std::vector<uint64_t> asked;
  std::vector<std::string> ids;
  for (int i = 0; i < IDENTITY_VERIFY_PENDING_PER_APP; i++) {
    asked.push_back(ask(plain, Blob({})));
    // Each signal is awaited before the next question is sent, so ids[i] belongs to asked[i]. The
    // response to ids[0] below relies on that pairing.
    auto s = next_signal(watcher, sub, 5000, "identity.verify.request");
    ASSERT_TRUE(s) << i;
    ids.push_back(at(*s, "data.1.id"));
  }
  // One check above the limit. It gets an error immediately instead of waiting for a place.
  auto refused = plain.reply_to(ask(plain, Blob({})));
  ASSERT_TRUE(refused);
  EXPECT_EQ(error_of(*refused), "400 \"Too many pending verifications\"");
  EXPECT_FALSE(next_signal(watcher, sub, 300, "identity.verify.request")) << "the refused one is not relayed";

  // Other apps have places of their own; an answered check frees one.
  Conn other = core.app("other", false);
  ask(other, Blob({}));
  EXPECT_TRUE(next_signal(watcher, sub, 5000, "identity.verify.request"));
  call(watcher, "identity.verify.response", Array({Uint(std::stoull(ids[0])), Bool(true)}));
  auto answered = plain.reply_to(asked[0]);
  ASSERT_TRUE(answered);
  EXPECT_EQ(at(*answered, "data"), "true");
  // Being relayed is the proof that this check was accepted: the response to the first one brought
  // the app back to one below the limit.
  ask(plain, Blob({}));
  EXPECT_TRUE(next_signal(watcher, sub, 5000, "identity.verify.request"));
}

// Checks nobody can answer any more are answered with null, as when no admin was listening.
TEST_F(Bridge, WaitingChecksAreAnsweredWhenTheLastAdminStopsListening) {
  // The two admins stop listening in different ways, the first by ending its subscription while
  // staying connected, the second by losing its connection. Only when the second goes is nobody
  // left.
  Conn first = core.app("first", true), second = core.app("second", true);
  uint64_t first_sub = subscribe(first), second_sub = subscribe(second);
  // Two checks wait at the same time, so the release must reach every waiting check and not just
  // the first it finds.
  uint64_t a = ask(plain, Blob({})), b = ask(plain, Blob({}));
  auto request_signal = next_signal(second, second_sub, 5000, "identity.verify.request");
  ASSERT_TRUE(request_signal);
  std::string id = at(*request_signal, "data.1.id");

  // One admin still listens: the checks wait for it.
  first.send_frame(encode(Map({{"end", Uint(first_sub)}})));
  EXPECT_FALSE(plain.reply_to(a, 300));

  close(second.fd);
  second.fd = -1;
  // Both replies are collected on the same connection by request id. Null tells the asker that
  // nobody judged the signature, where false would claim that it is wrong.
  for (uint64_t asked : {a, b}) {
    auto answer = plain.reply_to(asked, 5000);
    ASSERT_TRUE(answer) << asked;
    EXPECT_EQ(at(*answer, "data"), "null") << diag(*answer);
  }
  // The null answer ended the check, so its id is no longer known. The admin asking here was never
  // a subscriber, and its response is judged by the id alone.
  EXPECT_EQ(error_of(call(admin, "identity.verify.response", Array({Uint(std::stoull(id)), Bool(true)}))),
            "404 \"Verify request not found\"");
  EXPECT_TRUE(core.proc.alive());
}

// ---- genesis ----

TEST(IdentityGenesis, AGenesisFromCreateVerifies) {
  OpsCore core;
  Conn admin = core.app("dash", true);
  Conn plain = core.app("plain", false);
  Bytes created;
  // The third argument receives the whole create reply, which holds the genesis bytes and the
  // signature with its claim that are needed below.
  create_identity(admin, "genesis-owner", &created);
  Bytes data = bytes_at(created, "data.data");
  Bytes sign = bytes_at(created, "data.signed.0.sign");
  Bytes claim = bytes_at(created, "data.signed.0.claim");
  ASSERT_FALSE(data.empty());
  // No uid or key is passed: the public key comes from the signers inside the genesis document
  // itself. The plain app has no grant, and none is needed for this check.
  Bytes ok = call(plain, "identity.verifyGenesis", Array({Blob(data), Blob(sign), Blob(claim)}));
  EXPECT_EQ(at(ok, "data"), "true") << diag(ok);

  // One bit is changed in the signature and, separately, one in the last byte of the claim. Both
  // requests stay well formed, so they must be answered with false and not with an error.
  Bytes bad_sign = sign, bad_claim = claim;
  bad_sign[5] ^= 1;
  bad_claim[bad_claim.size() - 1] ^= 1;
  EXPECT_EQ(at(call(plain, "identity.verifyGenesis", Array({Blob(data), Blob(bad_sign), Blob(claim)})), "data"),
            "false");
  EXPECT_EQ(at(call(plain, "identity.verifyGenesis", Array({Blob(data), Blob(sign), Blob(bad_claim)})), "data"),
            "false");

  // The same check through the raw op: the hash is the uid.
  Bytes uid = bytes_at(created, "data.uid");
  Bytes pubkey = pubkey_of(admin, uid);
  // Here the caller supplies the key and the hash directly. The uid fits as the hash because it is
  // the SHA-256 of the genesis bytes, so both operations check the same signature.
  Bytes raw = call(admin, "identity.verifyRaw", Array({Blob(pubkey), Blob(uid), Blob(sign), Blob(claim)}));
  EXPECT_EQ(at(raw, "data"), "true") << diag(raw);
}

TEST(IdentityGenesis, MalformedGenesisDocuments) {
  OpsCore core;
  Conn admin = core.app("dash", true);
  // The signature has the right length and the claim an accepted one, so each error below can only
  // come from the document.
  Bytes sign(64, 1), claim = seq(8);
  // Each document breaks one step of the path from the signers array to the first signer to its
  // key, in the order in which the key is looked up. They are encoded by hand because no real
  // create would produce them.
  idtest::Enc no_signers, not_array, not_map, no_pubkey, short_pubkey, prefixed;
  no_signers.map(1).text("name").text("x");
  not_array.map(1).text("signers").text("x");
  not_map.map(1).text("signers").array(1).uint(3);
  no_pubkey.map(1).text("signers").array(1).map(1).text("signerId").bytes(Bytes(32, 2));
  short_pubkey.map(1).text("signers").array(1).map(1).text("pubkey").bytes(Bytes(31, 2));
  // The key stands second in the signer's map, so the search has to go past "name" to find it.
  prefixed.map(1).text("signers").array(1).map(2).text("name").text("n").text("pubkeyEd25519").bytes(Bytes(32, 2));
  struct Case {
    const char *what;
    Bytes data;
    const char *expect;
  };
  // A public key of 31 bytes counts as no key at all. Bytes that are not CBOR get the same answer
  // as a document without signers: 0xff is a break code with nothing open to end.
  const Case cases[] = {
      {"no signers", no_signers.b, "345 \"Genesis missing signers array.\""},
      {"signers not an array", not_array.b, "345 \"signers is not an array.\""},
      {"first signer not a map", not_map.b, "345 \"signers[0] is not a map.\""},
      {"no pubkey", no_pubkey.b, "345 \"No pubkey found in genesis signers.\""},
      {"31-byte pubkey", short_pubkey.b, "345 \"No pubkey found in genesis signers.\""},
      {"not CBOR at all", Bytes{0xff, 0x00}, "345 \"Genesis missing signers array.\""},
  };
  for (const Case &c : cases)
    EXPECT_EQ(error_of(call(admin, "identity.verifyGenesis", Array({Blob(c.data), Blob(sign), Blob(claim)}))),
              c.expect)
        << c.what;
  // A key that only begins with "pubkey" is the key: the answer is a plain false for a wrong signature.
  Bytes r = call(admin, "identity.verifyGenesis", Array({Blob(prefixed.b), Blob(sign), Blob(claim)}));
  EXPECT_EQ(at(r, "data"), "false") << diag(r);
}

// ---- signers ----

TEST(IdentitySigners, CreateAddRemove) {
  OpsCore core;
  Conn admin = core.app("dash", true);
  Conn watcher = core.app("watcher", true);
  uint64_t sub = subscribe(watcher);
  Bytes uid = create_identity(admin, "alice");
  // Taken off the queue here, so that each later wait sees the signal of its own change and not
  // this older one.
  ASSERT_TRUE(next_signal(watcher, sub, 5000, "identity"));  // the create

  // With create the caller gives only a name and gets the new public key back. With add, further
  // down, the caller brings a public key of its own.
  Bytes created = call(admin, "identity.signer.create", Array({Blob(uid), Text("laptop")}));
  Bytes pub2 = bytes_at(created, "data.pubkey");
  ASSERT_EQ(pub2.size(), 32u) << diag(created);
  ASSERT_TRUE(next_signal(watcher, sub, 5000, "identity"));

  Bytes remote = seq(32, 0x33);
  Bytes added = call(admin, "identity.signer.add", Array({Blob(uid), Blob(remote), Text("phone")}));
  EXPECT_EQ(at(added, "data"), "{_ \"added\":true}") << diag(added);
  ASSERT_TRUE(next_signal(watcher, sub, 5000, "identity"));
  // The same key sent again, this time without a name, is recognised as a duplicate: the answer is
  // a plain false in "added", not an error, and the stored name "phone" stays.
  Bytes again = call(admin, "identity.signer.add", Array({Blob(uid), Blob(remote)}));
  EXPECT_EQ(at(again, "data"), "{_ \"added\":false}");
  EXPECT_FALSE(next_signal(watcher, sub, 300)) << "an unchanged identity is not signalled";

  Bytes got = call(admin, "identity.get", Array({Blob(uid)}));
  EXPECT_EQ(at(got, "data.signers.1.name"), "\"laptop\"") << diag(got);
  EXPECT_EQ(at(got, "data.signers.2.name"), "\"phone\"");
  // Index 0 is the signer made with the identity, 1 the laptop, 2 the phone. An entry at 3 would
  // mean the repeated add had stored the key twice.
  EXPECT_EQ(at(got, "data.signers.3"), "<none>");

  // Signing keeps using the first signer with a private key.
  Bytes signed_reply = call(admin, "identity.sign", Array({Blob(uid), Blob(seq(32)), Blob({})}));
  EXPECT_EQ(bytes_at(signed_reply, "data.signerId"), bytes_at(got, "data.signers.0.signerId"));

  EXPECT_EQ(error_of(call(admin, "identity.signer.remove", Array({Blob(uid), Blob(seq(32))}))),
            "404 \"Signer not found in identity\"");
  // Adding a signer returns no id, so it has to be read back from the identity before the signer
  // can be removed.
  Bytes phone_id = bytes_at(got, "data.signers.2.signerId");
  Bytes removed = call(admin, "identity.signer.remove", Array({Blob(uid), Blob(phone_id)}));
  EXPECT_EQ(at(removed, "data"), "true") << diag(removed);
  Bytes after = call(admin, "identity.get", Array({Blob(uid)}));
  EXPECT_EQ(at(after, "data.signers.2"), "<none>") << diag(after);

  // Kept across a restart.
  core.restart();
  // The restart ended the process the old connections belonged to, so the app connects again
  // before asking.
  Conn admin2 = core.app("dash", true);
  Bytes restarted = call(admin2, "identity.get", Array({Blob(uid)}));
  EXPECT_EQ(at(restarted, "data.signers.1.name"), "\"laptop\"") << diag(restarted);
  EXPECT_EQ(at(restarted, "data.signers.2"), "<none>");
}

// ---- reading ----

TEST(IdentityRead, WhatEachAppSees) {
  // Compares the views of a plain app and an admin on the same two identities. A grant opens an
  // identity to the plain app, but signers and genesis stay visible to admins only.
  OpsCore core;
  Conn admin = core.app("dash", true);
  Conn plain = core.app("plain", false);
  Bytes alice = create_identity(admin, "alice");
  Bytes bob = create_identity(admin, "bob");

  EXPECT_EQ(at(call(plain, "identity.list"), "data"), "[_ ]") << "no grants, nothing listed";
  EXPECT_EQ(error_of(call(plain, "identity.get", Array({Blob(alice)}))), "403 \"Identity not granted\"");

  call(admin, "app.grantIdentity", Array({Blob(vsid_of("plain")), Blob(bob)}));
  Bytes listed = call(plain, "identity.list");
  // The whole text is compared, so a field added to the plain app's entry by accident fails here.
  // Alice must not appear, as only bob was granted.
  EXPECT_EQ(at(listed, "data"), "[_ {_ \"uid\":h'" + hexs(bob) + "',\"name\":\"bob\",\"privkey\":true}]");

  Bytes all = call(admin, "identity.list");
  // The admin's list keeps the order in which the identities were created.
  EXPECT_EQ(bytes_at(all, "data.0.uid"), alice) << diag(all);
  EXPECT_EQ(bytes_at(all, "data.1.uid"), bob);
  EXPECT_NE(at(all, "data.1.signers.0.signerId"), "<none>") << "admins see signers";

  Bytes plain_get = call(plain, "identity.get", Array({Blob(bob)}));
  EXPECT_EQ(at(plain_get, "data.signers"), "<none>") << diag(plain_get);
  EXPECT_EQ(at(plain_get, "data.contacts"), "[_ ]");
  EXPECT_EQ(at(plain_get, "data.hosts"), "[_ ]");
  EXPECT_EQ(at(plain_get, "data.genesis"), "<none>");
  Bytes admin_get = call(admin, "identity.get", Array({Blob(bob)}));
  EXPECT_NE(at(admin_get, "data.signers.0.signerId"), "<none>") << diag(admin_get);
  // An admin gets the genesis "identity.create" made: the very bytes the uid is the hash of.
  Bytes genesis = bytes_at(admin_get, "data.genesis");
  // Hashes the returned bytes directly: a genesis that had been decoded and encoded again could
  // differ in a byte and would no longer give the uid.
  Bytes hashed(crypto_hash_sha256_BYTES);
  crypto_hash_sha256(hashed.data(), genesis.data(), genesis.size());
  EXPECT_EQ(hashed, bob) << diag(admin_get);

  // An admin needs no grant, so an unknown uid is reported as not found. Export answers the same
  // situation with an error of its own, 343.
  EXPECT_EQ(error_of(call(admin, "identity.get", Array({Blob(seq(32))}))), "404 \"Identity not found\"");
  EXPECT_EQ(error_of(call(admin, "identity.contact.list", Array({Blob(seq(32))}))), "404 \"Identity not found\"");
  EXPECT_EQ(at(call(admin, "identity.contact.list", Array({Blob(alice)})), "data"), "[_ ]");

  Bytes exported = call(admin, "identity.export", Array({Blob(alice)}));
  EXPECT_EQ(bytes_at(exported, "data.uid"), alice) << diag(exported);
  EXPECT_EQ(error_of(call(admin, "identity.export", Array({Blob(seq(32))}))), "343 \"Failed to export identity.\"");
}

// ---- changing ----

TEST(IdentityChange, UpdateAndRemove) {
  OpsCore core;
  Conn admin = core.app("dash", true);
  Bytes uid = create_identity(admin, "alice");
  std::string db = core.dir.file("vorn_identity_db.cbor");
  // Let the own-host entry settle, then an empty update must leave the file alone.
  call(admin, "identity.get", Array({Blob(uid)}));
  std::string before = read_file(db);
  struct stat st_before {};
  // The inode number is compared as well as the content: a file replaced by a fresh one with
  // identical bytes would pass the content check but have another inode.
  stat(db.c_str(), &st_before);
  EXPECT_EQ(at(call(admin, "identity.update", Array({Blob(uid), Map({})})), "data"), "{_ \"success\":true}");
  struct stat st_after {};
  stat(db.c_str(), &st_after);
  EXPECT_EQ(st_before.st_ino, st_after.st_ino) << "not rewritten";
  EXPECT_EQ(read_file(db), before);

  std::string long_name(60, 'n');
  Bytes head = seq(32, 0x55);
  // Mixes good and bad entries. Of the six transports the integer is skipped without using a
  // place, so the four kept are the address, b, c and d, and e is left out. The text among the
  // hosts is skipped, while a host with nothing but an id is kept.
  Bytes r = call(admin, "identity.update",
                 Array({Blob(uid), Map({{"name", Text("alice two")},
                                        {"hosts", Array({Map({{"hostId", Blob(seq(32, 7))},
                                                              {"name", Text("desk")},
                                                              {"role", Text("server")},
                                                              {"public", Bool(false)},
                                                              {"transports", Array({Text("vorn://127.0.0.1:1"), Uint(5),
                                                                                    Text("b"), Text("c"), Text("d"),
                                                                                    Text("e")})}}),
                                                         Text("not a host"), Map({{"hostId", Blob(seq(32, 9))}})})},
                                        {"headHash", Blob(head)}})}));
  EXPECT_EQ(at(r, "data"), "{_ \"success\":true}") << diag(r);
  Bytes got = call(admin, "identity.get", Array({Blob(uid)}));
  EXPECT_EQ(at(got, "data.name"), "\"alice two\"");
  EXPECT_EQ(at(got, "data.hosts"),
            "[_ {_ \"hostId\":h'" + hexs(seq(32, 7)) +
                "',\"name\":\"desk\",\"role\":\"server\",\"transports\":[_ \"vorn://127.0.0.1:1\",\"b\",\"c\",\"d\"]},"
                "{_ \"hostId\":h'" + hexs(seq(32, 9)) + "'}]")
      << diag(got);
  EXPECT_EQ(bytes_at(got, "data.headHash"), head);

  // Values that do not fit are ignored; a short head hash is not stored.
  call(admin, "identity.update", Array({Blob(uid), Map({{"name", Text(long_name)}, {"headHash", Blob(seq(31))}})}));
  // The 60-character name is dropped whole and the old one stays, unlike the host texts below,
  // which are shortened. The 31-byte hash is one byte short.
  got = call(admin, "identity.get", Array({Blob(uid)}));
  EXPECT_EQ(at(got, "data.name"), "\"alice two\"");
  EXPECT_EQ(bytes_at(got, "data.headHash"), head);

  // Host texts of any length are cut to their fields between characters, never dropped: the
  // first four transports stay the first four.
  std::string e40;
  // Each character is two bytes in UTF-8, which gives 80 bytes, and an odd limit falls in the
  // middle of one.
  for (int i = 0; i < 40; i++) e40 += "\xc3\xa9";
  // A text sent in two chunks of 7 and 60 bytes, to show that the pieces are joined before the
  // length is applied. Adding a chunk takes its own reference, so cbor_move gives up the caller's
  // and the chunk is not leaked.
  cbor_item_t *chunked = cbor_new_indefinite_string();
  ASSERT_TRUE(cbor_string_add_chunk(chunked, cbor_move(Text("vorn://"))));
  ASSERT_TRUE(cbor_string_add_chunk(chunked, cbor_move(Text(std::string(60, 'c')))));
  r = call(admin, "identity.update",
           Array({Blob(uid), Map({{"hosts", Array({Map({{"hostId", Blob(seq(32, 7))},
                                                        {"name", Text(std::string(1100, 'h'))},
                                                        {"role", Text(std::string(1100, 'r'))},
                                                        {"transports", Array({Text(std::string(1100, 't')), Text("two"),
                                                                              Text(e40), chunked, Text("fifth")})}})})}})}));
  EXPECT_EQ(at(r, "data"), "{_ \"success\":true}") << diag(r);
  got = call(admin, "identity.get", Array({Blob(uid)}));
  // The limits are 47 bytes for a host's name, 15 for its role and 63 for a transport.
  EXPECT_EQ(at(got, "data.hosts.0.name"), "\"" + std::string(47, 'h') + "\"") << diag(got);
  EXPECT_EQ(at(got, "data.hosts.0.role"), "\"" + std::string(15, 'r') + "\"");
  EXPECT_EQ(at(got, "data.hosts.0.transports.0"), "\"" + std::string(63, 't') + "\"");
  EXPECT_EQ(at(got, "data.hosts.0.transports.1"), "\"two\"");
  // 63 bytes would end after the first half of the 32nd character, so the cut goes back to 62
  // bytes.
  EXPECT_EQ(at(got, "data.hosts.0.transports.2"), "\"" + e40.substr(0, 62) + "\"") << "31 whole characters";
  // The joined text has 67 bytes and is cut to 63: the 7 of the scheme and 56 of the 60 letters.
  EXPECT_EQ(at(got, "data.hosts.0.transports.3"), "\"vorn://" + std::string(56, 'c') + "\"");
  EXPECT_EQ(at(got, "data.hosts.0.transports.4"), "<none>");

  // The update names only the hosts. Name and head hash are not mentioned and must survive both
  // this update and the restart.
  call(admin, "identity.update", Array({Blob(uid), Map({{"hosts", Array({})}})}));
  core.restart();
  Conn admin2 = core.app("dash", true);
  got = call(admin2, "identity.get", Array({Blob(uid)}));
  EXPECT_EQ(at(got, "data.name"), "\"alice two\"") << "kept across a restart";
  EXPECT_EQ(bytes_at(got, "data.headHash"), head);

  Bytes removed = call(admin2, "identity.remove", Array({Blob(uid)}));
  EXPECT_EQ(at(removed, "data"), "true") << diag(removed);
  EXPECT_EQ(error_of(call(admin2, "identity.get", Array({Blob(uid)}))), "404 \"Identity not found\"");
  // Removing twice is an error, not a silent success.
  EXPECT_EQ(error_of(call(admin2, "identity.remove", Array({Blob(uid)}))), "404 \"Identity not found\"");
  EXPECT_EQ(at(call(admin2, "identity.list"), "data"), "[_ ]");
}


// ---- contacts as each app sees them ----

namespace contacts {

// An identity whose keys the test holds and the core does not. The keys come from a fixed seed, so
// every run uses the same ones, and the test can sign as this person without a second core.
struct Remote {
  std::string name;
  Bytes pubkey = Bytes(32), secret = Bytes(64), uid;
  explicit Remote(const std::string &n, uint8_t seed_byte) : name(n) {
    Bytes seed(32, seed_byte);
    crypto_sign_seed_keypair(pubkey.data(), secret.data(), seed.data());
    // Derived from the seed byte only, not from a genesis: seed 1 gives 0x5b in all 32 bytes, 2
    // gives 0x58 and 3 gives 0x59.
    uid = Bytes(32, seed_byte ^ 0x5a);
  }
  // A signer is identified by the SHA-256 of its public key, so the id can be worked out without
  // asking the core.
  Bytes signer_id() const {
    Bytes id(32);
    crypto_hash_sha256(id.data(), pubkey.data(), pubkey.size());
    return id;
  }
  Bytes document() const {
    return encode(Map({{"uid", Blob(uid)},
                       {"name", Text(name)},
                       {"signers", Array({Map({{"signerId", Blob(signer_id())}, {"pubkey", Blob(pubkey)}})})}}));
  }
  // Signs the way the core's digest is defined, computed here on its own.
  Bytes sign(const Bytes &data, const Bytes &claim) const {
    // What gets signed is the SHA-256 of the data, combined by XOR with the SHA-256 of the claim.
    // An empty claim skips the XOR altogether; hashing it would still give a non-zero value and
    // change the digest.
    Bytes digest(32), c(32), sig(64);
    crypto_hash_sha256(digest.data(), data.data(), data.size());
    if (!claim.empty()) {
      crypto_hash_sha256(c.data(), claim.data(), claim.size());
      for (int i = 0; i < 32; i++) digest[i] ^= c[i];
    }
    crypto_sign_detached(sig.data(), nullptr, digest.data(), digest.size(), secret.data());
    return sig;
  }
};

// The entry of a contact as a plain app's list shows it. The private key flag is false because the
// core was given only the public key.
std::string short_form(const Bytes &uid, const std::string &name) {
  return "{_ \"uid\":h'" + hexs(uid) + "',\"name\":\"" + name + "\",\"privkey\":false}";
}

TEST(IdentityContacts, ListsFollowGrantsAndContactFilters) {
  // Needed before the test makes keys itself. The call returns 0 the first time, 1 if the library
  // was already set up and -1 on failure.
  ASSERT_GE(sodium_init(), 0);
  OpsCore core;
  Conn admin = core.app("dash", true);
  Conn plain = core.app("plain", false);
  Bytes alice = create_identity(admin, "alice");
  const Remote carol("carol", 1), dave("dave", 2), erin("erin", 3);
  // Two steps are needed for each: import stores the identity, and only add makes it a contact of
  // alice.
  for (const Remote *r : {&carol, &dave, &erin}) {
    Bytes imported = call(admin, "identity.contact.import", Array({Blob(r->document())}));
    ASSERT_EQ(bytes_at(imported, "data.uid"), r->uid) << diag(imported);
    Bytes added = call(admin, "identity.contact.add", Array({Blob(alice), Blob(r->uid)}));
    ASSERT_EQ(at(added, "err"), "<none>") << diag(added);
  }

  Bytes listed = call(admin, "identity.contact.list", Array({Blob(alice)}));
  // The order is that of adding. Sorting by uid would put dave (0x58) and erin (0x59) before carol
  // (0x5b).
  EXPECT_EQ(at(listed, "data"), "[_ {_ \"uid\":h'" + hexs(carol.uid) + "',\"name\":\"carol\"},{_ \"uid\":h'" +
                                    hexs(dave.uid) + "',\"name\":\"dave\"},{_ \"uid\":h'" + hexs(erin.uid) +
                                    "',\"name\":\"erin\"}]");
  // Carol is known to the core, so the error is not the 404 of an unknown uid: a contact simply
  // has no contacts list of its own.
  EXPECT_EQ(error_of(call(admin, "identity.contact.list", Array({Blob(carol.uid)}))),
            "400 \"Contact identity has no contacts list\"");

  // A stored remote signer is checked by the core itself, no bridge involved.
  Bytes data = seq(32, 9), claim = seq(12, 4);
  // The plain app has no grant at this point, and verifying needs none; only signing does.
  Bytes sig = carol.sign(data, claim);
  Bytes checked =
      call(plain, "identity.verify", Array({Blob(carol.uid), Blob(data), Blob(sig), Blob(carol.signer_id()), Blob(claim)}));
  EXPECT_EQ(at(checked, "data"), "true") << diag(checked);
  Bytes other_claim = claim;
  other_claim[0] ^= 1;
  Bytes refused = call(plain, "identity.verify",
                       Array({Blob(carol.uid), Blob(data), Blob(sig), Blob(carol.signer_id()), Blob(other_claim)}));
  EXPECT_EQ(at(refused, "data"), "false");

  call(admin, "app.grantIdentity", Array({Blob(vsid_of("plain")), Blob(alice)}));
  // Alice's own entry lists only the contacts the filter lets the app see, and none at all when
  // it lets none through: the app learns nothing of the others.
  auto alice_short = [&](std::vector<const Remote *> seen) {
    std::string s = "{_ \"uid\":h'" + hexs(alice) + "',\"name\":\"alice\",\"privkey\":true";
    if (!seen.empty()) {
      s += ",\"contacts\":[_ ";
      for (size_t i = 0; i < seen.size(); i++) s += (i ? ",h'" : "h'") + hexs(seen[i]->uid) + "'";
      s += "]";
    }
    return s + "}";
  };
  // In identity.get an empty selection is still written as an empty list, whereas the entry in
  // identity.list leaves the key out. That is why the two expected texts are built separately.
  auto contacts_of = [&](std::vector<const Remote *> seen) {
    std::string s = "[_ ";
    for (size_t i = 0; i < seen.size(); i++) s += (i ? ",h'" : "h'") + hexs(seen[i]->uid) + "'";
    return s + "]";
  };
  // The filter belongs to one app and one identity. Each call replaces the settings of the case
  // before.
  auto set_filter = [&](cbor_item_t *settings) {
    Bytes r = call(admin, "app.setContacts", Array({Blob(vsid_of("plain")), Blob(alice), settings}));
    EXPECT_EQ(at(r, "data"), "true") << diag(r);
  };
  // Each case sets the filter and then checks three views: the list, alice's own contacts, and
  // reading a contact directly. "readable" is a contact that must open and "hidden" one that must
  // be refused; null skips that check.
  struct Case {
    const char *what;
    std::function<void()> filter;
    std::vector<const Remote *> seen;
    std::string list;
    const Remote *readable;
    const Remote *hidden;
  };
  // The case without settings has to come first, as the later ones leave a filter behind. It
  // expects the same as "none": a grant on alice alone reveals no contact.
  const Case cases[] = {
      {"no settings", [] {}, {}, "[_ " + alice_short({}) + "]", nullptr, &carol},
      {"allow carol", [&] { set_filter(Map({{"mode", Text("allow")}, {"contacts", Array({Blob(carol.uid)})}})); },
       {&carol}, "[_ " + alice_short({&carol}) + "," + short_form(carol.uid, "carol") + "]", &carol, &dave},
      {"deny carol", [&] { set_filter(Map({{"mode", Text("deny")}, {"contacts", Array({Blob(carol.uid)})}})); },
       {&dave, &erin},
       "[_ " + alice_short({&dave, &erin}) + "," + short_form(dave.uid, "dave") + "," + short_form(erin.uid, "erin") +
           "]",
       &erin, &carol},
      {"all", [&] { set_filter(Map({{"mode", Text("all")}})); }, {&carol, &dave, &erin},
       "[_ " + alice_short({&carol, &dave, &erin}) + "," + short_form(carol.uid, "carol") + "," +
           short_form(dave.uid, "dave") + "," + short_form(erin.uid, "erin") + "]",
       &dave, nullptr},
      {"none", [&] { set_filter(Map({{"mode", Text("none")}})); }, {}, "[_ " + alice_short({}) + "]", nullptr, &erin},
  };
  for (const Case &c : cases) {
    c.filter();
    EXPECT_EQ(at(call(plain, "identity.list"), "data"), c.list) << c.what;
    Bytes own = call(plain, "identity.get", Array({Blob(alice)}));
    EXPECT_EQ(at(own, "data.contacts"), contacts_of(c.seen)) << c.what << ": " << diag(own);
    if (c.readable) {
      Bytes got = call(plain, "identity.get", Array({Blob(c.readable->uid)}));
      EXPECT_EQ(bytes_at(got, "data.uid"), c.readable->uid) << c.what << ": " << diag(got);
      EXPECT_EQ(at(got, "data.signers"), "<none>") << c.what;
    }
    if (c.hidden) {
      // Refused with the same 403 as any identity that was not granted, so the filter also holds
      // for an app that already knows the uid.
      EXPECT_EQ(error_of(call(plain, "identity.get", Array({Blob(c.hidden->uid)}))), "403 \"Identity not granted\"")
          << c.what;
    }
  }
  // Admins see every contact whatever the app's filter says.
  Bytes full = call(admin, "identity.get", Array({Blob(alice)}));
  EXPECT_EQ(at(full, "data.contacts"), contacts_of({&carol, &dave, &erin})) << diag(full);
  EXPECT_EQ(at(call(admin, "identity.list"), "data.0.contacts"), contacts_of({&carol, &dave, &erin}));
}



// Two cores on 127.0.0.1 whose identities are each other's contacts and connect directly.
TEST(IdentityChange, RemovingAnIdentityClosesItsConnections) {
  OpsCore a, b;
  Conn admin_a = a.app("dash", true), admin_b = b.app("dash", true);
  // What one core has to know about the other's identity to accept it as a contact and reach it.
  struct Side {
    Bytes uid, pubkey, host;
  };
  auto make = [](Conn &admin, const std::string &name) {
    Bytes created;
    Side s;
    s.uid = create_identity(admin, name, &created);
    // The genesis is a byte string inside the reply with CBOR of its own, so it is decoded a
    // second time to reach the key.
    s.pubkey = bytes_at(bytes_at(created, "data.data"), "signers.0.pubkey");
    s.host = bytes_at(call(admin, "host.get"), "data.hid");
    return s;
  };
  Side alice = make(admin_a, "alice"), bob = make(admin_b, "bob");
  // Gives one core the other's key, host id and listening address, then makes the identity a
  // contact. It returns nothing because the ASSERT macros need a void function.
  auto introduce = [](Conn &admin, const Side &local, const Side &remote, const std::string &name, uint16_t port) {
    Bytes doc = encode(Map({{"uid", Blob(remote.uid)},
                            {"name", Text(name)},
                            {"signers", Array({Map({{"pubkey", Blob(remote.pubkey)}})})},
                            {"hosts", Array({Map({{"host_id", Blob(remote.host)},
                                                  {"transports", Array({Text("vorn://127.0.0.1:" + std::to_string(port))})}})})}}));
    Bytes imported = call(admin, "identity.contact.import", Array({Blob(doc)}));
    ASSERT_EQ(bytes_at(imported, "data.uid"), remote.uid) << diag(imported);
    ASSERT_EQ(at(call(admin, "identity.contact.add", Array({Blob(local.uid), Blob(remote.uid)})), "data"), "true");
  };
  // A failed ASSERT inside the lambda only leaves the lambda, so this wrapper is what ends the
  // test. Both directions are introduced before connecting, so each side knows the other.
  ASSERT_NO_FATAL_FAILURE(introduce(admin_a, alice, bob, "bob", b.port));
  ASSERT_NO_FATAL_FAILURE(introduce(admin_b, bob, alice, "alice", a.port));
  call(admin_a, "connection.connect", Array({Blob(alice.uid), Blob(bob.uid)}));
  // Looks at the first entry only, which is enough as each core has a single contact to connect
  // to.
  auto connected = [](Conn &admin) { return at(call(admin, "connection.list"), "data.0.protocolState") == "\"vorn_running\""; };
  ASSERT_TRUE(coretest::wait_until([&] { return connected(admin_a) && connected(admin_b); }, 5000, 25))
      << a.proc.log() << "\n----\n" << b.proc.log();

  Bytes removed = call(admin_a, "identity.remove", Array({Blob(alice.uid)}));
  EXPECT_EQ(at(removed, "data"), "true") << diag(removed);
  auto none = [](Conn &admin) { return at(call(admin, "connection.list"), "data") == "[_ ]"; };
  // The reply to the removal does not promise that the connection has already left the list, so it
  // is polled. The peer gets longer, since it learns of the closing only through the connection
  // itself.
  EXPECT_TRUE(coretest::wait_until([&] { return none(admin_a); }, 2000, 25)) << diag(call(admin_a, "connection.list"));
  EXPECT_TRUE(coretest::wait_until([&] { return none(admin_b); }, 5000, 25)) << "the peer sees it close";
}

}  // namespace contacts

}  // namespace

}  // namespace identity_ops_test
