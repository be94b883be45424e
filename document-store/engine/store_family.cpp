// A child's standing after its parent changed: derived from its own log, judged at each place by
// its parent's, and from where its parent stands here, so every store ends alike in any order.
#include <algorithm>
#include <cstdio>
#include <deque>
#include <unordered_map>

#include "document-store/engine/store.hpp"
#include "document-store/engine/store_inner.hpp"

namespace vorn {

bool store_detail::same_content(const Document &a, const Document &b) {
  static constexpr std::string_view kSkip[] = {keys::SIGNED};
  auto x = canonical_sha256_without(a.item(), kSkip);
  auto y = canonical_sha256_without(b.item(), kSkip);
  return x && y && *x == *y;
}

namespace {

using store_detail::same_content;

// What settling one document did, for its own children.
enum class Moved : uint8_t {
  No,        // nothing changed
  Standing,  // it went to the trash or came back, its content as it was
  Content,   // its content changed from the place it was judged again from
  Removed,   // it is no document here any more
};

// Where a parent stands here: live, in the trash (with its row), or not held at all.
struct ParentStanding {
  bool held = false;
  std::optional<TrashEntry> trashed;
};

rt::Task<Result<ParentStanding, StoreError>> standing_of(std::shared_ptr<Persistence> db, Hash parent) {
  auto row = co_await db->get_document(parent);
  if (!row) co_return fail(StoreError(std::move(row).error()));
  if (*row) co_return ParentStanding{true, std::nullopt};
  auto trashed = co_await db->get_trash(parent);
  if (!trashed) co_return fail(StoreError(std::move(trashed).error()));
  if (!*trashed) co_return ParentStanding{};
  co_return ParentStanding{true, std::move(*trashed)};
}

// The time of the logged change `made_by`, as a rendered row is timed by the change it stands at.
rt::Task<Result<int64_t, StoreError>> time_of(std::shared_ptr<Persistence> db, Hash made_by) {
  auto entry = co_await db->get_log_entry(made_by);
  if (!entry) co_return fail(StoreError(std::move(entry).error()));
  co_return *entry ? (*entry)->time : 0;
}

// Brings `root` where its own log and its parent put it; `judge_from`, when given, is the
// earliest place its parent's log changed at, and its own changes from there on are judged
// again. One batch per step, each on the states it read; a batch a concurrent change undid is
// made again.
rt::Task<Result<Moved, StoreError>> settle_one(DocumentStore store, std::shared_ptr<DocumentStore::Inner> in, Hash root,
                                               std::optional<int64_t> judge_from) {
  using Out = Result<Moved, StoreError>;
  auto queue = store.root_queue(root);
  auto held = co_await queue->lock();
  const auto db = in->persistence;
  Moved moved = Moved::No;
  constexpr int kAttempts = 8;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    auto row = co_await db->get_document(root);
    if (!row) co_return fail(StoreError(std::move(row).error()));
    std::optional<TrashEntry> trashed;
    if (!*row) {
      auto t = co_await db->get_trash(root);
      if (!t) co_return fail(StoreError(std::move(t).error()));
      if (!*t) co_return Out(moved);
      trashed = std::move(*t);
    }
    const Document &doc = *row ? (**row).doc : trashed->doc;
    const auto parent = doc_parent(doc);
    if (!parent) co_return Out(moved);
    const Bytes &luid = *row ? (**row).luid : trashed->luid;
    const auto type = doc_type(doc);

    // Its own changes at or after the place its parent changed at may have a new verdict.
    bool judge = false;
    if (judge_from) {
      auto tail = co_await db->log_tail(root, root);
      if (!tail) co_return fail(StoreError(std::move(tail).error()));
      judge = tail->latest && *tail->latest >= *judge_from;
    }
    store_detail::OwnStanding own;
    if (judge) {
      auto judged = co_await store_detail::own_standing(store, root);
      if (!judged) co_return fail(std::move(judged).error());
      own = std::move(*judged);
    } else if (*row) {
      own.state = (**row).doc;
      own.made_by = (**row).prev_edit.value_or(root);
    } else {
      // In the trash for a deletion of its own, it stays there whatever its parent does.
      auto deleted = co_await store_detail::logged_deletion_of(db, trashed->grp, root);
      if (!deleted) co_return fail(std::move(deleted).error());
      if (*deleted) co_return Out(moved);
      own.state = trashed->doc;
      own.made_by = trashed->prev_edit.value_or(root);
    }

    WriteBatch writes;
    RenderBatch render;
    Moved step = Moved::No;
    if (own.refused) {
      // Its creation is refused at its place: as on a store that never took it.
      if (*row) {
        writes.expect_document(root, (**row).prev_edit).delete_document(root);
        if (type) {
          auto removals =
              store.temporal_removals(*type, root, &doc, static_cast<uint64_t>(store_detail::clock_now()), luid);
          if (!removals) co_return fail(std::move(removals).error());
          render.push_back(render_op::Delete{*type, root});
          for (auto &op : *removals) render.push_back(std::move(op));
        }
      } else {
        writes.expect_trashed(root, trashed->grp).delete_trash(root);
      }
      writes.delete_log(root);
      step = Moved::Removed;
    } else if (!own.state) {
      // Deleted by its own log.
      if (*row) {
        auto moved_out = co_await store_detail::commit_trash(store, db, root, own.made_by, own.deleted_by, own.time,
                                                             WriteBatch{}, own.last);
        if (!moved_out) co_return fail(std::move(moved_out).error());
        if (*moved_out) {
          if (auto r = co_await store.notify_render_handler(std::move((*moved_out)->render)); !r)
            co_return fail(std::move(r).error());
        }
        in->timelines->drop(root);
        co_return Out(Moved::Content);
      }
      if (trashed->grp != own.made_by || trashed->prev_edit != own.last || !same_content(trashed->doc, own.kept)) {
        TrashEntry e = *trashed;
        e.doc = std::move(own.kept);
        e.prev_edit = own.last;
        e.grp = own.made_by;
        e.deleted_by = own.deleted_by;
        e.deleted_at = own.time;
        writes.expect_trashed(root, trashed->grp).put_trash(std::move(e));
        step = Moved::Content;
      }
    } else {
      auto standing = co_await standing_of(db, *parent);
      if (!standing) co_return fail(std::move(standing).error());
      if (!standing->held) co_return Out(moved);
      const Document &state = *own.state;
      const bool content = !same_content(state, doc) || (*row ? (**row).prev_edit : trashed->prev_edit) != own.made_by;
      if (!judge) {
        auto t = co_await time_of(db, own.made_by);
        if (!t) co_return fail(std::move(t).error());
        own.time = *t;
      }
      const uint64_t time = static_cast<uint64_t>(std::max<int64_t>(0, own.time));
      if (!standing->trashed && (*row ? content : true)) {
        // Under a live parent, live.
        if (*row) writes.expect_document(root, (**row).prev_edit);
        else writes.expect_trashed(root, trashed->grp).delete_trash(root);
        writes.expect_not_trashed(*parent).put_document(root, StoredDocument{state, luid, own.made_by});
        if (auto t = doc_type(state)) {
          auto items = store.temporal_changes(*t, root, *row ? &doc : nullptr, &state, time, luid);
          if (!items) co_return fail(std::move(items).error());
          render.push_back(store_detail::type_row(store, *t, root, state, time, luid));
          for (auto &op : *items) render.push_back(std::move(op));
        }
        step = *row ? Moved::Content : Moved::Standing;
      } else if (standing->trashed && *row && content) {
        // Its new content first; the next step moves it.
        writes.expect_document(root, (**row).prev_edit).put_document(root, StoredDocument{state, luid, own.made_by});
        step = Moved::Content;
      } else if (standing->trashed && *row) {
        // Under a parent in the trash: there too, in its group, with what lies below it.
        const TrashEntry &p = *standing->trashed;
        WriteBatch prefix;
        prefix.expect_trashed(*parent, p.grp);
        auto moved_out = co_await store_detail::commit_trash(store, db, root, p.grp, p.deleted_by, p.deleted_at,
                                                             std::move(prefix));
        if (!moved_out) {
          if (moved_out.error().kind() == StoreError::Kind::Persistence &&
              moved_out.error().persistence().kind == PersistenceError::Kind::NotFound)
            continue;
          co_return fail(std::move(moved_out).error());
        }
        if (*moved_out) {
          if (auto r = co_await store.notify_render_handler(std::move((*moved_out)->render)); !r)
            co_return fail(std::move(r).error());
        }
        in->timelines->drop(root);
        co_return Out(moved == Moved::Content ? Moved::Content : Moved::Standing);
      } else if (standing->trashed && (content || trashed->grp != standing->trashed->grp)) {
        const TrashEntry &p = *standing->trashed;
        writes.expect_trashed(root, trashed->grp).expect_trashed(*parent, p.grp);
        writes.put_trash(TrashEntry{root, state, luid, own.made_by, doc_type(state), p.deleted_by, p.deleted_at, p.grp});
        step = content ? Moved::Content : Moved::Standing;
      }
    }
    if (step == Moved::No) co_return Out(moved);
    if (auto w = co_await db->write_batch(std::move(writes)); !w) {
      if (w.error().kind == PersistenceError::Kind::NotFound) continue;
      co_return fail(StoreError(std::move(w).error()));
    }
    in->timelines->drop(root);
    if (auto r = co_await store.notify_render_handler(std::move(render)); !r) co_return fail(std::move(r).error());
    if (moved != Moved::Content) moved = step;
    // Its new content is written: where it stands comes next.
    if (step == Moved::Content && *row) {
      judge_from.reset();
      continue;
    }
    co_return Out(moved);
  }
  co_return Out(moved);
}

// The children of `parent` that may have to move: those in the trash, and those live unless
// `parent` is live and nothing of theirs is at or after `from` (none: they need not be judged).
rt::Task<Result<std::vector<Hash>, StoreError>> children_to_settle(std::shared_ptr<Persistence> db, Hash parent,
                                                                    std::optional<int64_t> from) {
  std::vector<Hash> out;
  ReadBatch reads;
  const size_t parent_at = reads.get_document(parent);
  std::vector<FilterPredicate> q{FilterPredicate::eq(std::string(keys::PARENT), parent.to_cbor())};
  const size_t live_at = reads.query_documents(std::move(q));
  const size_t trashed_at = reads.trash_children(parent);
  auto read = co_await db->read_batch(std::move(reads));
  if (!read) co_return fail(StoreError(std::move(read).error()));
  const bool parent_live = read->document(parent_at).has_value();
  const auto live = read->documents(live_at);
  for (const auto &row : live) {
    if (parent_live) {
      if (!from) continue;
      auto tail = co_await db->log_tail(row.first, row.first);
      if (!tail) co_return fail(StoreError(std::move(tail).error()));
      if (!tail->latest || *tail->latest < *from) continue;
    }
    out.push_back(row.first);
  }
  for (const auto &e : read->trash_rows(trashed_at)) out.push_back(e.root);
  co_return out;
}

}  // namespace

rt::Task<Result<void, StoreError>> store_detail::settle_children(DocumentStore store,
                                                                 std::shared_ptr<DocumentStore::Inner> in,
                                                                 std::vector<std::pair<Hash, int64_t>> changed) {
  struct Todo {
    Hash root;
    std::optional<int64_t> judge_from;
    std::optional<int64_t> children_from;  // for an origin: its children are judged from there
  };
  // Each origin once, from the earliest place any of its changes took.
  std::unordered_map<Hash, int64_t> earliest;
  std::deque<Todo> todo;
  for (const auto &[root, time] : changed)
    if (auto [it, first] = earliest.emplace(root, time); !first) it->second = std::min(it->second, time);
  for (const auto &[root, time] : changed)
    if (auto it = earliest.find(root); it != earliest.end()) {
      todo.push_back(Todo{root, std::nullopt, it->second});
      earliest.erase(it);
    }
  // A document again only when judged from an earlier place than before: a cycle of parents ends.
  std::unordered_map<Hash, std::optional<int64_t>> settled;
  while (!todo.empty()) {
    Todo next = todo.front();
    todo.pop_front();
    if (auto it = settled.find(next.root); it != settled.end()) {
      if (!next.judge_from || (it->second && *it->second <= *next.judge_from)) continue;
      it->second = next.judge_from;
    } else {
      settled.emplace(next.root, next.judge_from);
    }
    auto moved = co_await settle_one(store, in, next.root, next.judge_from);
    if (!moved) co_return fail(std::move(moved).error());
    std::optional<int64_t> from = next.children_from;
    if (!from) {
      if (*moved == Moved::No) continue;
      if (*moved == Moved::Removed) from = INT64_MIN;
      else if (*moved == Moved::Content) from = next.judge_from;
    }
    auto children = co_await children_to_settle(in->persistence, next.root, from);
    if (!children) co_return fail(std::move(children).error());
    for (const Hash &child : *children) todo.push_back(Todo{child, from, std::nullopt});
  }
  co_return Result<void, StoreError>{};
}

rt::Task<void> store_detail::follow_parents(DocumentStore store, std::shared_ptr<DocumentStore::Inner> in,
                                           std::vector<std::pair<Hash, int64_t>> changed) {
  if (changed.empty()) co_return;
  if (auto s = co_await settle_children(std::move(store), std::move(in), std::move(changed)); !s)
    std::fprintf(stderr, "[store] children not settled: %s\n", s.error().to_string().c_str());
}

rt::Task<void> store_detail::follow_change(DocumentStore store, std::shared_ptr<DocumentStore::Inner> in, Hash change) {
  auto entry = co_await in->persistence->get_log_entry(change);
  if (!entry || !*entry) {
    std::fprintf(stderr, "[store] children not settled: change %s not read\n", change.to_hex().substr(0, 12).c_str());
    co_return;
  }
  std::vector<std::pair<Hash, int64_t>> changed{{(*entry)->root, (*entry)->time}};
  co_await follow_parents(std::move(store), std::move(in), std::move(changed));
}

}  // namespace vorn
