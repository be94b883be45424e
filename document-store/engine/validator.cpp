// Write-rule validation: deny by default, one violation per refused entry or change, and
// whole-document refusals (missing parent, child rules, "$create", "$delete") stop at the first.
#include "document-store/engine/validator.hpp"

#include "document-store/model/cbor.hpp"

namespace vorn {

namespace {

using Violations = std::vector<ValidationError>;

// The first entry of that key whose value is of the wanted kind.
const CborItem *first_of_kind(const Document &doc, std::string_view key, CborKind kind) {
  // The result points into `doc`, so the document must outlive it. An entry with the right key but
  // a value of another kind is passed over, and the search goes on to a later duplicate.
  for (const auto &e : doc.entries())
    if (e.key.is_text() && e.key.as_text() == key && e.value.is(kind)) return &e.value;
  return nullptr;
}

// A child names its parent with a non-empty byte string; any other "parent" is no parent.
const Bytes *parent_ref(const Document &doc) {
  const CborItem *p = first_of_kind(doc, keys::PARENT, CborKind::Bytes);
  // With an empty byte string the document counts as a root, so validate_change judges it by the
  // `rules` argument and loads no parent.
  return p && !p->as_bytes().empty() ? &p->as_bytes() : nullptr;
}

// The test for a dot after the prefix keeps "shared" from counting as under "share", while "share"
// itself and "share.x" do.
bool is_under(std::string_view path, std::string_view top) {
  return path == top || (path.size() > top.size() && path.substr(0, top.size()) == top && path[top.size()] == '.');
}

// The next search starts after the word just found, so `word` must not be empty: the position
// would then not move and the loop would not end.
size_t count_occurrences(std::string_view text, std::string_view word) {
  size_t n = 0;
  for (size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + word.size())) ++n;
  return n;
}

// A message that is present but empty still wins over the fallback.
std::string message_or(std::optional<std::string> message, std::string fallback) {
  return message ? std::move(*message) : std::move(fallback);
}

// The coroutines from here on borrow their reference arguments: each is awaited at once by
// validate_change or by another of them, whose frame owns what the references name.

// The entries of a new document (root or child) against the rules of their top-level keys.
rt::Task<Violations> judge_created_fields(const Document &doc, const CborItem &rules,
                                          const PermissionRequest &request,
                                          const std::shared_ptr<PermissionResolver> &resolver) {
  // These keys need no rule at creation. Without the list, deny by default would refuse a document
  // for carrying a "parent" or "write" entry that no rule covers.
  static constexpr std::string_view skipped[] = {"uid", "time", "hash", "write", "share", "_type", "parent"};
  Violations out;
  for (const auto &e : doc.entries()) {
    if (!e.key.is_text()) continue;
    const std::string &key = e.key.as_text();
    bool skip = false;
    for (auto s : skipped) skip = skip || key == s;
    if (skip) continue;
    // A new entry is judged as a whole under its top-level key: for {"a": {"b": 1}} the lookups
    // are "a" and then "*", not "a.b". Later changes go through find_field_rule instead, which
    // does look at nested paths.
    auto rule = rule_for_path(rules, key);
    if (!rule) rule = rule_for_path(rules, "*");
    if (!rule) {
      out.push_back({key, "No rule found for path (deny by default)"});
      continue;
    }
    // At creation only allow matters; a rule without one lets the entry pass.
    if (!rule->allow) continue;
    PermissionDecision d = co_await resolve_permission_boxed(resolver, *rule->allow, request);
    if (!d.allowed) out.push_back({key, message_or(std::move(d.message), "Not allowed to set this field")});
  }
  co_return out;
}

// One changed path: its rule, immutability, the permission and condition for its kind.
rt::Task<std::optional<ValidationError>> check_change(const FieldChange &change, const CborItem &rules,
                                                      const PermissionRequest &request,
                                                      const std::shared_ptr<PermissionResolver> &resolver) {
  auto rule = find_field_rule(rules, change.path);
  if (!rule) co_return ValidationError{change.path, "No rule found for path (deny by default)"};
  // Tested before any permission, so neither `allow` nor a list rule can lift it. It covers
  // removing the field as well as setting it.
  if (rule->immutable && !request.is_create) co_return ValidationError{change.path, "Field is immutable"};

  const Permission *permission = rule->allow ? &*rule->allow : nullptr;
  const CborItem *condition = rule->unless ? &*rule->unless : nullptr;
  // A list rule replaces the field's permission and condition together. With `allow`, `unless` and
  // an `add` that has no `unless` of its own, an added item is judged by `add` alone with no
  // condition, while a removed item, having no `remove` rule, falls back to `allow` and `unless`.
  // The pointers aim into `rule`, which lives in this coroutine's frame and so survives the await
  // below.
  const std::optional<ListRule> *list_rule = nullptr;
  if (change.kind == ChangeKind::ArrayAdd) list_rule = &rule->add;
  if (change.kind == ChangeKind::ArrayRemove) list_rule = &rule->remove;
  if (list_rule && list_rule->has_value()) {
    permission = &(*list_rule)->permission;
    condition = (*list_rule)->unless ? &*(*list_rule)->unless : nullptr;
  }
  // A rule that holds only `add` ends here for a Set, a Delete or an ArrayRemove: having a rule is
  // not enough, it must grant this kind of change.
  if (!permission)
    co_return ValidationError{change.path,
                              std::string("No permission specified for change type ") + change_kind_name(change.kind)};
  // The condition is tested on the document as it would be after the change.
  if (condition && unless_matches(*condition, request.new_doc ? *request.new_doc : request.doc, request.parent))
    co_return ValidationError{change.path, "Change denied by 'unless' condition"};
  // Reached only when no condition matched, so a matching `unless` refuses the change without the
  // resolver being asked.
  PermissionDecision d = co_await resolve_permission_boxed(resolver, *permission, request);
  if (!d.allowed) co_return ValidationError{change.path, message_or(std::move(d.message), "Not allowed to modify this field")};
  co_return std::nullopt;
}

rt::Task<Violations> validate_root(const std::optional<Document> &old_doc, const std::optional<Document> &new_doc,
                                   const CborItem &rules, const Bytes &uid, const ValidationContext &ctx) {
  const auto &resolver = ctx.permission_resolver;
  // validate_change has already refused the case where both documents are absent, so `*new_doc`
  // holds a value in this branch.
  if (!old_doc) {
    PermissionRequest req = permission_request(uid, ctx.parent, *new_doc, *new_doc, true, false);
    co_return co_await judge_created_fields(*new_doc, rules, req, resolver);
  }
  if (!new_doc) {
    // Deletion is decided by this one rule; field rules and immutability are not consulted.
    auto del = delete_rule(rules);
    if (!del) co_return Violations{{"", "No $delete rule - deletion not allowed"}};
    PermissionRequest req = permission_request(uid, ctx.parent, *old_doc, std::nullopt, false, true);
    PermissionDecision d = co_await resolve_permission_boxed(resolver, *del, req);
    if (!d.allowed) co_return Violations{{"", message_or(std::move(d.message), "Not allowed to delete this document")}};
    co_return Violations{};
  }
  Violations out;
  PermissionRequest req = permission_request(uid, ctx.parent, *old_doc, *new_doc, false, false);
  // The list of changes lives in the coroutine frame for the whole loop, so `change` stays valid
  // across the await in check_change.
  for (const auto &change : compute_changes(old_doc->item(), new_doc->item())) {
    if (is_under(change.path, "share")) continue;
    // Rules may govern their own "write" entry and the rules inside it, two levels deep.
    if (is_under(change.path, "write") && count_occurrences(change.path, "write") >= 3) {
      // "write.write.a" counts two and goes on to check_change; "write.write.write" counts three
      // and is refused here, whatever the rules say.
      out.push_back({change.path, "Meta-rule depth limit exceeded (max 2 levels of 'write')"});
      continue;
    }
    if (auto v = co_await check_change(change, rules, req, resolver)) out.push_back(std::move(*v));
  }
  co_return out;
}

rt::Task<Violations> validate_child(const std::optional<Document> &old_doc, const std::optional<Document> &new_doc,
                                    const Document &subject, const Bytes &parent_hash, const Bytes &uid,
                                    const ValidationContext &ctx) {
  std::optional<Document> parent = ctx.parent;
  if (!parent) {
    if (!ctx.fetch_parent)
      co_return Violations{{"parent", "Child document requires parent, but no fetch_parent callback provided"}};
    parent = co_await ctx.fetch_parent->fetch_document(parent_hash);
    if (!parent) co_return Violations{{"parent", "Parent document not found: " + to_hex(parent_hash)}};
  }

  const CborItem *type_item = first_of_kind(subject, keys::TYPE, CborKind::Text);
  if (!type_item) co_return Violations{{"_type", "Child document has no _type"}};
  const std::string &type = type_item->as_text();

  // Only the parent's rules count; the child's own "write" entry plays no part.
  std::optional<CborItem> rules;
  // `rules` stays empty when the parent has no "write" entry or one that is not a map, which ends
  // in the same refusal as a type without rules.
  if (const CborItem *w = get_field(*parent, keys::WRITE); w && w->is_map()) rules = child_rules(*w, type);
  if (!rules) co_return Violations{{"type", "Parent has no rules for child type '" + type + "'"}};

  const auto &resolver = ctx.permission_resolver;
  if (!old_doc) {
    // Creation passes two gates in order: "$create", asked about the parent, then the field rules,
    // asked about the new child. A refusal at the first leaves the fields unjudged.
    auto create = create_rule(*rules);
    if (!create) co_return Violations{{"", "No $create rule for type '" + type + "' - creation not allowed"}};
    // "$create" reads the parent's fields and members.
    PermissionRequest parent_req = permission_request(uid, parent, *parent, *new_doc, true, false);
    PermissionDecision d = co_await resolve_permission_boxed(resolver, *create, parent_req);
    if (!d.allowed)
      co_return Violations{{"", message_or(std::move(d.message), "Uid not allowed to create " + type + " documents")}};
    // This request puts the child where the previous one had the parent, so field permissions are
    // resolved against the document being created.
    PermissionRequest req = permission_request(uid, parent, *new_doc, *new_doc, true, false);
    co_return co_await judge_created_fields(*new_doc, *rules, req, resolver);
  }
  if (!new_doc) {
    auto del = delete_rule(*rules);
    if (!del) co_return Violations{{"", "No $delete rule for type '" + type + "' - deletion not allowed"}};
    PermissionRequest req = permission_request(uid, parent, *old_doc, std::nullopt, false, true);
    PermissionDecision d = co_await resolve_permission_boxed(resolver, *del, req);
    if (!d.allowed) co_return Violations{{"", message_or(std::move(d.message), "Uid not allowed to delete this " + type)}};
    co_return Violations{};
  }
  Violations out;
  PermissionRequest req = permission_request(uid, parent, *old_doc, *new_doc, false, false);
  for (const auto &change : compute_changes(old_doc->item(), new_doc->item())) {
    // Refused before any rule is looked up: the rules in use were picked by the old type, and a
    // broad rule such as "*" could otherwise let the type change.
    if (change.path == "_type" || change.path == "type") {
      out.push_back({change.path, change.path + " is immutable"});
      continue;
    }
    if (is_under(change.path, "share")) continue;
    if (auto v = co_await check_change(change, *rules, req, resolver)) out.push_back(std::move(*v));
  }
  co_return out;
}

// Descends only where both sides are maps, so its recursion is as deep as the maps they share.
// Equal parts stop at the first test and report nothing.
void diff_into(const CborItem &a, const CborItem &b, const std::string &path, std::vector<FieldChange> &out) {
  if (a == b) return;
  auto item_path = [&](size_t k) { return path + "[" + std::to_string(k) + "]"; };
  auto contains = [](const CborArray &list, const CborItem &x) {
    for (const auto &it : list)
      if (it == x) return true;
    return false;
  };
  if (a.is_array() && b.is_array()) {
    // A removed item carries its index in the old list, an added one its index in the new. For "a"
    // going from [x, y] to [y, z] the result is "a[0]" ArrayRemove and "a[1]" ArrayAdd. An item
    // edited in place shows up as both, and a mere reordering as nothing.
    const CborArray &o = a.as_array(), &n = b.as_array();
    for (size_t k = 0; k < o.size(); ++k)
      if (!contains(n, o[k])) out.push_back({item_path(k), ChangeKind::ArrayRemove});
    for (size_t k = 0; k < n.size(); ++k)
      if (!contains(o, n[k])) out.push_back({item_path(k), ChangeKind::ArrayAdd});
    return;
  }
  if (a.is_map() && b.is_map()) {
    // The root has an empty path, so top-level keys stand bare, without a leading dot that would
    // keep them from matching their rules.
    auto child = [&](const std::string &key) { return path.empty() ? key : path + "." + key; };
    for (const auto &e : a.as_map()) {
      if (!e.key.is_text()) continue;
      if (const CborItem *nv = b.get(e.key.as_text()))
        diff_into(e.value, *nv, child(e.key.as_text()), out);
      else
        out.push_back({child(e.key.as_text()), ChangeKind::Delete});
    }
    // Keys on both sides were handled above. A new key is one Set however much it holds: {}
    // becoming {"a": {"b": 1}} reports "a", not "a.b".
    for (const auto &e : b.as_map())
      if (e.key.is_text() && !a.get(e.key.as_text())) out.push_back({child(e.key.as_text()), ChangeKind::Set});
    return;
  }
  // Differing leaves and values that changed kind end here. A list replaced by a text is therefore
  // a Set on the list's path, and `add` and `remove` rules do not apply to it.
  out.push_back({path, ChangeKind::Set});
}

}  // namespace

const char *change_kind_name(ChangeKind kind) {
  switch (kind) {
    case ChangeKind::Set: return "Set";
    case ChangeKind::Delete: return "Delete";
    case ChangeKind::ArrayAdd: return "ArrayAdd";
    case ChangeKind::ArrayRemove: return "ArrayRemove";
  }
  return "Set";
}

std::vector<FieldChange> compute_changes(const CborItem &old_value, const CborItem &new_value) {
  std::vector<FieldChange> out;
  diff_into(old_value, new_value, "", out);
  return out;
}

bool unless_matches(const CborItem &condition, const Document &doc, const std::optional<Document> &parent) {
  // A condition that is not a map matches nothing, but an empty map matches everything, since no
  // entry can fail; as an `unless` it denies the change.
  if (!condition.is_map()) return false;
  for (const auto &e : condition.as_map()) {
    if (!e.key.is_text()) return false;
    std::string_view path = e.key.as_text();
    const CborItem *at = &doc.item();
    if (!path.empty() && path[0] == '^') {
      if (!parent) return false;
      at = &parent->item();
      path.remove_prefix(1);
    }
    // Takes one segment per turn: "a.b" looks up "a", drops "a." and looks up "b", where no dot is
    // left and the walk stops. A missing step means no match, so an absent field differs from one
    // holding null.
    for (;;) {
      size_t dot = path.find('.');
      at = at->get(path.substr(0, dot));
      if (!at) return false;
      if (dot == std::string_view::npos) break;
      path.remove_prefix(dot + 1);
    }
    if (!(*at == e.value)) return false;
  }
  return true;
}

std::optional<FieldRule> find_field_rule(const CborItem &rules, std::string_view path) {
  // For "a.b[2]" the lookups run "a.b[2]", "a.b[*]", "a.b", "a", "*", and the first hit wins, so a
  // rule on an item or list overrides one on its ancestors.
  if (auto r = rule_for_path(rules, path)) return r;
  if (size_t bracket = path.rfind('['); bracket != std::string_view::npos) {
    std::string_view prefix = path.substr(0, bracket);
    if (auto r = rule_for_path(rules, std::string(prefix) + "[*]")) return r;
    if (auto r = rule_for_path(rules, prefix)) return r;
  }
  // The test for a dot at position 0 ends the loop: `dot - 1` would wrap to the largest size_t and
  // rfind would find the last dot again, without end.
  for (size_t dot = path.rfind('.'); dot != std::string_view::npos; dot = dot == 0 ? std::string_view::npos : path.rfind('.', dot - 1))
    if (auto r = rule_for_path(rules, path.substr(0, dot))) return r;
  return rule_for_path(rules, "*");
}

// The arguments are taken by value so that this coroutine's frame owns them until the verdict is
// in; the helpers hold only references to them across their awaits.
rt::Task<std::vector<ValidationError>> validate_change(std::optional<Document> old_doc,
                                                       std::optional<Document> new_doc, CborItem rules,
                                                       Bytes uid, ValidationContext context) {
  if (!old_doc && !new_doc) co_return Violations{{"", "No document provided"}};
  // The stored version decides which parent and type apply, so an update that drops or replaces
  // "parent" is still judged by the rules of the parent it had.
  const Document &subject = old_doc ? *old_doc : *new_doc;
  // For a child the `rules` argument is not used; validate_child takes its rules from the parent.
  if (const Bytes *parent = parent_ref(subject))
    co_return co_await validate_child(old_doc, new_doc, subject, *parent, uid, context);
  co_return co_await validate_root(old_doc, new_doc, rules, uid, context);
}

}  // namespace vorn
