// The store's type registry: registration and its refusals, type definitions built from
// schemas, share keys from member lists, signing intents and the document fetcher.
#include <gtest/gtest.h>

#include "document-store/engine/tests/support/store_fixture.hpp"

namespace store_types_test {

using namespace vorn;
using namespace vorn::testing;

namespace {

// Builds schemas and documents in memory, passes them to the store or to a free function, and
// compares whole results, so a wrong order or an extra element fails too. The Registry tests run
// on StoreFixture and register types before they query the registry or derive share keys from it.
// The type definition and intent tests call plain functions and need no store. This helper makes
// the array-of-objects spec whose id key, roles and role key the member cases vary.
FieldSpec members_field(std::optional<std::string> id_key, std::optional<std::vector<std::string>> roles = {},
                        std::optional<std::string> role_key = {}) {
  FieldSpec f = FieldSpec::array_of(FieldSpec::of(FieldKind::Object));
  f.member_id_key = std::move(id_key);
  f.roles = std::move(roles);
  f.member_role_key = std::move(role_key);
  return f;
}

// StoreFixture opens a new store in SetUp, so a name registered in one test is still free in the
// next.
class Registry : public StoreFixture {};

}  // namespace

TEST_F(Registry, SecondRegistrationOfANameChangesNothing) {
  ASSERT_TRUE(store().register_type(note_schema(), TimestampKey::named("made"), TimestampKey::omitted()).ok());
  // The second attempt differs from the first in its schema and in both timestamp keys, so
  // overwriting just one of them would show below.
  TypeSchema other = note_schema();
  other.fields["body"] = field(FieldSpec::string());
  auto again = store().register_type(other, TimestampKey::standard(), TimestampKey::standard());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind(), StoreError::Kind::TypeAlreadyRegistered);
  EXPECT_EQ(again.error().to_string(), "type 'note' is already registered");

  auto def = store().type_definition("note");
  ASSERT_TRUE(def);
  EXPECT_EQ(def->created_at, TimestampKey::named("made"));
  EXPECT_EQ(def->updated_at, TimestampKey::omitted());
  ASSERT_TRUE(store().schema_for_type("note"));
  EXPECT_EQ(*store().schema_for_type("note"), note_schema());
  EXPECT_EQ(store().list_schemas(), std::vector<std::string>{"note"});
}

TEST_F(Registry, EmptyRegistryListsNothing) {
  EXPECT_TRUE(store().list_schemas().empty());
  EXPECT_FALSE(store().type_definition("note"));
  EXPECT_FALSE(store().schema_for_type("note"));
}

// A schema that cannot compile stays registered, but its documents are refused instead of
// being accepted unchecked.
TEST_F(Registry, UncompilableSchemaRefusesItsDocuments) {
  TypeSchema bad;
  bad.name = "broken";
  // The group in this pattern is never closed, so it is not a valid regular expression and the
  // schema cannot compile.
  bad.fields["code"] = field(FieldSpec::string(std::nullopt, std::nullopt, std::string("(unclosed")));
  auto r = store().register_type(bad);
  ASSERT_FALSE(r.ok());
  ASSERT_EQ(r.error().kind(), StoreError::Kind::SchemaValidation);
  ASSERT_EQ(r.error().schema_errors().size(), 1u);
  // The error names the type here, not the offending field "code".
  EXPECT_EQ(r.error().schema_errors()[0].field, "broken");
  EXPECT_EQ(r.error().schema_errors()[0].error, "schema_compile");
  // rfind with position 0 tests for a prefix, which leaves the rest of the message free to vary.
  EXPECT_EQ(r.error().schema_errors()[0].message.rfind("failed to compile schema for 'broken'", 0), 0u);
  // A failed result does not mean the name is free: the definition is in place, and a second
  // attempt fails with a different kind.
  EXPECT_TRUE(store().type_definition("broken"));
  EXPECT_TRUE(store().schema_for_type("broken"));
  EXPECT_EQ(store().register_type(bad).error().kind(), StoreError::Kind::TypeAlreadyRegistered);

  // The snapshot covers both databases, so the refused create may add neither a row nor a rendered
  // table.
  auto before = all_counts();
  auto c = create(D({{"uid", B(Bytes(32, 1))}, {"code", T("anything")}}), "broken");
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().kind(), StoreError::Kind::SchemaValidation);
  EXPECT_EQ(c.error().schema_errors()[0].error, "schema_compile");
  EXPECT_EQ(all_counts(), before);
}

TEST(TypeDefinitionOf, TemporalFieldsAndMemberSettings) {
  struct Case {
    const char *name;
    std::vector<std::pair<std::string, FieldSpec>> fields;
    std::optional<MemberSettings> want;
  };
  const std::vector<std::string> defaults{"owner", "admin", "member"};
  // The first array field in name order decides alone. With "a" lacking an id key, "m" is not
  // tried and there are no settings; with "m" and "z" both usable, "m" wins. Missing roles and an
  // empty roles list are different inputs: only the missing one takes the defaults.
  std::vector<Case> cases = {
      {"first array has no id key, a later one does",
       {{"a", FieldSpec::array_of(FieldSpec::string())}, {"m", members_field("id")}},
       std::nullopt},
      {"id key without roles takes the default roles", {{"m", members_field("id")}}, MemberSettings{"m", "id", defaults, {}}},
      {"an empty roles list stays empty", {{"m", members_field("id", std::vector<std::string>{})}},
       MemberSettings{"m", "id", {}, {}}},
      {"roles and role key as declared",
       {{"m", members_field("uid", std::vector<std::string>{"editor", "viewer"}, std::string("role"))},
        {"z", members_field("other")}},
       MemberSettings{"m", "uid", {"editor", "viewer"}, std::string("role")}},
      {"no array field", {{"t", FieldSpec::string()}}, std::nullopt},
  };
  for (const auto &c : cases) {
    TypeSchema s;
    s.name = "t";
    for (const auto &[n, f] : c.fields) s.fields[n] = field(f);
    EXPECT_EQ(build_type_definition(s, {}, {}).members, c.want) << c.name;
  }

  TypeSchema s;
  s.name = "identity";
  FieldSpec signers = FieldSpec::array_of(FieldSpec::of(FieldKind::Object));
  // Both strings of the spec come back in the TemporalField, behind the name of the field that
  // carried them.
  signers.temporal = TemporalSpec{"identity_signers", "signerId"};
  FieldSpec devices = FieldSpec::array_of(FieldSpec::of(FieldKind::Object));
  devices.temporal = TemporalSpec{"identity_devices", "deviceId"};
  s.fields["signers"] = field(signers);
  s.fields["devices"] = field(devices);
  s.fields["name"] = field(FieldSpec::string());
  // "signers" was added first, yet "devices" is expected first, because the result follows field
  // names. The plain "name" field yields no entry.
  EXPECT_EQ(build_type_definition(s, {}, {}).temporal_fields,
            (std::vector<TemporalField>{{"devices", "identity_devices", "deviceId"},
                                        {"signers", "identity_signers", "signerId"}}));
}

TEST_F(Registry, ShareKeysComeFromTheGivenIdWhenMembersExist) {
  TypeSchema group;
  group.name = "group";
  group.fields["members"] = field(members_field("id"));
  ASSERT_TRUE(store().register_type(group).ok());
  TypeSchema flat;
  flat.name = "flat";
  // The empty roles list makes this type produce one bare key without a role suffix.
  flat.fields["people"] = field(members_field("id", std::vector<std::string>{}));
  ASSERT_TRUE(store().register_type(flat).ok());

  Hash id;
  id.bytes.fill(0x5a);
  const std::string hex = id.to_hex();
  const Bytes member(32, 0x01);

  // An empty member list gives no keys, although type and id are both known.
  EXPECT_TRUE(store().document_share_keys(D({{"_type", T("group")}, {"members", A({})}}), id, std::nullopt).empty());
  // One key is made for each default role, in the order of the roles, whatever the member entry
  // says about its own role.
  EXPECT_EQ(store().document_share_keys(D({{"_type", T("group")}, {"members", A({M({{"id", B(member)}})})}}), id,
                                        std::nullopt),
            (std::vector<std::string>{"group_" + hex + ":owner", "group_" + hex + ":admin", "group_" + hex + ":member"}));
  // An unregistered type that carries a registered type's member list borrows its name.
  EXPECT_EQ(store().document_share_keys(D({{"_type", T("misc")}, {"people", A({B(member)})}}), id, std::nullopt),
            std::vector<std::string>{"flat_" + hex});
  // No registered type keeps its members under "other", so there is no name to borrow.
  EXPECT_TRUE(store().document_share_keys(D({{"_type", T("misc")}, {"other", A({B(member)})}}), id, std::nullopt)
                  .empty());
}

TEST(IntentBytes, CanonicalMapsOfBothForms) {
  auto c = intent_bytes(CreateIntent{"note", 1000});
  ASSERT_TRUE(c.ok());
  // {"time": 1000, "type": "note", "intent": "create"}: shorter keys first.
  const Bytes want_create = {0xa3, 0x64, 't', 'i', 'm', 'e', 0x19, 0x03, 0xe8, 0x64, 't', 'y', 'p', 'e', 0x64,
                             'n',  'o',  't', 'e', 0x66, 'i', 'n',  't',  'e',  'n',  't', 0x66, 'c', 'r', 'e',
                             'a',  't',  'e'};
  // Raw bytes pin the key order and the shortest integer form. 0xa3 opens a map of three entries,
  // 0x64 and 0x66 start texts of four and six bytes, and 0x19 0x03 0xe8 is 3 * 256 + 232 = 1000.
  EXPECT_EQ(*c, want_create);

  Hash root;
  root.bytes.fill(7);
  auto e = intent_bytes(EditIntent{root, 5});
  ASSERT_TRUE(e.ok());
  // 0x58 0x20 announces a byte string of 32 bytes. "root" and "time" are equally long, so their
  // bytes decide and "root" goes first.
  Bytes want_edit = {0xa3, 0x64, 'r', 'o', 'o', 't', 0x58, 0x20};
  want_edit.reserve(want_edit.size() + 32);
  want_edit.insert(want_edit.end(), 32, 7);
  for (uint8_t b : Bytes{0x64, 't', 'i', 'm', 'e', 0x05, 0x66, 'i', 'n', 't', 'e', 'n', 't', 0x64, 'e', 'd', 'i', 't'})
    want_edit.push_back(b);
  EXPECT_EQ(*e, want_edit);
}

TEST_F(Registry, FetcherReadsStoredDocumentsWithTheirHash) {
  auto h = create(D({{"uid", B(Bytes(32, 2))}, {"x", I(1)}}), "misc");
  ASSERT_TRUE(h.ok()) << h.error().to_string();
  auto got = rt::block_on(store().fetcher()->fetch_document(h->to_bytes()));
  ASSERT_TRUE(got);
  // A newly created document is its own start and has no root. The "hash" entry was not in the
  // input, so it must come from the store's side.
  EXPECT_EQ(doc_root(*got), std::nullopt);
  ASSERT_TRUE(get_field(*got, "hash"));
  EXPECT_EQ(get_field(*got, "hash")->as_bytes(), h->to_bytes());
  // A key of 31 bytes cannot be a hash, and the answer is an empty result, not an exception.
  Bytes short_key = h->to_bytes();
  short_key.pop_back();
  EXPECT_FALSE(rt::block_on(store().fetcher()->fetch_document(short_key)));
}

}  // namespace store_types_test
