// Edit filters against stored documents (direct matches, array searches, exact mismatch texts)
// and the positional "$" segment resolved from the matches they give.
#include <gtest/gtest.h>

#include "document-store/model/filter.hpp"
#include "document-store/model/tests/support/item_notation.hpp"

namespace filter_test {

using namespace vorn;
using vorn::testing::N;

namespace {

const char *const kHosts = "{hosts: [{hostId: a}, {hostId: b}]}";

// Gives one line such as "[(hosts, 1), (hosts, 0)]". A size above 1 means that something follows
// the opening bracket, so a comma is due; no matches give "[]".
std::string show(const std::vector<PositionMatch> &ms) {
  std::string s = "[";
  for (const auto &m : ms) s += (s.size() > 1 ? ", (" : "(") + m.path + ", " + std::to_string(m.index) + ")";
  return s + "]";
}

// Both halves of a pair are strings, the second in item notation: "b" is a text, "1" an integer
// and "h'00'" one byte. Predicates keep the order given, which decides the order of the matches
// and which failure is reported.
EditFilter eqs(std::initializer_list<std::pair<const char *, const char *>> preds) {
  EditFilter f;
  for (const auto &[field, value] : preds) f = filter_push_eq(std::move(f), field, N(value));
  return f;
}

}  // namespace

// One expected string serves both outcomes, so a case does not say separately whether it should
// succeed.
struct FilterCase {
  const char *doc;
  EditFilter filter;
  const char *expected;  // matches as shown by show(), or the display text of the error
};

// A path walks the document one segment at a time. At an array, a segment that is not an index
// starts a search for the first element in which the rest of the path holds the value. For
// "hosts.hostId" = b, element 0 holds a and element 1 holds b, giving (hosts, 1). Only such
// searches record a match; a path that names its index, like "hosts.1.hostId", gives none.
TEST(FilterMatches, CaseTable) {
  // "01" is not read as an index, so it is searched for as a key and no element has it. Elements
  // that cannot be entered, like the 5 in "m: [5, {k: 1}]", are passed over. With a repeated key
  // the first entry decides: {a: 1, a: 2} does not match a = 2. Hash predicates are skipped even
  // when other predicates follow.
  const FilterCase cases[] = {
      {kHosts, {}, "[]"},
      {kHosts, eqs({{"hash", "h'00'"}}), "[]"},  // the store already found the document by hash
      {kHosts, eqs({{"hosts.hostId", "b"}}), "[(hosts, 1)]"},
      {kHosts, eqs({{"hosts.hostId", "c"}}),
       "filter mismatch: 'hosts.hostId' does not match: no element of 'hosts' matches"},
      {kHosts, eqs({{"hosts.1.hostId", "b"}}), "[]"},
      {kHosts, eqs({{"hosts.1.hostId", "a"}}), "filter mismatch: 'hosts.1.hostId' does not match"},
      {kHosts, eqs({{"hosts.5.hostId", "b"}}), "filter mismatch: 'hosts.5.hostId' does not match: index 5 out of range"},
      {kHosts, eqs({{"hosts.2.hostId", "b"}}), "filter mismatch: 'hosts.2.hostId' does not match: index 2 out of range"},
      {kHosts, eqs({{"hosts.01.hostId", "b"}}),
       "filter mismatch: 'hosts.01.hostId' does not match: no element of 'hosts' matches"},
      {kHosts, eqs({{"hosts.hostId", "b"}, {"hosts.hostId", "a"}}), "[(hosts, 1), (hosts, 0)]"},
      {kHosts, eqs({{"hosts.hostId", "a"}, {"hash", "h'01'"}, {"hosts.0.hostId", "a"}}), "[(hosts, 0)]"},
      {kHosts, eqs({{"nope", "1"}}), "filter mismatch: 'nope' does not match: no field 'nope'"},
      {kHosts, eqs({{"hosts.hostId", "a"}, {"nope.x", "1"}}), "filter mismatch: 'nope.x' does not match: no field 'nope'"},
      {"{tags: [x, y]}", eqs({{"tags", "[x, y]"}}), "[]"},
      {"{tags: [x, y]}", eqs({{"tags", "x"}}), "filter mismatch: 'tags' does not match"},
      {"{tags: [x, y]}", eqs({{"tags.q", "x"}}), "filter mismatch: 'tags.q' does not match: no element of 'tags' matches"},
      {"{a: 5}", eqs({{"a.b", "1"}}), "filter mismatch: 'a.b' does not match: 'b' traverses a non-container"},
      {"{a: {b: null}}", eqs({{"a.b.c", "1"}}),
       "filter mismatch: 'a.b.c' does not match: 'c' traverses a non-container"},
      {"{g: {hosts: [{n: {id: 1}}, {n: {id: 2}}]}}", eqs({{"g.hosts.n.id", "2"}}), "[(g.hosts, 1)]"},
      // inside an element, arrays are indexed but never searched
      {"{m: [{l: [1, 2]}, {l: [3, 4]}]}", eqs({{"m.l.1", "4"}}), "[(m, 1)]"},
      {"{m: [{l: [{k: 1}]}]}", eqs({{"m.l.k", "1"}}), "filter mismatch: 'm.l.k' does not match: no element of 'm' matches"},
      {"{m: [5, {k: 1}]}", eqs({{"m.k", "1"}}), "[(m, 1)]"},
      // nested array reached by index, then searched
      {"{m: [[{k: 1}, {k: 2}]]}", eqs({{"m.0.k", "2"}}), "[(m.0, 1)]"},
      // item equality: kinds apart, NaN never equal, map order matters
      {"{n: 1}", eqs({{"n", "1.0"}}), "filter mismatch: 'n' does not match"},
      {"{n: nan}", eqs({{"n", "nan"}}), "filter mismatch: 'n' does not match"},
      {"{n: 0.0}", eqs({{"n", "-0.0"}}), "[]"},
      {"{m: {a: 1, b: 2}}", eqs({{"m", "{b: 2, a: 1}"}}), "filter mismatch: 'm' does not match"},
      {"{\"\": {\"\": 1}}", eqs({{".", "1"}}), "[]"},
      {"{a: 1, a: 2}", eqs({{"a", "2"}}), "filter mismatch: 'a' does not match"},
  };
  for (const auto &c : cases) {
    // front() on an empty filter is undefined, and the first case has one, hence the check.
    SCOPED_TRACE(std::string(c.doc) + " / " + (c.filter.empty() ? "" : c.filter.front().debug()));
    auto r = filter_matches(N(c.doc), c.filter);
    // Success is shown through show() and failure through its message, so an unexpected outcome
    // prints as a plain text difference.
    EXPECT_EQ(r ? show(*r) : r.error().message(), c.expected);
  }
}

// Skipping "hash" holds for equality only: IsNull("hash") is refused like the other kinds.
// Predicates are judged as they are reached, so a mismatch on "nope" is reported before the IsNull
// behind it is seen.
TEST(FilterMatches, OnlyEqualityPredicatesAreAdmitted) {
  const std::pair<EditFilter, const char *> cases[] = {
      {{FilterPredicate::eq("hash", N("h'00'")), FilterPredicate::in("x", {N("1"), N("a")})},
       "invalid filter: edit filters support only equality predicates, got In(\"x\", [Integer(Integer(1)), Text(\"a\")])"},
      {{FilterPredicate::is_null("hash")}, "invalid filter: edit filters support only equality predicates, got IsNull(\"hash\")"},
      {{FilterPredicate::has_key("a", "k")},
       "invalid filter: edit filters support only equality predicates, got HasKey(\"a\", \"k\")"},
      // the first failure decides, in predicate order
      {{FilterPredicate::eq("nope", N("1")), FilterPredicate::is_null("x")},
       "filter mismatch: 'nope' does not match: no field 'nope'"},
  };
  for (const auto &[filter, text] : cases) {
    auto r = filter_matches(N(kHosts), filter);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), text);
  }
  EXPECT_EQ(FilterPredicate::eq("hash", N("h'0102'")).debug(), "Eq(\"hash\", Bytes([1, 2]))");
}

TEST(FilterPush, AppendsEqualityPredicatesInOrder) {
  Hash h;
  // The bytes 0 to 31 all differ, so a changed order or a cut would show in the comparison below.
  for (size_t i = 0; i < h.bytes.size(); ++i) h.bytes[i] = static_cast<uint8_t>(i);
  EditFilter f = filter_push_eq({}, "parent", N("h'aa'"));
  f = filter_push_hash(std::move(f), h);
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0], FilterPredicate::eq("parent", N("h'aa'")));
  EXPECT_EQ(f[1], FilterPredicate::eq("hash", CborItem::bytes(h.to_bytes())));
  // The hash is held as its 32 raw bytes, not as 64 hex digits of text.
  EXPECT_EQ(std::get<FilterPredicate::Eq>(f[1].v).value.as_bytes().size(), 32u);
}

TEST(ResolvePositional, CaseTable) {
  const std::vector<PositionMatch> hosts1{{"hosts", 1}};
  // "hosts" occurs twice, with index 1 first, to show that the earlier match supplies the index.
  const std::vector<PositionMatch> two{{"hosts", 1}, {"hosts", 0}, {"g.hosts", 3}};
  // Only a segment that is exactly "$" is positional; "$x" is an ordinary key. The part before it
  // must equal a match's path in full, so "g" finds nothing although "g.hosts" matched. The count
  // is checked before the root, as "$.$" shows.
  const std::tuple<const char *, std::vector<PositionMatch>, const char *> cases[] = {
      {"hosts.$.name", hosts1, "hosts.1.name"},
      {"hosts.$", hosts1, "hosts.1"},
      {"hosts.$x.name", hosts1, "hosts.$x.name"},
      {"plain.path", {}, "plain.path"},
      {"hosts.$.name", two, "hosts.1.name"},  // the first match of the prefix
      {"g.hosts.$.n", two, "g.hosts.3.n"},
      {"$.name", hosts1, "invalid filter: cannot resolve $ at root of path '$.name'"},
      {"$", hosts1, "invalid filter: cannot resolve $ at root of path '$'"},
      {"hosts.$.tags.$", hosts1, "invalid filter: at most one positional $ per path: 'hosts.$.tags.$'"},
      {"$.$", hosts1, "invalid filter: at most one positional $ per path: '$.$'"},
      {"items.$.qty", hosts1,
       "invalid filter: cannot resolve $ in 'items.$.qty': no filter predicate matched an element of 'items'"},
      {"g.$.n", two, "invalid filter: cannot resolve $ in 'g.$.n': no filter predicate matched an element of 'g'"},
      {"hosts.$.name", {}, "invalid filter: cannot resolve $ in 'hosts.$.name': no filter predicate matched an element of 'hosts'"},
  };
  for (const auto &[path, matches, expected] : cases) {
    auto r = resolve_positional(path, matches);
    EXPECT_EQ(r ? *r : r.error().message(), expected) << path;
    if (!r) {
      // A position that cannot be resolved is a fault of the request, so it is Invalid and not
      // Mismatch.
      EXPECT_EQ(r.error().kind, FilterError::Kind::Invalid);
    }
  }
}

// No value in the result means that there was nothing to replace, and the caller keeps its own
// update. "a$" and "$y" contain the sign but are not positions, so the empty match list is no
// problem.
TEST(ResolveUpdatePositions, LeavesUpdatesWithoutPositionsAlone) {
  auto u = parse_update(N("{$set: {hosts.1.name: n, a$: 1}, $unset: {x.$y: 1}, $delete: true}"));
  ASSERT_TRUE(u);
  auto r = resolve_update_positions(*u, {});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
}

TEST(ResolveUpdatePositions, ResolvesEveryFieldAndKeepsExplicitIndexes) {
  const std::vector<PositionMatch> m{{"hosts", 1}, {"t", 0}};
  // "hosts.$.name" resolves to "hosts.1.name", which the update also sets directly; the explicit
  // value is the one that stays. $unset keeps its order and its repeated path.
  auto u = parse_update(
      N("{$set: {hosts.$.name: positional, hosts.1.name: explicit, other: 1},"
        " $inc: {hosts.$.n: 2}, $push: {hosts.$.l: 1}, $pull: {hosts.$.l: 2}, $pullAll: {t.$.l: [3]},"
        " $addToSet: {t.$.s: {$each: [4]}}, $unset: {hosts.$.old: 1, t.$: 1, hosts.$.old: 1}, $restore: true}"));
  ASSERT_TRUE(u);
  auto r = resolve_update_positions(*u, m);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->has_value());
  // Compared in the CBOR form, where $unset stands right after $set although the input has it near
  // the end.
  EXPECT_EQ(debug_string(update_to_cbor(**r)),
            debug_string(N("{$set: {hosts.1.name: explicit, other: 1}, $unset: {hosts.1.old: \"\", t.0: \"\", hosts.1.old: \"\"},"
                           " $inc: {hosts.1.n: 2}, $push: {hosts.1.l: 1}, $pull: {hosts.1.l: 2}, $pullAll: {t.0.l: [3]},"
                           " $addToSet: {t.0.s: {$each: [4]}}, $restore: true}")));
}

// The operators are gone through in a fixed order, not as written: $set and $inc are resolved
// before $unset, so their errors come first even though "a.$" stands earlier in the text and would
// fail too.
TEST(ResolveUpdatePositions, FirstFailureInFieldOrder) {
  const std::pair<const char *, const char *> cases[] = {
      {"{$unset: {a.$: 1}, $set: {$.x: 1}}", "invalid filter: cannot resolve $ at root of path '$.x'"},
      {"{$unset: {a.$: 1}, $inc: {b.$: 1}}",
       "invalid filter: cannot resolve $ in 'b.$': no filter predicate matched an element of 'b'"},
      {"{$set: {hosts.$.ok: 1}, $unset: {a.$.$: 1}}", "invalid filter: at most one positional $ per path: 'a.$.$'"},
  };
  for (const auto &[update, text] : cases) {
    auto u = parse_update(N(update));
    ASSERT_TRUE(u);
    auto r = resolve_update_positions(*u, {{"hosts", 0}});
    ASSERT_FALSE(r) << update;
    EXPECT_EQ(r.error().message(), text);
  }
}

// The road of an edit: the filter finds the element, "$" becomes its index, the update applies.
TEST(EditFilterRoad, HostsByHostId) {
  const CborItem doc = N(kHosts);
  auto u = parse_update(N("{$set: {hosts.$.name: n}}"));
  ASSERT_TRUE(u);

  // The hash predicate adds no match, so the only one is (hosts, 1), and it turns "hosts.$.name"
  // into "hosts.1.name".
  auto found = filter_matches(doc, eqs({{"hash", "h'00'"}, {"hosts.hostId", "b"}}));
  ASSERT_TRUE(found);
  auto resolved = resolve_update_positions(*u, *found);
  // Two layers are checked: that resolving succeeded, and that it gave a new update instead of
  // leaving the old one as it was.
  ASSERT_TRUE(resolved && resolved->has_value());
  EXPECT_EQ((*resolved)->set.begin()->first, "hosts.1.name");
  // apply_update returns a new item, so doc is still the original for the check that follows.
  auto next = apply_update(doc, **resolved);
  ASSERT_TRUE(next && next->has_value());
  EXPECT_EQ(**next, N("{hosts: [{hostId: a}, {hostId: b, name: n}]}"));

  // No element has the id c, so the road ends here, before there is an index to put in place of
  // "$".
  auto stale = filter_matches(doc, eqs({{"hosts.hostId", "c"}}));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind, FilterError::Kind::Mismatch);
  EXPECT_EQ(stale.error().message(), "filter mismatch: 'hosts.hostId' does not match: no element of 'hosts' matches");
}

}  // namespace filter_test
