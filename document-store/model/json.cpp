// Conversion between CborItem and JSON values and text, lossy and strict, and the SAX reader
// that parses JSON text straight into CborItem.
#include "document-store/model/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <vector>

#include "document-store/model/cbor.hpp"
#include "document-store/model/utf8.hpp"

namespace vorn {

std::string JsonConversionError::to_string() const {
  switch (kind) {
    case Kind::NonTextKey: return "non-text map key encountered (path: " + detail + ")";
    case Kind::Unsupported: return "unsupported value: " + detail;
    case Kind::InvalidBufHex: return "invalid __buf hex: " + detail;
    case Kind::Json: return "nlohmann_json: " + detail;
    case Kind::Lossy: return "not representable in JSON without loss: " + detail;
  }
  return detail;
}

// Scratch space of the direct reader: open containers and the members read so far, kept from
// one text to the next so that reading many documents allocates little beyond what it returns.
struct JsonTextReader::Scratch {
  struct Frame {
    bool is_object;
    size_t start;  // where its members begin in entries or items
  };
  std::vector<Frame> frames;
  CborMap entries;
  CborArray items;
};

namespace {

constexpr Int128 kInt64Min = std::numeric_limits<int64_t>::min();
constexpr Int128 kInt64Max = std::numeric_limits<int64_t>::max();

std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", d);
  return buf;
}

// Debugging rendering of an item: its kind and its content.
void debug_render(const CborItem &item, std::string &out) {
  switch (item.kind()) {
    case CborKind::Integer: out += "Integer(" + int128_to_string(item.as_integer()) + ")"; return;
    case CborKind::Bytes: {
      const Bytes &b = item.as_bytes();
      out += "Bytes(h'" + to_hex(ByteView(b.data(), b.size())) + "')";
      return;
    }
    case CborKind::Float: out += "Float(" + float_text(item.as_float()) + ")"; return;
    case CborKind::Text: out += "Text(" + Json(item.as_text()).dump(-1, ' ', false, Json::error_handler_t::replace) + ")"; return;
    case CborKind::Bool: out += item.as_bool() ? "Bool(true)" : "Bool(false)"; return;
    case CborKind::Null: out += "Null"; return;
    case CborKind::Tag:
      out += "Tag(" + std::to_string(item.as_tag().number) + ", ";
      debug_render(*item.as_tag().item, out);
      out += ")";
      return;
    case CborKind::Array: {
      out += "Array([";
      bool first = true;
      for (const auto &e : item.as_array()) {
        if (!first) out += ", ";
        first = false;
        debug_render(e, out);
      }
      out += "])";
      return;
    }
    case CborKind::Map: {
      out += "Map({";
      bool first = true;
      for (const auto &e : item.as_map()) {
        if (!first) out += ", ";
        first = false;
        debug_render(e.key, out);
        out += ": ";
        debug_render(e.value, out);
      }
      out += "})";
      return;
    }
  }
}

class Converter {
 public:
  explicit Converter(bool strict) : strict_(strict) {}

  Result<Json, JsonConversionError> convert(const CborItem &item) {
    Json out;
    if (!convert_into(item, out)) return fail(std::move(*error_));
    return out;
  }

 private:
  bool strict_;
  std::vector<std::string> path_;
  std::optional<JsonConversionError> error_;
  size_t depth_ = 0;  // JSON containers open around the value being converted

  // Beyond MAX_JSON_DEPTH the text would not read back, and deeper still the recursion here
  // and in the writer would run out of stack. A "__buf" object counts as a level.
  bool enter() {
    if (++depth_ <= MAX_JSON_DEPTH) return true;
    const std::string what = "nesting deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels";
    error_ = strict_ ? JsonConversionError::lossy(what) : JsonConversionError::unsupported(what);
    return false;
  }

  std::string path_text() const {
    if (path_.empty()) return "root";
    std::string p;
    for (size_t i = 0; i < path_.size(); ++i) {
      if (i) p += '.';
      p += path_[i];
    }
    return p;
  }

  bool lossy(const std::string &what) {
    error_ = JsonConversionError::lossy(what + " (path: " + path_text() + ")");
    return false;
  }

  bool convert_into(const CborItem &item, Json &out) {
    switch (item.kind()) {
      case CborKind::Integer: {
        Int128 v = item.as_integer();
        if (v >= kInt64Min && v <= kInt64Max) {
          out = static_cast<int64_t>(v);
        } else if (v > kInt64Max) {
          out = static_cast<uint64_t>(v);
        } else {
          if (strict_) return lossy("integer " + int128_to_string(v) + " is below -2^63");
          out = static_cast<double>(v);
        }
        return true;
      }
      case CborKind::Bytes: {
        if (!enter()) return false;
        --depth_;
        const Bytes &b = item.as_bytes();
        out = Json::object();
        out["__buf"] = to_hex(ByteView(b.data(), b.size()));
        return true;
      }
      case CborKind::Float: {
        double d = item.as_float();
        if (std::isfinite(d)) {
          out = d;
        } else {
          if (strict_) return lossy("float " + float_text(d) + " has no JSON form");
          out = nullptr;
        }
        return true;
      }
      case CborKind::Text:
        if (strict_ && !is_valid_utf8(item.as_text())) return lossy("text is not valid UTF-8");
        out = item.as_text();
        return true;
      case CborKind::Bool: out = item.as_bool(); return true;
      case CborKind::Null: out = nullptr; return true;
      case CborKind::Tag:
        error_ = JsonConversionError::unsupported("tag " + std::to_string(item.as_tag().number));
        return false;
      case CborKind::Array: {
        if (!enter()) return false;
        out = Json::array();
        const CborArray &arr = item.as_array();
        for (size_t i = 0; i < arr.size(); ++i) {
          path_.push_back(std::to_string(i));
          Json elem;
          if (!convert_into(arr[i], elem)) return false;
          out.push_back(std::move(elem));
          path_.pop_back();
        }
        --depth_;
        return true;
      }
      case CborKind::Map: {
        if (!enter()) return false;
        out = Json::object();
        const CborMap &map = item.as_map();
        if (strict_ && map.size() == 1 && map[0].key.is_text() && map[0].key.as_text() == "__buf" &&
            map[0].value.is_text())
          return lossy("a map holding only a text \"__buf\" would read back as bytes");
        for (const auto &e : map) {
          if (!e.key.is_text()) {
            std::string rendered;
            debug_render(e.key, rendered);
            error_ = JsonConversionError::non_text_key(std::move(rendered));
            return false;
          }
          const std::string &key = e.key.as_text();
          path_.push_back(key);
          if (strict_) {
            if (!is_valid_utf8(key)) return lossy("map key is not valid UTF-8");
            if (out.contains(key)) return lossy("map key \"" + key + "\" occurs more than once");
          }
          Json value;
          if (!convert_into(e.value, value)) return false;
          out[key] = std::move(value);
          path_.pop_back();
        }
        --depth_;
        return true;
      }
    }
    return true;
  }
};

// nlohmann prefixes its messages with "[json.exception.NAME.ID] "; the rest is the useful part.
std::string strip_exception_id(const std::string &what) {
  if (!what.empty() && what[0] == '[') {
    size_t close = what.find("] ");
    if (close != std::string::npos) return what.substr(close + 2);
  }
  return what;
}

Result<std::string, JsonConversionError> dump_compact(const Json &j) {
  try {
    return j.dump();
  } catch (const Json::exception &e) {
    return fail(JsonConversionError::json(strip_exception_id(e.what())));
  }
}

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The character whose code point is the byte's value, as UTF-8 (a non-ASCII byte is shown as
// the Latin-1 character of that number).
std::string code_point_of_byte(unsigned char c) {
  std::string s;
  if (c < 0x80) {
    s.push_back(static_cast<char>(c));
  } else {
    s.push_back(static_cast<char>(0xc0 | (c >> 6)));
    s.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  }
  return s;
}

Result<Bytes, JsonConversionError> decode_buf_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return fail(JsonConversionError::invalid_buf_hex("odd length: " + std::to_string(hex.size())));
  Bytes out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = hex_value(static_cast<unsigned char>(hex[i]));
    if (hi < 0) return fail(JsonConversionError::invalid_buf_hex("invalid char '" + code_point_of_byte(hex[i]) + "'"));
    int lo = hex_value(static_cast<unsigned char>(hex[i + 1]));
    if (lo < 0) return fail(JsonConversionError::invalid_buf_hex("invalid char '" + code_point_of_byte(hex[i + 1]) + "'"));
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

// A finished object: members in ascending key order, a repeated key keeping its last value;
// exactly {"__buf": text} is a byte string when buf_as_bytes.
Result<CborItem, JsonConversionError> finish_object(CborMap entries, bool buf_as_bytes) {
  // Text this system wrote holds its keys in order already: then there is nothing to sort or fold.
  bool ordered = true;
  for (size_t i = 1; i < entries.size() && ordered; ++i)
    ordered = entries[i - 1].key.as_text() < entries[i].key.as_text();
  CborMap unique;
  if (ordered) {
    unique = std::move(entries);
  } else {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const CborEntry &a, const CborEntry &b) { return a.key.as_text() < b.key.as_text(); });
    unique.reserve(entries.size());
    for (auto &e : entries) {
      if (!unique.empty() && unique.back().key.as_text() == e.key.as_text())
        unique.back().value = std::move(e.value);
      else
        unique.push_back(std::move(e));
    }
  }
  if (buf_as_bytes && unique.size() == 1 && unique[0].key.as_text() == "__buf" && unique[0].value.is_text()) {
    auto bytes = decode_buf_hex(unique[0].value.as_text());
    if (!bytes) return fail(std::move(bytes).error());
    return CborItem::bytes(std::move(bytes).value());
  }
  return CborItem::map(std::move(unique));
}

// A direct reader for the JSON this system writes: one pass over the text building the item, with
// no lexer tokens or parser events in between. It reads only what it is sure of, in the same way
// the general parser would, and declines everything else (escapes it does not take, numbers out
// of range, any syntax fault, a bad "__buf"), which the general parser then reads or refuses with
// its own words. So the result never differs; only its cost does.
class DirectReader {
 public:
  DirectReader(std::string_view text, JsonReadOptions options, JsonTextReader::Scratch &scratch)
      : p_(text.data()), end_(text.data() + text.size()), text_(text), options_(options), s_(scratch) {}

  std::optional<CborItem> run() {
    auto &frames = s_.frames;
    frames.clear();
    s_.entries.clear();
    s_.items.clear();
    for (;;) {
      skip_space();
      if (p_ == end_) return std::nullopt;
      CborItem value;
      const char c = *p_;
      if (c == '{' || c == '[') {
        // Past the CBOR reader's depth the general parser says why.
        if (frames.size() >= std::min(options_.max_depth, MAX_DECODE_DEPTH)) return std::nullopt;
        if (c == '{' && options_.buf_as_bytes && read_buf(value)) {
          // A byte string, attached below like any scalar.
        } else {
          ++p_;
          frames.push_back({c == '{', c == '{' ? s_.entries.size() : s_.items.size()});
          skip_space();
          if (p_ == end_ || *p_ != (c == '{' ? '}' : ']')) {
            if (c == '{' && !read_key()) return std::nullopt;
            continue;
          }
          ++p_;
          frames.pop_back();
          value = c == '{' ? CborItem::map() : CborItem::array();
        }
      } else if (!read_scalar(value)) {
        return std::nullopt;
      }
      // Attach the value, then close every container that ends here.
      for (;;) {
        if (frames.empty()) {
          skip_space();
          if (p_ != end_) return std::nullopt;
          if (saw_high_ && !is_valid_utf8(text_)) return std::nullopt;
          return value;
        }
        const auto top = frames.back();
        if (top.is_object)
          s_.entries.back().value = std::move(value);
        else
          s_.items.push_back(std::move(value));
        skip_space();
        if (p_ == end_) return std::nullopt;
        if (*p_ == ',') {
          ++p_;
          if (top.is_object && !read_key()) return std::nullopt;
          break;
        }
        if (*p_ != (top.is_object ? '}' : ']')) return std::nullopt;
        ++p_;
        if (top.is_object) {
          auto obj = finish_object(take_members(s_.entries, top.start), options_.buf_as_bytes);
          if (!obj) return std::nullopt;
          value = std::move(*obj);
        } else {
          value = CborItem::array(take_members(s_.items, top.start));
        }
        frames.pop_back();
      }
    }
  }

 private:
  const char *p_;
  const char *end_;
  std::string_view text_;
  JsonReadOptions options_;
  JsonTextReader::Scratch &s_;
  bool saw_high_ = false;  // a byte of a multi-byte character was taken unchecked

  // The members of a closing container. When they are all the scratch holds (a document's own
  // map, mostly), the scratch's buffer itself becomes the container, and a fresh one as large
  // (within reason) waits for the next text, which is usually of the same shape.
  template <class V>
  static V take_members(V &scratch, size_t start) {
    if (start == 0) {
      V all = std::move(scratch);
      scratch = V();
      scratch.reserve(std::min<size_t>(all.size(), 64));
      return all;
    }
    const auto from = scratch.begin() + static_cast<std::ptrdiff_t>(start);
    V some(std::make_move_iterator(from), std::make_move_iterator(scratch.end()));
    scratch.erase(from, scratch.end());
    return some;
  }

  // A member's key and its colon, opening the member in the scratch.
  bool read_key() {
    skip_space();
    std::string key;
    if (p_ == end_ || *p_ != '"' || !read_string(key)) return false;
    skip_space();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    s_.entries.push_back(CborEntry{CborItem::text(std::move(key)), CborItem()});
    return true;
  }

  // Exactly {"__buf":"<hex>"}, as this system writes byte strings, read straight into bytes.
  // Anything else (spaces, escapes, a bad or odd count of digits, more members) is left to the
  // object path, which reads or declines it as before.
  bool read_buf(CborItem &out) {
    static constexpr std::string_view kOpen = "{\"__buf\":\"";
    if (static_cast<size_t>(end_ - p_) < kOpen.size() || std::string_view(p_, kOpen.size()) != kOpen) return false;
    const char *hex = p_ + kOpen.size();
    const char *q = hex;
    while (q != end_ && hex_value(static_cast<unsigned char>(*q)) >= 0) ++q;
    if (end_ - q < 2 || q[0] != '"' || q[1] != '}' || (q - hex) % 2 != 0) return false;
    Bytes b(static_cast<size_t>(q - hex) / 2);
    for (size_t i = 0; i < b.size(); ++i)
      b[i] = static_cast<uint8_t>(hex_value(static_cast<unsigned char>(hex[2 * i])) << 4 |
                                  hex_value(static_cast<unsigned char>(hex[2 * i + 1])));
    out = CborItem::bytes(std::move(b));
    p_ = q + 2;
    return true;
  }

  void skip_space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\t' || *p_ == '\r')) ++p_;
  }

  bool read_literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  bool read_scalar(CborItem &out) {
    switch (*p_) {
      case '"': {
        std::string s;
        if (!read_string(s)) return false;
        out = CborItem::text(std::move(s));
        return true;
      }
      case 'n': out = CborItem::null(); return read_literal("null");
      case 't': out = CborItem::boolean(true); return read_literal("true");
      case 'f': out = CborItem::boolean(false); return read_literal("false");
      default: return read_number(out);
    }
  }

  static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool read_u4(uint32_t &v) {
    if (end_ - p_ < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) {
      const int d = hex_digit(p_[i]);
      if (d < 0) return false;
      v = v << 4 | static_cast<uint32_t>(d);
    }
    p_ += 4;
    return true;
  }

  static void put_utf8(std::string &s, uint32_t cp) {
    if (cp < 0x80) {
      s.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      s.push_back(static_cast<char>(0xc0 | cp >> 6));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
      s.push_back(static_cast<char>(0xe0 | cp >> 12));
      s.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3f)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else {
      s.push_back(static_cast<char>(0xf0 | cp >> 18));
      s.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3f)));
      s.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3f)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
  }

  // At the opening quote.
  bool read_string(std::string &s) {
    ++p_;
    s.clear();
    for (;;) {
      const char *run = p_;
      while (p_ != end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20) {
        if (static_cast<unsigned char>(*p_) >= 0x80) saw_high_ = true;
        ++p_;
      }
      s.append(run, p_);
      if (p_ == end_ || static_cast<unsigned char>(*p_) < 0x20) return false;
      if (*p_++ == '"') return true;
      if (p_ == end_) return false;
      switch (*p_++) {
        case '"': s.push_back('"'); break;
        case '\\': s.push_back('\\'); break;
        case '/': s.push_back('/'); break;
        case 'b': s.push_back('\b'); break;
        case 'f': s.push_back('\f'); break;
        case 'n': s.push_back('\n'); break;
        case 'r': s.push_back('\r'); break;
        case 't': s.push_back('\t'); break;
        case 'u': {
          uint32_t cp = 0;
          if (!read_u4(cp)) return false;
          if (cp >= 0xdc00 && cp <= 0xdfff) return false;
          if (cp >= 0xd800 && cp <= 0xdbff) {
            uint32_t lo = 0;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            if (!read_u4(lo) || lo < 0xdc00 || lo > 0xdfff) return false;
            cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
          }
          put_utf8(s, cp);
          break;
        }
        default: return false;
      }
    }
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  // JSON's number grammar; integers within 64 bits as integers, the rest as the nearest double.
  bool read_number(CborItem &out) {
    const char *start = p_;
    const bool negative = p_ != end_ && *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_ || !digit(*p_)) return false;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && digit(*p_)) ++p_;
    }
    bool integral = true;
    if (p_ != end_ && *p_ == '.') {
      integral = false;
      ++p_;
      if (p_ == end_ || !digit(*p_)) return false;
      while (p_ != end_ && digit(*p_)) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      integral = false;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !digit(*p_)) return false;
      while (p_ != end_ && digit(*p_)) ++p_;
    }
    if (integral) {
      if (negative) {
        int64_t v = 0;
        auto [at, ec] = std::from_chars(start, p_, v);
        if (ec != std::errc() || at != p_) return false;
        out = CborItem::integer(v);
      } else {
        uint64_t v = 0;
        auto [at, ec] = std::from_chars(start, p_, v);
        if (ec != std::errc() || at != p_) return false;
        out = CborItem::integer(v);
      }
      return true;
    }
    double d = 0;
    auto [at, ec] = std::from_chars(start, p_, d);
    if (ec != std::errc() || at != p_ || !std::isfinite(d)) return false;
    out = CborItem::floating(d);
    return true;
  }
};

// Builds the item from parser events with an explicit stack, so nesting costs no C++ stack.
class CborSax final : public nlohmann::json_sax<Json> {
 public:
  explicit CborSax(JsonReadOptions options) : options_(options) {}

  std::optional<CborItem> root;
  std::optional<JsonConversionError> parse_failure;       // the text is not JSON (wins)
  std::optional<JsonConversionError> conversion_failure;  // JSON, but no CborItem (bad __buf)

  bool null() override { return put(CborItem::null()); }
  bool boolean(bool v) override { return put(CborItem::boolean(v)); }
  bool number_integer(number_integer_t v) override { return put(CborItem::integer(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(CborItem::integer(v)); }
  bool number_float(number_float_t v, const string_t &) override { return put(CborItem::floating(v)); }
  bool string(string_t &v) override { return put(CborItem::text(std::move(v))); }
  bool binary(binary_t &v) override { return put(CborItem::bytes(Bytes(v.begin(), v.end()))); }

  bool start_object(std::size_t) override { return open(true); }
  bool key(string_t &k) override {
    if (!conversion_failure) stack_.back().key = std::move(k);
    return true;
  }
  bool end_object() override {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    if (conversion_failure) return true;
    const bool buf = f.map.size() == 1 && f.map[0].key.is_text() && f.map[0].key.as_text() == "__buf";
    if (!buf && !within_cbor_depth()) return true;
    auto obj = finish_object(std::move(f.map), options_.buf_as_bytes);
    if (!obj) {
      conversion_failure = std::move(obj).error();
      return true;
    }
    return put(std::move(obj).value());
  }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    if (conversion_failure) return true;
    if (!within_cbor_depth()) return true;
    return put(CborItem::array(std::move(f.array)));
  }

  bool parse_error(std::size_t position, const std::string &, const nlohmann::detail::exception &ex) override {
    std::string what = ex.what();
    std::string msg = strip_exception_id(what);
    // "parse error at line L, column C: reason" becomes "reason at line L column C".
    size_t at = msg.find(" at line ");
    size_t comma = msg.find(", column ", at == std::string::npos ? 0 : at);
    size_t colon = msg.find(": ", comma == std::string::npos ? 0 : comma);
    if (at != std::string::npos && comma != std::string::npos && colon != std::string::npos) {
      std::string line = msg.substr(at + 9, comma - (at + 9));
      std::string column = msg.substr(comma + 9, colon - (comma + 9));
      msg = msg.substr(colon + 2) + " at line " + line + " column " + column;
    } else {
      msg += " at byte " + std::to_string(position);
    }
    parse_failure = JsonConversionError::json(std::move(msg));
    return false;
  }

 private:
  struct Frame {
    bool is_object = false;
    std::string key;
    CborArray array;
    CborMap map;
  };
  JsonReadOptions options_;
  std::vector<Frame> stack_;

  // A container just closed inside the stack's: one the CBOR reader would refuse, however deep
  // the text may nest, is refused here, so nothing taken is unreadable once stored. A "__buf"
  // object is bytes there, no level.
  bool within_cbor_depth() {
    if (stack_.size() < MAX_DECODE_DEPTH) return true;
    conversion_failure =
        JsonConversionError::json("nesting deeper than " + std::to_string(MAX_DECODE_DEPTH) + " levels");
    return false;
  }

  bool open(bool is_object) {
    if (stack_.size() >= options_.max_depth) {
      parse_failure =
          JsonConversionError::json("nesting deeper than " + std::to_string(options_.max_depth) + " levels");
      return false;
    }
    Frame f;
    f.is_object = is_object;
    stack_.push_back(std::move(f));
    return true;
  }

  bool put(CborItem v) {
    if (conversion_failure) return true;
    if (stack_.empty()) {
      root = std::move(v);
    } else if (stack_.back().is_object) {
      stack_.back().map.push_back(CborEntry{CborItem::text(std::move(stack_.back().key)), std::move(v)});
    } else {
      stack_.back().array.push_back(std::move(v));
    }
    return true;
  }
};

}  // namespace

Result<Json, JsonConversionError> cbor_to_json(const CborItem &item) { return Converter(false).convert(item); }

Result<Json, JsonConversionError> cbor_to_json_strict(const CborItem &item) { return Converter(true).convert(item); }

namespace {

Result<CborItem, JsonConversionError> json_to_cbor_at(const Json &value, size_t depth) {
  if (value.is_structured() && depth >= MAX_JSON_DEPTH)
    return fail(JsonConversionError::json("nesting deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels"));
  switch (value.type()) {
    case Json::value_t::null: return CborItem::null();
    case Json::value_t::boolean: return CborItem::boolean(value.get<bool>());
    case Json::value_t::number_integer: return CborItem::integer(value.get<int64_t>());
    case Json::value_t::number_unsigned: return CborItem::integer(value.get<uint64_t>());
    case Json::value_t::number_float: return CborItem::floating(value.get<double>());
    case Json::value_t::string: return CborItem::text(value.get<std::string>());
    case Json::value_t::binary: {
      const auto &b = value.get_binary();
      return CborItem::bytes(Bytes(b.begin(), b.end()));
    }
    case Json::value_t::array: {
      CborArray out;
      out.reserve(value.size());
      for (const auto &e : value) {
        auto c = json_to_cbor_at(e, depth + 1);
        if (!c) return c;
        out.push_back(std::move(c).value());
      }
      return CborItem::array(std::move(out));
    }
    case Json::value_t::object: {
      if (value.size() == 1) {
        auto it = value.begin();
        if (it.key() == "__buf" && it.value().is_string()) {
          auto bytes = decode_buf_hex(it.value().get_ref<const std::string &>());
          if (!bytes) return fail(std::move(bytes).error());
          return CborItem::bytes(std::move(bytes).value());
        }
      }
      CborMap out;
      out.reserve(value.size());
      for (auto it = value.begin(); it != value.end(); ++it) {
        auto c = json_to_cbor_at(it.value(), depth + 1);
        if (!c) return c;
        out.push_back(CborEntry{CborItem::text(it.key()), std::move(c).value()});
      }
      return CborItem::map(std::move(out));
    }
    case Json::value_t::discarded: break;
  }
  return fail(JsonConversionError::unsupported("discarded JSON value"));
}

}  // namespace

Result<CborItem, JsonConversionError> json_to_cbor(const Json &value) { return json_to_cbor_at(value, 0); }

Result<std::string, JsonConversionError> cbor_to_json_text(const CborItem &item) {
  auto j = cbor_to_json(item);
  if (!j) return fail(std::move(j).error());
  return dump_compact(*j);
}

Result<std::string, JsonConversionError> cbor_to_json_text_strict(const CborItem &item) {
  auto j = cbor_to_json_strict(item);
  if (!j) return fail(std::move(j).error());
  return dump_compact(*j);
}

Result<CborItem, JsonConversionError> json_text_to_cbor(std::string_view text) {
  return json_text_to_cbor(text, JsonReadOptions{});
}

Result<CborItem, JsonConversionError> json_text_to_cbor(std::string_view text, JsonReadOptions options) {
  return JsonTextReader(options).read(text);
}

JsonTextReader::JsonTextReader(JsonReadOptions options) : options_(options), scratch_(std::make_unique<Scratch>()) {
  options_.max_depth = std::min(options_.max_depth, MAX_JSON_DEPTH);
}

JsonTextReader::~JsonTextReader() = default;
JsonTextReader::JsonTextReader(JsonTextReader &&) noexcept = default;
JsonTextReader &JsonTextReader::operator=(JsonTextReader &&) noexcept = default;

Result<CborItem, JsonConversionError> JsonTextReader::read(std::string_view text) {
  const JsonReadOptions options = options_;
  if (auto item = DirectReader(text, options, *scratch_).run()) return std::move(*item);
  // The general parser takes a NUL for the end of the text and would read what comes before
  // it as the whole; no JSON text holds one, inside a string or out.
  if (const size_t nul = text.find('\0'); nul != std::string_view::npos)
    return fail(JsonConversionError::json("syntax error: a NUL byte is not JSON at byte " + std::to_string(nul + 1)));
  CborSax sax(options);
  bool ok = Json::sax_parse(text.begin(), text.end(), &sax);
  if (sax.parse_failure) return fail(std::move(*sax.parse_failure));
  if (!ok) return fail(JsonConversionError::json("parse stopped"));
  if (sax.conversion_failure) return fail(std::move(*sax.conversion_failure));
  if (!sax.root) return fail(JsonConversionError::json("no value"));
  return std::move(*sax.root);
}

}  // namespace vorn
