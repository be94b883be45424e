// The document diff: small changes field by field, whole values past the limits, refusal of
// changes a written update cannot carry, and properties over generated document pairs.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "document-store/model/diff.hpp"
#include "document-store/model/tests/support/item_notation.hpp"

namespace diff_test {

using namespace vorn;
using vorn::testing::N;

namespace {

// The diff's answer as text: "none", the written update, or "error: <display>".
std::string diff_text(const CborItem &old_v, const CborItem &new_v, DiffLimits limits = {}) {
  // The result has two layers: a failed diff holds an error, while a successful one may still hold
  // no update because nothing changed. The error has to be ruled out before the inner optional is
  // looked at, and both before the double dereference below.
  auto r = diff_documents(old_v, new_v, limits);
  if (!r) return "error: " + r.error().message();
  if (!r->has_value()) return "none";
  return debug_string(update_to_cbor(**r));
}

// Wraps the leaf in that many single-field maps, so nested(2, "1") gives "{a: {a: 1}}" and the
// leaf sits at a path of two segments.
std::string nested(size_t levels, const std::string &leaf) {
  std::string s;
  for (size_t i = 0; i < levels; ++i) s += "{a: ";
  s += leaf;
  for (size_t i = 0; i < levels; ++i) s += "}";
  return s;
}

// The dotted path to the leaf of nested(segments, leaf): a_path(3) is "a.a.a", and zero segments
// give an empty string.
std::string a_path(size_t segments) {
  std::string p;
  for (size_t i = 0; i < segments; ++i) p += i ? ".a" : "a";
  return p;
}

}  // namespace

TEST(DiffDocuments, CaseTable) {
  // Each row is the old document, the new one and the expected update under the default limits.
  // The top level has no parent to collapse into, so past three changes every field of the new
  // document is set, unchanged ones included. In the row with k, three sets and one unset make
  // four changes, and k: 0 is therefore written too. Entries whose key is not text count neither
  // as changes nor as something to remove.
  const std::tuple<const char *, const char *, const char *> cases[] = {
      {"{a: 1, b: [1, {c: 2}]}", "{a: 1, b: [1, {c: 2}]}", "none"},
      {"{a: 1, b: 2}", "{b: 2, a: 1}", "none"},
      {"{}", "{}", "none"},
      {"{a: 1, b: 2}", "{a: 1, b: 3, c: 4}", "{$set: {b: 3, c: 4}}"},
      {"{a: 1, b: 2}", "{a: 1}", "{$unset: {b: \"\"}}"},
      {"{p: {x: 1, y: 2}}", "{p: {x: 1, y: 5}}", "{$set: {p.y: 5}}"},
      {"{p: {x: 1, y: 2}}", "{p: {x: 1}}", "{$unset: {p.y: \"\"}}"},
      {"{l: [1, 2, 3]}", "{l: [1, 2]}", "{$set: {l: [1, 2]}}"},
      // an element replaced whole can only travel inside its whole array
      {"{l: [1, 2, 3]}", "{l: [1, 9, 3]}", "{$set: {l: [1, 9, 3]}}"},
      {"{l: [[1], [2]]}", "{l: [[1], [3]]}", "{$set: {l: [[1], [3]]}}"},
      {"{l: [{k: 1}, {k: 2}]}", "{l: [{k: 1}, {k: 3}]}", "{$set: {l.1.k: 3}}"},
      {"{l: [{k: 1}]}", "{l: [{k: 1, j: 2}]}", "{$set: {l.0.j: 2}}"},
      {"{l: [{k: 1}]}", "{l: [{}]}", "{$unset: {l.0.k: \"\"}}"},
      {"{l: [{k: 1}, 5]}", "{l: [{k: 2}, 6]}", "{$set: {l: [{k: 2}, 6]}}"},
      // more than three changes in one level collapse into its parent's set
      {"{p: {a: 1, b: 1, c: 1, d: 1}}", "{p: {a: 2, b: 2, c: 2, d: 2}}", "{$set: {p: {a: 2, b: 2, c: 2, d: 2}}}"},
      {"{p: {a: 1, b: 1, c: 1}}", "{p: {a: 2, b: 2, c: 2}}", "{$set: {p.a: 2, p.b: 2, p.c: 2}}"},
      {"{a: 1, b: 1, c: 1, d: 1, k: 0}", "{a: 2, b: 2, c: 2, k: 0}",
       "{$set: {a: 2, b: 2, c: 2, k: 0}, $unset: {d: \"\"}}"},
      {"{a: 1}", "{b: 1, c: 1, d: 1, e: 1}", "{$set: {b: 1, c: 1, d: 1, e: 1}, $unset: {a: \"\"}}"},
      {"{x: nan}", "{x: nan}", "{$set: {x: nan}}"},
      {"{x: 0.0}", "{x: -0.0}", "none"},
      {"{1: a, b: 1}", "{1: b, b: 1}", "none"},
      {"{1: a}", "{b: 1}", "{$set: {b: 1}}"},
      {"{k: h'01'}", "{k: h'02'}", "{$set: {k: h'02'}}"},
      {"{p: {k: h'01'}}", "{p: {k: h'02'}}", "{$set: {p.k: h'02'}}"},
      {"{a: 1}", "{a: \"1\"}", "{$set: {a: \"1\"}}"},
      {"{a: 1}", "{a: 1.0}", "{$set: {a: 1.0}}"},
      {"{a: {b: 1}}", "{a: [1]}", "{$set: {a: [1]}}"},
      {"{t: #1({b: 1})}", "{t: #1({b: 2})}", "{$set: {t: #1({b: 2})}}"},
      // a changed value's map keys are written as they are; tags keep theirs through reading
      {"{}", "{t: #1({a:b: 1})}", "{$set: {t: #1({a:b: 1})}}"},
      {"{p: {}}", "{p: {v: {a.b: 1}}}", "{$set: {p.v: {a.b: 1}}}"},
      // awkward names in parts that did not change are no obstacle
      {"{a: {x.y: 1}, z: 1}", "{a: {x.y: 1}, z: 2}", "{$set: {z: 2}}"},
      // the empty field name is a path segment like any other
      {"{\"\": {\"\": 1, b: 1}}", "{\"\": {\"\": 2, b: 1}}", "{$set: {.: 2}}"},
      {"{\"\": 1}", "{\"\": 2}", "{$set: {\"\": 2}}"},
  };
  for (const auto &[o, n, expected] : cases) {
    // The expected update goes through the same parser and printer as the real one, so spacing and
    // number format in the table cannot cause a mismatch. The word "none" is compared as it
    // stands.
    std::string want = std::string(expected) == "none" ? "none" : debug_string(N(expected));
    EXPECT_EQ(diff_text(N(o), N(n)), want) << o << " -> " << n;
  }
}

TEST(DiffDocuments, RefusesChangesThatReadBackAsOtherPaths) {
  // The third column is the error text after the shared prefix. Names deep inside a newly set
  // value count too: k:1 and @k are refused there, although the case table accepts a.b in the same
  // position and a:b under a tag.
  const std::tuple<const char *, const char *, const char *> cases[] = {
      {"{}", "{a.b: 1}", "field name 'a.b' would be read back as another path"},
      {"{a.b: 1}", "{}", "field name 'a.b' would be read back as another path"},
      {"{a:b: 1}", "{a:b: 2}", "field name 'a:b' would be read back as another path"},
      {"{@x: 1}", "{@x: 2}", "field name '@x' would be read back as another path"},
      {"{$: 1}", "{$: 2}", "field name '$' would be read back as another path"},
      {"{p: {a.b: 1}}", "{p: {a.b: 2}}", "field name 'a.b' would be read back as another path"},
      {"{p: {}}", "{p: {v: {k:1: 1}}}", "field name 'k:1' would be read back as another path"},
      {"{p: {}}", "{p: {v: [{@k: 1}]}}", "field name '@k' would be read back as another path"},
      {"{a: {b: 1}}", "{a: {b: 1}, a.b: 2}", "field name 'a.b' would be read back as another path"},
      {"{}", "{a: 1, a: 2}", "field name 'a' appears twice in one map"},
      // an update only reaches the first entry of a name, so the later ones cannot follow
      {"{a: 1, a: 2}", "{a: 1}", "field name 'a' appears twice in one map"},
      {"{a: 1, a: 2}", "{a: 1, a: 3}", "field name 'a' appears twice in one map"},
  };
  for (const auto &[o, n, text] : cases)
    EXPECT_EQ(diff_text(N(o), N(n)), std::string("error: change cannot be written as an update: ") + text)
        << o << " -> " << n;
}

TEST(CheckUpdateReproduces, NamesWhatGoesWrong) {
  // Rows are old document, claimed new document, update and expected error detail. The $inc row
  // fails while the update is being applied, since the largest i64 plus one does not fit, so its
  // message names the field instead of reporting a content mismatch.
  const std::tuple<const char *, const char *, const char *, const char *> cases[] = {
      {"{}", "{a: 1}", "{$set: {a: 2}}", "applying the update does not give the new content"},
      {"{n: 9223372036854775807}", "{n: 0}", "{$inc: {n: 1}}", "$inc on field 'n' leaves the i64 range"},
      {"{l: [1, 2]}", "{l: [1, 3]}", "{$set: {l.1: 3}}", "applying the update does not give the new content"},
      {"{a: 1}", "{a: 1}", "{$delete: true}", "applying the update does not give the new content"},
  };
  for (const auto &[o, n, update, text] : cases) {
    auto u = parse_update(N(update));
    ASSERT_TRUE(u);
    auto r = check_update_reproduces(N(o), N(n), *u);
    // A fatal assertion, because the next line reads the error, which exists only when the check
    // has failed.
    ASSERT_FALSE(r) << update;
    EXPECT_EQ(r.error().detail, text);
  }
  // Filled in directly instead of through parse_update, so that the key stays the literal a:b and
  // the check itself has to notice the name.
  Update built;
  built.set["a:b"] = N("1");  // reads back as the path a.b
  auto r = check_update_reproduces(N("{}"), N("{a:b: 1}"), built);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail, "field name 'a:b' would be read back as another path");
}

// With twelve levels, the map at the ten-segment path still holds two more, which is why the
// expected value is nested(2, "2").
TEST(DiffDocuments, DepthLimitReplacesTheContainerAtThatDepth) {
  // Ten levels below the top the comparison stops: the map there is set whole.
  EXPECT_EQ(diff_text(N(nested(12, "1")), N(nested(12, "2"))),
            debug_string(cbor_text_map({{"$set", cbor_text_map({{a_path(10), N(nested(2, "2"))}})}})));
  // Nine segments stay under the limit, so the leaf itself is set and no container is replaced.
  EXPECT_EQ(diff_text(N(nested(9, "1")), N(nested(9, "2"))),
            debug_string(cbor_text_map({{"$set", cbor_text_map({{a_path(9), N("2")}})}})));
  // An array whose elements lie at that depth is replaced with all of them.
  EXPECT_EQ(diff_text(N(nested(9, "[{b: 1}, 2]")), N(nested(9, "[{b: 5}, 2]"))),
            debug_string(cbor_text_map({{"$set", cbor_text_map({{a_path(9), N("[{b: 5}, 2]")}})}})));
  // One level higher, the same array can be compared element by element: eight segments plus
  // ".0.b" make exactly ten. Starting from nine, the path would need eleven.
  EXPECT_EQ(diff_text(N(nested(8, "[{b: 1}, 2]")), N(nested(8, "[{b: 5}, 2]"))),
            debug_string(cbor_text_map({{"$set", cbor_text_map({{a_path(8) + ".0.b", N("5")}})}})));
  // Depth 0 gives up at the top, even for equal values.
  EXPECT_EQ(diff_text(N("{a: 1, b: 2}"), N("{a: 1, b: 3}"), {3, 0}), debug_string(N("{$set: {a: 1, b: 3}}")));
  EXPECT_EQ(diff_text(N("{a: 1}"), N("{a: 1}"), {3, 0}), debug_string(N("{$set: {a: 1}}")));
}

// ---- generated documents ---------------------------------------------------------------------

namespace {

// Random documents and random edits of them, all drawn from one seeded engine so that a run can be
// repeated. Names come from a short list, which makes old and new documents share fields often.
// The calls depend on their order: an additional draw anywhere changes every document generated
// after it.
struct DocGen {
  std::mt19937_64 rng;
  const std::vector<std::string> names;
  explicit DocGen(uint64_t seed, std::vector<std::string> n) : rng(seed), names(std::move(n)) {}

  // Uniform over 0 to n - 1. n must be at least 1, since n - 1 would wrap around for zero; callers
  // check for empty containers first.
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); }
  // True once in one_in draws on average, so chance(4) holds a quarter of the time.
  bool chance(size_t one_in) { return pick(one_in) == 0; }

  // The ranges are kept tiny, for example integers from -2 to 2, so a redrawn value sometimes
  // equals the old one and the edit turns out to be no change.
  CborItem scalar() {
    switch (pick(7)) {
      case 0: return CborItem::integer(static_cast<int64_t>(pick(5)) - 2);
      case 1: return CborItem::floating(pick(2) ? 1.5 : -0.0);
      case 2: return CborItem::text(names[pick(names.size())]);
      case 3: return CborItem::bytes(Bytes(pick(3), 7));
      case 4: return CborItem::boolean(pick(2));
      case 5: return CborItem::null();
      default: return CborItem::tag(1, CborItem::integer(static_cast<int64_t>(pick(3))));
    }
  }

  CborItem value(int depth) {
    // From depth 4 on only scalars are produced, which ends the recursion between value, array and
    // map. Above that, three draws in five are scalars.
    size_t k = depth >= 4 ? 0 : pick(5);
    if (k == 3) return array(depth);
    if (k == 4) return map(depth);
    return scalar();
  }

  CborItem array(int depth) {
    CborArray a;
    for (size_t n = pick(4); n > 0; --n) a.push_back(value(depth + 1));
    return CborItem::array(std::move(a));
  }

  // Unique text keys, so that "the same document" has one meaning.
  CborItem map(int depth) {
    std::vector<std::string> keys = names;
    std::shuffle(keys.begin(), keys.end(), rng);
    // Cutting a shuffled copy of the names gives a random subset of zero to four keys without
    // repeats, as long as the name list itself has none.
    keys.resize(pick(std::min<size_t>(keys.size(), 4) + 1));
    CborMap m;
    for (auto &k : keys) m.push_back({CborItem::text(k), value(depth + 1)});
    return CborItem::map(std::move(m));
  }

  // A copy with a few random edits: values changed, fields added and removed, arrays resized.
  void mutate(CborItem &item, int depth) {
    // The depth passed down is that of the item being edited, so replacement values obey the same
    // nesting bound as generated ones.
    if (item.is_map()) {
      auto &m = item.as_map();
      for (auto &e : m) {
        // A quarter of the entries get a fresh value; half of the rest are edited in place,
        // leaving three in eight untouched. Entries are added or removed only after this loop,
        // because doing so inside it would invalidate the iteration.
        if (chance(4)) e.value = value(depth + 1);
        else if (chance(2)) mutate(e.value, depth + 1);
      }
      if (!m.empty() && chance(5)) m.erase(m.begin() + static_cast<long>(pick(m.size())));
      if (chance(5)) {
        std::string k = names[pick(names.size())];
        // Adding a name only when it is absent keeps keys unique, which same_doc relies on.
        if (!item.get(k)) m.push_back({CborItem::text(k), value(depth + 1)});
      }
      // Changes nothing but the order of entries, which the diff must not report as a change.
      if (m.size() > 1 && chance(6)) std::swap(m.front(), m.back());
    } else if (item.is_array()) {
      auto &a = item.as_array();
      for (auto &e : a)
        if (chance(3)) mutate(e, depth + 1);
      if (chance(6)) a.push_back(value(depth + 1));
      else if (!a.empty() && chance(6)) a.pop_back();
    } else if (chance(2)) {
      // The new value may be an array or a map, so a field can change its kind. Tagged items also
      // arrive here and are replaced whole.
      item = value(depth);
    }
  }
};

// Same text-keyed entries with the same values, map order aside; kinds never mix.
bool same_doc(const CborItem &a, const CborItem &b) {
  if (a.kind() != b.kind()) return false;
  if (a.is_array()) {
    if (a.as_array().size() != b.as_array().size()) return false;
    for (size_t i = 0; i < a.as_array().size(); ++i)
      if (!same_doc(a.as_array()[i], b.as_array()[i])) return false;
    return true;
  }
  if (a.is_map()) {
    // With equal sizes and unique names, finding every entry of a in b is enough; no second pass
    // from b to a is needed. Keys must be text, as the generator guarantees.
    if (a.as_map().size() != b.as_map().size()) return false;
    for (const auto &e : a.as_map()) {
      const CborItem *other = b.get(e.key.as_text());
      if (!other || !same_doc(e.value, *other)) return false;
    }
    return true;
  }
  // Either kind of equality is enough. The printed form also matches values such as NaN that do
  // not compare equal to themselves.
  return debug_string(a) == debug_string(b) || a == b;
}

// Counts dots, so l.0.k has three segments and the empty path, which names the empty field, has
// one. This holds only for field names without dots.
size_t segments(const std::string &path) { return static_cast<size_t>(std::count(path.begin(), path.end(), '.')) + 1; }

void expect_within_limits(const ChangeSet &cs, const DiffLimits &lim) {
  EXPECT_LE(cs.sets.size() + cs.unsets.size(), lim.max_changes);
  for (const auto &[p, v] : cs.sets) EXPECT_LE(segments(p), lim.max_depth) << p;
  for (const auto &p : cs.unsets) EXPECT_LE(segments(p), lim.max_depth) << p;
}

}  // namespace

TEST(DiffProperty, ApplyingTheWrittenDiffGivesTheNewDocument) {
  // Each pair is the change limit, then the depth limit. Generated paths have at most four
  // segments, so depths 3 and 2 take effect while 10 and 100 are never reached. A change limit of
  // 0 leaves no room for field-by-field changes.
  const DiffLimits limits[] = {{3, 10}, {1, 3}, {5, 2}, {0, 10}, {100, 100}};
  DocGen gen(0xd1ff0104, {"a", "b", "c", "name", "tags", "x1", "é", ""});
  size_t with_changes = 0;
  for (int i = 0; i < 2500; ++i) {
    const CborItem old_doc = gen.map(0);
    CborItem new_doc = old_doc;
    gen.mutate(new_doc, 0);
    const DiffLimits lim = limits[i % std::size(limits)];
    // Called only in failure messages, so passing rounds do not pay for printing both documents.
    auto ctx = [&] { return debug_string(old_doc) + " -> " + debug_string(new_doc); };

    auto d = diff_documents(old_doc, new_doc, lim);
    ASSERT_TRUE(d) << ctx() << ": " << d.error().message();  // plain names are always representable
    // Stays the old document when the diff reports no change, so the comparison below also catches
    // a difference that was missed.
    CborItem result = old_doc;
    if (d->has_value()) {
      ++with_changes;
      // The update is written out and parsed again before it is applied, so the test covers the
      // form a reader would receive and not just the in-memory one.
      auto reread = parse_update(update_to_cbor(**d));
      ASSERT_TRUE(reread) << ctx();
      auto applied = apply_update(old_doc, *reread);
      ASSERT_TRUE(applied && applied->has_value()) << ctx();
      result = **applied;
      // Only depth is checked on the written update. Its number of entries may exceed the change
      // limit, because replacing the top level writes every field of the new document.
      for (const auto &[p, v] : (*d)->set) EXPECT_LE(segments(p), lim.max_depth) << p;
      for (const auto &p : (*d)->unset) EXPECT_LE(segments(p), lim.max_depth) << p;
    }
    ASSERT_TRUE(same_doc(result, new_doc)) << ctx() << " gave " << debug_string(result);

    // The change limit is checked on the raw outcome instead, and only when it has not given up in
    // favour of replacing the whole value.
    DiffOutcome raw = diff_values(old_doc, new_doc, lim.max_changes, lim.max_depth, 0);
    if (!raw.replace_whole) expect_within_limits(raw.changes, lim);
  }
  // Guards against a generator that rarely edits anything, which would let the loop pass without
  // testing much.
  EXPECT_GT(with_changes, 1500u);
}

TEST(DiffProperty, AwkwardNamesAreRefusedOrReproduced) {
  DocGen gen(0xa7a7, {"a", "b", "a.b", "c:d", "@e", "$", "x"});
  size_t refused = 0;
  for (int i = 0; i < 2000; ++i) {
    const CborItem old_doc = gen.map(0);
    CborItem new_doc = old_doc;
    gen.mutate(new_doc, 0);
    auto ctx = [&] { return debug_string(old_doc) + " -> " + debug_string(new_doc); };
    auto d = diff_documents(old_doc, new_doc);
    // A refusal is an accepted answer here and its reason is not examined; only updates that are
    // produced have to reproduce the new document.
    if (!d) {
      ++refused;
      continue;
    }
    if (!d->has_value()) continue;
    auto reread = parse_update(update_to_cbor(**d));
    ASSERT_TRUE(reread) << ctx();
    auto applied = apply_update(old_doc, *reread);
    ASSERT_TRUE(applied && applied->has_value()) << ctx();
    ASSERT_TRUE(same_doc(**applied, new_doc)) << ctx() << " gave " << debug_string(**applied);
  }
  // Makes sure the awkward names really do lead to refusals in a fair share of the 2000 rounds.
  EXPECT_GT(refused, 100u);
}

}  // namespace diff_test
