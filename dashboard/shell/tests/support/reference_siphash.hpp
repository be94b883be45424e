// A second SipHash with 128-bit output, written apart from the shell's from the algorithm's
// description, with the round counts as parameters so published 2-4 vectors can vouch for it.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace reference {

struct Hash128 {
  uint64_t first, second;
};

inline uint64_t rotate(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// c rounds per message word, d rounds for each finalization.
inline Hash128 siphash128(int c, int d, uint64_t k0, uint64_t k1, const uint8_t *msg, size_t len) {
  uint64_t v[4] = {0x736f6d6570736575ULL ^ k0, 0x646f72616e646f6dULL ^ k1 ^ 0xee, 0x6c7967656e657261ULL ^ k0,
                   0x7465646279746573ULL ^ k1};
  auto sipround = [&v] {
    v[0] += v[1], v[2] += v[3];
    v[1] = rotate(v[1], 13), v[3] = rotate(v[3], 16);
    v[1] ^= v[0], v[3] ^= v[2];
    v[0] = rotate(v[0], 32);
    v[2] += v[1], v[0] += v[3];
    v[1] = rotate(v[1], 17), v[3] = rotate(v[3], 21);
    v[1] ^= v[2], v[3] ^= v[0];
    v[2] = rotate(v[2], 32);
  };
  // The message padded to whole words, its length mod 256 in the last byte.
  std::vector<uint8_t> padded(msg, msg + len);
  padded.resize((len / 8 + 1) * 8, 0);
  padded.back() = static_cast<uint8_t>(len);
  for (size_t w = 0; w < padded.size(); w += 8) {
    uint64_t m = 0;
    for (int i = 7; i >= 0; i--) m = (m << 8) | padded[w + i];
    v[3] ^= m;
    for (int i = 0; i < c; i++) sipround();
    v[0] ^= m;
  }
  v[2] ^= 0xee;
  for (int i = 0; i < d; i++) sipround();
  Hash128 out{v[0] ^ v[1] ^ v[2] ^ v[3], 0};
  v[1] ^= 0xdd;
  for (int i = 0; i < d; i++) sipround();
  out.second = v[0] ^ v[1] ^ v[2] ^ v[3];
  return out;
}

inline Hash128 siphash13_128(uint64_t k0, uint64_t k1, std::string_view text) {
  return siphash128(1, 3, k0, k1, reinterpret_cast<const uint8_t *>(text.data()), text.size());
}

// Where the table's lookup must put a key: bucket from h1's upper half, then the displacement.
inline uint32_t table_index(uint64_t table_key, std::string_view key, const std::vector<std::pair<uint32_t, uint32_t>> &pairs,
                            uint32_t entries) {
  Hash128 h = siphash13_128(0, table_key, key);
  auto [d1, d2] = pairs[(h.first >> 32) % pairs.size()];
  uint32_t f1 = static_cast<uint32_t>(h.first), f2 = static_cast<uint32_t>(h.second);
  return static_cast<uint32_t>(d2 + f1 * d1 + f2) % entries;
}

}  // namespace reference
