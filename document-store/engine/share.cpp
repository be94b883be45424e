// Share resolution: collecting a requester's membership keys into a ShareContext and judging
// one document at a time against it.
#include "document-store/engine/share.hpp"

#include <unordered_set>
#include <utility>

#include "document-store/model/share.hpp"

namespace vorn {

namespace {

// The requester's keys in one member-bearing document; only the first entry naming it counts.
void add_member_keys(const std::string &requester_hex, const Document &doc, const Hash &root,
                     const std::string &type_name, const MemberSettings &settings, MemberProvider *provider,
                     std::vector<std::string> &tokens) {
  // The provider's answer wins whenever it gives one, even an empty list, which yields no keys.
  // Only none from it falls back to the fields named in settings.
  std::optional<std::vector<ListId>> members;
  if (provider) members = provider->members(doc, type_name);
  if (!members) members = collect_list_ids(doc, ListIdSpec{settings.list_field, settings.id_key, settings.role_key});
  if (!members) return;
  for (const auto &m : *members) {
    // Ids are compared as text, so a member matches only if its id is spelled exactly as to_hex
    // writes the requester.
    if (m.id != requester_hex) continue;
    for (auto &key : member_share_keys(m.label, type_name, root, settings.roles)) tokens.push_back(std::move(key));
    return;
  }
}

}  // namespace

// The order of roles matters: a member gets the key of its own role and of each role listed after
// it. With roles [admin, editor, viewer], "editor" gives base:editor and base:viewer.
std::vector<std::string> member_share_keys(const std::optional<std::string> &role, const std::string &type_name,
                                           const Hash &hash, const std::vector<std::string> &roles) {
  const std::string base = type_name + "_" + hash.to_hex();
  if (!role || roles.empty()) return {base};
  // A role not in the list keeps this start and gets only the last role's key. The empty-list
  // return above keeps the subtraction from wrapping.
  size_t from = roles.size() - 1;
  for (size_t i = 0; i < roles.size(); ++i)
    if (roles[i] == *role) {
      from = i;
      break;
    }
  std::vector<std::string> out;
  for (size_t i = from; i < roles.size(); ++i) out.push_back(base + ":" + roles[i]);
  return out;
}

rt::Task<Result<ShareContext, StoreError>> shared_documents(DocumentStore store, Bytes requester) {
  const std::string hex = to_hex(requester);
  ShareContext ctx;
  // This key is added before any lookup, so a requester who is a member of nothing still has one.
  ctx.tokens.push_back("user_" + hex);
  const auto types = store.readable_types();
  const auto provider = store.member_provider();
  const auto persistence = store.persistence();
  if (!types.empty()) {
    // One listing serves every type: the trash is filtered by each entry's recorded type.
    auto trash = co_await persistence->list_trash();
    // A failed read here or in a query below ends the call with the error, so a caller never gets
    // a context with only part of the keys.
    if (!trash) co_return fail(StoreError(std::move(trash).error()));
    for (size_t t = 0; t < types.size(); ++t) {
      const std::string &name = types[t].first;
      const MemberSettings &settings = types[t].second;
      std::vector<FilterPredicate> by_type;
      by_type.push_back(FilterPredicate::eq(std::string(keys::TYPE), CborItem::text(name)));
      auto live = co_await persistence->query_documents(std::move(by_type));
      if (!live) co_return fail(StoreError(std::move(live).error()));
      for (const auto &[root, row] : *live)
        add_member_keys(hex, row.doc, root, name, settings, provider.get(), ctx.tokens);
      for (const auto &entry : *trash)
        if (entry.doc_type == name)
          add_member_keys(hex, entry.doc, entry.root, name, settings, provider.get(), ctx.tokens);
    }
  }
  ctx.share_resolver = store.share_resolver();
  ctx.fetcher = store.fetcher();
  // The context holds its own copy of the store object, so it does not depend on this call's
  // parameter, which goes away with the coroutine.
  ctx.key_source = std::make_shared<const DocumentStore>(store);
  co_return ctx;
}

// Tests the users first, then the tokens against the document itself, and only then derives the
// document's own share keys from the store. With no tokens that last step could match nothing and
// is skipped.
bool share_grants(ByteView requester, const Hash &hash, const Document &doc, const ShareContext &ctx) {
  if (share_users(requester, hash.view(), doc)) return true;
  if (share_tokens(ctx.tokens, doc)) return true;
  if (ctx.tokens.empty() || !ctx.key_source) return false;
  return tokens_contain(ctx.key_source->document_share_keys(doc, hash, doc_type(doc)), ctx.tokens);
}

// The arguments are taken by value so that the coroutine owns them across its suspensions.
rt::Task<bool> is_visible_to(Bytes requester, Hash hash, Document doc, ShareContext ctx) {
  if (share_grants(requester, hash, doc, ctx)) co_return true;
  if (share_ref_is_parent(doc) && ctx.fetcher) {
    // Only the visited set bounds the walk; the fetcher reads live rows, so a trashed or
    // missing ancestor ends it.
    std::unordered_set<Hash> visited;
    // Starting with the document's own hash stops a loop back to it: with A under B and B under A,
    // the second insert of A fails and the walk ends.
    visited.insert(hash);
    std::optional<Hash> parent = doc_parent(doc);
    while (parent && visited.insert(*parent).second) {
      std::optional<Document> up = co_await ctx.fetcher->fetch_document(parent->to_bytes());
      if (!up) break;
      if (share_grants(requester, *parent, *up, ctx)) co_return true;
      // The walk climbs past an ancestor only if that ancestor also defers to its own parent.
      // Every break leads on to the resolver below, not straight to a refusal.
      if (!share_ref_is_parent(*up)) break;
      parent = doc_parent(*up);
    }
  }
  if (!ctx.share_resolver) co_return false;
  std::optional<CborItem> share;
  // The share is copied out because doc itself is moved into the same call. The resolver judges
  // the document first asked about, not an ancestor.
  if (const CborItem *s = get_field(doc, keys::SHARE)) share = *s;
  co_return co_await ctx.share_resolver->is_shared_with(std::move(share), std::move(requester), hash, std::move(doc));
}

}  // namespace vorn
