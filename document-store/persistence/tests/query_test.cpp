// Document queries: what each predicate matches on stored rows, that names which could break out
// of the statement are refused before any SQL runs, and that In matches value by value.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "document-store/persistence/query.hpp"
#include "document-store/persistence/tests/support/ds_fixture.hpp"

namespace query_test {

using namespace vorn;
using namespace vorn::testing;

namespace {

// Runs document queries against a database holding a few small documents and checks which rows
// come back. The fixture stores four documents before each test, and its helper turns a list of
// predicates into the sorted ids of the matching rows, so most tests are tables of predicates and
// expected ids. Other checks look at the built statement itself: its text, its bound values and
// the names it refuses. Expected ids depend on the fixture's documents, so changing one of those
// affects several tables.
CborItem txt(const char *s) { return CborItem::text(s); }
CborItem num(int64_t n) { return CborItem::integer(n); }
// Gives a hash as bytes, the form the stored parents use; the same hash as hex text is a different
// value and must not match.
CborItem hash_item(uint8_t b) { return CborItem::bytes(hash_of(b).to_bytes()); }

class DsQuery : public DsTest {
 protected:
  // The base fixture has to be set up first, since put writes through its database.
  void SetUp() override {
    DsTest::SetUp();
    // id → document; luid is the id byte, prev_edit absent for odd ids.
    put(1, cbor_text_map({{"_type", txt("contact")}, {"parent", hash_item(0xa0)}, {"n", num(0)}}));
    // Stored as a float on purpose: an integer 1 in a query must find it, although a float in a
    // query matches nothing.
    put(2, cbor_text_map({{"_type", txt("identity")}, {"n", CborItem::floating(1.0)}, {"flag", CborItem::boolean(true)}}));
    // Holds one present and one null entry inside share, which lets the has_key cases tell the two
    // apart.
    put(3, cbor_text_map({{"_type", txt("note")},
                          {"parent", hash_item(0xa0)},
                          {"share", cbor_text_map({{"self", txt("yes")}, {"gone", CborItem::null()}})},
                          {"flag", CborItem::boolean(false)}}));
    put(4, cbor_text_map({{"_type", txt("note")}, {"n", num(5)}, {"nothing", CborItem::null()}}));
  }

  // Returns void because ASSERT_TRUE needs that; a failed assertion leaves only this helper, not
  // the test. Even ids get a prev_edit, so id 2 has the hash of 0xe2 and ids 1 and 3 have none.
  void put(uint8_t id, CborItem m) {
    std::optional<Hash> prev;
    if (id % 2 == 0) prev = hash_of(0xe0 + id);
    ASSERT_TRUE(run(db_->put_document(hash_of(id), StoredDocument{doc_of(std::move(m)), Bytes{id}, prev})).ok());
  }

  // Ids of the matching rows, sorted; checks that each row came back with its own record.
  std::vector<int> ids(std::vector<FilterPredicate> preds) {
    auto r = run(db_->query_documents(std::move(preds)));
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    std::vector<int> out;
    // No case expects -1, so a failed query cannot pass for one that matched nothing.
    if (!r.ok()) return {-1};
    for (const auto &[h, rec] : *r) {
      // The luid was stored as the id byte, which is also read back from the row's hash, so a
      // record paired with another row's hash shows up here.
      EXPECT_EQ(rec.luid, Bytes{h.bytes[0]});
      out.push_back(h.bytes[0]);
    }
    // The query promises no row order, so the ids are sorted before they are compared with the
    // tables.
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(DsQuery, PredicatesMatchWhatTheyName) {
  using P = FilterPredicate;
  // The "mixed kinds" case shows how In works value by value: 5 finds id 4, true binds as 1 and
  // finds the 1.0 of id 2, and the text finds nothing, giving 2 and 4.
  struct Case {
    const char *name;
    std::vector<P> preds;
    std::vector<int> want;
  } cases[] = {
      {"no predicates", {}, {1, 2, 3, 4}},
      {"type", {P::eq("_type", txt("note"))}, {3, 4}},
      {"parent bytes", {P::eq("parent", hash_item(0xa0))}, {1, 3}},
      {"parent as hex text is not the bytes", {P::eq("parent", CborItem::text(hash_of(0xa0).to_hex()))}, {}},
      {"parent and no prev_edit", {P::eq("parent", hash_item(0xa0)), P::is_null("prev_edit")}, {1, 3}},
      {"prev_edit absent", {P::is_null("prev_edit")}, {1, 3}},
      {"hash column", {P::eq("hash", CborItem::bytes(hash_of(2).to_bytes()))}, {2}},
      {"luid column by bytes", {P::eq("luid", CborItem::bytes(Bytes{4}))}, {4}},
      {"luid column by text matches nothing", {P::eq("luid", txt("x"))}, {}},
      {"float value matches nothing", {P::eq("n", CborItem::floating(1.0))}, {}},
      {"integer 1 matches stored 1.0", {P::eq("n", num(1))}, {2}},
      {"integer 0", {P::eq("n", num(0))}, {1}},
      {"bool true", {P::eq("flag", CborItem::boolean(true))}, {2}},
      {"bool false", {P::eq("flag", CborItem::boolean(false))}, {3}},
      {"null: missing or JSON null", {P::is_null("nothing")}, {1, 2, 3, 4}},
      {"null: missing only", {P::is_null("flag")}, {1, 4}},
      {"has key: present and not null", {P::has_key("share", "self")}, {3}},
      {"has key: null entry does not count", {P::has_key("share", "gone")}, {}},
      {"dotted path", {P::eq("share.self", txt("yes"))}, {3}},
      {"in: no values", {P::in("_type", {})}, {}},
      {"in: two type names", {P::in("_type", {txt("contact"), txt("identity")})}, {1, 2}},
      {"in: mixed kinds (true binds as 1)", {P::in("n", {num(5), CborItem::boolean(true), txt("x")})}, {2, 4}},
      {"in: hash column", {P::in("hash", {CborItem::bytes(hash_of(1).to_bytes()), CborItem::bytes(hash_of(3).to_bytes())})}, {1, 3}},
      {"in and eq together", {P::in("_type", {txt("note"), txt("contact")}), P::eq("parent", hash_item(0xa0))}, {1, 3}},
  };
  for (auto &c : cases) EXPECT_EQ(ids(c.preds), c.want) << c.name;
}

// Values json_extract reads back otherwise than stored (an integer past int64 as a REAL, a text
// only up to its U+0000) match exactly what is stored.
TEST_F(DsQuery, LargeIntegersAndTextsHoldingUPlus0000MatchExactly) {
  using P = FilterPredicate;
  // Computed in 128 bits because both values lie past int64's largest, 2^63 - 1.
  const Int128 two63 = Int128(1) << 63, top = (Int128(1) << 64) - 1;
  // The explicit length keeps the zero byte and the b; built from the pointer alone the string
  // would end after a.
  const std::string with_nul("a\0b", 3);
  // The two rows differ only past the point where a lossy read would stop: their integers are both
  // beyond int64, and one text is the other's part before U+0000. The fixture's id 4 has n = 5,
  // which is why the In case also expects it.
  put(5, cbor_text_map({{"_type", txt("big")}, {"n", CborItem::integer(two63)}, {"s", CborItem::text(with_nul)}}));
  put(6, cbor_text_map({{"_type", txt("big")}, {"n", CborItem::integer(top)}, {"s", txt("a")}}));
  struct Case {
    const char *name;
    std::vector<P> preds;
    std::vector<int> want;
  } cases[] = {
      {"2^63", {P::eq("n", CborItem::integer(two63))}, {5}},
      {"2^64 - 1", {P::eq("n", CborItem::integer(top))}, {6}},
      {"2^63 + 1 is neither", {P::eq("n", CborItem::integer(two63 + 1))}, {}},
      {"int64's largest is neither", {P::eq("n", num(std::numeric_limits<int64_t>::max()))}, {}},
      {"below -2^63 is never stored", {P::eq("n", CborItem::integer(-two63 - 1))}, {}},
      {"in: 2^63 and 5", {P::in("n", {CborItem::integer(two63), num(5)})}, {4, 5}},
      {"text cut at its U+0000 is not the whole", {P::eq("s", txt("a"))}, {6}},
      {"text holding U+0000", {P::eq("s", CborItem::text(with_nul))}, {5}},
      {"in: both texts", {P::in("s", {txt("a"), CborItem::text(with_nul)})}, {5, 6}},
      {"type still by its index", {P::eq("_type", txt("big")), P::eq("s", txt("a"))}, {6}},
  };
  for (auto &c : cases) EXPECT_EQ(ids(c.preds), c.want) << c.name;
}

// The fixture's n values are 0, 1.0, missing and 5 for ids 1 to 4. With 2.5 and 0 in the list only
// id 1 may match; a constant condition that held would return all four.
TEST_F(DsQuery, InWithValuesThatHaveNoEqualityFormMatchesOnlyByTheOthers) {
  using P = FilterPredicate;
  // A first value without an equality form must not turn the list into "0 IN (...)", which holds
  // for every document as soon as another value binds to 0.
  struct Case {
    const char *name;
    std::vector<CborItem> values;
    std::vector<int> want;
  } cases[] = {
      {"float then integer 0", {CborItem::floating(2.5), num(0)}, {1}},
      {"null then false (false binds as 0)", {CborItem::null(), CborItem::boolean(false)}, {1}},
      {"map then 5", {CborItem::map(), num(5)}, {4}},
      {"only values without a form", {CborItem::floating(0.0), CborItem::array()}, {}},
  };
  for (auto &c : cases) {
    EXPECT_EQ(ids({P::in("n", c.values)}), c.want) << c.name;
    // In is exactly the union of the equalities of its values.
    std::vector<int> any;
    // Collects the matches of each value's own equality. One document may match several values,
    // and std::unique removes only neighbours, so the ids are sorted before duplicates are
    // dropped.
    for (const auto &v : c.values)
      for (int id : ids({P::eq("n", v)})) any.push_back(id);
    std::sort(any.begin(), any.end());
    any.erase(std::unique(any.begin(), any.end()), any.end());
    EXPECT_EQ(any, c.want) << c.name;
  }
  // On a column, a non-bytes first value likewise.
  EXPECT_EQ(ids({P::in("hash", {num(0), CborItem::bytes(hash_of(4).to_bytes())})}), std::vector<int>{4});
}

TEST_F(DsQuery, NamesThatCouldLeaveThePathAreRefusedBeforeAnySql) {
  using P = FilterPredicate;
  // Each is refused by the builder itself, so the storage answers with the builder's error and
  // not with one of SQLite's.
  const std::vector<P> bad[] = {
      {P::eq("a'b", txt("x"))},
      {P::eq("_type') = 'note' OR 1=1 --", txt("x"))},
      {P::eq("x; DROP TABLE _ds_documents", txt("x"))},
      {P::is_null("a\"b")},
      {P::has_key("share", "self') IS NOT NULL OR ('1")},
      {P::has_key("sh are", "self")},
      {P::in("_type", {txt("note")}), P::eq("a..b", num(1))},
      {P::eq("", num(1))},
      {P::eq(".lead", num(1))},
      {P::eq("trail.", num(1))},
      {P::eq("a[0]", num(1))},
      {P::eq(std::string("nul\0x", 5), num(1))},
  };
  for (const auto &preds : bad) {
    auto built = build_document_query(preds);
    // An ASSERT, because the lines below read the error, which exists only on a failed result.
    ASSERT_FALSE(built.ok()) << preds.back().debug();
    // Searching backwards from position 0 can match only at the start, so this tests for the
    // prefix.
    EXPECT_EQ(built.error().message.rfind("query: ", 0), 0u);
    auto r = run(db_->query_documents(preds));
    ASSERT_FALSE(r.ok());
    // Equal messages show that the query stopped at the builder, since an error raised by SQLite
    // would read differently.
    EXPECT_EQ(r.error().message, built.error().message);
  }
  EXPECT_EQ(build_document_query({P::eq("a'b", txt("x"))}).error().message,
            "query: field name not allowed: \"a'b\"");
  // The fixture's four rows are still there, so none of the refused names changed the table.
  EXPECT_EQ(plain().count("SELECT COUNT(*) FROM _ds_documents"), 4);

  // The safe alphabet itself goes through, and values never enter the statement text.
  auto ok = build_document_query({P::eq("Share-2.$self_x", txt("'; DROP TABLE _ds_documents; --"))});
  // The bound text here looks like SQL, but only the field name appears in the expected statement;
  // the value is represented by its two question marks.
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->sql,
            "SELECT hash, doc, luid, prev_edit FROM _ds_documents WHERE (json_extract(doc, '$.Share-2.$self_x') = ? AND "
            "doc -> '$.Share-2.$self_x' = ?)");
  EXPECT_TRUE(ids({P::eq("Share-2.$self_x", txt("'; DROP TABLE _ds_documents; --"))}).empty());
  EXPECT_EQ(plain().count("SELECT COUNT(*) FROM _ds_documents"), 4);
}

// Compares the exact text because SQLite uses an index on an expression only when the query has
// the same expression. Changing the json_extract form here without changing the index would give
// the same rows by a slower scan.
TEST(DocumentQueryText, ConditionsMatchTheIndexExpressions) {
  using P = FilterPredicate;
  auto q = build_document_query({P::eq("_type", txt("note")), P::eq("parent", hash_item(1)), P::is_null("prev_edit")});
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(q->sql,
            "SELECT hash, doc, luid, prev_edit FROM _ds_documents WHERE (json_extract(doc, '$._type') = ? AND "
            "doc -> '$._type' = ?) AND json_extract(doc, '$.parent.__buf') = ? AND prev_edit IS NULL");
  // Binds follow the order of the question marks. The text equality takes two, the plain value and
  // its quoted JSON form, the parent takes one as hex, and the null test takes none.
  EXPECT_EQ(q->binds, (std::vector<SqlValue>{SqlValue(std::string("note")), SqlValue(std::string("\"note\"")),
                                            SqlValue(hash_of(1).to_hex())}));
}

}  // namespace

}  // namespace query_test
