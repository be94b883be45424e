// The page's view of registered types: summaries, capability maps with absent options left
// out, write rules, and the answers to unknown types and malformed arguments.
#include <gtest/gtest.h>

#include "app-base/schema_endpoints.hpp"
#include "app-base/tests/support/endpoint_session.hpp"
#include "sdk/tests/support/rpc_test_util.hpp"

namespace vorn::appbase {
namespace schema_endpoints_test {

namespace {

using namespace vorn::testing;
using testing::EndpointSession;

// Builds sample schemas, registers them in an in-memory store and checks, through an in-process
// page session, what the schema requests answer. The fixture connects store and server before each
// test body runs; a test then registers its types and only afterwards asks for them. Expected
// answers are mostly spelled out as CBOR maps, while write rules are compared with the encoder's
// own output. Refusals are checked as complete error replies, including the request id.
LocalizedText en(const std::string &text) { return {{"en", text}}; }

// "contact": a label in two languages, a field with every display setting, a temporal list
// field with nothing else, and actions with and without their display settings.
TypeSchema contact_schema() {
  TypeSchema s;
  s.name = "contact";
  s.meta.label = {{"en", "Contact"}, {"de", "Kontakt"}};
  s.meta.icon = "person";
  FieldSpec name = FieldSpec::string();
  name.display = FieldDisplay{en("Name"), en("Who it is"), en("Ada"), "tag"};
  s.fields["name"] = FieldEntry{name, true};
  FieldSpec signers = FieldSpec::array_of_objects({});
  signers.temporal = TemporalSpec{"contact_signers", "signerId"};
  s.fields["signers"] = FieldEntry{signers, false};
  // No display and no temporal part, so this field must still be listed, as an empty map.
  s.fields["plain"] = FieldEntry{FieldSpec::number(), false};
  RuleDisplay danger;
  danger.label = en("Remove");
  danger.confirm = en("Sure?");
  danger.icon = "bin";
  danger.category = RuleCategory::Danger;
  // The permission takes no part in the expected capability map, which shows just the display
  // settings; it matters for schema.writeRules.
  s.write_rules.delete_ = ActionRuleSpec{danger, Permission::field("uid")};
  // Indexing creates the rule without display settings, so its action is expected to fall back to
  // the key as its label: {"en": "name"}.
  s.write_rules.fields["name"].allow = Permission::anyone();
  // The optional has to be filled before the next line can reach into it.
  s.share = ShareOptions{};
  s.share->license = ShareLicense::CcBy;
  return s;
}

// The label repeats the name, so a test can derive the expected meta from the type name alone.
TypeSchema bare_schema(const std::string &name) {
  TypeSchema s;
  s.name = name;
  s.meta.label = en(name);
  return s;
}

class SchemaEndpoints : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = rt::block_on(SqlitePersistence::open(":memory:"));
    // A fatal failure here keeps the test body from running, and db may be dereferenced only once
    // it has passed.
    ASSERT_TRUE(db.ok()) << db.error().to_string();
    store = std::make_shared<DocumentStore>(DocumentStore::create(*db));
    register_schema_endpoints(server, store);
  }
  // Must stay declared above page, whose initialiser opens a session on it; that session therefore
  // exists before SetUp registers the endpoints.
  RpcServer server = rpc_server_new();
  std::shared_ptr<DocumentStore> store;
  EndpointSession page{server};
};

TEST_F(SchemaEndpoints, CapabilitiesLeaveOutWhatATypeDoesNotDeclare) {
  ASSERT_TRUE(store->register_type(contact_schema()).ok());
  ASSERT_TRUE(store->register_type(bare_schema("bare")).ok());
  TypeSchema privately_shared = bare_schema("secret");
  // Here the sharing is private and refers to the parent, with no license, in contrast to contact,
  // which is expected under "public".
  privately_shared.share = ShareOptions{en("Only with you"), true, ShareRef::Parent, std::nullopt};
  ASSERT_TRUE(store->register_type(privately_shared).ok());

  const CborItem contact_meta = M({{"label", M({{"de", T("Kontakt")}, {"en", T("Contact")}})}, {"icon", T("person")}});
  // The surplus second argument is ignored: only the first one has to be a string.
  EXPECT_EQ(page.ok("schema.get", A({T("contact"), T("extra")})), M({{"type", T("contact")}, {"meta", contact_meta}}));

  const CborItem want = M({
      {"type", T("contact")},
      {"meta", contact_meta},
      {"fields", M({{"name", M({{"label", M({{"en", T("Name")}})},
                                {"description", M({{"en", T("Who it is")}})},
                                {"placeholder", M({{"en", T("Ada")}})},
                                {"icon", T("tag")}})},
                    {"plain", M({})},
                    {"signers", M({{"temporal", M({{"table", T("contact_signers")}, {"key", T("signerId")}})}})}})},
      {"actions", A({M({{"key", T("$delete")}, {"label", M({{"en", T("Remove")}})}, {"icon", T("bin")},
                        {"category", T("danger")}, {"confirm", M({{"en", T("Sure?")}})}}),
                     M({{"key", T("name")}, {"label", M({{"en", T("name")}})}})})},
      {"share", M({{"public", M({{"license", T("CC-BY")}})}})},
  });
  EXPECT_EQ(page.ok("schema.capabilities", A({T("contact")})), want);

  CborItem bare = page.ok("schema.capabilities", A({T("bare")}));
  ASSERT_TRUE(bare.is_map());
  // The four are type, meta, fields and actions; the last two stay even when the type declares
  // none.
  EXPECT_EQ(bare.as_map().size(), 4u) << "no share entry without share options";
  EXPECT_EQ(*bare.get("meta"), M({{"label", M({{"en", T("bare")}})}}));
  // The pointer from get leads into the temporary reply, which lives just until this statement
  // ends, so it must not be stored for later.
  EXPECT_EQ(*page.ok("schema.capabilities", A({T("secret")})).get("share"),
            M({{"ref", T("parent")}, {"private", CborItem::boolean(true)}, {"description", M({{"en", T("Only with you")}})}}));

  // Both sides rely on write_rules_to_cbor, so this shows that the endpoint returns the rules of
  // the right type, not that the encoding itself is correct.
  EXPECT_EQ(page.ok("schema.writeRules", A({T("contact")})), write_rules_to_cbor(contact_schema().write_rules));
}

TEST_F(SchemaEndpoints, ListsAndAllCapabilitiesNameTheSameTypes) {
  // With no types registered both requests succeed with an empty container. Across this test each
  // accepts null as well as an empty array, unlike the requests for one type.
  EXPECT_EQ(page.ok("schema.list", A({})), A({}));
  EXPECT_EQ(page.ok("schema.allCapabilities", CborItem::null()), M({}));

  for (const char *name : {"b", "a", "c"}) ASSERT_TRUE(store->register_type(bare_schema(name)).ok());
  CborItem list = page.ok("schema.list", CborItem::null());
  CborItem all = page.ok("schema.allCapabilities", A({}));
  std::vector<std::string> listed, keyed;
  for (const CborItem &e : list.as_array()) {
    listed.push_back(e.get("type")->as_text());
    EXPECT_EQ(*e.get("meta"), M({{"label", M({{"en", T(listed.back())}})}}));
  }
  for (const CborEntry &e : all.as_map()) {
    keyed.push_back(e.key.as_text());
    // Ties each entry to the single-type answer, so the two requests cannot drift apart in
    // content.
    EXPECT_EQ(e.value, page.ok("schema.capabilities", A({e.key})));
  }
  // The types went in as b, a, c; sorting both lists keeps the test from depending on the order of
  // the answers.
  std::sort(listed.begin(), listed.end());
  std::sort(keyed.begin(), keyed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(keyed, listed);
}

TEST_F(SchemaEndpoints, OneTypeOpsRefuseMalformedArgumentsAndUnknownTypes) {
  // One known type is present, so the 404 for "nope" comes from the lookup and not from an empty
  // store.
  ASSERT_TRUE(store->register_type(bare_schema("bare")).ok());
  struct Case {
    CborItem args;
    int64_t code;
    std::string msg;
  };
  // The first two rows fail on the container, the next two on its first element; only a
  // well-formed name gets as far as the 404.
  const std::vector<Case> cases = {
      {M({}), 400, "args must be array"},
      {CborItem::null(), 400, "args must be array"},
      {A({}), 400, "expected [type: string]"},
      {A({I(42)}), 400, "expected [type: string]"},
      {A({T("nope")}), 404, "Unknown document type: nope"},
  };
  for (const char *op : {"schema.get", "schema.capabilities", "schema.writeRules"})
    for (const Case &c : cases) {
      // send is used instead of call because the expected error must carry the id. Three
      // operations with five cases each use ids 1 to 15.
      const uint64_t id = page.send(op, c.args);
      EXPECT_EQ(page.final_reply(id), test::err(id, c.code, c.msg)) << op << " " << ::testing::PrintToString(c.args);
    }
}

}  // namespace
}  // namespace schema_endpoints_test
}  // namespace vorn::appbase
