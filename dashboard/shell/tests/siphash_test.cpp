// The shell's SipHash-1-3-128 against a separately written reference, which is first held to the
// published SipHash-2-4-128 vectors and to libsodium's implementation of that mode.
#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <string>

#include "dashboard/shell/siphash.hpp"
#include "dashboard/shell/tests/support/reference_siphash.hpp"

namespace siphash_test {

namespace {

std::array<uint8_t, 16> bytes_of(reference::Hash128 h) {
  std::array<uint8_t, 16> out{};
  for (int i = 0; i < 8; i++) {
    out[i] = static_cast<uint8_t>(h.first >> (8 * i));
    out[8 + i] = static_cast<uint8_t>(h.second >> (8 * i));
  }
  return out;
}

TEST(SipHash, ReferenceWithTwoFourRoundsGivesThePublishedVectors) {
  ASSERT_GE(sodium_init(), 0);
  // The vectors' key is 00 01 .. 0f and message i is the bytes 00 .. i-1.
  uint8_t key[16], msg[64];
  for (int i = 0; i < 16; i++) key[i] = static_cast<uint8_t>(i);
  for (int i = 0; i < 64; i++) msg[i] = static_cast<uint8_t>(i);
  uint64_t k0 = 0, k1 = 0;
  for (int i = 7; i >= 0; i--) k0 = (k0 << 8) | key[i], k1 = (k1 << 8) | key[8 + i];

  const std::array<uint8_t, 16> empty_message = {0xa3, 0x81, 0x7f, 0x04, 0xba, 0x25, 0xa8, 0xe6,
                                                 0x6d, 0xf6, 0x72, 0x14, 0xc7, 0x55, 0x02, 0x93};
  EXPECT_EQ(bytes_of(reference::siphash128(2, 4, k0, k1, msg, 0)), empty_message);

  static_assert(crypto_shorthash_siphashx24_BYTES == 16);
  for (size_t len = 0; len < 64; len++) {
    std::array<uint8_t, 16> want{};
    crypto_shorthash_siphashx24(want.data(), msg, len, key);
    EXPECT_EQ(bytes_of(reference::siphash128(2, 4, k0, k1, msg, len)), want) << "message length " << len;
  }
}

TEST(SipHash, OneThreeMatchesTheReferenceOverKeysAndLengths) {
  const uint64_t keys[][2] = {{0, 0}, {0, 0x766f726e2d706866ULL}, {0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL},
                              {~0ULL, ~0ULL}};
  std::string message;
  for (int len = 0; len <= 40; len++) {
    for (const auto &k : keys) {
      auto want = reference::siphash13_128(k[0], k[1], message);
      auto got = vorn::shell::siphash13_128(k[0], k[1], message);
      EXPECT_EQ(got.h1, want.first) << "length " << len;
      EXPECT_EQ(got.h2, want.second) << "length " << len;
    }
    message.push_back(static_cast<char>(0xf0 + len * 37));  // high bytes too: no sign extension
  }
  // Typical keys, UTF-8 among them.
  for (std::string_view text : {"/index.html", "/assets/inter-latin-400-normal-C38fXH4l.woff2", "/caf\xc3\xa9.svg"}) {
    auto want = reference::siphash13_128(0, 42, text);
    auto got = vorn::shell::siphash13_128(0, 42, text);
    EXPECT_EQ(got.h1, want.first) << text;
    EXPECT_EQ(got.h2, want.second) << text;
  }
}

}  // namespace

}  // namespace siphash_test
