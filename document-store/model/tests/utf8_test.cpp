// The shared UTF-8 check at every boundary where a decoder that looks only at leading bytes
// goes wrong: overlong forms, surrogates, the top of the code space, cut-off sequences.
#include <gtest/gtest.h>

#include <string>

#include "document-store/model/utf8.hpp"

namespace utf8_test {

using vorn::is_valid_utf8;

namespace {

struct Case {
  const char *name;
  std::string bytes;
  bool valid;
};

TEST(Utf8, BoundariesOfEachLength) {
  const Case cases[] = {
      {"empty", "", true},
      {"ascii with NUL", std::string("a\0b", 3), true},
      {"U+0080 lowest two-byte", "\xc2\x80", true},
      {"U+07FF highest two-byte", "\xdf\xbf", true},
      {"U+0800 lowest three-byte", "\xe0\xa0\x80", true},
      {"U+D7FF below surrogates", "\xed\x9f\xbf", true},
      {"U+E000 above surrogates", "\xee\x80\x80", true},
      {"U+FFFF highest three-byte", "\xef\xbf\xbf", true},
      {"U+10000 lowest four-byte", "\xf0\x90\x80\x80", true},
      {"U+10FFFF top of the code space", "\xf4\x8f\xbf\xbf", true},
      {"mixed text", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", true},

      {"overlong two-byte NUL", "\xc0\x80", false},
      {"overlong two-byte slash", "\xc1\xbf", false},
      {"overlong three-byte", "\xe0\x9f\xbf", false},
      {"overlong four-byte", "\xf0\x8f\xbf\xbf", false},
      {"high surrogate", "\xed\xa0\x80", false},
      {"low surrogate", "\xed\xbf\xbf", false},
      {"U+110000", "\xf4\x90\x80\x80", false},
      {"lead byte 0xf5", "\xf5\x80\x80\x80", false},
      {"lead byte 0xf8", "\xf8\x88\x80\x80\x80", false},
      {"lead byte 0xff", "\xff", false},
      {"lone continuation", "\x80", false},
      {"two-byte cut at the end", "ok\xc3", false},
      {"four-byte cut at the end", "\xf0\x9f\x98", false},
      {"ascii where a continuation belongs", "\xe2\x82" "a", false},
      {"bad sequence after good text", "abc\xc3\xa9\xc3(", false},
  };
  for (const Case &c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.name;
}

// Every code point through its own encoding: the check must agree with the definition
// across the whole space, not only at the hand-picked edges above.
TEST(Utf8, AgreesWithEncoderForEveryCodePoint) {
  auto encode = [](uint32_t cp) {
    std::string s;
    if (cp < 0x80) {
      s += static_cast<char>(cp);
    } else if (cp < 0x800) {
      s += static_cast<char>(0xc0 | cp >> 6);
      s += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
      s += static_cast<char>(0xe0 | cp >> 12);
      s += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
      s += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
      s += static_cast<char>(0xf0 | cp >> 18);
      s += static_cast<char>(0x80 | (cp >> 12 & 0x3f));
      s += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
      s += static_cast<char>(0x80 | (cp & 0x3f));
    }
    return s;
  };
  for (uint32_t cp = 0; cp < 0x140000; ++cp) {
    const bool want = cp <= 0x10ffff && !(cp >= 0xd800 && cp <= 0xdfff);
    ASSERT_EQ(is_valid_utf8(encode(cp)), want) << std::hex << "U+" << cp;
  }
}

}  // namespace

}  // namespace utf8_test
