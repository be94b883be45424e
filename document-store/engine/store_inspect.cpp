// Reading a document's history back: the replay of its log into one page of versions, and the
// row the renderer would write for it now.
#include <algorithm>

#include "document-store/engine/store.hpp"
#include "document-store/engine/store_inner.hpp"

namespace vorn {

namespace {

// The log positions a page keeps, both ends included; states run newest first, so the i-th
// state of the page is the one at position n - 1 - i.
struct Page {
  bool empty = true;
  uint64_t first = 0, last = 0;
  bool holds(uint64_t position) const { return !empty && position >= first && position <= last; }
};

Page page_of(uint64_t n, uint64_t limit, uint64_t offset) {
  Page p;
  if (limit == 0 || offset >= n) return p;
  const uint64_t kept = std::min(limit, n - offset);
  p.empty = false;
  p.last = n - 1 - offset;
  p.first = p.last - (kept - 1);
  return p;
}

rt::Task<Result<std::optional<DocumentVersions>, StoreError>> inspect_impl(std::shared_ptr<Persistence> db, Hash root,
                                                                           uint64_t limit, uint64_t offset) {
  auto log = co_await db->log_for_root(root);
  if (!log) co_return fail(StoreError(std::move(log).error()));
  if (log->empty()) co_return std::optional<DocumentVersions>();
  // Versions follow the order the store replays, which a skewed author's clock can not upset.
  std::vector<LogEntry> entries;
  const auto order = store_detail::replay_order(*log, root);
  if (order.size() == log->size()) {
    entries.reserve(order.size());
    for (const LogEntry *e : order) entries.push_back(*e);
  } else {
    entries = std::move(*log);
  }
  auto original = document_from_cbor(ByteView(entries[0].cbor.data(), entries[0].cbor.size()));
  if (!original) co_return fail(StoreError(std::move(original).error()));

  const uint64_t n = entries.size();
  const Page page = page_of(n, limit, offset);
  DocumentVersions out;
  out.edit_count = n - 1;
  // Every entry is replayed, so a bad one fails the call wherever it stands, but only the
  // states inside the page are kept.
  std::optional<Document> current = *original;
  if (page.holds(0)) out.states.push_back(current);
  for (uint64_t i = 1; i < n; ++i) {
    if (current) {
      auto next = store_detail::replay_entry(*current, entries[i]);
      if (!next) co_return fail(std::move(next).error());
      current = std::move(next->state);
    }
    if (page.holds(i)) {
      out.states.push_back(current);
      out.edits.push_back(std::move(entries[i]));
    }
  }
  std::reverse(out.states.begin(), out.states.end());
  std::reverse(out.edits.begin(), out.edits.end());
  out.original = std::move(*original);
  co_return std::optional<DocumentVersions>(std::move(out));
}

rt::Task<Result<std::optional<Document>, StoreError>> render_for_impl(DocumentStore store,
                                                                      std::shared_ptr<Persistence> db, Hash root) {
  auto stored = co_await db->get_document(root);
  if (!stored) co_return fail(StoreError(std::move(stored).error()));
  if (!*stored) co_return std::optional<Document>();
  const Document &doc = (*stored)->doc;
  const auto def = store.type_definition(doc_type(doc).value_or(""));
  const TimestampKey created = def ? def->created_at : TimestampKey::standard();
  const TimestampKey updated = def ? def->updated_at : TimestampKey::standard();
  // Timed by the change the row stands at, as its render is; a log that cannot be read only
  // loses that.
  uint64_t time = doc_time(doc).value_or(0);
  if ((*stored)->prev_edit)
    if (auto last = co_await db->get_log_entry(*(*stored)->prev_edit); last && *last && (*last)->time >= 0)
      time = static_cast<uint64_t>((*last)->time);
  co_return std::optional<Document>(render_flat(doc, created, updated, time, (*stored)->luid));
}

}  // namespace

rt::Task<Result<std::optional<DocumentVersions>, StoreError>> DocumentStore::inspect_versions(Hash root, uint64_t limit,
                                                                                              uint64_t offset) const {
  return inspect_impl(inner_->persistence, root, limit, offset);
}

rt::Task<Result<std::optional<Document>, StoreError>> DocumentStore::render_for(Hash root) const {
  return render_for_impl(*this, inner_->persistence, root);
}

}  // namespace vorn
