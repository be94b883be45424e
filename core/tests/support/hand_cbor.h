/* Bytes that tests and benchmarks write by hand from the wire rules, apart from the core's own
 * writers: a definite-length CBOR encoder and the frame of a type byte and a 32-bit length. */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace coretest {

struct HandCbor {
  std::vector<uint8_t> b;
  HandCbor &head(int major, uint64_t n) {
    uint8_t m = (uint8_t)(major << 5);
    if (n < 24) {
      b.push_back(m | (uint8_t)n);
    } else if (n < 256) {
      b.push_back(m | 24);
      b.push_back((uint8_t)n);
    } else if (n < 65536) {
      b.push_back(m | 25);
      b.push_back((uint8_t)(n >> 8));
      b.push_back((uint8_t)n);
    } else if (n <= 0xffffffffu) {
      b.push_back(m | 26);
      for (int s = 24; s >= 0; s -= 8) b.push_back((uint8_t)(n >> s));
    } else {
      b.push_back(m | 27);
      for (int s = 56; s >= 0; s -= 8) b.push_back((uint8_t)(n >> s));
    }
    return *this;
  }
  HandCbor &uint(uint64_t v) { return head(0, v); }
  HandCbor &text(const std::string &t) {
    head(3, t.size());
    b.insert(b.end(), t.begin(), t.end());
    return *this;
  }
  HandCbor &bytes(const std::vector<uint8_t> &v) {
    head(2, v.size());
    b.insert(b.end(), v.begin(), v.end());
    return *this;
  }
  HandCbor &boolean(bool f) {
    b.push_back(f ? 0xf5 : 0xf4);
    return *this;
  }
  HandCbor &map(uint64_t n) { return head(5, n); }
  HandCbor &array(uint64_t n) { return head(4, n); }
  HandCbor &raw(const std::vector<uint8_t> &v) {
    b.insert(b.end(), v.begin(), v.end());
    return *this;
  }
};

inline std::vector<uint8_t> frame(const std::vector<uint8_t> &payload, uint8_t kind = 0x20) {
  uint32_t n = (uint32_t)payload.size();
  std::vector<uint8_t> f{kind, (uint8_t)(n >> 24), (uint8_t)(n >> 16), (uint8_t)(n >> 8), (uint8_t)n};
  f.reserve(f.size() + payload.size());
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

}  // namespace coretest
