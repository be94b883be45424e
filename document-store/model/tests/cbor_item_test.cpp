// The value type's own rules: kind order and names, first-match lookup, deep tag copies,
// and equality that keeps kinds apart.
#include <gtest/gtest.h>

#include <cmath>

#include "document-store/model/cbor_item.hpp"

namespace cbor_item_test {

using namespace vorn;

TEST(CborItem, KindsAreNumberedAndNamedInOrder) {
  // The rows stand in the numeric order of the kinds, because the loop compares each kind with a
  // running index: integer must be 0 and map 8.
  const std::pair<CborItem, const char *> cases[] = {
      {CborItem::integer(1), "integer"}, {CborItem::bytes({1}), "bytes"},
      {CborItem::floating(1), "float"},  {CborItem::text("a"), "text"},
      {CborItem::boolean(true), "bool"}, {CborItem::null(), "null"},
      {CborItem::tag(1, CborItem::null()), "other"}, {CborItem::array(), "array"},
      {CborItem::map(), "map"}};
  int i = 0;
  for (const auto &[item, name] : cases) {
    EXPECT_EQ(static_cast<int>(item.kind()), i++);
    EXPECT_STREQ(kind_name(item.kind()), name);
  }
}

TEST(CborItem, LookupTakesFirstTextKeyOnly) {
  CborMap m;
  // The bytes key holds the same byte as the text key and comes first, so a lookup that ignored
  // the key's kind would return 0. Of the two text entries the earlier one, 1, must win.
  m.push_back({CborItem::bytes({'a'}), CborItem::integer(0)});
  m.push_back({CborItem::text("a"), CborItem::integer(1)});
  m.push_back({CborItem::text("a"), CborItem::integer(2)});
  CborItem item = CborItem::map(m);
  ASSERT_NE(item.get("a"), nullptr);
  EXPECT_EQ(*item.get("a"), CborItem::integer(1));
  EXPECT_EQ(item.get("b"), nullptr);
  // Asking a value that is not a map gives nullptr as well.
  EXPECT_EQ(CborItem::array().get("a"), nullptr);
}

TEST(CborItem, EqualityKeepsKindsApartAndNanUnequal) {
  EXPECT_NE(CborItem::integer(1), CborItem::floating(1.0));
  EXPECT_NE(CborItem::floating(NAN), CborItem::floating(NAN));
  // Maps compare entry by entry in held order, so equal content in another order is unequal until
  // both are canonicalized.
  EXPECT_NE(cbor_text_map({{"a", CborItem::integer(1)}, {"b", CborItem::integer(2)}}),
            cbor_text_map({{"b", CborItem::integer(2)}, {"a", CborItem::integer(1)}}));
  EXPECT_EQ(CborItem::tag(7, CborItem::text("x")), CborItem::tag(7, CborItem::text("x")));
}

TEST(CborItem, TagCopiesAreDeep) {
  CborItem a = CborItem::tag(1, CborItem::array({CborItem::integer(1)}));
  CborItem b = a;
  // Were the tagged item shared between copies, this push would make both arrays two long.
  b.as_tag().item->as_array().push_back(CborItem::integer(2));
  EXPECT_EQ(a.as_tag().item->as_array().size(), 1u);
  EXPECT_NE(a, b);
}

}  // namespace cbor_item_test
