// SignedEdit lists: the exact bytes a peer receives, strict reading of hand-made lists (kinds,
// tags, bounds of times, hash lengths, duplicate, unknown and missing keys) and read-back.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "document-store/model/cbor.hpp"
#include "sdk/signed_edit.hpp"
#include "sdk/tests/support/rpc_test_util.hpp"

namespace vorn {
namespace signed_edit_test {

namespace {

using namespace test;

// Takes one braced list, so B({1, 2}) is the two bytes 01 02, while B(32, 0x11) picks the overload
// below and gives 32 equal bytes.
CborItem B(Bytes b) { return CborItem::bytes(std::move(b)); }
CborItem B(size_t n, uint8_t fill) { return CborItem::bytes(Bytes(n, fill)); }
CborItem Tag(uint64_t n, CborItem v) { return CborItem::tag(n, std::move(v)); }
// Stands for a key that is present with a null value, which the reader must treat differently from
// a wrong kind.
const CborItem NUL = CborItem::null();

// Fills the whole hash with one byte, so hash_of(0x11) shows up in hex as 64 times the digit 1 and
// is easy to spot in expected bytes.
Hash hash_of(uint8_t fill) {
  Hash h;
  h.bytes.fill(fill);
  return h;
}

std::string hex(const CborItem &item) {
  Bytes b = encode_cbor(item);
  return to_hex(ByteView(b.data(), b.size()));
}

// Folds a result into one line so that success and failure can share one expected string per case.
// Optional fields are printed only when present, which keeps an absent signature list (nothing
// printed) apart from an empty one (signed=0). Only the first four hex digits of the hash and the
// size of the data are shown, so differences beyond those need another check.
std::string describe(const Result<std::vector<SignedEdit>, std::string> &r) {
  if (!r) return "error: " + r.error();
  std::ostringstream os;
  os << r->size() << " record(s)";
  for (const auto &e : *r) {
    os << "; " << e.hash.to_hex().substr(0, 4) << " data=" << e.data.size() << " time=" << e.time;
    if (e.received_at) os << " receivedAt=" << *e.received_at;
    if (e.signed_) os << " signed=" << e.signed_->size();
  }
  return os.str();
}

// A record map with the three required keys, then `extra` entries appended.
CborItem record(std::initializer_list<std::pair<CborItem, CborItem>> extra = {}) {
  // The extras are appended without looking for an existing key. That is deliberate in use:
  // record({{T("data"), B({})}}) holds two data keys and so reaches the duplicate check of the
  // reader.
  CborMap m{{T("hash"), B(32, 0x11)}, {T("data"), B({1, 2})}, {T("time"), I(1000)}};
  for (const auto &[k, v] : extra) m.push_back({k, v});
  return CborItem::map(std::move(m));
}

// Puts one signature value into an otherwise valid record and list, so an error can only come from
// that value.
CborItem with_signature(CborItem sig) { return A({record({{T("signed"), A({std::move(sig)})}})}); }

TEST(SignedEditWrite, BytesOfAFullAndAMinimalRecord) {
  // The algo is left at its default and is still expected in the bytes, whereas the unset
  // signer_id must leave no key behind. That is why the expected signature map has four entries.
  Signature sig;
  sig.uid = {0xAA};
  sig.sign = {0xBB};
  sig.claim = Bytes{};  // present and empty: still written
  // The fields are filled by position: hash, data, time, received_at, signed_. The value 24 is the
  // smallest integer that no longer fits in the first byte of its encoding, so it takes two bytes
  // (1818).
  SignedEdit full{hash_of(0x11), {1, 2}, 1000, 24, std::vector<Signature>{sig}};
  SignedEdit minimal{hash_of(0x22), {}, 0, std::nullopt, std::nullopt};

  // Written by hand from the record layout; every length definite, every integer shortest.
  const std::string full_hex =
      "a5"
      "6468617368" "5820" + std::string(64, '1') + "6464617461" "420102" "6474696d65" "1903e8"
      "6a72656365697665644174" "1818"
      "667369676e6564" "81" "a4" "63756964" "41aa" "64616c676f" "6765643235353139" "647369676e" "41bb"
      "65636c61696d" "40";
  // Both absent optionals must vanish from the map, so its header counts three pairs (a3) instead
  // of five. The empty data is still written as a zero-length byte string (40), and time 0 as the
  // single byte 00.
  const std::string minimal_hex =
      "a3" "6468617368" "5820" + std::string(64, '2') + "6464617461" "40" "6474696d65" "00";

  // An empty input gives an empty array, not null; null is how a failed encoding is told.
  EXPECT_EQ(hex(serialize_signed_edit({})), "80");
  EXPECT_EQ(hex(serialize_signed_edit({full})), "81" + full_hex);
  // Records keep the order of the input; nothing sorts them by hash or time.
  EXPECT_EQ(hex(serialize_signed_edit({minimal, full})), "82" + minimal_hex + full_hex);

  // An explicitly empty signature list is kept, not dropped.
  SignedEdit unsigned_edit = minimal;
  // After emplace the optional holds an empty vector, which is a different state from nullopt.
  unsigned_edit.signed_.emplace();
  // substr(2) cuts off the old map header a3, because the fourth key turns it into a4. The final
  // 80 is the empty array under the new key.
  EXPECT_EQ(hex(serialize_signed_edit({unsigned_edit})), "81a4" + minimal_hex.substr(2) + "667369676e656480");
}

// The fields are assigned in roughly the reverse of the written order, with every optional
// present, so the result shows that the serializer alone fixes the order of keys. Peers receive
// exact bytes, so a reordering there would change the output even though the map means the same.
TEST(SignedEditWrite, KeysComeOutInTheirFixedOrderWhateverWasFilledFirst) {
  Signature sig;
  sig.claim = Bytes{9};
  sig.sign = Bytes(64, 7);
  sig.algo = "ed25519";
  sig.signer_id = Bytes(32, 5);
  sig.uid = Bytes(32, 4);
  SignedEdit e;
  e.signed_ = std::vector<Signature>{sig};
  e.received_at = 5;
  e.time = 4;
  e.data = {3};
  e.hash = hash_of(1);

  CborItem out = serialize_signed_edit({e});
  ASSERT_TRUE(out.is_array());
  // Joins the keys in stored order, each followed by a space, hence the trailing space in the
  // expected texts.
  auto keys = [](const CborItem &m) {
    std::string s;
    for (const auto &en : m.as_map()) s += en.key.as_text() + " ";
    return s;
  };
  const CborItem &rec = out.as_array().at(0);
  EXPECT_EQ(keys(rec), "hash data time receivedAt signed ");
  EXPECT_EQ(keys(rec.get("signed")->as_array().at(0)), "uid signerId algo sign claim ");
}

// One bad text spoils the whole list: the serializer returns null instead of an array that lacks
// the record. A caller therefore has to check for null before it sends the result.
TEST(SignedEditWrite, AnAlgoThatCannotBeEncodedAsTextGivesNull) {
  Signature sig;
  // The bytes ff and fe can never occur in UTF-8, and CBOR text must be UTF-8. The explicit length
  // fixes the string at two bytes.
  sig.algo = std::string("\xff\xfe", 2);
  SignedEdit e{hash_of(1), {}, 1, std::nullopt, std::vector<Signature>{sig}};
  EXPECT_TRUE(serialize_signed_edit({e}).is_null());
}

TEST(SignedEditRead, HandMadeLists) {
  // 2^64 is one more than a uint64_t can hold, so the bound needs the wider type. The cases use
  // two64 - 1 as the last accepted time and two64 as the first refused one.
  const Int128 two64 = static_cast<Int128>(1) << 64;
  struct Case {
    const char *name;
    CborItem input;
    // The complete text from describe, so the wording of an error is part of what is checked.
    std::string want;
  };
  // Under tag 2 the bytes are an unsigned big-endian number. Leading zeros do not count: ten bytes
  // of which two are zero leave eight and fit, a 1 followed by eight zeros has nine and is
  // refused, and no bytes at all mean 0. Missing keys are reported in a fixed order, so a record
  // with only a hash names data and not time, and a signature with only sign names uid. A key
  // counts as seen even when its value was null, so a second receivedAt is a duplicate. Key names
  // are case-sensitive: Hash is unknown and skipped.
  const Case cases[] = {
      {"empty list", A({}), "0 record(s)"},
      {"three keys", A({record()}), "1 record(s); 1111 data=2 time=1000"},
      {"null optionals read as absent", A({record({{T("receivedAt"), NUL}, {T("signed"), NUL}})}),
       "1 record(s); 1111 data=2 time=1000"},
      {"empty signature list stays present", A({record({{T("signed"), A({})}})}),
       "1 record(s); 1111 data=2 time=1000 signed=0"},
      {"unknown text keys skipped whatever their value",
       A({record({{T("Hash"), I(-5)}, {T("note"), M({{I(1), Tag(99, NUL)}})}, {T(""), A({B(3, 0)})}})}),
       "1 record(s); 1111 data=2 time=1000"},
      {"tags looked through",
       Tag(55, A({Tag(1, CborItem::map({{Tag(3, T("hash")), Tag(24, B(32, 0x33))},
                                        {T("data"), Tag(24, B({}))},
                                        {T("time"), I(1)},
                                        {T("signed"), Tag(7, A({M({{T("uid"), Tag(2, B({1}))},
                                                                   {T("algo"), Tag(9, T("x"))},
                                                                   {T("sign"), B({})}})}))}}))})),
       "1 record(s); 3333 data=0 time=1 signed=1"},

      // Times at their bounds.
      {"time 0", A({CborItem::map({{T("hash"), B(32, 0x11)}, {T("data"), B({})}, {T("time"), I(0)}})}),
       "1 record(s); 1111 data=0 time=0"},
      {"time 2^64-1", A({CborItem::map({{T("hash"), B(32, 0x11)}, {T("data"), B({})}, {T("time"), I(two64 - 1)}})}),
       "1 record(s); 1111 data=0 time=18446744073709551615"},
      {"bignum 2^64-1 with leading zero bytes",
       A({CborItem::map({{T("hash"), B(32, 0x11)}, {T("data"), B({})},
                         {T("time"), Tag(2, B({0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}))},
                         {T("receivedAt"), Tag(2, B({}))}})}),
       "1 record(s); 1111 data=0 time=18446744073709551615 receivedAt=0"},
      {"time -1", A({CborItem::map({{T("hash"), B(32, 0x11)}, {T("data"), B({})}, {T("time"), I(-1)}})}),
       "error: invalid value for `time`: -1, expected an unsigned 64-bit integer"},
      {"time 2^64", A({CborItem::map({{T("hash"), B(32, 0x11)}, {T("data"), B({})}, {T("time"), I(two64)}})}),
       "error: invalid value for `time`: 18446744073709551616, expected an unsigned 64-bit integer"},
      {"time 2^64 as bignum",
       A({CborItem::map({{T("hash"), B(32, 0x11)}, {T("data"), B({})},
                         {T("time"), Tag(2, B({1, 0, 0, 0, 0, 0, 0, 0, 0}))}})}),
       "error: invalid value for `time`: bignum of 9 significant bytes, expected an unsigned 64-bit integer"},
      {"negative bignum time",
       A({CborItem::map({{T("hash"), B(32, 0x11)}, {T("data"), B({})}, {T("time"), Tag(3, B({1}))}})}),
       "error: invalid type for `time`: found other, expected unsigned integer"},
      {"float time", A({CborItem::map({{T("hash"), B(32, 0x11)}, {T("data"), B({})}, {T("time"), CborItem::floating(1)}})}),
       "error: invalid type for `time`: found float, expected unsigned integer"},
      {"receivedAt -1", A({record({{T("receivedAt"), I(-1)}})}),
       "error: invalid value for `receivedAt`: -1, expected an unsigned 64-bit integer"},

      // Hash lengths.
      {"31-byte hash", A({CborItem::map({{T("hash"), B(31, 0)}, {T("data"), B({})}, {T("time"), I(0)}})}),
       "error: Hash must be 32 bytes, got 31"},
      {"33-byte hash", A({CborItem::map({{T("hash"), B(33, 0)}, {T("data"), B({})}, {T("time"), I(0)}})}),
       "error: Hash must be 32 bytes, got 33"},

      // Duplicate and missing fields.
      {"two data keys", A({record({{T("data"), B({})}})}), "error: duplicate field `data`"},
      {"receivedAt twice though first null", A({record({{T("receivedAt"), NUL}, {T("receivedAt"), I(1)}})}),
       "error: duplicate field `receivedAt`"},
      {"only data and time", A({CborItem::map({{T("data"), B({})}, {T("time"), I(0)}})}),
       "error: missing field `hash`"},
      {"only hash", A({CborItem::map({{T("hash"), B(32, 0)}})}), "error: missing field `data`"},
      {"no time", A({CborItem::map({{T("data"), B({})}, {T("hash"), B(32, 0)}})}), "error: missing field `time`"},
      {"error in the second record rejects the whole list", A({record(), A({})}),
       "error: invalid type: found array, expected record map"},

      // Kinds.
      {"not an array", record(), "error: invalid type: found map, expected array of records"},
      {"integer key", A({record({{I(1), T("x")}})}), "error: invalid map key in record map: found integer, expected text"},
      {"data as array of numbers",
       A({CborItem::map({{T("hash"), B(32, 0)}, {T("data"), A({I(1), I(2)})}, {T("time"), I(0)}})}),
       "error: invalid type for `data`: found array, expected byte string"},
      {"hash as text",
       A({CborItem::map({{T("hash"), T(std::string(32, 'a'))}, {T("data"), B({})}, {T("time"), I(0)}})}),
       "error: invalid type for `hash`: found text, expected byte string"},
      {"signed not an array", A({record({{T("signed"), M({})}})}),
       "error: invalid type for `signed`: found map, expected array of signature maps"},

      // Signature maps.
      {"signature without algo", with_signature(M({{T("uid"), B({})}, {T("sign"), B({})}})),
       "error: missing field `algo`"},
      {"signature with only sign", with_signature(M({{T("sign"), B({})}})), "error: missing field `uid`"},
      {"sign given as text", with_signature(M({{T("uid"), B({})}, {T("algo"), T("ed25519")}, {T("sign"), T("s")}})),
       "error: invalid type for `sign`: found text, expected byte string"},
      {"algo given as bytes", with_signature(M({{T("uid"), B({})}, {T("algo"), B({})}, {T("sign"), B({})}})),
       "error: invalid type for `algo`: found bytes, expected text"},
      {"signature duplicate claim",
       with_signature(M({{T("uid"), B({})}, {T("algo"), T("a")}, {T("sign"), B({})}, {T("claim"), NUL},
                         {T("claim"), B({})}})),
       "error: duplicate field `claim`"},
      {"signature with a bool key", with_signature(M({{CborItem::boolean(true), B({})}})),
       "error: invalid map key in signature map: found bool, expected text"},
      {"signature list element not a map", with_signature(I(3)),
       "error: invalid type: found integer, expected signature map"},
  };
  // EXPECT lets the remaining cases run after a mismatch, and the name tells which row failed.
  for (const Case &c : cases) EXPECT_EQ(describe(deserialize_signed_edit(c.input)), c.want) << c.name;
}

// Reading only checks the kinds of signature fields. A 3-byte sign, a 5-byte uid and an unknown
// algo pass, so code that uses these fields must not assume 64 or 32 bytes. The keys also come in
// an order the writer never produces, which the reader has to accept.
TEST(SignedEditRead, SignatureFieldsAreKeptAsGivenWithoutLengthChecks) {
  auto r = deserialize_signed_edit(with_signature(M({{T("claim"), B({})},
                                                     {T("sign"), B(3, 9)},
                                                     {T("algo"), T("other")},
                                                     {T("signerId"), NUL},
                                                     {T("uid"), B(5, 1)},
                                                     {T("extra"), T("ignored")}})));
  // The checks below dereference the result and the optional list, so the test has to stop here if
  // either is empty.
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->at(0).signed_);
  // signer_id stays unset, so the comparison proves that a null signerId reads as absent, while
  // the empty claim must come back as present and empty.
  Signature want;
  want.uid = Bytes(5, 1);
  want.algo = "other";
  want.sign = Bytes(3, 9);
  want.claim = Bytes{};
  EXPECT_EQ(r->at(0).signed_->at(0), want);
}

// The way back goes through real bytes, not just the item tree, so a value that the encoder or
// decoder alters would show up here.
TEST(SignedEditRead, ListsWrittenHereReadBackEqualThroughTheirBytes) {
  Signature a;
  a.uid = Bytes(32, 1);
  a.signer_id = Bytes(32, 2);
  a.sign = Bytes(64, 3);
  a.claim = Bytes{0xa1, 0x61, 0x74, 0x01};
  Signature b;
  b.uid = Bytes(32, 4);
  b.sign = Bytes(64, 5);
  // The lists cover the edges of a record: no records at all, the largest time, a received_at of 0
  // that must not turn into absent, data too long for a one-byte length, and an empty signature
  // list next to an absent one.
  const std::vector<SignedEdit> lists[] = {
      {},
      {SignedEdit{hash_of(9), Bytes(300, 0x5a), UINT64_MAX, 0, std::vector<Signature>{a, b}}},
      {SignedEdit{hash_of(1), {}, 0, std::nullopt, std::nullopt},
       SignedEdit{hash_of(2), {1}, 1734000000000, 1734000000123, std::vector<Signature>{}},
       SignedEdit{hash_of(3), {2, 3}, 24, std::nullopt, std::vector<Signature>{b}}},
  };
  for (const auto &list : lists) {
    CborItem item = serialize_signed_edit(list);
    Bytes bytes = encode_cbor(item);
    // The view holds only a pointer and a length, so the encoded bytes are kept in a named
    // variable while they are decoded.
    auto decoded = decode_cbor(ByteView(bytes.data(), bytes.size()));
    ASSERT_TRUE(decoded);
    // Comparing the trees first separates a fault in the encoding from one in the reading of
    // records below.
    EXPECT_EQ(*decoded, item);
    auto back = deserialize_signed_edit(*decoded);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, list);
  }
}

}  // namespace
}  // namespace signed_edit_test
}  // namespace vorn
