// Permission evaluation: uids read from fields (bytes or lists of bytes) and from member entries
// ("members", else "signers"), AnyOf by recursion, and the external resolver's answers first.
#include "document-store/engine/permission.hpp"

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace vorn {

namespace {

// Follows a dotted name through nested maps (first entry of each key); null when a step fails.
const CborItem *lookup_path(const CborItem &root, std::string_view name) {
  const CborItem *at = &root;
  // For "a.b" the first round looks up "a" and the second looks up "b" inside it. Without a dot,
  // substr takes the whole name and the first round returns. The null test must come before the
  // next step, since "a" may be absent.
  for (;;) {
    size_t dot = name.find('.');
    at = at->get(name.substr(0, dot));  // null unless a map with that key
    if (!at || dot == std::string_view::npos) return at;
    name.remove_prefix(dot + 1);
  }
}

// The uid(s) a field holds: a byte string, or an array of nothing but byte strings.
std::optional<std::vector<Bytes>> field_uids(const Document &doc, const std::string &name) {
  const CborItem *v = lookup_path(doc.item(), name);
  if (!v) return std::nullopt;
  if (v->is_bytes()) return std::vector<Bytes>{v->as_bytes()};
  if (!v->is_array()) return std::nullopt;
  // One element of another type rejects the whole array instead of being dropped. An empty array
  // passes and gives an empty list, which admits nobody but carries no message.
  for (const auto &it : v->as_array())
    if (!it.is_bytes()) return std::nullopt;
  return buffer_uids(v->as_array());
}

// "members" when present (and then only if an array), else "signers".
const CborArray *members_list(const Document &doc) {
  if (const CborItem *m = get_field(doc, keys::MEMBERS)) return m->is_array() ? &m->as_array() : nullptr;
  const CborItem *s = get_field(doc, keys::SIGNERS);
  return s && s->is_array() ? &s->as_array() : nullptr;
}

// The keys are tried in this order, and a value that is not bytes moves on to the next key: a text
// "uid" beside a bytes "id" gives the "id". A member with none of them adds no writer.
std::optional<Bytes> member_uid(const CborItem &member) {
  for (const char *key : {"uid", "userId", "id"})
    if (const CborItem *v = member.get(key); v && v->is_bytes()) return v->as_bytes();
  return std::nullopt;
}

// The message is what marks the refusal. The empty uid list admits nobody even if a caller looks
// only at the outcome.
PermissionResult refused(std::string message) {
  return {std::move(message), PermissionOutcome::of({})};
}

}  // namespace

PermissionRequest permission_request(const Bytes &uid, const std::optional<Document> &parent, Document doc,
                                     std::optional<Document> new_doc, bool is_create, bool is_delete) {
  // Values are matched to the struct's fields by position, and that order differs from the
  // parameters': doc, new_doc, parent, uid, then the flags. Reordering the struct means changing
  // this line too.
  return {std::move(doc), std::move(new_doc), parent, uid, is_create, is_delete};
}

// Elements that are not bytes are skipped silently, so a caller that must reject them checks
// first, as field_uids does.
std::vector<Bytes> buffer_uids(const CborArray &items) {
  std::vector<Bytes> out;
  for (const auto &it : items)
    if (it.is_bytes()) out.push_back(it.as_bytes());
  return out;
}

std::vector<Bytes> member_uids_with_role(const CborArray &members, const std::string &role) {
  std::vector<Bytes> out;
  for (const auto &m : members) {
    if (!m.is_map()) continue;
    // The first "role" entry that holds a text decides.
    const CborItem *r = nullptr;
    for (const auto &e : m.as_map())
      if (e.key.is_text() && e.key.as_text() == "role" && e.value.is_text()) {
        r = &e.value;
        break;
      }
    // The match is exact and no ranking of roles applies here: a member labelled "admin" is not
    // returned for "editor".
    if (!r || r->as_text() != role) continue;
    if (auto uid = member_uid(m)) out.push_back(std::move(*uid));
  }
  return out;
}

std::vector<Bytes> member_uids_with_permission(const CborArray &members, const std::string &name) {
  std::vector<Bytes> out;
  for (const auto &m : members) {
    if (!m.is_map()) continue;
    const CborItem *perms = m.get("permissions");
    if (!perms || !perms->is_map()) continue;
    bool granted = false;
    // Unlike the role lookup, a repeated name does not stop at its first entry: one true among
    // them grants, even beside a false. A value that is not a bool counts as not granted.
    for (const auto &e : perms->as_map())
      granted = granted || (e.key.is_text() && e.key.as_text() == name && e.value.is_bool() && e.value.as_bool());
    if (!granted) continue;
    if (auto uid = member_uid(m)) out.push_back(std::move(*uid));
  }
  return out;
}

// Works out who is admitted without comparing anyone to req.uid; resolve_permission_boxed does
// that. Only doc and parent are read here, so new_doc and the create and delete flags matter only
// to an external resolver.
PermissionResult check_builtin_permission(const Permission &p, const PermissionRequest &req) {
  using K = Permission::Kind;
  switch (p.kind) {
    case K::Anyone: return {std::nullopt, PermissionOutcome::allow()};
    case K::NoOne: return {std::nullopt, PermissionOutcome::deny()};
    case K::UidValue: return {std::nullopt, PermissionOutcome::of({p.uid})};
    case K::UidList: return {std::nullopt, PermissionOutcome::of(p.uids)};
    case K::Field: {
      auto uids = field_uids(req.doc, p.name);
      if (!uids) return refused("Field " + p.name + " is not a Buffer or Buffer[]");
      return {std::nullopt, PermissionOutcome::of(std::move(*uids))};
    }
    case K::ParentField: {
      // Without a parent the result is a message, not a Deny. Alone that refuses the writer with a
      // reason; inside an AnyOf the member is just skipped.
      if (!req.parent) return refused("Parent reference ^" + p.name + " but no parent provided");
      auto uids = field_uids(*req.parent, p.name);
      if (!uids) return refused("Field ^" + p.name + " is not a Buffer or Buffer[]");
      return {std::nullopt, PermissionOutcome::of(std::move(*uids))};
    }
    case K::Role: {
      const CborArray *members = members_list(req.doc);
      if (!members) return refused("No members/signers array for role check");
      return {std::nullopt, PermissionOutcome::of(member_uids_with_role(*members, p.name))};
    }
    case K::Require: {
      const CborArray *members = members_list(req.doc);
      if (!members) return refused("No members/signers array for permission check");
      return {std::nullopt, PermissionOutcome::of(member_uids_with_permission(*members, p.name))};
    }
    // Leaves the switch for the abort below. resolve_permission expands AnyOf before calling here,
    // so arriving with one is a caller's mistake.
    case K::AnyOf: break;
  }
  std::fprintf(stderr, "OR is handled by resolve_permission, not builtin\n");
  std::abort();
}

rt::Task<PermissionResult> resolve_permission(std::shared_ptr<PermissionResolver> resolver,
                                              const Permission &permission, const PermissionRequest &request) {
  // The resolver is asked at each level of the recursion: first about an AnyOf as a whole, then
  // about each member reached. An answer for the whole ends the matter before any member is looked
  // at.
  if (resolver) {
    if (auto answer = co_await resolver->resolve(permission, request)) co_return std::move(*answer);
  }
  if (permission.kind != Permission::Kind::AnyOf) co_return check_builtin_permission(permission, request);

  std::vector<Bytes> uids;
  for (const auto &member : permission.any_of) {
    // Each member is its own coroutine frame, so nesting depth costs heap, not stack.
    PermissionResult r = co_await resolve_permission(resolver, member, request);
    if (r.message) continue;  // a member that does not apply is ignored, message and all
    // An Allow settles the whole AnyOf, and the members after it are not evaluated. A Deny adds
    // nothing and does not veto the others.
    if (r.outcome.kind == PermissionOutcome::Kind::Allow) co_return PermissionResult{std::nullopt, PermissionOutcome::allow()};
    if (r.outcome.kind == PermissionOutcome::Kind::Uids)
      for (auto &u : r.outcome.uids) uids.push_back(std::move(u));
  }
  // The lists are joined in member order with repeats kept: {A}, Deny and {B, A} give {A, B, A}.
  // When no member applies, the list is empty and the writer is refused without a message.
  co_return PermissionResult{std::nullopt, PermissionOutcome::of(std::move(uids))};
}

rt::Task<PermissionDecision> resolve_permission_boxed(std::shared_ptr<PermissionResolver> resolver,
                                                      const Permission &permission, const PermissionRequest &request) {
  PermissionResult r = co_await resolve_permission(std::move(resolver), permission, request);
  // The message is tested before the outcome, so a result carrying both is refused even if its
  // outcome is Allow.
  if (r.message) co_return PermissionDecision{false, std::move(r.message)};
  switch (r.outcome.kind) {
    case PermissionOutcome::Kind::Allow: co_return PermissionDecision{true, std::nullopt};
    case PermissionOutcome::Kind::Deny: co_return PermissionDecision{false, std::nullopt};
    case PermissionOutcome::Kind::Uids:
      for (const auto &u : r.outcome.uids)
        if (u == request.uid) co_return PermissionDecision{true, std::nullopt};
      co_return PermissionDecision{false, std::nullopt};
  }
  // Refusal is the fallback should kind hold none of the three values.
  co_return PermissionDecision{false, std::nullopt};
}

}  // namespace vorn
