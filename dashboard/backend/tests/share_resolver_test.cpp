// The share resolver over a recording core double: which of its four sources decides, that the
// rendered contacts spare the core a call, what an unreachable core leaves; and the store's own
// visibility check showing an identity document to its contact and not to a stranger.
#include <gtest/gtest.h>
#include <sodium.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "dashboard/backend/share_resolver.hpp"
#include "dashboard/backend/tests/support/mirror_fixture.hpp"
#include "document-store/engine/share.hpp"

namespace vorn::dashboard {
namespace share_resolver_test {

namespace {

using namespace vorn::test;

CborItem B(const Bytes &b) { return CborItem::bytes(b); }

// A "contact" document of owner naming contact (as given: bytes or hex text).
void add_contact(MirrorFixture &f, const Bytes &owner, CborItem contact) {
  Document doc(CborMap{{T("uid"), B(owner)}, {T("contactUid"), std::move(contact)}, {T("name"), T("")}, {T("write"), M({{T("*"), T("uid")}})}});
  auto made = rt::block_on(f.b.services->store->create_document(std::move(doc), "contact", owner));
  ASSERT_TRUE(made) << made.error().to_string();
}

Document stored(MirrorFixture &f, const Bytes &hash) {
  auto doc = rt::block_on(f.b.services->store->get(*Hash::from_bytes(ByteView(hash))));
  EXPECT_TRUE(doc && *doc);
  return doc && *doc ? **doc : Document();
}

// The core double's contact lists: uid (hex) -> contact uids; others list none.
void answer_contacts(MirrorFixture &f, std::map<std::string, std::vector<Bytes>> lists) {
  f.recorder->answer("identity.contact.list", [lists](const CborItem &args) -> Result<CborItem, std::string> {
    CborArray out;
    if (args.is_array() && !args.as_array().empty() && args.as_array()[0].is_bytes()) {
      auto it = lists.find(hex(args.as_array()[0].as_bytes()));
      if (it != lists.end())
        for (const Bytes &uid : it->second) out.push_back(M({{T("uid"), B(uid)}, {T("name"), T("")}}));
    }
    return CborItem::array(std::move(out));
  });
}

bool resolve(MirrorFixture &f, const Bytes &requester, const Bytes &hash, Document doc) {
  auto resolver = f.b.services->store->share_resolver();
  EXPECT_TRUE(resolver) << "register_dashboard installs it beside a kernel";
  if (!resolver) return false;
  return rt::block_on(resolver->is_shared_with(std::nullopt, requester, *Hash::from_bytes(ByteView(hash)), std::move(doc)));
}

TEST(ShareResolver, EachSourceInTurnAndTheCoreOnlyWhenNeeded) {
  ASSERT_GE(sodium_init(), 0);
  MirrorFixture f;
  ASSERT_TRUE(f.start());

  struct Case {
    const char *what;
    // Given fresh own identities a and b: prepares the sources, returns the question's document
    // (none: a's identity document).
    std::function<std::optional<Document>(const Bytes &a, const Bytes &b)> setup;
    bool want;
    size_t want_core_calls;
  };
  const Case cases[] = {
      {"a contact document, even one naming the requester",
       [&](const Bytes &a, const Bytes &b) {
         answer_contacts(f, {{hex(a), {b}}});
         return Document(CborMap{{T("_type"), T("contact")}, {T("uid"), B(a)}, {T("contactUid"), B(b)}});
       },
       false, 0},
      {"no type at all", [&](const Bytes &, const Bytes &) { return Document(); }, false, 0},
      {"a's contact document names b as hex text",
       [&](const Bytes &a, const Bytes &b) {
         add_contact(f, a, T(hex(b)));
         return std::nullopt;
       },
       true, 0},
      {"a's contact document names b as bytes",
       [&](const Bytes &a, const Bytes &b) {
         add_contact(f, a, B(b));
         return std::nullopt;
       },
       true, 0},
      {"only b's contact document names a",
       [&](const Bytes &a, const Bytes &b) {
         add_contact(f, b, B(a));
         return std::nullopt;
       },
       true, 0},
      {"only the core's contacts of a hold b",
       [&](const Bytes &a, const Bytes &b) {
         answer_contacts(f, {{hex(a), {random_id(), b}}});
         return std::nullopt;
       },
       true, 1},
      {"only the core's contacts of b hold a",
       [&](const Bytes &a, const Bytes &b) {
         answer_contacts(f, {{hex(a), {random_id()}}, {hex(b), {a}}});
         return std::nullopt;
       },
       true, 2},
      {"nowhere, a's own contact document naming someone else",
       [&](const Bytes &a, const Bytes &) {
         add_contact(f, a, B(random_id()));
         answer_contacts(f, {});
         return std::nullopt;
       },
       false, 2},
  };
  for (const Case &c : cases) {
    const Bytes a = f.make_identity("A"), b = f.make_identity("B");
    std::optional<Document> doc = c.setup(a, b);
    f.recorder->clear();
    EXPECT_EQ(resolve(f, b, a, doc ? *doc : stored(f, a)), c.want) << c.what;
    EXPECT_EQ(f.recorder->count("identity.contact.list"), c.want_core_calls) << c.what;
    f.recorder->forget("identity.contact.list");
  }

  // With the core gone, the rendered contacts still answer.
  const Bytes a = f.make_identity("A"), b = f.make_identity("B"), c = f.make_identity("C");
  add_contact(f, a, B(b));
  f.recorder->stop();
  EXPECT_TRUE(resolve(f, b, a, stored(f, a)));
  EXPECT_FALSE(resolve(f, c, a, stored(f, a)));
}

TEST(ShareResolver, TheStoreShowsAnIdentityDocumentToItsContactOnly) {
  ASSERT_GE(sodium_init(), 0);
  MirrorFixture f;
  ASSERT_TRUE(f.start());
  const Bytes a = f.make_identity("A"), b = f.make_identity("B");
  add_contact(f, a, B(b));
  const Document doc = stored(f, a);
  ASSERT_EQ(*get_field(doc, "share"), M({{T("self"), CborItem::boolean(true)}}));

  for (const auto &[requester, want] : {std::pair{b, true}, std::pair{random_id(), false}}) {
    auto ctx = rt::block_on(shared_documents(*f.b.services->store, requester));
    ASSERT_TRUE(ctx) << ctx.error().to_string();
    EXPECT_EQ(rt::block_on(is_visible_to(requester, *Hash::from_bytes(ByteView(a)), doc, *ctx)), want);
  }
}

// The resolver shows an identity document to its contacts whatever its own share entry says,
// so a change too big for a reply is refused when made, whichever share the change leaves.
TEST(ShareResolver, AnIdentityChangeOverTheReplyCapIsRefusedWhenMade) {
  ASSERT_GE(sodium_init(), 0);
  MirrorFixture f;
  ASSERT_TRUE(f.start());
  const std::string big(3153920, 'x');
  struct Case {
    const char *share;
    std::function<void(Update &)> leave;
  };
  const Case cases[] = {
      {"kept", [](Update &) {}},
      {"self withdrawn", [](Update &u) { u.set["share"] = M({{T("self"), CborItem::boolean(false)}}); }},
      {"removed", [](Update &u) { u.unset.push_back("share"); }},
  };
  for (const Case &c : cases) {
    const Bytes a = f.make_identity("A");
    Update update;
    update.set["bio"] = T(big);
    c.leave(update);
    EditFilter filter{FilterPredicate::eq("hash", CborItem::bytes(a))};
    auto done = rt::block_on(f.b.services->store->edit_document(a, std::move(filter), std::move(update)));
    if (done) {
      ADD_FAILURE() << "share " << c.share << ": acknowledged";
      continue;
    }
    EXPECT_EQ(done.error().kind(), StoreError::Kind::TooLarge) << c.share << ": " << done.error().to_string();
    EXPECT_EQ(f.log_size(a), 1u) << c.share;
  }
}

}  // namespace
}  // namespace share_resolver_test
}  // namespace vorn::dashboard
