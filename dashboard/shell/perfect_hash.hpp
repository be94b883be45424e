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

// x mod d by one multiplication, with m = 2^64 / d rounded up (wrapping to 0 for d = 1): exact for
// every 32-bit x and d, and several times cheaper than the division it replaces on each lookup.
struct FastMod {
  uint32_t d = 1;
  uint64_t m = 0;

  FastMod() = default;
  explicit FastMod(uint32_t divisor) : d(divisor), m(UINT64_MAX / divisor + 1) {}
  uint32_t operator()(uint32_t x) const {
    return static_cast<uint32_t>((static_cast<unsigned __int128>(m * x) * d) >> 64);
  }
};

// Where a key with these hashes sits; pairs and entries must both be non-zero.
inline uint32_t key_index(const KeyHash &h, std::span<const Displacement> pairs, uint32_t entries) {
  const Displacement &d = pairs[h.g % static_cast<uint32_t>(pairs.size())];
  return (d.d2 + h.f1 * d.d1 + h.f2) % entries;
}

// A read-only view of one generated table; Entry has a `key` text member.
template <class Entry>
class PerfectMap {
 public:
  PerfectMap() = default;
  PerfectMap(uint64_t key, std::span<const Displacement> pairs, std::span<const Entry> entries)
      : key_(key), pairs_(pairs), entries_(entries) {
    if (!pairs.empty() && !entries.empty()) {
      by_pairs_ = FastMod(static_cast<uint32_t>(pairs.size()));
      by_entries_ = FastMod(static_cast<uint32_t>(entries.size()));
    }
  }

  uint64_t key() const { return key_; }
  std::span<const Displacement> pairs() const { return pairs_; }
  std::span<const Entry> entries() const { return entries_; }

  // The one candidate entry for this key when it is the key's own, else nullptr.
  const Entry *find(std::string_view k) const {
    if (entries_.empty() || pairs_.empty()) return nullptr;
    KeyHash h = key_hash(key_, k);
    const Displacement &d = pairs_[by_pairs_(h.g)];
    const Entry &e = entries_[by_entries_(d.d2 + h.f1 * d.d1 + h.f2)];
    return e.key == k ? &e : nullptr;
  }

 private:
  uint64_t key_ = 0;
  std::span<const Displacement> pairs_;
  std::span<const Entry> entries_;
  FastMod by_pairs_, by_entries_;
};

}  // namespace vorn::shell
