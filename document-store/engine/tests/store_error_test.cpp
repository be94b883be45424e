// The store's error texts: what users read in endpoint replies, and the debug forms of the
// variants that carry records or wrapped errors.
#include <gtest/gtest.h>

#include "document-store/engine/store_error.hpp"

namespace store_error_test {

using namespace vorn;

namespace {

// Gives a hash whose hex is predictable, e.g. 0xab repeated 32 times.
Hash filled(uint8_t b) {
  Hash h;
  h.bytes.fill(b);
  return h;
}

TEST(StoreError, DisplayTexts) {
  const std::string hex = filled(0xab).to_hex();
  // Write-rule errors are joined with "; " as "path: message", or the message alone when the path
  // is empty; an empty list reads "0 error(s)". Schema errors give only their count. A wrapped
  // error keeps its own text behind a prefix such as "filter: ". The oversized payload is one byte
  // over the limit of 16777216.
  struct Case {
    StoreError e;
    std::string want;
  } cases[] = {
      {StoreError::missing_field("uid"), "missing required field: uid"},
      {StoreError::invalid_field("parent must be 32 bytes"), "invalid field shape: parent must be 32 bytes"},
      {StoreError::not_found(), "document not found"},
      {StoreError::already_deleted(), "cannot edit a deleted document"},
      {StoreError::validation({{"members.0", "Field is immutable"}, {"", "No document provided"}}),
       "write-rule validation failed: members.0: Field is immutable; No document provided"},
      {StoreError::validation({}), "write-rule validation failed: 0 error(s)"},
      {StoreError::schema_validation({{"a", "type", "x"}, {"b", "type", "y"}, {"c", "required", "z"}}),
       "schema validation failed: 3 error(s)"},
      {StoreError::signer("core unreachable"), "signer error: core unreachable"},
      {StoreError(CodecError::payload_too_large(16777217)),
       "cbor: encoded payload exceeds 16777216 bytes (16777217 bytes)"},
      {StoreError(DocumentError::not_a_map()), "document: document must be a CBOR map at the top level"},
      {StoreError(OperatorError{OperatorError::Kind::PushNonArray, "tags"}), "operator: $push on non-array field 'tags'"},
      {StoreError(FilterError{FilterError::Kind::Mismatch, "stale"}), "filter: filter mismatch: stale"},
      {StoreError(FilterError{FilterError::Kind::Invalid, "bad"}), "filter: invalid filter: bad"},
      {StoreError(PersistenceError::not_found(filled(0xab))), "persistence: not found: " + hex},
      {StoreError(PersistenceError::backend("sqlite: disk I/O error")), "persistence: backend: sqlite: disk I/O error"},
      {StoreError::type_already_registered("contact"), "type 'contact' is already registered"},
      {StoreError::render_handler("no table"), "render handler: no table"},
  };
  // Exact comparison, so any change of wording, even in punctuation, has to be made here too.
  for (const auto &c : cases) EXPECT_EQ(c.e.to_string(), c.want);
}

// Callers branch on kind() and then read the wrapped error through the accessor of that kind. The
// kind is asserted first, so a wrong one ends the test before the accessor is used.
TEST(StoreError, CallersTellKindsApartWithoutTexts) {
  StoreError stale(FilterError{FilterError::Kind::Mismatch, "x"});
  ASSERT_EQ(stale.kind(), StoreError::Kind::Filter);
  EXPECT_EQ(stale.filter().kind, FilterError::Kind::Mismatch);
  StoreError p(PersistenceError::backend("spawn_blocking: gone"));
  ASSERT_EQ(p.kind(), StoreError::Kind::Persistence);
  // The wrapped message is kept bare; the "persistence: backend: " prefix is added only by
  // to_string().
  EXPECT_EQ(p.persistence().message, "spawn_blocking: gone");
}

// Quotes inside strings are escaped in both forms.
TEST(StoreError, DebugForms) {
  StoreError v = StoreError::validation({{"a", "no \"way\""}});
  EXPECT_EQ(v.debug(), "Validation([ValidationError { path: \"a\", message: \"no \\\"way\\\"\" }])");
  // The argument true selects the form spread over lines, with four spaces a level and a comma
  // after each element.
  EXPECT_EQ(v.debug(true),
            "Validation(\n"
            "    [\n"
            "        ValidationError {\n"
            "            path: \"a\",\n"
            "            message: \"no \\\"way\\\"\",\n"
            "        },\n"
            "    ],\n"
            ")");
  // A variant that carries nothing prints as its bare name, without parentheses.
  EXPECT_EQ(StoreError::not_found().debug(), "NotFound");
  // Unlike the display text, the debug form shows an empty list as such.
  EXPECT_EQ(StoreError::validation({}).debug(), "Validation([])");
  // Wrapped errors nest by variant name, outermost first.
  EXPECT_EQ(StoreError(PersistenceError::backend("x")).debug(), "Persistence(Backend(\"x\"))");
  // A hash is printed as plain hex without quotes, unlike a string.
  EXPECT_EQ(StoreError(PersistenceError::not_found(filled(1))).debug(),
            "Persistence(NotFound(Hash(" + filled(1).to_hex() + ")))");
  EXPECT_EQ(StoreError(FilterError{FilterError::Kind::Invalid, "y"}).debug(), "Filter(Invalid(\"y\"))");
  EXPECT_EQ(StoreError::type_already_registered("t").debug(), "TypeAlreadyRegistered(\"t\")");
}

}  // namespace

}  // namespace store_error_test
