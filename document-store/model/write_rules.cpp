// Reading rules maps into permissions and field rules, and writing the typed declaration out
// as a rules map; also the action catalog that the user interface lists for a type.
#include "document-store/model/write_rules.hpp"

#include <cstdio>
#include <cstdlib>

namespace vorn {

namespace {

[[noreturn]] void fatal(const char *what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

void require_map(const CborItem &rules, const char *op) {
  if (!rules.is_map()) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "%s: rules must be a map, got %s", op, kind_name(rules.kind()));
    fatal(buf);
  }
}

CborItem text(const char *s) { return CborItem::text(s); }

}  // namespace

// Compares only the member that belongs to the kind, so leftover values in the other members don't
// make two permissions differ. Lists compare element by element: the same uids in another order
// are unequal.
bool Permission::operator==(const Permission &o) const {
  if (kind != o.kind) return false;
  switch (kind) {
    case Kind::Anyone:
    case Kind::NoOne: return true;
    case Kind::UidValue: return uid == o.uid;
    case Kind::UidList: return uids == o.uids;
    case Kind::Field:
    case Kind::ParentField:
    case Kind::Role:
    case Kind::Require: return name == o.name;
    case Kind::AnyOf: return any_of == o.any_of;
  }
  return false;
}

// Byte strings print as lowercase hex, two digits a byte, so a uid of the bytes 0x0a 0xff gives
// "UidValue(0aff)". AnyOf calls describe again for each member.
std::string describe(const Permission &p) {
  auto hex = [](const Bytes &b) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t c : b) {
      s += digits[c >> 4];
      s += digits[c & 15];
    }
    return s;
  };
  switch (p.kind) {
    case Permission::Kind::Anyone: return "Anyone";
    case Permission::Kind::NoOne: return "NoOne";
    case Permission::Kind::UidValue: return "UidValue(" + hex(p.uid) + ")";
    case Permission::Kind::UidList: {
      std::string s = "UidList[";
      for (size_t i = 0; i < p.uids.size(); ++i) s += (i ? ", " : "") + hex(p.uids[i]);
      return s + "]";
    }
    case Permission::Kind::Field: return "Field(" + p.name + ")";
    case Permission::Kind::ParentField: return "ParentField(" + p.name + ")";
    case Permission::Kind::Role: return "Role(" + p.name + ")";
    case Permission::Kind::Require: return "Require(" + p.name + ")";
    case Permission::Kind::AnyOf: {
      std::string s = "AnyOf[";
      for (size_t i = 0; i < p.any_of.size(); ++i) s += (i ? ", " : "") + describe(p.any_of[i]);
      return s + "]";
    }
  }
  return "?";
}

// The CBOR kind of the value picks the permission, and arrays recurse into their items. A kind
// without a case here, or a map with neither a text "role" nor a text "require", yields nothing.
std::optional<Permission> parse_permission(const CborItem &value) {
  switch (value.kind()) {
    case CborKind::Bytes: return Permission::uid_value(value.as_bytes());
    case CborKind::Text: {
      const std::string &t = value.as_text();
      // The fixed words win over the caret and over field names.
      if (t == "any") return Permission::anyone();
      if (t == "none") return Permission::no_one();
      if (!t.empty() && t[0] == '^') return Permission::parent_field(t.substr(1));
      return Permission::field(t);
    }
    case CborKind::Array: {
      const CborArray &items = value.as_array();
      // Must come before the all_bytes test, which holds trivially for an empty array and would
      // turn it into an empty UidList.
      if (items.empty()) return Permission::any_of_list({});
      bool all_bytes = true;
      for (const auto &it : items) all_bytes = all_bytes && it.is_bytes();
      // Byte strings alone become one UidList; a single item of another kind makes the whole array
      // an AnyOf, where each byte string is a UidValue member.
      if (all_bytes) {
        std::vector<Bytes> uids;
        uids.reserve(items.size());
        for (const auto &it : items) uids.push_back(it.as_bytes());
        return Permission::uid_list(std::move(uids));
      }
      std::vector<Permission> members;
      // Items that parse to nothing are dropped without failing the array: ["owner", true] gives
      // AnyOf[Field(owner)], and [true] gives AnyOf[] rather than no permission.
      for (const auto &it : items)
        if (auto p = parse_permission(it)) members.push_back(std::move(*p));
      return Permission::any_of_list(std::move(members));
    }
    case CborKind::Map: {
      // "role" wins when a map has both keys; a "role" that is not text falls through to
      // "require".
      if (const CborItem *r = value.get("role"); r && r->is_text()) return Permission::role(r->as_text());
      if (const CborItem *x = value.get("require"); x && x->is_text()) return Permission::require(x->as_text());
      return std::nullopt;
    }
    default: return std::nullopt;
  }
}

// Takes either a map with "allow" and an optional "unless", or a bare permission. A map without
// "allow" is read as a permission, so {"role": "editor"} works as a list rule.
std::optional<ListRule> parse_list_rule(const CborItem &value) {
  if (value.is_map()) {
    if (const CborItem *allow = value.get("allow")) {
      auto p = parse_permission(*allow);
      // An "allow" that does not parse ends the reading here; the map is not tried again as a bare
      // permission.
      if (!p) return std::nullopt;
      ListRule rule{std::move(*p), std::nullopt};
      if (const CborItem *u = value.get("unless")) rule.unless = *u;
      return rule;
    }
  }
  auto p = parse_permission(value);
  if (!p) return std::nullopt;
  return ListRule{std::move(*p), std::nullopt};
}

namespace {

bool is_rule_key(const CborItem &key) {
  if (!key.is_text()) return false;
  const std::string &k = key.as_text();
  return k == "add" || k == "allow" || k == "unless" || k == "remove" || k == "immutable";
}

}  // namespace

// {"role": "editor"} holds no rule key, so it is shorthand for a rule that only sets allow.
// {"role": "editor", "immutable": true} is a full rule: its "role" entry is ignored and allow
// stays absent. An empty map has no rule key either and gives no rule.
std::optional<FieldRule> parse_field_rule(const CborItem &value) {
  bool full = false;
  if (value.is_map())
    for (const auto &e : value.as_map()) full = full || is_rule_key(e.key);
  if (!full) {
    auto p = parse_permission(value);
    if (!p) return std::nullopt;
    FieldRule rule;
    rule.allow = std::move(*p);
    return rule;
  }
  FieldRule rule;
  for (const auto &e : value.as_map()) {
    if (!e.key.is_text()) continue;
    const std::string &k = e.key.as_text();
    // A later entry replaces an earlier one, even when it parses to nothing.
    if (k == "allow") {
      rule.allow = parse_permission(e.value);
    } else if (k == "immutable") {
      // Only a boolean true sets the flag; any other value, even after an earlier true, leaves it
      // false.
      rule.immutable = e.value.is_bool() && e.value.as_bool();
    } else if (k == "unless") {
      // A value that is not a map is ignored, which keeps the promise that a present unless is a
      // map.
      if (e.value.is_map()) rule.unless = e.value;
    } else if (k == "add") {
      rule.add = parse_list_rule(e.value);
    } else if (k == "remove") {
      rule.remove = parse_list_rule(e.value);
    }
  }
  // A full rule is returned even when its parts parsed to nothing, so a caller can meet a
  // FieldRule without allow.
  return rule;
}

std::optional<FieldRule> rule_for_path(const CborItem &rules, std::string_view path) {
  require_map(rules, "rule_for_path");
  // Only the first entry with the key counts, even when it holds no rule.
  const CborItem *v = rules.get(path);
  if (!v) return std::nullopt;
  return parse_field_rule(*v);
}

// The value is read as a bare permission, not as a field rule: {"allow": "any"} under "$create"
// gives nothing.
std::optional<Permission> create_rule(const CborItem &rules) {
  require_map(rules, "create_rule");
  const CborItem *v = rules.get("$create");
  return v ? parse_permission(*v) : std::nullopt;
}

std::optional<Permission> delete_rule(const CborItem &rules) {
  require_map(rules, "delete_rule");
  const CborItem *v = rules.get("$delete");
  return v ? parse_permission(*v) : std::nullopt;
}

// The result is a copy of the child type's own map. Since it is checked to be a map here, it can
// be passed on to rule_for_path, create_rule and delete_rule without tripping their fatal check.
std::optional<CborItem> child_rules(const CborItem &rules, std::string_view child_type) {
  require_map(rules, "child_rules");
  const CborItem *children = rules.get("$child");
  if (!children || !children->is_map()) return std::nullopt;
  const CborItem *r = children->get(child_type);
  if (!r || !r->is_map()) return std::nullopt;
  return *r;
}

const char *rule_category_name(RuleCategory c) {
  switch (c) {
    case RuleCategory::Content: return "content";
    case RuleCategory::Settings: return "settings";
    case RuleCategory::Access: return "access";
    case RuleCategory::Danger: return "danger";
  }
  return "content";
}

// Writes the forms parse_permission reads, but the kind may change on the way back: an AnyOf of
// UidValue members alone returns as a UidList, and an empty UidList as an AnyOf without members.
CborItem permission_to_cbor(const Permission &p) {
  switch (p.kind) {
    case Permission::Kind::Anyone: return text("any");
    case Permission::Kind::NoOne: return text("none");
    case Permission::Kind::UidValue: return CborItem::bytes(p.uid);
    case Permission::Kind::UidList: {
      CborArray a;
      a.reserve(p.uids.size());
      for (const auto &u : p.uids) a.push_back(CborItem::bytes(u));
      return CborItem::array(std::move(a));
    }
    case Permission::Kind::Field: return CborItem::text(p.name);
    case Permission::Kind::ParentField: return CborItem::text("^" + p.name);
    case Permission::Kind::Role: return cbor_text_map({{"role", CborItem::text(p.name)}});
    case Permission::Kind::Require: return cbor_text_map({{"require", CborItem::text(p.name)}});
    case Permission::Kind::AnyOf: {
      CborArray a;
      a.reserve(p.any_of.size());
      for (const auto &m : p.any_of) a.push_back(permission_to_cbor(m));
      return CborItem::array(std::move(a));
    }
  }
  return text("none");
}

// With allow alone the rule shrinks to the bare permission, which parse_field_rule takes as
// shorthand. The display settings are never written.
CborItem field_rule_to_cbor(const FieldRuleSpec &rule) {
  if (!rule.add && !rule.remove && !rule.unless && !rule.immutable) return permission_to_cbor(rule.allow);
  CborMap m;
  m.push_back({text("allow"), permission_to_cbor(rule.allow)});
  if (rule.immutable) m.push_back({text("immutable"), CborItem::boolean(true)});
  if (rule.unless) {
    CborMap cond;
    for (const auto &[k, v] : *rule.unless) cond.push_back({CborItem::text(k), v});
    m.push_back({text("unless"), CborItem::map(std::move(cond))});
  }
  // Written bare, without an "allow" map around it; parse_list_rule accepts this through its
  // second form.
  if (rule.add) m.push_back({text("add"), permission_to_cbor(rule.add->permission)});
  if (rule.remove) m.push_back({text("remove"), permission_to_cbor(rule.remove->permission)});
  return CborItem::map(std::move(m));
}

// The typed maps iterate in ascending key order, so equal declarations are written with their
// entries in the same order. "$create" is written only inside a child type's map, never at the
// top.
CborItem write_rules_to_cbor(const WriteRulesSpec &spec) {
  CborMap out;
  if (spec.delete_) out.push_back({text("$delete"), permission_to_cbor(spec.delete_->permission)});
  if (!spec.children.empty()) {
    CborMap children;
    for (const auto &[type, child] : spec.children) {
      CborMap c;
      if (child.create) c.push_back({text("$create"), permission_to_cbor(child.create->permission)});
      if (child.delete_) c.push_back({text("$delete"), permission_to_cbor(child.delete_->permission)});
      for (const auto &[path, rule] : child.fields) c.push_back({CborItem::text(path), field_rule_to_cbor(rule)});
      children.push_back({CborItem::text(type), CborItem::map(std::move(c))});
    }
    out.push_back({text("$child"), CborItem::map(std::move(children))});
  }
  for (const auto &[path, rule] : spec.fields) out.push_back({CborItem::text(path), field_rule_to_cbor(rule)});
  return CborItem::map(std::move(out));
}

namespace {

ActionEntry entry_from_display(std::string key, const RuleDisplay &d) {
  ActionEntry e;
  e.description = d.description;
  e.confirm = d.confirm;
  e.icon = d.icon;
  e.category = d.category;
  // Without a label the key itself stands in under "en". This reads key, so it has to run before
  // key is moved into the entry below.
  e.label = d.label ? *d.label : LocalizedText{{"en", key}};
  e.key = std::move(key);
  return e;
}

}  // namespace

ActionEntry action_entry(std::string key, const ActionRuleSpec &rule) {
  return entry_from_display(std::move(key), rule.display);
}

ActionEntry action_entry(std::string key, const FieldRuleSpec &rule) {
  return entry_from_display(std::move(key), rule.display);
}

// Prefixes and suffixes tell the actions apart: a child type "comment" with a create rule gives
// "$child.comment.$create", and a field "tags" with an add rule gives "tags" followed by
// "tags.add". Only the presence of a rule counts; the permissions are not looked at.
std::vector<ActionEntry> action_catalog(const WriteRulesSpec &spec) {
  std::vector<ActionEntry> out;
  if (spec.delete_) out.push_back(action_entry("$delete", *spec.delete_));
  for (const auto &[type, child] : spec.children) {
    const std::string prefix = "$child." + type + ".";
    if (child.create) out.push_back(action_entry(prefix + "$create", *child.create));
    if (child.delete_) out.push_back(action_entry(prefix + "$delete", *child.delete_));
    // Child field rules have no add/remove actions of their own.
    for (const auto &[path, rule] : child.fields) out.push_back(action_entry(prefix + path, rule));
  }
  for (const auto &[path, rule] : spec.fields) {
    out.push_back(action_entry(path, rule));
    if (rule.add) out.push_back(action_entry(path + ".add", *rule.add));
    if (rule.remove) out.push_back(action_entry(path + ".remove", *rule.remove));
  }
  return out;
}

}  // namespace vorn
