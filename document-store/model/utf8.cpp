// is_valid_utf8: a strict decoder that walks each sequence once and checks the code point it
// spells (utf8_sequence_length), rather than the leading byte alone.
#include "document-store/model/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vorn {

bool is_valid_utf8(std::string_view s) {
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    // Eight ASCII bytes at a time: stored text is mostly ASCII.
    uint64_t word;
    if (n - i >= 8 && (std::memcpy(&word, s.data() + i, 8), (word & 0x8080808080808080ULL) == 0)) {
      i += 8;
      continue;
    }
    const size_t len = utf8_sequence_length(s.substr(i));
    if (len == 0) return false;
    i += len;
  }
  return true;
}

}  // namespace vorn
