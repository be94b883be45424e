// An in-process Ed25519 signer for store tests: libsodium with keys from fixed seeds, and
// switches for the failures a signer can have.
#pragma once

#include <sodium.h>

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <string>

#include "document-store/engine/signing.hpp"

namespace vorn::testing {

// libsodium initialised once, thread-safely, before the first key is made.
inline void sodium_ready() {
  static const int ok = sodium_init();
  if (ok < 0) throw std::runtime_error("sodium_init failed");
}

// Signs hash ‖ claim with the key of a fixed seed.
class TestSigner final : public DocumentSigner {
 public:
  explicit TestSigner(uint8_t seed_byte) {
    unsigned char seed[32];
    for (auto &b : seed) b = seed_byte;
    sodium_ready();
    crypto_sign_seed_keypair(pk_, sk_, seed);
  }

  std::string fail_with;    // non-empty: every sign fails with this text
  bool omit_claim = false;  // answer without a claim, as the core may
  int calls = 0;

  Bytes public_key() const { return Bytes(pk_, pk_ + 32); }
  Bytes signer_id() const {
    Hash h = sha256_digest(ByteView(pk_, 32));
    return h.to_bytes();
  }

  rt::Task<Result<Signature, std::string>> sign(Bytes uid, Bytes data, Bytes claim) override {
    ++calls;
    if (!fail_with.empty()) co_return fail(fail_with);
    Bytes msg = data;
    msg.insert(msg.end(), claim.begin(), claim.end());
    Signature s;
    s.uid = std::move(uid);
    s.signer_id = signer_id();
    s.sign.resize(64);
    crypto_sign_detached(s.sign.data(), nullptr, msg.data(), msg.size(), sk_);
    if (!omit_claim) s.claim = std::move(claim);
    co_return s;
  }

  bool verify(const Signature &s, const Hash &hash) const {
    if (s.sign.size() != 64 || !s.claim) return false;
    // Filled in place: g++ -O2 takes an insert after the 32 hash bytes for a write past them.
    const Bytes digest = hash.to_bytes();
    Bytes msg(digest.size() + s.claim->size());
    std::copy(digest.begin(), digest.end(), msg.begin());
    std::copy(s.claim->begin(), s.claim->end(), msg.begin() + (std::ptrdiff_t)digest.size());
    return crypto_sign_verify_detached(s.sign.data(), msg.data(), msg.size(), pk_) == 0;
  }

 private:
  unsigned char pk_[32];
  unsigned char sk_[64];
};

}  // namespace vorn::testing
