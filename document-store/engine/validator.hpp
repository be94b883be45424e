// The write-rule validator: judges one create, modification or deletion by one writer against
// a rules map (a root document's own, or its parent's "$child" rules) and lists the violations.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "document-store/engine/validation_context.hpp"
#include "document-store/engine/validation_error.hpp"
#include "document-store/model/domain.hpp"
#include "document-store/model/write_rules.hpp"
#include "runtime/runtime.hpp"

namespace vorn {

enum class ChangeKind : uint8_t { Set, Delete, ArrayAdd, ArrayRemove };
// "Set", "Delete", "ArrayAdd", "ArrayRemove": the names violation messages print.
const char *change_kind_name(ChangeKind kind);

struct FieldChange {
  std::string path;  // "a", "a.b", "a.b[2]"
  ChangeKind kind = ChangeKind::Set;
  bool operator==(const FieldChange &) const = default;
};

// The differences between two values, depth first. Lists are compared by membership only.
std::vector<FieldChange> compute_changes(const CborItem &old_value, const CborItem &new_value);

// Whether every entry of the condition holds on the document ("^" keys: on the parent).
bool unless_matches(const CborItem &condition, const Document &doc, const std::optional<Document> &parent);

// The rule governing a changed path: the path, its list wildcard and list, its dotted
// ancestors (nearest first), then "*".
std::optional<FieldRule> find_field_rule(const CborItem &rules, std::string_view path);

// Empty means allowed. Never fails: every problem is a violation. `rules` must be a map.
rt::Task<std::vector<ValidationError>> validate_change(std::optional<Document> old_doc,
                                                       std::optional<Document> new_doc, CborItem rules,
                                                       Bytes uid, ValidationContext context);

}  // namespace vorn
