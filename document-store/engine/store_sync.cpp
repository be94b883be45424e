// The store's side of serving peers: candidates by share entries, visibility through the
// share rules, the walk over descendants, and the log entries received after a cursor.
#include "document-store/engine/store_sync.hpp"

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "document-store/engine/share.hpp"
#include "document-store/engine/store_inner.hpp"

namespace vorn {

namespace {

using Rows = std::vector<std::pair<Hash, StoredDocument>>;

// A receive time above every one the log can hold asks for nothing.
int64_t log_cursor(uint64_t since) { return static_cast<int64_t>(std::min<uint64_t>(since, INT64_MAX)); }

const CborItem *map_entry(const CborItem *item, std::string_view key) {
  if (item == nullptr || !item->is_map()) return nullptr;
  return item->get(key);
}

// How the document's own share entry names the requester: 0 in "users", 1 and 2 as the
// requester's own ("self" with its uid, with its root); none when it does not.
std::optional<int> names_requester(const Document &doc, const Hash &root, const Bytes &ruid,
                                   const std::string &ruid_hex) {
  const CborItem *share = get_field(doc, keys::SHARE);
  if (share == nullptr || !share->is_map()) return std::nullopt;
  if (const CborItem *users = map_entry(share, "users"); users && users->is_map() && users->get(ruid_hex)) return 0;
  const CborItem *self = share->get("self");
  if (self == nullptr || !self->is_bool() || !self->as_bool()) return std::nullopt;
  if (auto uid = doc_uid(doc); uid && *uid == ruid) return 1;
  if (ruid == root.to_bytes()) return 2;
  return std::nullopt;
}

// How the entries of a document that no longer names the requester rank in a reply: after
// those of documents shared with it.
constexpr int OWED_TILL_UNSHARED = 4;

// Whether a logged change may touch a share entry: its bytes hold the key's name.
bool mentions_share(const LogEntry &e) {
  static constexpr char kShare[] = "share";
  return e.prev && std::search(e.cbor.begin(), e.cbor.end(), kShare, kShare + 5) != e.cbor.end();
}

// What a document that no longer names the requester owes it: the changes of the stretch of
// the order from the first one received after `since` up to the change that took the requester
// out of the share, by the verdicts of the store's replay. Those received before `since` came
// while the document did not name it, until a change placed before them (a share given back
// elsewhere) made them its own again; they are owed whole. Without them the requester goes on
// as if it still shared the document, and a change it makes there replays before one it never
// saw. Nothing when the log does not replay or nothing of that stretch is new.
struct Owed {
  std::unordered_set<Hash> changes;
  std::vector<LogEntry> before_since;  // those of them received at or before `since`
};

rt::Task<Result<Owed, StoreError>> owed_till_unshared(DocumentStore store, Hash root, const SyncRequester &who,
                                                      const std::string &ruid_hex, int64_t since) {
  Owed out;
  auto log = co_await store.persistence()->log_for_root(root);
  if (!log) co_return fail(StoreError(std::move(log).error()));
  std::vector<LogEntry> order;  // in the replay's order
  bool named = false;
  size_t until = 0;
  auto follow = [&](const store_detail::ReplayedChange &c) {
    const bool now = names_requester(c.state, root, who.ruid, ruid_hex).has_value();
    if (named && !now) until = order.size();
    named = now;
    order.push_back(c.entry);
  };
  auto replayed = co_await store_detail::replay_judged(store, std::move(*log), root, follow);
  if (!replayed && replayed.error().kind() == StoreError::Kind::Persistence) co_return fail(std::move(replayed).error());
  if (!replayed || until == 0) co_return out;
  size_t from = 0;
  while (from <= until && order[from].received_at <= since) ++from;
  for (size_t i = from; i <= until; ++i) {
    out.changes.insert(order[i].hash);
    if (order[i].received_at <= since) out.before_since.push_back(std::move(order[i]));
  }
  co_return out;
}

// Whether a logged change deletes or restores its document: what its children's standing
// follows.
bool moves_standing(const LogEntry &e) {
  static constexpr std::string_view kDelete = "$delete", kRestore = "$restore";
  const auto holds = [&e](std::string_view key) {
    return std::search(e.cbor.begin(), e.cbor.end(), key.begin(), key.end()) != e.cbor.end();
  };
  if (!e.prev || (!holds(kDelete) && !holds(kRestore))) return false;
  auto envelope = document_from_cbor(ByteView(e.cbor.data(), e.cbor.size()));
  if (!envelope) return false;
  const CborItem *operators = get_field(*envelope, "update");
  if (!operators) return false;
  auto update = parse_update(*operators);
  return update && (update->delete_ || update->restore);
}

// Whether a descendant of `root` stored under the requester's local identity is shared with it:
// the requester then holds that child, whose standing follows the deletions and restores of
// `root` even when `root` no longer names it.
rt::Task<Result<bool, StoreError>> shares_a_descendant(DocumentStore store, Hash root, const SyncRequester &who,
                                                       const std::string &ruid_hex, std::optional<ShareContext> &ctx) {
  const auto p = store.persistence();
  std::unordered_set<Hash> seen{root};
  std::vector<Hash> stack{root};
  while (!stack.empty()) {
    const Hash n = stack.back();
    stack.pop_back();
    std::vector<std::pair<Hash, StoredDocument>> children;
    std::vector<FilterPredicate> q;
    q.push_back(FilterPredicate::eq("parent", CborItem::bytes(n.to_bytes())));
    auto live = co_await p->query_documents(std::move(q));
    if (!live) co_return fail(StoreError(std::move(live).error()));
    children = std::move(*live);
    auto trashed = co_await p->trash_children(n);
    if (!trashed) co_return fail(StoreError(std::move(trashed).error()));
    for (TrashEntry &e : *trashed)
      children.emplace_back(e.root, StoredDocument{std::move(e.doc), std::move(e.luid), std::nullopt});
    for (auto &[hash, row] : children) {
      if (!seen.insert(hash).second) continue;
      stack.push_back(hash);
      if (row.luid != who.luid || !names_requester(row.doc, hash, who.ruid, ruid_hex)) continue;
      if (!ctx) {
        auto made = co_await shared_documents(store, who.ruid);
        if (!made) co_return fail(std::move(made).error());
        ctx = std::move(*made);
      }
      if (co_await is_visible_to(who.ruid, hash, std::move(row.doc), *ctx)) co_return true;
    }
  }
  co_return false;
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
                                                                   uint64_t since, size_t budget, size_t most) {
  const auto p = store.persistence();
  const std::string ruid_hex = to_hex(ByteView(who.ruid.data(), who.ruid.size()));
  // The log's heads since the cursor, a page at a time, then each root met judged once, live
  // or trashed: a reply reads as far into the log as it fills, and the documents its entries
  // belong to, not every document shared. Pages grow from a few heads, so a reply that fills
  // early reads little past what it sends; one held to a count of changes reads that many and
  // the one that shows where it ends at once.
  constexpr size_t kFirstHeads = 64, kMostHeads = 8192;
  size_t page = most < kMostHeads ? std::max(most + 1, kFirstHeads) : kFirstHeads;
  std::vector<LogHead> heads;
  bool whole = false;  // the log's end is read
  int64_t read_to = log_cursor(since);
  std::optional<ShareContext> ctx;
  std::unordered_map<Hash, std::optional<int>> offered;  // root -> how it names the requester
  std::unordered_map<Hash, Owed> owed;  // root -> its changes owed till unshared
  std::vector<Hash> roots;
  std::unordered_set<Hash> in_reply, chosen;
  size_t taken = 0;
  int64_t last = 0;
  constexpr size_t kRootsPerRead = 256;
  for (size_t at = 0;;) {
    if (at == heads.size()) {
      if (whole) break;
      heads.clear();
      at = 0;
      auto more = co_await p->log_heads_since(read_to, page);
      if (!more) co_return fail(StoreError(std::move(more).error()));
      whole = more->size() < page;
      page = std::min(page * 2, kMostHeads);
      if (!more->empty()) read_to = more->back().received_at;
      heads = std::move(*more);
      continue;
    }
    // The next roots not judged yet, read together: as many as the entries ahead could fill a
    // reply with, so a few large documents are not read in one go.
    std::vector<CborItem> ask;
    std::unordered_set<Hash> asked;
    std::vector<Hash> unnamed;
    size_t ahead = 0;
    for (size_t k = at; k < heads.size() && ask.size() < kRootsPerRead && ahead <= budget; ++k) {
      const LogHead &h = heads[k];
      if (offered.count(h.root) || !asked.insert(h.root).second) continue;
      ask.push_back(CborItem::bytes(h.root.to_bytes()));
      ahead += std::min(h.bytes, budget);
    }
    std::vector<FilterPredicate> q;
    q.push_back(FilterPredicate::in("hash", std::move(ask)));
    auto live = co_await p->query_documents(std::move(q));
    if (!live) co_return fail(StoreError(std::move(live).error()));
    std::unordered_map<Hash, StoredDocument> rows;
    for (auto &row : *live) rows.emplace(row.first, std::move(row.second));
    for (const Hash &root : asked) {
      std::optional<StoredDocument> row;
      bool in_trash = false;
      if (auto it = rows.find(root); it != rows.end()) {
        row = std::move(it->second);
      } else {
        auto trashed = co_await p->get_trash(root);
        if (!trashed) co_return fail(StoreError(std::move(trashed).error()));
        if (*trashed) row = StoredDocument{std::move((*trashed)->doc), std::move((*trashed)->luid), std::nullopt};
        in_trash = true;
      }
      std::optional<int> how;
      if (row && row->luid == who.luid) how = names_requester(row->doc, root, who.ruid, ruid_hex);
      if (how && !ctx) {
        auto made = co_await shared_documents(store, who.ruid);
        if (!made) co_return fail(std::move(made).error());
        ctx = std::move(*made);
      }
      if (how && !co_await is_visible_to(who.ruid, root, std::move(row->doc), *ctx)) how.reset();
      if (how && in_trash) how = 3;
      if (!how && row && row->luid == who.luid) unnamed.push_back(root);
      offered.emplace(root, how);
    }
    // Documents that no longer name the requester, and whose changes since the cursor may have
    // taken it out of their share.
    if (!unnamed.empty()) {
      auto since_log = co_await p->log_since_roots(std::move(unnamed), log_cursor(since));
      if (!since_log) co_return fail(StoreError(std::move(since_log).error()));
      std::unordered_set<Hash> suspects;
      std::unordered_map<Hash, std::vector<Hash>> standing;  // root -> its deletions and restores
      for (const LogEntry &e : *since_log) {
        if (mentions_share(e)) suspects.insert(e.root);
        if (moves_standing(e)) standing[e.root].push_back(e.hash);
      }
      for (const Hash &root : suspects) {
        auto changes = co_await owed_till_unshared(store, root, who, ruid_hex, log_cursor(since));
        if (!changes) co_return fail(std::move(changes).error());
        if (changes->changes.empty()) continue;
        owed[root] = std::move(*changes);
        offered[root] = OWED_TILL_UNSHARED;
      }
      // A parent that went on without the requester still owes it its deletions and restores
      // while a child of it is shared with it: the child follows them on every store.
      for (auto &[root, moves] : standing) {
        auto shares = co_await shares_a_descendant(store, root, who, ruid_hex, ctx);
        if (!shares) co_return fail(std::move(shares).error());
        if (!*shares) continue;
        Owed &o = owed[root];
        o.changes.insert(moves.begin(), moves.end());
        offered[root] = OWED_TILL_UNSHARED;
      }
    }
    // The entries of judged roots, in order, until the budget is spent.
    bool full = false;
    for (; at < heads.size(); ++at) {
      const LogHead &head = heads[at];
      // Never between entries of one receive time: a reply cut there would lose the rest.
      if ((taken > budget || chosen.size() >= most) && head.received_at != last) {
        full = true;
        break;
      }
      auto known = offered.find(head.root);
      if (known == offered.end()) break;
      if (!known->second) continue;
      if (*known->second == OWED_TILL_UNSHARED && !owed[head.root].changes.count(head.hash)) continue;
      chosen.insert(head.hash);
      if (in_reply.insert(head.root).second) roots.push_back(head.root);
      last = head.received_at;
      if (head.bytes <= budget) taken += head.bytes;
    }
    if (full) break;
  }
  // One read for the chosen roots: asking root by root cost a round trip to the storage each.
  auto log = co_await p->log_since_roots(std::move(roots), log_cursor(since));
  if (!log) co_return fail(StoreError(std::move(log).error()));
  std::erase_if(*log, [&chosen](const LogEntry &e) { return !chosen.count(e.hash); });
  // What a document that went on without the requester owes it from before the cursor comes
  // with the first reply that carries its newer changes.
  for (const Hash &root : in_reply)
    if (auto it = owed.find(root); it != owed.end())
      for (LogEntry &e : it->second.before_since) log->push_back(std::move(e));
  // Equal receive times (an older store's log may hold them) go shared by name first, then the
  // requester's own, then trashed documents, then those that no longer name it.
  std::stable_sort(log->begin(), log->end(), [&offered](const LogEntry &a, const LogEntry &b) {
    if (a.received_at != b.received_at) return a.received_at < b.received_at;
    return *offered.at(a.root) < *offered.at(b.root);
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
  if (!root_doc) co_return std::vector<LogEntry>{};
  std::optional<Hash> up = doc_parent(*root_doc);
  if (!co_await is_visible_to(who.ruid, root, std::move(*root_doc), *ctx)) co_return std::vector<LogEntry>{};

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

  // The root's ancestors held under the requester's luid, whose deletions and restores the
  // root follows on every store that holds it, as discover offers them.
  std::vector<Hash> ancestors;
  while (up && seen.insert(*up).second) {
    auto row = co_await p->get_document(*up);
    if (!row) co_return fail(StoreError(std::move(row).error()));
    std::optional<StoredDocument> held = std::move(*row);
    if (!held) {
      auto trashed = co_await p->get_trash(*up);
      if (!trashed) co_return fail(StoreError(std::move(trashed).error()));
      if (*trashed) held = StoredDocument{std::move((*trashed)->doc), std::move((*trashed)->luid), std::nullopt};
    }
    if (!held || held->luid != who.luid) break;
    ancestors.push_back(*up);
    up = doc_parent(held->doc);
  }

  std::vector<LogEntry> out;
  const auto wanted = [&filter](const LogEntry &e) { return !filter.type || e.doc_type == filter.type; };
  for (const Hash &h : accepted) {
    auto log = co_await edits_of(p, h, since);
    if (!log) co_return fail(std::move(log).error());
    for (auto &e : *log)
      if (wanted(e)) out.push_back(std::move(e));
  }
  for (const Hash &h : ancestors) {
    auto log = co_await edits_of(p, h, since);
    if (!log) co_return fail(std::move(log).error());
    for (auto &e : *log)
      if (wanted(e) && moves_standing(e)) out.push_back(std::move(e));
  }
  sort_by_received(out);
  if (filter.limit && out.size() > *filter.limit) out.resize(static_cast<size_t>(*filter.limit));
  co_return out;
}

}  // namespace vorn
