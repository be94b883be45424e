// Write rules as values: permission expressions, the rules-map reader (CBOR kept in documents)
// and the typed declaration a document type carries, with its writer and its action catalog.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "document-store/model/cbor_item.hpp"

namespace vorn {

// Who may write. One flat record; only the members of its kind are meaningful.
struct Permission {
  enum class Kind : uint8_t { Anyone, NoOne, UidValue, UidList, Field, ParentField, Role, Require, AnyOf };

  Kind kind = Kind::NoOne;
  Bytes uid;                    // UidValue
  std::vector<Bytes> uids;      // UidList
  std::string name;             // Field, ParentField (without the caret), Role, Require
  std::vector<Permission> any_of;  // AnyOf

  static Permission anyone() { return {Kind::Anyone, {}, {}, {}, {}}; }
  static Permission no_one() { return {Kind::NoOne, {}, {}, {}, {}}; }
  static Permission uid_value(Bytes b) { return {Kind::UidValue, std::move(b), {}, {}, {}}; }
  static Permission uid_list(std::vector<Bytes> l) { return {Kind::UidList, {}, std::move(l), {}, {}}; }
  static Permission field(std::string n) { return {Kind::Field, {}, {}, std::move(n), {}}; }
  static Permission parent_field(std::string n) { return {Kind::ParentField, {}, {}, std::move(n), {}}; }
  static Permission role(std::string r) { return {Kind::Role, {}, {}, std::move(r), {}}; }
  static Permission require(std::string x) { return {Kind::Require, {}, {}, std::move(x), {}}; }
  static Permission any_of_list(std::vector<Permission> l) { return {Kind::AnyOf, {}, {}, {}, std::move(l)}; }

  bool operator==(const Permission &o) const;
};

// A readable one-line form for diagnostics and test output, e.g. AnyOf[Field(owner), Anyone].
std::string describe(const Permission &p);

// Rules-map side: parsed afresh from a document's "write" map for each question.
struct ListRule {
  Permission permission;
  std::optional<CborItem> unless;  // copied whatever its kind; only a map can ever hold
  bool operator==(const ListRule &) const = default;
};

struct FieldRule {
  std::optional<Permission> allow;
  std::optional<ListRule> add;
  std::optional<ListRule> remove;
  std::optional<CborItem> unless;  // always a map when present
  bool immutable = false;
  bool operator==(const FieldRule &) const = default;
};

// Absent means "no permission / no rule": parsing never fails.
std::optional<Permission> parse_permission(const CborItem &value);
std::optional<FieldRule> parse_field_rule(const CborItem &value);
std::optional<ListRule> parse_list_rule(const CborItem &value);

// The rules-map questions. `rules` must be a map; anything else is a programming error (fatal).
std::optional<FieldRule> rule_for_path(const CborItem &rules, std::string_view path);
std::optional<Permission> create_rule(const CborItem &rules);
std::optional<Permission> delete_rule(const CborItem &rules);
std::optional<CborItem> child_rules(const CborItem &rules, std::string_view child_type);

// Typed side: declared with a document type, written out as a rules map, never judges a change.
// Ordered maps iterate in ascending byte order of their keys.
using LocalizedText = std::map<std::string, std::string>;

enum class RuleCategory : uint8_t { Content, Settings, Access, Danger };
// "content", "settings", "access", "danger".
const char *rule_category_name(RuleCategory c);

struct RuleDisplay {
  std::optional<LocalizedText> label;
  std::optional<LocalizedText> description;
  std::optional<LocalizedText> confirm;
  std::optional<std::string> icon;
  std::optional<RuleCategory> category;
  bool operator==(const RuleDisplay &) const = default;
};

struct ActionRuleSpec {
  RuleDisplay display;
  Permission permission;
  bool operator==(const ActionRuleSpec &) const = default;
};

struct FieldRuleSpec {
  RuleDisplay display;
  std::optional<std::map<std::string, CborItem>> unless;
  std::optional<ActionRuleSpec> add;
  std::optional<ActionRuleSpec> remove;
  Permission allow;
  bool immutable = false;
  bool operator==(const FieldRuleSpec &) const = default;
};

struct ChildRulesSpec {
  std::optional<ActionRuleSpec> create;
  std::optional<ActionRuleSpec> delete_;
  std::map<std::string, FieldRuleSpec> fields;
  bool operator==(const ChildRulesSpec &) const = default;
};

struct WriteRulesSpec {
  std::optional<ActionRuleSpec> delete_;
  std::map<std::string, ChildRulesSpec> children;
  std::map<std::string, FieldRuleSpec> fields;
  bool operator==(const WriteRulesSpec &) const = default;
};

CborItem permission_to_cbor(const Permission &p);
CborItem field_rule_to_cbor(const FieldRuleSpec &rule);
CborItem write_rules_to_cbor(const WriteRulesSpec &spec);

// One user-visible action of a type; carries no permission.
struct ActionEntry {
  std::optional<LocalizedText> description;
  std::optional<LocalizedText> confirm;
  std::string key;
  std::optional<std::string> icon;
  LocalizedText label;
  std::optional<RuleCategory> category;
  bool operator==(const ActionEntry &) const = default;
};

ActionEntry action_entry(std::string key, const ActionRuleSpec &rule);
ActionEntry action_entry(std::string key, const FieldRuleSpec &rule);

// Every action of a declaration, in catalog order ("$delete", child actions, field actions).
std::vector<ActionEntry> action_catalog(const WriteRulesSpec &spec);

}  // namespace vorn
