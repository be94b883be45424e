// The store's errors: StoreError (fourteen variants, one wrapping the storage layer's
// PersistenceError), with the display texts users see and the debug forms diagnostics print.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <variant>
#include <vector>

#include "document-store/engine/validation_error.hpp"
#include "document-store/model/cbor.hpp"
#include "document-store/model/domain.hpp"
#include "document-store/model/filter.hpp"
#include "document-store/model/operators.hpp"
#include "document-store/model/schema_validator.hpp"
#include "document-store/persistence/persistence_error.hpp"

namespace vorn {

class StoreError {
 public:
  // In this order.
  enum class Kind : uint8_t {
    MissingField,
    InvalidField,
    NotFound,
    AlreadyDeleted,
    Validation,
    SchemaValidation,
    Signer,
    Cbor,
    Document,
    Operator,
    Filter,
    Persistence,
    TypeAlreadyRegistered,
    RenderHandler,
    TooLarge,
  };

  static StoreError missing_field(std::string field) { return {Kind::MissingField, std::move(field)}; }
  static StoreError invalid_field(std::string what) { return {Kind::InvalidField, std::move(what)}; }
  static StoreError not_found() { return {Kind::NotFound, std::monostate{}}; }
  static StoreError already_deleted() { return {Kind::AlreadyDeleted, std::monostate{}}; }
  static StoreError validation(std::vector<ValidationError> v) { return {Kind::Validation, std::move(v)}; }
  static StoreError schema_validation(std::vector<SchemaValidationError> v) {
    return {Kind::SchemaValidation, std::move(v)};
  }
  static StoreError signer(std::string text) { return {Kind::Signer, std::move(text)}; }
  static StoreError type_already_registered(std::string name) { return {Kind::TypeAlreadyRegistered, std::move(name)}; }
  static StoreError render_handler(std::string text) { return {Kind::RenderHandler, std::move(text)}; }
  static StoreError too_large(std::string text) { return {Kind::TooLarge, std::move(text)}; }
  // Wrapping the layer below keeps its error unchanged.
  StoreError(CodecError e) : kind_(Kind::Cbor), payload_(std::move(e)) {}
  StoreError(DocumentError e) : kind_(Kind::Document), payload_(std::move(e)) {}
  StoreError(OperatorError e) : kind_(Kind::Operator), payload_(std::move(e)) {}
  StoreError(FilterError e) : kind_(Kind::Filter), payload_(std::move(e)) {}
  StoreError(PersistenceError e) : kind_(Kind::Persistence), payload_(std::move(e)) {}
  StoreError() : StoreError(not_found()) {}

  Kind kind() const { return kind_; }
  // The text payload of MissingField, InvalidField, Signer, TypeAlreadyRegistered, RenderHandler,
  // TooLarge.
  const std::string &text() const { return std::get<std::string>(payload_); }
  const std::vector<ValidationError> &validation_errors() const {
    return std::get<std::vector<ValidationError>>(payload_);
  }
  const std::vector<SchemaValidationError> &schema_errors() const {
    return std::get<std::vector<SchemaValidationError>>(payload_);
  }
  const CodecError &codec() const { return std::get<CodecError>(payload_); }
  const DocumentError &document() const { return std::get<DocumentError>(payload_); }
  const OperatorError &op() const { return std::get<OperatorError>(payload_); }
  const FilterError &filter() const { return std::get<FilterError>(payload_); }
  const PersistenceError &persistence() const { return std::get<PersistenceError>(payload_); }

  // The display text, e.g. "persistence: backend: sqlite: disk I/O error".
  std::string to_string() const;
  // Variant name and payload, e.g. Validation([ValidationError { path: "a", message: "b" }]);
  // `alternate` puts the parts on separate, indented lines.
  std::string debug(bool alternate = false) const;

  bool operator==(const StoreError &) const = default;

 private:
  using Payload = std::variant<std::monostate, std::string, std::vector<ValidationError>,
                               std::vector<SchemaValidationError>, CodecError, DocumentError, OperatorError,
                               FilterError, PersistenceError>;
  StoreError(Kind k, Payload p) : kind_(k), payload_(std::move(p)) {}

  Kind kind_;
  Payload payload_;
};
std::ostream &operator<<(std::ostream &os, const StoreError &e);  // display form

}  // namespace vorn
