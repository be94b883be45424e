// Compiling type schemas to JSON Schema, checking documents against them, the short error
// descriptors, the registry, and patterns that must neither hang nor crash on large input.
#include <gtest/gtest.h>

#include <chrono>

#include "document-store/model/schema.hpp"
#include "document-store/model/schema_validator.hpp"

namespace schema_test {

using namespace vorn;

namespace {

using Entries = std::vector<std::pair<std::string, CborItem>>;
using Pairs = std::vector<std::pair<std::string, std::string>>;  // (field, error)

CborItem I(Int128 v) { return CborItem::integer(v); }
CborItem F(double v) { return CborItem::floating(v); }
CborItem T(std::string s) { return CborItem::text(std::move(s)); }
// The fill byte is arbitrary. The buffer checks here look at length, so B(32) passes a 32-byte
// field and B(31) fails it whatever the content.
CborItem B(size_t n) { return CborItem::bytes(Bytes(n, 0x5a)); }
CborItem A(CborArray a) { return CborItem::array(std::move(a)); }
CborItem M(Entries e) { return cbor_text_map(std::move(e)); }

// The flag decides whether the field's name lands in the compiled `required` list. It has no
// effect on how a value that is present gets checked.
FieldEntry req(FieldSpec s) { return FieldEntry{std::move(s), true}; }
FieldEntry opt(FieldSpec s) { return FieldEntry{std::move(s), false}; }

// Shared by the exact-output compile test and by the good and bad documents of the validation
// test. A field added or changed here needs its counterpart in the expected JSON, and a new
// required field also makes both documents report it as missing until they supply it.
TypeSchema article_schema() {
  TypeSchema s;
  s.name = "article";
  s.fields = {
      {"author", req(FieldSpec::of(FieldKind::Buffer32))},
      {"alt", opt(FieldSpec::of(FieldKind::Buffer32Alt))},
      {"summary", req(FieldSpec::string())},
      {"title", req(FieldSpec::string(1, 20))},
      {"slug", opt(FieldSpec::string({}, {}, "^[a-z0-9-]+$"))},
      {"score", opt(FieldSpec::number(0, 10))},
      {"rank", opt(FieldSpec::number(1, {}))},
      {"open", opt(FieldSpec::of(FieldKind::Boolean))},
      {"count", opt(FieldSpec::of(FieldKind::PlainNumber))},
      {"status", opt(FieldSpec::enumeration({"draft", "published"}))},
      {"tags", opt(FieldSpec::array_of_objects({{"name", req(FieldSpec::string())},
                                                {"weight", opt(FieldSpec::of(FieldKind::PlainNumber))}}))},
      {"links", opt(FieldSpec::array_of(FieldSpec::string({}, 100)))},
      {"misc", opt(FieldSpec::of(FieldKind::Array))},
      {"profile", opt(FieldSpec::object({{"bio", req(FieldSpec::string({}, 5))},
                                         {"flags", opt(FieldSpec::of(FieldKind::Object))}}))},
      {"extra", opt(FieldSpec::object({}))},
  };
  // Settings the compiler must not look at.
  FieldSpec members = FieldSpec::array_of_objects({{"id", req(FieldSpec::of(FieldKind::Buffer32))}});
  // These settings must leave no trace in the output. The expected JSON for `members` is just an
  // array of objects with a required 32-byte `id`, the same as if the five assignments were
  // absent.
  members.member_id_key = "id";
  members.roles = std::vector<std::string>{"owner", "member"};
  members.temporal = TemporalSpec{"article_members", "id"};
  members.display.label = LocalizedText{{"en", "Members"}};
  s.fields["members"] = opt(members);
  return s;
}

// Sorting makes the comparison independent of the order in which the validator reports errors, so
// expected lists have to be written in sorted order too. The message is dropped; tests that care
// about its wording look at it separately.
Pairs pairs_of(const std::vector<SchemaValidationError> &errors) {
  Pairs out;
  for (const auto &e : errors) out.emplace_back(e.field, e.error);
  std::sort(out.begin(), out.end());
  return out;
}

// Each call builds its own registry, so no case can see a schema left by another. EXPECT is used
// because ASSERT cannot appear in a function that returns a value. If compilation fails, the name
// stays unregistered and validation reports no errors, so this expectation is what exposes the
// failure to a case that wants an empty list.
Pairs check(const TypeSchema &schema, const Json &value) {
  SchemaRegistry reg;
  auto compiled = reg.compile_schema(schema.name, schema);
  EXPECT_TRUE(compiled.ok()) << compiled.error();
  return pairs_of(reg.validate_json(schema.name, value).errors);
}

// The type name is always "t", which is what `check` registers it under. Tests that call the
// registry themselves choose the name they pass to it.
TypeSchema one_field(FieldEntry entry, std::string name = "f") {
  TypeSchema s;
  s.name = "t";
  s.fields.emplace(std::move(name), std::move(entry));
  return s;
}

}  // namespace

// Key order inside the literal is irrelevant because objects are dumped with sorted keys, but
// array order counts, so `required` must list its names in exactly this order.
TEST(SchemaCompile, EveryKindCompilesToExactlyTheseMembers) {
  // Dumps are compared so that number kinds count too: bounds are floats, lengths integers.
  const Json want = Json::parse(R"({
    "type": "object", "additionalProperties": true,
    "required": ["author", "summary", "title"],
    "properties": {
      "alt": {"binaryLength": 32},
      "author": {"binaryLength": 32},
      "count": {"type": "number"},
      "extra": {"type": "object", "properties": {}, "additionalProperties": true},
      "links": {"type": "array", "items": {"type": "string", "maxLength": 100}},
      "members": {"type": "array", "items": {"type": "object", "properties": {"id": {"binaryLength": 32}},
                                             "required": ["id"], "additionalProperties": true}},
      "misc": {"type": "array"},
      "open": {"type": "boolean"},
      "profile": {"type": "object", "additionalProperties": true, "required": ["bio"],
                  "properties": {"bio": {"type": "string", "maxLength": 5}, "flags": {"type": "object"}}},
      "rank": {"type": "number", "minimum": 1.0},
      "score": {"type": "number", "minimum": 0.0, "maximum": 10.0},
      "slug": {"type": "string", "pattern": "^[a-z0-9-]+$"},
      "status": {"type": "string", "enum": ["draft", "published"]},
      "summary": {"type": "string"},
      "tags": {"type": "array", "items": {"type": "object", "additionalProperties": true, "required": ["name"],
               "properties": {"name": {"type": "string"}, "weight": {"type": "number"}}}},
      "title": {"type": "string", "minLength": 1, "maxLength": 20}
    }})");
  // The indented dump puts each member on its own line, which lets a failure show the differing
  // line instead of one long string.
  EXPECT_EQ(compile_type_schema(article_schema()).dump(2), want.dump(2));
}

TEST(SchemaCompile, SmallCases) {
  // `got` is computed while the table is being built, before the loop sets a trace, so a crash
  // inside the compiler is not labelled with its case. The non-finite bounds show that compiling a
  // field does not refuse them: they are dumped as null, and the refusal comes later, when the
  // registry builds the validator.
  const struct {
    const char *what;
    Json got;
    const char *want;
  } cases[] = {
      {"required string and optional buffer",
       compile_fields({{"name", req(FieldSpec::string())}, {"key", opt(FieldSpec::of(FieldKind::Buffer32))}}),
       R"({"additionalProperties":true,"properties":{"key":{"binaryLength":32},"name":{"type":"string"}},"required":["name"],"type":"object"})"},
      {"nothing required: no required member", compile_fields({{"a", opt(FieldSpec::of(FieldKind::Boolean))}}),
       R"({"additionalProperties":true,"properties":{"a":{"type":"boolean"}},"type":"object"})"},
      {"no fields", compile_fields({}), R"({"additionalProperties":true,"properties":{},"type":"object"})"},
      {"infinite bounds are null", compile_field(FieldSpec::number(-INFINITY, NAN)),
       R"({"maximum":null,"minimum":null,"type":"number"})"},
      {"parameters of other kinds are ignored",
       [] {
         // A length, a bound and a value list belong to strings, numbers and enums. Set on a
         // boolean field they must be skipped, leaving the bare type.
         FieldSpec s = FieldSpec::of(FieldKind::Boolean);
         s.max_length = 3;
         s.minimum = 1;
         s.values = {"x"};
         return compile_field(s);
       }(),
       R"({"type":"boolean"})"},
      {"array of arrays", compile_field(FieldSpec::array_of(FieldSpec::array_of(FieldSpec::of(FieldKind::Buffer32)))),
       R"({"items":{"items":{"binaryLength":32},"type":"array"},"type":"array"})"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.got.dump(), c.want);
  }
}

// An empty enum aborts the process instead of returning an error, so code that builds schemas from
// outside data has to make sure there is at least one value first. EXPECT_DEATH runs the statement
// in a child process and searches its stderr for the text.
TEST(SchemaCompile, EnumWithoutValuesStopsTheProcess) {
  EXPECT_DEATH(compile_field(FieldSpec::enumeration({})), "enum field declared without values");
}

TEST(SchemaValidate, EachBrokenRuleGivesExactlyOneDescriptor) {
  SchemaRegistry reg;
  ASSERT_TRUE(reg.compile_schema("article", article_schema()).ok());

  // Several values sit right on a limit: score is 10 against a maximum of 10 and is an integer
  // checked against a float bound, rank equals its minimum of 1, and the bio takes six bytes but
  // five characters against a maximum of 5.
  const CborItem good = M({
      {"author", B(32)},
      {"alt", B(32)},
      {"summary", T("s")},
      {"title", T("Hello")},
      {"slug", T("hello-1")},
      {"score", I(10)},
      {"rank", F(1.0)},
      {"open", CborItem::boolean(true)},
      {"count", F(-2.5)},
      {"status", T("draft")},
      {"tags", A({M({{"name", T("a")}, {"weight", I(3)}})})},
      {"links", A({T("x"), T("y")})},
      {"misc", A({I(1), T("two"), CborItem::null()})},
      {"profile", M({{"bio", T("h\xc3\xa9llo")}, {"flags", M({{"any", I(1)}})}})},
      {"extra", M({{"anything", T("goes")}})},
      {"undeclared", T("accepted")},
  });
  auto ok = schema_errors_for_document(&reg, "article", good);
  // The streamed part is evaluated just when the expectation fails, so `error()` is not called on
  // a successful result.
  EXPECT_TRUE(ok.ok()) << ::testing::PrintToString(ok.error());

  // Each offending field breaks a single rule, so a rule reported twice would show up as an extra
  // pair. `summary` is left out on purpose. `extra` is no offence, since its object declares no
  // members and accepts undeclared ones. In `tags` and `links` the first element is valid, which
  // makes the reported index 1 and not 0.
  const CborItem bad = M({
      {"author", B(31)},
      {"alt", I(5)},
      {"title", T("")},
      {"slug", T("Not A Slug")},
      {"score", F(10.5)},
      {"rank", I(0)},
      {"open", T("yes")},
      {"count", T("3")},
      {"status", T("archived")},
      {"tags", A({M({{"name", T("ok")}}), M({{"weight", I(2)}})})},
      {"links", A({T("x"), I(7)})},
      {"profile", M({{"flags", M({})}})},
      {"extra", M({{"anything", I(1)}})},
  });
  auto r = schema_errors_for_document(&reg, "article", bad);
  ASSERT_FALSE(r.ok());
  // A missing member is reported under its own path, `profile.bio`, not under its parent. Number
  // bounds print as floats (`min:1.0`) because the schema holds them as floats, while lengths
  // print as integers (`minLength:1`).
  EXPECT_EQ(pairs_of(r.error()), (Pairs{
                                     {"alt", "binaryLength:32"},
                                     {"author", "binaryLength:32"},
                                     {"count", "type:number"},
                                     {"links.1", "type:string"},
                                     {"open", "type:boolean"},
                                     {"profile.bio", "required"},
                                     {"rank", "min:1.0"},
                                     {"score", "max:10.0"},
                                     {"slug", "pattern"},
                                     {"status", "enum:draft,published"},
                                     {"summary", "required"},
                                     {"tags.1.name", "required"},
                                     {"title", "minLength:1"},
                                 }));
  // The wording is pinned for buffers alone, and it is the same whether the value is a buffer of
  // the wrong size (`author`, 31 bytes) or no buffer at all (`alt`, the number 5). Other messages
  // just have to be non-empty.
  for (const auto &e : r.error()) {
    if (e.field == "author" || e.field == "alt") {
      EXPECT_EQ(e.message, "must be a Buffer of 32 bytes");
    }
    EXPECT_FALSE(e.message.empty()) << e.field;
  }
}

TEST(SchemaValidate, EdgeCasesOfSingleFields) {
  const TypeSchema buffer = one_field(opt(FieldSpec::of(FieldKind::Buffer32)), "key");
  const TypeSchema bio = one_field(opt(FieldSpec::string({}, 5)), "bio");
  // The minimum of -1 gives the huge unsigned case its force. 18446744073709551615 is 2^64-1;
  // wrapped into a signed 64-bit integer it would become -1, lie within the bounds and pass, where
  // `max:10.0` is expected.
  const TypeSchema bounded = one_field(opt(FieldSpec::number(-1, 10)), "n");
  const TypeSchema plain = one_field(opt(FieldSpec::of(FieldKind::PlainNumber)), "n");
  // Type and enum are checked independently, so the number 1 yields two errors for the one field,
  // while the text "c" yields just the enum error.
  const TypeSchema choice = one_field(opt(FieldSpec::enumeration({"a", "b"})), "e");
  const TypeSchema nested = one_field(opt(FieldSpec::object({{"name", req(FieldSpec::string())}})), "k");
  // For a document that is an array, the type error stands alone: `required` says nothing about a
  // value that is not an object.
  const TypeSchema top = one_field(req(FieldSpec::string()), "name");
  // 64 hex digits make 32 bytes, the right size, so cases built from it fail for one other reason:
  // an extra member beside `__buf`, or a leading `g` that replaces the first digit and keeps the
  // count at 64.
  const std::string hex64(64, 'a');

  // The table refers to the schemas above by reference, so they must be named locals that outlive
  // it, not temporaries. In the JSON form a buffer is an object whose sole member `__buf` holds
  // hex digits in either case, two per byte: 62 digits are 31 bytes and fail, and 65 digits do not
  // make whole bytes.
  const struct {
    const char *what;
    const TypeSchema &schema;
    std::string json;
    Pairs want;
  } cases[] = {
      {"missing required at the top", top, R"({"other":1})", {{"name", "required"}}},
      {"missing required inside k", nested, R"({"k":{}})", {{"k.name", "required"}}},
      {"nested object of the wrong type", nested, R"({"k":[]})", {{"k", "type:object"}}},
      {"buffer of 31 bytes", buffer, R"({"key":{"__buf":"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e"}})",
       {{"key", "binaryLength:32"}}},
      {"buffer field holding a number", buffer, R"({"key":7})", {{"key", "binaryLength:32"}}},
      {"uppercase hex passes", buffer,
       R"({"key":{"__buf":"AABBCCDDEEFF00112233445566778899AABBCCDDEEFF00112233445566778899"}})", {}},
      {"odd number of digits", buffer,
       R"({"key":{"__buf":"aabbccddeeff00112233445566778899aabbccddeeff001122334455667788990"}})",
       {{"key", "binaryLength:32"}}},
      {"a member besides __buf", buffer, R"({"key":{"__buf":")" + hex64 + R"(","x":1}})",
       {{"key", "binaryLength:32"}}},
      {"non-hex digit", buffer, R"({"key":{"__buf":"g)" + hex64.substr(1) + R"("}})",
       {{"key", "binaryLength:32"}}},
      {"absent optional buffer", buffer, R"({})", {}},
      {"six characters against a maximum of 5", bio, R"({"bio":"toolong"})", {{"bio", "maxLength:5"}}},
      {"length counts characters, not bytes", bio, R"({"bio":"héllo"})", {}},
      {"number above the maximum", bounded, R"({"n":11})", {{"n", "max:10.0"}}},
      {"number below the minimum", bounded, R"({"n":-1.5})", {{"n", "min:-1.0"}}},
      {"bounds are inclusive", bounded, R"({"n":10})", {}},
      {"huge unsigned above the maximum", bounded, R"({"n":18446744073709551615})", {{"n", "max:10.0"}}},
      {"plain number takes any number", plain, R"({"n":18446744073709551615})", {}},
      {"plain number refuses text", plain, R"({"n":"1"})", {{"n", "type:number"}}},
      {"plain number refuses null", plain, R"({"n":null})", {{"n", "type:number"}}},
      {"enum option", choice, R"({"e":"b"})", {}},
      {"enum miss", choice, R"({"e":"c"})", {{"e", "enum:a,b"}}},
      {"enum given a number breaks type and enum", choice, R"({"e":1})", {{"e", "enum:a,b"}, {"e", "type:string"}}},
      {"undeclared fields are accepted", top, R"({"name":"x","more":{"__buf":"zz"}})", {}},
      {"a document that is not an object", top, R"([1])", {{"root", "type:object"}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(check(c.schema, Json::parse(c.json)), c.want);
  }
}

TEST(SchemaValidate, DocumentsThatCannotBeCheckedAndTypesWithoutSchema) {
  SchemaRegistry reg;
  ASSERT_TRUE(reg.compile_schema("t", one_field(opt(FieldSpec::string()))).ok());
  // The tag sits in the declared field `f`, yet the error is reported for `root`: conversion to
  // JSON fails for the document as a whole, and that single error replaces any validation errors.
  const CborItem tagged = M({{"f", CborItem::tag(1, I(0))}});

  auto r = schema_errors_for_document(&reg, "t", tagged);
  ASSERT_FALSE(r.ok());
  // Whole structs are compared here, in the order field, error, message, so the message naming the
  // tag is pinned as well.
  EXPECT_EQ(r.error(), (std::vector<SchemaValidationError>{{"root", "cbor_to_json", "unsupported value: tag 1"}}));

  // Without a schema nothing is converted, so even a tag passes.
  EXPECT_TRUE(schema_errors_for_document(&reg, "unregistered", tagged).ok());
  // A null registry is a valid argument and behaves like one that has no schema for the type.
  EXPECT_TRUE(schema_errors_for_document(nullptr, "t", tagged).ok());
  // An unregistered type accepts any JSON, even a bare number that is not an object.
  auto none = reg.validate_json("unregistered", Json::parse("42"));
  EXPECT_TRUE(none.valid);
  EXPECT_TRUE(none.errors.empty());
}

TEST(SchemaRegistryTest, CompileFailureLeavesTheRegistryAsItWas) {
  SchemaRegistry reg;
  TypeSchema good = one_field(opt(FieldSpec::number(0, 1)), "n");
  ASSERT_TRUE(reg.compile_schema("t", good).ok());

  // The infinite minimum gets through the field compiler and is refused when the validator is
  // built, which makes this a failure late in registration, after a schema has already been
  // produced.
  TypeSchema bad = one_field(opt(FieldSpec::number(-INFINITY, {})), "n");
  auto r = reg.compile_schema("t", bad);
  ASSERT_FALSE(r.ok());
  // Searching backwards from position 0 can match only at the start, so this checks for a prefix.
  EXPECT_EQ(r.error().rfind("failed to compile schema for 't': ", 0), 0u) << r.error();
  EXPECT_NE(r.error().find("minimum"), std::string::npos) << r.error();
  // Both halves of the earlier registration must survive: the stored schema still equals `good`,
  // and the validator still applies its maximum of 1 to the value 2.
  EXPECT_EQ(*reg.schema("t"), good);
  EXPECT_EQ(pairs_of(reg.validate_json("t", Json::parse(R"({"n":2})")).errors), (Pairs{{"n", "max:1.0"}}));

  // For a name that was never registered, a failed compile must not leave half an entry, neither a
  // validator nor a schema.
  EXPECT_FALSE(reg.compile_schema("u", bad).ok());
  EXPECT_FALSE(reg.has_validator("u"));
  EXPECT_EQ(reg.schema("u"), nullptr);

  // A later registration of the name replaces the earlier one.
  ASSERT_TRUE(reg.compile_schema("t", one_field(opt(FieldSpec::string()), "n")).ok());
  // The same value 2 now fails for its type and no longer for the maximum, so nothing of the
  // number schema remains.
  EXPECT_EQ(pairs_of(reg.validate_json("t", Json::parse(R"({"n":2})")).errors), (Pairs{{"n", "type:string"}}));
}

TEST(SchemaBuild, RefusesWhatItCannotCheck) {
  // Refusing an unsupported keyword keeps a schema from carrying a rule that would silently go
  // unchecked. Sizes must be integers in the JSON itself: 32.0 is refused although its value is
  // whole. Errors in nested schemas give the path, as in root/properties/a.
  const struct {
    const char *schema;
    const char *error;  // a fragment of the build error
  } cases[] = {
      {R"({"binaryLength": 32.0})", "`binaryLength` must be a non-negative integer"},
      {R"({"binaryLength": -1})", "`binaryLength` must be a non-negative integer"},
      {R"({"binaryLength": "32"})", "`binaryLength` must be a non-negative integer"},
      {R"({"binaryType": false})", "`binaryType` must be `true`"},
      {R"({"binaryType": 1})", "`binaryType` must be `true`"},
      {R"({"type": "string", "pattern": "(unclosed"})", "`pattern`"},
      {R"({"properties": {"a": {"maximum": null}}})", "`maximum` at root/properties/a must be a number"},
      {R"({"maxLength": 1.5})", "`maxLength`"},
      {R"({"type": "text"})", "unknown type"},
      {R"({"required": ["a", 1]})", "`required`"},
      {R"({"items": [{"type": "string"}]})", "must be an object"},
      {R"({"anyOf": []})", "unsupported keyword `anyOf`"},
      {R"({"additionalProperties": {}})", "`additionalProperties`"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.schema);
    auto r = CompiledSchema::build(Json::parse(c.schema));
    // A fatal assertion leaves the whole test function, so the first schema that builds by mistake
    // also ends the cases after it.
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
  }
}

TEST(SchemaBuild, KeywordsTheCompilerDoesNotEmitStillCheck) {
  // These schemas go to the builder as raw JSON, bypassing the type compiler and the registry.
  // Worth noting in the results: as data, 2.0 counts as an integer; a slash in a member name stays
  // escaped as `~1`, so it cannot be mistaken for a path separator; and the `additionalproperties`
  // descriptor is lowercased whole, turning member `B` into `b`.
  const struct {
    const char *schema;
    const char *value;
    Pairs want;
  } cases[] = {
      {R"({"binaryType": true})", R"({"__buf":"00"})", {}},
      {R"({"binaryType": true})", R"({"__buf":""})", {}},
      {R"({"binaryType": true})", R"(5)", {{"root", "binaryType"}}},
      {R"({"binaryLength": 0})", R"({"__buf":""})", {}},
      {R"({"type": ["string", "null"]})", R"(1)", {{"root", "type:string,null"}}},
      {R"({"type": "integer"})", R"(2.0)", {}},
      {R"({"type": "integer"})", R"(2.5)", {{"root", "type:integer"}}},
      {R"({"properties": {"a/b": {"type": "string"}}})", R"({"a/b": 1})", {{"a~1b", "type:string"}}},
      {R"({"additionalProperties": false, "properties": {"a": {}}})", R"({"a": 1, "B": 2})",
       {{"root", "additionalproperties:b"}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.schema) + " " + c.value);
    auto compiled = CompiledSchema::build(Json::parse(c.schema));
    ASSERT_TRUE(compiled.ok()) << compiled.error();
    Pairs got;
    for (const auto &v : (*compiled)->validate(Json::parse(c.value))) {
      auto e = describe_violation(v);
      got.emplace_back(e.field, e.error);
    }
    // Sorted by hand because these pairs come from raw violations and do not pass through
    // `pairs_of`.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want);
  }
}

TEST(SchemaDescriptors, DerivedFromTheViolation) {
  // A violation holds a JSON Pointer, a keyword, the expected value and a message. For
  // binaryLength the number comes from the message, not the expected value: with 1 expected,
  // "18446744073709551616 is too big, 5 is not" gives 5, since 2^64 does not fit and is passed
  // over. `007` reads as 7 and `+12` as 12, but `12b`, `3.0` and `-4` do not count, leaving the
  // bare keyword. Enum lists skip entries that are not text, and `required` appends the missing
  // name to the path when that name is text.
  const struct {
    SchemaViolation v;
    const char *field;
    const char *error;
  } cases[] = {
      {{"/key", "binaryLength", 32, "must be a Buffer of 32 bytes"}, "key", "binaryLength:32"},
      {{"/key", "binaryLength", 7, "must be a Buffer of 007 bytes"}, "key", "binaryLength:7"},
      {{"/key", "binaryLength", 12, "size +12 expected"}, "key", "binaryLength:12"},
      {{"/key", "binaryLength", 1, "18446744073709551616 is too big, 5 is not"}, "key", "binaryLength:5"},
      {{"/key", "binaryLength", 1, "12b 3.0 -4 +"}, "key", "binaryLength"},
      {{"", "enum", Json::parse(R"(["a", 1, "b", null])"), "m"}, "root", "enum:a,b"},
      {{"", "enum", "not a list", "m"}, "root", "enum:"},
      {{"/n", "maximum", 10, "m"}, "n", "max:10"},
      {{"/n", "maximum", 10.0, "m"}, "n", "max:10.0"},
      {{"/n", "minimum", 0.25, "m"}, "n", "min:0.25"},
      {{"/a/0/b", "maxLength", 3, "m"}, "a.0.b", "maxLength:3"},
      {{"/a", "minLength", 2, "m"}, "a", "minLength:2"},
      {{"/a", "pattern", "^x$", "m"}, "a", "pattern"},
      {{"", "required", "name", "m"}, "name", "required"},
      {{"/a/0", "required", "x", "m"}, "a.0.x", "required"},
      {{"/a", "required", 5, "m"}, "a", "required"},
      {{"/a", "type", "String", "m"}, "a", "type:string"},
      {{"/a", "binaryType", true, "m"}, "a", "binaryType"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.v.keyword + " " + c.v.message);
    auto e = describe_violation(c.v);
    EXPECT_EQ(e.field, c.field);
    EXPECT_EQ(e.error, c.error);
    // The message must come through untouched, even when the descriptor was read out of it.
    EXPECT_EQ(e.message, c.v.message);
  }
}

TEST(SchemaPatterns, LargeInputNeitherHangsNorCrashes) {
  SchemaRegistry reg;
  // Nested repetition lets a run of letters be split into groups in exponentially many ways, and a
  // backtracking matcher tries them all once the end anchor fails. The second pattern is the
  // harmless counterpart for the same input.
  ASSERT_TRUE(reg.compile_schema("t", one_field(opt(FieldSpec::string({}, {}, "(a+)+$")), "evil")).ok());
  ASSERT_TRUE(reg.compile_schema("u", one_field(opt(FieldSpec::string({}, {}, "^[a-z]+$")), "plain")).ok());

  // 1 << 20 is 1,048,576 characters. Changing the last one to `!` keeps the length and spoils the
  // match at the very end, after the longest possible run of `a`.
  std::string mb(1 << 20, 'a');
  std::string stuck = mb;
  stuck.back() = '!';

  // The schemas are compiled before the clock starts, so the time covers the four validations
  // together. A steady clock is not affected by changes to the system time.
  const auto start = std::chrono::steady_clock::now();
  auto evil = reg.validate_json("t", Json{{"evil", stuck}});
  auto matched = reg.validate_json("t", Json{{"evil", mb}});
  auto plain = reg.validate_json("u", Json{{"plain", mb}});
  auto plain_bad = reg.validate_json("u", Json{{"plain", stuck}});
  const auto elapsed = std::chrono::steady_clock::now() - start;

  // Running into the matching limit counts as a failed pattern, not as a pass or a separate kind
  // of error. Only the message tells it apart from an ordinary mismatch.
  ASSERT_EQ(evil.errors.size(), 1u);
  EXPECT_EQ(evil.errors[0].field, "evil");
  EXPECT_EQ(evil.errors[0].error, "pattern");
  EXPECT_NE(evil.errors[0].message.find("limit"), std::string::npos) << evil.errors[0].message;
  // The same costly pattern must still accept a megabyte that does match, so the limits may not be
  // set so low that long valid text is refused.
  EXPECT_TRUE(matched.valid);
  EXPECT_TRUE(plain.valid);
  EXPECT_EQ(pairs_of(plain_bad.errors), (Pairs{{"plain", "pattern"}}));
  // The cast drops fractions, so 4.9 seconds counts as 4 and passes, while 5.0 fails.
  EXPECT_LT(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count(), 5);
}

// A pattern means what it means to a browser's RegExp: `$` only at the very end, `.` anything
// but \n, \r, U+2028 and U+2029.
TEST(SchemaPatterns, AnchorsAndDotsMatchAsInEcma262) {
  // By default PCRE2 lets `$` match before a final newline, which is why "x\n" is tested against
  // `^x$`. The byte strings are single characters: e2 80 a8 and e2 80 a9 are U+2028 and U+2029, c2
  // 85 is U+0085. The later cases guard the rewriting of dots: an escaped dot, a dot in a class
  // and a dot between \Q and \E must stay literal, while one after \E is a wildcard again and so
  // refuses \r.
  const struct {
    const char *pattern;
    std::string subject;
    bool matches;
  } cases[] = {
      {"^[a-z0-9-]+$", "my-slug", true},
      {"^[a-z0-9-]+$", "my-slug\n", false},
      {"^x$", "x\n", false},
      {"^.$", "\r", false},
      {"^.$", "\n", false},
      {"^.$", "\xe2\x80\xa8", false},
      {"^.$", "\xe2\x80\xa9", false},
      {"^.$", "\t", true},
      {"^.$", "\x0b", true},
      {"^.$", "\xc2\x85", true},
      {"^.$", "\xe2\x82\xac", true},
      {"^a.c$", "a\rc", false},
      {"^a.c$", "abc", true},
      {"^a\\.c$", "abc", false},
      {"^a\\.c$", "a.c", true},
      {"^[.]$", "x", false},
      {"^[.]$", ".", true},
      {"^[]a.]$", "]", true},
      {"^[^.]$", "\r", true},
      {"^[[:alpha:].]$", ".", true},
      {"^\\Qa.c\\E$", "abc", false},
      {"^\\Qa.c\\E$", "a.c", true},
      {"^\\Qa\\E.$", "ab", true},
      {"^\\Qa\\E.$", "a\r", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " on " + c.subject);
    SchemaRegistry reg;
    ASSERT_TRUE(reg.compile_schema("t", one_field(opt(FieldSpec::string({}, {}, c.pattern)), "s")).ok());
    // A subject without any error counts as a match. Going through the document check also takes
    // the text through the conversion from CBOR to JSON.
    EXPECT_EQ(schema_errors_for_document(&reg, "t", M({{"s", T(c.subject)}})).ok(), c.matches);
  }
  // An error points into the pattern as written, not as rewritten for matching.
  auto bad = CompiledSchema::build(Json::parse(R"({"type": "string", "pattern": "..("})"));
  ASSERT_FALSE(bad.ok());
  // The pattern is three characters long and its group is unclosed, so the error lies at its end,
  // offset 3. An offset into the rewritten text would be larger if the two dots had been expanded.
  EXPECT_NE(bad.error().find("at offset 3"), std::string::npos) << bad.error();
}

// Forms PCRE2 reads its own way, answered as a RegExp without flags answers them; a property
// escape as a RegExp with the u flag reads it, as JSON Schema means it.
TEST(SchemaPatterns, EscapesClassesAndBackReferencesMatchAsARegExpDoes) {
  // For `[.-\d]`, `/` is the telling subject: it lies between `.` and `0` in ASCII, so a range
  // reading would let it in. For `(a)?\1b` on "b", the group is skipped, \1 matches nothing and
  // `b` matches. PCRE2 takes \v as any vertical space, hence the \n and \r cases. One literal is
  // split in two because C++ hex escapes are greedy: the `c` of "cole" would otherwise be read as
  // another digit.
  const struct {
    const char *pattern;
    std::string subject;
    bool matches;
  } cases[] = {
      // A back reference to a group that took no part matches the empty text.
      {"^(a)?\\1b$", "b", true},
      {"^(a)?\\1b$", "aab", true},
      {"^(?<q>a)?\\k<q>b$", "b", true},
      // Beside a class escape a `-` is itself, not a range.
      {"^[\\w-.]+$", "a-b.c", true},
      {"^[\\w-.]+$", "a,b", false},
      {"^[.-\\d]$", "-", true},
      {"^[.-\\d]$", "/", false},
      {"^[a-\\s]$", "-", true},
      // \v is U+000B alone.
      {"^\\v$", "\x0b", true},
      {"^\\v$", "\n", false},
      {"^[\\v]$", "\r", false},
      // \x takes two hex digits or is the letter; \u takes four.
      {"^\\x4$", "x4", true},
      {"^\\x41$", "A", true},
      {"^\\u0041$", "A", true},
      {"^[\\u0041-\\u0043]+$", "ABC", true},
      // Properties by their long names, their short ones and as a general category.
      {"^\\p{Letter}+$", "\xc3\xa9" "cole", true},
      {"^\\p{Letter}$", "1", false},
      {"^\\p{L}$", "\xc3\xa9", true},
      {"^\\P{L}$", "1", true},
      {"^\\p{Lu}$", "a", false},
      {"^\\p{gc=Decimal_Number}$", "\xd9\xa3", true},
      {"^[\\p{Ll}-]+$", "a-b", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " on " + c.subject);
    SchemaRegistry reg;
    ASSERT_TRUE(reg.compile_schema("t", one_field(opt(FieldSpec::string({}, {}, c.pattern)), "s")).ok());
    EXPECT_EQ(schema_errors_for_document(&reg, "t", M({{"s", T(c.subject)}})).ok(), c.matches);
  }
}

TEST(SchemaPatterns, TextThatIsNotUtf8FailsThePatternInsteadOfReachingPcre2Unchecked) {
  SchemaRegistry reg;
  // This pattern accepts any text on a single line, so a failure below can come only from the
  // encoding.
  ASSERT_TRUE(reg.compile_schema("t", one_field(opt(FieldSpec::string({}, {}, "^.*$")), "s")).ok());
  // The byte 0xff cannot occur anywhere in valid UTF-8. The document still converts, and the fault
  // is reported on the field `s` as a pattern error, not on `root` as a conversion error.
  auto r = schema_errors_for_document(&reg, "t", M({{"s", T("ok\xff")}}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(pairs_of(r.error()), (Pairs{{"s", "pattern"}}));
  // Valid multi-byte text under the same schema passes, which shows that it is the broken encoding
  // that gets refused and not every byte above 0x7f.
  EXPECT_TRUE(schema_errors_for_document(&reg, "t", M({{"s", T("\xe2\x82\xac ok")}})).ok());
}

}  // namespace schema_test
