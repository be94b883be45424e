// The verification responder between a scripted core's signal stream and a real core's raw
// check: which requests it answers and how, read from signer rows the real store rendered, with
// signatures made here by libsodium over the core's digest SHA-256(hash) XOR SHA-256(claim).
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "dashboard/backend/tests/support/mirror_fixture.hpp"
#include "dashboard/backend/verify_responder.hpp"

namespace vorn::dashboard {
namespace verify_responder_test {

namespace {

using namespace vorn::test;

// Emits request signals from a recording core to verify_thread_main, which runs beside the test,
// and compares the recorded responses and raw checks with a table. The signer rows come from two
// edits of one identity, and the worker reads them from the fixture's rendered store. The stream
// must be open before the first signal goes out, and a request with a known answer after each case
// marks where that case's answers end. A second test ends the stream and waits for the worker to
// return.
CborItem B(const Bytes &b) { return CborItem::bytes(b); }

struct Key {
  Bytes pk = Bytes(crypto_sign_PUBLICKEYBYTES);
  Bytes sk = Bytes(crypto_sign_SECRETKEYBYTES);
  // The member initialisers size both buffers before this body runs, so libsodium writes into
  // memory of the right length.
  Key() { crypto_sign_keypair(pk.data(), sk.data()); }

  // Hashes each input by itself, folds the second digest into the first and signs the 32-byte
  // result. XOR is symmetrical, so swapping hash and claim would give the same signature.
  Bytes sign(const Bytes &hash, const Bytes &claim) const {
    unsigned char a[crypto_hash_sha256_BYTES], b[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(a, hash.data(), hash.size());
    crypto_hash_sha256(b, claim.data(), claim.size());
    for (size_t i = 0; i < sizeof a; ++i) a[i] ^= b[i];
    Bytes sig(crypto_sign_BYTES);
    crypto_sign_detached(sig.data(), nullptr, a, sizeof a, sk.data());
    return sig;
  }
};

std::string upper(std::string s) {
  // The lambda takes unsigned char because toupper is undefined for negative values other than
  // EOF.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

// Without a key the pubkey entry is left out altogether; it is not written as null.
CborItem signer(CborItem id, std::optional<CborItem> pubkey) {
  CborMap m{{T("signerId"), std::move(id)}};
  if (pubkey) m.push_back({T("pubkey"), std::move(*pubkey)});
  return CborItem::map(std::move(m));
}

// The request's entries; a test drops or replaces some.
CborMap request_entries(CborItem id, const Bytes &uid, const Bytes &hash, const Bytes &sign, const Bytes &signer_id,
                        const Bytes &claim) {
  return {{T("id"), std::move(id)}, {T("uid"), B(uid)},       {T("hash"), B(hash)},
          {T("sign"), B(sign)},     {T("signerId"), B(signer_id)}, {T("claim"), B(claim)}};
}

CborMap without(CborMap m, const std::string &key) {
  std::erase_if(m, [&](const CborEntry &e) { return e.key == T(key); });
  return m;
}

// Changes only entries already there: a key the map lacks is not added.
CborMap replaced(CborMap m, const std::string &key, CborItem value) {
  for (CborEntry &e : m)
    if (e.key == T(key)) e.value = value;
  return m;
}

CborItem request(CborMap entries) { return A({T("identity.verify.request"), CborItem::map(std::move(entries))}); }

CborItem response(Int128 id, bool ok) {
  return A({T("identity.verify.response"), A({I(id), CborItem::boolean(ok)})});
}

TEST(VerifyResponder, AnswersFromTheFirstMatchingSignerRow) {
  // Must come before the first Key is made. It returns 0 on first use and 1 when already
  // initialised, so both pass.
  ASSERT_GE(sodium_init(), 0);
  MirrorFixture f;
  ASSERT_TRUE(f.start());
  f.recorder->stream("signals");
  f.recorder->answer("identity.verify.response", [](const CborItem &) { return CborItem::boolean(true); });

  const Bytes uid = f.make_identity("Vera");
  const Key removed, text, upper_case, dup, odd;
  const Bytes s_removed = random_id(), s_text = random_id(), s_upper = random_id(), s_dup = random_id(),
              s_odd = random_id();
  // The second edit drops one signer (its row is kept, marked removed) and takes another's key
  // away: that signer's current, keyless row comes first in the table's order, its old row after.
  Update first;
  // The signers differ in how id and key are written: raw bytes, lower-case hex text, an
  // upper-case hex id, and a key of three hex digits, which can't be whole bytes.
  first.set["signers"] = A({signer(B(s_removed), B(removed.pk)), signer(B(s_dup), B(dup.pk)),
                            signer(T(hex(s_text)), T(hex(text.pk))), signer(T(upper(hex(s_upper))), B(upper_case.pk)),
                            signer(B(s_odd), T("abc"))});
  f.edit_identity(uid, std::move(first));
  Update second;
  second.set["signers"] = A({signer(B(s_dup), std::nullopt), signer(T(hex(s_text)), T(hex(text.pk))),
                             signer(T(upper(hex(s_upper))), B(upper_case.pk)), signer(B(s_odd), T("abc"))});
  f.edit_identity(uid, std::move(second));

  DoubleReader worker(*f.recorder, [&] { verify_thread_main(VerifyWorker{f.recorder->client(), f.ctx.rendered}); });
  // Waits for the worker's subscription, so the first case isn't emitted before it listens.
  ASSERT_TRUE(f.recorder->wait_open("signals", 1));

  const Bytes hash = random_id();
  const Bytes claim(16, 0x5a);
  // Signs the shared hash and claim anew with the given key, so a row starts from a request valid
  // in itself and then spoils one thing.
  auto entries = [&](Int128 id, const Key &key, const Bytes &signer_id) {
    return request_entries(I(id), uid, hash, key.sign(hash, claim), signer_id, claim);
  };
  Bytes flipped = removed.sign(hash, claim);
  // Changes one bit and keeps the length, so the signature still reaches the raw check and fails
  // there.
  flipped[10] ^= 0x04;
  // One above the largest signed 64-bit value, 9223372036854775807; the shift is done in Int128
  // because a signed 64-bit one can't hold the result.
  const Int128 two_to_63 = Int128(1) << 63;

  struct Case {
    std::string what;
    CborItem item;
    std::vector<CborItem> answers;  // none: no answer at all
    size_t raw_checks;              // "identity.verifyRaw" calls it makes
  };
  // Three outcomes are told apart. A usable key leads to one raw check, whose verdict is the
  // answer. A well-formed request without a usable key or without a claim is answered false with
  // no raw check. A missing sign, a field of the wrong kind or an id of 2^63 gets no answer at
  // all.
  const Case cases[] = {
      {"a removed signer's key still verifies", request(entries(1, removed, s_removed)), {response(1, true)}, 1},
      {"one flipped bit", request(replaced(entries(2, removed, s_removed), "sign", B(flipped))), {response(2, false)}, 1},
      {"id and key as plain lower-case text", request(entries(3, text, s_text)), {response(3, true)}, 1},
      {"a negative id comes back unchanged", request(entries(-5, text, s_text)), {response(-5, true)}, 1},
      {"a fourth element and other entries are ignored",
       A({T("identity.verify.request"),
          CborItem::map([&] {
            CborMap m = entries(4, text, s_text);
            m.push_back({T("extra"), I(1)});
            return m;
          }()),
          T("more")}),
       {response(4, true)},
       1},
      {"an id in upper-case hex never matches", request(entries(6, upper_case, s_upper)), {response(6, false)}, 0},
      {"the first of two rows decides though it has no key", request(entries(7, dup, s_dup)), {response(7, false)}, 0},
      {"a key of odd length is no key", request(entries(8, odd, s_odd)), {response(8, false)}, 0},
      {"a uid without rows", request(replaced(entries(9, text, s_text), "uid", B(random_id()))), {response(9, false)}, 0},
      {"no claim: answered false, as the raw check needs one", request(without(entries(10, text, s_text), "claim")),
       {response(10, false)},
       0},
      {"an empty claim reaches the core, which refuses it", request(replaced(entries(11, text, s_text), "claim", B({}))),
       {response(11, false)},
       1},
      {"an id of 2^63", request(entries(two_to_63, text, s_text)), {}, 0},
      {"a text id", request(replaced(entries(12, text, s_text), "id", T("12"))), {}, 0},
      {"no sign", request(without(entries(13, text, s_text), "sign")), {}, 0},
      {"a claim that is text", request(replaced(entries(14, text, s_text), "claim", T("claim"))), {}, 0},
      {"a uid that is text", request(replaced(entries(15, text, s_text), "uid", T(hex(uid)))), {}, 0},
      {"no map", A({T("identity.verify.request"), A({})}), {}, 0},
      {"another signal", A({T("identity.verify.requestX"), CborItem::map(entries(16, text, s_text))}), {}, 0},
  };

  // Each case is followed by a well-formed request for an unknown uid: requests are handled in
  // turn, so once that one is answered, the case has said all it will.
  Int128 sentinel = 1000;
  for (const Case &c : cases) {
    // The recorder keeps counting across cases, so each case is measured from the totals before
    // it.
    const size_t answered = f.recorder->count("identity.verify.response");
    const size_t raw = f.recorder->count("identity.verifyRaw");
    f.recorder->emit("signals", c.item);
    const Int128 id = sentinel++;
    // A random uid has no signer rows, so this is answered false without a raw check and leaves
    // the case's count of raw checks untouched.
    f.recorder->emit("signals", request(replaced(entries(id, text, s_text), "uid", B(random_id()))));
    std::vector<CborItem> got;
    // Waits for one more response at a time until the sentinel's is last. With 4 answered before,
    // a silent case ends at n = 5; a case with one answer ends at 6, or at 5 if both are already
    // recorded.
    for (size_t n = answered + 1;; ++n) {
      ASSERT_TRUE(f.recorder->wait_count("identity.verify.response", n)) << c.what;
      got = f.recorder->calls({"identity.verify.response"});
      got.erase(got.begin(), got.begin() + static_cast<long>(answered));
      if (got.back() == response(id, false)) break;
    }
    // Drops the sentinel's own answer, leaving just what the case caused.
    got.pop_back();
    EXPECT_EQ(got, c.answers) << c.what;
    EXPECT_EQ(f.recorder->count("identity.verifyRaw") - raw, c.raw_checks) << c.what;
  }
}

TEST(VerifyResponder, EndsWithItsStream) {
  RecordingCore core;
  ASSERT_TRUE(core.kernel());
  core.stream("signals");
  TempDir dir;
  auto rendered = rt::block_on(open_render_db(dir.path + "/rendered.db"));
  ASSERT_TRUE(rendered);
  DoubleReader worker(core, [&] { verify_thread_main(VerifyWorker{core.client(), rendered->db}); });
  // The stream has to be open before it is ended, or there would be no subscription to close.
  ASSERT_TRUE(core.wait_open("signals", 1));
  core.end_streams("signals");
  // Returns only once verify_thread_main has, so the count below is final; a worker that kept
  // running would hang the test here.
  worker.join();
  EXPECT_EQ(core.count("signals"), 1u) << "never resubscribes";
}

}  // namespace
}  // namespace verify_responder_test
}  // namespace vorn::dashboard
