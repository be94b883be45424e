// SipHash-1-3-128: the state, the round and the two finalizations of the 128-bit mode.
// Written once here; the table generator and the lookup both call it.
#include "dashboard/shell/siphash.hpp"

#include <bit>
#include <cstring>

namespace vorn::shell {

namespace {

struct State {
  uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  void absorb(uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }

  uint64_t fold() const { return v0 ^ v1 ^ v2 ^ v3; }
};

uint64_t load_word(const uint8_t *p) {
  uint64_t m;
  std::memcpy(&m, p, 8);
  if constexpr (std::endian::native == std::endian::big) m = __builtin_bswap64(m);
  return m;
}

uint64_t load_tail(const uint8_t *p, size_t n) {
  uint64_t m = 0;
  for (size_t i = 0; i < n; i++) m |= static_cast<uint64_t>(p[i]) << (8 * i);
  return m;
}

}  // namespace

SipHash128 siphash13_128(uint64_t k0, uint64_t k1, std::span<const uint8_t> message) {
  State s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
          k1 ^ 0x7465646279746573ULL};
  s.v1 ^= 0xee;

  const size_t whole = message.size() / 8 * 8;
  for (size_t at = 0; at < whole; at += 8) s.absorb(load_word(message.data() + at));
  // The last word carries the length's low byte on top and the leftover bytes below.
  s.absorb(load_tail(message.data() + whole, message.size() - whole) | static_cast<uint64_t>(message.size()) << 56);

  SipHash128 out;
  s.v2 ^= 0xee;
  for (int i = 0; i < 3; i++) s.round();
  out.h1 = s.fold();
  s.v1 ^= 0xdd;
  for (int i = 0; i < 3; i++) s.round();
  out.h2 = s.fold();
  return out;
}

}  // namespace vorn::shell
