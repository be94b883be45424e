// The JSON form of CBOR items: exact text for every kind, what reads back, the errors of both
// directions, and the strict conversion that refuses whatever would not survive storage.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "document-store/model/cbor.hpp"
#include "document-store/model/json.hpp"
#include "document-store/model/tests/support/key_order.hpp"

namespace json_test {

using namespace vorn;
using vorn::testing::sorted;

namespace {

using Entries = std::vector<std::pair<CborItem, CborItem>>;

CborItem I(Int128 v) { return CborItem::integer(v); }
CborItem F(double v) { return CborItem::floating(v); }
CborItem T(std::string s) { return CborItem::text(std::move(s)); }
CborItem B(Bytes b) { return CborItem::bytes(std::move(b)); }
CborItem A(CborArray a) { return CborItem::array(std::move(a)); }
// Takes the entries by value so that they can be moved out. Order and repeats are kept, which the
// sorting and repeated-key cases need.
CborItem M(Entries e) {
  CborMap m;
  for (auto &[k, v] : e) m.push_back({std::move(k), std::move(v)});
  return CborItem::map(std::move(m));
}
CborItem Tag(uint64_t n, CborItem v) { return CborItem::tag(n, std::move(v)); }

// Int128(1) comes first so that the shift is done in 128 bits; a plain 1 would be shifted as an
// int, which is undefined at 63 and 64.
const Int128 kTwo63 = Int128(1) << 63;
const Int128 kTwo64 = Int128(1) << 64;

// Byte-exact comparison (tells -0.0 from 0.0 and Integer 1 from Float 1.0), readable on failure.
std::string bytes_of(const CborItem &item) {
  Bytes b = encode_cbor(item);
  return to_hex(ByteView(b.data(), b.size()));
}

}  // namespace

// Each case gives the exact text and the item it reads back as, which differs where JSON has no
// such value. Integers from -2^63 to 2^64 - 1 keep every digit; -2^64 lies outside and turns into
// a float. NaN and the infinities become null and come back as null.
TEST(CborToJson, ExactTextAndWhatReadsBack) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    const char *what;
    CborItem item;
    const char *text;
    CborItem back;
  } cases[] = {
      {"bytes", B({0x00, 0xab}), R"({"__buf":"00ab"})", B({0x00, 0xab})},
      {"empty bytes", B({}), R"({"__buf":""})", B({})},
      {"zero", I(0), "0", I(0)},
      {"minus one", I(-1), "-1", I(-1)},
      {"2^53+1 keeps every digit", I((Int128(1) << 53) + 1), "9007199254740993", I((Int128(1) << 53) + 1)},
      {"-2^63", I(-kTwo63), "-9223372036854775808", I(-kTwo63)},
      {"2^63 is unsigned", I(kTwo63), "9223372036854775808", I(kTwo63)},
      {"2^64-1", I(kTwo64 - 1), "18446744073709551615", I(kTwo64 - 1)},
      {"-2^64 becomes a float", I(-kTwo64), "-1.8446744073709552e+19", F(-18446744073709551616.0)},
      {"float 1.0 stays a float", F(1.0), "1.0", F(1.0)},
      {"float 0.1", F(0.1), "0.1", F(0.1)},
      {"negative zero", F(-0.0), "-0.0", F(-0.0)},
      {"NaN is null", F(nan), "null", CborItem::null()},
      {"infinity is null", F(inf), "null", CborItem::null()},
      {"minus infinity is null", F(-inf), "null", CborItem::null()},
      {"text", T("h\xc3\xa9llo \"q\""), R"("héllo \"q\"")", T("h\xc3\xa9llo \"q\"")},
      {"bools and null", A({CborItem::boolean(true), CborItem::boolean(false), CborItem::null()}), "[true,false,null]",
       A({CborItem::boolean(true), CborItem::boolean(false), CborItem::null()})},
      {"keys come back sorted", M({{T("b"), I(1)}, {T("a"), I(2)}}), R"({"a":2,"b":1})",
       M({{T("a"), I(2)}, {T("b"), I(1)}})},
      {"a repeated key keeps the later value", M({{T("a"), I(1)}, {T("a"), I(2)}}), R"({"a":2})", M({{T("a"), I(2)}})},
      {"text __buf map reads back as bytes", M({{T("__buf"), T("00ff")}}), R"({"__buf":"00ff"})", B({0x00, 0xff})},
      {"__buf holding a number stays a map", M({{T("__buf"), I(5)}}), R"({"__buf":5})", M({{T("__buf"), I(5)}})},
      {"__buf beside another member stays a map", M({{T("__buf"), T("00")}, {T("x"), I(1)}}),
       R"({"__buf":"00","x":1})", M({{T("__buf"), T("00")}, {T("x"), I(1)}})},
      {"nested", M({{T("l"), A({M({{T("k"), B({1})}}), A({})})}, {T("e"), M({})}}), R"({"e":{},"l":[{"k":{"__buf":"01"}},[]]})",
       M({{T("e"), M({})}, {T("l"), A({M({{T("k"), B({1})}}), A({})})}})},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    auto text = cbor_to_json_text(c.item);
    // On failure there is no text to read below, so the test ends with the error shown.
    ASSERT_TRUE(text.ok()) << text.error().to_string();
    EXPECT_EQ(*text, c.text);
    auto back = json_text_to_cbor(*text);
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    // The encoded bytes must agree, which also fixes the order of map keys: the text lists them
    // sorted, and so does the item read back.
    EXPECT_EQ(bytes_of(*back), bytes_of(c.back));
  }
}

// Neither conversion drops or rewrites a tag or a non-text key; both stop at the first one met. In
// the "first failure wins" array, tag 5 stands at index 0 and is reported before the integer key
// at index 1.
TEST(CborToJson, RefusesTagsAndNonTextKeysAtTheFirstOffender) {
  const struct {
    const char *what;
    CborItem item;
    JsonConversionError::Kind kind;
    const char *text;  // exact, or a fragment when `exact` is false
    bool exact;
  } cases[] = {
      {"tag at the top", Tag(1, I(0)), JsonConversionError::Kind::Unsupported, "unsupported value: tag 1", true},
      {"tag deep inside", M({{T("a"), A({I(1), Tag(32, T("x"))})}}), JsonConversionError::Kind::Unsupported,
       "unsupported value: tag 32", true},
      {"first failure wins", A({Tag(5, I(0)), M({{I(1), I(2)}})}), JsonConversionError::Kind::Unsupported,
       "unsupported value: tag 5", true},
      {"integer key", M({{I(1), T("x")}}), JsonConversionError::Kind::NonTextKey,
       "non-text map key encountered (path: Integer(1))", true},
      {"bytes key", M({{T("ok"), I(1)}, {B({0xab}), I(2)}}), JsonConversionError::Kind::NonTextKey, "ab", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Both functions have the same signature, so one loop runs them, and they must agree on kind
    // and wording here.
    for (auto convert : {cbor_to_json_text, cbor_to_json_text_strict}) {
      auto r = convert(c.item);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind, c.kind);
      if (c.exact)
        EXPECT_EQ(r.error().to_string(), c.text);
      else
        EXPECT_NE(r.error().to_string().find(c.text), std::string::npos) << r.error().to_string();
    }
  }
}

// The bytes ff and fe cannot occur in UTF-8. The plain conversion does not check text itself; the
// failure comes from the JSON writer and carries its name. The strict one reports such text as
// Lossy.
TEST(CborToJson, TextThatIsNotUtf8FailsAsAWriterError) {
  auto r = cbor_to_json_text(A({T("\xff\xfe")}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, JsonConversionError::Kind::Json);
  EXPECT_EQ(r.error().to_string().rfind("nlohmann_json: ", 0), 0u) << r.error().to_string();
}

// A fraction or an exponent makes a number a float, so 1e2 is 100.0 and not 100. Whole numbers
// stay integers between -2^63 and 2^64 - 1; one step beyond either end they are read as floats.
// Hex in "__buf" is taken in both cases, though writing gives lowercase.
TEST(JsonToCbor, NumberKindsAndBufForms) {
  const struct {
    const char *text;
    CborItem want;
  } cases[] = {
      {"1", I(1)},
      {"1.0", F(1.0)},
      {"1e2", F(100.0)},
      {"-5", I(-5)},
      {"18446744073709551615", I(kTwo64 - 1)},
      {"18446744073709551616", F(18446744073709551616.0)},  // beyond every integer kind
      {"-9223372036854775809", F(-9223372036854775809.0)},
      {R"({"__buf":"00AB"})", B({0x00, 0xab})},
      {R"({"__buf":"aBcD"})", B({0xab, 0xcd})},
      {R"({"__buf":""})", B({})},
      {R"({"__buf":null})", M({{T("__buf"), CborItem::null()}})},
      {R"({"z":1,"a":{"__buf":"01"},"m":[{"__buf":"02"}]})",
       M({{T("a"), B({1})}, {T("m"), A({B({2})})}, {T("z"), I(1)}})},
      {R"({"a":1,"a":2})", M({{T("a"), I(2)}})},
      {R"({"__buf":"zz","__buf":"0a"})", B({0x0a})},  // the later member is the one that counts
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    auto r = json_text_to_cbor(c.text);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(bytes_of(*r), bytes_of(c.want));
    // The JSON value path agrees with the text path.
    auto via_value = json_to_cbor(Json::parse(c.text));
    ASSERT_TRUE(via_value.ok());
    EXPECT_EQ(bytes_of(*via_value), bytes_of(c.want));
  }
}

// Bad hex and bad JSON have different kinds. Hex problems count only once the whole text has
// parsed: the last case has an odd "__buf" before the cut, yet the parse error is reported.
TEST(JsonToCbor, Errors) {
  const struct {
    const char *what;
    // A std::string and not a C string, because the cases with a NUL need an explicit length;
    // otherwise the text would end at the NUL. Positions count from 1: in "123" plus NUL, the NUL
    // is at index 3 and is reported as byte 4.
    std::string text;
    JsonConversionError::Kind kind;
    std::string message;  // exact, or the start when `prefix` is set
    bool prefix;
  } cases[] = {
      {"odd length", R"({"__buf":"abc"})", JsonConversionError::Kind::InvalidBufHex, "invalid __buf hex: odd length: 3",
       false},
      {"bad character", R"({"__buf":"0g"})", JsonConversionError::Kind::InvalidBufHex,
       "invalid __buf hex: invalid char 'g'", false},
      {"bad high half", R"([{"__buf":"x0"}])", JsonConversionError::Kind::InvalidBufHex,
       "invalid __buf hex: invalid char 'x'", false},
      {"non-ASCII shows its first byte as a character", "{\"__buf\":\"\xc3\xa9\"}",
       JsonConversionError::Kind::InvalidBufHex, "invalid __buf hex: invalid char '\xc3\x83'", false},
      {"odd length is checked before characters", R"({"__buf":"zzz"})", JsonConversionError::Kind::InvalidBufHex,
       "invalid __buf hex: odd length: 3", false},
      {"truncated", "{", JsonConversionError::Kind::Json, "nlohmann_json: ", true},
      {"position is named", "[1,\n2,\n]", JsonConversionError::Kind::Json, "nlohmann_json: ", true},
      {"trailing value", "1 2", JsonConversionError::Kind::Json, "nlohmann_json: ", true},
      {"empty", "", JsonConversionError::Kind::Json, "nlohmann_json: ", true},
      {"a NUL after a whole value", std::string("123\0", 4), JsonConversionError::Kind::Json,
       "nlohmann_json: syntax error: a NUL byte is not JSON at byte 4", false},
      {"a NUL before more text", std::string("[1]\0xyz", 7), JsonConversionError::Kind::Json,
       "nlohmann_json: syntax error: a NUL byte is not JSON at byte 4", false},
      {"a NUL inside a string", std::string("[\"a\0b\"]", 7), JsonConversionError::Kind::Json,
       "nlohmann_json: syntax error: a NUL byte is not JSON at byte 4", false},
      {"a parse error wins over bad hex before it", R"([{"__buf":"0"}, )", JsonConversionError::Kind::Json,
       "nlohmann_json: ", true},
  };
  // The non-ASCII case holds the bytes c3 a9. Two bytes pass the length check, then c3 is refused
  // and shown as the character U+00C3, whose own UTF-8 form is c3 83.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    auto r = json_text_to_cbor(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, c.kind);
    if (c.prefix)
      EXPECT_EQ(r.error().to_string().rfind(c.message, 0), 0u) << r.error().to_string();
    else
      EXPECT_EQ(r.error().to_string(), c.message);
  }
  auto multi = json_text_to_cbor("[1,\n2,\n]");
  EXPECT_NE(multi.error().to_string().find("at line 3 column 1"), std::string::npos) << multi.error().to_string();
}

// What the text reader takes, the CBOR reader takes back: containers up to its depth, a "__buf"
// object inside the deepest of them being bytes there.
TEST(JsonToCbor, NestingIsBoundedNotRecursiveAndTakesWhatCborReadsBack) {
  // nest(2, "{}") gives "[[{}]]", so the nesting is depth plus whatever inner adds.
  auto nest = [](size_t depth, std::string_view inner = "") {
    return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
  };
  // An empty object inside the deepest array is one container too many. A "__buf" object at the
  // same place is taken, because it becomes a byte string and adds no level to the CBOR item. The
  // text's own limit, MAX_JSON_DEPTH, is larger than what this reader takes by default.
  struct Case {
    const char *what;
    std::string text;
    bool taken;
  } cases[] = {
      {"arrays at the depth", nest(MAX_DECODE_DEPTH), true},
      {"arrays one past", nest(MAX_DECODE_DEPTH + 1), false},
      {"arrays at the text's own limit", nest(MAX_JSON_DEPTH), false},
      {"an object one past", nest(MAX_DECODE_DEPTH, "{}"), false},
      {"bytes inside the deepest", nest(MAX_DECODE_DEPTH, R"({"__buf":"00"})"), true},
  };
  for (const auto &c : cases) {
    auto r = json_text_to_cbor(c.text);
    EXPECT_EQ(r.ok(), c.taken) << c.what;
    if (r.ok()) {
      // Whatever was accepted must survive encoding and decoding, or a stored document could not
      // be read again.
      EXPECT_TRUE(decode_cbor(encode_cbor(*r)).ok()) << c.what;
    } else {
      EXPECT_EQ(r.error().kind, JsonConversionError::Kind::Json) << c.what;
    }
  }
  // Far deeper than any stack would take if the reader recursed.
  EXPECT_FALSE(json_text_to_cbor(std::string(1 << 20, '[')).ok());
}

TEST(CborToJson, NestingIsBoundedInBothConversions) {
  // Built by moves: copying or comparing items is recursive.
  auto wrap = [](CborItem leaf, size_t levels, bool maps) {
    // Each round puts the item so far inside a new container, so levels is the number of
    // containers around the leaf.
    for (size_t i = 0; i < levels; ++i) {
      if (maps) {
        CborMap m;
        m.push_back({T("k"), std::move(leaf)});
        leaf = CborItem::map(std::move(m));
      } else {
        CborArray a;
        a.push_back(std::move(leaf));
        leaf = CborItem::array(std::move(a));
      }
    }
    return leaf;
  };
  // A byte string is written as an object, so it takes a level of its own: MAX_JSON_DEPTH - 1 maps
  // around it reach the limit exactly, and MAX_JSON_DEPTH arrays around it are one too many.
  const struct {
    const char *what;
    CborItem item;
    bool ok;
  } cases[] = {
      {"arrays at the limit", wrap(I(0), MAX_JSON_DEPTH, false), true},
      {"arrays one past", wrap(I(0), MAX_JSON_DEPTH + 1, false), false},
      {"maps at the limit", wrap(I(0), MAX_JSON_DEPTH, true), true},
      {"maps one past", wrap(I(0), MAX_JSON_DEPTH + 1, true), false},
      {"bytes are an object of their own", wrap(B({1}), MAX_JSON_DEPTH - 1, true), true},
      {"bytes one past", wrap(B({1}), MAX_JSON_DEPTH, false), false},
      {"arrays at the CBOR reader's depth", wrap(I(0), MAX_DECODE_DEPTH, false), true},
      {"bytes inside the CBOR reader's depth", wrap(B({1}), MAX_DECODE_DEPTH, true), true},
      {"far past any stack", wrap(I(0), 200000, false), false},
  };
  // Taken by reference, since a copy of the item 200000 levels deep would recurse that far.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    auto lossy = cbor_to_json_text(c.item);
    auto strict = cbor_to_json_text_strict(c.item);
    if (!c.ok) {
      ASSERT_FALSE(lossy.ok());
      // Both conversions stop at the same depth and differ only in kind and opening words,
      // Unsupported here and Lossy in the strict one.
      EXPECT_EQ(lossy.error().to_string(), "unsupported value: nesting deeper than 512 levels");
      ASSERT_FALSE(strict.ok());
      EXPECT_EQ(strict.error().to_string(), "not representable in JSON without loss: nesting deeper than 512 levels");
      // A refused item has no text, so the reading checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(lossy.ok()) << lossy.error().to_string();
    ASSERT_TRUE(strict.ok()) << strict.error().to_string();
    // Within the limit the strict conversion writes the same text as the plain one; it adds
    // refusals, not another format.
    EXPECT_EQ(*strict, *lossy);
    // The text reads back as the item where the CBOR reader would take the item back too.
    auto back = json_text_to_cbor(*strict);
    // Writing allows more levels than reading, so 512 arrays are written but not read back. The
    // check is therefore that the JSON reader and the CBOR reader give the same verdict, not that
    // both accept.
    ASSERT_EQ(back.ok(), decode_cbor(encode_cbor(c.item)).ok());
    if (back.ok()) {
      EXPECT_EQ(bytes_of(*back), bytes_of(c.item));
    }
  }

  // A JSON value built in memory is held to the same bound on the way in.
  auto deep_json = [](size_t levels) {
    // Built from the inside out by moves, so no deep value is copied on the way.
    Json j = 0;
    for (size_t i = 0; i < levels; ++i) {
      Json a = Json::array();
      a.push_back(std::move(j));
      j = std::move(a);
    }
    return j;
  };
  // A value already in memory may have the full 512 levels, while the text reader stops at the
  // CBOR reader's depth unless told otherwise.
  EXPECT_TRUE(json_to_cbor(deep_json(MAX_JSON_DEPTH)).ok());
  // size_t{200000} gives both list members the same type, which a braced list in a range loop
  // needs.
  for (size_t levels : {MAX_JSON_DEPTH + 1, size_t{200000}}) {
    auto r = json_to_cbor(deep_json(levels));
    ASSERT_FALSE(r.ok()) << levels;
    EXPECT_EQ(r.error().to_string(), "nlohmann_json: nesting deeper than 512 levels");
  }
}

// Each item here either changes or fails in plain JSON, and the strict conversion names what and
// where. The path joins map keys and array indexes with dots: in "x.1.k", x holds an array, its
// element 1 is a map and k is the repeated key. An item at the top is called "root".
TEST(StrictJson, RefusesWhatWouldNotReadBackUnchanged) {
  const struct {
    const char *what;
    CborItem item;
    const char *fragment;  // in the error text, naming the problem and where it is
  } cases[] = {
      {"repeated key", M({{T("a"), I(1)}, {T("a"), I(2)}}), "\"a\" occurs more than once (path: a)"},
      {"repeated key deep inside", M({{T("x"), A({I(0), M({{T("k"), I(1)}, {T("j"), I(0)}, {T("k"), I(1)}})})}}),
       "(path: x.1.k)"},
      {"NaN", M({{T("v"), F(std::nan(""))}}), "NaN has no JSON form (path: v)"},
      {"infinity", A({F(INFINITY)}), "inf has no JSON form (path: 0)"},
      {"minus infinity", F(-INFINITY), "-inf has no JSON form (path: root)"},
      {"just below -2^63", I(-kTwo63 - 1), "-9223372036854775809 is below -2^63"},
      {"-2^64", I(-kTwo64), "-18446744073709551616 is below -2^63"},
      {"map that reads back as bytes", M({{T("p"), M({{T("__buf"), T("00")}})}}), "read back as bytes (path: p)"},
      {"text not UTF-8", A({T("ok"), T("\xc0\xaf")}), "not valid UTF-8 (path: 1)"},
      {"key not UTF-8", M({{T("\xed\xa0\x80"), I(1)}}), "map key is not valid UTF-8"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    auto r = cbor_to_json_text_strict(c.item);
    ASSERT_FALSE(r.ok());
    // A value JSON cannot carry has its own kind, apart from the tags and non-text keys that both
    // conversions refuse.
    EXPECT_EQ(r.error().kind, JsonConversionError::Kind::Lossy);
    EXPECT_EQ(r.error().to_string().rfind("not representable in JSON without loss: ", 0), 0u);
    EXPECT_NE(r.error().to_string().find(c.fragment), std::string::npos) << r.error().to_string();
  }
  // The lossy conversion keeps going for the same items (bar invalid UTF-8, which no writer takes).
  EXPECT_EQ(*cbor_to_json_text(M({{T("a"), I(1)}, {T("a"), I(2)}})), R"({"a":2})");
  // NaN is written as null here, while the strict conversion refuses the same value.
  EXPECT_EQ(*cbor_to_json_text(A({F(std::nan(""))})), "[null]");
  EXPECT_EQ(*cbor_to_json_text(I(-kTwo64)), "-1.8446744073709552e+19");
}

// The values that sit right at the limits must pass: both ends of the integer range, the sign of
// zero, the largest and the smallest positive double, and "__buf" maps that do not read back as
// bytes. Repeats are counted per map, so "a" inside "b" does not clash with the outer "a".
TEST(StrictJson, AcceptsTheEdgesThatSurvive) {
  const CborItem items[] = {
      I(-kTwo63), I(kTwo64 - 1), F(-0.0), F(std::numeric_limits<double>::max()),
      F(std::numeric_limits<double>::denorm_min()), M({{T("__buf"), I(1)}}), M({{T("__buf"), T("00")}, {T("b"), I(1)}}),
      M({{T("a"), I(1)}, {T("b"), M({{T("a"), I(1)}})}}),  // the same key in different maps
  };
  for (const auto &item : items) {
    SCOPED_TRACE(bytes_of(item));
    auto strict = cbor_to_json_text_strict(item);
    ASSERT_TRUE(strict.ok()) << strict.error().to_string();
    EXPECT_EQ(*strict, *cbor_to_json_text(item));
    // The bytes can match without sorting because the maps in the list already have their keys in
    // order; "__buf" comes before "b" since '_' is 0x5f and 'b' is 0x62.
    EXPECT_EQ(bytes_of(*json_text_to_cbor(*strict)), bytes_of(item));
  }
}

namespace {

// Random items without tags, text keys only, keys unique per map, finite floats.
class ItemGen {
 public:
  // mt19937 gives the same numbers for the same seed, so a failing item turns up again on the next
  // run.
  explicit ItemGen(uint32_t seed) : rng_(seed) {}

  // Depth falls by one with each container, and at 0 only the six leaf kinds can be picked, so the
  // recursion ends.
  CborItem item(int depth) {
    // With depth left there are nine picks: 6 is an array, while 7 and 8 both fall to the default,
    // so maps are twice as likely as arrays.
    int pick = static_cast<int>(rng_() % (depth > 0 ? 9 : 6));
    switch (pick) {
      case 0: return I(integer());
      case 1: {
        Bytes b(rng_() % 6);
        for (auto &x : b) x = static_cast<uint8_t>(rng_());
        return B(std::move(b));
      }
      case 2: {
        std::uniform_real_distribution<double> d(-1e6, 1e6);
        double v = d(rng_);
        // One float in four is scaled by a power of two between -1000 and 999. Values below 1e6
        // are under 2^20, so the product stays below 2^1019 and is finite, as the strict
        // conversion requires.
        return F(rng_() % 4 == 0 ? std::ldexp(v, static_cast<int>(rng_() % 2000) - 1000) : v);
      }
      case 3: return T(text());
      case 4: return CborItem::boolean(rng_() % 2);
      case 5: return CborItem::null();
      case 6: {
        CborArray a;
        for (size_t n = rng_() % 4; n > 0; --n) a.push_back(item(depth - 1));
        return A(std::move(a));
      }
      default: {
        CborMap m;
        std::vector<std::string> used;
        for (size_t n = rng_() % 5; n > 0; --n) {
          std::string k = text();
          // A repeated key would be refused as Lossy, so it is skipped. The round still counts,
          // which means that a map may end up with fewer entries than drawn.
          if (std::find(used.begin(), used.end(), k) != used.end() || k == "__buf") continue;
          used.push_back(k);
          m.push_back({T(k), item(depth - 1)});
        }
        return CborItem::map(std::move(m));
      }
    }
  }

 private:
  std::mt19937 rng_;

  Int128 integer() {
    // The small edges are where the CBOR head grows by a byte or more, as between 23 and 24 or 255
    // and 256. The large ones are the ends of the signed and unsigned 64-bit ranges.
    static const Int128 edges[] = {0, 1, -1, 23, 24, -24, -25, 255, 256, 65535, 65536, kTwo63 - 1, -kTwo63,
                                   kTwo63, kTwo64 - 1};
    // Half of the integers come from the edges, which random 64-bit values would hardly ever hit.
    if (rng_() % 2) return edges[rng_() % std::size(edges)];
    // Two 32-bit draws make 64 bits, read as signed so that about half are negative.
    return static_cast<int64_t>((uint64_t(rng_()) << 32) | rng_());
  }
  std::string text() {
    // Twelve parts: plain letters, characters of two, three and four UTF-8 bytes, and characters
    // that JSON must or may escape.
    static const char *parts[] = {"a", "b", "k", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\"", "\\", "\n",
                                  "/", "~", " "};
    std::string s;
    // Up to three parts. One draw in 13 gives a NUL, built with an explicit length because a "\0"
    // literal would add nothing.
    for (size_t n = rng_() % 4; n > 0; --n) s += (rng_() % 13 == 12) ? std::string(1, '\0') : parts[rng_() % 12];
    return s;
  }
};

}  // namespace

// The generator avoids what the strict conversion refuses, so a refusal is a failure too, and not
// a reason to skip the item.
TEST(StrictJson, WhateverItAcceptsReadsBackTheSame) {
  ItemGen gen(20240611);
  for (int i = 0; i < 2000; ++i) {
    CborItem item = gen.item(4);
    auto text = cbor_to_json_text_strict(item);
    ASSERT_TRUE(text.ok()) << bytes_of(item) << ": " << text.error().to_string();
    auto back = json_text_to_cbor(*text);
    ASSERT_TRUE(back.ok()) << *text << ": " << back.error().to_string();
    // The reader returns map keys in sorted order, so the generated item is sorted before the
    // bytes are compared.
    ASSERT_EQ(bytes_of(*back), bytes_of(sorted(item))) << *text;
  }
}

}  // namespace json_test

namespace json_test {

// The text reader takes the stored JSON in one pass of its own and leaves whatever it is unsure of
// to the general parser; either way its item must be the one the general parser's value path gives.
TEST(JsonToCbor, TextReaderAgreesWithTheValuePath) {
  // Chosen for the places where a hand-written reader can go wrong: numbers at the range ends,
  // repeated and unsorted keys, escapes and surrogate pairs, and "__buf" objects with spaces,
  // escaped digits, capitals or a second member.
  std::vector<std::string> texts = {
      R"({"b":1,"a":2,"c":{"y":[],"x":{}},"a":3})",
      " \t\r\n[ 1 , -0 , 0.5 , -1.25e-3 , 1E+2 , 2e-400 , 1.7976931348623157e308 , 4.9e-324 ] \n",
      "[9223372036854775807,-9223372036854775808,18446744073709551615,18446744073709551616,-9223372036854775809]",
      "[0,-1,10,123456789012,1.0,0.1,100.000,3.141592653589793,-0.0,5e0]",
      R"(["\"\\\/\b\f\n\r\t","\u0041\u00e9\u20ac\ud83d\ude00","\u0000x","héllo wörld €", "tab\there"])",
      // escapes at each edge of the UTF-8 lengths
      R"(["\u007f","\u0080","\u07ff","\u0800","\uffff","\ud800\udc00","\udbff\udfff"])",
      R"({"__buf":"00ff10"})",
      R"({"k":{"__buf":"0A0b"},"l":[{"__buf":""},{"__buf":1},{"__buf":"00","x":1}]})",
      R"({"parent":{"__buf":"ab"},"_type":"note","tags":["a","b"],"n":null,"t":true,"f":false})",
      R"([{ "__buf" : "ff" },{"__buf":"\u0030\u0031"},{"__buf":"ff","__buf":"00"},{"__buf":"AB"},{"__buf":"ab" }])",
      "{}", "[]", "[[[[]]]]", "\"just text\"", "42", "null",
  };
  ItemGen gen(7);
  for (int i = 0; i < 500; ++i) {
    CborItem item = gen.item(4);
    // Tests the result and unwraps it in one step; an item the strict conversion refused would add
    // no text.
    if (auto t = cbor_to_json_text_strict(item)) {
      texts.push_back(*t);
      texts.push_back(Json::parse(*t).dump(2));  // the same value with whitespace everywhere
    }
  }
  // One reader over every text, refused ones in between: what a text leaves behind, even
  // half-read, never shows in the next answer.
  JsonTextReader reused;
  for (const std::string &text : texts) {
    SCOPED_TRACE(text);
    auto direct = json_text_to_cbor(text);
    auto via_value = json_to_cbor(Json::parse(text));
    // Both results are checked before they are read, and every text in the list has to be accepted
    // by both routes.
    ASSERT_TRUE(direct.ok()) << direct.error().to_string();
    ASSERT_TRUE(via_value.ok());
    EXPECT_EQ(bytes_of(*direct), bytes_of(*via_value));
    // This text breaks off inside a byte string three containers deep, which leaves the reader
    // with open containers and half a value. The next read must give the same item as a fresh
    // call.
    EXPECT_FALSE(reused.read(R"({"a":[1,{"b":{"__buf":"0)").ok());
    auto again = reused.read(text);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(bytes_of(*again), bytes_of(*direct));
  }
  // Kept as the one-entry map it is when byte strings are not wanted.
  auto kept = json_text_to_cbor(R"({"__buf":"ff"})", JsonReadOptions{MAX_JSON_DEPTH, false});
  ASSERT_TRUE(kept.ok());
  EXPECT_TRUE(kept->is_map());
  // What the general parser refuses stays refused, in its words.
  const std::pair<const char *, const char *> refused[] = {
      {"[1,]", "nlohmann_json: syntax error while parsing value - unexpected ']'; expected '[', '{', or a literal at line 1 column 4"},
      {R"({"__buf":"0g"})", "invalid __buf hex: invalid char 'g'"},
      {R"({"__buf":"abc"})", "invalid __buf hex: odd length: 3"},
      {R"({"__buf":"ab"}})", ""},
      {R"(["\ud800"])", ""},
      {R"(["\udc00"])", ""},
      {R"(["\ud800\u0041"])", ""},
      {"[\"\xff\"]", ""},
      {"[\"\xc0\xaf\"]", ""},
      {"[\"\xed\xa0\x80\"]", ""},
      {"[\"\xe2\x82\"]", ""},
      {"[\"\xf4\x90\x80\x80\"]", ""},
      {"01", ""},
      {"[1] x", ""},
  };
  // The later rows cover lone and mismatched surrogates, bytes that are not UTF-8 (overlong, cut
  // short, a surrogate, above U+10FFFF), a leading zero and text after the value.
  for (const auto &[text, want] : refused) {
    SCOPED_TRACE(text);
    auto r = json_text_to_cbor(text);
    ASSERT_FALSE(r.ok());
    // A row without an expected message checks only that the text is refused and leaves the
    // wording to the parser.
    if (*want) {
      EXPECT_EQ(r.error().to_string(), want);
    }
  }
}

}  // namespace json_test
