// Reading permissions and field rules out of rules maps, writing typed declarations back out,
// the round trip between the two over generated declarations, and the action catalog's order.
#include <gtest/gtest.h>

#include <random>

#include "document-store/model/type_view.hpp"
#include "document-store/model/write_rules.hpp"

namespace vorn {
// Tests the path between rule declarations and their CBOR form in both directions. Hand-written
// tables fix how permissions, field rules and list rules are read, and further tests fix the
// lookups in a rules map and the written layout. Gen then draws random declarations, which are
// written, read again and compared with what as_read_back predicts, since some declarations share
// one written form. The last test covers the action list derived from a declaration. PrintTo
// stands in the namespace of Permission so that GoogleTest finds it by argument-dependent lookup
// and prints permissions readably.
void PrintTo(const Permission &p, std::ostream *os) { *os << describe(p); }
}  // namespace vorn

namespace write_rules_test {

using namespace vorn;

namespace {

CborItem T(const char *s) { return CborItem::text(s); }
CborItem I(int v) { return CborItem::integer(v); }
CborItem B(Bytes b) { return CborItem::bytes(std::move(b)); }
CborItem A(CborArray a) { return CborItem::array(std::move(a)); }
// Takes text keys only; tests that need a repeated key or a key of another kind fill a CborMap by
// hand.
CborItem M(std::vector<std::pair<std::string, CborItem>> e) { return cbor_text_map(std::move(e)); }

using P = Permission;
// Gives a missing permission a text of its own, so present and missing values can be compared in
// one EXPECT_EQ and a failure prints both readably.
std::string show(const std::optional<Permission> &p) { return p ? describe(*p) : "absent"; }

}  // namespace

// The rows fix an order of choice. A leading caret is looked at before the fixed words, so "^any"
// is a parent field named any. An array of byte strings alone becomes a uid list, a mixed one an
// AnyOf whose unreadable members are dropped, so [1, "f"] keeps only the field f. In a map, role
// is tried first and require is used when role is not text.
TEST(ParsePermission, EveryFormAndNonForm) {
  const Bytes u1{1, 2}, u2{3};
  const struct {
    const char *what;
    CborItem value;
    std::optional<Permission> want;
  } cases[] = {
      {"any", T("any"), P::anyone()},
      {"none", T("none"), P::no_one()},
      {"bytes", B(u1), P::uid_value(u1)},
      {"empty bytes", B({}), P::uid_value({})},
      {"text is a field", T("owner"), P::field("owner")},
      {"dotted field", T("a.b"), P::field("a.b")},
      {"empty text is a field", T(""), P::field("")},
      {"caret", T("^owner"), P::parent_field("owner")},
      {"caret alone", T("^"), P::parent_field("")},
      {"caret before fixed word", T("^any"), P::parent_field("any")},
      {"empty array", A({}), P::any_of_list({})},
      {"two byte strings", A({B(u1), B(u2)}), P::uid_list({u1, u2})},
      {"bytes and text", A({B(u1), T("f")}), P::any_of_list({P::uid_value(u1), P::field("f")})},
      {"integer dropped", A({I(1), T("f")}), P::any_of_list({P::field("f")})},
      {"only an integer", A({I(1)}), P::any_of_list({})},
      {"nested arrays", A({T("any"), A({T("none")})}), P::any_of_list({P::anyone(), P::any_of_list({P::no_one()})})},
      {"nested uid list", A({T("x"), A({B(u1)})}), P::any_of_list({P::field("x"), P::uid_list({u1})})},
      {"role", M({{"role", T("admin")}}), P::role("admin")},
      {"role wins over require", M({{"require", T("w")}, {"role", T("admin")}}), P::role("admin")},
      {"integer role falls to require", M({{"role", I(1)}, {"require", T("w")}}), P::require("w")},
      {"integer role, no require", M({{"role", I(1)}}), std::nullopt},
      {"require not text", M({{"require", I(1)}}), std::nullopt},
      {"neither key", M({{"allow", T("any")}}), std::nullopt},
      {"empty map", M({}), std::nullopt},
      {"integer", I(7), std::nullopt},
      {"float", CborItem::floating(1.5), std::nullopt},
      {"bool", CborItem::boolean(true), std::nullopt},
      {"null", CborItem::null(), std::nullopt},
      {"tag", CborItem::tag(1, T("any")), std::nullopt},
  };
  for (const auto &c : cases) EXPECT_EQ(show(parse_permission(c.value)), show(c.want)) << c.what;
}

// The lookup stops at the first role entry, whatever its kind, and there is no require to fall
// back on. Field rules differ here: for them a later allow replaces an earlier one.
TEST(ParsePermission, FirstRoleEntryDecidesEvenWhenLaterOneIsText) {
  CborMap m;
  m.push_back({T("role"), I(1)});
  m.push_back({T("role"), T("admin")});
  EXPECT_EQ(show(parse_permission(CborItem::map(m))), "absent");
}

// Two outcomes must stay apart: std::nullopt means the value is no rule at all, while FieldRule{}
// is a rule that exists but has no readable allow. A map with an allow key of the wrong kind gives
// the second, a map with only unknown keys the first.
TEST(ParseFieldRule, ShortAndFullForms) {
  auto allow = [](Permission p) {
    FieldRule r;
    r.allow = std::move(p);
    return r;
  };
  FieldRule immutable_only;
  immutable_only.immutable = true;
  FieldRule with_unless = allow(P::anyone());
  with_unless.unless = M({{"locked", CborItem::boolean(true)}});
  // The condition of a list rule is kept even when it is not a map, here the integer 3, whereas a
  // field rule ignores an unless that is not a map.
  FieldRule add_field;
  add_field.add = ListRule{P::field("f"), I(3)};
  FieldRule add_remove = allow(P::no_one());
  add_remove.add = ListRule{P::anyone(), std::nullopt};
  add_remove.remove = ListRule{P::role("admin"), std::nullopt};

  // The second allow is an integer, so it wipes out the readable first one and leaves a rule
  // without allow.
  CborMap two_allows;
  two_allows.push_back({T("allow"), T("any")});
  two_allows.push_back({T("allow"), I(1)});
  // The second unless is not a map and is passed over, so the earlier condition survives. That is
  // the opposite of what a repeated allow does.
  CborMap two_unless;
  two_unless.push_back({T("unless"), M({{"locked", CborItem::boolean(true)}})});
  two_unless.push_back({T("unless"), I(1)});
  two_unless.push_back({T("allow"), T("any")});

  const struct {
    const char *what;
    CborItem value;
    std::optional<FieldRule> want;
  } cases[] = {
      {"text", T("owner"), allow(P::field("owner"))},
      {"role map", M({{"role", T("admin")}}), allow(P::role("admin"))},
      {"integer is no rule", I(1), std::nullopt},
      {"map of no form is no rule", M({{"x", T("any")}}), std::nullopt},
      {"allow integer: rule without allow", M({{"allow", I(1)}}), FieldRule{}},
      {"immutable only", M({{"immutable", CborItem::boolean(true)}}), immutable_only},
      {"immutable text counts false", M({{"immutable", T("yes")}}), FieldRule{}},
      {"later allow wins even unparsed", CborItem::map(two_allows), FieldRule{}},
      {"unless not a map ignored", M({{"unless", I(1)}, {"allow", T("any")}}), allow(P::anyone())},
      {"later non-map unless keeps earlier", CborItem::map(two_unless), with_unless},
      {"add with allow and unless", M({{"add", M({{"allow", T("f")}, {"unless", I(3)}})}}), add_field},
      {"add without allow is absent", M({{"add", M({{"unless", M({})}})}}), FieldRule{}},
      {"bare add and remove", M({{"allow", T("none")}, {"add", T("any")}, {"remove", M({{"role", T("admin")}})}}),
       add_remove},
      {"other keys ignored", M({{"allow", T("any")}, {"label", T("x")}}), allow(P::anyone())},
  };
  for (const auto &c : cases) {
    auto got = parse_field_rule(c.value);
    // Fatal on a mismatch, because the body below dereferences c.want whenever got holds a rule.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.what;
    if (got) {
      // Compared as text first so that a wrong permission is easy to read in the output; the
      // equality after it covers the rest of the rule.
      EXPECT_EQ(show(got->allow), show(c.want->allow)) << c.what;
      EXPECT_EQ(*got, *c.want) << c.what;
    }
  }
}

// An unreadable allow makes the whole list rule absent, even with a valid unless beside it. A
// value that is itself a permission, such as a role map, becomes a rule without a condition.
TEST(ParseListRule, MapWithAllowOrBarePermission) {
  EXPECT_EQ(parse_list_rule(M({{"allow", I(1)}, {"unless", M({})}})), std::nullopt);
  EXPECT_EQ(parse_list_rule(I(1)), std::nullopt);
  EXPECT_EQ(parse_list_rule(M({{"role", T("r")}})), (ListRule{P::role("r"), std::nullopt}));
  // Only the first "unless" is copied, whatever its kind.
  CborMap m;
  m.push_back({T("allow"), T("any")});
  m.push_back({T("unless"), T("first")});
  m.push_back({T("unless"), M({})});
  EXPECT_EQ(parse_list_rule(CborItem::map(m)), (ListRule{P::anyone(), T("first")}));
}

// Here the first entry for a path settles the lookup even if it holds no rule, so the integer
// under title hides the readable entry after it.
TEST(RulesMap, LookupsTakeTheFirstEntryAndIgnoreNonTextKeys) {
  CborMap m;
  // A byte string key with the same content as the text "a"; the lookup of "a" below must still
  // find nothing.
  m.push_back({B({'a'}), T("any")});
  m.push_back({T("title"), I(5)});     // no rule, and it hides the next one
  m.push_back({T("title"), T("any")});
  m.push_back({T("body"), T("none")});
  m.push_back({T("body"), T("any")});
  m.push_back({T("$delete"), T("owner")});
  // The empty array is a rule that is present and lists nobody, so it must read as AnyOf[] and not
  // as absent.
  m.push_back({T("$create"), A({})});
  const CborItem rules = CborItem::map(m);
  EXPECT_EQ(rule_for_path(rules, "title"), std::nullopt);
  ASSERT_TRUE(rule_for_path(rules, "body"));
  EXPECT_EQ(show(rule_for_path(rules, "body")->allow), "NoOne");
  EXPECT_EQ(rule_for_path(rules, "a"), std::nullopt);
  // A path is matched whole: "bod" is a prefix of the key "body" and finds nothing.
  EXPECT_EQ(rule_for_path(rules, "bod"), std::nullopt);
  EXPECT_EQ(show(delete_rule(rules)), "Field(owner)");
  EXPECT_EQ(show(create_rule(rules)), "AnyOf[]");
  EXPECT_EQ(show(delete_rule(CborItem::map())), "absent");
}

// Both the $child value and the entry for the type have to be maps; otherwise the result is
// std::nullopt. An empty map for the type is still a result, which keeps a child type declared
// without rules apart from one not declared.
TEST(RulesMap, ChildRulesOnlyForAMapUnderAMap) {
  const CborItem note_rules = M({{"$create", T("any")}});
  const struct {
    const char *what;
    CborItem rules;
    std::optional<CborItem> want;
  } cases[] = {
      {"present", M({{"$child", M({{"note", note_rules}})}}), note_rules},
      {"no $child", M({{"note", note_rules}}), std::nullopt},
      {"$child text", M({{"$child", T("note")}}), std::nullopt},
      {"entry is an array", M({{"$child", M({{"note", A({})}})}}), std::nullopt},
      {"other type", M({{"$child", M({{"task", note_rules}})}}), std::nullopt},
      {"empty rules map", M({{"$child", M({{"note", M({})}})}}), M({})},
  };
  for (const auto &c : cases) EXPECT_EQ(child_rules(c.rules, "note"), c.want) << c.what;
}

// Rules that are not a map end the process instead of reading as "no rule", so callers must check
// the kind first. The cast to void discards the result that is never reached.
TEST(RulesMapDeathTest, NonMapRulesAreFatal) {
  EXPECT_DEATH((void)rule_for_path(T("x"), "a"), "rules must be a map");
}

TEST(WriteRulesToCbor, ShortFormOnlyForABareAllow) {
  FieldRuleSpec bare;
  bare.allow = P::field("owner");
  EXPECT_EQ(field_rule_to_cbor(bare), T("owner"));

  // The short form can hold a permission and nothing else, so setting immutable forces the map
  // form with allow spelled out.
  FieldRuleSpec frozen = bare;
  frozen.immutable = true;
  EXPECT_EQ(field_rule_to_cbor(frozen), M({{"allow", T("owner")}, {"immutable", CborItem::boolean(true)}}));

  // Display never leaks out, and the condition comes out in key order.
  FieldRuleSpec full;
  full.display.label = LocalizedText{{"en", "Tags"}};
  full.allow = P::no_one();
  full.unless = std::map<std::string, CborItem>{{"z", I(1)}, {"a", T("x")}};
  // An action is written as its bare permission: "any" for add and the role map for remove, with
  // no allow key around them.
  full.add = ActionRuleSpec{{}, P::anyone()};
  full.remove = ActionRuleSpec{{}, P::role("admin")};
  EXPECT_EQ(field_rule_to_cbor(full), M({{"allow", T("none")},
                                         {"unless", M({{"a", T("x")}, {"z", I(1)}})},
                                         {"add", T("any")},
                                         {"remove", M({{"role", T("admin")}})}}));

  // An unless that is set but has no entries differs from one that is not set: it still forces the
  // map form and is written as an empty map.
  FieldRuleSpec empty_unless = bare;
  empty_unless.unless = std::map<std::string, CborItem>{};
  EXPECT_EQ(field_rule_to_cbor(empty_unless), M({{"allow", T("owner")}, {"unless", M({})}}));
}

// The expected order is $delete, then $child, then the fields by path, and inside a child $create,
// $delete and its fields. The declarations below are filled in another order on purpose of
// contrast: title goes in before body but comes out after it.
TEST(WriteRulesToCbor, EntryOrder) {
  EXPECT_EQ(write_rules_to_cbor(WriteRulesSpec{}), M({}));

  WriteRulesSpec spec;
  FieldRuleSpec any;
  any.allow = P::anyone();
  spec.fields["title"] = any;
  spec.fields["body"] = any;
  spec.delete_ = ActionRuleSpec{{}, P::field("owner")};
  spec.children["task"].delete_ = ActionRuleSpec{{}, P::no_one()};
  spec.children["task"].fields["done"] = any;
  spec.children["task"].create = ActionRuleSpec{{}, P::parent_field("owner")};
  // Indexing alone creates the child type, which must then be written as an empty map and not left
  // out.
  spec.children["empty"];
  EXPECT_EQ(write_rules_to_cbor(spec),
            M({{"$delete", T("owner")},
               {"$child", M({{"empty", M({})},
                             {"task", M({{"$create", T("^owner")}, {"$delete", T("none")}, {"done", T("any")}})}})},
               {"body", T("any")},
               {"title", T("any")}}));
}

namespace {

// Generates declarations from a fixed seed. Paths avoid the "$" keys that the rules map
// reserves for itself.
struct Gen {
  // The fixed seed makes a rerun of the same build draw the same declarations, so a round number
  // in a failure message leads back to the same case. Adding or reordering draws changes all that
  // follow.
  std::mt19937 rng{20240611};
  // Returns 0 to n - 1, so n must be at least 1.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }
  bool coin() { return pick(2) == 1; }

  // The list mixes plain names with ones that clash with the written forms: "any", "none", "^p"
  // and the empty text. As field names, the first three read back as something else, which
  // as_read_back accounts for.
  std::string word() {
    static const char *const words[] = {"title", "body", "owner", "tags", "a.b", "list[*]", "*", "x",
                                        "any", "none", "^p", "", "zeta", "Alpha", "\xc3\xa9t\xc3\xa9"};
    return words[pick(sizeof words / sizeof *words)];
  }
  // About a third of the uids are empty, the others 32 random bytes.
  Bytes uid() {
    Bytes b(pick(3) == 0 ? 0 : 32);
    for (auto &c : b) c = static_cast<uint8_t>(pick(256));
    return b;
  }
  Permission permission(int depth = 0) {
    // From depth 3 on only cases 0 to 7 can be drawn, which leaves out the nested list in default
    // and so bounds the recursion. Lists can appear at depths 0, 1 and 2, with their members at
    // depth 3 at most.
    switch (pick(depth > 2 ? 8 : 9)) {
      case 0: return P::anyone();
      case 1: return P::no_one();
      case 2: return P::uid_value(uid());
      case 3: {
        // One to three uids, so a generated uid list is never empty.
        std::vector<Bytes> l(1 + pick(3));
        for (auto &u : l) u = uid();
        return P::uid_list(std::move(l));
      }
      case 4: return P::field(word());
      case 5: return P::parent_field(word());
      case 6: return P::role(word());
      case 7: return P::require(word());
      default: {
        // Zero to three members, so empty lists occur, as do lists that hold only single uids;
        // both need care when read back.
        std::vector<Permission> l(pick(4));
        for (auto &m : l) m = permission(depth + 1);
        return P::any_of_list(std::move(l));
      }
    }
  }
  ActionRuleSpec action() {
    ActionRuleSpec a;
    a.permission = permission();
    // The label has no place in the written rules, so half of the actions carry one to show that
    // it does not alter them.
    if (coin()) a.display.label = LocalizedText{{"en", word()}};
    return a;
  }
  FieldRuleSpec field_rule() {
    FieldRuleSpec r;
    r.allow = permission();
    r.immutable = pick(4) == 0;
    if (pick(3) == 0) {
      // Set before the loop, so a draw of no entries leaves a condition that is present but empty,
      // a case that must survive the round trip.
      r.unless.emplace();
      for (int i = pick(3); i > 0; --i) (*r.unless)[word()] = coin() ? CborItem::boolean(true) : I(pick(9));
    }
    if (pick(3) == 0) r.add = action();
    if (pick(3) == 0) r.remove = action();
    return r;
  }
  std::string path() {
    static const char *const paths[] = {"title", "body", "tags", "tags[*]", "meta.color", "*", "write", "zz", "A"};
    return paths[pick(sizeof paths / sizeof *paths)];
  }
  WriteRulesSpec spec() {
    WriteRulesSpec s;
    if (coin()) s.delete_ = action();
    for (int i = pick(3); i > 0; --i) {
      // The suffix keeps the type name from being empty. A name drawn twice returns to the same
      // child and adds to it, and a child that gets no rules stays in the declaration as an empty
      // one.
      ChildRulesSpec &c = s.children[word() + "_child"];
      if (coin()) c.create = action();
      if (coin()) c.delete_ = action();
      for (int j = pick(3); j > 0; --j) c.fields[path()] = field_rule();
    }
    // A path drawn twice overwrites its earlier rule, so there can be fewer fields than draws.
    for (int i = pick(5); i > 0; --i) s.fields[path()] = field_rule();
    return s;
  }
};

// What reading gives back for a written permission: an AnyOf of byte strings only is read as a
// list of uids, and a field named like a fixed word or with a leading caret reads as that word.
Permission as_read_back(const Permission &p) {
  switch (p.kind) {
    case Permission::Kind::Field:
      // Only the kind Field needs these name checks. A role or require named any is written under
      // its own key, and a parent field has its caret, so they keep their names.
      if (p.name == "any") return P::anyone();
      if (p.name == "none") return P::no_one();
      // A field named "^p" is written as that text and so comes back as the parent field p.
      if (!p.name.empty() && p.name[0] == '^') return P::parent_field(p.name.substr(1));
      return p;
    case Permission::Kind::UidList:
      // An empty list of uids is written as the empty array, which reads as an empty AnyOf.
      return p.uids.empty() ? P::any_of_list({}) : p;
    case Permission::Kind::AnyOf: {
      // Starts false for an empty list, which would otherwise pass as all uids; the empty array
      // reads as an empty AnyOf.
      bool all_uids = !p.any_of.empty();
      for (const auto &m : p.any_of) all_uids = all_uids && m.kind == Permission::Kind::UidValue;
      if (all_uids) {
        std::vector<Bytes> l;
        for (const auto &m : p.any_of) l.push_back(m.uid);
        return P::uid_list(std::move(l));
      }
      std::vector<Permission> l;
      // Members are converted too, since the same clashes occur at each level. AnyOf[AnyOf[uid a,
      // uid b], Field(any)] comes back as an AnyOf holding the uid list of a and b, and Anyone.
      for (const auto &m : p.any_of) l.push_back(as_read_back(m));
      return P::any_of_list(std::move(l));
    }
    default: return p;
  }
}

void expect_rule_reads_back(const CborItem &rules, const std::string &path, const FieldRuleSpec &spec,
                            const std::string &where) {
  auto got = rule_for_path(rules, path);
  // A failed ASSERT leaves only this helper; the calling test goes on with its next path. The two
  // checks guard the dereferences below.
  ASSERT_TRUE(got) << where << " " << path;
  ASSERT_TRUE(got->allow) << where << " " << path;
  EXPECT_EQ(describe(*got->allow), describe(as_read_back(spec.allow))) << where << " " << path;
  EXPECT_EQ(got->immutable, spec.immutable) << where << " " << path;
  if (spec.unless) {
    // Rebuilt in the key order of the std::map, the order in which the condition is written.
    CborMap cond;
    for (const auto &[k, v] : *spec.unless) cond.push_back({CborItem::text(k), v});
    EXPECT_EQ(got->unless, CborItem::map(cond)) << where << " " << path;
  } else {
    EXPECT_EQ(got->unless, std::nullopt) << where << " " << path;
  }
  // Only the permission of an action is written, so the rule read back never has a condition, and
  // a label on the action is not expected anywhere.
  auto list_rule = [](const std::optional<ActionRuleSpec> &a) -> std::optional<ListRule> {
    if (!a) return std::nullopt;
    return ListRule{as_read_back(a->permission), std::nullopt};
  };
  EXPECT_EQ(got->add, list_rule(spec.add)) << where << " " << path;
  EXPECT_EQ(got->remove, list_rule(spec.remove)) << where << " " << path;
}

}  // namespace

// Each declaration is written once and then read entry by entry through the same lookups tested
// above. The size checks complete the comparison: an entry that no lookup asks for would pass the
// others unnoticed.
TEST(WriteRulesToCbor, ReadingTheWrittenFormGivesBackTheRules) {
  Gen gen;
  for (int round = 0; round < 400; ++round) {
    const WriteRulesSpec spec = gen.spec();
    const CborItem rules = write_rules_to_cbor(spec);
    const std::string where = "round " + std::to_string(round);
    // Checked first and fatally, because the lookups end the process when given anything but a
    // map.
    ASSERT_TRUE(rules.is_map());

    auto del = delete_rule(rules);
    EXPECT_EQ(show(del), spec.delete_ ? describe(as_read_back(spec.delete_->permission)) : "absent") << where;
    // A top-level declaration has no create rule to write; $create occurs only inside a child
    // type.
    EXPECT_EQ(create_rule(rules), std::nullopt) << where;

    for (const auto &[path, rule] : spec.fields) expect_rule_reads_back(rules, path, rule, where);
    for (const auto &[type, child] : spec.children) {
      auto c = child_rules(rules, type);
      ASSERT_TRUE(c) << where << " " << type;
      EXPECT_EQ(show(create_rule(*c)), child.create ? describe(as_read_back(child.create->permission)) : "absent");
      EXPECT_EQ(show(delete_rule(*c)), child.delete_ ? describe(as_read_back(child.delete_->permission)) : "absent");
      for (const auto &[path, rule] : child.fields) expect_rule_reads_back(*c, path, rule, where + " " + type);
      // A child with create, delete and two fields must have 1 + 1 + 2 = 4 entries. At the top
      // level all child types together count as one entry, $child.
      EXPECT_EQ(c->as_map().size(), (child.create ? 1u : 0u) + (child.delete_ ? 1u : 0u) + child.fields.size());
    }
    // Nothing beyond the declared rules is written.
    EXPECT_EQ(rules.as_map().size(),
              (spec.delete_ ? 1u : 0u) + (spec.children.empty() ? 0u : 1u) + spec.fields.size())
        << where;
  }
}

TEST(ActionCatalog, OrderOfDeleteChildrenAndListActions) {
  // A null label leaves the display label unset, which is what later shows the fallback to the
  // key.
  auto act = [](const char *label) {
    ActionRuleSpec a;
    a.permission = P::anyone();
    if (label) a.display.label = LocalizedText{{"en", label}};
    return a;
  };
  WriteRulesSpec spec;
  spec.delete_ = act("Delete");
  FieldRuleSpec tags;
  tags.allow = P::no_one();
  tags.add = act(nullptr);
  tags.remove = act(nullptr);
  // Set on the field and not on its actions, so the entry for tags itself is the one checked for
  // them.
  tags.display.category = RuleCategory::Access;
  tags.display.icon = "tag";
  FieldRuleSpec plain;
  plain.allow = P::anyone();
  plain.add = act(nullptr);  // child field rules list no add/remove actions
  spec.fields["tags"] = tags;
  spec.fields["name"] = plain;
  spec.children["task"].create = act(nullptr);
  spec.children["task"].fields["done"] = plain;
  spec.children["task"].delete_ = act(nullptr);
  // Declared after task but listed before it, because child types come out in name order.
  spec.children["comment"].fields["text"] = plain;
  spec.children["comment"].delete_ = act(nullptr);

  std::vector<std::string> keys;
  for (const auto &e : action_catalog(spec)) keys.push_back(e.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"$delete", "$child.comment.$delete", "$child.comment.text",
                                            "$child.task.$create", "$child.task.$delete", "$child.task.done",
                                            "name", "name.add", "tags", "tags.add", "tags.remove"}));

  // The same rules are placed in a schema to show that type_view hands on the catalog unchanged,
  // next to the temporal data and label of a field.
  TypeSchema schema;
  schema.name = "board";
  schema.write_rules = spec;
  FieldSpec history = FieldSpec::of(FieldKind::Array);
  history.temporal = TemporalSpec{"board_history", "id"};
  history.display.label = LocalizedText{{"en", "History"}};
  schema.fields["history"] = FieldEntry{history, false};
  const TypeView view = type_view(schema);
  EXPECT_EQ(view.name, "board");
  // Fatal if the field is missing, since at would throw on the next line.
  ASSERT_EQ(view.fields.count("history"), 1u);
  EXPECT_EQ(view.fields.at("history").temporal, (TemporalSpec{"board_history", "id"}));
  EXPECT_EQ(view.fields.at("history").label, (LocalizedText{{"en", "History"}}));

  const auto &catalog = view.actions;
  ASSERT_EQ(catalog, action_catalog(spec));
  EXPECT_EQ(catalog[0].label, (LocalizedText{{"en", "Delete"}}));
  EXPECT_EQ(catalog[9].label, (LocalizedText{{"en", "tags.add"}}));  // no label: the key in English
  // Positions follow the key list above, counted from 0: 8 is tags and 9 is tags.add.
  EXPECT_EQ(catalog[8].category, RuleCategory::Access);
  EXPECT_EQ(catalog[8].icon, "tag");
  EXPECT_TRUE(action_catalog(WriteRulesSpec{}).empty());
}

}  // namespace write_rules_test
