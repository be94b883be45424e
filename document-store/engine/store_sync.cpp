// The store's side of serving peers: candidates by share entries, visibility through the
// share rules, the walk over descendants, and the log entries received after a cursor.
#include "document-store/engine/store_sync.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "document-store/engine/share.hpp"

namespace vorn {

namespace {

using Rows = std::vector<std::pair<Hash, StoredDocument>>;

// A receive time above every one the log can hold asks for nothing.
int64_t log_cursor(uint64_t since) { return static_cast<int64_t>(std::min<uint64_t>(since, INT64_MAX)); }

const CborItem *map_entry(const CborItem *item, std::string_view key) {
  if (item == nullptr || !item->is_map()) return nullptr;
  return item->get(key);
}

// A trashed document's own share entry names the requester, as the live queries would.
bool trashed_shares_with(const TrashEntry &entry, const Bytes &ruid, const std::string &ruid_hex) {
  const CborItem *share = get_field(entry.doc, keys::SHARE);
  if (share == nullptr || !share->is_map()) return false;
  if (const CborItem *users = map_entry(share, "users"); users && users->is_map() && users->get(ruid_hex))
    return true;
  const CborItem *self = share->get("self");
  if (self == nullptr || !self->is_bool() || !self->as_bool()) return false;
  if (auto uid = doc_uid(entry.doc); uid && *uid == ruid) return true;
  return ruid == entry.root.to_bytes();
}

rt::Task<Result<std::vector<LogEntry>, StoreError>> edits_of(std::shared_ptr<Persistence> p, Hash root,
                                                             uint64_t since) {
  auto log = co_await p->log_since(root, log_cursor(since));
  if (!log) co_return fail(StoreError(std::move(log).error()));
  co_return std::move(*log);
}

void sort_by_received(std::vector<LogEntry> &entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const LogEntry &a, const LogEntry &b) {
    return static_cast<uint64_t>(a.received_at) < static_cast<uint64_t>(b.received_at);
  });
}

}  // namespace

rt::Task<Result<std::vector<LogEntry>, StoreError>> discover_edits(DocumentStore store, SyncRequester who,
                                                                   uint64_t since) {
  const auto p = store.persistence();
  const std::string ruid_hex = to_hex(ByteView(who.ruid.data(), who.ruid.size()));
  std::vector<std::vector<FilterPredicate>> queries(3);
  queries[0].push_back(FilterPredicate::has_key("share.users", ruid_hex));
  queries[1].push_back(FilterPredicate::eq("share.self", CborItem::boolean(true)));
  queries[1].push_back(FilterPredicate::eq("uid", CborItem::bytes(who.ruid)));
  queries[2].push_back(FilterPredicate::eq("share.self", CborItem::boolean(true)));
  queries[2].push_back(FilterPredicate::eq("hash", CborItem::bytes(who.ruid)));

  std::unordered_set<Hash> seen;
  Rows candidates;
  for (auto &q : queries) {
    auto rows = co_await p->query_documents(std::move(q));
    if (!rows) co_return fail(StoreError(std::move(rows).error()));
    for (auto &row : *rows)
      if (seen.insert(row.first).second) candidates.push_back(std::move(row));
  }
  auto trash = co_await p->list_trash();
  if (!trash) co_return fail(StoreError(std::move(trash).error()));
  for (auto &entry : *trash)
    if (!seen.count(entry.root) && trashed_shares_with(entry, who.ruid, ruid_hex)) {
      seen.insert(entry.root);
      candidates.push_back({entry.root, StoredDocument{std::move(entry.doc), std::move(entry.luid), entry.prev_edit}});
    }

  auto ctx = co_await shared_documents(store, who.ruid);
  if (!ctx) co_return fail(std::move(ctx).error());
  std::vector<Hash> accepted;
  for (auto &[hash, row] : candidates) {
    if (row.luid != who.luid) continue;
    if (co_await is_visible_to(who.ruid, hash, std::move(row.doc), *ctx)) accepted.push_back(hash);
  }
  // One read for every accepted root: asking root by root cost a round trip to the storage each.
  auto log = co_await p->log_since_roots(accepted, log_cursor(since));
  if (!log) co_return fail(StoreError(std::move(log).error()));
  // The order root-by-root reading gave: by receive time, equal times in candidate order.
  std::unordered_map<Hash, size_t> place;
  for (size_t i = 0; i < accepted.size(); ++i) place.emplace(accepted[i], i);
  auto rank = [&place](const Hash &root) {
    auto it = place.find(root);
    return it == place.end() ? place.size() : it->second;
  };
  std::stable_sort(log->begin(), log->end(), [&rank](const LogEntry &a, const LogEntry &b) {
    const auto ta = static_cast<uint64_t>(a.received_at), tb = static_cast<uint64_t>(b.received_at);
    return ta != tb ? ta < tb : rank(a.root) < rank(b.root);
  });
  co_return std::move(*log);
}

rt::Task<Result<std::vector<LogEntry>, StoreError>> find_edits(DocumentStore store, SyncRequester who,
                                                               std::string type, Bytes uid, uint64_t since) {
  const auto p = store.persistence();
  std::vector<FilterPredicate> q;
  q.push_back(FilterPredicate::eq(std::string(keys::TYPE), CborItem::text(std::move(type))));
  q.push_back(FilterPredicate::eq("uid", CborItem::bytes(std::move(uid))));
  auto rows = co_await p->query_documents(std::move(q));
  if (!rows) co_return fail(StoreError(std::move(rows).error()));
  auto ctx = co_await shared_documents(store, who.ruid);
  if (!ctx) co_return fail(std::move(ctx).error());
  for (auto &[hash, row] : *rows) {
    if (row.luid != who.luid) continue;
    if (!co_await is_visible_to(who.ruid, hash, std::move(row.doc), *ctx)) continue;
    co_return co_await edits_of(p, hash, since);
  }
  co_return std::vector<LogEntry>{};
}

rt::Task<Result<std::vector<LogEntry>, StoreError>> pull_edits(DocumentStore store, SyncRequester who, Hash root,
                                                               uint64_t since, PullFilter filter) {
  const auto p = store.persistence();
  auto ctx = co_await shared_documents(store, who.ruid);
  if (!ctx) co_return fail(std::move(ctx).error());

  std::optional<Document> root_doc;
  auto live = co_await p->get_document(root);
  if (!live) co_return fail(StoreError(std::move(live).error()));
  if (*live) {
    if ((*live)->luid == who.luid) root_doc = std::move((*live)->doc);
  } else {
    auto trashed = co_await p->get_trash(root);
    if (!trashed) co_return fail(StoreError(std::move(trashed).error()));
    if (*trashed && (*trashed)->luid == who.luid) root_doc = std::move((*trashed)->doc);
  }
  if (!root_doc || !co_await is_visible_to(who.ruid, root, std::move(*root_doc), *ctx))
    co_return std::vector<LogEntry>{};

  // Live descendants, depth first; an invisible one is left out but walked through.
  std::vector<Hash> accepted{root};
  std::unordered_set<Hash> seen{root};
  std::vector<Hash> stack{root};
  Rows collected;
  while (!stack.empty()) {
    const Hash n = stack.back();
    stack.pop_back();
    std::vector<FilterPredicate> q;
    q.push_back(FilterPredicate::eq("parent", CborItem::bytes(n.to_bytes())));
    auto children = co_await p->query_documents(std::move(q));
    if (!children) co_return fail(StoreError(std::move(children).error()));
    for (auto &child : *children)
      if (seen.insert(child.first).second) {
        stack.push_back(child.first);
        collected.push_back(std::move(child));
      }
  }
  for (auto &[hash, row] : collected)
    if (co_await is_visible_to(who.ruid, hash, std::move(row.doc), *ctx)) accepted.push_back(hash);

  // Trashed descendants, reached through trashed parents in later passes; each one is judged
  // like a live one, so deleting a private child does not hand its log to the parent's readers.
  auto trash = co_await p->list_trash();
  if (!trash) co_return fail(StoreError(std::move(trash).error()));
  std::vector<bool> taken(trash->size(), false);
  for (bool grew = true; grew;) {
    grew = false;
    for (size_t i = 0; i < trash->size(); ++i) {
      TrashEntry &entry = (*trash)[i];
      if (taken[i] || seen.count(entry.root)) continue;
      const auto parent = doc_parent(entry.doc);
      if (!parent || !seen.count(*parent)) continue;
      taken[i] = true;
      seen.insert(entry.root);
      grew = true;
      if (co_await is_visible_to(who.ruid, entry.root, entry.doc, *ctx)) accepted.push_back(entry.root);
    }
  }

  std::vector<LogEntry> out;
  for (const Hash &h : accepted) {
    auto log = co_await edits_of(p, h, since);
    if (!log) co_return fail(std::move(log).error());
    for (auto &e : *log)
      if (!filter.type || e.doc_type == filter.type) out.push_back(std::move(e));
  }
  sort_by_received(out);
  if (filter.limit && out.size() > *filter.limit) out.resize(static_cast<size_t>(*filter.limit));
  co_return out;
}

}  // namespace vorn
