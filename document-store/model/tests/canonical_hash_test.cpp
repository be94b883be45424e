// Canonical bytes gathered in blocks and hashed as they are made: the bytes are the same whatever
// block boundary an item meets, the streamed hash is libsodium's SHA-256 of them, and the refusals
// are those of the encoding.
#include <gtest/gtest.h>

#include <sodium.h>

#include <limits>
#include <string>
#include <vector>

#include "document-store/model/cbor.hpp"
#include "document-store/model/tests/support/item_builders.hpp"

namespace canonical_hash_test {

using namespace vorn;
using vorn::testing::A;
using vorn::testing::I;
using vorn::testing::M;
using vorn::testing::T;

namespace {

Hash sodium_sha256(const Bytes &b) {
  Hash h;
  crypto_hash_sha256(h.bytes.data(), b.data(), b.size());
  return h;
}

// A byte string's canonical form written by hand: the shortest head, then the bytes.
void hand_bytes(Bytes &out, size_t n, uint8_t fill) {
  if (n < 24) {
    out.push_back(static_cast<uint8_t>(0x40 + n));
  } else if (n < 256) {
    out.insert(out.end(), {0x58, static_cast<uint8_t>(n)});
  } else if (n < 65536) {
    out.insert(out.end(), {0x59, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
  } else {
    out.insert(out.end(), {0x5a, static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                           static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
  }
  out.insert(out.end(), n, fill);
}

TEST(CanonicalHash, BytesAcrossBlockBoundariesComeOutWholeAndHashAsOne) {
  // Arrays of byte strings whose sizes put the end of a block before, inside and after a head, inside
  // a payload, and exactly at a payload's end; some strings are larger than a block.
  const std::vector<std::vector<size_t>> cases = {
      {8190, 5, 3},   {8191, 300},      {8185, 20, 1},  {8187},           {8188},
      {23, 24, 255, 256, 65535, 65536}, {20000, 1, 20000}, {3 * 8192 + 5}, std::vector<size_t>(5000, 3),
  };
  for (const auto &sizes : cases) {
    CborArray items;
    const size_t n = sizes.size();
    Bytes want = n < 24 ? Bytes{static_cast<uint8_t>(0x80 + n)}
                 : n < 256 ? Bytes{0x98, static_cast<uint8_t>(n)}
                           : Bytes{0x99, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    for (size_t i = 0; i < sizes.size(); ++i) {
      items.push_back(CborItem::bytes(Bytes(sizes[i], static_cast<uint8_t>(i))));
      hand_bytes(want, sizes[i], static_cast<uint8_t>(i));
    }
    const CborItem item = CborItem::array(std::move(items));
    auto bytes = to_canonical_cbor(item);
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(*bytes, want) << sizes.size() << " strings, first " << sizes[0];
    EXPECT_EQ(encode_cbor(item), want) << sizes.size() << " strings, first " << sizes[0];
    auto hash = canonical_sha256(item);
    ASSERT_TRUE(hash.ok());
    EXPECT_EQ(*hash, sodium_sha256(want)) << sizes.size() << " strings, first " << sizes[0];
  }
}

TEST(CanonicalHash, KeysAndValuesMeetTheBlockEndAtEveryPlace) {
  // Maps keyed by short, long and very long texts and by other kinds, with values short and long,
  // each after a filler that puts the end of the first block at every byte of the map in turn.
  const CborItem maps[] = {
      M({{T(std::string(50, 'k')), T(std::string(32, 'x'))},
         {T("a"), T(std::string(32, 'v'))},
         {T(std::string(300, 'l')), I(-1)},
         {T("b"), T(std::string(33, 'w'))}}),
      M({{A({T(std::string(50, 'k'))}), CborItem::floating(0.1)},
         {I(1), T(std::string(20, 'v'))},
         {A({T(std::string(70, 'j'))}), T(std::string(32, 'u'))},
         {CborItem::bytes(Bytes(3, 2)), CborItem::tag(2, CborItem::bytes(Bytes(30, 1)))}}),
  };
  for (const CborItem &map : maps) {
    for (size_t pad = 0; pad < 500; ++pad) {
      // One byte of array head and three of filler head come first.
      const CborItem item = A({CborItem::bytes(Bytes(8192 - 4 - 500 + pad, 0)), map});
      const Bytes want = encode_cbor(canonicalize(item));
      auto bytes = to_canonical_cbor(item);
      ASSERT_TRUE(bytes.ok());
      ASSERT_EQ(*bytes, want) << pad;
      auto hash = canonical_sha256(item);
      ASSERT_TRUE(hash.ok());
      ASSERT_EQ(*hash, sodium_sha256(want)) << pad;
    }
  }
}

TEST(CanonicalHash, EqualsTheHashOfTheCanonicalBytesForEveryShape) {
  CborMap many;
  for (int i = 0; i < 3000; ++i) many.push_back({T("key" + std::to_string(2999 - i)), A({I(i), T(std::string(i % 40, 'x'))})});
  const struct {
    const char *name;
    CborItem item;
  } cases[] = {
      {"empty map", M({})},
      {"text keys out of order", M({{T("zz"), I(1)}, {T("a"), I(2)}, {T("bb"), I(3)}})},
      {"keys of other kinds", M({{I(10), T("x")}, {A({I(1)}), T("y")}, {T("t"), T("z")}, {I(-1), T("w")}})},
      {"a map as a key", M({{M({{T("b"), I(1)}, {T("a"), I(2)}}), I(0)}, {I(5), I(6)}})},
      {"floats, tags, null and bools",
       A({CborItem::floating(1.5), CborItem::floating(0.1), CborItem::tag(42, T("t")), CborItem::null(),
          CborItem::boolean(true)})},
      {"thousands of entries", CborItem::map(many)},
  };
  for (const auto &c : cases) {
    auto bytes = to_canonical_cbor(c.item);
    ASSERT_TRUE(bytes.ok()) << c.name;
    auto hash = canonical_sha256(c.item);
    ASSERT_TRUE(hash.ok()) << c.name;
    EXPECT_EQ(*hash, sodium_sha256(*bytes)) << c.name;
  }
  // Leaving top-level keys out, as the document's signing bytes do.
  const std::string_view skip[] = {"hash", "signed"};
  const CborItem doc = M({{T("signed"), A({})}, {T("b"), I(2)}, {T("hash"), I(0)}, {T("a"), I(1)}});
  auto without = to_canonical_cbor_without(doc, skip);
  auto hashed = canonical_sha256_without(doc, skip);
  ASSERT_TRUE(without.ok() && hashed.ok());
  EXPECT_EQ(*hashed, sodium_sha256(*without));
  EXPECT_EQ(*without, *to_canonical_cbor(M({{T("a"), I(1)}, {T("b"), I(2)}})));
}

// Records shaped like a store's documents: out-of-order text keys, a nested map, negative integers,
// floats of every width and byte strings up to beyond a block.
CborItem records(size_t n) {
  CborArray items;
  for (size_t i = 0; i < n; ++i) {
    items.push_back(M({{T("title"), T("record number " + std::to_string(i))},
                       {T("count"), I(-static_cast<Int128>(i) * 1000003)},
                       {T("weight"), CborItem::floating(i % 3 == 0 ? 0.5 * static_cast<double>(i) : 1.0 / static_cast<double>(i + 3))},
                       {T("blob"), CborItem::bytes(Bytes(i % 17 == 0 ? 9000 + i : i % 40, static_cast<uint8_t>(i)))},
                       {T("attributes"), M({{T("z"), I(1)}, {T("colour"), T("blue")}, {T("a"), CborItem::null()}})}}));
  }
  return CborItem::array(std::move(items));
}

TEST(CanonicalHash, MapsInOrderOutOfOrderAndOfOneEntryWriteTheSortedBytes) {
  // Single-entry maps are written as held, so keys nest in keys without the bound that sorting
  // needs; built by moves only, as copying an item is recursive.
  CborItem chain = I(7);
  for (int i = 0; i < 4 * static_cast<int>(MAX_DECODE_DEPTH); ++i) {
    CborMap m;
    m.push_back({std::move(chain), I(i)});
    chain = CborItem::map(std::move(m));
  }
  const struct {
    const char *name;
    CborItem item;
    bool held_is_canonical;
  } cases[] = {
      {"text keys in order, equal lengths and a duplicate",
       M({{T("a"), I(1)}, {T("b"), I(2)}, {T("b"), I(0)}, {T("aa"), I(3)}, {T("ab"), A({})}}), true},
      {"text keys in order but for the last", M({{T("a"), I(1)}, {T("bb"), I(2)}, {T("c"), I(3)}}), false},
      {"one entry keyed by an unsorted map", M({{M({{T("b"), I(1)}, {T("a"), I(2)}}), T("v")}}), false},
      {"one entry keyed by an integer", M({{I(-3), T("v")}}), true},
      {"keys nested in one-entry maps far beyond the sorting bound", std::move(chain), true},
      {"hundreds of records", records(700), false},
      {"records whose keys tie on length and first bytes, held in turn in either order",
       A({M({{T("samepfx_b"), I(1)}, {T("samepfx_a"), I(2)}}), M({{T("samepfx_a"), I(3)}, {T("samepfx_b"), I(4)}}),
          M({{T("samepfx_b"), I(5)}, {T("samepfx_a"), I(6)}}), M({{T("samepfx_a"), I(7)}, {T("samepfx_b"), I(8)}})}),
       false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = to_canonical_cbor(c.item);
    ASSERT_TRUE(bytes.ok()) << bytes.error();
    if (c.held_is_canonical) {
      EXPECT_EQ(*bytes, encode_cbor(c.item));
    } else {
      EXPECT_EQ(*bytes, encode_cbor(canonicalize(c.item)));
      EXPECT_NE(*bytes, encode_cbor(c.item));
    }
    auto hash = canonical_sha256(c.item);
    ASSERT_TRUE(hash.ok());
    EXPECT_EQ(*hash, sodium_sha256(*bytes));
  }
}

// Two text keys of every length up to 20 that first differ at every byte position, the smaller
// one followed by larger bytes: canonical order (length, then bytes) against the writer's, with the
// map held in either order. A sort number that skipped a byte would put them the wrong way round.
TEST(CanonicalHash, TextKeysOfEveryLengthAreOrderedByEveryByte) {
  for (size_t length = 1; length <= 20; ++length) {
    for (size_t at = 0; at < length; ++at) {
      std::string low(length, 'm'), high(length, 'm');
      low[at] = 'b';
      high[at] = 'c';
      for (size_t j = at + 1; j < length; ++j) low[j] = 'z', high[j] = 'a';
      Bytes expected{0xa2};
      for (const auto &[key, value] : {std::pair{&low, 1}, std::pair{&high, 2}}) {
        expected.push_back(static_cast<uint8_t>(0x60 + length));
        expected.insert(expected.end(), key->begin(), key->end());
        expected.push_back(static_cast<uint8_t>(value));
      }
      for (bool held_sorted : {true, false}) {
        SCOPED_TRACE("length " + std::to_string(length) + ", byte " + std::to_string(at) +
                     (held_sorted ? ", held sorted" : ", held reversed"));
        CborItem map = held_sorted ? M({{T(low), I(1)}, {T(high), I(2)}}) : M({{T(high), I(2)}, {T(low), I(1)}});
        auto bytes = to_canonical_cbor(map);
        ASSERT_TRUE(bytes.ok()) << bytes.error();
        EXPECT_EQ(*bytes, expected);
      }
    }
  }
}

// Floats at the edges of each width take the shortest form that widens back to the same value.
TEST(CanonicalHash, FloatsAtTheEdgesOfEachWidthTakeTheShortestExactForm) {
  const struct {
    double value;
    const char *hex;
  } cases[] = {
      {65504.0, "f97bff"},           // the largest half
      {-65504.0, "f9fbff"},
      {65536.0, "fa47800000"},       // one exponent past the halves: a single, not infinity
      {-65536.0, "fac7800000"},
      {65520.0, "fa477ff000"},       // a fraction bit too many for a half
      {0x1p-14, "f90400"},           // the smallest normal half
      {-0x1p-14, "f98400"},
      {0x1p-24, "f90001"},           // the smallest subnormal half
      {0x1p-25, "fa33000000"},
      {0x1p127, "fa7f000000"},       // the largest power of two a single holds
      {0x1p128, "fb47f0000000000000"},
      {-0x1p128, "fbc7f0000000000000"},
      {0x1p-126, "fa00800000"},      // the smallest normal single
      {0x1p-149, "fa00000001"},      // the smallest subnormal single
      {0x1p-150, "fb3690000000000000"},
      {0.0, "f90000"},
      {-0.0, "f98000"},
      {std::numeric_limits<double>::infinity(), "f97c00"},
      {-std::numeric_limits<double>::infinity(), "f9fc00"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.hex);
    auto bytes = to_canonical_cbor(CborItem::floating(c.value));
    ASSERT_TRUE(bytes.ok()) << bytes.error();
    EXPECT_EQ(*bytes, vorn::testing::unhex(c.hex));
  }
}

TEST(CanonicalHash, RefusesWhatTheEncodingRefuses) {
  constexpr Int128 two64 = static_cast<Int128>(1) << 64;
  auto too_big = canonical_sha256(A({I(1), I(two64)}));
  ASSERT_FALSE(too_big.ok());
  EXPECT_EQ(too_big.error().to_string(), "serialize: integer outside the CBOR range");
  for (size_t total : {MAX_PAYLOAD_BYTES, MAX_PAYLOAD_BYTES + 1}) {
    CborItem big = CborItem::bytes(Bytes(total - 5, 0x61));
    auto r = canonical_sha256(big);
    ASSERT_EQ(r.ok(), total == MAX_PAYLOAD_BYTES) << total;
    if (!r.ok()) {
      EXPECT_EQ(r.error(), CodecError::payload_too_large(total));
    }
  }
}

}  // namespace

}  // namespace canonical_hash_test
