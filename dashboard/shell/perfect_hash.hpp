// The hash-and-displace lookup over a table fixed at build time: one keyed hash, two array reads
// and one comparison per lookup, with no allocation and no search.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "dashboard/shell/siphash.hpp"

namespace vorn::shell {

struct Displacement {
  uint32_t d1 = 0;
  uint32_t d2 = 0;
};

// The three 32-bit parts of a key's hash that pick its bucket and place it.
struct KeyHash {
  uint32_t g = 0;   // upper half of h1: the bucket, modulo the number of pairs
  uint32_t f1 = 0;  // lower half of h1
  uint32_t f2 = 0;  // lower half of h2
};

inline KeyHash key_hash(uint64_t table_key, std::string_view key) {
  SipHash128 h = siphash13_128(0, table_key, key);
  return {static_cast<uint32_t>(h.h1 >> 32), static_cast<uint32_t>(h.h1), static_cast<uint32_t>(h.h2)};
}

// Where a key with these hashes sits; pairs and entries must both be non-zero.
inline uint32_t key_index(const KeyHash &h, std::span<const Displacement> pairs, uint32_t entries) {
  const Displacement &d = pairs[h.g % pairs.size()];
  return (d.d2 + h.f1 * d.d1 + h.f2) % entries;
}

// A read-only view of one generated table; Entry has a `key` text member.
template <class Entry>
struct PerfectMap {
  uint64_t key = 0;
  std::span<const Displacement> pairs;
  std::span<const Entry> entries;

  // The one candidate entry for this key when it is the key's own, else nullptr.
  const Entry *find(std::string_view k) const {
    if (entries.empty() || pairs.empty()) return nullptr;
    const Entry &e = entries[key_index(key_hash(key, k), pairs, static_cast<uint32_t>(entries.size()))];
    return e.key == k ? &e : nullptr;
  }
};

}  // namespace vorn::shell
