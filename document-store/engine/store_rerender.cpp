// Rendering documents again whose rendered rows fell behind the store: a process that stopped
// between a commit and its render leaves a row missing, stale, or kept for a trashed document,
// and a store that lost its documents keeps rows of ones it no longer holds.
#include <algorithm>
#include <chrono>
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
// change or remove them again. Every table the renderer keeps is walked, as a type may have
// no definition in this process. `held` are the roots stored live or in the trash.
rt::Task<Result<size_t, StoreError>> drop_orphan_rows(DocumentStore store, std::shared_ptr<DocumentStore::Inner> in,
                                                      std::unordered_set<Hash> held) {
  auto types = co_await in->render_handler->rendered_types();
  size_t dropped = 0;
  // A handler that keeps nothing it can read back has nothing to drop.
  if (!types) co_return dropped;
  for (const std::string &type : *types) {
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

// Every document the store holds, live or in the trash, and then rows of ones it does not.
rt::Task<Result<size_t, StoreError>> render_every_document(DocumentStore store,
                                                           std::shared_ptr<DocumentStore::Inner> in) {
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

// Whether a logged change may have moved a whole group along with its root: a deletion or a
// restore. One that does not read as an edit counts as one.
bool moves_group(const LogEntry &entry) {
  auto envelope = document_from_cbor(ByteView(entry.cbor.data(), entry.cbor.size()));
  if (!envelope) return true;
  const CborItem *ops = get_field(*envelope, "update");
  if (ops == nullptr) return false;  // a genesis
  auto update = parse_update(*ops);
  return !update || update->delete_ || update->restore;
}

// The documents a change of `root` logged after the mark may have left behind besides its own
// row: the group a deletion took to the trash with it, or the descendants a restore (or a
// deletion that replays before one) brought back.
rt::Task<Result<std::vector<Hash>, StoreError>> moved_with(std::shared_ptr<Persistence> p, Hash root,
                                                           int64_t mark) {
  std::vector<Hash> out;
  auto trashed = co_await p->get_trash(root);
  if (!trashed) co_return fail(StoreError(std::move(trashed).error()));
  if (*trashed) {
    auto group = co_await p->trash_group((*trashed)->grp);
    if (!group) co_return fail(StoreError(std::move(group).error()));
    for (const TrashEntry &e : *group) out.push_back(e.root);
    co_return out;
  }
  auto changes = co_await p->log_since(root, mark);
  if (!changes) co_return fail(StoreError(std::move(changes).error()));
  if (std::none_of(changes->begin(), changes->end(), moves_group)) co_return out;
  std::unordered_set<Hash> seen{root};
  std::vector<Hash> stack{root};
  while (!stack.empty()) {
    const Hash n = stack.back();
    stack.pop_back();
    std::vector<FilterPredicate> q{FilterPredicate::eq(std::string(keys::PARENT), n.to_cbor())};
    auto children = co_await p->query_documents(std::move(q));
    if (!children) co_return fail(StoreError(std::move(children).error()));
    for (const auto &[child, _] : *children)
      if (seen.insert(child).second) {
        stack.push_back(child);
        out.push_back(child);
      }
  }
  co_return out;
}

// The documents changed after `mark`, each with what its changes may have moved.
rt::Task<Result<size_t, StoreError>> render_changed_since(DocumentStore store, std::shared_ptr<DocumentStore::Inner> in,
                                                          int64_t mark) {
  auto heads = co_await in->persistence->log_heads_since(mark, SIZE_MAX);
  if (!heads) co_return fail(StoreError(std::move(heads).error()));
  std::unordered_set<Hash> changed, checked;
  size_t rendered = 0;
  for (const LogHead &head : *heads) {
    if (!changed.insert(head.root).second) continue;
    auto also = co_await moved_with(in->persistence, head.root, mark);
    if (!also) co_return fail(std::move(also).error());
    also->insert(also->begin(), head.root);
    for (const Hash &root : *also) {
      if (!checked.insert(root).second) continue;
      auto r = co_await render_again_impl(store, in, root);
      if (!r) co_return fail(std::move(r).error());
      if (*r) ++rendered;
    }
  }
  co_return rendered;
}

// Where the stored mark stands, when it was kept over this log: its entry is logged here at its
// receive time. `keeps` is false for a renderer that keeps no marks.
struct StoredMark {
  bool keeps = false;
  std::optional<int64_t> at;
};

rt::Task<Result<StoredMark, StoreError>> trusted_mark(std::shared_ptr<DocumentStore::Inner> in) {
  auto mark = co_await in->render_handler->render_mark();
  if (!mark) co_return StoredMark{};
  if (!*mark || !(*mark)->entry) co_return StoredMark{true, std::nullopt};
  auto entry = co_await in->persistence->get_log_entry(*(*mark)->entry);
  if (!entry) co_return fail(StoreError(std::move(entry).error()));
  if (!*entry || (*entry)->received_at != (*mark)->received_at) co_return StoredMark{true, std::nullopt};
  co_return StoredMark{true, (*mark)->received_at};
}

rt::Task<Result<bool, StoreError>> keep_mark_impl(std::shared_ptr<DocumentStore::Inner> in) {
  uint64_t generation = 0;
  {
    std::lock_guard l(in->queues_mu);
    const auto &m = in->mark;
    if (!m.on || m.fell_behind || m.holds > 0 || !in->inject_queues.empty()) co_return false;
    generation = m.generation;
  }
  auto last = co_await in->persistence->log_last();
  if (!last) co_return fail(StoreError(std::move(last).error()));
  // An empty log keeps no mark: rows then can only be of documents not held.
  if (!*last) co_return false;
  const RenderMark mark{(*last)->received_at, (*last)->hash};
  {
    std::lock_guard l(in->queues_mu);
    if (in->mark.generation != generation) co_return false;
    if (in->mark.kept == mark) co_return true;
  }
  auto kept = co_await in->render_handler->keep_render_mark(mark);
  if (!kept) co_return fail(StoreError::render_handler(std::move(kept).error()));
  std::lock_guard l(in->queues_mu);
  in->mark.kept = mark;
  co_return true;
}

// At most this often, so a stream of changes pays for few marks.
constexpr auto kMarkPause = std::chrono::milliseconds(50);

rt::Task<void> keep_marks(std::weak_ptr<DocumentStore::Inner> owner) {
  for (;;) {
    {
      auto in = owner.lock();
      if (!in) co_return;
      {
        std::lock_guard l(in->queues_mu);
        in->mark.again = false;
      }
      // A failure is tried again at the next idle moment.
      (void)co_await keep_mark_impl(in);
    }
    co_await rt::sleep_for(kMarkPause);
    auto in = owner.lock();
    if (!in) co_return;
    std::lock_guard l(in->queues_mu);
    if (!in->mark.again) {
      in->mark.running = false;
      co_return;
    }
  }
}

// Holds the keeping of marks off while a start renders.
struct MarkHold {
  std::shared_ptr<DocumentStore::Inner> in;
  explicit MarkHold(std::shared_ptr<DocumentStore::Inner> i) : in(std::move(i)) {
    std::lock_guard l(in->queues_mu);
    ++in->mark.holds;
    ++in->mark.generation;
    // What failed to render before now is after the stored mark, so this start checks it.
    in->mark.fell_behind = false;
  }
  ~MarkHold() {
    std::lock_guard l(in->queues_mu);
    --in->mark.holds;
  }
  MarkHold(const MarkHold &) = delete;
  MarkHold &operator=(const MarkHold &) = delete;
};

rt::Task<Result<size_t, StoreError>> render_all_again_impl(DocumentStore store,
                                                           std::shared_ptr<DocumentStore::Inner> in) {
  if (!in->render_handler) co_return size_t{0};
  Result<size_t, StoreError> rendered = size_t{0};
  bool keeps = false;
  {
    MarkHold hold(in);
    auto mark = co_await trusted_mark(in);
    if (!mark) {
      rendered = fail(std::move(mark).error());
    } else {
      keeps = mark->keeps;
      if (mark->at)
        rendered = co_await render_changed_since(store, in, *mark->at);
      else
        rendered = co_await render_every_document(store, in);
    }
  }
  {
    std::lock_guard l(in->queues_mu);
    if (!rendered) in->mark.fell_behind = true;
    in->mark.on = in->mark.on || keeps;
  }
  if (!rendered || !keeps) co_return rendered;
  // When it cannot be kept now, the next idle moment keeps it.
  (void)co_await keep_mark_impl(in);
  co_return rendered;
}

}  // namespace

rt::Task<Result<bool, StoreError>> DocumentStore::render_again(Hash root) const {
  return render_again_impl(*this, inner_, root);
}

rt::Task<Result<size_t, StoreError>> DocumentStore::render_all_again() const {
  return render_all_again_impl(*this, inner_);
}

rt::Task<Result<bool, StoreError>> DocumentStore::keep_render_mark() const { return keep_mark_impl(inner_); }

namespace store_detail {

void render_mark_idle(const std::shared_ptr<DocumentStore::Inner> &in) {
  {
    std::lock_guard l(in->queues_mu);
    if (in->mark.running) {
      in->mark.again = true;
      return;
    }
    in->mark.running = true;
  }
  rt::spawn(keep_marks(in));
}

}  // namespace store_detail

}  // namespace vorn
