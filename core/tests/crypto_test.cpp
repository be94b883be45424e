/* The core's cryptography against published vectors and a second implementation (mbed TLS and
 * libsodium through the tests' independent peer): SHA-256, AES-128-GCM whole, in pieces and step by
 * step, and the 3072-bit key exchange with its padding, range checks and random source. */
#include <gtest/gtest.h>

#include <sodium.h>

#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/hooks.h"
#include "core/tests/peer_wire.h"

namespace crypto_test {

namespace {

using Bytes = std::vector<uint8_t>;

/* The crypto calls allocate and draw random bytes through the core's hooks. */
const bool hooks_ready = (vorn_hooks_install_defaults(), true);

Bytes unhex(const std::string &h) {
  Bytes b;
  for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back((uint8_t)std::stoi(h.substr(i, 2), nullptr, 16));
  return b;
}

Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }

Bytes random_of(size_t n) { return n ? peerwire::random_bytes(n) : Bytes{}; }

Bytes sha(const Bytes &data) {
  Bytes out(VORN_SHA256_LEN);
  vorn_sha256(data.data(), data.size(), out.data());
  return out;
}

/* ---- SHA-256 ---- */

TEST(Sha256, PublishedVectorsAndSecondImplementation) {
  struct Case {
    const char *name;
    Bytes data;
    const char *want; /* FIPS 180-2 examples; empty: compare with libsodium */
  };
  Bytes million(1000000, 'a');
  const Case cases[] = {
      {"empty", {}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", text("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"two blocks", text("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"a million a", million, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {"55 bytes: padding fits the block", Bytes(55, 0x11), nullptr},
      {"56 bytes: padding needs another block", Bytes(56, 0x22), nullptr},
      {"64 bytes", Bytes(64, 0x33), nullptr},
  };
  for (const auto &c : cases) {
    Bytes want = c.want ? unhex(c.want) : peerwire::sha256(c.data);
    EXPECT_EQ(sha(c.data), want) << c.name;
  }
}

TEST(Sha256, PartsHashAsTheirConcatenation) {
  Bytes secret = peerwire::random_bytes(VORN_DH_LEN), salt = text("salt"), value = peerwire::random_bytes(1000);
  uint8_t out[VORN_SHA256_LEN];
  vorn_sha256_parts("client", 6, secret.data(), secret.size(), nullptr, 0, out);
  EXPECT_EQ(Bytes(out, out + 32), peerwire::sha256(peerwire::concat("client", secret)));
  vorn_sha256_parts(nullptr, 0, secret.data(), secret.size(), nullptr, 0, out);
  EXPECT_EQ(Bytes(out, out + 32), peerwire::sha256(secret));
  Bytes all = secret;
  all.insert(all.end(), salt.begin(), salt.end());
  all.insert(all.end(), value.begin(), value.end());
  vorn_sha256_parts(secret.data(), secret.size(), salt.data(), salt.size(), value.data(), value.size(), out);
  EXPECT_EQ(Bytes(out, out + 32), peerwire::sha256(all));
}

/* ---- AES-128-GCM ---- */

struct Sealed {
  Bytes ciphertext, tag;
};

Sealed seal(const Bytes &key, const Bytes &iv, const Bytes &plain) {
  Sealed s{Bytes(plain.size()), Bytes(VORN_GCM_TAG_LEN)};
  EXPECT_EQ(vorn_gcm_seal(key.data(), iv.data(), plain.data(), plain.size(), s.ciphertext.data(), s.tag.data()),
            VORN_CRYPTO_OK);
  return s;
}

/* The independent peer's session seals and opens with mbed TLS under these key and nonce. */
peerwire::Session session(const Bytes &key, const Bytes &iv) {
  peerwire::Session k;
  k.send_key = k.recv_key = key;
  k.send_iv = k.recv_iv = iv;
  return k;
}

TEST(Gcm, PublishedVectorWholeAndInEveryTwoPieceSplit) {
  /* NIST GCM test case 3: AES-128, 96-bit nonce, no additional data. */
  Bytes key = unhex("feffe9928665731c6d6a8f9467308308"), iv = unhex("cafebabefacedbaddecaf888");
  Bytes plain = unhex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657"
      "ba637b391aafd255");
  Bytes cipher = unhex(
      "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac97"
      "3d58e091473f5985");
  Bytes tag = unhex("4d5c2af327cd64a62cf35abd2ba6fab4");
  Sealed s = seal(key, iv, plain);
  EXPECT_EQ(s.ciphertext, cipher);
  EXPECT_EQ(s.tag, tag);
  /* A message across a ring's end arrives in two pieces; every split must open the same. */
  for (size_t split = 0; split <= cipher.size(); split++) {
    vorn_crypto_pieces pieces = {cipher.data(), split, cipher.data() + split, cipher.size() - split};
    Bytes out(cipher.size());
    ASSERT_EQ(vorn_gcm_open(key.data(), iv.data(), &pieces, tag.data(), out.data(), nullptr), VORN_CRYPTO_OK) << split;
    EXPECT_EQ(out, plain) << split;
  }
}

TEST(Gcm, AgreesWithTheSecondImplementationBothWaysAndInPlace) {
  for (size_t length : {0u, 1u, 15u, 16u, 17u, 1000u, 65536u + 7u}) {
    Bytes key = peerwire::random_bytes(16), iv = peerwire::random_bytes(12), plain = random_of(length);
    Sealed s = seal(key, iv, plain);
    peerwire::Session theirs = session(key, iv);
    Bytes payload = s.ciphertext;
    payload.insert(payload.end(), s.tag.begin(), s.tag.end());
    auto opened = theirs.open(payload);
    ASSERT_TRUE(opened) << length;
    EXPECT_EQ(*opened, plain) << length;

    Bytes sealed = theirs.seal(plain);
    Bytes in_place(sealed.begin(), sealed.end() - 16);
    vorn_crypto_pieces one = {in_place.data(), in_place.size(), nullptr, 0};
    ASSERT_EQ(vorn_gcm_open(key.data(), iv.data(), &one, sealed.data() + length, in_place.data(), nullptr),
              VORN_CRYPTO_OK)
        << length;
    EXPECT_EQ(in_place, plain) << length;
  }
}

TEST(Gcm, AlteredMessagesAreRefusedWithTheTagTheyShouldHaveCarried) {
  Bytes key = peerwire::random_bytes(16), iv = peerwire::random_bytes(12), plain = peerwire::random_bytes(300);
  Sealed good = seal(key, iv, plain);
  struct Case {
    const char *name;
    void (*alter)(Bytes &key, Bytes &iv, Sealed &s);
  };
  const Case cases[] = {
      {"ciphertext byte", [](Bytes &, Bytes &, Sealed &s) { s.ciphertext[123] ^= 0x01; }},
      {"tag byte", [](Bytes &, Bytes &, Sealed &s) { s.tag[15] ^= 0x80; }},
      {"other nonce", [](Bytes &, Bytes &iv, Sealed &) { iv[11] ^= 1; }},
      {"other key", [](Bytes &key, Bytes &, Sealed &) { key[0] ^= 1; }},
  };
  for (const auto &c : cases) {
    Bytes k = key, n = iv;
    Sealed s = good;
    c.alter(k, n, s);
    Bytes out(plain.size(), 0xee), expected(16);
    vorn_crypto_pieces pieces = {s.ciphertext.data(), 100, s.ciphertext.data() + 100, 200};
    EXPECT_EQ(vorn_gcm_open(k.data(), n.data(), &pieces, s.tag.data(), out.data(), expected.data()),
              VORN_CRYPTO_TAG_MISMATCH)
        << c.name;
    EXPECT_EQ(out, Bytes(plain.size(), 0)) << c.name << ": nothing unauthenticated is left behind";
    /* The tag these bytes should have carried, from the second implementation: seal what they
     * decrypt to, the ciphertext xor the key stream (which is the sealing of zeros). */
    Bytes stream = session(k, n).seal(Bytes(plain.size(), 0));
    Bytes decrypted = s.ciphertext;
    for (size_t i = 0; i < decrypted.size(); i++) decrypted[i] ^= stream[i];
    Bytes resealed = session(k, n).seal(decrypted);
    EXPECT_EQ(expected, Bytes(resealed.end() - 16, resealed.end())) << c.name;
  }
}

TEST(Gcm, OpeningStepByStepMatchesWholeAndChecksOnlyAtTheEnd) {
  Bytes key = peerwire::random_bytes(16), iv = peerwire::random_bytes(12), plain = peerwire::random_bytes(70000);
  Sealed s = seal(key, iv, plain);
  for (size_t step : {1u, 16u, 4093u, 65536u, 70000u}) {
    Bytes buffer = s.ciphertext;
    vorn_gcm_opening *o = vorn_gcm_opening_begin(key.data(), iv.data());
    ASSERT_NE(o, nullptr);
    for (size_t at = 0; at < buffer.size(); at += step) {
      size_t n = std::min(step, buffer.size() - at);
      ASSERT_EQ(vorn_gcm_opening_update(o, buffer.data() + at, n, buffer.data() + at), VORN_CRYPTO_OK);
    }
    vorn_crypto_pieces done = {buffer.data(), buffer.size(), nullptr, 0};
    EXPECT_EQ(vorn_gcm_opening_end(o, s.tag.data(), &done, nullptr), VORN_CRYPTO_OK) << step;
    EXPECT_EQ(buffer, plain) << step;
  }
  /* A damaged last byte is only found by the end, which names the right tag. */
  Bytes buffer = s.ciphertext;
  buffer.back() ^= 0x40;
  vorn_gcm_opening *o = vorn_gcm_opening_begin(key.data(), iv.data());
  ASSERT_EQ(vorn_gcm_opening_update(o, buffer.data(), buffer.size(), buffer.data()), VORN_CRYPTO_OK);
  Bytes expected(16), damaged_tag = seal(key, iv, buffer).tag;
  vorn_crypto_pieces done = {buffer.data(), buffer.size(), nullptr, 0};
  EXPECT_EQ(vorn_gcm_opening_end(o, s.tag.data(), &done, expected.data()), VORN_CRYPTO_TAG_MISMATCH);
  EXPECT_EQ(expected, damaged_tag);
  /* An opening dropped half way leaves nothing behind (the sanitizer build checks). */
  vorn_gcm_opening_free(vorn_gcm_opening_begin(key.data(), iv.data()));
  vorn_gcm_opening_free(nullptr);
}

/* ---- Diffie-Hellman over the 3072-bit group ---- */

Bytes public_of(vorn_dh_key &key) {
  Bytes pub(VORN_DH_LEN);
  EXPECT_EQ(vorn_dh_generate(&key, pub.data()), VORN_CRYPTO_OK);
  return pub;
}

Bytes exponent(const vorn_dh_key &key) { return Bytes(key.x, key.x + sizeof key.x); }

TEST(Dh, BothSidesAgreeAndTheSecondImplementationComputesTheSame) {
  vorn_hooks_install_defaults();
  vorn_dh_key a, b;
  Bytes pa = public_of(a), pb = public_of(b);
  EXPECT_EQ(pa, peerwire::mod_exp(Bytes{2}, exponent(a)));
  EXPECT_EQ(pb, peerwire::mod_exp(Bytes{2}, exponent(b)));
  Bytes sa(VORN_DH_LEN), sb(VORN_DH_LEN);
  ASSERT_EQ(vorn_dh_agree(&a, pb.data(), pb.size(), sa.data()), VORN_CRYPTO_OK);
  ASSERT_EQ(vorn_dh_agree(&b, pa.data(), pa.size(), sb.data()), VORN_CRYPTO_OK);
  EXPECT_EQ(sa, sb);
  EXPECT_EQ(sa, peerwire::mod_exp(pb, exponent(a)));
  /* A peer's value with its leading zero bytes left out reads as the same number. */
  size_t zeros = 0;
  while (zeros < pb.size() && pb[zeros] == 0) zeros++;
  Bytes short_form(pb.begin() + (long)zeros, pb.end()), again(VORN_DH_LEN);
  ASSERT_EQ(vorn_dh_agree(&a, short_form.data(), short_form.size(), again.data()), VORN_CRYPTO_OK);
  EXPECT_EQ(again, sa);
  vorn_dh_clear(&a);
  EXPECT_EQ(exponent(a), Bytes(sizeof a.x, 0));
}

/* The peer 2^k has the secret pub^k: stepping k by one costs one multiplication, until the secret
 * starts with a zero byte (about one in 256). The core must write it out at the full 384 bytes. */
TEST(Dh, SecretWithLeadingZeroBytesKeepsThemAtFullLength) {
  vorn_hooks_install_defaults();
  vorn_dh_key key;
  Bytes pub = public_of(key);
  Bytes peer{2}, secret = pub;
  for (int k = 1; k < 3000 && secret[0] != 0; k++) {
    peer = peerwire::mod_mul(peer, Bytes{2});
    secret = peerwire::mod_mul(secret, pub);
  }
  ASSERT_EQ(secret.size(), 384u);
  ASSERT_EQ(secret[0], 0) << "no secret with a leading zero byte found";
  Bytes got(VORN_DH_LEN, 0xff);
  ASSERT_EQ(vorn_dh_agree(&key, peer.data(), peer.size(), got.data()), VORN_CRYPTO_OK);
  EXPECT_EQ(got, secret);
}

TEST(Dh, PeerValuesOutsideTheGroupAreRefused) {
  vorn_hooks_install_defaults();
  const Bytes &p = peerwire::group_prime();
  auto minus = [&](uint8_t n) {
    Bytes v = p;
    v.back() = (uint8_t)(v.back() - n); /* the prime ends in 0xff: no borrow */
    return v;
  };
  Bytes p_plus_one = p;
  p_plus_one.back() = 0; /* 0x..ff + 1 carries; the result is still above p */
  for (int i = (int)p_plus_one.size() - 2; i >= 0 && ++p_plus_one[(size_t)i] == 0; i--) {
  }
  struct Case {
    const char *name;
    Bytes peer;
    int want;
  };
  const Case cases[] = {
      {"empty", {}, VORN_CRYPTO_BAD_PUBLIC},
      {"385 bytes", Bytes(385, 1), VORN_CRYPTO_BAD_PUBLIC},
      {"zero", Bytes(384, 0), VORN_CRYPTO_BAD_PUBLIC},
      {"one", Bytes{1}, VORN_CRYPTO_BAD_PUBLIC},
      {"p - 1", minus(1), VORN_CRYPTO_BAD_PUBLIC},
      {"p", p, VORN_CRYPTO_BAD_PUBLIC},
      {"p + 1", p_plus_one, VORN_CRYPTO_BAD_PUBLIC},
      {"all ones", Bytes(384, 0xff), VORN_CRYPTO_BAD_PUBLIC},
      {"two", Bytes{2}, VORN_CRYPTO_OK},
      {"p - 2", minus(2), VORN_CRYPTO_OK},
  };
  vorn_dh_key key;
  public_of(key);
  for (const auto &c : cases) {
    Bytes secret(VORN_DH_LEN);
    EXPECT_EQ(vorn_dh_agree(&key, c.peer.data(), c.peer.size(), secret.data()), c.want) << c.name;
  }
}

/* The exponent comes from the core's random hook, cut to the group's private length. */
uint8_t g_fill = 0;
int fixed_random(uint8_t *buf, size_t len) {
  memset(buf, g_fill, len);
  return 0;
}

TEST(Dh, PrivateExponentComesFromTheRandomHookAtTheGroupsLength) {
  vorn_hooks_install_defaults();
  vorn_set_secure_random_hook(fixed_random);
  g_fill = 0xff;
  vorn_dh_key key;
  Bytes pub = public_of(key);
  Bytes want(VORN_DH_PRIVATE_LEN, 0xff);
  want[0] = (uint8_t)(0xff >> (VORN_DH_PRIVATE_LEN * 8 - VORN_DH_PRIVATE_BITS));
  EXPECT_EQ(exponent(key), want) << "exactly " << VORN_DH_PRIVATE_BITS << " bits, the top ones cleared";
  EXPECT_EQ(pub, peerwire::mod_exp(Bytes{2}, want));
  /* A source that only ever gives zeros yields no key rather than the public value 1. */
  g_fill = 0;
  Bytes none(VORN_DH_LEN);
  EXPECT_EQ(vorn_dh_generate(&key, none.data()), VORN_CRYPTO_FAILED);
  vorn_hooks_install_defaults();
  vorn_dh_key a, b;
  public_of(a);
  public_of(b);
  EXPECT_NE(exponent(a), exponent(b));
}

}  // namespace

}  // namespace crypto_test
