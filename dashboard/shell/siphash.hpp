// SipHash-1-3 with 128-bit output: the keyed hash behind the embedded asset table's perfect hash,
// shared by the build-time table generator and the run-time lookup so both agree bit for bit.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace vorn::shell {

struct SipHash128 {
  uint64_t h1 = 0;  // the first 64-bit half of the output
  uint64_t h2 = 0;  // the second
};

// One SipRound per 8-byte word, three to finalize; the message is the bytes alone (no length
// prefix, no terminator). k0 and k1 are the two 64-bit key halves, in that order.
SipHash128 siphash13_128(uint64_t k0, uint64_t k1, std::span<const uint8_t> message);

inline SipHash128 siphash13_128(uint64_t k0, uint64_t k1, std::string_view message) {
  return siphash13_128(k0, k1, {reinterpret_cast<const uint8_t *>(message.data()), message.size()});
}

}  // namespace vorn::shell
