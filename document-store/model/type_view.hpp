// The presentation record of a document type for the schema endpoints: its display settings,
// each field's display record, and the catalog of actions its write rules declare.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "document-store/model/schema.hpp"
#include "document-store/model/write_rules.hpp"

namespace vorn {

struct FieldView {
  std::optional<LocalizedText> label;
  std::optional<LocalizedText> description;
  std::optional<LocalizedText> placeholder;
  std::optional<std::string> icon;
  std::optional<TemporalSpec> temporal;
  bool operator==(const FieldView &) const = default;
};

struct TypeView {
  std::string name;
  TypeMeta meta;
  std::optional<ShareOptions> share;
  std::map<std::string, FieldView> fields;  // ascending field name
  std::vector<ActionEntry> actions;
  bool operator==(const TypeView &) const = default;
};

TypeView type_view(const TypeSchema &schema);

}  // namespace vorn
