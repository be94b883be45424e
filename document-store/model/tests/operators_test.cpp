// Reading updates (key unescaping, last-wins, exact error texts), writing them back, applying
// them in the fixed operator order, and the round trip over generated updates.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "document-store/model/cbor.hpp"
#include "document-store/model/operators.hpp"
#include "document-store/model/tests/support/item_notation.hpp"

namespace operators_test {

using namespace vorn;
using vorn::testing::N;

namespace {

// Exact form of an update, NaN and -0.0 included, Single and Each kept apart.
std::string fingerprint(const Update &u) {
  // Comparing Update values with == would fail for an update holding NaN, because NaN is unequal
  // even to itself. Hex of the encoded bytes makes two such updates compare equal when they were
  // built the same way.
  std::string s = to_hex(encode_cbor(update_to_cbor(u)));
  // The CBOR form alone is ambiguous: a Single whose item is {$each: [1]} is written exactly like
  // an Each of [1]. The suffix adds the variant per path, so path t gives "|tE" for an Each and
  // "|tS" for a Single.
  for (const auto &[p, op] : u.add_to_set) s += "|" + p + (op.index() ? "E" : "S");
  return s;
}

// A refused text is recorded as a non-fatal failure and an empty Update is returned, since the
// ASSERT macros only work in functions returning void. Callers therefore go on running and must
// check that a path is present before reading it.
Update parsed(std::string_view text) {
  auto r = parse_update(N(text));
  if (!r) ADD_FAILURE() << text << ": " << r.error().message();
  return r ? *r : Update{};
}

}  // namespace

// The parser's messages embed this form for keys that are not text, as in "got
// Integer(Integer(1))", so changing it also changes the error texts expected further down. Several
// tests also compare items through it.
TEST(DebugForm, ShowsKindAndContent) {
  // -18446744073709551616 is -2^64, the lowest integer CBOR can encode directly. It lies outside
  // 64-bit signed range, so the row shows that the item keeps wider integers exactly. 1.0 keeps
  // its fraction so that it can be told from the integer 1.
  const std::pair<const char *, const char *> cases[] = {
      {"5", "Integer(Integer(5))"},
      {"-18446744073709551616", "Integer(Integer(-18446744073709551616))"},
      {"h'0102'", "Bytes([1, 2])"},
      {"h''", "Bytes([])"},
      {"1.5", "Float(1.5)"},
      {"1.0", "Float(1.0)"},
      {"0.1", "Float(0.1)"},
      {"nan", "Float(NaN)"},
      {"true", "Bool(true)"},
      {"null", "Null"},
      {"#24(null)", "Tag(24, Null)"},
      {"[null, false]", "Array([Null, Bool(false)])"},
      {"{1: null}", "Map([(Integer(Integer(1)), Null)])"},
      {R"("a\"b\\c\n")", R"(Text("a\"b\\c\n"))"},
  };
  for (const auto &[item, expected] : cases) EXPECT_EQ(debug_string(N(item)), expected) << item;
}

// In keys "@" becomes "$" and ":" becomes ".", and duplicates are settled after that: {a.b: 2,
// a:b: 1} is one path set twice and ends as 1. Repeated operators merge into one path-sorted map,
// so $set {b: 1} followed by @set {a: 2, b: 3} gives {a: 2, b: 3}. A flag behaves differently, as
// a later $delete: false does not undo an earlier true. Unknown operators are dropped, even with
// an operand of the wrong shape.
TEST(ParseUpdate, ReadsOperatorsIntoTheirWrittenForm) {
  // Each row: the update as sent, then update_to_cbor of what was parsed.
  const std::pair<const char *, const char *> cases[] = {
      {"{}", "{}"},
      {"{@set: {a:b: 1}}", "{$set: {a.b: 1}}"},
      {"{$set: {x: x:y}}", "{$set: {x: x:y}}"},                     // text values keep ":"
      {"{$set: {t: #24({a:b: 1})}}", "{$set: {t: #24({a:b: 1})}}"},  // maps inside tags keep keys
      {"{$set: {m: {k:1: {@x: [{y:z: 2}]}}}}", "{$set: {m: {k.1: {$x: [{y.z: 2}]}}}}"},
      {"{$unset: {a: 5, b: null, a: x}}", "{$unset: {a: \"\", b: \"\", a: \"\"}}"},
      {"{$set: {a: 1, a: 2}}", "{$set: {a: 2}}"},
      {"{$set: {a:b: 1, a.b: 2}}", "{$set: {a.b: 2}}"},
      {"{$set: {a.b: 2, a:b: 1}}", "{$set: {a.b: 1}}"},
      {"{$set: {b: 1}, @set: {a: 2, b: 3}}", "{$set: {a: 2, b: 3}}"},
      {"{$set: {b: 1, a: 2, ab: 3, \"\": 0}}", "{$set: {\"\": 0, a: 2, ab: 3, b: 1}}"},
      {"{$set: {é: 1, z: 2}}", "{$set: {z: 2, é: 1}}"},  // bytes compare unsigned
      {"{$inc: {n: -9223372036854775808, m: 9223372036854775807}}",
       "{$inc: {m: 9223372036854775807, n: -9223372036854775808}}"},
      {"{@pullAll: {a:b: [1, 2]}, $pull: {t: {k: 1}}}", "{$pull: {t: {k: 1}}, $pullAll: {a.b: [1, 2]}}"},
      {"{$addToSet: {t: {@each: [1, 1, 2]}}}", "{$addToSet: {t: {$each: [1, 1, 2]}}}"},
      {"{$addToSet: {t: {x: 0, $each: [1], $each: 2}}}", "{$addToSet: {t: {$each: [1]}}}"},
      {"{$addToSet: {t: [1, 2]}}", "{$addToSet: {t: [1, 2]}}"},
      {"{$delete: false}", "{}"},
      {"{$delete: 1}", "{}"},
      {"{$delete: true, $delete: false}", "{$delete: true}"},
      {"{$bogus: 5, $Set: {a: 1}, $each: [1], set: 7}", "{}"},
      {"{$delete: true, $restore: true, $set: {a: 1}}", "{$set: {a: 1}, $delete: true, $restore: true}"},
      {"{@restore: true, $addToSet: {a: 1}, $pullAll: {a: []}, $pull: {a: 1}, $push: {a: 1}, $inc: {a: 1},"
       " $unset: {a: 1}, $set: {a: 1}}",
       "{$set: {a: 1}, $unset: {a: \"\"}, $inc: {a: 1}, $push: {a: 1}, $pull: {a: 1}, $pullAll: {a: []},"
       " $addToSet: {a: 1}, $restore: true}"},
  };
  for (const auto &[input, written] : cases) {
    // The result is turned back into CBOR before comparing, so one notation serves for both
    // columns. Operators come out in a fixed order and paths in byte order, whatever order the
    // input used, and the debug string is sensitive to both.
    auto r = parse_update(N(input));
    ASSERT_TRUE(r) << input << ": " << r.error().message();
    EXPECT_EQ(debug_string(update_to_cbor(*r)), debug_string(N(written))) << input;
  }
}

// The variant index is 0 for AddToSetSingle and 1 for AddToSetEach. Only a map with $each at its
// top level holding an array becomes Each; with $each: 7, or with $each one level down, the
// operand is kept whole as a single item to add.
TEST(ParseUpdate, AddToSetOperandVariants) {
  const std::pair<const char *, size_t> cases[] = {
      {"{$addToSet: {t: {$each: [1, 1, 2]}}}", 1},  // Each: duplicates dropped only when applied
      {"{$addToSet: {t: {$each: 7}}}", 0},          // Single: the whole map
      {"{$addToSet: {t: [1, 2]}}", 0},
      {"{$addToSet: {t: {x: {$each: [1]}}}}", 0},
  };
  for (const auto &[input, variant] : cases) {
    Update u = parsed(input);
    // This has to be fatal: after a failed parse the map is empty, and at("t") on the next line
    // would throw std::out_of_range.
    ASSERT_EQ(u.add_to_set.count("t"), 1u) << input;
    EXPECT_EQ(u.add_to_set.at("t").index(), variant) << input;
  }
  // Three items means the repeated 1 is still stored, which keeps parsing lossless.
  EXPECT_EQ(std::get<AddToSetEach>(parsed("{$addToSet: {t: {$each: [1, 1, 2]}}}").add_to_set.at("t")).items.size(), 3u);
  EXPECT_EQ(std::get<AddToSetSingle>(parsed("{$addToSet: {t: {$each: 7}}}").add_to_set.at("t")).item,
            N("{$each: 7}"));
}

// Messages name the operator and path after unescaping, so @set is reported as $set and n:m as
// $inc.n.m. The $inc bounds are tested just outside: 9223372036854775808 is 2^63, one more than
// the largest i64. Operators after a valid one are still checked, so one bad entry refuses the
// whole update.
TEST(ParseUpdate, RefusesMalformedShapesWithExactTexts) {
  const std::pair<const char *, const char *> cases[] = {
      {"[]", "update must be a CBOR map"},
      {"x", "update must be a CBOR map"},
      {"null", "update must be a CBOR map"},
      {"#5({})", "update must be a CBOR map"},
      {"{1: {}}", "update operator key must be text, got Integer(Integer(1))"},
      {"{[null, false]: {}}", "update operator key must be text, got Array([Null, Bool(false)])"},
      {"{$set: 5}", "$set must be a CBOR map"},
      {"{@set: 5}", "$set must be a CBOR map"},
      {"{$unset: [a]}", "$unset must be a CBOR map"},
      {"{$addToSet: null}", "$addToSet must be a CBOR map"},
      {"{$push: {h'01': 1}}", "$push key must be text, got Bytes([1])"},
      {"{$set: {x: 1, 2.5: 1}}", "$set key must be text, got Float(2.5)"},
      {"{$pull: {#1(\"a\\\"b\"): 1}}", "$pull key must be text, got Tag(1, Text(\"a\\\"b\"))"},
      {"{$inc: {n: 1.5}}", "$inc.n must be an integer"},
      {"{$inc: {n: \"1\"}}", "$inc.n must be an integer"},
      {"{$set: {a: 1}, $inc: {n:m: x}}", "$inc.n.m must be an integer"},
      {"{$inc: {n: 9223372036854775808}}", "$inc.n value 9223372036854775808 doesn't fit in i64"},
      {"{$inc: {n: -18446744073709551616}}", "$inc.n value -18446744073709551616 doesn't fit in i64"},
      {"{$pullAll: {tags: x}}", "$pullAll.tags must be an array"},
      {"{$delete: true, $set: 5}", "$set must be a CBOR map"},  // flags do not cut parsing short
      {"{$set: {t: x}, 7: 1}", "update operator key must be text, got Integer(Integer(7))"},
  };
  for (const auto &[input, text] : cases) {
    auto r = parse_update(N(input));
    ASSERT_FALSE(r) << input;
    EXPECT_EQ(r.error().kind, OperatorError::Kind::Invalid) << input;
    // The shape errors share one prefix, so the table lists only the part after it. The comparison
    // is on the full text, so a change of wording must be made here too.
    EXPECT_EQ(r.error().message(), std::string("invalid update shape: ") + text) << input;
  }
}

TEST(ParseUpdate, LeavesItsInputAlone) {
  // Escaped keys sit at two depths, the path a:b and the nested key c:d, so unescaping in place at
  // either level would show up as a difference from the copy.
  CborItem raw = N("{@set: {a:b: {c:d: 1}}}");
  const CborItem before = raw;
  ASSERT_TRUE(parse_update(raw));
  EXPECT_EQ(raw, before);
}

TEST(UpdateToCbor, BuiltUpdatesThatDoNotSurviveReading) {
  // Only escaped keys and a Single that looks like $each change on the way back.
  Update u;
  // Written out, this Single is the same CBOR as an Each of [1], and the reader picks Each, hence
  // index 1 below. The item meant as one map to add comes back as a list of items.
  u.add_to_set["t"] = AddToSetSingle{N("{$each: [1]}")};
  // Both the path and a key inside the value are changed by reading: a:b becomes a.b and x@y
  // becomes x$y. The second shows that "@" is replaced in the middle of a key too. This is why the
  // generated round trip below starts from parsed updates and not from built ones.
  u.set["a:b"] = N("{x@y: 1}");
  auto r = parse_update(update_to_cbor(u));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->add_to_set.at("t").index(), 1u);
  ASSERT_EQ(r->set.count("a.b"), 1u);
  EXPECT_EQ(r->set.at("a.b"), N("{x$y: 1}"));
}

// ---- applying ------------------------------------------------------------------------------------

struct ApplyCase {
  // The doc and update are in the notation that N reads. They are std::string rather than const
  // char * because the deep-nesting rows are put together by concatenation.
  std::string doc;
  std::string update;
  // The loop tells the three kinds apart by the text itself: an exact "deleted", the prefix
  // "error: ", and otherwise a document to be parsed and compared.
  std::string expected;  // a document, "deleted", or "error: <display text>"
};

// "a.a.a" of n segments, and the document holding `leaf` at the end of it.
std::string a_path(size_t n) {
  // The first segment is written before the loop, so n = 3 gives "a.a.a", and n = 0 gives "a" just
  // as n = 1 does.
  std::string p = "a";
  for (size_t i = 1; i < n; ++i) p += ".a";
  return p;
}
// a_nested(2, "1") gives "{a: {a: 1}}". With n = 0 the leaf is returned alone. The result has n
// map levels plus whatever levels the leaf brings.
std::string a_nested(size_t n, const std::string &leaf) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += "{a: ";
  return s + leaf + std::string(n, '}');
}
// It starts with "error: " so that the case loop takes it for an expected failure and compares the
// remainder with the message.
const std::string too_deep = "error: invalid update shape: the edited document would nest deeper than 256 levels";

// Written order has no effect. For {t: [1, 2]} with $pullAll 2, $addToSet 2 and $push 3, the list
// goes to [1], then [1, 3], then [1, 3, 2]. Within one operator the paths run in sorted order, so
// $push {b: 1, a: 1} on two non-arrays reports a. An operator that finds nothing to act on may be
// silent or an error: $pull on a non-array leaves it alone, while $push refuses it.
TEST(ApplyUpdate, CaseTable) {
  // Depth is the number of path segments plus the levels of the value, where a scalar counts 0. So
  // 200 segments with a 56-level value make 256 and pass, and a 57-level value fails. $push and
  // $addToSet on a missing field add one level for the array they create: 255 segments pass for
  // $push, 256 do not. Even an empty $each counts that array.
  const ApplyCase cases[] = {
      // delete wins over everything, even operators that would fail
      {"{n: x}", "{$delete: true, $inc: {n: 1}}", "deleted"},
      {"{a: 1}", "{$restore: true}", "{a: 1}"},
      {"{a: 1}", "{}", "{a: 1}"},
      // fixed order: inc, set, unset, pull, pullAll, push, addToSet
      {"{}", "{$set: {a: 1}, $unset: {a: 1}}", "{}"},
      {"{n: 1}", "{$inc: {n: 1}, $set: {n: 5}}", "{n: 5}"},
      {"{t: [1, 2]}", "{$pull: {t: 1}, $push: {t: 1}}", "{t: [2, 1]}"},
      {"{t: [1, 2]}", "{$pullAll: {t: [2]}, $addToSet: {t: 2}, $push: {t: 3}}", "{t: [1, 3, 2]}"},
      // set: created maps are appended, unreachable parents skip silently
      {"{}", "{$set: {a.b.c: 1}}", "{a: {b: {c: 1}}}"},
      {"{z: 0}", "{$set: {a.b: 1}}", "{z: 0, a: {b: 1}}"},
      {"{a: 5}", "{$set: {a.b: 1}}", "{a: 5}"},
      {"{a: null}", "{$set: {a.b: 1}}", "{a: null}"},
      {"{a: [1]}", "{$set: {a.b: 1}}", "{a: [1]}"},
      {"{x: 1, y: 2}", "{$set: {x: 9}}", "{x: 9, y: 2}"},
      {"{y: 2}", "{$set: {x: 9}}", "{y: 2, x: 9}"},
      {"{}", "{$set: {\"\": 1}}", "{\"\": 1}"},
      {"{}", "{$set: {a..b: 1}}", "{a: {\"\": {b: 1}}}"},
      // an array element is never addressed directly; a map inside one is
      {"{items: [1, 2, 3]}", "{$set: {items.2: 9}}", "{items: [1, 2, 3]}"},
      {"{items: [{}, {}, {}]}", "{$set: {items.2.qty: 4}}", "{items: [{}, {}, {qty: 4}]}"},
      {"{t: [{}]}", "{$set: {t.01.x: 1, t.+1.x: 1, t.-1.x: 1, \"t. 1.x\": 1, t.1.x: 1}}", "{t: [{}]}"},
      {"{t: [{}]}", "{$set: {t.0.x: 1}}", "{t: [{x: 1}]}"},
      {"{t: [{}]}", "{$set: {t.18446744073709551616.x: 1}}", "{t: [{}]}"},
      // inc
      {"{}", "{$inc: {n: 5}}", "{n: 5}"},
      {"{n: 2}", "{$inc: {n: 5}}", "{n: 7}"},
      {"{n: 2, m: 0}", "{$inc: {n: -5}}", "{n: -3, m: 0}"},
      {"{n: 1.5}", "{$inc: {n: 1}}", "error: $inc on non-numeric field 'n'"},
      {"{n: [1]}", "{$inc: {n: 1}}", "error: $inc on non-numeric field 'n'"},
      {"{n: x}", "{$inc: {n: 1}}", "error: $inc on non-numeric field 'n'"},
      {"{a: {n: null}}", "{$inc: {a.n: 1}}", "error: $inc on non-numeric field 'a.n'"},
      {"{n: 9223372036854775806}", "{$inc: {n: 1}}", "{n: 9223372036854775807}"},
      {"{n: 9223372036854775807}", "{$inc: {n: 1}}", "error: $inc on field 'n' leaves the i64 range"},
      {"{n: -9223372036854775808}", "{$inc: {n: -1}}", "error: $inc on field 'n' leaves the i64 range"},
      {"{n: 18446744073709551615}", "{$inc: {n: -1}}", "error: $inc on field 'n' leaves the i64 range"},
      {"{n: -1}", "{$inc: {n: -9223372036854775808}}", "error: $inc on field 'n' leaves the i64 range"},
      {"{n: 0}", "{$inc: {n: -9223372036854775808}}", "{n: -9223372036854775808}"},
      // unset removes the first entry of the name only
      {"{a: 1, b: 2, c: 3}", "{$unset: {b: 1}}", "{a: 1, c: 3}"},
      {"{items: [1, 2]}", "{$unset: {items.0: 1, nope: 1, items.x: 1}}", "{items: [1, 2]}"},
      {"{a: {b: 1, c: 2}}", "{$unset: {a.b: 1}}", "{a: {c: 2}}"},
      {"{}", "{$unset: {a.b: 1}}", "{}"},  // unset never creates
      // push
      {"{}", "{$push: {t: 3}}", "{t: [3]}"},
      {"{t: [0]}", "{$push: {t: [1, 2]}}", "{t: [0, [1, 2]]}"},
      {"{t: 7}", "{$push: {t: 3}}", "error: $push on non-array field 't'"},
      // addToSet
      {"{}", "{$addToSet: {t: {$each: [1, 1, 2]}}}", "{t: [1, 2]}"},
      {"{t: [2]}", "{$addToSet: {t: {$each: [1, 1, 2]}}}", "{t: [2, 1]}"},
      {"{t: [1.0]}", "{$addToSet: {t: 1}}", "{t: [1.0, 1]}"},
      {"{t: [nan]}", "{$addToSet: {t: nan}}", "{t: [nan, nan]}"},
      {"{t: [{a: 1, b: 2}]}", "{$addToSet: {t: {b: 2, a: 1}}}", "{t: [{a: 1, b: 2}, {b: 2, a: 1}]}"},
      {"{t: [a, b, c]}", "{$addToSet: {t: b}}", "{t: [a, b, c]}"},
      {"{t: [1, {a: 1, b: [2]}, 3]}", "{$addToSet: {t: {a: 1, b: [2]}}}", "{t: [1, {a: 1, b: [2]}, 3]}"},
      {"{t: [a]}", "{$addToSet: {t: b}}", "{t: [a, b]}"},
      {"{t: 5}", "{$addToSet: {t: 1}}", "error: $addToSet on non-array field 't'"},
      {"{t: [0.0]}", "{$addToSet: {t: {$each: [-0.0, 0.0, 0, nan, nan]}}}", "{t: [0.0, 0, nan, nan]}"},
      {"{t: [h'61', #1(a)]}", "{$addToSet: {t: {$each: [a, h'61', #2(a), #1(a), [a], [a]]}}}",
       "{t: [h'61', #1(a), a, #2(a), [a]]}"},
      {"{t: [{a: 1, b: 2}]}", "{$addToSet: {t: {$each: [{b: 2, a: 1}, {a: 1, b: 2}, {b: 2, a: 1}]}}}",
       "{t: [{a: 1, b: 2}, {b: 2, a: 1}]}"},
      {"{t: [1, 1]}", "{$addToSet: {t: {$each: [1, 2, 2]}}}", "{t: [1, 1, 2]}"},  // held twice stays twice
      // pull: equality, or every criterion entry through maps only
      {"{t: [{k: 1, x: 2}, {k: 2}, 5]}", "{$pull: {t: {k: 1}}}", "{t: [{k: 2}, 5]}"},
      {"{t: [{k: 1, x: 2}, {k: 2}, 5]}", "{$pull: {t: {}}}", "{t: []}"},
      {"{t: [{k: 1, x: 2}, {k: 2}, 5]}", "{$pull: {t: 5}}", "{t: [{k: 1, x: 2}, {k: 2}]}"},
      {"{t: [{a: {b: 1}}, {a: [{b: 1}]}]}", "{$pull: {t: {a.b: 1}}}", "{t: [{a: [{b: 1}]}]}"},
      {"{t: [{k: 1}]}", "{$pull: {t: {1: 1}}}", "{t: [{k: 1}]}"},
      {"{t: [{k: 1}, {k: 1, j: 2}]}", "{$pull: {t: {k: 1, j: 2}}}", "{t: [{k: 1}]}"},
      {"{t: [1, 1.0, 0.0]}", "{$pull: {t: -0.0}}", "{t: [1, 1.0]}"},
      {"{t: 5}", "{$pull: {t: 5}}", "{t: 5}"},
      // pullAll
      {"{t: [1, a, 2, 1.0, 1]}", "{$pullAll: {t: [1, a]}}", "{t: [2, 1.0]}"},
      {"{t: [1]}", "{$pullAll: {t: []}}", "{t: [1]}"},
      {"{t: x}", "{$pullAll: {t: [x]}}", "{t: x}"},
      {"{t: [0.0, -0.0, nan, 1, 1.0, {a: 1, b: 2}, {b: 2, a: 1}, #1(a), h'61', a]}",
       "{$pullAll: {t: [-0.0, nan, 1.0, {b: 2, a: 1}, a]}}", "{t: [nan, 1, {a: 1, b: 2}, #1(a), h'61']}"},
      // a key held twice: every operator acts on the first entry
      {"{a: 1, a: 2}", "{$set: {a: 3}}", "{a: 3, a: 2}"},
      {"{a: 1, a: 2}", "{$unset: {a: 1}}", "{a: 2}"},
      {"{a: 1, a: 2}", "{$inc: {a: 1}}", "{a: 2, a: 2}"},
      {"{t: 1, t: [1]}", "{$push: {t: 1}}", "error: $push on non-array field 't'"},
      // the first error ends everything, in operator and path order
      {"{a: 5, b: 5}", "{$push: {b: 1, a: 1}}", "error: $push on non-array field 'a'"},
      {"{n: x, t: 5}", "{$push: {t: 1}, $inc: {n: 1}}", "error: $inc on non-numeric field 'n'"},
      // non-text keys are never reached by a path
      {"{1: 5}", "{$set: {\"1\": 6}}", "{1: 5, \"1\": 6}"},
      // nothing may nest deeper than a peer can read back: path segments plus the value's levels
      {"{}", "{$set: {" + a_path(256) + ": 1}}", a_nested(256, "1")},
      {"{}", "{$set: {" + a_path(255) + ": [1]}}", a_nested(255, "[1]")},
      {"{}", "{$set: {" + a_path(257) + ": 1}}", too_deep},
      {"{}", "{$set: {" + a_path(20000) + ": 1}}", too_deep},
      {"{}", "{$set: {" + a_path(200) + ": " + a_nested(57, "1") + "}}", too_deep},
      {"{}", "{$set: {" + a_path(200) + ": " + a_nested(56, "1") + "}}", a_nested(256, "1")},
      {"{}", "{$inc: {" + a_path(257) + ": 1}}", too_deep},
      {"{}", "{$push: {" + a_path(255) + ": 1}}", a_nested(255, "[1]")},
      {"{}", "{$push: {" + a_path(256) + ": 1}}", too_deep},
      {"{}", "{$addToSet: {" + a_path(256) + ": {$each: []}}}", too_deep},
      {"{}", "{$addToSet: {" + a_path(254) + ": {$each: [1, [2]]}}}", a_nested(254, "[1, [2]]")},
      {"{}", "{$addToSet: {" + a_path(254) + ": {$each: [1, [[2]]]}}}", too_deep},
      // a path that reaches nothing builds nothing, however long
      {"{a: 5}", "{$set: {" + a_path(20000) + ": 1}}", "{a: 5}"},
  };
  for (const auto &c : cases) {
    // Only the start of the update is shown, because a path of 20000 segments runs to 39999
    // characters and would swamp the failure output.
    SCOPED_TRACE(c.doc + " <- " + c.update.substr(0, 200));
    auto u = parse_update(N(c.update));
    ASSERT_TRUE(u) << u.error().message();
    const CborItem doc = N(c.doc);
    auto r = apply_update(doc, *u);
    // The document is parsed again from its text and compared with the one handed in, so an edit
    // made in place is caught in the failing rows too. Debug strings are needed because some
    // documents hold NaN, which == would report as changed.
    EXPECT_EQ(debug_string(doc), debug_string(N(c.doc))) << "input changed";
    std::string want = c.expected;
    // rfind with start position 0 can only match at the front, so this is a prefix test.
    if (want.rfind("error: ", 0) == 0) {
      // The result has two layers: the outer one is success or error, the inner one an optional
      // document. Both are checked before the double dereference, as a deleted document has
      // nothing to print.
      ASSERT_FALSE(r) << (r && *r ? debug_string(**r) : "");
      // Seven characters is the length of "error: ".
      EXPECT_EQ(r.error().message(), want.substr(7));
    } else if (want == "deleted") {
      ASSERT_TRUE(r) << r.error().message();
      // Deletion is a success with an empty optional, not an error and not an empty map.
      EXPECT_FALSE(r->has_value());
    } else {
      ASSERT_TRUE(r) << r.error().message();
      ASSERT_TRUE(r->has_value());
      // Comparing the debug form keeps entry order significant, which the rows on appended keys
      // and on keys held twice depend on.
      EXPECT_EQ(debug_string(**r), debug_string(N(c.expected)));
    }
  }
}

TEST(ApplyUpdate, ErrorsNameThePathAndVariant) {
  const std::tuple<const char *, const char *, OperatorError::Kind, const char *> cases[] = {
      {"{n: x}", "{$inc: {n: 1}}", OperatorError::Kind::IncNonNumeric, "IncNonNumeric"},
      {"{t: 1}", "{$push: {t: 1}}", OperatorError::Kind::PushNonArray, "PushNonArray"},
      {"{t: 1}", "{$addToSet: {t: 1}}", OperatorError::Kind::AddToSetNonArray, "AddToSetNonArray"},
      {"{n: 9223372036854775807}", "{$inc: {n: 1}}", OperatorError::Kind::IncOverflow, "IncOverflow"},
  };
  for (const auto &[doc, update, kind, name] : cases) {
    auto r = apply_update(N(doc), parsed(update));
    ASSERT_FALSE(r) << update;
    EXPECT_EQ(r.error().kind, kind);
    // debug_name yields a C string, so the characters are compared; EXPECT_EQ on two char pointers
    // would compare addresses.
    EXPECT_STREQ(r.error().debug_name(), name);
  }
}

// The vectors name the parent itself, without the final key that an operator would write, so {"m",
// "n"} creates both m and n as maps.
TEST(ResolveParent, CreatesOnlyBeneathMapsAndNeverOnFailure) {
  CborItem doc = N("{a: [{}], s: 5}");
  const std::vector<std::string> into_scalar{"s", "x"}, into_array_by_name{"a", "x"}, fresh{"m", "n"},
      into_element{"a", "0"};
  EXPECT_EQ(resolve_parent(doc, into_scalar), nullptr);
  // Field a holds an array and "x" is not an index, so the walk stops there. Arrays are entered by
  // index only and do not get new elements from a path.
  EXPECT_EQ(resolve_parent(doc, into_array_by_name), nullptr);
  EXPECT_EQ(lookup_parent(doc, fresh), nullptr);
  // Checked after two failed resolves and one lookup of an absent path: neither a failure nor a
  // lookup may leave half-built maps behind.
  EXPECT_EQ(doc, N("{a: [{}], s: 5}"));
  ASSERT_NE(resolve_parent(doc, fresh), nullptr);
  EXPECT_EQ(doc, N("{a: [{}], s: 5, m: {n: {}}}"));
  // The element is looked up after the call that appended m, since growing the root map may move
  // its entries and leave an older pointer dangling.
  CborItem *el = lookup_parent(doc, into_element);
  ASSERT_NE(el, nullptr);
  // Comparing addresses proves that the pointer leads into the document and not to a copy, so that
  // a write through it edits the document.
  EXPECT_EQ(el, &doc.as_map()[0].value.as_array()[0]);
  CborItem scalar = N("3");
  // An empty path names the root itself, and a root that is an integer cannot be the parent of a
  // key.
  EXPECT_EQ(resolve_parent(scalar, {}), nullptr);
}

// Refusing "01", "+1" and padded forms leaves one spelling per index. The largest accepted value
// is 2^64 - 1. One more must be refused instead of wrapping to 0, or a path with that segment
// would edit the first element.
TEST(ParseIndex, OnlyCanonicalDecimals) {
  const std::pair<const char *, std::optional<uint64_t>> cases[] = {
      {"0", 0},     {"7", 7},       {"10", 10},       {"18446744073709551615", UINT64_MAX},
      {"", {}},     {"01", {}},     {"00", {}},       {"+1", {}},
      {"-1", {}},   {" 1", {}},     {"1 ", {}},       {"18446744073709551616", {}},
      {"1e2", {}},  {"0x1", {}},
  };
  for (const auto &[seg, want] : cases) EXPECT_EQ(parse_index(seg), want) << seg;
}

// ---- generated updates -------------------------------------------------------------------------

namespace {

struct UpdateGen {
  std::mt19937_64 rng;
  // Seeds are fixed by the tests, so a failure can be repeated with the same build. The
  // distributions may map the same engine output differently in another standard library, so the
  // cases are not the same on every platform.
  explicit UpdateGen(uint64_t seed) : rng(seed) {}

  // Gives 0 to n - 1. The argument must be at least 1, because n - 1 wraps around for 0.
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); }

  std::string key() {
    // The parts mix escape characters with their unescaped forms, so "a:b" and "a.b" can both turn
    // up and collide after reading. One to three parts are joined, and since one part is empty, an
    // empty key is possible.
    static const char *const parts[] = {"a", "b", "$", "@", ":", ".", "x1", "é", "", "$each", "0"};
    std::string k;
    for (size_t n = 1 + pick(3); n > 0; --n) k += parts[pick(std::size(parts))];
    return k;
  }

  CborItem value(int depth) {
    // Past depth 2 only the first eight cases can be drawn, and these are scalars. That is what
    // ends the recursion through tags, arrays and maps.
    switch (pick(depth > 2 ? 8 : 11)) {
      // Shifting by 0 to 63 bits spreads the sizes, from full 64-bit numbers down to 0 or -1.
      // Without it nearly all of them would be huge.
      case 0: return CborItem::integer(static_cast<int64_t>(rng()) >> pick(64));
      // These are the two ends of what a CBOR integer holds, 2^64 - 1 and -2^64, and both lie
      // outside i64.
      case 1: return CborItem::integer(pick(2) ? Int128(UINT64_MAX) : -(Int128(1) << 64));
      case 2: {
        static const double fs[] = {1.5, -0.0, 0.0, NAN, INFINITY, 0.1, 1e300};
        return CborItem::floating(fs[pick(std::size(fs))]);
      }
      case 3: return CborItem::text(key());
      case 4: return CborItem::bytes(Bytes(pick(3), 0xab));
      case 5: return CborItem::boolean(pick(2));
      case 6: return CborItem::null();
      // Only 0 to 4 are possible here, so equal integers occur often enough to matter for set
      // operators.
      case 7: return CborItem::integer(static_cast<int64_t>(pick(5)));
      case 8: return CborItem::tag(pick(30), value(depth + 1));
      case 9: {
        CborArray a;
        for (size_t n = pick(4); n > 0; --n) a.push_back(value(depth + 1));
        return CborItem::array(std::move(a));
      }
      default: return operand(depth + 1);
    }
  }

  CborItem operand(int depth) {
    CborMap m;
    for (size_t n = pick(4); n > 0; --n) {
      // About one key in twelve is drawn as an arbitrary value, which is usually not text.
      // Directly under an operator such as $set, that makes the parser refuse the update.
      CborItem k = pick(12) ? CborItem::text(key()) : value(depth + 1);
      m.push_back({std::move(k), value(depth)});
    }
    return CborItem::map(std::move(m));
  }

  CborItem update() {
    static const char *const ops[] = {"$set", "@set",     "$unset", "$inc",    "@inc",     "$push",
                                      "$pull", "$pullAll", "@pullAll", "$addToSet", "$delete", "$restore",
                                      "$other"};
    CborMap m;
    for (size_t n = pick(5); n > 0; --n) {
      std::string op = ops[pick(std::size(ops))];
      CborItem v;
      // $inc gets integer operands that fit i64 on purpose. Operands drawn at random would nearly
      // always be refused, and few updates would reach the round trip.
      if (op.find("inc") != std::string::npos) {
        CborMap incs;
        for (size_t k = pick(3); k > 0; --k)
          incs.push_back({CborItem::text(key()), CborItem::integer(static_cast<int64_t>(rng()))});
        v = CborItem::map(std::move(incs));
      } else if (op.find("pullAll") != std::string::npos) {
        CborMap lists;
        for (size_t k = pick(3); k > 0; --k) lists.push_back({CborItem::text(key()), value(3)});
        v = CborItem::map(std::move(lists));
        // value(3) yields only scalars, so each one is wrapped here into a one-element array.
        // $pullAll refuses anything else.
        for (auto &e : v.as_map())
          if (!e.value.is_array()) e.value = CborItem::array({e.value});
      } else if (op.find("addToSet") != std::string::npos) {
        CborMap sets;
        for (size_t k = pick(3); k > 0; --k) {
          // Half of the operands are a map with $each or @each, but its value need not be an
          // array. Both variants come up as a result, including the Single that merely looks like
          // an Each.
          CborItem each = pick(2) ? cbor_text_map({{pick(2) ? "$each" : "@each", value(1)}}) : value(1);
          sets.push_back({CborItem::text(key()), std::move(each)});
        }
        v = CborItem::map(std::move(sets));
      } else if (op == "$delete" || op == "$restore") {
        // Values other than a boolean are accepted as well and leave the flag off, as 1 does, so
        // they add variety without causing refusals.
        v = pick(2) ? CborItem::boolean(pick(2)) : value(2);
      } else {
        v = pick(20) ? operand(0) : value(2);  // now and then a malformed operand
      }
      m.push_back({CborItem::text(op), std::move(v)});
    }
    return CborItem::map(std::move(m));
  }
};

}  // namespace

TEST(ParseUpdateProperty, WritingAParsedUpdateReadsBackTheSame) {
  UpdateGen gen(0x5eed0107);
  // Counts the updates that were accepted; the final check asks for more than 1500 of the 3000.
  size_t parsed_ok = 0;
  for (int i = 0; i < 3000; ++i) {
    const CborItem raw = gen.update();
    auto first = parse_update(raw);
    auto again = parse_update(raw);
    ASSERT_EQ(first.ok(), again.ok());
    if (!first) {
      // A refusal must be repeatable as well, down to the same error.
      EXPECT_EQ(first.error(), again.error());
      continue;
    }
    ++parsed_ok;
    ASSERT_EQ(fingerprint(*first), fingerprint(*again)) << "parsing is deterministic";
    // Reading the written form must change nothing further: keys such as a.b no longer contain ":"
    // or "@", so a second unescaping has no effect.
    auto back = parse_update(update_to_cbor(*first));
    ASSERT_TRUE(back) << debug_string(raw) << ": " << back.error().message();
    ASSERT_EQ(fingerprint(*back), fingerprint(*first)) << debug_string(raw);
  }
  // The generator must exercise the round trip, not only the refusals.
  EXPECT_GT(parsed_ok, 1500u);
}

TEST(ApplyUpdateProperty, SetOperatorsFollowItemEquality) {
  // $addToSet and $pullAll against the plain element-by-element reading of item equality, over
  // a small pool so that equal, near-equal (0 and 0.0, -0.0 and 0.0, reordered maps) and
  // never-equal (NaN) items meet often.
  UpdateGen gen(0xadd705e7);
  std::vector<CborItem> pool;
  for (int i = 0; i < 40; ++i) pool.push_back(gen.value(1));
  for (const char *x : {"0", "0.0", "-0.0", "nan", "1", "1.0", "{a: 1, b: 2}", "{b: 2, a: 1}", "a", "h'61'",
                        "#1(a)", "#1(-0.0)", "[0.0]", "[-0.0]", "{k: [nan]}"})
    pool.push_back(N(x));
  // Draws up to 15 items with repetition from a pool of 55, so lists can be empty and can hold the
  // same item more than once.
  auto draw = [&] {
    CborArray a;
    for (size_t n = gen.pick(16); n > 0; --n) a.push_back(pool[gen.pick(pool.size())]);
    return a;
  };
  auto contains = [](const CborArray &a, const CborItem &x) {
    return std::any_of(a.begin(), a.end(), [&](const CborItem &e) { return e == x; });
  };
  for (int i = 0; i < 2000; ++i) {
    const CborArray have = draw(), listed = draw();
    // added starts as a full copy of have, so duplicates already in the document stay. With have
    // [1, 1] and listed [1, 2, 2], added becomes [1, 1, 2] and kept becomes empty.
    CborArray added = have, kept;
    // Each candidate is checked against the growing result and not against have, which drops
    // repeats within listed itself. NaN equals nothing, so it is appended each time.
    for (const auto &c : listed)
      if (!contains(added, c)) added.push_back(c);
    for (const auto &e : have)
      if (!contains(listed, e)) kept.push_back(e);

    const CborItem doc = cbor_text_map({{"t", CborItem::array(have)}});
    // The updates are built directly because parsing would unescape keys inside the pooled maps,
    // and the items would then differ from those used for the expected lists.
    Update add, pull;
    add.add_to_set["t"] = AddToSetEach{listed};
    pull.pull_all["t"] = listed;
    auto a = apply_update(doc, add);
    auto p = apply_update(doc, pull);
    // Guards the double dereferences below: both calls must succeed and neither may report the
    // document as deleted.
    ASSERT_TRUE(a && *a && p && *p);
    // Debug strings are compared because == would reject a correct result as soon as a NaN is in
    // the list.
    ASSERT_EQ(debug_string(**a), debug_string(cbor_text_map({{"t", CborItem::array(added)}})))
        << debug_string(doc) << " + " << debug_string(CborItem::array(listed));
    ASSERT_EQ(debug_string(**p), debug_string(cbor_text_map({{"t", CborItem::array(kept)}})))
        << debug_string(doc) << " - " << debug_string(CborItem::array(listed));
  }
}

}  // namespace operators_test
