// A compact text notation for CborItem in test tables, so a row reads like the value it holds.
// {a: 1, "x y": [1.5, h'00ff', #24(null), nan]}: bare words are Text, 1 is Integer, 1.0 Float.
#pragma once

#include <cctype>
#include <cmath>
#include <stdexcept>
#include <string>
#include <string_view>

#include "document-store/model/cbor_item.hpp"

namespace vorn::testing {

// Recursive-descent reader that turns a notation text into one CborItem. The entry point parse
// reads a single value and demands that nothing but whitespace follows; value picks the form from
// the next character, and map and array call back into it for what they hold. All of them share
// the cursor i_, which only moves forward and gives the position in error messages. Syntax errors
// found here are thrown as std::invalid_argument. The text is held as a view, so it must outlive
// the parser.
class ItemNotation {
 public:
  explicit ItemNotation(std::string_view s) : s_(s) {}

  CborItem parse() {
    CborItem v = value();
    skip();
    if (i_ != s_.size()) error("trailing text");
    return v;
  }

 private:
  std::string_view s_;
  size_t i_ = 0;

  [[noreturn]] void error(const char *what) const {
    throw std::invalid_argument(std::string("item notation: ") + what + " at " + std::to_string(i_) + " in " +
                                std::string(s_));
  }
  void skip() {
    while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
  }
  // Skips whitespace before looking, so callers can test for punctuation directly; on a mismatch
  // nothing but that whitespace is consumed.
  bool eat(char c) {
    skip();
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  static bool word_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' || c == '@' || c == '.' ||
           c == ':' || c == '+' || c == '-' || static_cast<unsigned char>(c) >= 0x80;
  }

  CborItem value() {
    skip();
    if (i_ >= s_.size()) error("unexpected end");
    char c = s_[i_];
    if (c == '{') return map();
    if (c == '[') return array();
    if (c == '"') return CborItem::text(quoted());
    if (c == '#') {
      ++i_;
      size_t start = i_;
      while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
      uint64_t n = std::stoull(std::string(s_.substr(start, i_ - start)));
      if (!eat('(')) error("expected (");
      CborItem inner = value();
      if (!eat(')')) error("expected )");
      return CborItem::tag(n, std::move(inner));
    }
    // Tested before bare words: h starts a byte string only with a quote right behind it, so a
    // word such as hello is still Text.
    if (c == 'h' && i_ + 1 < s_.size() && s_[i_ + 1] == '\'') {
      i_ += 2;
      Bytes b;
      while (i_ < s_.size() && s_[i_] != '\'') {
        b.push_back(static_cast<uint8_t>(std::stoi(std::string(s_.substr(i_, 2)), nullptr, 16)));
        i_ += 2;
      }
      ++i_;
      return CborItem::bytes(std::move(b));
    }
    // The whole word is taken first and sorted into a kind afterwards. In {a:1} a word character
    // follows the colon, so the key becomes a:1 and map then fails for want of a colon.
    size_t start = i_;
    // A ":" belongs to a word only when a word character follows it; "a: 1" is a key and a value.
    while (i_ < s_.size() && word_char(s_[i_]) &&
           !(s_[i_] == ':' && (i_ + 1 >= s_.size() || !word_char(s_[i_ + 1]))))
      ++i_;
    std::string w(s_.substr(start, i_ - start));
    if (w.empty()) error("expected a value");
    // Only bare words get these meanings; "null" in quotes has already returned as Text above.
    if (w == "null") return CborItem::null();
    if (w == "true") return CborItem::boolean(true);
    if (w == "false") return CborItem::boolean(false);
    if (w == "nan") return CborItem::floating(NAN);
    if (w == "inf") return CborItem::floating(INFINITY);
    if (w == "-inf") return CborItem::floating(-INFINITY);
    if (std::isdigit(static_cast<unsigned char>(w[0])) || (w.size() > 1 && w[0] == '-' && std::isdigit(static_cast<unsigned char>(w[1])))) {
      if (w.find_first_of(".eE") != std::string::npos) return CborItem::floating(std::stod(w));
      bool neg = w[0] == '-';
      // Digits gather in an Int128, so whole numbers beyond 64 bits keep their value. For -42 the
      // loop starts at index 1, makes 4, then 42, and the sign is applied last.
      Int128 v = 0;
      for (size_t k = neg ? 1 : 0; k < w.size(); ++k) v = v * 10 + (w[k] - '0');
      return CborItem::integer(neg ? -v : v);
    }
    return CborItem::text(w);
  }

  std::string quoted() {
    ++i_;
    std::string out;
    while (i_ < s_.size() && s_[i_] != '"') {
      if (s_[i_] == '\\' && i_ + 1 < s_.size()) {
        char e = s_[++i_];
        out += e == 'n' ? '\n' : e == 't' ? '\t' : e == '0' ? '\0' : e;
      } else {
        out += s_[i_];
      }
      ++i_;
    }
    if (i_ >= s_.size()) error("unterminated text");
    ++i_;
    return out;
  }

  CborItem array() {
    ++i_;
    CborArray a;
    if (eat(']')) return CborItem::array(std::move(a));
    // A comma commits to another value, so [1,] fails with "expected a value".
    do a.push_back(value());
    while (eat(','));
    if (!eat(']')) error("expected ]");
    return CborItem::array(std::move(a));
  }

  CborItem map() {
    ++i_;
    CborMap m;
    if (eat('}')) return CborItem::map(std::move(m));
    do {
      CborItem k = value();
      if (!eat(':')) error("expected : after a key");
      // The key is any item, not just Text, and repeated keys stay as separate entries.
      m.push_back({std::move(k), value()});
    } while (eat(','));
    if (!eat('}')) error("expected }");
    return CborItem::map(std::move(m));
  }
};

inline CborItem N(std::string_view text) { return ItemNotation(text).parse(); }

}  // namespace vorn::testing
