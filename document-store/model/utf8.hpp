// The one UTF-8 validity check of the backend, shared by the CBOR reader, the JSON form and
// the SQLite storage so that all three accept and refuse exactly the same texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vorn {

// The length (1 to 4) of the well-formed sequence that begins s, or 0 when none does: checked by
// the code point it spells, not by its leading byte alone. The core mends texts with it too.
inline size_t utf8_sequence_length(std::string_view s) {
  if (s.empty()) return 0;
  const auto c = static_cast<unsigned char>(s[0]);
  if (c < 0x80) return 1;
  size_t len;
  uint32_t cp;
  if ((c & 0xe0) == 0xc0) {
    len = 2;
    cp = c & 0x1f;
  } else if ((c & 0xf0) == 0xe0) {
    len = 3;
    cp = c & 0x0f;
  } else if ((c & 0xf8) == 0xf0) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;  // a continuation byte where a sequence should start, or 0xf8..0xff
  }
  if (s.size() < len) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto cc = static_cast<unsigned char>(s[k]);
    if ((cc & 0xc0) != 0x80) return 0;
    cp = cp << 6 | (cc & 0x3f);
  }
  // The smallest code point each length may spell; anything below is an overlong form.
  static constexpr uint32_t kMinForLength[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMinForLength[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return len;
}

// Well-formed UTF-8 only: no overlong forms, no surrogates (U+D800..U+DFFF), nothing above
// U+10FFFF, no truncated sequence at the end.
bool is_valid_utf8(std::string_view s);

}  // namespace vorn
