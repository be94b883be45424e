// Reading a document's history back: the replay of its log into one page of versions, and the
// row the renderer would write for it now.
#include <algorithm>
#include <deque>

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

// One version of a page: the state a change made, the change, and what the two cost in a reply.
struct PageItem {
  std::optional<Document> state;
  std::optional<LogEntry> edit;  // none for the genesis
  uint64_t bytes = 0;
};

// Beside an edit's own bytes its record carries its hash, times and signatures.
constexpr uint64_t kEditRecordBytes = 512;

rt::Task<Result<std::optional<DocumentVersions>, StoreError>> inspect_impl(DocumentStore store,
                                                                           std::shared_ptr<Persistence> db, Hash root,
                                                                           uint64_t limit, uint64_t offset,
                                                                           uint64_t max_bytes) {
  auto log = co_await db->log_for_root(root);
  if (!log) co_return fail(StoreError(std::move(log).error()));
  if (log->empty()) co_return std::optional<DocumentVersions>();
  // Versions follow the store's own replay: its order, which a skewed author's clock can not
  // upset, and its verdicts, so a change refused at its place shows the state unchanged.
  const uint64_t n = log->size();
  const Page page = page_of(n, limit, offset);
  DocumentVersions out;
  out.edit_count = n - 1;
  uint64_t at = 0;
  // The page's versions oldest first; past the byte bound the oldest go, so the page still
  // starts at the newest one asked for, and one version is kept however large.
  std::deque<PageItem> kept;
  uint64_t bytes = 0;
  auto keep = [&](const store_detail::ReplayedChange &c) {
    if (at == 0) {
      out.original = c.state;
      bytes += encoded_cbor_size(out.original.item());
    }
    if (page.holds(at)) {
      PageItem item;
      if (!c.deleted) item.state = c.state;
      item.bytes = item.state ? encoded_cbor_size(item.state->item()) : 1;
      if (at > 0) {
        item.edit = c.entry;
        item.bytes += c.entry.cbor.size() + kEditRecordBytes;
      }
      bytes += item.bytes;
      kept.push_back(std::move(item));
      while (bytes > max_bytes && kept.size() > 1) {
        bytes -= kept.front().bytes;
        kept.pop_front();
      }
    }
    ++at;
  };
  auto replayed = co_await store_detail::replay_judged(std::move(store), std::move(*log), root, keep);
  // A log without its genesis has no history to show.
  if (!replayed && replayed.error().kind() == StoreError::Kind::NotFound) co_return std::optional<DocumentVersions>();
  if (!replayed) co_return fail(std::move(replayed).error());
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
    out.states.push_back(std::move(it->state));
    if (it->edit) out.edits.push_back(std::move(*it->edit));
  }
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
                                                                                              uint64_t offset,
                                                                                              uint64_t max_bytes) const {
  return inspect_impl(*this, inner_->persistence, root, limit, offset, max_bytes);
}

rt::Task<Result<std::optional<Document>, StoreError>> DocumentStore::render_for(Hash root) const {
  return render_for_impl(*this, inner_->persistence, root);
}

}  // namespace vorn
