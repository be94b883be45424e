// Rendering documents again whose rendered rows fell behind the store: a process that stopped
// between a commit and its render leaves a row missing, stale, or kept for a trashed document,
// and a store that lost its documents keeps rows of ones it no longer holds.
#include <unordered_set>

#include "document-store/engine/store.hpp"
#include "document-store/engine/store_inner.hpp"

namespace vorn {

namespace {

// The keys a row may hold differently for the same stored state: who rendered it, and when.
std::vector<std::string> volatile_keys(const DocumentStore &store, const std::string &type) {
  std::vector<std::string> keys{"luid", "createdAt", "updatedAt"};
  if (const auto def = store.type_definition(type))
    for (const TimestampKey *k : {&def->created_at, &def->updated_at})
      if (k->kind == TimestampKey::Kind::Named) keys.push_back(k->name);
  return keys;
}

rt::Task<Result<bool, StoreError>> render_again_impl(DocumentStore store, std::shared_ptr<DocumentStore::Inner> in,
                                                     Hash root) {
  if (!in->render_handler) co_return false;
  // Under the root's mutex, so no change of it renders between the look and the render.
  auto queue = store.root_queue(root);
  auto locked = co_await queue->lock();
  auto row = co_await in->persistence->get_document(root);
  if (!row) co_return fail(StoreError(std::move(row).error()));
  if (!*row) {
    // A trashed document keeps no row; one left behind is taken out.
    auto trashed = co_await in->persistence->get_trash(root);
    if (!trashed) co_return fail(StoreError(std::move(trashed).error()));
    if (!*trashed || !(*trashed)->doc_type) co_return false;
    render_op::Upsert probe{*(*trashed)->doc_type, root, (*trashed)->doc};
    auto held = co_await in->render_handler->holds_row(std::move(probe), std::vector<std::string>{});
    if (held && !*held) co_return false;
    RenderBatch out;
    out.push_back(render_op::Delete{*(*trashed)->doc_type, root});
    auto r = co_await store.notify_render_handler(std::move(out));
    if (!r) co_return fail(std::move(r).error());
    co_return true;
  }
  const StoredDocument &stored = **row;
  const auto type = doc_type(stored.doc);
  if (!type) co_return false;
  // Timed by the change the row stands at, as its render was.
  uint64_t time = doc_time(stored.doc).value_or(0);
  if (stored.prev_edit) {
    auto last = co_await in->persistence->get_log_entry(*stored.prev_edit);
    if (!last) co_return fail(StoreError(std::move(last).error()));
    if (*last) time = static_cast<uint64_t>((*last)->time);
  }
  render_op::Upsert upsert = store_detail::type_row(store, *type, root, stored.doc, time, stored.luid);
  auto held = co_await in->render_handler->holds_row(upsert, volatile_keys(store, *type));
  if (held && *held && **held) co_return false;
  RenderBatch out;
  out.push_back(std::move(upsert));
  auto r = co_await store.notify_render_handler(std::move(out));
  if (!r) co_return fail(std::move(r).error());
  co_return true;
}

// Rows of documents this store does not hold at all (a store that lost its documents and took
// back only what peers share keeps rows of its private ones) are taken out: nothing could
// change or remove them again. `held` are the roots stored live or in the trash.
rt::Task<Result<size_t, StoreError>> drop_orphan_rows(DocumentStore store, std::shared_ptr<DocumentStore::Inner> in,
                                                      std::unordered_set<Hash> held) {
  std::vector<std::string> types;
  {
    std::shared_lock l(in->types_mu);
    for (const auto &[name, _] : in->types) types.push_back(name);
  }
  size_t dropped = 0;
  for (const std::string &type : types) {
    auto rows = co_await in->render_handler->rendered_roots(type);
    // A handler that keeps nothing it can read back has nothing to drop.
    if (!rows) co_return dropped;
    for (const Hash &root : *rows) {
      if (held.count(root)) continue;
      auto queue = store.root_queue(root);
      auto locked = co_await queue->lock();
      // Stored since the list was read: its own render stands.
      auto row = co_await in->persistence->get_document(root);
      if (!row) co_return fail(StoreError(std::move(row).error()));
      auto trashed = co_await in->persistence->get_trash(root);
      if (!trashed) co_return fail(StoreError(std::move(trashed).error()));
      if (*row || *trashed) continue;
      RenderBatch out;
      out.push_back(render_op::Delete{type, root});
      if (auto r = co_await store.notify_render_handler(std::move(out)); !r) co_return fail(std::move(r).error());
      ++dropped;
    }
  }
  co_return dropped;
}

rt::Task<Result<size_t, StoreError>> render_all_again_impl(DocumentStore store,
                                                           std::shared_ptr<DocumentStore::Inner> in) {
  if (!in->render_handler) co_return size_t{0};
  std::vector<Hash> roots;
  auto live = co_await in->persistence->query_documents({});
  if (!live) co_return fail(StoreError(std::move(live).error()));
  for (const auto &[hash, _] : *live) roots.push_back(hash);
  live->clear();
  auto trash = co_await in->persistence->list_trash();
  if (!trash) co_return fail(StoreError(std::move(trash).error()));
  for (const TrashEntry &e : *trash) roots.push_back(e.root);
  size_t rendered = 0;
  for (const Hash &root : roots) {
    auto r = co_await render_again_impl(store, in, root);
    if (!r) co_return fail(std::move(r).error());
    if (*r) ++rendered;
  }
  if (auto r = co_await drop_orphan_rows(store, in, std::unordered_set<Hash>(roots.begin(), roots.end())); !r)
    co_return fail(std::move(r).error());
  else
    rendered += *r;
  co_return rendered;
}

}  // namespace

rt::Task<Result<bool, StoreError>> DocumentStore::render_again(Hash root) const {
  return render_again_impl(*this, inner_, root);
}

rt::Task<Result<size_t, StoreError>> DocumentStore::render_all_again() const {
  return render_all_again_impl(*this, inner_);
}

}  // namespace vorn
