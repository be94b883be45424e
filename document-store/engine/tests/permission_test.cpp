// Permission evaluation: uids read from fields, parents and member lists, the refusals that
// carry a message, AnyOf, and an external resolver asked before the built-in rules.
#include <gtest/gtest.h>

#include <mutex>

#include "document-store/engine/permission.hpp"

namespace vorn {
// gtest finds this by argument-dependent lookup, so it has to stand in the namespace of
// PermissionDecision; a failed case then prints as refused "Field gone is not a Buffer or
// Buffer[]" instead of raw bytes.
void PrintTo(const PermissionDecision &d, std::ostream *os) {
  *os << (d.allowed ? "allowed" : "refused") << (d.message ? " \"" + *d.message + "\"" : "");
}
}  // namespace vorn

namespace permission_test {

using namespace vorn;
using P = Permission;

namespace {

const Bytes W(32, 0xaa);  // the writer
const Bytes O(32, 0xbb);  // somebody else

CborItem T(const char *s) { return CborItem::text(s); }
CborItem B(const Bytes &b) { return CborItem::bytes(b); }
CborItem A(CborArray a) { return CborItem::array(std::move(a)); }
CborItem M(std::vector<std::pair<std::string, CborItem>> e) { return cbor_text_map(std::move(e)); }
Document D(std::vector<std::pair<std::string, CborItem>> e) { return Document(cbor_text_map(std::move(e)).as_map()); }

// Runs one permission through the full resolution. The same document fills both document arguments
// of the request, and a null resolver leaves the decision to the built-in rules. The task is
// finished inside block_on, so it does not outlive req or the references it is given.
PermissionDecision decide(const Permission &p, const Document &doc, std::optional<Document> parent = std::nullopt,
                          const Bytes &uid = W, std::shared_ptr<PermissionResolver> resolver = nullptr) {
  PermissionRequest req = permission_request(uid, parent, doc, doc, false, false);
  return rt::block_on(resolve_permission_boxed(std::move(resolver), p, req));
}

PermissionDecision allowed() { return {true, std::nullopt}; }
// In the built-in cases a bare refused() means the rule was evaluated and did not match the
// writer; a message is expected where it could not be evaluated, for want of a parent, a member
// list or a field of the right type.
PermissionDecision refused(std::optional<std::string> m = std::nullopt) { return {false, std::move(m)}; }

}  // namespace


TEST(PermissionEvaluation, BuiltInRules) {
  // One field for each shape a rule can meet. "mixed" has the writer before the text, so its
  // refusal shows that one wrong element spoils the list even when a match comes first.
  const Document plain = D({{"owner", B(W)},
                            {"other", B(O)},
                            {"title", T("hello")},
                            {"editors", A({B(O), B(W)})},
                            {"nobody", A({})},
                            {"mixed", A({B(W), T("x")})},
                            {"meta", M({{"by", B(W)}})}});
  // Lacks "other", which the document has with O in it: reading the document by mistake would
  // refuse without a message, while reading the parent gives the "^other" message the last parent
  // case expects.
  const Document parent = D({{"owner", B(W)}, {"name", T("p")}});
  const struct {
    const char *what;
    Permission permission;
    Document doc;
    std::optional<Document> parent;
    Bytes uid;
    PermissionDecision want;
  } cases[] = {
      {"anyone, even an empty uid", P::anyone(), plain, {}, {}, allowed()},
      {"no one", P::no_one(), plain, {}, W, refused()},
      {"uid value", P::uid_value(W), plain, {}, W, allowed()},
      {"uid value, other writer", P::uid_value(W), plain, {}, O, refused()},
      {"uid list", P::uid_list({O, W}), plain, {}, W, allowed()},
      {"field holding the writer", P::field("owner"), plain, {}, W, allowed()},
      {"field holding somebody else", P::field("other"), plain, {}, W, refused()},
      {"field list holding the writer", P::field("editors"), plain, {}, W, allowed()},
      {"nested field", P::field("meta.by"), plain, {}, W, allowed()},
      {"text field", P::field("title"), plain, {}, W, refused("Field title is not a Buffer or Buffer[]")},
      {"missing field", P::field("gone"), plain, {}, W, refused("Field gone is not a Buffer or Buffer[]")},
      {"path through a non-map", P::field("title.x"), plain, {}, W,
       refused("Field title.x is not a Buffer or Buffer[]")},
      {"empty list: no message", P::field("nobody"), plain, {}, W, refused()},
      {"list with a text, writer inside", P::field("mixed"), plain, {}, W,
       refused("Field mixed is not a Buffer or Buffer[]")},
      {"parent field without parent", P::parent_field("owner"), plain, {}, W,
       refused("Parent reference ^owner but no parent provided")},
      {"parent field", P::parent_field("owner"), plain, parent, W, allowed()},
      {"parent field is text", P::parent_field("name"), plain, parent, W,
       refused("Field ^name is not a Buffer or Buffer[]")},
      {"parent field reads the parent, not the doc", P::parent_field("other"), plain, parent, W,
       refused("Field ^other is not a Buffer or Buffer[]")},
      {"role without members", P::role("admin"), plain, {}, W, refused("No members/signers array for role check")},
      {"require without members", P::require("edit"), plain, {}, W,
       refused("No members/signers array for permission check")},
  };
  for (const auto &c : cases) EXPECT_EQ(decide(c.permission, c.doc, c.parent, c.uid), c.want) << c.what;
}

TEST(PermissionEvaluation, MembersAndSigners) {
  // The text "uid" is passed over and the bytes in "id" identify the member.
  const CborItem admin_by_id = M({{"uid", T("not bytes")}, {"id", B(W)}, {"role", T("admin")}});
  const CborItem member_by_user_id = M({{"userId", B(W)}, {"role", T("member")}});
  // Only a boolean true grants: "edit" does, while "post" (false) and "tag" (the text "true") do
  // not.
  const CborItem grants = [] {
    return M({{"uid", B(W)}, {"permissions", M({{"edit", CborItem::boolean(true)}, {"post", CborItem::boolean(false)},
                                                {"tag", T("true")}})}});
  }();
  // All cases are decided for W. The presence of "members" alone settles which list is read: an
  // empty array refuses without a message, a map refuses with one, and in neither case is
  // "signers" consulted, though W would match there.
  const struct {
    const char *what;
    Permission permission;
    Document doc;
    PermissionDecision want;
  } cases[] = {
      {"id bytes count when uid is text", P::role("admin"), D({{"members", A({admin_by_id})}}), allowed()},
      {"role compared exactly", P::role("Admin"), D({{"members", A({admin_by_id})}}), refused()},
      {"userId", P::role("member"), D({{"members", A({T("junk"), member_by_user_id})}}), allowed()},
      {"signers when no members", P::role("member"), D({{"signers", A({member_by_user_id})}}), allowed()},
      {"require from signers", P::require("edit"), D({{"signers", A({grants})}}), allowed()},
      {"permission false", P::require("post"), D({{"members", A({grants})}}), refused()},
      {"permission as text", P::require("tag"), D({{"members", A({grants})}}), refused()},
      {"members not an array hides signers", P::role("member"),
       D({{"members", M({})}, {"signers", A({member_by_user_id})}}), refused("No members/signers array for role check")},
      {"members wins over signers", P::role("member"), D({{"members", A({})}, {"signers", A({member_by_user_id})}}),
       refused()},
      {"member without uid", P::role("admin"), D({{"members", A({M({{"role", T("admin")}, {"uid", T("x")}})})}}),
       refused()},
  };
  for (const auto &c : cases) EXPECT_EQ(decide(c.permission, c.doc), c.want) << c.what;
}

// A member that cannot be evaluated neither ends the search nor leaves a trace: P::field("gone")
// refuses with a message on its own, but inside AnyOf the result is a plain refusal, or an
// allowance if another member admits the writer.
TEST(PermissionEvaluation, AnyOfCollectsAndIgnoresMessages) {
  const Document doc = D({{"owner", B(W)}, {"title", T("x")}});
  const struct {
    const char *what;
    Permission permission;
    PermissionDecision want;
  } cases[] = {
      {"none and missing field", P::any_of_list({P::no_one(), P::field("gone")}), refused()},
      {"missing field then anyone", P::any_of_list({P::field("gone"), P::anyone()}), allowed()},
      {"empty", P::any_of_list({}), refused()},
      {"text field then owner", P::any_of_list({P::field("title"), P::field("owner")}), allowed()},
      {"nested", P::any_of_list({P::any_of_list({P::uid_value(O)}), P::any_of_list({P::uid_value(W)})}), allowed()},
      {"parent field without parent is ignored", P::any_of_list({P::parent_field("owner")}), refused()},
  };
  for (const auto &c : cases) EXPECT_EQ(decide(c.permission, doc), c.want) << c.what;
}

// The only admitting rule lies under 3000 AnyOf levels, each with a refusing member first, so the
// evaluation has to reach the bottom without exhausting the stack.
TEST(PermissionEvaluation, DeeplyNestedAnyOf) {
  Permission p = P::uid_value(W);
  for (int i = 0; i < 3000; ++i) {
    std::vector<Permission> members;
    members.push_back(P::no_one());
    // Moved in before p is reassigned below; a braced initializer list would copy the nested
    // permission on each round instead.
    members.push_back(std::move(p));
    p = P::any_of_list(std::move(members));
  }
  EXPECT_EQ(decide(p, D({})), allowed());
}

TEST(PermissionEvaluation, UidListMayRepeatAndBeEmpty) {
  PermissionRequest req = permission_request(W, std::nullopt, D({{"l", A({B(W), B(W)})}}), std::nullopt, false, true);
  // At this stage the result is the uids the rule yields, not yet a verdict on the writer:
  // duplicates stay, W twice here, and an empty list is a valid outcome without a message.
  EXPECT_EQ(check_builtin_permission(P::field("l"), req), (PermissionResult{std::nullopt, PermissionOutcome::of({W, W})}));
  EXPECT_EQ(check_builtin_permission(P::uid_list({}), req), (PermissionResult{std::nullopt, PermissionOutcome::of({})}));
}

namespace {

// Answers for Role("magic") and for Anyone (with a message), no opinion otherwise; records asks.
class ScriptedResolver : public PermissionResolver {
 public:
  rt::Task<std::optional<PermissionResult>> resolve(const Permission &p, const PermissionRequest &) override {
    {
      // The guard's own block ends before the co_return, so the mutex is held only while the
      // question is recorded, including those left without an opinion.
      std::lock_guard<std::mutex> l(m_);
      asked.push_back(describe(p));
    }
    if (p == P::role("magic")) co_return PermissionResult{std::nullopt, PermissionOutcome::allow()};
    // An allowing outcome together with a message: the message prevails, and the decision becomes
    // a refusal carrying it.
    if (p == P::anyone()) co_return PermissionResult{"resolver says no", PermissionOutcome::allow()};
    // No opinion is not a refusal: the built-in rules take over, or, for an AnyOf, its members are
    // put to the resolver one by one.
    co_return std::nullopt;
  }
  std::vector<std::string> asked;

 private:
  std::mutex m_;
};

}  // namespace

TEST(PermissionEvaluation, ResolverIsAskedFirstAndForEveryAnyOfMember) {
  auto resolver = std::make_shared<ScriptedResolver>();
  const Document doc = D({{"owner", B(W)}});
  // No members list, yet the resolver admits the role.
  EXPECT_EQ(decide(P::any_of_list({P::no_one(), P::role("magic")}), doc, {}, W, resolver), allowed());
  // The AnyOf is offered whole, then its members in order; the admitting one stands last, so each
  // is asked. This check must precede the further decide calls, since asked keeps growing.
  EXPECT_EQ(resolver->asked, (std::vector<std::string>{"AnyOf[NoOne, Role(magic)]", "NoOne", "Role(magic)"}));
  // Its answer is used unchanged, message included, whatever the variant.
  EXPECT_EQ(decide(P::anyone(), doc, {}, W, resolver), refused("resolver says no"));
  // No opinion: the built-in rules decide.
  EXPECT_EQ(decide(P::field("owner"), doc, {}, W, resolver), allowed());
}

// check_builtin_permission takes single rules only; an AnyOf has to be expanded by the resolving
// function first, and passing one here, even empty, aborts the process. EXPECT_DEATH runs the call
// in a child process and matches the text against its stderr.
TEST(PermissionEvaluationDeathTest, AnyOfIsNotBuiltIn) {
  PermissionRequest req = permission_request(W, std::nullopt, D({}), std::nullopt, false, false);
  EXPECT_DEATH((void)check_builtin_permission(P::any_of_list({}), req), "OR is handled by resolve_permission");
}

}  // namespace permission_test
