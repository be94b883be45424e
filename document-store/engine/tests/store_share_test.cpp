// Which documents a peer may see, on real files: share entries, group membership keys from live
// and trashed groups, inheritance through parents, the resolver as last resort, snapshots.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "document-store/engine/share.hpp"
#include "document-store/engine/tests/support/store_fixture.hpp"
#include "document-store/persistence/tests/support/forwarding_persistence.hpp"

namespace store_share_test {

using namespace vorn;
using namespace vorn::testing;

namespace {

// OWNER to TWICE are listed in the live group and EXMEMBER in the trashed one, while OTHER, AUTHOR
// and NEWBIE are in neither. OTHER is 0x7c because its hex has a letter: the uppercase test needs
// an id whose "7C" differs from "7c".
const Bytes OWNER(32, 0x01), ADMIN(32, 0x02), MEMBER(32, 0x03), GUEST(32, 0x04), ROLELESS(32, 0x05),
    TWICE(32, 0x06), OTHER(32, 0x7c), AUTHOR(32, 0x08), EXMEMBER(32, 0x09), NEWBIE(32, 0x0a);
// A single byte, unlike the 32-byte ids, so it cannot be mistaken for one of them.
const Bytes ANYONE{'*'};

// An invented address that is not derived from any content, which lets a test choose where a
// document lives and what it points to.
Hash key(uint8_t n) {
  Hash h;
  h.bytes.fill(n);
  return h;
}
std::string hex(const Bytes &b) { return to_hex(b); }

// The application's resolver, answering what the test sets and remembering what it was asked.
class CountingResolver final : public ShareResolver {
 public:
  bool answer = false;
  int calls = 0;
  // This field and the next three hold the arguments of the latest call and are not cleared
  // between cases. Read them only after checking that calls shows a fresh call.
  std::optional<CborItem> share;
  Bytes requester;
  Hash hash;
  Document doc;

  rt::Task<bool> is_shared_with(std::optional<CborItem> s, Bytes r, Hash h, Document d) override {
    ++calls;
    share = std::move(s);
    requester = std::move(r);
    hash = h;
    doc = std::move(d);
    co_return answer;
  }
};

// Without a role the "role" key is absent altogether, rather than present and empty.
CborItem member(const Bytes &id, std::optional<std::string> role) {
  std::vector<std::pair<std::string, CborItem>> e{{"id", B(id)}};
  if (role) e.push_back({"role", T(*role)});
  return M(std::move(e));
}

// Groups list members as {"id", "role"} maps; the roles are the default three.
TypeSchema group_schema() {
  TypeSchema group;
  group.name = "group";
  // The two keys set below tell the store where in each member map to find the id and the role. A
  // schema without them would not say who belongs to the group.
  FieldSpec members = FieldSpec::array_of(FieldSpec::of(FieldKind::Object));
  members.member_id_key = "id";
  members.member_role_key = "role";
  group.fields["members"] = field(members);
  return group;
}

class Share : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    ASSERT_TRUE(store().register_type(group_schema()).ok());

    // ADMIN's id is hex text where the others are bytes, and both forms must be recognised. TWICE
    // appears as member first and owner second, to settle which entry counts.
    put(live_group_, group_doc({member(OWNER, "owner"),
                                M({{"id", T(hex(ADMIN))}, {"role", T("admin")}}),  // id as hex text
                                member(MEMBER, "member"), member(GUEST, "guest"), member(ROLELESS, std::nullopt),
                                member(TWICE, "member"), member(TWICE, "owner")}));
    put(trashed_group_, group_doc({member(EXMEMBER, "member")}));
    // The group is moved straight to the trash under an invented group hash, without a deletion
    // being logged first.
    auto moved = rt::block_on(store().trash_subtree(trashed_group_, key(0xee), OWNER, 5));
    ASSERT_TRUE(moved.ok()) << moved.error().to_string();
    ASSERT_EQ(moved->roots, std::vector<Hash>{trashed_group_});
  }

  static Document group_doc(CborArray members) {
    return D({{"_type", T("group")}, {"members", A(std::move(members))}});
  }

  // Writes to storage directly, past the store's create, so the test picks the hash. Two documents
  // that name each other as parent could not be built if their hashes came from their content.
  // Putting to a used hash replaces the document, which the snapshot test relies on.
  void put(const Hash &h, const Document &doc) {
    auto r = rt::block_on(db_->put_document(h, StoredDocument{doc, LUID, std::nullopt}));
    ASSERT_TRUE(r.ok()) << r.error().to_string();
  }

  // Captures the requester's keys and the resolver at this moment. After a failure the test goes
  // on with an empty context.
  ShareContext context(const Bytes &requester) {
    auto ctx = rt::block_on(shared_documents(store(), requester));
    EXPECT_TRUE(ctx.ok()) << ctx.error().to_string();
    return ctx.ok() ? std::move(*ctx) : ShareContext{};
  }

  bool visible(const ShareContext &ctx, const Bytes &requester, const Hash &h, const Document &doc) {
    return rt::block_on(is_visible_to(requester, h, doc, ctx));
  }

  // With a role this gives "group_<hex>:owner", and with an empty role just "group_<hex>" without
  // the colon. The two are different keys, and neither stands in for the other.
  std::string group_key(const Hash &group, const std::string &role) {
    return "group_" + group.to_hex() + (role.empty() ? "" : ":" + role);
  }
  Document with_tokens(std::vector<std::string> tokens) {
    CborArray items;
    for (auto &t : tokens) items.push_back(T(t));
    return D({{"_type", T("post")}, {"share", M({{"tokens", A(std::move(items))}})}});
  }

  const Bytes LUID = Bytes(32, 0x4c);
  const Hash live_group_ = key(0xa1), trashed_group_ = key(0xa2);
};

}  // namespace

TEST_F(Share, VisibilityByShareEntryMembershipParentsAndResolver) {
  auto resolver = std::make_shared<CountingResolver>();
  // Set before any context is built, because a context keeps the resolver it found at that time.
  store().set_share_resolver(resolver);

  const Document plain = D({{"_type", T("post")}, {"title", T("t")}});
  const Document authored = D({{"uid", B(AUTHOR)}, {"title", T("t")}});
  const Document users_map = D({{"share", M({{"users", M({{hex(OTHER), CborItem::boolean(true)}})}})}});
  // The same user as in users_map, but as a list element. Only the map form grants, so this one
  // must fall through to the resolver.
  const Document users_array = D({{"share", M({{"users", A({T(hex(OTHER))})}})}});
  std::string upper = hex(OTHER);
  for (auto &c : upper) c = static_cast<char>(toupper(c));
  const Document users_upper = D({{"share", M({{"users", M({{upper, CborItem::boolean(true)}})}})}});
  // The unrelated "x" comes first, so a check that looked at the first token alone would miss the
  // owner key.
  const Document owners_only = with_tokens({"x", group_key(live_group_, "owner")});
  const Document members_too = with_tokens({group_key(live_group_, "member")});
  const Document roleless_key = with_tokens({group_key(live_group_, "")});
  const Document from_trash = with_tokens({group_key(trashed_group_, "member")});

  // A chain up to a public ancestor, one cut by an ancestor without "ref", loops, a short parent
  // and a public parent that sits in the trash.
  const CborItem by_parent = M({{"ref", T("parent")}});
  // The "ref" entry is what lets a document take its visibility from its parent. With inherit
  // false there is a parent but no such entry.
  auto child = [&](const Hash &parent, bool inherit) {
    std::vector<std::pair<std::string, CborItem>> e{{"parent", parent.to_cbor()}};
    if (inherit) e.push_back({"share", by_parent});
    return D(std::move(e));
  };
  const Hash top = key(0xb1), mid = key(0xb2), low = key(0xb3), cut_mid = key(0xb4), cut_low = key(0xb5);
  // The full chain runs low, mid, top, where top is public. A document under low therefore has to
  // climb three steps to be seen.
  put(top, D({{"share", M({{"public", CborItem::boolean(true)}})}}));
  put(mid, child(top, true));
  put(low, child(mid, true));
  // Its parent is public, but without "ref" the climb stops here, so cut_low and anything below it
  // gain nothing from top.
  put(cut_mid, child(top, false));
  put(cut_low, child(cut_mid, true));
  const Hash self = key(0xc1), loop_a = key(0xc2), loop_b = key(0xc3);
  // Each names the other as parent, so a climb that did not notice the repeat would never end.
  put(loop_a, child(loop_b, true));
  put(loop_b, child(loop_a, true));
  // Sixteen bytes that equal the first half of top's hash. A lookup that padded or matched by
  // prefix would find the public document and wrongly grant access.
  Document short_parent = D({{"parent", B(Bytes(16, 0xb1))}, {"share", by_parent}});
  const Hash gone = key(0xd1);
  // Public and then trashed. Unlike a trashed group, which still grants its keys, a trashed parent
  // passes nothing on.
  put(gone, D({{"share", M({{"public", CborItem::boolean(true)}})}}));
  ASSERT_TRUE(rt::block_on(store().trash_subtree(gone, key(0xef), OWNER, 6)).ok());

  struct Case {
    const char *name;
    Hash hash;
    Document doc;
    Bytes requester;
    bool answer;  // the resolver's
    bool visible;
    int calls;
  };
  // Nothing is stored under this hash. The document is handed to the check directly, and one case
  // uses the hash itself as the requester.
  const Hash h = key(0x77);
  // A role reaches its own key and those of lower roles, so an admin passes a member key but not
  // an owner key. A role outside the three, such as guest, passes as the lowest one. A member
  // without a role holds only the bare group key, and for TWICE the first entry counts. A "public"
  // entry grants even when its value is false. The resolver is asked once when nothing grants, and
  // not at all otherwise.
  const std::vector<Case> cases = {
      {"author", h, authored, AUTHOR, false, true, 0},
      {"not the author", h, authored, OTHER, false, false, 1},
      {"wildcard", h, plain, ANYONE, false, true, 0},
      {"requester is the hash", h, plain, h.to_bytes(), false, true, 0},
      {"public false", h, D({{"share", M({{"public", CborItem::boolean(false)}})}}), OTHER, false, true, 0},
      {"users map", h, users_map, OTHER, false, true, 0},
      {"users map, someone else", h, users_map, MEMBER, false, false, 1},
      {"users array", h, users_array, OTHER, false, false, 1},
      {"users uppercase key", h, users_upper, OTHER, false, false, 1},
      {"owner key, owner", h, owners_only, OWNER, false, true, 0},
      {"owner key, admin", h, owners_only, ADMIN, false, false, 1},
      {"owner key, member", h, owners_only, MEMBER, false, false, 1},
      {"owner key, guest", h, owners_only, GUEST, false, false, 1},
      {"owner key, role-less", h, owners_only, ROLELESS, false, false, 1},
      {"owner key, listed as member then owner", h, owners_only, TWICE, false, false, 1},
      {"member key, owner", h, members_too, OWNER, false, true, 0},
      {"member key, admin", h, members_too, ADMIN, false, true, 0},
      {"member key, member", h, members_too, MEMBER, false, true, 0},
      {"member key, guest", h, members_too, GUEST, false, true, 0},
      {"member key, role-less", h, members_too, ROLELESS, false, false, 1},
      {"member key, listed twice", h, members_too, TWICE, false, true, 0},
      {"member key, outsider", h, members_too, OTHER, false, false, 1},
      {"role-less key, role-less", h, roleless_key, ROLELESS, false, true, 0},
      {"role-less key, owner", h, roleless_key, OWNER, false, false, 1},
      {"the group itself, member", live_group_, group_doc({member(MEMBER, "member")}), MEMBER, false, true, 0},
      {"trashed group still grants", h, from_trash, EXMEMBER, false, true, 0},
      {"trashed group, outsider", h, from_trash, OTHER, false, false, 1},
      {"chain to a public ancestor", key(0xb6), child(low, true), OTHER, false, true, 0},
      {"chain cut by an ancestor without ref", key(0xb7), child(cut_low, true), OTHER, false, false, 1},
      {"no ref, public parent", key(0xb8), child(top, false), OTHER, false, false, 1},
      {"its own parent", self, child(self, true), OTHER, false, false, 1},
      {"two-document loop", loop_a, child(loop_b, true), OTHER, false, false, 1},
      {"16-byte parent", h, short_parent, OTHER, false, false, 1},
      {"trashed public parent", key(0xd2), child(gone, true), OTHER, false, false, 1},
      {"no grant, resolver yes", h, plain, OTHER, true, true, 1},
      {"no grant, resolver no", h, plain, OTHER, false, false, 1},
      {"grant, resolver yes", h, authored, AUTHOR, true, true, 0},
  };
  for (const auto &c : cases) {
    resolver->answer = c.answer;
    resolver->calls = 0;
    // Built anew for each case, since the keys in it belong to that requester.
    const ShareContext ctx = context(c.requester);
    EXPECT_EQ(visible(ctx, c.requester, c.hash, c.doc), c.visible) << c.name;
    EXPECT_EQ(resolver->calls, c.calls) << c.name;
    // If no call was expected or none came, the recorded arguments would be those of an earlier
    // case, so they are not compared.
    if (c.calls != 1 || resolver->calls != 1) continue;
    // Always about the document asked for, never about a parent.
    const CborItem *share = get_field(c.doc, "share");
    // A document without "share" must reach the resolver as an empty optional, so that it can be
    // told apart from one with an empty share map.
    EXPECT_EQ(resolver->share.has_value(), share != nullptr) << c.name;
    if (share && resolver->share) {
      EXPECT_EQ(*resolver->share, *share) << c.name;
    }
    EXPECT_EQ(resolver->requester, c.requester) << c.name;
    EXPECT_EQ(resolver->hash, c.hash) << c.name;
    EXPECT_EQ(resolver->doc, c.doc) << c.name;
  }
}

TEST_F(Share, ContextHoldsTheRequestersKeysFromLiveAndTrashedGroups) {
  // Makes ADMIN an admin in one group and a plain member in another, so the role has to be judged
  // per group.
  put(key(0xa3), group_doc({member(ADMIN, "member")}));
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  const auto admin = context(ADMIN).tokens;
  // Stops here on an empty list, because calling front() on it would be undefined.
  ASSERT_FALSE(admin.empty());
  // The user's own key comes first and is checked before sorting. The order between groups is not
  // fixed, so the rest is compared sorted.
  EXPECT_EQ(admin.front(), "user_" + hex(ADMIN));
  EXPECT_EQ(sorted(admin), sorted({"user_" + hex(ADMIN), group_key(live_group_, "admin"),
                                   group_key(live_group_, "member"), group_key(key(0xa3), "member")}));
  // One group gives one key, so here the exact order can be compared.
  EXPECT_EQ(context(EXMEMBER).tokens,
            (std::vector<std::string>{"user_" + hex(EXMEMBER), group_key(trashed_group_, "member")}));
  EXPECT_EQ(context(OTHER).tokens, std::vector<std::string>{"user_" + hex(OTHER)});
}

// Calls the key function directly, with no store or files involved.
TEST(MemberShareKeys, ARoleHoldsItsOwnKeyAndEveryLaterOne) {
  const Hash g = key(0x42);
  const std::string base = "group_" + g.to_hex();
  const std::vector<std::string> roles = {"owner", "admin", "member"};
  struct Case {
    std::optional<std::string> role;
    std::vector<std::string> roles;
    std::vector<std::string> want;
  };
  // The roles run from highest to lowest. "admin" is second of three and gives two keys. "guest"
  // is not in the list and gets the last role's key. With no role, or with an empty list of roles,
  // what remains is the bare group key.
  const std::vector<Case> cases = {
      {"owner", roles, {base + ":owner", base + ":admin", base + ":member"}},
      {"admin", roles, {base + ":admin", base + ":member"}},
      {"member", roles, {base + ":member"}},
      {"guest", roles, {base + ":member"}},
      {std::nullopt, roles, {base}},
      {"owner", {}, {base}},
  };
  for (const auto &c : cases)
    EXPECT_EQ(member_share_keys(c.role, "group", g, c.roles), c.want) << c.role.value_or("(none)") << " of "
                                                                       << c.roles.size();
}

TEST_F(Share, AContextIsASnapshotOfMembershipAndResolver) {
  const Document for_members = with_tokens({group_key(live_group_, "member")});
  const Document plain = D({{"title", T("t")}});
  const Hash h = key(0x77);
  // Taken while NEWBIE is in no group and no resolver is set. Moving it below the next steps would
  // defeat the test.
  const ShareContext before = context(NEWBIE);

  // Replaces the stored group, now with NEWBIE as a member.
  put(live_group_, group_doc({member(OWNER, "owner"), member(NEWBIE, "member")}));
  auto resolver = std::make_shared<CountingResolver>();
  resolver->answer = true;
  store().set_share_resolver(resolver);

  EXPECT_FALSE(visible(before, NEWBIE, h, for_members));
  // The store has a resolver by now that would say yes, but the older context does not know it, so
  // the call count stays at zero.
  EXPECT_FALSE(visible(before, NEWBIE, h, plain));
  EXPECT_EQ(resolver->calls, 0);

  const ShareContext after = context(NEWBIE);
  EXPECT_TRUE(visible(after, NEWBIE, h, for_members));
  // The new membership key grants access first, so the resolver is still not asked. The plain
  // document below has no share entry and does reach it.
  EXPECT_EQ(resolver->calls, 0);
  EXPECT_TRUE(visible(after, NEWBIE, h, plain));
  EXPECT_EQ(resolver->calls, 1);
}

namespace {

// The store's storage, failing one of the reads a context is built from.
class FailingReads final : public ForwardingPersistence {
 public:
  // Live groups are read with one of these calls and trashed groups with the other, so a context
  // depends on both.
  enum class Op { QueryDocuments, ListTrash };
  FailingReads(std::shared_ptr<Persistence> inner, Op op) : ForwardingPersistence(std::move(inner)), op_(op) {}

  rt::Task<PersistResult<QueryRows>> query_documents(std::vector<FilterPredicate> p) override {
    // Returns the failing task without touching the inner storage. Whichever read is not selected
    // is passed on unchanged.
    if (op_ == Op::QueryDocuments) return refused<QueryRows>();
    return in_->query_documents(std::move(p));
  }
  rt::Task<PersistResult<std::vector<TrashEntry>>> list_trash() override {
    if (op_ == Op::ListTrash) return refused<std::vector<TrashEntry>>();
    return in_->list_trash();
  }

 private:
  // A template because the two reads yield different types while failing with the same error.
  template <class T>
  static rt::Task<PersistResult<T>> refused() {
    co_return fail(PersistenceError::backend("sqlite: disk I/O error"));
  }
  Op op_;
};

}  // namespace

TEST_F(Share, AFailingReadGivesNoContext) {
  for (auto op : {FailingReads::Op::QueryDocuments, FailingReads::Op::ListTrash}) {
    // A second store over the same files, so the fixture's groups are there to be read and the
    // injected failure is the one thing that differs.
    DocumentStore failing = DocumentStore::create(std::make_shared<FailingReads>(db_, op));
    ASSERT_TRUE(failing.register_type(group_schema()).ok());
    auto ctx = rt::block_on(shared_documents(failing, MEMBER));
    // A failed read must surface as an error. A context built from half of the groups would look
    // valid while silently lacking keys.
    ASSERT_FALSE(ctx.ok());
    EXPECT_EQ(ctx.error().kind(), StoreError::Kind::Persistence);
    // The storage error arrives unchanged inside the store's error, so a caller can still see the
    // cause.
    EXPECT_EQ(ctx.error().persistence(), PersistenceError::backend("sqlite: disk I/O error"));
  }
}

namespace {

// An application that keeps the members of "external" groups itself: NEWBIE as their admin.
class ExternalMembers final : public MemberProvider {
 public:
  std::optional<std::vector<ListId>> members(const Document &doc, const std::string &) override {
    // An empty optional means there is no list for this group, and the members in the document are
    // then used.
    if (!get_field(doc, "external")) return std::nullopt;
    // The id is given as hex text, the other form in which a member can be listed.
    return std::vector<ListId>{{hex(NEWBIE), std::string("admin")}};
  }
  std::vector<std::string> share_keys(const Document &, const Hash &, const std::optional<std::string> &,
                                      const std::vector<std::string> &) override {
    // No additional keys are offered, and the test below still expects those that follow from the
    // member's role.
    return {};
  }
};

}  // namespace

TEST_F(Share, AMemberProvidersListReplacesTheDocumentsOwn) {
  const Hash external = key(0xa4);
  // The document itself lists OWNER, whom the provider does not name. This shows whether the two
  // lists are merged or one replaces the other.
  put(external,
      D({{"_type", T("group")}, {"external", CborItem::boolean(true)}, {"members", A({member(OWNER, "owner")})}}));
  store().set_member_provider(std::make_shared<ExternalMembers>());
  // As admin, NEWBIE gets the admin key and the member key below it, though the document never
  // mentions NEWBIE.
  EXPECT_EQ(context(NEWBIE).tokens, (std::vector<std::string>{"user_" + hex(NEWBIE), group_key(external, "admin"),
                                                              group_key(external, "member")}));
  // Groups it has no list for are read as they stand.
  EXPECT_EQ(context(OWNER).tokens, (std::vector<std::string>{"user_" + hex(OWNER), group_key(live_group_, "owner"),
                                                             group_key(live_group_, "admin"),
                                                             group_key(live_group_, "member")}));
}

// A change too big for the one sync reply a peer fetches it in is refused when made, as long as
// anyone but the owner may see the document; one only its owner sees is stored whatever its size.
class ChangeSize : public StoreFixture {};

TEST_F(ChangeSize, AChangeTooBigForAPeerIsRefusedOnlyWhenTheDocumentIsShared) {
  store().set_enforce_write_rules(false);
  const Bytes owner(32, 0x01);
  // The body alone is over the limit by 1024 bytes, so the outcome does not hang on how much the
  // rest of the change adds.
  const std::string big(MAX_SHARED_CHANGE_BYTES + 1024, 'x');
  const auto share_of = [&](const Bytes &who) { return M({{"users", M({{to_hex(who), CborItem::boolean(true)}})}}); };
  const auto doc = [&](std::optional<CborItem> share, const std::string &body) {
    std::vector<std::pair<std::string, CborItem>> f{{"uid", B(owner)}, {"body", T(body)}};
    if (share) f.push_back({"share", *share});
    return D(std::move(f));
  };
  const auto set = [&](const Hash &h, const std::string &key, CborItem v) {
    // The edit is found by hash alone, starting from an empty filter, and its update passes
    // through the same parsing as one received as CBOR.
    return rt::block_on(store().edit_document(owner, filter_push_hash({}, h), *parse_update(M({{"$set", M({{key, v}})}}))));
  };
  // Besides the kind, the message must state the limit, so that whoever made the change learns how
  // small it has to be.
  const auto refused = [](const StoreError &e) {
    const std::string text = e.to_string();
    return e.kind() == StoreError::Kind::TooLarge && text.find(std::to_string(MAX_SHARED_CHANGE_BYTES)) != std::string::npos;
  };
  // Edits and saves go through one check: two of the shapes try them.
  struct Case {
    const char *name;
    std::optional<CborItem> share;
    // Doubles as the expected outcome: an oversized change must be refused exactly when this is
    // true.
    bool shared;
    bool edits;
  } cases[] = {
      {"private", std::nullopt, false, true},
      {"shared with nobody", M({{"users", M({})}}), false, false},
      {"shared with another", share_of(Bytes(32, 0x02)), true, true},
      {"public", M({{"public", CborItem::boolean(true)}}), true, false},
      // Discover serves "users" by key, whatever the value, and both of these to the owner's
      // other devices.
      {"users naming another with false", M({{"users", M({{to_hex(Bytes(32, 0x02)), CborItem::boolean(false)}})}}),
       true, false},
      {"shared with its owner's devices by users", share_of(owner), true, false},
      {"shared with its owner's devices by self", M({{"self", CborItem::boolean(true)}}), true, false},
      {"visible where its parent is", M({{"ref", T("parent")}}), true, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto made = create(doc(c.share, big), "note");
    // Creation is tried with the big body at once, for every shape in the table.
    EXPECT_EQ(!made, c.shared);
    if (!made) {
      const std::string text = made.error().to_string();
      EXPECT_TRUE(refused(made.error())) << text;
      EXPECT_EQ(text.rfind("change of ", 0), 0u) << text;
      // The prefix "change of " is 10 characters long, so the number starts at position 10. It
      // must exceed the body's length because the change also contains the other fields.
      EXPECT_GT(std::stoull(text.substr(10)), big.size()) << "names its size: " << text;
    }
    if (!c.edits) continue;
    // Starts small with the same share, so this creation passes and the oversized change is the
    // edit or the save that follows.
    auto small = create(doc(c.share, "small"), "note");
    ASSERT_TRUE(small.ok()) << small.error().to_string();
    auto edited = set(*small, "body", T(big));
    EXPECT_EQ(!edited, c.shared);
    if (!edited) {
      EXPECT_TRUE(refused(edited.error())) << edited.error().to_string();
    }
    // For the private shape the edit above has already stored the big body. Saving the same text
    // again would change nothing, so the added "y" makes it a real edit.
    auto saved = rt::block_on(store().save_document(owner, *small, doc(c.share, big + "y")));
    EXPECT_EQ(!saved, c.shared);
    if (!saved) {
      EXPECT_TRUE(refused(saved.error())) << saved.error().to_string();
    }
  }
  // Sharing a private document whose log holds a change too big for a peer is refused, naming
  // what blocks it, also once the big field is gone: peers fetch the whole log.
  auto kept = create(doc(std::nullopt, big), "note");
  ASSERT_TRUE(kept.ok()) << kept.error().to_string();
  // The document itself is now small, but the oversized first entry is still in its log.
  ASSERT_TRUE(set(*kept, "body", T("small now")).ok());
  auto shared = set(*kept, "share", share_of(Bytes(32, 0x02)));
  ASSERT_FALSE(shared.ok());
  EXPECT_TRUE(refused(shared.error())) << shared.error().to_string();
  // Worded differently from the refusal of a big edit, because the change being made here is small
  // and the obstacle lies in the history.
  EXPECT_EQ(shared.error().to_string().rfind("cannot share the document: its log holds a change of ", 0), 0u)
      << shared.error().to_string();
  // A further private edit still goes through, so the refused sharing did not leave the document
  // shared or locked.
  EXPECT_TRUE(set(*kept, "title", T("still private")).ok());
}

// A change of exactly the limit reaches peers; one byte more does not.
TEST_F(ChangeSize, AChangeOfExactlyTheLimitIsTaken) {
  store().set_enforce_write_rules(false);
  const Bytes owner(32, 0x01);
  const auto doc = [&](size_t body) {
    // Type and time are fixed here, so two documents built by this helper differ in the length of
    // the body and nothing else.
    return D({{"uid", B(owner)}, {"_type", T("note")}, {"time", I(1'700'000'000'000)},
              {"body", T(std::string(body, 'x'))},
              {"share", M({{"public", CborItem::boolean(true)}})}});
  };
  // CBOR writes a text's length in a header that grows with it: one byte for an empty text, five
  // from 65536 bytes up. Measuring near the limit keeps the header the same width as in the final
  // document, so each added character adds exactly one byte.
  const size_t probe = MAX_SHARED_CHANGE_BYTES - 4096;
  // Adds the bytes still missing. If the other fields took 150 bytes, the probe would measure the
  // limit minus 3946, and the body would end up at the limit minus 150.
  const size_t exact = probe + (MAX_SHARED_CHANGE_BYTES - signing_bytes(doc(probe))->size());
  // Confirms the arithmetic before it is relied on. If the header changed width between the two
  // sizes, the test would stop here and not blame the store.
  ASSERT_EQ(signing_bytes(doc(exact))->size(), MAX_SHARED_CHANGE_BYTES);
  auto at_limit = create(doc(exact), "note");
  EXPECT_TRUE(at_limit.ok()) << at_limit.error().to_string();
  // One more character makes the change one byte too long, which pins the comparison: the limit
  // itself is still allowed.
  auto over = create(doc(exact + 1), "note");
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().kind(), StoreError::Kind::TooLarge) << over.error().to_string();
}

}  // namespace store_share_test
