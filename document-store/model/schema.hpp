// A document type's declaration (TypeSchema, FieldSpec) and its compilation to JSON Schema
// with the byte keywords "binaryLength" and "binaryType".
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "document-store/model/json.hpp"
#include "document-store/model/write_rules.hpp"

namespace vorn {

// The order is the numbering of the kinds.
enum class FieldKind : uint8_t { String, Number, Boolean, Buffer32, Buffer32Alt, PlainNumber, Array, Object, Enum };

struct FieldSpec;
struct FieldEntry;

// Field name -> entry; iterates in ascending byte order of the names.
using FieldMap = std::map<std::string, FieldEntry>;

// Where a list field keeps the history of its items in the rendered database.
struct TemporalSpec {
  std::string table;      // temporal table name, before the renderer sanitises it
  std::string key_field;  // entry of each list item that identifies the item
  bool operator==(const TemporalSpec &) const = default;
};

// How the user interface presents one field; no check reads it.
struct FieldDisplay {
  std::optional<LocalizedText> label;
  std::optional<LocalizedText> description;
  std::optional<LocalizedText> placeholder;
  std::optional<std::string> icon;
  bool operator==(const FieldDisplay &) const = default;
};

// One field's specification. Each kind reads only its own parameters; the rest are ignored
// by the compiler. The temporal, member and display settings are read by the store and the
// schema endpoints, never by the compiler.
struct FieldSpec {
  FieldKind kind = FieldKind::String;

  // String
  std::optional<uint64_t> max_length;
  std::optional<uint64_t> min_length;
  std::optional<std::string> pattern;
  // Number
  std::optional<double> minimum;
  std::optional<double> maximum;
  // Array: at most one of these; neither means the items are not described.
  std::shared_ptr<const FieldSpec> items;       // every item follows this spec
  std::shared_ptr<const FieldMap> item_shape;   // every item is an object of these fields
  // Object
  std::shared_ptr<const FieldMap> properties;
  // Enum: must not be empty.
  std::vector<std::string> values;

  // Temporal history of a list field.
  std::optional<TemporalSpec> temporal;
  // Member list settings of an array field.
  std::optional<std::string> member_id_key;
  std::optional<std::string> member_role_key;
  std::optional<std::vector<std::string>> roles;

  FieldDisplay display;

  static FieldSpec of(FieldKind k) {
    FieldSpec s;
    s.kind = k;
    return s;
  }
  static FieldSpec string(std::optional<uint64_t> min_len = {}, std::optional<uint64_t> max_len = {},
                          std::optional<std::string> pat = {});
  static FieldSpec number(std::optional<double> min = {}, std::optional<double> max = {});
  static FieldSpec array_of(FieldSpec item);
  static FieldSpec array_of_objects(FieldMap shape);
  static FieldSpec object(FieldMap props);
  static FieldSpec enumeration(std::vector<std::string> options);

  bool operator==(const FieldSpec &o) const;
};

struct FieldEntry {
  FieldSpec spec;
  bool required = false;
  bool operator==(const FieldEntry &) const = default;
};

// Type-level presentation.
struct TypeMeta {
  LocalizedText label;
  std::optional<LocalizedText> description;
  std::optional<std::string> icon;
  bool operator==(const TypeMeta &) const = default;
};

enum class ShareRef : uint8_t { Parent, Target };
enum class ShareLicense : uint8_t { Srl, CcBy, Private };
const char *share_ref_name(ShareRef r);          // "parent", "target"
const char *share_license_name(ShareLicense l);  // "SRL", "CC-BY", "PRIVATE"

// The sharing options a type offers in the user interface.
struct ShareOptions {
  std::optional<LocalizedText> description;
  bool is_private = false;
  std::optional<ShareRef> ref;
  std::optional<ShareLicense> license;
  bool operator==(const ShareOptions &) const = default;
};

// An application's declaration of a document type, built in code and handed to the store.
struct TypeSchema {
  std::string name;
  FieldMap fields;
  WriteRulesSpec write_rules;
  TypeMeta meta;
  std::optional<ShareOptions> share;
  bool operator==(const TypeSchema &) const = default;
};

// The JSON Schema of one field.
Json compile_field(const FieldSpec &spec);

// {"type": "object", "properties": ..., "required": [...], "additionalProperties": true};
// "required" only when some field is required.
Json compile_fields(const FieldMap &fields);
inline Json compile_type_schema(const TypeSchema &schema) { return compile_fields(schema.fields); }

}  // namespace vorn
