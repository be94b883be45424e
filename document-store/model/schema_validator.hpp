// Checking JSON values against compiled type schemas: a focused JSON Schema validator for the
// keywords the schema compiler emits, the per-type registry, and the short error descriptors.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "document-store/model/cbor_item.hpp"
#include "document-store/model/domain.hpp"
#include "document-store/model/json.hpp"
#include "document-store/model/schema.hpp"

namespace vorn {

// One reported violation: where, a short descriptor ("required", "maxLength:5", "enum:a,b",
// "binaryLength:32", ...) and the validator's full message.
struct SchemaValidationError {
  std::string field;
  std::string error;
  std::string message;
  bool operator==(const SchemaValidationError &) const = default;
};
std::ostream &operator<<(std::ostream &os, const SchemaValidationError &e);

// A violation as the validator sees it, before it is turned into a descriptor.
struct SchemaViolation {
  std::string instance_location;  // JSON Pointer of the offending value ("" for the root)
  std::string keyword;            // "type", "required", "binaryLength", ...
  Json parameter;                 // the keyword's schema value; for "required" the missing name
  std::string message;
};

// Supported keywords: type, properties, required, additionalProperties (boolean), items (one
// schema), enum, minLength, maxLength, pattern, minimum, maximum, binaryLength, binaryType.
// Anything else is refused when building, so a schema never checks less than it says.
// Immutable once built; validate() may run on any number of threads at once.
class CompiledSchema {
 public:
  struct Node;

  // The error text names the offending keyword.
  static Result<std::shared_ptr<const CompiledSchema>, std::string> build(const Json &schema);

  // Every violation, in a stable order: per value the keywords as listed above, object members
  // in key order, array items in index order.
  std::vector<SchemaViolation> validate(const Json &instance) const;

  explicit CompiledSchema(std::unique_ptr<Node> root);
  ~CompiledSchema();

 private:
  std::unique_ptr<Node> root_;
};

// The registry's view of a violation.
SchemaValidationError describe_violation(const SchemaViolation &v);

struct ValidationReport {
  bool valid = true;
  std::vector<SchemaValidationError> errors;
};

// Compiled validators and the declarations they came from, per type name.
class SchemaRegistry {
 public:
  // Builds outside the lock; on success replaces whatever was stored under the name.
  // Error: "failed to compile schema for '<name>': <reason>"; the registry is then unchanged.
  Result<void, std::string> compile_schema(const std::string &type_name, const TypeSchema &schema);
  bool has_validator(std::string_view type_name) const;
  // A type without a validator accepts every value.
  ValidationReport validate_json(std::string_view type_name, const Json &value) const;
  std::shared_ptr<const TypeSchema> schema(std::string_view type_name) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<const CompiledSchema>, std::less<>> validators_;
  std::map<std::string, std::shared_ptr<const TypeSchema>, std::less<>> schemas_;
};
// The store's name for its registry.
using SchemaValidator = SchemaRegistry;

inline Result<void, std::string> compile_schema(SchemaRegistry &r, const std::string &name, const TypeSchema &s) {
  return r.compile_schema(name, s);
}
inline bool has_validator(const SchemaRegistry &r, std::string_view name) { return r.has_validator(name); }
inline ValidationReport validate_json(const SchemaRegistry &r, std::string_view name, const Json &value) {
  return r.validate_json(name, value);
}

// The check the store runs on every document it creates, edits or takes in. No registry, or no
// validator for the type: success without converting. A document with no JSON form gives one
// error {field "root", error "cbor_to_json", message: the conversion error}.
Result<void, std::vector<SchemaValidationError>> schema_errors_for_document(const SchemaRegistry *registry,
                                                                           std::string_view type_name,
                                                                           const CborItem &document);
inline Result<void, std::vector<SchemaValidationError>> schema_errors_for_document(const SchemaRegistry *registry,
                                                                                  std::string_view type_name,
                                                                                  const Document &document) {
  return schema_errors_for_document(registry, type_name, document.item());
}

}  // namespace vorn
