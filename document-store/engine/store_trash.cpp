// Deletion to the trash and restore of deletion groups: the subtree walk (iterative, each root
// visited once, so a "parent" cycle ends), the group's return, and their render operations.
#include <unordered_set>

#include "document-store/engine/store.hpp"
#include "document-store/engine/store_inner.hpp"

namespace vorn {

namespace {

struct Frame {
  Hash root;
  StoredDocument rec;
  std::vector<Hash> children;  // live documents whose "parent" is this one, in query order
  size_t next = 0;
};

rt::Task<Result<std::optional<Frame>, StoreError>> load_frame(std::shared_ptr<Persistence> p, Hash root) {
  auto row = co_await p->get_document(root);
  if (!row) co_return fail(StoreError(std::move(row).error()));
  if (!*row) co_return std::optional<Frame>();
  std::vector<FilterPredicate> children_of{FilterPredicate::eq(std::string(keys::PARENT), root.to_cbor())};
  auto kids = co_await p->query_documents(std::move(children_of));
  if (!kids) co_return fail(StoreError(std::move(kids).error()));
  Frame f{root, std::move(**row), {}, 0};
  f.children.reserve(kids->size());
  for (const auto &[h, _] : *kids) f.children.push_back(h);
  co_return std::optional<Frame>(std::move(f));
}

rt::Task<Result<TrashPlan, StoreError>> plan_trash_impl(DocumentStore store, std::shared_ptr<Persistence> p, Hash root,
                                                        Hash group, Bytes deleted_by, int64_t deleted_at,
                                                        std::optional<Hash> stands_at = std::nullopt) {
  TrashPlan plan;
  std::unordered_set<Hash> visited{root};
  std::vector<Frame> stack;
  {
    auto first = co_await load_frame(p, root);
    if (!first) co_return fail(std::move(first).error());
    if (!*first) co_return plan;
    stack.push_back(std::move(**first));
  }
  // Depth first, children before their parent, the deleted document last.
  while (!stack.empty()) {
    if (stack.back().next < stack.back().children.size()) {
      const Hash child = stack.back().children[stack.back().next++];
      if (!visited.insert(child).second) continue;
      auto f = co_await load_frame(p, child);
      if (!f) co_return fail(std::move(f).error());
      if (*f) stack.push_back(std::move(**f));
      continue;
    }
    Frame done = std::move(stack.back());
    stack.pop_back();
    TrashEntry e;
    e.root = done.root;
    e.doc = done.rec.doc;
    e.luid = done.rec.luid;
    e.prev_edit = done.root == root && stands_at ? stands_at : done.rec.prev_edit;
    e.doc_type = doc_type(done.rec.doc);
    e.deleted_by = deleted_by;
    e.deleted_at = deleted_at;
    e.grp = group;
    if (e.doc_type) {
      auto removals = store.temporal_removals(*e.doc_type, done.root, &done.rec.doc, static_cast<uint64_t>(deleted_at),
                                              done.rec.luid);
      if (!removals) co_return fail(std::move(removals).error());
      plan.move.render.push_back(render_op::Delete{*e.doc_type, done.root});
      for (auto &op : *removals) plan.move.render.push_back(std::move(op));
    }
    // Only the state read here moves: an edit of this document committed since fails the batch.
    plan.writes.expect_document(done.root, done.rec.prev_edit).put_trash(std::move(e)).delete_document(done.root);
    plan.move.roots.push_back(done.root);
  }
  // Nor may a document have been created or moved under one of them since the walk read its
  // children: it would stay live under a trashed parent.
  for (const auto &h : plan.move.roots) plan.writes.expect_no_children(h);
  co_return plan;
}

rt::Task<Result<TrashPlan, StoreError>> plan_restore_impl(DocumentStore store, std::shared_ptr<Persistence> p,
                                                          Hash group, Hash restoring, uint64_t restored_at) {
  auto tomb = co_await p->get_log_entry(group);
  if (!tomb) co_return fail(StoreError(std::move(tomb).error()));
  auto entries = co_await p->trash_group(group);
  if (!entries) co_return fail(StoreError(std::move(entries).error()));
  TrashPlan plan;
  for (auto &e : *entries) {
    std::optional<Hash> prev = e.prev_edit;
    // A row is timed by the change it stands at, as every render of it is: the group's own
    // root continues its history from the restore, the others from their own last change.
    uint64_t time = doc_time(e.doc).value_or(0);
    if (*tomb && (*tomb)->root == e.root) {
      prev = restoring;
      time = restored_at;
    } else if (prev) {
      auto last = co_await p->get_log_entry(*prev);
      if (!last) co_return fail(StoreError(std::move(last).error()));
      if (*last && (*last)->time >= 0) time = static_cast<uint64_t>((*last)->time);
    }
    if (auto type = doc_type(e.doc)) {
      // The trash move closed the rows of the document's temporal items; they are live again,
      // added back now by the owner they were closed for.
      auto items = store.temporal_changes(*type, e.root, nullptr, &e.doc, restored_at, e.luid);
      if (!items) co_return fail(std::move(items).error());
      plan.move.render.push_back(store_detail::type_row(store, *type, e.root, e.doc, time, e.luid));
      for (auto &op : *items) plan.move.render.push_back(std::move(op));
    }
    plan.writes.put_document(e.root, StoredDocument{std::move(e.doc), std::move(e.luid), prev}).delete_trash(e.root);
    plan.move.roots.push_back(e.root);
  }
  co_return plan;
}

rt::Task<Result<TrashMove, StoreError>> trash_impl(DocumentStore store, std::shared_ptr<Persistence> p, Hash root,
                                                   Hash group, Bytes deleted_by, int64_t deleted_at) {
  auto queue = store.root_queue(root);
  auto held = co_await queue->lock();
  auto moved = co_await store_detail::commit_trash(store, p, root, group, std::move(deleted_by), deleted_at,
                                                   WriteBatch{});
  if (!moved) co_return fail(std::move(moved).error());
  co_return moved->value_or(TrashMove{});
}

rt::Task<Result<TrashMove, StoreError>> restore_impl(DocumentStore store, std::shared_ptr<Persistence> p, Hash group,
                                                     Hash restoring) {
  auto tomb = co_await p->get_log_entry(group);
  if (!tomb) co_return fail(StoreError(std::move(tomb).error()));
  std::shared_ptr<rt::AsyncMutex> queue;
  rt::AsyncMutex::Guard held;
  if (*tomb) {
    queue = store.root_queue((*tomb)->root);
    held = co_await queue->lock();
  }
  auto plan = co_await plan_restore_impl(store, p, group, restoring, now_millis());
  if (!plan) co_return fail(std::move(plan).error());
  if (auto w = co_await p->write_batch(std::move(plan->writes)); !w) co_return fail(StoreError(std::move(w).error()));
  co_return std::move(plan->move);
}

}  // namespace

namespace store_detail {

rt::Task<Result<std::optional<TrashMove>, StoreError>> commit_trash(DocumentStore store, std::shared_ptr<Persistence> p,
                                                                    Hash root, Hash group, Bytes deleted_by,
                                                                    int64_t deleted_at, WriteBatch prefix,
                                                                    std::optional<Hash> stands_at) {
  // Descendants are not locked, so one may change between the walk and the commit; the walk's
  // conditions then fail the batch and the walk runs again over what is there now.
  constexpr int kAttempts = 8;
  for (int attempt = 1;; ++attempt) {
    auto plan = co_await plan_trash_impl(store, p, root, group, deleted_by, deleted_at, stands_at);
    if (!plan) co_return fail(std::move(plan).error());
    if (plan->move.roots.empty()) co_return std::optional<TrashMove>();
    WriteBatch writes = prefix;
    writes.append(std::move(plan->writes));
    auto w = co_await p->write_batch(std::move(writes));
    if (w) co_return std::optional<TrashMove>(std::move(plan->move));
    if (w.error().kind != PersistenceError::Kind::NotFound || attempt == kAttempts)
      co_return fail(StoreError(std::move(w).error()));
  }
}

}  // namespace store_detail

rt::Task<Result<TrashPlan, StoreError>> DocumentStore::plan_trash_subtree(Hash root, Hash group, Bytes deleted_by,
                                                                          int64_t deleted_at) const {
  return plan_trash_impl(*this, inner_->persistence, root, group, std::move(deleted_by), deleted_at);
}

rt::Task<Result<TrashPlan, StoreError>> DocumentStore::plan_restore_group(Hash group, Hash restoring,
                                                                          uint64_t restored_at) const {
  return plan_restore_impl(*this, inner_->persistence, group, restoring, restored_at);
}

rt::Task<Result<TrashMove, StoreError>> DocumentStore::trash_subtree(Hash root, Hash group, Bytes deleted_by,
                                                                     int64_t deleted_at) const {
  return trash_impl(*this, inner_->persistence, root, group, std::move(deleted_by), deleted_at);
}

rt::Task<Result<TrashMove, StoreError>> DocumentStore::restore_group(Hash group, Hash restoring) const {
  return restore_impl(*this, inner_->persistence, group, restoring);
}

}  // namespace vorn
