// The write-rule validator: root creates, modifications and deletions, child documents judged
// by their parent's "$child" rules, rule resolution for nested paths, change lists and conditions.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>

#include "document-store/engine/validator.hpp"

namespace validator_test {

using namespace vorn;

namespace {

// Feeds old and new documents with CBOR rule maps to the validator and compares the violations it
// returns. A missing old document means a creation, a missing new one a deletion, and two
// documents a modification. The root tables and the main child table go through run_cases, which
// calls validate for each row and compares both lists as text made by show. Child documents take
// their rules from the parent, which comes from the context or from MemoryFetcher. The last three
// tests call rule lookup, change listing and condition matching directly.
const Bytes W(32, 0xaa);  // the writer
const Bytes O(32, 0xbb);  // somebody else
const Bytes PARENT(32, 0x5c);

// Byte order for map keys without vector's <=>, which g++ 12 at -O3 warns about in map inserts.
struct BytesLess {
  // Equal keys compare false both ways and a prefix sorts before the longer key, which is the
  // strict order std::map needs to find a hash again.
  bool operator()(const Bytes &a, const Bytes &b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
  }
};

CborItem T(const char *s) { return CborItem::text(s); }
CborItem I(int v) { return CborItem::integer(v); }
CborItem TRUE_() { return CborItem::boolean(true); }
CborItem B(const Bytes &b) { return CborItem::bytes(b); }
CborItem A(CborArray a) { return CborItem::array(std::move(a)); }
// Several cases depend on the entries staying in the order listed, such as the ComputeChanges row
// that expects "n2" before "n1".
CborItem M(std::vector<std::pair<std::string, CborItem>> e) { return cbor_text_map(std::move(e)); }
Document D(std::vector<std::pair<std::string, CborItem>> e) { return Document(cbor_text_map(std::move(e)).as_map()); }

using Violations = std::vector<ValidationError>;
// Expected where no rule key covers a path: not the path itself, not a shorter form of it, and not
// "*". The comparison is on the exact text.
const char *const NO_RULE = "No rule found for path (deny by default)";

// Serves documents from memory and counts the loads.
class MemoryFetcher : public DocumentFetcher {
 public:
  // Tests fill this directly. The key is the byte string that a child carries in its "parent"
  // entry.
  std::map<Bytes, Document, BytesLess> docs;
  std::atomic<int> loads{0};
  // An unknown hash gives an empty result, which the validator reports as a parent that was not
  // found. A hit returns a copy, so a validation cannot alter the document kept for the next case.
  rt::Task<std::optional<Document>> fetch_document(Bytes hash) override {
    // Counted before the lookup, so a miss is a load too.
    ++loads;
    auto it = docs.find(hash);
    if (it == docs.end()) co_return std::nullopt;
    co_return it->second;
  }
};

// Runs the coroutine to its end on behalf of a plain test. Documents and rules are taken by value
// and moved on, so the table rows they come from stay intact. By default the writer is W and the
// context holds neither a parent nor a fetcher, which suits root documents.
Violations validate(std::optional<Document> old_doc, std::optional<Document> new_doc, CborItem rules,
                    ValidationContext ctx = {}, const Bytes &uid = W) {
  return rt::block_on(validate_change(std::move(old_doc), std::move(new_doc), std::move(rules), uid, std::move(ctx)));
}

// No violations give an empty string, so comparing with "" means the change was accepted. The
// order of the list is kept and therefore tested.
std::string show(const Violations &v) {
  std::string s;
  for (const auto &e : v) s += "{" + e.path + ": " + e.message + "} ";
  return s;
}

struct Case {
  const char *what;
  // Left empty for a creation, as new_doc is for a deletion.
  std::optional<Document> old_doc;
  std::optional<Document> new_doc;
  CborItem rules;
  // Must list the violations in the order the validator reports them.
  Violations want;
};

// All rows share one context, and with it one fetcher, so a row must not rely on a fresh load
// count.
void run_cases(const std::vector<Case> &cases, const ValidationContext &ctx = {}) {
  for (const auto &c : cases) EXPECT_EQ(show(validate(c.old_doc, c.new_doc, c.rules, ctx)), show(c.want)) << c.what;
}

}  // namespace

TEST(Validator, NoDocument) {
  // The path is empty because the violation concerns the change as a whole and not one field.
  EXPECT_EQ(validate(std::nullopt, std::nullopt, M({})), (Violations{{"", "No document provided"}}));
}

TEST(Validator, RootCreate) {
  // Only "title" and "body" are subject to rules here; the first row shows it, since empty rules
  // deny those two and nothing else. The text in "parent" does not make this a child, because only
  // a non-empty byte string does.
  const Document full = D({{"uid", B(W)}, {"time", I(1)}, {"hash", B(O)}, {"write", M({})}, {"share", M({})},
                           {"_type", T("note")}, {"parent", T("not a hash")}, {"title", T("t")}, {"body", T("b")}});
  // Added by hand because the M helper can make text keys only.
  CborMap with_bytes_key = full.entries();
  with_bytes_key.push_back({B({1}), T("ignored")});
  // A text rule is "any", "none" or the name of a field that must hold the writer. With "owner"
  // set to W, the rule "owner" admits W; with O in it, "title" is refused. If the named field is
  // missing, the evaluation reports that instead of the general refusal. On creation the field is
  // read from the new document, as there is no old one.
  run_cases({
      {"empty rules deny every unskipped entry", {}, full, M({}), {{"title", NO_RULE}, {"body", NO_RULE}}},
      {"wildcard admits all", {}, full, M({{"*", T("any")}}), {}},
      {"non-text keys are skipped", {}, Document(with_bytes_key), M({{"*", T("any")}}), {}},
      {"own rule before wildcard", {}, full, M({{"title", T("none")}, {"*", T("any")}}),
       {{"title", "Not allowed to set this field"}}},
      {"immutable rule without allow passes at creation", {}, D({{"title", T("t")}}),
       M({{"title", M({{"immutable", TRUE_()}})}}), {}},
      {"integer is no rule, wildcard applies", {}, D({{"title", T("t")}}), M({{"title", I(3)}, {"*", T("none")}}),
       {{"title", "Not allowed to set this field"}}},
      {"field holding the writer", {}, D({{"owner", B(W)}, {"title", T("t")}}),
       M({{"*", T("owner")}}), {}},
      {"field holding someone else", {}, D({{"owner", B(O)}, {"title", T("t")}}), M({{"title", T("owner")}, {"owner", T("any")}}),
       {{"title", "Not allowed to set this field"}}},
      {"evaluation message replaces the default", {}, D({{"title", T("t")}}), M({{"title", T("owner")}}),
       {{"title", "Field owner is not a Buffer or Buffer[]"}}},
      {"parent reference on a root", {}, D({{"title", T("t")}}), M({{"title", T("^owner")}}),
       {{"title", "Parent reference ^owner but no parent provided"}}},
      {"empty parent bytes make a root", {}, D({{"parent", B({})}, {"title", T("t")}}), M({{"*", T("any")}}), {}},
      {"only top-level keys are judged", {}, D({{"meta", M({{"deep", T("x")}})}}), M({{"meta", T("any")}}), {}},
  });
}

// Each change between the two documents is matched to a rule by its path and gives at most one
// violation. Permissions read the old document, so a writer who hands "owner" from W to O may
// still change "title" in the same step. An "unless" condition reads the new document, so setting
// "locked" together with "status" already blocks the "status" change.
TEST(Validator, RootModification) {
  // Additions have their own permission. Removals have none and fall back to "allow", which
  // refuses them.
  const CborItem list_rule = M({{"tags", M({{"allow", T("none")}, {"add", T("any")}})}});
  // Without "allow" there is nothing to fall back to, so removing, replacing and deleting end with
  // a missing permission and not with a refusal.
  const CborItem add_only = M({{"tags", M({{"add", T("any")}})}});
  // "locked" may change freely, so a violation can come only from "status".
  const CborItem locked_unless = M({{"status", M({{"allow", T("any")}, {"unless", M({{"locked", TRUE_()}})}})},
                                    {"locked", T("any")}});
  // A condition whose only key is a byte string can never be met, while an empty condition is
  // always met. The rows below use both to tell the two apart.
  CborMap bytes_key_cond;
  bytes_key_cond.push_back({B({1}), TRUE_()});
  const auto tags = [](CborArray a) { return D({{"tags", A(std::move(a))}}); };
  // The depth limit counts how often "write" occurs in the path text, also inside words:
  // "write.rewrite.overwrite" has three and exceeds the limit of two, while "write.write.x" has
  // two and goes on to the rules. List changes are reported by index: going from [a, b] to [b]
  // removes "tags[0]". A missing permission is reported before the condition is considered, and a
  // rule on "cfg" also covers "cfg.a".
  run_cases({
      {"share and below are never judged", D({{"share", M({{"a", I(1)}})}}),
       D({{"share", M({{"a", I(2)}, {"b", I(1)}})}}), M({{"*", T("none")}}), {}},
      {"a key only starting with share is judged", D({{"shared", I(1)}}), D({{"shared", I(2)}}), M({}),
       {{"shared", NO_RULE}}},
      {"write two levels deep is judged by rules", D({{"write", M({{"write", M({{"x", I(1)}})}})}}),
       D({{"write", M({{"write", M({{"x", I(2)}})}})}}), M({{"write", T("any")}}), {}},
      {"write two levels deep, no rule", D({{"write", M({{"write", M({{"x", I(1)}})}})}}),
       D({{"write", M({{"write", M({{"x", I(2)}})}})}}), M({}), {{"write.write.x", NO_RULE}}},
      {"three writes", D({{"write", M({{"write", M({{"write", I(1)}})}})}}),
       D({{"write", M({{"write", M({{"write", I(2)}})}})}}), M({{"*", T("any")}}),
       {{"write.write.write", "Meta-rule depth limit exceeded (max 2 levels of 'write')"}}},
      {"writes inside words count", D({{"write", M({{"rewrite", M({{"overwrite", I(1)}})}})}}),
       D({{"write", M({{"rewrite", M({{"overwrite", I(2)}})}})}}), M({{"*", T("any")}}),
       {{"write.rewrite.overwrite", "Meta-rule depth limit exceeded (max 2 levels of 'write')"}}},
      {"add allowed by add", tags({T("a")}), tags({T("a"), T("b")}), list_rule, {}},
      {"remove falls back to allow", tags({T("a"), T("b")}), tags({T("b")}), list_rule,
       {{"tags[0]", "Not allowed to modify this field"}}},
      {"text replaced by a list is one Set", D({{"tags", T("a")}}), tags({T("a")}), list_rule,
       {{"tags", "Not allowed to modify this field"}}},
      {"reordering is no change", tags({T("a"), T("b")}), tags({T("b"), T("a")}), M({}), {}},
      {"a second copy is no change", tags({T("a")}), tags({T("a"), T("a")}), M({}), {}},
      {"add without allow: add judges adds", tags({}), tags({T("x")}), add_only, {}},
      {"add without allow: remove has no permission", tags({T("x")}), tags({}), add_only,
       {{"tags[0]", "No permission specified for change type ArrayRemove"}}},
      {"add without allow: replacing has no permission", tags({T("x")}), D({{"tags", I(1)}}), add_only,
       {{"tags", "No permission specified for change type Set"}}},
      {"add without allow: deleting has no permission", tags({T("x")}), D({}), add_only,
       {{"tags", "No permission specified for change type Delete"}}},
      {"unless holds on the new state", D({{"status", I(1)}, {"locked", CborItem::boolean(false)}}),
       D({{"status", I(2)}, {"locked", TRUE_()}}), locked_unless,
       {{"status", "Change denied by 'unless' condition"}}},
      {"unless on the old state only does not hold", D({{"status", I(1)}, {"locked", TRUE_()}}),
       D({{"status", I(2)}, {"locked", CborItem::boolean(false)}}), locked_unless, {}},
      {"unless field absent", D({{"status", I(1)}}), D({{"status", I(2)}}), locked_unless, {}},
      {"caret condition never holds on a root", D({{"status", I(1)}}), D({{"status", I(2)}}),
       M({{"status", M({{"allow", T("any")}, {"unless", M({{"^locked", TRUE_()}})}})}}), {}},
      {"empty condition always holds", D({{"status", I(1)}}), D({{"status", I(2)}}),
       M({{"status", M({{"allow", T("any")}, {"unless", M({})}})}}),
       {{"status", "Change denied by 'unless' condition"}}},
      {"empty condition after a missing permission", D({{"status", I(1)}}), D({{"status", I(2)}}),
       M({{"status", M({{"unless", M({})}})}}), {{"status", "No permission specified for change type Set"}}},
      {"non-text condition key never holds", D({{"status", I(1)}}), D({{"status", I(2)}}),
       M({{"status", M({{"allow", T("any")}, {"unless", CborItem::map(bytes_key_cond)}})}}), {}},
      {"add rule's own condition", tags({}), tags({T("x")}),
       M({{"tags", M({{"allow", T("any")}, {"add", M({{"allow", T("any")}, {"unless", M({})}})}})}}),
       {{"tags[0]", "Change denied by 'unless' condition"}}},
      {"immutable field", D({{"title", T("a")}}), D({{"title", T("b")}}), M({{"title", M({{"immutable", TRUE_()}})}}),
       {{"title", "Field is immutable"}}},
      {"immutable parent path covers nested changes", D({{"cfg", M({{"a", I(1)}})}}), D({{"cfg", M({{"a", I(2)}})}}),
       M({{"cfg", M({{"allow", T("any")}, {"immutable", TRUE_()}})}}), {{"cfg.a", "Field is immutable"}}},
      {"one violation per change, in change order",
       D({{"a", I(1)}, {"b", M({{"x", I(1)}, {"y", I(1)}})}, {"gone", I(1)}}),
       D({{"b", M({{"y", I(2)}, {"x", I(2)}})}, {"a", I(2)}, {"new", I(1)}}), M({{"b.y", T("any")}}),
       {{"a", NO_RULE}, {"b.x", NO_RULE}, {"gone", NO_RULE}, {"new", NO_RULE}}},
      {"root _type is judged like any path", D({{"_type", T("a")}}), D({{"_type", T("b")}}), M({{"*", T("any")}}), {}},
      {"modification reads the old document's fields", D({{"owner", B(W)}, {"title", T("a")}}),
       D({{"owner", B(O)}, {"title", T("b")}}), M({{"*", T("owner")}}), {}},
  });
}

TEST(Validator, RootDeletion) {
  // W stands in "owner" and O in "other", so a "$delete" rule naming the first field admits the
  // writer and one naming the second refuses.
  const Document doc = D({{"owner", B(W)}, {"other", B(O)}});
  // Deletion needs a "$delete" rule of its own; the wildcard does not grant it. An integer there
  // counts as no rule, while a role rule is evaluated and fails with its own message because the
  // document has no list to search for roles.
  run_cases({
      {"no $delete", doc, {}, M({{"*", T("any")}}), {{"", "No $delete rule - deletion not allowed"}}},
      {"$delete names a field holding the writer", doc, {}, M({{"$delete", T("owner")}}), {}},
      {"$delete refuses", doc, {}, M({{"$delete", T("other")}}), {{"", "Not allowed to delete this document"}}},
      {"$delete message", doc, {}, M({{"$delete", M({{"role", T("admin")}})}}),
       {{"", "No members/signers array for role check"}}},
      {"unparseable $delete is none", doc, {}, M({{"$delete", I(1)}}), {{"", "No $delete rule - deletion not allowed"}}},
  });
}

namespace {

// Puts "_type" and "parent" in front of the extra entries. Passing either of them in "extra" would
// add a second entry with the same key, so the cases with another type, or none, call D directly.
Document task(std::vector<std::pair<std::string, CborItem>> extra, const Bytes &parent = PARENT) {
  std::vector<std::pair<std::string, CborItem>> e{{"_type", T("task")}, {"parent", B(parent)}};
  for (auto &x : extra) e.push_back(std::move(x));
  return D(std::move(e));
}

// The given rules sit under write, "$child", "task", where the validator looks for them. The "*"
// beside "$child" is for the board's own fields: a task field without a rule is still denied. W is
// in both "owner" and "editors", O only in "editors".
Document board(CborItem task_rules) {
  return D({{"owner", B(W)},
            {"editors", A({B(O), B(W)})},
            {"write", M({{"$child", M({{"task", std::move(task_rules)}})}, {"*", T("any")}})}});
}

}  // namespace

TEST(Validator, ChildDocuments) {
  // Each rule takes its data from a different place: "$create" finds "editors" in the parent,
  // "$delete" finds "author" in the child, and a caret sends the lookup to the parent, for a
  // permission as well as for a condition.
  const CborItem rules = M({{"$create", T("editors")},
                            {"$delete", T("author")},
                            {"title", T("any")},
                            {"done", T("^owner")},
                            {"locked", M({{"allow", T("any")}, {"unless", M({{"^frozen", TRUE_()}})}})}});
  auto fetcher = std::make_shared<MemoryFetcher>();
  // Stored under the same bytes that task writes into "parent", otherwise the rows would end with
  // a parent that was not found.
  fetcher->docs[PARENT] = board(rules);
  ValidationContext ctx;
  ctx.fetch_parent = fetcher;
  const CborItem root_rules = M({{"*", T("any")}, {"$delete", T("any")}});  // never consulted for children
  // Child fields follow the parent's entry for their type, so neither the rules passed in nor a
  // "write" of the child's own can admit "extra". The root's depth limit does not apply: three
  // nested writes end with the plain message that no rule was found.
  run_cases(
      {
          {"create: $create from the parent's field, fields by child rules", {},
           task({{"title", T("t")}, {"done", CborItem::boolean(false)}, {"extra", I(1)}}), root_rules,
           {{"extra", NO_RULE}}},
          {"create: no _type", {}, D({{"parent", B(PARENT)}, {"title", T("t")}}), root_rules,
           {{"_type", "Child document has no _type"}}},
          {"create: no rules for the type", {}, D({{"_type", T("note")}, {"parent", B(PARENT)}}), root_rules,
           {{"type", "Parent has no rules for child type 'note'"}}},
          {"create: the child's own write grants nothing",
           {}, task({{"write", M({{"*", T("any")}})}, {"extra", I(1)}}), root_rules, {{"extra", NO_RULE}}},
          {"modify: _type is immutable", task({{"title", T("a")}}), D({{"_type", T("note")}, {"parent", B(PARENT)}, {"title", T("a")}}),
           root_rules, {{"_type", "_type is immutable"}}},
          {"modify: type is immutable even when allowed", task({{"type", T("a")}}), task({{"type", T("b")}}),
           root_rules, {{"type", "type is immutable"}}},
          {"modify: share skipped", task({{"share", I(1)}}), task({{"share", I(2)}}), root_rules, {}},
          {"modify: parent field rule", task({{"done", CborItem::boolean(false)}}),
           task({{"done", TRUE_()}}), root_rules, {}},
          {"modify: caret condition reads the parent", task({{"locked", I(1)}}), task({{"locked", I(2)}}), root_rules, {}},
          {"modify: no write depth check for children", task({{"write", M({{"write", M({{"write", I(1)}})}})}}),
           task({{"write", M({{"write", M({{"write", I(2)}})}})}}), root_rules, {{"write.write.write", NO_RULE}}},
          {"delete: $delete reads the child", task({{"author", B(W)}}), {}, root_rules, {}},
          {"delete: refused", task({{"author", B(O)}}), {}, root_rules, {{"", "Uid not allowed to delete this task"}}},
          {"delete: message", task({}), {}, root_rules, {{"", "Field author is not a Buffer or Buffer[]"}}},
      },
      ctx);

  // The same condition holds once the parent is frozen.
  ValidationContext frozen;
  // No fetcher is set, so this passes only through the parent given in the context.
  frozen.parent = board(rules);
  // Changes this copy alone. The same edit of "locked" passed in the table above, where the board
  // had no "frozen" entry and the condition could not hold.
  frozen.parent->entries().push_back({T("frozen"), TRUE_()});
  EXPECT_EQ(show(validate(task({{"locked", I(1)}}), task({{"locked", I(2)}}), root_rules, frozen)),
            show({{"locked", "Change denied by 'unless' condition"}}));
}

TEST(Validator, ChildCreateRefusedOrMissingRules) {
  // Makes a separate fetcher for each rule set. The context shares ownership of it, so it outlives
  // the lambda.
  const auto with_rules = [](CborItem task_rules) {
    auto f = std::make_shared<MemoryFetcher>();
    f->docs[PARENT] = board(std::move(task_rules));
    ValidationContext ctx;
    ctx.fetch_parent = f;
    return ctx;
  };
  // "extra" has no rule in the sets below, yet it is not reported, because a creation refused as a
  // whole ends before the fields are judged.
  const Document child = task({{"title", T("t")}, {"extra", I(1)}});
  // Written by O, while the board's "owner" is W.
  EXPECT_EQ(show(validate({}, child, M({}), with_rules(M({{"$create", T("owner")}})), O)),
            show({{"", "Uid not allowed to create task documents"}}));
  // "$create" names a field that cannot be checked against the writer, so the evaluation's own
  // message appears instead of the general refusal.
  EXPECT_EQ(show(validate({}, child, M({}), with_rules(M({{"$create", T("title")}})))),
            show({{"", "Field title is not a Buffer or Buffer[]"}}));
  // A rule for a field does not imply the right to create the document.
  EXPECT_EQ(show(validate({}, child, M({}), with_rules(M({{"title", T("any")}})))),
            show({{"", "No $create rule for type 'task' - creation not allowed"}}));
  // Likewise, "$create" does not imply "$delete", even when it is open to anyone.
  EXPECT_EQ(show(validate(child, {}, M({}), with_rules(M({{"$create", T("any")}})))),
            show({{"", "No $delete rule for type 'task' - deletion not allowed"}}));
  // A refused "$create" is the only violation even though "extra" has no rule.
  EXPECT_EQ(validate({}, child, M({}), with_rules(M({{"$create", T("none")}, {"title", T("any")}}))).size(), 1u);
}

TEST(Validator, ChildParentLoading) {
  const Document child = task({{"title", T("t")}});
  // With neither a parent nor a fetcher in the context the rules cannot be found, and the change
  // is refused.
  EXPECT_EQ(show(validate({}, child, M({}))),
            show({{"parent", "Child document requires parent, but no fetch_parent callback provided"}}));

  auto empty = std::make_shared<MemoryFetcher>();
  ValidationContext ctx;
  ctx.fetch_parent = empty;
  std::string hex;
  // PARENT is 32 bytes of 0x5c, so its hex form is "5c" 32 times, 64 characters.
  for (int i = 0; i < 32; ++i) hex += "5c";
  EXPECT_EQ(show(validate({}, child, M({}), ctx)), show({{"parent", "Parent document not found: " + hex}}));
  // Any non-empty byte string names a parent; its hex is reported whatever its length.
  EXPECT_EQ(show(validate({}, task({}, Bytes{0x01, 0xff}), M({}), ctx)), show({{"parent", "Parent document not found: 01ff"}}));

  // A parent in the context is used as is and nothing is loaded.
  auto counting = std::make_shared<MemoryFetcher>();
  // The stored board refuses creation and the one in the context allows it, so the outcome tells
  // which of them was used.
  counting->docs[PARENT] = board(M({{"$create", T("none")}}));
  ValidationContext given;
  given.fetch_parent = counting;
  given.parent = board(M({{"$create", T("any")}, {"title", T("any")}}));
  EXPECT_EQ(show(validate({}, child, M({}), given)), "");
  EXPECT_EQ(counting->loads, 0);
  // With the parent gone, the same context falls back to the fetcher: one load, and one violation
  // from the stored board's "none".
  given.parent.reset();
  EXPECT_EQ(validate({}, child, M({}), given).size(), 1u);
  EXPECT_EQ(counting->loads, 1);
}

TEST(Validator, ParentWithoutUsableWrite) {
  auto f = std::make_shared<MemoryFetcher>();
  ValidationContext ctx;
  ctx.fetch_parent = f;
  const Document child = task({});
  // Each parent breaks the path to the rules at a different step: no "write", a "write" that is
  // not a map, a "$child" that is not a map, and an entry for "task" that is not a rule map. All
  // four must read as having no rules for the type.
  const std::pair<const char *, Document> parents[] = {
      {"no write", D({{"owner", B(W)}})},
      {"write is a list", D({{"write", A({})}})},
      {"$child is text", D({{"write", M({{"$child", T("task")}})}})},
      {"entry is an array", D({{"write", M({{"$child", M({{"task", A({})}})}})}})},
  };
  for (const auto &[what, parent] : parents) {
    // Replaces the previous round's parent under the same key, so a single context serves all
    // rounds.
    f->docs[PARENT] = parent;
    EXPECT_EQ(show(validate({}, child, M({}), ctx)), show({{"type", "Parent has no rules for child type 'task'"}})) << what;
  }
}

TEST(FindFieldRule, CandidatesInOrder) {
  // The order is not simply from longest to shortest. For "a[1].b" the general "a[*]" and the bare
  // "a" are tried before the exact "a[1]", whereas for "tags[0]" the exact form is the path itself
  // and goes first.
  const struct {
    const char *path;
    std::vector<const char *> candidates;  // in the order they are tried
  } cases[] = {
      {"a.b[2]", {"a.b[2]", "a.b[*]", "a.b", "a", "*"}},
      {"a[1].b", {"a[1].b", "a[*]", "a", "a[1]", "*"}},
      {"x.y.z", {"x.y.z", "x.y", "x", "*"}},
      {"tags[0]", {"tags[0]", "tags[*]", "tags", "*"}},
      {"title", {"title", "*"}},
  };
  // Near misses that must never win: another index, a longer path, the tail of a path, or a name
  // that merely begins alike.
  const char *const decoys[] = {"a.b[1]", "b", "a.b.c", "[*]", "y.z", "z", "tags[1]", "titles"};
  for (const auto &c : cases) {
    // Offer every candidate from i on (each naming itself), plus decoys; the i-th must win.
    for (size_t i = 0; i < c.candidates.size(); ++i) {
      CborMap m;
      // Each rule has its own key as its permission name, so the name found below shows which key
      // won.
      for (const char *d : decoys) m.push_back({T(d), T(d)});
      // Counts down from the last candidate to i, since j is lowered right after the test. For
      // "x.y.z" and i = 2 it adds "*" and then "x", and "x" must win. Adding the weakest first
      // shows that the position in the map does not decide.
      for (size_t j = c.candidates.size(); j-- > i;) m.push_back({T(c.candidates[j]), T(c.candidates[j])});
      auto rule = find_field_rule(CborItem::map(m), c.path);
      ASSERT_TRUE(rule && rule->allow) << c.path << " from " << i;
      EXPECT_EQ(rule->allow->name, c.candidates[i]) << c.path << " from " << i;
    }
  }
  // A candidate whose entry holds no rule is passed over.
  auto r = find_field_rule(M({{"a.b[2]", I(5)}, {"a.b[*]", T("owner")}}), "a.b[2]");
  ASSERT_TRUE(r && r->allow);
  EXPECT_EQ(describe(*r->allow), "Field(owner)");
  // A path is shortened from its end only, so "b" does not cover "a.b", and without "*" the result
  // is empty.
  EXPECT_FALSE(find_field_rule(M({{"b", T("any")}}), "a.b"));
}

TEST(ComputeChanges, Table) {
  using K = ChangeKind;
  // Removals carry the index in the old list and additions the index in the new one. From [1, 2,
  // 3] to [3, 4, 1, 5], 2 leaves old index 1 while 4 and 5 arrive at new indexes 1 and 3; 1 and 3
  // only moved and are not listed. Maps are compared key by key regardless of order, but a map
  // inside a list is one item, and there the order of its entries counts.
  const struct {
    const char *what;
    CborItem old_value, new_value;
    std::vector<FieldChange> want;
  } cases[] = {
      {"equal", M({{"a", I(1)}}), M({{"a", I(1)}}), {}},
      {"same entries, other order", M({{"a", I(1)}, {"b", I(2)}}), M({{"b", I(2)}, {"a", I(1)}}), {}},
      {"text to map", M({{"a", T("x")}}), M({{"a", M({{"b", I(1)}})}}), {{"a", K::Set}}},
      {"map to text", M({{"a", M({{"b", I(1)}})}}), M({{"a", T("x")}}), {{"a", K::Set}}},
      {"nested entry removed", M({{"a", M({{"b", I(1)}, {"c", I(1)}})}}), M({{"a", M({{"c", I(1)}})}}),
       {{"a.b", K::Delete}}},
      {"nested entry added", M({{"a", M({})}}), M({{"a", M({{"b", I(1)}})}}), {{"a.b", K::Set}}},
      {"integer and float differ", M({{"n", I(1)}}), M({{"n", CborItem::floating(1.0)}}), {{"n", K::Set}}},
      {"NaN never equals itself", M({{"n", CborItem::floating(NAN)}}), M({{"n", CborItem::floating(NAN)}}),
       {{"n", K::Set}}},
      {"list removals before additions, by index", M({{"l", A({I(1), I(2), I(3)})}}), M({{"l", A({I(3), I(4), I(1), I(5)})}}),
       {{"l[1]", K::ArrayRemove}, {"l[1]", K::ArrayAdd}, {"l[3]", K::ArrayAdd}}},
      {"list item map reordered is remove and add", M({{"l", A({M({{"a", I(1)}, {"b", I(2)}})})}}),
       M({{"l", A({M({{"b", I(2)}, {"a", I(1)}})})}}), {{"l[0]", K::ArrayRemove}, {"l[0]", K::ArrayAdd}}},
      {"deletes in old order, then sets in new order", M({{"x", I(1)}, {"y", M({{"z", I(1)}})}, {"w", I(1)}}),
       M({{"n2", I(1)}, {"y", M({{"z", I(2)}})}, {"n1", I(1)}}),
       {{"x", K::Delete}, {"y.z", K::Set}, {"w", K::Delete}, {"n2", K::Set}, {"n1", K::Set}}},
  };
  for (const auto &c : cases) {
    auto got = compute_changes(c.old_value, c.new_value);
    // Joined as path and kind name, so the order is compared and a failure prints both lists in
    // full.
    std::string g, w;
    for (const auto &x : got) g += x.path + ":" + change_kind_name(x.kind) + " ";
    for (const auto &x : c.want) w += x.path + ":" + change_kind_name(x.kind) + " ";
    EXPECT_EQ(g, w) << c.what;
  }
}

TEST(UnlessMatches, Table) {
  const Document doc = D({{"locked", TRUE_()}, {"meta", M({{"state", T("done")}})}, {"n", I(1)}});
  // Holds "frozen" but not "locked", the reverse of the document, so a caret path looked up on the
  // wrong side gives the wrong answer.
  const Document parent = D({{"frozen", TRUE_()}});
  CborMap bad_key;
  bad_key.push_back({I(1), TRUE_()});
  // Every entry must hold. An empty map has none that fails and therefore matches, while a missing
  // step, an absent parent, a key that is not text or a condition that is not a map gives false
  // and no error.
  const struct {
    const char *what;
    CborItem condition;
    bool with_parent;
    bool want;
  } cases[] = {
      {"single holds", M({{"locked", TRUE_()}}), false, true},
      {"value differs", M({{"locked", CborItem::boolean(false)}}), false, false},
      {"dotted path", M({{"meta.state", T("done")}}), false, true},
      {"all must hold", M({{"locked", TRUE_()}, {"n", I(2)}}), false, false},
      {"missing step", M({{"meta.x.y", T("done")}}), false, false},
      {"path through a non-map", M({{"n.x", I(1)}}), false, false},
      {"integer never equals float", M({{"n", CborItem::floating(1.0)}}), false, false},
      {"caret without parent", M({{"^frozen", TRUE_()}}), false, false},
      {"caret with parent", M({{"^frozen", TRUE_()}}), true, true},
      {"caret path is not looked up in the doc", M({{"^locked", TRUE_()}}), true, false},
      {"empty map", M({}), false, true},
      {"not a map", TRUE_(), false, false},
      {"non-text key", CborItem::map(bad_key), false, false},
  };
  // The parent is wrapped in an optional explicitly because both arms of the conditional need a
  // common type, which Document and nullopt do not have.
  for (const auto &c : cases)
    EXPECT_EQ(unless_matches(c.condition, doc, c.with_parent ? std::optional<Document>(parent) : std::nullopt), c.want)
        << c.what;
}

}  // namespace validator_test
