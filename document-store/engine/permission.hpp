// Deciding whether a writer is admitted by a permission expression: the built-in rules over
// document fields and member lists, AnyOf, and the optional external permission resolver.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "document-store/model/domain.hpp"
#include "document-store/model/write_rules.hpp"
#include "runtime/runtime.hpp"

namespace vorn {

// What one permission is judged against.
struct PermissionRequest {
  Document doc;                     // what Field, Role and Require read
  std::optional<Document> new_doc;  // the document after the change; none for a deletion
  std::optional<Document> parent;   // what ParentField reads
  Bytes uid;                        // the writer
  bool is_create = false;
  bool is_delete = false;
};

struct PermissionOutcome {
  enum class Kind : uint8_t { Allow, Deny, Uids };
  Kind kind = Kind::Deny;
  std::vector<Bytes> uids;  // Uids: exactly these writers (may be empty, may repeat)

  static PermissionOutcome allow() { return {Kind::Allow, {}}; }
  static PermissionOutcome deny() { return {Kind::Deny, {}}; }
  static PermissionOutcome of(std::vector<Bytes> u) { return {Kind::Uids, std::move(u)}; }
  bool operator==(const PermissionOutcome &) const = default;
};

// A present message means the permission does not apply as written; the writer is refused.
struct PermissionResult {
  std::optional<std::string> message;
  PermissionOutcome outcome;
  bool operator==(const PermissionResult &) const = default;
};

struct PermissionDecision {
  bool allowed = false;
  std::optional<std::string> message;
  bool operator==(const PermissionDecision &) const = default;
};

// An application's own evaluator, asked before the built-in rules. None means no opinion.
// Shared by every validation of a store: may be called from several tasks at once.
class PermissionResolver {
 public:
  virtual ~PermissionResolver() = default;
  virtual rt::Task<std::optional<PermissionResult>> resolve(const Permission &permission,
                                                            const PermissionRequest &request) = 0;
};

PermissionRequest permission_request(const Bytes &uid, const std::optional<Document> &parent, Document doc,
                                     std::optional<Document> new_doc, bool is_create, bool is_delete);

// Allowed, or refused with the evaluation's message when it produced one. Arguments are only
// read and must outlive the awaited call.
rt::Task<PermissionDecision> resolve_permission_boxed(std::shared_ptr<PermissionResolver> resolver,
                                                      const Permission &permission, const PermissionRequest &request);
rt::Task<PermissionResult> resolve_permission(std::shared_ptr<PermissionResolver> resolver,
                                              const Permission &permission, const PermissionRequest &request);

// Every variant but AnyOf, without outside help. Given an AnyOf it aborts.
PermissionResult check_builtin_permission(const Permission &permission, const PermissionRequest &request);

std::vector<Bytes> member_uids_with_role(const CborArray &members, const std::string &role);
std::vector<Bytes> member_uids_with_permission(const CborArray &members, const std::string &name);
std::vector<Bytes> buffer_uids(const CborArray &items);

}  // namespace vorn
