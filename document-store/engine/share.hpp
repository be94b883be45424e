// Which documents a requesting peer may see: the per-request ShareContext with the peer's share
// keys, and the per-document check through "share", membership, parents and the resolver.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "document-store/engine/store.hpp"

namespace vorn {

// A snapshot for one requester: keys granted or withdrawn, or a resolver installed, after it was
// built are not seen by it. It holds its own references and may outlive the request.
struct ShareContext {
  std::vector<std::string> tokens;  // the requester's share keys, "user_" + hex first
  std::shared_ptr<ShareResolver> share_resolver;
  std::shared_ptr<DocumentFetcher> fetcher;
  std::shared_ptr<const ShareKeySource> key_source;  // a copy of the store
};

// The requester is the authenticated peer's id (32 bytes). The single byte "*" sees every
// document: only local code may pass it, never a value taken from request data.
//
// Reads every live and trashed document of the member-bearing types; a storage failure
// answers Persistence and no context.
rt::Task<Result<ShareContext, StoreError>> shared_documents(DocumentStore store, Bytes requester);

// The document's own grants only: wildcard, author, its own hash, "public", "users", "tokens"
// and the document's membership keys.
bool share_grants(ByteView requester, const Hash &hash, const Document &doc, const ShareContext &ctx);

// share_grants, then the live ancestors reached through "ref": "parent", then the context's
// resolver, asked at most once and only about this document. Never fails.
rt::Task<bool> is_visible_to(Bytes requester, Hash hash, Document doc, ShareContext ctx);

// The keys a member with `role` holds in the document `hash` of type `type_name`: its role's and
// every later role's; the role-less key for no role or a type without roles. A role not in the
// list counts as the last one.
std::vector<std::string> member_share_keys(const std::optional<std::string> &role, const std::string &type_name,
                                           const Hash &hash, const std::vector<std::string> &roles);

}  // namespace vorn
