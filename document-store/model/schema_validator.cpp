// The focused JSON Schema validator (patterns through PCRE2 with match, depth and heap limits,
// compiled once per schema), the type registry, and the violation descriptors.
#include "document-store/model/schema_validator.hpp"

// Turns a document type's declaration into a tree of compiled schema nodes and checks JSON or CBOR
// documents against it. build_node walks the schema once, refusing keywords it doesn't know and
// compiling each pattern into PCRE2 code; check later walks that tree and the value together and
// collects every violation instead of stopping at the first. describe_violation then turns each
// violation into a dotted field name, a short descriptor and the message. SchemaRegistry holds the
// compiled schemas by type name behind a mutex, and a type must be registered with compile_schema
// before its documents are checked at all.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <optional>
#include <limits>
#include <ostream>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn {

namespace {

// Enough for any sane pattern over a few megabytes; a catastrophic one stops within a fraction
// of a second and is reported as a pattern failure instead of hanging the check.
constexpr uint32_t kMatchLimit = 1000000;
// Reaching any of the three limits makes pcre2_match return an error code other than "no match",
// which Pattern::search reports as Failed.
constexpr uint32_t kDepthLimit = 100000;
// PCRE2 takes this limit in kibibytes, so 64 * 1024 means 64 MiB.
constexpr PCRE2_SIZE kHeapLimitKiB = 64 * 1024;

// PCRE2 returns the text length, or a negative number when it has no text for the code or the
// buffer is too small; the bare number is used then.
std::string pcre2_message(int code) {
  PCRE2_UCHAR buf[256];
  int n = pcre2_get_error_message(code, buf, sizeof buf);
  if (n < 0) return "error " + std::to_string(code);
  return std::string(reinterpret_cast<const char *>(buf), static_cast<size_t>(n));
}

// What a schema's `.` matches: as in ECMA-262, any character but the four line terminators;
// PCRE2's own `.` stops only at its newline. Written with \u, as PCRE2_ALT_BSUX reads it.
constexpr std::string_view kEcmaDot = R"([^\n\r\u2028\u2029])";

// ECMA-262's long names of the general categories, which PCRE2 knows only by their short ones.
constexpr std::pair<std::string_view, std::string_view> kCategoryNames[] = {
    {"Letter", "L"},          {"Cased_Letter", "L&"},       {"Uppercase_Letter", "Lu"},
    {"Lowercase_Letter", "Ll"}, {"Titlecase_Letter", "Lt"}, {"Modifier_Letter", "Lm"},
    {"Other_Letter", "Lo"},   {"Mark", "M"},                {"Combining_Mark", "M"},
    {"Nonspacing_Mark", "Mn"}, {"Spacing_Mark", "Mc"},      {"Enclosing_Mark", "Me"},
    {"Number", "N"},          {"Decimal_Number", "Nd"},     {"digit", "Nd"},
    {"Letter_Number", "Nl"},  {"Other_Number", "No"},       {"Punctuation", "P"},
    {"punct", "P"},           {"Connector_Punctuation", "Pc"}, {"Dash_Punctuation", "Pd"},
    {"Open_Punctuation", "Ps"}, {"Close_Punctuation", "Pe"}, {"Initial_Punctuation", "Pi"},
    {"Final_Punctuation", "Pf"}, {"Other_Punctuation", "Po"}, {"Symbol", "S"},
    {"Math_Symbol", "Sm"},    {"Currency_Symbol", "Sc"},    {"Modifier_Symbol", "Sk"},
    {"Other_Symbol", "So"},   {"Separator", "Z"},           {"Space_Separator", "Zs"},
    {"Line_Separator", "Zl"}, {"Paragraph_Separator", "Zp"}, {"Other", "C"},
    {"Control", "Cc"},        {"cntrl", "Cc"},              {"Format", "Cf"},
    {"Surrogate", "Cs"},      {"Private_Use", "Co"},        {"Unassigned", "Cn"},
};

// The name PCRE2 takes for a property written as ECMA-262 writes it (`gc=` or
// `General_Category=` before a category, a long name or a short one).
std::string_view property_name(std::string_view name) {
  // Both prefixes are tried in turn, so `gc=Letter` loses its prefix here and becomes `L` in the
  // table lookup below. The result views either the caller's text or the static table, so it must
  // not outlive the pattern it was cut from.
  for (std::string_view prefix : {"General_Category=", "gc="})
    if (name.starts_with(prefix)) name.remove_prefix(prefix.size());
  for (const auto &[long_name, short_name] : kCategoryNames)
    if (name == long_name) return short_name;
  // Names not in the table, such as the short `Lu`, pass through for PCRE2 to accept or refuse.
  return name;
}

// An escape that stands for a set of characters: beside one, a `-` in a class is itself.
bool is_class_escape(char c) { return std::string_view("dDsSwWpP").find(c) != std::string_view::npos; }

// The pattern as PCRE2 must read it to match as a RegExp does, and for each byte of it the offset
// in `source` it came from, so a compile error points into what was written: every `.` outside a
// class and not escaped made kEcmaDot; `\v` the one character U+000B, not PCRE2's vertical space;
// a property's long name its short one; and a `-` in a class beside `\w` and the like a literal
// `-`, where PCRE2 refuses the range.
std::pair<std::string, std::vector<size_t>> ecma_rewrite(const std::string &source) {
  // `from` gets exactly one entry for each byte of `out`; adding to `out` other than through emit
  // would shift every later error offset.
  std::string out;
  std::vector<size_t> from;
  // All bytes of a replacement map to the one source offset `at`, because they have no separate
  // origin.
  const auto emit = [&](std::string_view text, size_t at) {
    out += text;
    from.insert(from.end(), text.size(), at);
  };
  const auto copy = [&](size_t i) { emit(std::string_view(&source[i], 1), i); };
  // The bounds test comes first, so this may be asked about a position at or past the end of the
  // pattern.
  const auto escape_at = [&](size_t i) {
    return i + 1 < source.size() && source[i] == '\\' && is_class_escape(source[i + 1]);
  };
  // The scanner's state: inside `[...]`, inside `\Q...\E`, and whether the item just read in a
  // class was a set escape such as `\w`. The last one decides how a following `-` is read.
  bool in_class = false, quoted = false, after_class_escape = false;
  for (size_t i = 0; i < source.size(); ++i) {
    const char c = source[i];
    if (quoted) {
      // \Q…\E takes everything literally up to the \E.
      if (c == '\\' && i + 1 < source.size() && source[i + 1] == 'E') quoted = false;
      // The `\E` is copied too, both bytes of it, so that PCRE2 leaves the quotation at the same
      // place as this scanner.
      copy(i);
      if (!quoted) copy(++i);
      continue;
    }
    if (c == '\\') {
      const size_t at = i;
      // A backslash that ends the pattern gets '\0' here and is copied alone, which leaves the
      // error to PCRE2.
      const char next = i + 1 < source.size() ? source[i + 1] : '\0';
      quoted = next == 'Q';
      if (next == 'v') {
        emit(R"(\x0b)", at);
        ++i;
      } else if ((next == 'p' || next == 'P') && i + 2 < source.size() && source[i + 2] == '{' &&
                 source.find('}', i + 3) != std::string::npos) {
        // For `\p{gc=Letter}` the output is `\p{L}`: the three opening bytes point at the
        // backslash, the name at its own start and the brace at the original brace. Without a
        // closing brace the branch isn't taken and the text goes through unchanged.
        const size_t close = source.find('}', i + 3);
        std::string_view name = property_name(std::string_view(source).substr(i + 3, close - i - 3));
        emit(std::string_view(&source[i], 3), at);
        emit(name, i + 3);
        emit("}", close);
        i = close;
      } else {
        copy(i);
        // The escaped byte is consumed together with its backslash; otherwise the `.` of `\.`
        // would be expanded and the `[` of `\[` would open a class.
        if (next) copy(++i);
      }
      after_class_escape = in_class && is_class_escape(next);
      continue;
    }
    if (in_class) {
      // The flag holds only for the item directly after the escape, so it is read and cleared
      // before anything else is decided.
      const bool after = after_class_escape;
      after_class_escape = false;
      if (c == '[' && i + 1 < source.size() && source[i + 1] == ':') {
        // A POSIX class such as [:alpha:] inside it ends at its own `:]`.
        const size_t end = source.find(":]", i + 2);
        // Without a closing `:]` the rest of the pattern is copied as it stands. The loop stops
        // one byte short, and the copy after the branches adds the last one.
        const size_t last = end == std::string::npos ? source.size() - 1 : end + 1;
        while (i < last) copy(i++);
      } else if (c == ']') {
        in_class = false;
      } else if (c == '-' && (after || escape_at(i + 1))) {
        // `[\w-.]` becomes `[\w\-.]` and `[a-\d]` becomes `[a\-\d]`, while `[a-z]` has no set
        // escape on either side and stays a range.
        emit(R"(\-)", i);
        continue;
      }
      copy(i);
      continue;
    }
    // The opening bracket, a `^` and a leading `]` are consumed here, so the class branch above
    // sees a `]` only where it really closes the class.
    if (c == '[') {
      in_class = true;
      after_class_escape = false;
      copy(i);
      // A `]` first in a class (after any `^`) is one of its members.
      if (i + 1 < source.size() && source[i + 1] == '^') copy(++i);
      if (i + 1 < source.size() && source[i + 1] == ']') copy(++i);
      continue;
    }
    if (c == '.') {
      emit(kEcmaDot, i);
      continue;
    }
    copy(i);
  }
  // One extra entry covers an error reported at the very end. `.a(` is rewritten to 21 bytes, as
  // the dot alone takes 19, and offset 21 then maps back to 3, the length of the source.
  from.push_back(source.size());
  return {std::move(out), std::move(from)};
}

// Owns one compiled PCRE2 pattern and the match context that carries its limits. Copying is
// deleted because two owners would free the same handles twice.
class Pattern {
 public:
  // Failed is kept apart from NoMatch: the search could not be finished, so nothing is known about
  // whether the text matches.
  enum class Outcome { Match, NoMatch, Failed };

  // `$` matches only at the very end, as in ECMA-262, not also before a final newline.
  static Result<std::unique_ptr<Pattern>, std::string> compile(const std::string &source) {
    int code = 0;
    PCRE2_SIZE offset = 0;
    const auto [rewritten, from] = ecma_rewrite(source);
    pcre2_compile_context *cc = pcre2_compile_context_create(nullptr);
    if (!cc) return fail(std::string("out of memory compiling `pattern`"));
    // \u0041 and \u{41} name characters and \x4 is the text "x4"; a back reference to a group
    // that took no part matches the empty text.
    pcre2_set_compile_extra_options(cc, PCRE2_EXTRA_ALT_BSUX);
    // PCRE2_UTF makes the pattern and the subject sequences of code points, and text that isn't
    // valid UTF-8 gives an error. On failure `offset` counts bytes of the rewritten pattern, which
    // is why the message looks it up in `from`.
    pcre2_code *re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(rewritten.data()), rewritten.size(),
                                   PCRE2_UTF | PCRE2_DOLLAR_ENDONLY | PCRE2_ALT_BSUX | PCRE2_MATCH_UNSET_BACKREF,
                                   &code, &offset, cc);
    // Only pcre2_compile needs this context, so it is freed before the result is tested and
    // neither outcome leaks it.
    pcre2_compile_context_free(cc);
    if (!re)
      return fail("invalid `pattern` " + source + ": " + pcre2_message(code) + " at offset " +
                  std::to_string(from[std::min<size_t>(offset, from.size() - 1)]));
    pcre2_match_context *ctx = pcre2_match_context_create(nullptr);
    if (!ctx) {
      // No Pattern exists yet to own `re`, so this exit must free it by hand.
      pcre2_code_free(re);
      return fail(std::string("out of memory compiling `pattern`"));
    }
    pcre2_set_match_limit(ctx, kMatchLimit);
    pcre2_set_depth_limit(ctx, kDepthLimit);
    pcre2_set_heap_limit(ctx, kHeapLimitKiB);
    // The constructor is private, which rules out std::make_unique. From here on the destructor
    // frees both handles.
    return std::unique_ptr<Pattern>(new Pattern(re, ctx));
  }

  ~Pattern() {
    pcre2_match_context_free(ctx_);
    pcre2_code_free(re_);
  }
  Pattern(const Pattern &) = delete;
  Pattern &operator=(const Pattern &) = delete;

  // Unanchored search, as JSON Schema's "pattern" means. Match data is per call, so one compiled
  // pattern serves many threads.
  Outcome search(const std::string &subject, std::string &why) const {
    // Sized from the pattern so that there is room for all its groups, although only the return
    // code is used.
    pcre2_match_data *md = pcre2_match_data_create_from_pattern(re_, nullptr);
    if (!md) {
      why = "out of memory";
      return Outcome::Failed;
    }
    int rc = pcre2_match(re_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, md, ctx_);
    pcre2_match_data_free(md);
    // A match returns zero or more; every negative code except PCRE2_ERROR_NOMATCH is a failure to
    // finish, such as a limit reached or malformed UTF-8 in the subject.
    if (rc >= 0) return Outcome::Match;
    if (rc == PCRE2_ERROR_NOMATCH) return Outcome::NoMatch;
    why = pcre2_message(rc);
    return Outcome::Failed;
  }

 private:
  Pattern(pcre2_code *re, pcre2_match_context *ctx) : re_(re), ctx_(ctx) {}
  pcre2_code *re_;
  pcre2_match_context *ctx_;
};

// One bit for each JSON Schema type name, so a list of types folds into one byte: ["string",
// "null"] gives 32 | 1 = 33.
enum TypeBit : uint8_t {
  kNull = 1,
  kBoolean = 2,
  kObject = 4,
  kArray = 8,
  kNumber = 16,
  kString = 32,
  kInteger = 64,
};

std::optional<uint8_t> type_bit(const std::string &name) {
  if (name == "null") return kNull;
  if (name == "boolean") return kBoolean;
  if (name == "object") return kObject;
  if (name == "array") return kArray;
  if (name == "number") return kNumber;
  if (name == "string") return kString;
  if (name == "integer") return kInteger;
  return std::nullopt;
}

// A float with no fractional part counts as an integer, as JSON Schema defines it: 3.0 passes and
// 3.5 doesn't. The finiteness test is needed because floor of infinity equals infinity.
bool is_integral(const Json &v) {
  if (v.is_number_integer()) return true;  // signed and unsigned
  if (v.is_number_float()) {
    double d = v.get<double>();
    return std::isfinite(d) && std::floor(d) == d;
  }
  return false;
}

bool type_matches(uint8_t allowed, const Json &v) {
  switch (v.type()) {
    case Json::value_t::null: return allowed & kNull;
    case Json::value_t::boolean: return allowed & kBoolean;
    case Json::value_t::object: return allowed & kObject;
    case Json::value_t::array: return allowed & kArray;
    case Json::value_t::string: return allowed & kString;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    // `number` takes every numeric value; `integer` alone takes 2.0 but not 2.5.
    case Json::value_t::number_float: return (allowed & kNumber) || ((allowed & kInteger) && is_integral(v));
    default: return false;
  }
}

// long double holds every int64, uint64 and double exactly, so mixed comparisons are exact.
long double number_value(const Json &v) {
  // Unsigned has to be tested first, because is_number_integer is also true for unsigned values
  // and reading one above the int64 maximum as int64_t would change it.
  if (v.is_number_unsigned()) return static_cast<long double>(v.get<uint64_t>());
  if (v.is_number_integer()) return static_cast<long double>(v.get<int64_t>());
  return static_cast<long double>(v.get<double>());
}

// JSON Schema counts string lengths in code points.
uint64_t code_points(const std::string &s) {
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so the two bytes C3 A9 of
  // "é" add one.
  uint64_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xc0) != 0x80) ++n;
  return n;
}

// The cast matters: passing a negative char to isxdigit is undefined behaviour.
bool is_hex_digit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// {"__buf": hex} with nothing else; the byte length is half the digits.
std::optional<uint64_t> buffer_length(const Json &v) {
  if (!v.is_object() || v.size() != 1) return std::nullopt;
  auto it = v.find("__buf");
  if (it == v.end() || !it->is_string()) return std::nullopt;
  const auto &hex = it->get_ref<const std::string &>();
  // "0aff" gives 2 bytes; an odd number of digits or any other character means the value is not a
  // buffer at all.
  if (hex.size() % 2 != 0 || !std::all_of(hex.begin(), hex.end(), is_hex_digit)) return std::nullopt;
  return hex.size() / 2;
}

// Escapes a key for use in a JSON Pointer: "a/b~c" becomes "a~1b~0c". Working in a single pass
// keeps the `~` of a new "~1" from being escaped again.
std::string pointer_token(const std::string &key) {
  std::string out;
  for (char c : key) {
    if (c == '~')
      out += "~0";
    else if (c == '/')
      out += "~1";
    else
      out += c;
  }
  return out;
}

}  // namespace

// One schema object with its keywords already parsed. An unset optional or null pointer means the
// keyword was absent and check skips it. Each node owns its children, and nothing changes after
// build_node returns, which lets several threads check against one tree.
struct CompiledSchema::Node {
  std::optional<uint8_t> types;
  // The `type` value as written, a name or a list, because the bits in `types` are only for
  // matching and a violation reports the original.
  Json type_param;
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> properties;  // key order
  std::vector<std::string> required;
  bool additional_allowed = true;
  std::unique_ptr<Node> items;
  // An empty list differs from an absent one: with no options to equal, every value is refused.
  std::optional<Json> enum_values;
  std::optional<uint64_t> min_length;
  std::optional<uint64_t> max_length;
  std::unique_ptr<Pattern> pattern;
  std::string pattern_source;
  // Both bounds stay Json rather than double, so large integers keep their digits in comparisons
  // and messages.
  std::optional<Json> minimum;
  std::optional<Json> maximum;
  std::optional<uint64_t> binary_length;
  bool binary_type = false;
};

namespace {

using Node = CompiledSchema::Node;

// Accepts only integer-typed JSON numbers, so 5.0 is refused as a length even though it is whole.
std::optional<uint64_t> non_negative_integer(const Json &v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  return std::nullopt;
}

// Builds the node for one schema object and recurses for `properties` and `items`. The first
// problem ends the build and travels up unchanged. `where` is a path such as
// root/properties/tags/items and serves only the error messages.
Result<std::unique_ptr<Node>, std::string> build_node(const Json &schema, const std::string &where) {
  if (!schema.is_object()) return fail("schema at " + where + " must be an object");
  auto node = std::make_unique<Node>();
  for (auto it = schema.begin(); it != schema.end(); ++it) {
    const std::string &kw = it.key();
    const Json &v = it.value();
    auto refuse = [&](const std::string &why) { return fail("`" + kw + "` at " + where + " " + why); };
    if (kw == "type") {
      uint8_t bits = 0;
      if (v.is_string()) {
        auto b = type_bit(v.get<std::string>());
        if (!b) return refuse("names an unknown type");
        bits = *b;
      } else if (v.is_array() && !v.empty()) {
        for (const auto &t : v) {
          auto b = t.is_string() ? type_bit(t.get<std::string>()) : std::nullopt;
          if (!b) return refuse("names an unknown type");
          bits |= *b;
        }
      } else {
        return refuse("must be a type name or a list of them");
      }
      node->types = bits;
      node->type_param = v;
    } else if (kw == "properties") {
      if (!v.is_object()) return refuse("must be an object");
      for (auto p = v.begin(); p != v.end(); ++p) {
        auto child = build_node(p.value(), where + "/properties/" + pointer_token(p.key()));
        if (!child) return fail(std::move(child).error());
        node->properties.emplace_back(p.key(), std::move(child).value());
      }
    } else if (kw == "required") {
      if (!v.is_array()) return refuse("must be a list of names");
      for (const auto &n : v) {
        if (!n.is_string()) return refuse("must be a list of names");
        node->required.push_back(n.get<std::string>());
      }
    } else if (kw == "additionalProperties") {
      if (!v.is_boolean()) return refuse("must be a boolean");
      node->additional_allowed = v.get<bool>();
    } else if (kw == "items") {
      // `items` must be a single schema for all elements; a list of schemas is refused by the
      // recursive call, which accepts only objects.
      auto child = build_node(v, where + "/items");
      if (!child) return fail(std::move(child).error());
      node->items = std::move(child).value();
    } else if (kw == "enum") {
      if (!v.is_array()) return refuse("must be a list");
      node->enum_values = v;
    } else if (kw == "minLength" || kw == "maxLength") {
      auto n = non_negative_integer(v);
      if (!n) return refuse("must be a non-negative integer");
      (kw == "minLength" ? node->min_length : node->max_length) = *n;
    } else if (kw == "pattern") {
      if (!v.is_string()) return refuse("must be a string");
      auto p = Pattern::compile(v.get<std::string>());
      if (!p) return fail(std::move(p).error());
      node->pattern = std::move(p).value();
      node->pattern_source = v.get<std::string>();
    } else if (kw == "minimum" || kw == "maximum") {
      if (!v.is_number()) return refuse("must be a number");
      (kw == "minimum" ? node->minimum : node->maximum) = v;
    } else if (kw == "binaryLength") {
      auto n = non_negative_integer(v);
      if (!n) return fail(std::string("`binaryLength` must be a non-negative integer"));
      node->binary_length = *n;
    } else if (kw == "binaryType") {
      if (!v.is_boolean() || !v.get<bool>()) return fail(std::string("`binaryType` must be `true`"));
      node->binary_type = true;
    } else {
      // Refusing is deliberate strictness: an ignored keyword would look enforced while check
      // never applied it. A new keyword therefore needs a branch here, a field in Node and a step
      // in check.
      return fail("unsupported keyword `" + kw + "` at " + where);
    }
  }
  return node;
}

// Adds every violation of `v` to `out`. `ptr` is one shared buffer holding the JSON Pointer of the
// current value; each recursion appends a token and cuts it off again, so it must leave here as it
// came in.
void check(const Node &n, const Json &v, std::string &ptr, std::vector<SchemaViolation> &out) {
  auto report = [&](const char *kw, Json param, std::string msg) {
    out.push_back(SchemaViolation{ptr, kw, std::move(param), std::move(msg)});
  };

  // A wrong type doesn't end the check. The later steps look at the value's actual type, so they
  // are skipped where they don't apply, and `enum` and the binary keywords may add violations of
  // their own.
  if (n.types && !type_matches(*n.types, v)) {
    const Json &t = n.type_param;
    std::string expected = t.is_string() ? t.get<std::string>() : t.dump();
    report("type", t, "expected " + expected + ", got " + v.type_name());
  }
  // Options are compared as whole JSON values, so arrays and objects can be options too. The dump
  // replaces invalid UTF-8, where the default handler would throw.
  if (n.enum_values) {
    const auto &opts = *n.enum_values;
    if (std::find(opts.begin(), opts.end(), v) == opts.end())
      report("enum", opts, "value is not one of " + opts.dump(-1, ' ', false, Json::error_handler_t::replace));
  }
  if (v.is_string()) {
    const auto &s = v.get_ref<const std::string &>();
    if (n.min_length || n.max_length) {
      uint64_t len = code_points(s);
      if (n.min_length && len < *n.min_length)
        report("minLength", *n.min_length,
               "must be at least " + std::to_string(*n.min_length) + " characters long, got " + std::to_string(len));
      if (n.max_length && len > *n.max_length)
        report("maxLength", *n.max_length,
               "must be at most " + std::to_string(*n.max_length) + " characters long, got " + std::to_string(len));
    }
    if (n.pattern) {
      std::string why;
      // A search that couldn't finish is a violation as well, under the same keyword but with the
      // reason in the message, so an unverified string never counts as matching.
      switch (n.pattern->search(s, why)) {
        case Pattern::Outcome::Match: break;
        case Pattern::Outcome::NoMatch:
          report("pattern", n.pattern_source, "does not match pattern " + Json(n.pattern_source).dump());
          break;
        case Pattern::Outcome::Failed:
          report("pattern", n.pattern_source,
                 "could not be checked against pattern " + Json(n.pattern_source).dump() + ": " + why);
          break;
      }
    }
  }
  if (v.is_number()) {
    // Both bounds are inclusive: with a minimum of 5, the value 5 passes.
    if (n.minimum && number_value(v) < number_value(*n.minimum))
      report("minimum", *n.minimum, "must be >= " + n.minimum->dump() + ", got " + v.dump());
    if (n.maximum && number_value(v) > number_value(*n.maximum))
      report("maximum", *n.maximum, "must be <= " + n.maximum->dump() + ", got " + v.dump());
  }
  // The two binary keywords apply to values of every type, so a plain string or number fails them.
  // A value that is no buffer under a schema with both keywords gives two violations.
  if (n.binary_length) {
    auto len = buffer_length(v);
    if (!len || *len != *n.binary_length)
      report("binaryLength", *n.binary_length, "must be a Buffer of " + std::to_string(*n.binary_length) + " bytes");
  }
  if (n.binary_type && !buffer_length(v)) report("binaryType", true, "must be a Buffer");

  if (v.is_object()) {
    for (const auto &name : n.required)
      if (!v.contains(name)) report("required", name, "missing required property " + Json(name).dump());
    for (const auto &[name, child] : n.properties) {
      auto it = v.find(name);
      // A declared property that is absent is no error here; only `required` asks for presence.
      if (it == v.end()) continue;
      size_t keep = ptr.size();
      ptr += "/" + pointer_token(name);
      check(*child, *it, ptr, out);
      ptr.resize(keep);
    }
    // The violation is located at the containing object, and the extra key travels as the
    // parameter.
    if (!n.additional_allowed) {
      for (auto it = v.begin(); it != v.end(); ++it) {
        bool declared = std::any_of(n.properties.begin(), n.properties.end(),
                                    [&](const auto &p) { return p.first == it.key(); });
        if (!declared) report("additionalProperties", it.key(), "property " + Json(it.key()).dump() + " is not allowed");
      }
    }
  }
  if (v.is_array() && n.items) {
    for (size_t i = 0; i < v.size(); ++i) {
      // The index becomes a pointer token, so the third element of /tags is reported at /tags/2.
      size_t keep = ptr.size();
      ptr += "/" + std::to_string(i);
      check(*n.items, v[i], ptr, out);
      ptr.resize(keep);
    }
  }
}

std::string lowercase(std::string s) {
  for (auto &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The first space-separated word that is an unsigned decimal fitting 64 bits ("+" allowed),
// without leading zeros.
std::optional<std::string> first_unsigned_word(const std::string &message) {
  size_t i = 0;
  // The bound is inclusive because `i` becomes size + 1 after the last word; a message that is
  // empty or ends in a space just yields an empty word, which is skipped.
  while (i <= message.size()) {
    size_t end = message.find(' ', i);
    if (end == std::string::npos) end = message.size();
    std::string_view word(message.data() + i, end - i);
    if (!word.empty() && word[0] == '+') word.remove_prefix(1);
    if (!word.empty() && std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      uint64_t value = 0;
      bool fits = true;
      for (char c : word) {
        uint64_t d = static_cast<uint64_t>(c - '0');
        // Tests for overflow before multiplying. With 1844674407370955161 read so far, a next
        // digit of 5 still fits and gives the 64-bit maximum, while 6 doesn't.
        if (value > (std::numeric_limits<uint64_t>::max() - d) / 10) {
          fits = false;
          break;
        }
        value = value * 10 + d;
      }
      // A number too large is passed over and the search goes on with the next word. Printing the
      // parsed value is what drops a plus sign and leading zeros, so "+007" gives "7".
      if (fits) return std::to_string(value);
    }
    i = end + 1;
  }
  return std::nullopt;
}

// Turns a pointer into a dotted path: "/items/0/name" becomes "items.0.name", and the document
// itself is "root". Pointer escapes stay as they are, so a key "a/b" shows as "a~1b" and isn't
// split.
std::string field_of(const SchemaViolation &v) {
  std::string loc = v.instance_location;
  if (!loc.empty() && loc[0] == '/') loc.erase(0, 1);
  std::replace(loc.begin(), loc.end(), '/', '.');
  // A missing property is reported at the object that lacks it, so its name is appended: "name"
  // missing at "/owner" gives "owner.name".
  if (v.keyword == "required" && v.parameter.is_string()) {
    const auto &name = v.parameter.get_ref<const std::string &>();
    return loc.empty() ? name : loc + "." + name;
  }
  return loc.empty() ? "root" : loc;
}

// Gives each violation a compact code, the keyword and usually its parameter, such as "max:10",
// "minLength:3" or "type:string,null".
std::string descriptor_of(const SchemaViolation &v) {
  const std::string &kw = v.keyword;
  if (kw == "binaryLength") {
    // The number is read from the message text, so "must be a Buffer of 32 bytes" gives
    // "binaryLength:32". Rewording that message with an earlier number in it would change the
    // descriptor.
    auto n = first_unsigned_word(v.message);
    return n ? "binaryLength:" + *n : "binaryLength";
  }
  if (kw == "binaryType") return kw;
  if (kw == "enum") {
    std::string out = "enum:";
    if (v.parameter.is_array()) {
      bool first = true;
      for (const auto &o : v.parameter) {
        // Options that are not strings are left out of the list, without leaving an empty place
        // between commas.
        if (!o.is_string()) continue;
        if (!first) out += ",";
        first = false;
        out += o.get<std::string>();
      }
    }
    return out;
  }
  if (kw == "maximum") return "max:" + v.parameter.dump();
  if (kw == "minimum") return "min:" + v.parameter.dump();
  if (kw == "maxLength" || kw == "minLength") return kw + ":" + v.parameter.dump();
  if (kw == "pattern" || kw == "required") return kw;
  if (kw == "type") {
    if (v.parameter.is_string()) return "type:" + lowercase(v.parameter.get<std::string>());
    std::string out = "type:";
    bool first = true;
    for (const auto &t : v.parameter) {
      if (!first) out += ",";
      first = false;
      out += lowercase(t.is_string() ? t.get<std::string>() : t.dump());
    }
    return out;
  }
  // Reached by `additionalProperties`, whose key is lowercased along with the keyword: an extra
  // key "Foo" gives "additionalproperties:foo".
  std::string param = v.parameter.is_string() ? v.parameter.get<std::string>() : v.parameter.dump();
  return lowercase(kw + ":" + param);
}

}  // namespace

// The constructor and destructor are defined here, after Node, because destroying a
// unique_ptr<Node> needs the complete type.
CompiledSchema::CompiledSchema(std::unique_ptr<Node> root) : root_(std::move(root)) {}
CompiledSchema::~CompiledSchema() = default;

Result<std::shared_ptr<const CompiledSchema>, std::string> CompiledSchema::build(const Json &schema) {
  auto root = build_node(schema, "root");
  if (!root) return fail(std::move(root).error());
  return std::make_shared<const CompiledSchema>(std::move(root).value());
}

std::vector<SchemaViolation> CompiledSchema::validate(const Json &instance) const {
  std::vector<SchemaViolation> out;
  // Starts empty, which is the JSON Pointer of the whole document.
  std::string ptr;
  check(*root_, instance, ptr, out);
  return out;
}

SchemaValidationError describe_violation(const SchemaViolation &v) {
  return SchemaValidationError{field_of(v), descriptor_of(v), v.message};
}

std::ostream &operator<<(std::ostream &os, const SchemaValidationError &e) {
  return os << "{" << e.field << ", " << e.error << ", " << e.message << "}";
}

// Registers a type or replaces its earlier registration. Compiling and copying happen before the
// lock is taken, so other threads wait only for the two assignments, and a schema that fails to
// compile leaves the earlier registration in place.
Result<void, std::string> SchemaRegistry::compile_schema(const std::string &type_name, const TypeSchema &schema) {
  auto compiled = CompiledSchema::build(compile_type_schema(schema));
  if (!compiled) return fail("failed to compile schema for '" + type_name + "': " + compiled.error());
  auto kept = std::make_shared<const TypeSchema>(schema);
  std::lock_guard<std::mutex> lock(mu_);
  validators_[type_name] = std::move(compiled).value();
  schemas_[type_name] = std::move(kept);
  return {};
}

bool SchemaRegistry::has_validator(std::string_view type_name) const {
  std::lock_guard<std::mutex> lock(mu_);
  return validators_.find(type_name) != validators_.end();
}

// Gives null for an unregistered name. The shared pointer keeps the declaration alive for the
// caller even if the type is registered again meanwhile.
std::shared_ptr<const TypeSchema> SchemaRegistry::schema(std::string_view type_name) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = schemas_.find(type_name);
  return it == schemas_.end() ? nullptr : it->second;
}

ValidationReport SchemaRegistry::validate_json(std::string_view type_name, const Json &value) const {
  std::shared_ptr<const CompiledSchema> validator;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = validators_.find(type_name);
    if (it == validators_.end()) return {};
    // Copying the shared pointer keeps this compiled schema alive after the lock is released, even
    // when compile_schema replaces it during the check.
    validator = it->second;
  }
  // The compiled schema is immutable, so the check itself runs without the lock: a long
  // pattern match on one document does not hold up every other check.
  ValidationReport report;
  for (const auto &v : validator->validate(value)) report.errors.push_back(describe_violation(v));
  report.valid = report.errors.empty();
  return report;
}

Result<void, std::vector<SchemaValidationError>> schema_errors_for_document(const SchemaRegistry *registry,
                                                                           std::string_view type_name,
                                                                           const CborItem &document) {
  // With no registry, or no schema for the type, the document is accepted unchecked.
  if (!registry || !registry->has_validator(type_name)) return {};
  // The validator works on JSON, so the CBOR is converted first. A document that can't be
  // converted yields a single error on "root" with the descriptor "cbor_to_json", and no schema
  // check runs.
  auto json = cbor_to_json(document);
  if (!json)
    return fail(std::vector<SchemaValidationError>{{"root", "cbor_to_json", json.error().to_string()}});
  // The registry is locked again here, separately from has_validator, so a schema registered in
  // between is the one that applies.
  auto report = registry->validate_json(type_name, *json);
  if (report.valid) return {};
  return fail(std::move(report.errors));
}

}  // namespace vorn
