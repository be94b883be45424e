// The CBOR codec: published examples, shortest heads and floats, canonical key order,
// decoder limits and malformed input, deep items, the payload limit, SHA-256 and hex.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "document-store/model/cbor.hpp"
#include "document-store/model/tests/support/item_builders.hpp"

namespace cbor_test {

using namespace vorn;
using vorn::testing::A;
using vorn::testing::I;
using vorn::testing::M;
using vorn::testing::T;
using vorn::testing::unhex;

namespace {

CborItem B(std::string_view h) { return CborItem::bytes(unhex(h)); }
CborItem F(double d) { return CborItem::floating(d); }
CborItem Tag(uint64_t n, CborItem v) { return CborItem::tag(n, std::move(v)); }

// One past the largest argument a CBOR head can carry. Integer items may run from -TWO64 to TWO64
// - 1, which takes more than 64 bits to hold.
constexpr Int128 TWO64 = static_cast<Int128>(1) << 64;

// Float items compare by bit pattern so that NaN rows can be checked too.
bool same_item(const CborItem &a, const CborItem &b) {
  // The bit comparison also tells 0.0 from -0.0, which == calls equal. It applies to a float at
  // the top only: floats inside arrays, maps or tags go through the ordinary ==, so a nested NaN
  // would still compare unequal.
  if (a.is_float() && b.is_float()) {
    double x = a.as_float(), y = b.as_float();
    return std::memcmp(&x, &y, sizeof x) == 0;
  }
  return a == b;
}

// Both ends are included: range(1, 25) has 25 elements.
CborItem range(int from, int to) {
  CborArray a;
  for (int i = from; i <= to; ++i) a.push_back(I(i));
  return CborItem::array(std::move(a));
}

}  // namespace

// RFC 8949 Appendix A, the examples that map onto the nine kinds. `preferred` is what the
// encoder must write back; empty when the example is already in that form.
struct AppendixCase {
  const char *hex;
  CborItem expect;
  const char *preferred = "";
};

TEST(CborCodec, RfcAppendixExamplesDecodeAndEncodeBack) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Counts above 23 do not fit in the head byte, so 25 elements need the head 98 19. For the same
  // reason the last two elements, 24 and 25, take two bytes each: 1818 and 1819.
  const std::string range_hex = "98190102030405060708090a0b0c0d0e0f101112131415161718181819";
  // The same array with an open-ended head, 9f, and a closing ff in place of the count.
  const std::string range_indef = "9f0102030405060708090a0b0c0d0e0f101112131415161718181819ff";
  // The rows 1bff... and 3bff... are the two ends of the integer kind. The numbers one step
  // further out, c249... and c349..., stay a tag over a byte string and are not folded into an
  // integer.
  const AppendixCase cases[] = {
      {"00", I(0)},
      {"01", I(1)},
      {"0a", I(10)},
      {"17", I(23)},
      {"1818", I(24)},
      {"1819", I(25)},
      {"1864", I(100)},
      {"1903e8", I(1000)},
      {"1a000f4240", I(1000000)},
      {"1b000000e8d4a51000", I(1000000000000)},
      {"1bffffffffffffffff", I(TWO64 - 1)},
      {"c249010000000000000000", Tag(2, B("010000000000000000"))},
      {"3bffffffffffffffff", I(-TWO64)},
      {"c349010000000000000000", Tag(3, B("010000000000000000"))},
      {"20", I(-1)},
      {"29", I(-10)},
      {"3863", I(-100)},
      {"3903e7", I(-1000)},
      {"f90000", F(0.0)},
      {"f98000", F(-0.0)},
      {"f93c00", F(1.0)},
      {"fb3ff199999999999a", F(1.1)},
      {"f93e00", F(1.5)},
      {"f97bff", F(65504.0)},
      {"fa47c35000", F(100000.0)},
      {"fa7f7fffff", F(3.4028234663852886e+38)},
      {"fb7e37e43c8800759c", F(1.0e+300)},
      {"f90001", F(5.960464477539063e-8)},
      {"f90400", F(0.00006103515625)},
      {"f9c400", F(-4.0)},
      {"fbc010666666666666", F(-4.1)},
      {"f97c00", F(inf)},
      {"f97e00", F(nan)},
      {"f9fc00", F(-inf)},
      {"fa7f800000", F(inf), "f97c00"},
      {"fa7fc00000", F(nan), "f97e00"},
      {"faff800000", F(-inf), "f9fc00"},
      {"fb7ff0000000000000", F(inf), "f97c00"},
      {"fb7ff8000000000000", F(nan), "f97e00"},
      {"fbfff0000000000000", F(-inf), "f9fc00"},
      {"f4", CborItem::boolean(false)},
      {"f5", CborItem::boolean(true)},
      {"f6", CborItem::null()},
      {"f7", CborItem::null(), "f6"},  // undefined reads as null
      {"c074323031332d30332d32315432303a30343a30305a", Tag(0, T("2013-03-21T20:04:00Z"))},
      {"c11a514b67b0", Tag(1, I(1363896240))},
      {"c1fb41d452d9ec200000", Tag(1, F(1363896240.5))},
      {"d74401020304", Tag(23, B("01020304"))},
      {"d818456449455446", Tag(24, B("6449455446"))},
      {"d82076687474703a2f2f7777772e6578616d706c652e636f6d", Tag(32, T("http://www.example.com"))},
      {"40", B("")},
      {"4401020304", B("01020304")},
      {"60", T("")},
      {"6161", T("a")},
      {"6449455446", T("IETF")},
      {"62225c", T("\"\\")},
      {"62c3bc", T("\xc3\xbc")},
      {"63e6b0b4", T("\xe6\xb0\xb4")},
      {"64f0908591", T("\xf0\x90\x85\x91")},
      {"80", A({})},
      {"83010203", A({I(1), I(2), I(3)})},
      {"8301820203820405", A({I(1), A({I(2), I(3)}), A({I(4), I(5)})})},
      {range_hex.c_str(), range(1, 25)},
      {"a0", M({})},
      {"a201020304", M({{I(1), I(2)}, {I(3), I(4)}})},
      {"a26161016162820203", M({{T("a"), I(1)}, {T("b"), A({I(2), I(3)})}})},
      {"826161a161626163", A({T("a"), M({{T("b"), T("c")}})})},
      {"a56161614161626142616361436164614461656145",
       M({{T("a"), T("A")}, {T("b"), T("B")}, {T("c"), T("C")}, {T("d"), T("D")}, {T("e"), T("E")}})},
      {"5f42010243030405ff", B("0102030405"), "450102030405"},
      {"7f657374726561646d696e67ff", T("streaming"), "6973747265616d696e67"},
      {"9fff", A({}), "80"},
      {"9f018202039f0405ffff", A({I(1), A({I(2), I(3)}), A({I(4), I(5)})}), "8301820203820405"},
      {"9f01820203820405ff", A({I(1), A({I(2), I(3)}), A({I(4), I(5)})}), "8301820203820405"},
      {"83018202039f0405ff", A({I(1), A({I(2), I(3)}), A({I(4), I(5)})}), "8301820203820405"},
      {"83019f0203ff820405", A({I(1), A({I(2), I(3)}), A({I(4), I(5)})}), "8301820203820405"},
      {range_indef.c_str(), range(1, 25), range_hex.c_str()},
      {"bf61610161629f0203ffff", M({{T("a"), I(1)}, {T("b"), A({I(2), I(3)})}}), "a26161016162820203"},
      {"826161bf61626163ff", A({T("a"), M({{T("b"), T("c")}})}), "826161a161626163"},
      {"bf6346756ef563416d7421ff", M({{T("Fun"), CborItem::boolean(true)}, {T("Amt"), I(-2)}}),
       "a26346756ef563416d7421"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.hex);
    const Bytes in = unhex(c.hex);
    auto got = decode_cbor(in);
    ASSERT_TRUE(got.ok()) << got.error();
    // A plain equality check would fail on the NaN rows, so the comparison goes through same_item
    // and a failure prints the hex of what was decoded.
    EXPECT_TRUE(same_item(*got, c.expect)) << to_hex(encode_cbor(*got));
    // A row without a preferred form must come back byte for byte. One with it must shrink: the
    // single-width infinity fa7f800000 is written as f97c00, and the open-ended 9fff as 80.
    const std::string want = *c.preferred ? c.preferred : c.hex;
    EXPECT_EQ(to_hex(encode_cbor(*got)), want);
  }
}

TEST(CborCodec, ShortestHeadsAndFloats) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Integers sit on both sides of each head size: 23 and 24, 255 and 256, 65535 and 65536, 2^32 -
  // 1 and 2^32. A negative n is stored as -1 - n, so -24 has argument 23 and fits in one byte
  // (37), while -25 has 24 and needs two (3818).
  const std::pair<CborItem, const char *> cases[] = {
      {M({}), "a0"},
      {A({}), "80"},
      {T(""), "60"},
      {I(23), "17"},
      {I(24), "1818"},
      {I(255), "18ff"},
      {I(256), "190100"},
      {I(65535), "19ffff"},
      {I(65536), "1a00010000"},
      {I(4294967295), "1affffffff"},
      {I(4294967296), "1b0000000100000000"},
      {I(-1), "20"},
      {I(-24), "37"},
      {I(-25), "3818"},
      {I(TWO64 - 1), "1bffffffffffffffff"},
      {I(-TWO64), "3bffffffffffffffff"},
      {Tag(24, I(0)), "d81800"},
      {Tag(UINT64_MAX, CborItem::null()), "dbfffffffffffffffff6"},
      {F(1.0), "f93c00"},
      {F(0.0), "f90000"},
      {F(-0.0), "f98000"},
      {F(1.5), "f93e00"},
      {F(nan), "f97e00"},
      {F(0.1), "fb3fb999999999999a"},
      {F(0.5f), "f93800"},
      {F(3.0517578125e-05), "f90200"},    // half subnormal
      {F(2.98023223876953125e-08), "fa33000000"},  // below the half range: single
      {F(1.0e-45), "fb3696d601ad376ab9"},  // not exact in single: double
      {F(1.401298464324817e-45), "fa00000001"},  // single subnormal
      {F(65504.0), "f97bff"},
      {F(65520.0), "fa477ff000"},
      {F(5e-324), "fb0000000000000001"},
  };
  for (const auto &[item, hex] : cases) {
    SCOPED_TRACE(hex);
    EXPECT_EQ(to_hex(encode_cbor(item)), hex);
    auto back = decode_cbor(unhex(hex));
    ASSERT_TRUE(back.ok());
    // Reading the bytes back shows that the shorter float form lost nothing: the widened value
    // must have the same bits, the sign of zero included.
    EXPECT_TRUE(same_item(*back, item));
  }
}

TEST(CborCodec, FloatNanPayloadsKeepTheirBits) {
  // A NaN whose payload fits half precision is written in two bytes, any other in eight;
  // either way it reads back with the identical pattern.
  const std::pair<uint64_t, const char *> cases[] = {
      {0x7ff8000000000000ull, "f97e00"},
      {0xfff8000000000000ull, "f9fe00"},
      {0x7ffc000000000000ull, "f97f00"},
      {0x7ff8000020000000ull, "fa7fc00001"},
      {0x7ff8000000000001ull, "fb7ff8000000000001"},
      {0x7ff0000000000001ull, "fb7ff0000000000001"},  // signalling: no narrower form keeps it
  };
  // The third bit of fraction decides nothing by itself; what counts is the lowest bit set. A
  // single keeps the top 23 of a double's 52 fraction bits, so 0x7ff8000020000000, whose lowest
  // set bit is bit 29, still fits one and becomes fa7fc00001. With bit 0 set the value needs all
  // eight bytes.
  for (const auto &[bits, hex] : cases) {
    double d;
    // The pattern is copied in, as no float literal gives a chosen NaN payload, and copied out
    // again below because NaN == NaN is false.
    std::memcpy(&d, &bits, 8);
    EXPECT_EQ(to_hex(encode_cbor(F(d))), hex);
    auto back = decode_cbor(unhex(hex));
    ASSERT_TRUE(back.ok());
    double r = back->as_float();
    uint64_t rb;
    std::memcpy(&rb, &r, 8);
    EXPECT_EQ(rb, bits) << hex;
  }
}

TEST(CborCanonical, MapKeyOrder) {
  struct Case {
    const char *name;
    CborItem in;
    const char *want;
  };
  // RFC 8949 4.2.1: 10, 100, -1, "z", "aa", [100], [-1], false.
  CborItem rfc = M({{CborItem::boolean(false), I(7)},
                    {A({I(-1)}), I(6)},
                    {A({I(100)}), I(5)},
                    {T("aa"), I(4)},
                    {T("z"), I(3)},
                    {I(-1), I(2)},
                    {I(100), I(1)},
                    {I(10), I(0)}});
  // Keys are ordered by their encoded bytes, compared from the left. That is why [100] (811864)
  // goes before [-1] (8120) although it is longer: 18 is less than 20. For texts the head holds
  // the length, so 23 letters b (head 77) precede 24 letters a (head 7818). Equal keys must stay
  // in held order: "k" keeps 2 before 1.
  const Case cases[] = {
      {"shorter text key first", M({{T("b"), I(1)}, {T("aa"), I(2)}, {T("a"), I(3)}}), "a3616103616201626161" "02"},
      {"rfc order over kinds", rfc, "a80a00186401200261" "7a03626161" "04811864058120" "06f407"},
      {"integer before bytes before text", M({{T("a"), I(0)}, {B("61"), I(1)}, {I(-5), I(2)}, {I(5), I(3)}}),
       "a40503240241610161" "6100"},
      {"duplicates keep their order", M({{T("k"), I(2)}, {T("a"), I(0)}, {T("k"), I(1)}}), "a3616100616b02616b01"},
      {"map nested in array in tag", Tag(1, A({M({{T("b"), I(0)}, {T("a"), I(1)}})})), "c181a2616101616200"},
      // Unsorted, {"a":0,"c":0} would sort before {"b":0,"a":0}; sorted first, it comes after.
      {"map key sorted before comparing",
       M({{M({{T("a"), I(0)}, {T("c"), I(0)}}), I(2)}, {M({{T("b"), I(0)}, {T("a"), I(0)}}), I(1)}}),
       "a2a2616100616200" "01a2616100616300" "02"},
      {"long text keys", M({{T(std::string(24, 'a')), I(1)}, {T(std::string(23, 'b')), I(0)}}),
       "a277" "6262626262626262626262626262626262626262626262" "00" "7818" "616161616161616161616161616161616161616161616161" "01"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = to_canonical_cbor(c.in);
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(to_hex(*bytes), c.want);
    // The two-step route through a sorted copy must give the same bytes as the direct writer, so a
    // change to the ordering in one of them shows up here.
    EXPECT_EQ(to_hex(encode_cbor(canonicalize(c.in))), c.want);
  }
}

TEST(CborCanonical, EncodeCborKeepsHeldOrderAndCanonicalizeOnlyMovesMapEntries) {
  // Map entries are held out of order and the array has 3 before 1. Sorting must swap the entries
  // and leave the array alone, as the order of elements is part of an array's value.
  CborItem m = M({{T("b"), A({I(3), I(1)})}, {T("a"), I(2)}});
  EXPECT_EQ(to_hex(encode_cbor(m)), "a2616282030161610" "2");
  CborItem c = canonicalize(m);
  // Map equality looks at held order, so this comparison proves that the entries really moved.
  EXPECT_EQ(c, M({{T("a"), I(2)}, {T("b"), A({I(3), I(1)})}}));
}

TEST(CborCanonical, InsertionOrderDoesNotChangeBytesOrHash) {
  // The two differ in order at both levels and mix key kinds. Either must come out as 2, "x",
  // "yy", with "p" before "q" inside.
  CborItem a = M({{T("x"), I(1)}, {I(2), T("two")}, {T("yy"), M({{T("q"), I(0)}, {T("p"), I(1)}})}});
  CborItem b = M({{T("yy"), M({{T("p"), I(1)}, {T("q"), I(0)}})}, {T("x"), I(1)}, {I(2), T("two")}});
  auto ea = to_canonical_cbor(a), eb = to_canonical_cbor(b);
  ASSERT_TRUE(ea.ok() && eb.ok());
  EXPECT_EQ(*ea, *eb);
  EXPECT_EQ(sha256_digest(*ea), sha256_digest(*eb));
}

namespace {

// Random items for comparing the one-pass canonical writer with canonicalize + encode_cbor. Texts
// come from a small alphabet, so keys often share lengths and long prefixes; strings straddle the
// length written in place, maps the size ordered in place, integers the ends of the CBOR range and
// floats every width, NaN payloads and subnormals included.
std::string random_text(std::mt19937_64 &rng) {
  static const size_t lengths[] = {0, 1, 2, 3, 4, 7, 8, 9, 15, 16, 17, 31, 32, 33, 40, 254, 255, 256, 300};
  // One text in three takes a length from the table; the others are 0 to 3 characters long, which
  // makes duplicate keys common.
  const size_t n = rng() % 3 == 0 ? lengths[rng() % std::size(lengths)] : rng() % 4;
  // The text starts as all 'a'. One character in eight is redrawn from a, b and c, and a third of
  // those turn out 'a' again, so about one in twelve differs and long common prefixes are usual.
  std::string s(n, 'a');
  for (char &c : s)
    if (rng() % 8 == 0) c = static_cast<char>('a' + rng() % 3);
  return s;
}

double random_float(std::mt19937_64 &rng) {
  switch (rng() % 4) {
    // Eighths from -125 to 124.875. Their significands have at most ten bits, so each fits a half
    // exactly.
    case 0: return static_cast<double>(static_cast<int64_t>(rng() % 2000) - 1000) / 8;
    // The exponents, -170 to 169, reach below the smallest subnormal single (2^-149) and above the
    // largest single. Numbers up to 4095 can need twelve bits of significand, one more than a half
    // has.
    case 1: return std::ldexp(static_cast<double>(rng() % 4096), static_cast<int>(rng() % 340) - 170);
    case 2: {
      uint64_t bits = rng();
      // The shift runs from 0 to 52. At 52 the whole fraction is cleared, at 42 the ten bits of a
      // half remain and at 29 the 23 bits of a single, so the width then depends on the random
      // exponent.
      bits &= ~((1ull << (rng() % 53)) - 1);  // fraction bits cleared from the bottom, often to fit
      double d;
      std::memcpy(&d, &bits, sizeof d);
      return d;
    }
    default: {
      static const double specials[] = {0.0, -0.0, INFINITY, -INFINITY, NAN, 65504.0, 65520.0, 5.960464477539063e-08,
                                        1e-45, 3.4028234663852886e38, 1.401298464324817e-45, 2.2250738585072014e-308};
      return specials[rng() % std::size(specials)];
    }
  }
}

CborItem random_item(std::mt19937_64 &rng, int depth) {
  // Kinds 6 to 8 are the ones that recurse. Past depth 3 the draw stops at 5, which leaves scalars
  // and bounds the recursion.
  const int kind = static_cast<int>(rng() % (depth > 3 ? 6 : 9));
  switch (kind) {
    case 0: {
      // A quarter of the integers lie within 2 of an end of the range. From TWO64 only the offsets
      // -2 and -1 are encodable, from -TWO64 only 0, 1 and 2, so both accepted and refused values
      // occur.
      if (rng() % 4 == 0) return I((rng() % 2 ? TWO64 : -TWO64) + static_cast<Int128>(rng() % 5) - 2);
      // The random shift spreads the magnitudes over all head sizes; a shift of 63 leaves 0 or -1.
      return I(static_cast<Int128>(static_cast<int64_t>(rng())) >> (rng() % 64));
    }
    case 1: return CborItem::bytes(Bytes(rng() % 4 == 0 ? rng() % 40 : rng() % 4, static_cast<uint8_t>(rng())));
    case 2: return F(random_float(rng));
    case 3: return T(random_text(rng));
    case 4: return CborItem::boolean(rng() % 2);
    case 5: return CborItem::null();
    case 6: return Tag(rng() % 300, random_item(rng, depth + 1));
    case 7: {
      CborArray a;
      for (size_t n = rng() % 4; n > 0; --n) a.push_back(random_item(rng, depth + 1));
      return CborItem::array(std::move(a));
    }
    default: {
      CborMap m;
      const bool text_keys = rng() % 2 == 0;
      // One map in four gets 14 to 19 entries, the others 0 to 5.
      for (size_t n = rng() % 4 == 0 ? 14 + rng() % 6 : rng() % 6; n > 0; --n)
        m.push_back({text_keys ? T(random_text(rng)) : random_item(rng, depth + 1), random_item(rng, depth + 1)});
      return CborItem::map(std::move(m));
    }
  }
}

// Integers beyond the CBOR range are refused, not written: kept out of the items compared.
bool in_range(const CborItem &x) {
  // The range is half open: -TWO64 is encodable, as its argument is 2^64 - 1, but TWO64 is not.
  // The tests below look through tags, arrays and both halves of map entries, since one bad
  // integer anywhere makes the writer refuse the whole item.
  if (x.is_integer()) return x.as_integer() < TWO64 && x.as_integer() >= -TWO64;
  if (x.is_tag()) return in_range(*x.as_tag().item);
  if (x.is_array()) return std::all_of(x.as_array().begin(), x.as_array().end(), in_range);
  if (x.is_map())
    return std::all_of(x.as_map().begin(), x.as_map().end(), [](const CborEntry &e) { return in_range(e.key) && in_range(e.value); });
  return true;
}

}  // namespace

TEST(CborCanonical, OnePassWriterAgreesWithCanonicalizeThenEncode) {
  // The fixed seed gives the same numbers on each run, so the item number in a failure message
  // leads back to the same item.
  std::mt19937_64 rng(20261212);
  for (int i = 0; i < 3000; ++i) {
    CborItem x = random_item(rng, 0);
    if (!in_range(x)) {
      // An item that cannot be encoded is still useful: the writer must report an error for it.
      // encode_cbor must not be reached with it, as that ends the process.
      ASSERT_FALSE(to_canonical_cbor(x).ok()) << "item " << i;
      continue;
    }
    auto one = to_canonical_cbor(x);
    ASSERT_TRUE(one.ok());
    // The slower route serves as the reference for both the bytes and the streamed hash.
    const Bytes two = encode_cbor(canonicalize(x));
    ASSERT_EQ(to_hex(*one), to_hex(two)) << "item " << i;
    ASSERT_EQ(*canonical_sha256(x), sha256_digest(two)) << "item " << i;
    // After a filler that ends just before the writer's block does, the item meets the block's end
    // at every place in turn.
    const CborItem late = A({CborItem::bytes(Bytes(8192 - 140 + i % 140, 0)), x});
    // One byte of array head and three of string head come before 8052 to 8191 filler bytes, so
    // the item starts between offsets 8056 and 8195. The boundary at 8192 thus falls anywhere from
    // 136 bytes into the item to 3 bytes before it.
    const Bytes late_two = encode_cbor(canonicalize(late));
    ASSERT_EQ(*to_canonical_cbor(late), late_two) << "item " << i;
    ASSERT_EQ(*canonical_sha256(late), sha256_digest(late_two)) << "item " << i;
    // Leaving top-level text keys out while writing equals writing a filtered copy.
    if (x.is_map()) {
      // Both names are short enough for random_text to produce them often.
      const std::string_view skip[] = {"a", "bb"};
      CborMap kept;
      // The reference copy drops text keys at the top level and nothing else: a bytes key 61, or
      // an "a" inside a nested map, stays. Duplicates of a skipped key all go.
      for (const auto &e : x.as_map())
        if (!(e.key.is_text() && (e.key.as_text() == "a" || e.key.as_text() == "bb"))) kept.push_back(e);
      auto filtered = to_canonical_cbor_without(x, skip);
      ASSERT_TRUE(filtered.ok());
      ASSERT_EQ(to_hex(*filtered), to_hex(*to_canonical_cbor(CborItem::map(kept)))) << "item " << i;
    }
    // Canonical bytes read back and re-encoded are unchanged.
    auto back = decode_cbor(*one);
    ASSERT_TRUE(back.ok()) << back.error();
    // Canonical form must be a fixed point: decoding it and writing it again changes nothing.
    ASSERT_EQ(to_hex(*to_canonical_cbor(*back)), to_hex(*one));
  }
}

TEST(CborCanonical, PayloadLimit) {
  // A byte string of n bytes beyond 65535 encodes as 5 head bytes + n.
  const struct {
    size_t total;
    bool ok;
  } cases[] = {{MAX_PAYLOAD_BYTES, true}, {MAX_PAYLOAD_BYTES + 1, false}};
  for (const auto &c : cases) {
    CborItem big = CborItem::bytes(Bytes(c.total - 5, 0x61));
    auto r = to_canonical_cbor(big);
    // The limit itself is allowed: 16777216 bytes pass and 16777217 are refused. The size counts
    // the head, so the largest string that passes holds 16777211 bytes.
    ASSERT_EQ(r.ok(), c.ok) << c.total;
    if (c.ok) {
      EXPECT_EQ(r->size(), c.total);
    } else {
      // The error carries the full size the item would have had, not the amount written when the
      // limit was met.
      EXPECT_EQ(r.error(), CodecError::payload_too_large(c.total));
      EXPECT_EQ(r.error().to_string(), "encoded payload exceeds 16777216 bytes (16777217 bytes)");
    }
  }
}

TEST(CborCodec, ErrorTexts) {
  // Three kinds put their own name before the message. The payload error has no prefix and states
  // the limit, then the actual size.
  EXPECT_EQ(CodecError::serialize("x").to_string(), "serialize: x");
  EXPECT_EQ(CodecError::encode("x").to_string(), "encode: x");
  EXPECT_EQ(CodecError::decode("x").to_string(), "decode: x");
  EXPECT_EQ(CodecError::payload_too_large(20000000).to_string(),
            "encoded payload exceeds 16777216 bytes (20000000 bytes)");
}

TEST(CborDecode, MalformedAndRefusedInput) {
  const struct {
    const char *name;
    const char *hex;
  } cases[] = {
      {"empty", ""},
      {"truncated head argument", "19 01"},
      {"truncated string", "4401 02"},
      {"truncated array", "830102"},
      {"truncated map value", "a16161"},
      {"reserved additional info", "1c"},
      {"reserved additional info in array head", "9d"},
      {"indefinite integer", "1f"},
      {"stray break", "ff"},
      {"break inside definite array", "81ff"},
      {"break after a map key", "bf6161ff"},
      {"unterminated indefinite array", "9f0102"},
      {"indefinite string chunk of other type", "5f6161ff"},
      {"nested indefinite chunk", "7f7f6161ffff"},
      {"byte string longer than input", "5bffffffffffffffff00"},
      {"array count beyond input", "9bffffffffffffffff00"},
      {"map count beyond input", "ba0000000301020304"},
      {"invalid UTF-8 byte", "61ff"},
      {"overlong UTF-8", "62c0af"},
      {"UTF-8 surrogate", "63eda080"},
      {"UTF-8 beyond U+10FFFF", "64f4908080"},
      {"UTF-8 cut short", "62e282"},
      {"character split across text chunks", "7f 62e282 61ac ff"},
      {"invalid UTF-8 in a text chunk", "7f 6161 61ff ff"},
      {"simple value 16", "f0"},
      {"simple value 255", "f8ff"},
      {"two-byte form of a small simple value", "f814"},
      {"tag without content", "c1"},
  };
  // Some rows are refused for a rule and not for missing bytes. f814 spells false in two bytes
  // where one is required. The split character e2 82 ac would be valid once joined, but each text
  // chunk must be valid UTF-8 by itself. The map count 3 needs at least six bytes and four follow.
  for (const auto &c : cases) {
    std::string h(c.hex);
    // Spaces in the rows merely group the bytes for the reader and must go before the hex is
    // parsed.
    h.erase(std::remove(h.begin(), h.end(), ' '), h.end());
    auto r = decode_cbor(unhex(h));
    EXPECT_FALSE(r.ok()) << c.name;
    // A wrongly accepted row has no error to ask for, so the details are checked only after a
    // refusal and the remaining rows still run.
    if (!r.ok()) {
      EXPECT_EQ(r.error().kind, CodecError::Kind::Decode) << c.name;
      EXPECT_EQ(r.error().to_string().rfind("decode: ", 0), 0u) << c.name;
    }
  }
}

TEST(CborDecode, PrefixReportsBytesUsedAndWholeInputRefusesTrailingBytes) {
  // The first four bytes are the complete map {"a": 1}. The next byte, a stray break, would be an
  // error if read, so success shows that the prefix decoder stops at the end of the item.
  const Bytes in = unhex("a1616101" "ff00");
  auto p = decode_cbor_prefix(in);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->used, 4u);
  EXPECT_EQ(p->item, M({{T("a"), I(1)}}));
  auto whole = decode_cbor(in);
  ASSERT_FALSE(whole.ok());
  EXPECT_EQ(whole.error().to_string(), "decode: 2 trailing bytes after the item");

  auto indef = decode_cbor_prefix(unhex("9f01ff" "01"));
  ASSERT_TRUE(indef.ok());
  // The closing ff belongs to the item and is counted; the 01 after it is not.
  EXPECT_EQ(indef->used, 3u);
}

TEST(CborDecode, DepthLimit) {
  // Arrays, maps and tags each count one level; scalars do not.
  auto nest = [](size_t levels, const char *open, const char *leaf) {
    std::string h;
    // Each opener leaves room for exactly one more item: 81 is a one-element array, a100 a
    // one-entry map whose key 0 is already given, so the nesting goes on in its value.
    for (size_t i = 0; i < levels; ++i) h += open;
    return unhex(h + leaf);
  };
  const struct {
    const char *open;
    size_t levels;
    bool ok;
  } cases[] = {
      {"81", MAX_DECODE_DEPTH, true},      {"81", MAX_DECODE_DEPTH + 1, false},
      {"a100", MAX_DECODE_DEPTH, true},    {"a100", MAX_DECODE_DEPTH + 1, false},
      {"c1", MAX_DECODE_DEPTH, true},      {"c1", MAX_DECODE_DEPTH + 1, false},
      {"9f", MAX_DECODE_DEPTH + 1, false}, {"81", 100000, false},
  };
  for (const auto &c : cases) {
    Bytes in = nest(c.levels, c.open, "00");
    // Open-ended arrays need one break per level. Without them the input would be malformed for a
    // second reason, besides its depth.
    if (std::string(c.open) == "9f") in.insert(in.end(), c.levels, 0xff);
    auto r = decode_cbor(in);
    EXPECT_EQ(r.ok(), c.ok) << c.open << " x" << c.levels;
    if (!r.ok()) {
      EXPECT_NE(r.error().message.find("nesting too deep"), std::string::npos);
    }
  }
  // The second argument replaces the default limit: ten levels pass a limit of 10 and eleven do
  // not.
  EXPECT_TRUE(decode_cbor(nest(10, "81", "00"), 10).ok());
  EXPECT_FALSE(decode_cbor(nest(11, "81", "00"), 10).ok());
}

TEST(CborDecode, HostileLengthsDoNotAllocate) {
  // Declared sizes of 2^64-1 with nothing behind them fail at once: reserving them would abort.
  for (const char *h : {"5bffffffffffffffff", "7bffffffffffffffff", "9bffffffffffffffff", "bbffffffffffffffff"}) {
    auto r = decode_cbor(unhex(h));
    ASSERT_FALSE(r.ok());
    // The same message for strings and containers shows that the declared size is checked against
    // the bytes left.
    EXPECT_NE(r.error().message.find("unexpected end of input"), std::string::npos);
  }
}

namespace {

// Runs `body` in a child process whose address space may grow by at most `headroom` bytes;
// true when the child returned normally (an allocation beyond the limit aborts it).
bool runs_within(size_t headroom, const std::function<void()> &body) {
  pid_t pid = fork();
  // A failed fork counts as a failed run, so the test cannot pass without having measured
  // anything.
  if (pid < 0) return false;
  if (pid == 0) {
    // The limit is relative: a sanitizer build has reserved terabytes of shadow already.
    size_t vm_kb = 0;
    // VmSize is the child's current address space in kB. It is read after the fork because the
    // limit set below counts everything already mapped.
    if (FILE *f = fopen("/proc/self/status", "r")) {
      char line[256];
      while (fgets(line, sizeof line, f))
        if (sscanf(line, "VmSize: %zu kB", &vm_kb) == 1) break;
      fclose(f);
    }
    // Exit codes keep the causes apart: 3 means the limit could not be set up, 2 that the body
    // threw, for example std::bad_alloc. _exit is used so that the child does not run the parent's
    // exit handlers or flush its copied output buffers.
    if (vm_kb == 0) _exit(3);
    const rlimit lim{vm_kb * 1024 + headroom, vm_kb * 1024 + headroom};
    if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(3);
    try {
      body();
    } catch (...) {
      _exit(2);
    }
    _exit(0);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  // A child killed by a signal did not exit normally, so an abort counts as a failure, like any
  // code but 0.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

TEST(CborDecode, NestedCountsReserveNoMoreThanTheBytesCanFill) {
  // Each level declares as many children as there are bytes left, which passes the length
  // check at every level; a 4 MiB byte string at the bottom is what makes the counts look real.
  // Trusting every count in full would reserve tens of gigabytes.
  constexpr size_t body = 4 << 20;
  for (uint8_t head : {uint8_t{0x9b}, uint8_t{0xbb}}) {
    SCOPED_TRACE(head == 0x9b ? "arrays" : "maps");
    // One level below the limit, so that the depth check cannot be what refuses the input.
    const size_t levels = MAX_DECODE_DEPTH - 1;
    Bytes in;
    for (size_t i = 0; i < levels; ++i) {
      // The bytes that follow this head: nine for each deeper head, five for the string's head,
      // then the string. At the innermost level that is 5 + 4194304 = 4194309.
      const uint64_t left = (levels - i - 1) * 9 + 5 + body;
      // A map entry takes at least two bytes, one each for key and value, so half the count is the
      // most that passes the length check.
      const uint64_t count = head == 0x9b ? left : left / 2;
      in.push_back(head);
      // CBOR arguments are big-endian, so the highest byte goes first.
      for (int s = 56; s >= 0; s -= 8) in.push_back(static_cast<uint8_t>(count >> s));
    }
    // A byte string head with the four-byte length 00400000, which is 4194304 and must equal body.
    in.insert(in.end(), {0x5a, 0x00, 0x40, 0x00, 0x00});
    in.resize(in.size() + body, 0x61);
    EXPECT_TRUE(runs_within(size_t{1} << 30, [&] {
      auto r = decode_cbor(in);
      // Every level gets a single child, so decoding must run out of input. A test failure
      // recorded in the child would not reach the parent, so a wrong outcome is passed on as exit
      // code 4.
      if (r.ok() || r.error().message.find("unexpected end of input") == std::string::npos) _exit(4);
    }));
  }
}

TEST(CborDeep, ItemsDeeperThanTheDecoderAcceptsEncodeAndDestroy) {
  // Deep enough that a recursive encoder, sorter or destructor would be likely to exhaust the
  // stack.
  constexpr size_t depth = 100000;
  const struct {
    const char *name;
    std::function<CborItem(CborItem)> wrap;
    uint8_t head;
  } cases[] = {
      // Built by moves only: copying an item is recursive.
      {"arrays",
       [](CborItem x) {
         CborArray a;
         a.push_back(std::move(x));
         return CborItem::array(std::move(a));
       },
       0x81},
      {"map values",
       [](CborItem x) {
         CborMap m;
         m.push_back({T("k"), std::move(x)});
         return CborItem::map(std::move(m));
       },
       0xa1},
      {"tags", [](CborItem x) { return Tag(5, std::move(x)); }, 0xc5},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The innermost item is 0, which is why the encoding must end in the byte 00.
    CborItem item = I(0);
    for (size_t i = 0; i < depth; ++i) item = c.wrap(std::move(item));
    const Bytes plain = encode_cbor(item);
    auto canon = to_canonical_cbor(item);
    ASSERT_TRUE(canon.ok());
    // With one entry per map there is nothing to reorder, so canonical and plain bytes agree.
    EXPECT_EQ(*canon, plain);
    EXPECT_EQ(plain.front(), c.head);
    EXPECT_EQ(plain.back(), 0x00);
    // The item is moved in because a copy would recurse 100000 levels. It must not be used after
    // this; the checks below rely on the bytes saved in plain.
    CborItem sorted = canonicalize(std::move(item));
    EXPECT_TRUE(sorted.is(plain.front() == 0x81 ? CborKind::Array : plain.front() == 0xa1 ? CborKind::Map : CborKind::Tag));
    auto back = decode_cbor(plain);
    // Encoding has no such depth limit but decoding has, so these bytes cannot be read back.
    ASSERT_FALSE(back.ok());
    EXPECT_NE(back.error().message.find("nesting too deep"), std::string::npos);
  }
}

TEST(CborDeep, KeysNestedInsideKeysAreBounded) {
  // Each level is a map keyed by the previous level and by an integer, so ordering it needs the
  // canonical bytes of the nested key.
  auto build = [](size_t levels) {
    CborItem key = I(0);
    // The second entry matters: a map with a single entry needs no ordering, and its key could
    // then nest without this bound.
    for (size_t i = 0; i < levels; ++i) key = M({{std::move(key), I(1)}, {I(2), I(3)}});
    return key;
  };
  EXPECT_TRUE(to_canonical_cbor(build(MAX_DECODE_DEPTH)).ok());
  auto r = to_canonical_cbor(build(MAX_DECODE_DEPTH + 10));
  ASSERT_FALSE(r.ok());
  // The refusal comes from writing, so its kind is Serialize although the bound is the decoder's
  // constant.
  EXPECT_EQ(r.error().kind, CodecError::Kind::Serialize);
}

TEST(CborHelpers, Sha256KnownAnswers) {
  // The third message is 56 bytes long. The padding byte and the eight-byte length no longer fit
  // in its 64-byte block, so it exercises the case where padding spills into a second one.
  const std::pair<std::string, const char *> cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto &[msg, want] : cases) {
    const Hash h = sha256_digest(ByteView(reinterpret_cast<const uint8_t *>(msg.data()), msg.size()));
    EXPECT_EQ(h.to_hex(), want);
  }
}

TEST(CborHelpers, HexAndHashForms) {
  EXPECT_EQ(to_hex(Bytes{0x00, 0xff, 0x0a}), "00ff0a");
  EXPECT_EQ(to_hex(Bytes{}), "");
  Hash h;
  // The bytes rise from 00 to f8 in steps of 8 and are all different, so a swapped or dropped byte
  // changes the hex.
  for (size_t i = 0; i < 32; ++i) h.bytes[i] = static_cast<uint8_t>(i * 8);
  const std::string hex = "0008101820283038404850586068707880889098a0a8b0b8c0c8d0d8e0e8f0f8";
  EXPECT_EQ(h.to_hex(), hex);
  EXPECT_EQ(h.debug(), "Hash(" + hex + ")");
  EXPECT_EQ(Hash::from_hex(hex), h);
  EXPECT_EQ(h.to_cbor(), CborItem::bytes(h.to_bytes()));
  EXPECT_EQ(Hash::from_bytes(h.to_bytes()), h);
  EXPECT_FALSE(Hash::from_bytes(Bytes(31)).has_value());
  EXPECT_FALSE(Hash::from_bytes(Bytes(33)).has_value());
  std::string upper = hex;
  // The length is still 64 and 'A' is a hex digit, so its case is the sole reason for the refusal.
  upper[2] = 'A';
  EXPECT_FALSE(Hash::from_hex(upper).has_value());
  // Dropping two characters leaves 62, the hex of 31 bytes.
  EXPECT_FALSE(Hash::from_hex(hex.substr(2)).has_value());
}

TEST(CborCanonical, IntegersOutsideTheCborRangeAreRefused) {
  const struct {
    const char *name;
    CborItem item;
  } cases[] = {
      {"2^64", I(TWO64)},
      {"-2^64-1", I(-TWO64 - 1)},
      {"inside an array", A({I(1), I(TWO64)})},
      {"as a map key", M({{I(TWO64), I(0)}, {T("a"), I(1)}})},
      {"inside a map key", M({{A({I(-TWO64 - 1)}), I(0)}, {I(1), I(1)}})},
  };
  // The rows with an integer in a map key have a second entry, so the key must be encoded for
  // sorting and the error has to come out of that step too.
  for (const auto &c : cases) {
    auto r = to_canonical_cbor(c.item);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().to_string(), "serialize: integer outside the CBOR range") << c.name;
  }
  // encode_cbor returns plain bytes and has no way to report an error, so it ends the process with
  // this message. Callers with unchecked integers need to_canonical_cbor, which returns the error.
  EXPECT_DEATH(encode_cbor(I(TWO64)), "encoding Value to Vec cannot fail");
}

}  // namespace cbor_test
