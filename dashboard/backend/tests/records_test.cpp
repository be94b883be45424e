// Reading the core's signature lists, tags and all, and the two orders listings answer in.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dashboard/backend/records.hpp"
#include "sdk/tests/support/rpc_test_util.hpp"

namespace vorn::dashboard {
namespace records_test {

namespace {

using namespace vorn::test;

// Takes the byte values in braces, so B({1}) is a byte string of the single byte 1.
CborItem B(std::initializer_list<uint8_t> b) { return CborItem::bytes(Bytes(b)); }
// Wraps any item in tag 24. Calls nest, so Tag(Tag(x)) gives two layers for the decoder to see
// through.
CborItem Tag(CborItem inner) { return CborItem::tag(24, std::move(inner)); }
CborItem F(double v) { return CborItem::floating(v); }

// Arguments follow the field order of Signature. std::nullopt for signer or claim stands for a
// field that is absent, which is not the same as empty bytes.
Signature sig(Bytes uid, std::optional<Bytes> signer, std::string algo, Bytes sign, std::optional<Bytes> claim) {
  return Signature{std::move(uid), std::move(signer), std::move(algo), std::move(sign), std::move(claim)};
}

// Each row is decoded and compared with the whole expected result. A list is taken or refused as
// one: a single bad element loses the good ones beside it too.
TEST(DecodeSignatures, ReadsEveryWellFormedListAndRefusesAnythingOff) {
  const CborItem full = M({{T("uid"), B({1})}, {T("signerId"), B({2})}, {T("algo"), T("ed25519")},
                           {T("sign"), B({3})}, {T("claim"), B({4})}});
  const Signature full_sig = sig({1}, Bytes{2}, "ed25519", {3}, Bytes{4});
  // Only the three required fields, in another key order than the full map above, so a decoder
  // that relied on position would fail here.
  const CborItem bare = M({{T("sign"), B({9})}, {T("algo"), T("x")}, {T("uid"), B({8})}});
  const Signature bare_sig = sig({8}, std::nullopt, "x", {9}, std::nullopt);
  struct Case {
    const char *name;
    // No value here becomes a null pointer in the call, the case of a reply without the item.
    std::optional<CborItem> input;
    // std::nullopt means the list is refused; an empty vector means it was read and holds no
    // signatures. The two must stay distinct.
    std::optional<std::vector<Signature>> want;
  };
  // Most refused rows differ from a readable map in one point, so a failure names the broken rule.
  // An unknown text key is skipped, but an integer key refuses the list. A uid given as 8 and then
  // 7 is refused too, rather than settled by the first or the last.
  const Case cases[] = {
      {"no item", std::nullopt, std::nullopt},
      {"empty array", A({}), std::vector<Signature>{}},
      {"every field, keys in any order, order of elements kept", A({full, bare}),
       std::vector<Signature>{full_sig, bare_sig}},
      {"null signerId and claim are absent",
       A({M({{T("uid"), B({1})}, {T("signerId"), CborItem::null()}, {T("algo"), T("a")}, {T("sign"), B({3})},
             {T("claim"), CborItem::null()}})}),
       std::vector<Signature>{sig({1}, std::nullopt, "a", {3}, std::nullopt)}},
      {"extra note entry skipped", A({M({{T("note"), A({I(1)})}, {T("uid"), B({8})}, {T("algo"), T("x")},
                                         {T("sign"), B({9})}})}),
       std::vector<Signature>{bare_sig}},
      {"tag around the list", Tag(A({bare})), std::vector<Signature>{bare_sig}},
      {"tag around an element", A({Tag(bare)}), std::vector<Signature>{bare_sig}},
      {"tags around a key and a value",
       A({M({{Tag(T("uid")), B({8})}, {T("algo"), Tag(T("x"))}, {T("sign"), Tag(Tag(B({9})))}})}),
       std::vector<Signature>{bare_sig}},
      {"not an array", bare, std::nullopt},
      {"element not a map", A({bare, B({1})}), std::nullopt},
      {"missing algo", A({M({{T("uid"), B({1})}, {T("sign"), B({3})}})}), std::nullopt},
      {"missing uid", A({M({{T("algo"), T("x")}, {T("sign"), B({3})}})}), std::nullopt},
      {"missing sign", A({M({{T("uid"), B({1})}, {T("algo"), T("x")}})}), std::nullopt},
      {"integer key", A({M({{T("uid"), B({8})}, {T("algo"), T("x")}, {T("sign"), B({9})}, {I(1), B({1})}})}),
       std::nullopt},
      {"key given twice", A({M({{T("uid"), B({8})}, {T("algo"), T("x")}, {T("sign"), B({9})}, {T("uid"), B({7})}})}),
       std::nullopt},
      {"text where bytes are wanted", A({M({{T("uid"), T("8")}, {T("algo"), T("x")}, {T("sign"), B({9})}})}),
       std::nullopt},
      {"integers where bytes are wanted",
       A({M({{T("uid"), B({8})}, {T("algo"), T("x")}, {T("sign"), A({I(9), I(9)})}})}), std::nullopt},
      {"null where bytes are required", A({M({{T("uid"), CborItem::null()}, {T("algo"), T("x")}, {T("sign"), B({9})}})}),
       std::nullopt},
      {"bytes where text is wanted", A({M({{T("uid"), B({8})}, {T("algo"), B({1})}, {T("sign"), B({9})}})}),
       std::nullopt},
      {"one bad element spoils a good one", A({bare, M({{T("uid"), B({8})}})}), std::nullopt},
  };
  for (const Case &c : cases) {
    // The pointer goes into the table's own item, which outlives the call.
    auto got = decode_signatures(c.input ? &*c.input : nullptr);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(ListingOrders, NewestFirstByTheFirstTimeEntry) {
  struct Case {
    const char *name;
    CborItem a, b;
    // What newer_first(a, b) must return. No row is a tie; equal times are left to the sort below.
    bool a_first;
  };
  // 5.5 against 5 would tie if times were cut to integers. The rows against -1 show that a missing
  // or text time really reads as 0, since 0 is newer than -1. With times 1 and then 9 in one map,
  // 1 is used and loses to 2.
  const Case cases[] = {
      {"float beats the integer below it", M({{T("time"), F(5.5)}}), M({{T("time"), I(5)}}), true},
      {"integer below the float", M({{T("time"), I(5)}}), M({{T("time"), F(5.5)}}), false},
      {"text counts as 0, not 5", M({{T("time"), T("5")}}), M({{T("time"), I(1)}}), false},
      {"text counts as 0, above -1", M({{T("time"), T("5")}}), M({{T("time"), I(-1)}}), true},
      {"no time counts as 0", M({{T("other"), I(9)}}), M({{T("time"), I(-1)}}), true},
      {"a non-map counts as 0", I(9), M({{T("time"), F(0.5)}}), false},
      {"only the first time entry counts", M({{T("time"), I(1)}, {T("time"), I(9)}}), M({{T("time"), I(2)}}), false},
      {"a bytes key is not the text key", M({{B({'t', 'i', 'm', 'e'}), I(9)}}), M({{T("time"), I(1)}}), false},
  };
  for (const Case &c : cases) EXPECT_EQ(newer_first(c.a, c.b), c.a_first) << c.name;

  // Records of equal time, those without any among them, keep their order.
  std::vector<CborItem> records = {M({{T("id"), I(1)}}), M({{T("time"), I(5)}}), M({{T("id"), I(2)}}),
                                   M({{T("time"), T("5")}, {T("id"), I(3)}}), M({{T("time"), F(5.5)}})};
  // The times read as 0, 5, 0, 0 and 5.5, so 5.5 and 5 come first and the three zeros follow as
  // ids 1, 2, 3. That holds only if the sort is stable.
  sort_by_time_desc(records);
  const std::vector<CborItem> want = {M({{T("time"), F(5.5)}}), M({{T("time"), I(5)}}), M({{T("id"), I(1)}}),
                                      M({{T("id"), I(2)}}), M({{T("time"), T("5")}, {T("id"), I(3)}})};
  EXPECT_EQ(records, want);
}

TEST(ListingOrders, LargerKeysFirstEqualKeysInTheirOrder) {
  // The two sevens differ only in their text, which makes a swap between them visible. The int64
  // extremes catch an ordering made by subtracting or negating keys, as either would overflow
  // there.
  std::vector<KeyedRecord> records = {{3, T("three")}, {7, T("first seven")}, {-1, T("minus one")},
                                      {7, T("second seven")}, {INT64_MIN, T("min")}, {INT64_MAX, T("max")}};
  sort_by_leading_i64(records);
  const std::vector<KeyedRecord> want = {{INT64_MAX, T("max")}, {7, T("first seven")}, {7, T("second seven")},
                                         {3, T("three")},       {-1, T("minus one")},  {INT64_MIN, T("min")}};
  EXPECT_EQ(records, want);
}

}  // namespace
}  // namespace records_test
}  // namespace vorn::dashboard
