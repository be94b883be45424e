// StagedPersistence: the staged writes kept per key, reads answered from them before the base,
// and write batches checked and staged whole or not at all.
#include "document-store/persistence/staged.hpp"

#include <algorithm>

namespace vorn {

namespace {

// Writes are kept in two forms: maps holding the latest state per key, which answer reads, and an
// ordered list of operations, which becomes one batch for the base. Each single write is wrapped
// as a one-operation batch, so all changes take the same path: a condition is checked against the
// merged view, the operation goes into the maps with an undo record, and the list grows only once
// the whole batch has passed. Reads look in the maps first, or merge the base's rows with them
// where several rows are asked for. Taking the batch empties both forms together, since the maps
// and the slot indexes describe the same list.
template <class T>
using Staged = rt::Task<PersistResult<T>>;

// The base's log order: by time, a genesis first among equal times.
void sort_log(std::vector<LogEntry> &entries) {
  // Entries that tie on both time and genesis keep their incoming order, which puts the base's
  // entries before staged ones. A child at 5, a genesis at 5 and an entry at 3 come out as 3,
  // genesis, child.
  std::stable_sort(entries.begin(), entries.end(), [](const LogEntry &a, const LogEntry &b) {
    if (a.time != b.time) return a.time < b.time;
    return !a.prev && b.prev;
  });
}

// The base's query cannot see staged documents, so the predicates are evaluated in memory on the
// document's item. Any failure from the filter counts as no match.
bool matches(const Document &doc, const std::vector<FilterPredicate> &predicates) {
  return filter_matches(doc.item(), predicates).ok();
}

}  // namespace

// Not a coroutine itself: write_batch takes the batch by value, so the local builder may go out of
// scope before the returned task runs. The other single writes rely on the same thing.
Staged<void> StagedPersistence::put_document(Hash hash, StoredDocument record) {
  WriteBatch b;
  return write_batch(std::move(b.put_document(hash, std::move(record))));
}

// Being present in the map decides, not having a value: a staged deletion is a present key without
// a document, and it must answer "none" without falling through to the base's row.
Staged<std::optional<StoredDocument>> StagedPersistence::get_document(Hash hash) {
  if (auto it = docs_.find(hash); it != docs_.end()) co_return it->second;
  co_return co_await base_->get_document(hash);
}

// Appending a hash that is already staged succeeds and leaves the first copy in the map.
Staged<void> StagedPersistence::append_log(LogEntry entry) {
  WriteBatch b;
  return write_batch(std::move(b.append_log(std::move(entry))));
}

Staged<std::optional<LogEntry>> StagedPersistence::get_log_entry(Hash hash) {
  // No check for a cleared log is needed here. Clearing drops the root's staged entries, so
  // whatever the map holds was appended after the clear.
  if (auto it = log_.find(hash); it != log_.end()) co_return std::optional<LogEntry>(it->second);
  auto found = co_await base_->get_log_entry(hash);
  // The base still holds the entries of a log whose deletion is only staged. The root is known
  // only from the fetched entry, so the test has to come after the read.
  if (found && *found && cleared_logs_.count((*found)->root)) co_return std::optional<LogEntry>();
  co_return found;
}

Staged<std::vector<LogEntry>> StagedPersistence::log_for_root(Hash root) {
  std::vector<LogEntry> out;
  // For a cleared root the base is not asked, and the log consists of just what was appended since
  // the clear.
  if (!cleared_logs_.count(root)) {
    auto base = co_await base_->log_for_root(root);
    if (!base) co_return fail(std::move(base).error());
    out = std::move(*base);
  }
  for (const auto &[hash, entry] : log_) {
    if (entry.root != root) continue;
    const Hash h = hash;
    // On an equal hash the base's copy wins and the staged one is skipped.
    if (std::none_of(out.begin(), out.end(), [&](const LogEntry &e) { return e.hash == h; })) out.push_back(entry);
  }
  // The map yields entries in no set order, so the merged list has to be sorted again even when
  // the base's part came sorted.
  sort_log(out);
  co_return out;
}

Staged<LogTail> StagedPersistence::log_tail(Hash root, Hash next) {
  LogTail tail;
  if (!cleared_logs_.count(root)) {
    auto base = co_await base_->log_tail(root, next);
    if (!base) co_return fail(std::move(base).error());
    tail = *base;
  }
  for (const auto &[hash, e] : log_) {
    if (e.root != root) continue;
    // An empty tail starts from the entry's own time, so the maximum needs no special first step.
    // With a base latest of 10 and staged times 7 and 12 the result is 12; with no base latest and
    // only 7 it is 7.
    tail.latest = std::max(tail.latest.value_or(e.time), e.time);
    tail.continued = tail.continued || e.prev == next;
  }
  co_return tail;
}

// The counts are added without comparing hashes, unlike log_for_root, so the sum is right only
// while no staged entry is also in an uncleared base log.
Staged<size_t> StagedPersistence::log_count(Hash root) {
  size_t n = 0;
  if (!cleared_logs_.count(root)) {
    auto base = co_await base_->log_count(root);
    if (!base) co_return fail(std::move(base).error());
    n = *base;
  }
  // A staged entry is one the base does not hold: each is staged only once found missing.
  for (const auto &[hash, e] : log_) n += e.root == root;
  co_return n;
}

Staged<std::vector<LogEntry>> StagedPersistence::log_since(Hash root, int64_t since) {
  // Filtering the merged log, instead of asking the base for recent entries, applies cleared logs
  // and duplicate hashes in one place.
  auto all = co_await log_for_root(root);
  if (!all) co_return fail(std::move(all).error());
  std::vector<LogEntry> out;
  // The bound is exclusive: with since at 100, an entry received at 100 is left out and one at 101
  // is kept.
  for (auto &e : *all)
    if (e.received_at > since) out.push_back(std::move(e));
  // The stable sort keeps the log order among entries received at the same time.
  std::stable_sort(out.begin(), out.end(), [](const LogEntry &a, const LogEntry &b) { return a.received_at < b.received_at; });
  co_return out;
}

// Leaves a marker without a value in the map, which hides the base's row until the commit removes
// it.
Staged<void> StagedPersistence::delete_document(Hash hash) {
  WriteBatch b;
  return write_batch(std::move(b.delete_document(hash)));
}

Staged<void> StagedPersistence::put_trash(TrashEntry entry) {
  WriteBatch b;
  return write_batch(std::move(b.put_trash(std::move(entry))));
}

Staged<std::optional<TrashEntry>> StagedPersistence::get_trash(Hash root) {
  if (auto it = trash_.find(root); it != trash_.end()) co_return it->second;
  co_return co_await base_->get_trash(root);
}

// Filters the merged list, because a staged entry may have moved a root into or out of the group
// that the base knows it by.
Staged<std::vector<TrashEntry>> StagedPersistence::trash_group(Hash grp) {
  auto all = co_await list_trash();
  if (!all) co_return fail(std::move(all).error());
  std::vector<TrashEntry> out;
  for (auto &e : *all)
    if (e.grp == grp) out.push_back(std::move(e));
  co_return out;
}

Staged<std::vector<TrashEntry>> StagedPersistence::list_trash() {
  auto base = co_await base_->list_trash();
  if (!base) co_return fail(std::move(base).error());
  std::vector<TrashEntry> out;
  // A staged value, entry or deletion alike, replaces the base's row for that root. Dropping the
  // row here and adding present entries below lists each staged root at most once.
  for (auto &e : *base)
    if (!trash_.count(e.root)) out.push_back(std::move(e));
  for (const auto &[root, entry] : trash_)
    if (entry) out.push_back(*entry);
  co_return out;
}

Staged<void> StagedPersistence::delete_trash(Hash root) {
  WriteBatch b;
  return write_batch(std::move(b.delete_trash(root)));
}

// Also drops the root's entries staged so far; entries appended afterwards form the new log.
Staged<void> StagedPersistence::delete_log(Hash root) {
  WriteBatch b;
  return write_batch(std::move(b.delete_log(root)));
}

Staged<void> StagedPersistence::ban_root(Hash root) {
  WriteBatch b;
  return write_batch(std::move(b.ban_root(root)));
}

// Staged as an explicit false rather than by removing the key, since without the key is_banned
// would fall back to a ban in the base.
Staged<void> StagedPersistence::unban_root(Hash root) {
  WriteBatch b;
  return write_batch(std::move(b.unban_root(root)));
}

Staged<bool> StagedPersistence::is_banned(Hash root) {
  if (auto it = bans_.find(root); it != bans_.end()) co_return it->second;
  co_return co_await base_->is_banned(root);
}

Staged<std::vector<Hash>> StagedPersistence::list_bans() {
  auto base = co_await base_->list_bans();
  if (!base) co_return fail(std::move(base).error());
  std::vector<Hash> out;
  // Roots with a staged ban or unban are skipped whatever it says; the loop below adds back those
  // that are banned.
  for (const Hash &h : *base)
    if (!bans_.count(h)) out.push_back(h);
  for (const auto &[h, banned] : bans_)
    if (banned) out.push_back(h);
  co_return out;
}

Staged<std::vector<std::pair<Hash, StoredDocument>>> StagedPersistence::query_documents(
    std::vector<FilterPredicate> predicates) {
  std::vector<std::pair<Hash, StoredDocument>> out;
  // Only rows the base holds may be asked for with a refused field name: it refuses it first.
  auto base = co_await base_->query_documents(predicates);
  if (!base) co_return fail(std::move(base).error());
  // A base row with a staged version is dropped even though it matched, because the staged version
  // may no longer match. That version is tested on its own below.
  for (auto &row : *base)
    if (!docs_.count(row.first)) out.push_back(std::move(row));
  for (const auto &[hash, record] : docs_)
    if (record && matches(record->doc, predicates)) out.emplace_back(hash, *record);
  co_return out;
}

// Works in three steps: answer what the stage knows alone, send the rest to the base as one batch,
// then merge the answers in the order of the request. Each kind must give the same result as its
// single read above.
Staged<ReadAnswers> StagedPersistence::read_batch(ReadBatch batch) {
  using Answer = ReadBatch::Answer;
  // The staged entries of a root over what the base (or a cleared log: nothing) holds.
  const auto staged_tail = [this](LogTail tail, const ReadBatch::LogTailOf &o) {
    for (const auto &[hash, e] : log_) {
      if (e.root != o.root) continue;
      tail.latest = std::max(tail.latest.value_or(e.time), e.time);
      tail.continued = tail.continued || e.prev == o.next;
    }
    return tail;
  };
  const auto staged_count = [this](size_t n, const Hash &root) {
    for (const auto &[hash, e] : log_) n += e.root == root;
    return n;
  };
  // What the stage answers alone, and the rest asked of the base in one batch of its own.
  std::vector<std::optional<Answer>> staged(batch.size());
  // The position of each operation in the base's batch. If operations 0 and 2 of three go to the
  // base, this holds 0, none, 1.
  std::vector<std::optional<size_t>> from_base(batch.size());
  ReadBatch ask;
  for (size_t i = 0; i < batch.size(); ++i) {
    const ReadBatch::Op &op = batch.ops()[i];
    if (const auto *o = std::get_if<ReadBatch::GetDocument>(&op)) {
      // The index names the answer's alternative for this kind of operation. It is written here
      // and again in the merge loop, and the two must agree.
      if (auto it = docs_.find(o->hash); it != docs_.end()) staged[i] = Answer(std::in_place_index<0>, it->second);
    } else if (const auto *o = std::get_if<ReadBatch::GetTrash>(&op)) {
      if (auto it = trash_.find(o->root); it != trash_.end()) staged[i] = Answer(std::in_place_index<1>, it->second);
    } else if (const auto *o = std::get_if<ReadBatch::GetLogEntry>(&op)) {
      if (auto it = log_.find(o->hash); it != log_.end())
        staged[i] = Answer(std::in_place_index<2>, std::optional<LogEntry>(it->second));
    } else if (const auto *o = std::get_if<ReadBatch::IsBanned>(&op)) {
      if (auto it = bans_.find(o->root); it != bans_.end()) staged[i] = Answer(std::in_place_index<3>, it->second);
    } else if (const auto *o = std::get_if<ReadBatch::LogTailOf>(&op)) {
      // A cleared log needs nothing from the base, so the tail is complete here. An uncleared one
      // goes to the base and gets its staged entries in the merge loop.
      if (cleared_logs_.count(o->root)) staged[i] = Answer(std::in_place_index<4>, staged_tail(LogTail{}, *o));
    } else if (const auto *o = std::get_if<ReadBatch::LogCount>(&op)) {
      if (cleared_logs_.count(o->root)) staged[i] = Answer(std::in_place_index<5>, staged_count(0, o->root));
    }
    // Document queries and trash children have no branch above, so they go to the base even if
    // every matching row turns out to be staged.
    if (!staged[i]) from_base[i] = ask.add(op);
  }
  ReadAnswers base;
  // When the stage answered everything the base is not called at all.
  if (!ask.empty()) {
    auto got = co_await base_->read_batch(std::move(ask));
    if (!got) co_return fail(std::move(got).error());
    base = std::move(*got);
  }
  std::vector<Answer> out;
  out.reserve(batch.size());
  for (size_t i = 0; i < batch.size(); ++i) {
    const ReadBatch::Op &op = batch.ops()[i];
    // Each operation has either a staged answer or a base position, never both, so one without a
    // position has an answer to move out.
    if (!from_base[i]) {
      out.push_back(std::move(*staged[i]));
      continue;
    }
    const size_t at = *from_base[i];
    if (std::holds_alternative<ReadBatch::GetDocument>(op)) {
      out.emplace_back(std::in_place_index<0>, base.document(at));
    } else if (std::holds_alternative<ReadBatch::GetTrash>(op)) {
      out.emplace_back(std::in_place_index<1>, base.trash(at));
    } else if (std::holds_alternative<ReadBatch::GetLogEntry>(op)) {
      auto found = base.log_entry(at);
      // The same rule as in get_log_entry: an entry of a log cleared in the stage reads as
      // missing.
      if (found && cleared_logs_.count(found->root)) found.reset();
      out.emplace_back(std::in_place_index<2>, std::move(found));
    } else if (std::holds_alternative<ReadBatch::IsBanned>(op)) {
      out.emplace_back(std::in_place_index<3>, base.banned(at));
    } else if (const auto *o = std::get_if<ReadBatch::LogTailOf>(&op)) {
      out.emplace_back(std::in_place_index<4>, staged_tail(base.log_tail(at), *o));
    } else if (const auto *o = std::get_if<ReadBatch::LogCount>(&op)) {
      out.emplace_back(std::in_place_index<5>, staged_count(base.log_count(at), o->root));
    } else if (const auto *o = std::get_if<ReadBatch::QueryDocuments>(&op)) {
      std::vector<std::pair<Hash, StoredDocument>> rows;
      for (auto &row : base.documents(at))
        if (!docs_.count(row.first)) rows.push_back(std::move(row));
      for (const auto &[hash, record] : docs_)
        if (record && matches(record->doc, o->predicates)) rows.emplace_back(hash, *record);
      out.emplace_back(std::in_place_index<6>, std::move(rows));
    } else {
      // The last kind is taken without a test, so an operation kind added without its own branch
      // would make std::get throw here.
      const Hash &parent = std::get<ReadBatch::TrashChildren>(op).parent;
      std::vector<TrashEntry> rows;
      for (auto &e : base.trash_rows(at))
        if (!trash_.count(e.root)) rows.push_back(std::move(e));
      // The parent is compared on the staged entry, so a root re-staged under another parent
      // leaves this list although the base still has it here.
      for (const auto &[root, entry] : trash_)
        if (entry && doc_parent(entry->doc) == parent) rows.push_back(*entry);
      out.emplace_back(std::in_place_index<7>, std::move(rows));
    }
  }
  co_return ReadAnswers(std::move(out));
}

// Tells a condition that does not hold (false) from a read that failed (an error). It uses this
// class's own reads, so earlier writes of the same batch count.
Staged<bool> StagedPersistence::holds(const WriteBatch::Op &op) {
  if (const auto *e = std::get_if<WriteBatch::ExpectDocument>(&op)) {
    auto row = co_await get_document(e->hash);
    if (!row) co_return fail(std::move(row).error());
    // A missing document fails the condition even when the expected prev_edit is absent too.
    co_return *row && (*row)->prev_edit == e->prev_edit;
  }
  if (const auto *e = std::get_if<WriteBatch::ExpectNotTrashed>(&op)) {
    auto row = co_await get_trash(e->root);
    if (!row) co_return fail(std::move(row).error());
    co_return !*row;
  }
  if (const auto *e = std::get_if<WriteBatch::ExpectTrashed>(&op)) {
    auto row = co_await get_trash(e->root);
    if (!row) co_return fail(std::move(row).error());
    co_return *row && (*row)->grp == e->group;
  }
  if (const auto *e = std::get_if<WriteBatch::ExpectNoChildren>(&op)) {
    // Going through query_documents makes staged children count and staged deletions free the
    // root: if an earlier operation deleted the only child, the condition holds.
    std::vector<FilterPredicate> children{FilterPredicate::eq(std::string(keys::PARENT), e->root.to_cbor())};
    auto rows = co_await query_documents(std::move(children));
    if (!rows) co_return fail(std::move(rows).error());
    co_return rows->empty();
  }
  // Writes carry no condition and pass.
  co_return true;
}

// Each branch records the key's former state before changing the map; the other order would save
// the new value and make undo a no-op.
void StagedPersistence::apply(const WriteBatch::Op &op, std::vector<Undo> &undo) {
  auto keep_doc = [&](const Hash &h) {
    auto it = docs_.find(h);
    // The flag separates "not staged", where undo erases the key, from "staged as deleted", where
    // undo puts the empty value back. Both have no document to save.
    undo.push_back(Undo{Undo::Kind::Doc, h, it != docs_.end(), it != docs_.end() ? it->second : std::nullopt, {}, {}, {}});
  };
  auto keep_trash = [&](const Hash &h) {
    auto it = trash_.find(h);
    undo.push_back(Undo{Undo::Kind::Trash, h, it != trash_.end(), {}, it != trash_.end() ? it->second : std::nullopt, {}, {}});
  };
  auto keep_ban = [&](const Hash &h) {
    auto it = bans_.find(h);
    undo.push_back(Undo{Undo::Kind::Ban, h, it != bans_.end(), {}, {}, it != bans_.end() && it->second, {}});
  };
  if (const auto *p = std::get_if<WriteBatch::PutDocument>(&op)) {
    keep_doc(p->hash);
    docs_[p->hash] = p->record;
  } else if (const auto *d = std::get_if<WriteBatch::DeleteDocument>(&op)) {
    keep_doc(d->hash);
    docs_[d->hash] = std::nullopt;
  } else if (const auto *a = std::get_if<WriteBatch::AppendLog>(&op)) {
    // The first copy of an edit stays, as the base keeps it.
    if (log_.emplace(a->entry.hash, a->entry).second) undo.push_back(Undo{Undo::Kind::Log, a->entry.hash, false, {}, {}, {}, {}});
  } else if (const auto *t = std::get_if<WriteBatch::PutTrash>(&op)) {
    keep_trash(t->entry.root);
    trash_[t->entry.root] = t->entry;
  } else if (const auto *dt = std::get_if<WriteBatch::DeleteTrash>(&op)) {
    keep_trash(dt->root);
    trash_[dt->root] = std::nullopt;
  } else if (const auto *dl = std::get_if<WriteBatch::DeleteLog>(&op)) {
    // Remembers whether the root was already cleared, so that undoing a second clear leaves the
    // first in force.
    Undo u{Undo::Kind::LogCleared, dl->root, cleared_logs_.count(dl->root) > 0, {}, {}, {}, {}};
    for (auto it = log_.begin(); it != log_.end();) {
      if (it->second.root != dl->root) {
        ++it;
        continue;
      }
      // The entry is moved into the undo record before the erase, and the erase returns the next
      // position, so the loop goes on with a valid iterator.
      u.dropped.push_back(std::move(it->second));
      it = log_.erase(it);
    }
    cleared_logs_.insert(dl->root);
    undo.push_back(std::move(u));
  } else if (const auto *b = std::get_if<WriteBatch::BanRoot>(&op)) {
    keep_ban(b->root);
    bans_[b->root] = true;
  } else if (const auto *ub = std::get_if<WriteBatch::UnbanRoot>(&op)) {
    keep_ban(ub->root);
    bans_[ub->root] = false;
  }
}

void StagedPersistence::undo(std::vector<Undo> &undo) {
  // Newest first, because one key may be changed twice. For a new document put as A then B, the
  // records are "not staged" and "A": backwards restores A and then erases it, while forwards
  // would leave A staged.
  for (auto it = undo.rbegin(); it != undo.rend(); ++it) {
    Undo &u = *it;
    switch (u.kind) {
      case Undo::Kind::Doc:
        if (u.had) docs_[u.key] = std::move(u.doc);
        else docs_.erase(u.key);
        break;
      case Undo::Kind::Trash:
        if (u.had) trash_[u.key] = std::move(u.trash);
        else trash_.erase(u.key);
        break;
      case Undo::Kind::Ban:
        if (u.had) bans_[u.key] = u.ban;
        else bans_.erase(u.key);
        break;
      case Undo::Kind::Log: log_.erase(u.key); break;
      case Undo::Kind::LogCleared:
        if (!u.had) cleared_logs_.erase(u.key);
        for (auto &e : u.dropped) log_.emplace(e.hash, std::move(e));
        break;
    }
  }
  undo.clear();
}

// From here on reads show the bare base, so the taken writes become visible again only after the
// returned batch is committed.
WriteBatch StagedPersistence::take() {
  docs_.clear();
  trash_.clear();
  bans_.clear();
  log_.clear();
  cleared_logs_.clear();
  // These indexes and the barrier point into the staged list and must be reset along with it.
  last_doc_write_.clear();
  last_trash_write_.clear();
  barrier_ = 0;
  live_ = 0;
  WriteBatch out;
  for (auto &op : staged_)
    if (op) out.add(std::move(*op));
  staged_.clear();
  return out;
}

void StagedPersistence::stage(WriteBatch batch, const std::vector<bool> &implied) {
  auto ops = std::move(batch).take_ops();
  // A row's earlier write that nothing read since goes, its state with it.
  auto supersede = [this](std::unordered_map<Hash, size_t> &last, const Hash &key) {
    auto it = last.find(key);
    // Only a write at or after the barrier may go. With a put in slot 0 and ExpectNoChildren in
    // slot 1 the barrier is 2, so a second put of that document in slot 2 keeps slot 0, which the
    // condition may depend on. Without the condition slot 0 is emptied. Slots are emptied, not
    // erased, so that the stored indexes stay right.
    if (it != last.end() && it->second >= barrier_ && staged_[it->second]) {
      staged_[it->second].reset();
      --live_;
    }
    // Records the slot that the append in the loop below is about to fill, so this must run before
    // it.
    last[key] = staged_.size();
  };
  for (size_t i = 0; i < ops.size(); ++i) {
    // Keeping such a condition could break the commit: the write it relied on may be superseded
    // later, leaving the condition to run before any write of that row.
    if (implied[i]) continue;
    const WriteBatch::Op &op = ops[i];
    if (const auto *p = std::get_if<WriteBatch::PutDocument>(&op)) supersede(last_doc_write_, p->hash);
    else if (const auto *d = std::get_if<WriteBatch::DeleteDocument>(&op)) supersede(last_doc_write_, d->hash);
    else if (const auto *t = std::get_if<WriteBatch::PutTrash>(&op)) supersede(last_trash_write_, t->entry.root);
    else if (const auto *dt = std::get_if<WriteBatch::DeleteTrash>(&op)) supersede(last_trash_write_, dt->root);
    else if (std::holds_alternative<WriteBatch::ExpectNoChildren>(op)) barrier_ = staged_.size() + 1;
    staged_.emplace_back(std::move(ops[i]));
    ++live_;
  }
}

Staged<void> StagedPersistence::write_batch(WriteBatch batch) {
  std::vector<Undo> undone;
  // A condition on a row the stage wrote before it holds at the commit as it holds here: the
  // commit makes those writes first.
  std::vector<bool> implied(batch.size(), false);
  // Checks and applies one operation at a time, so a condition sees the writes placed before it in
  // its own batch but not those after it.
  for (size_t i = 0; i < batch.size(); ++i) {
    const auto &op = batch.ops()[i];
    if (const auto *e = std::get_if<WriteBatch::ExpectDocument>(&op)) implied[i] = docs_.count(e->hash) > 0;
    else if (const auto *n = std::get_if<WriteBatch::ExpectNotTrashed>(&op)) implied[i] = trash_.count(n->root) > 0;
    else if (const auto *t = std::get_if<WriteBatch::ExpectTrashed>(&op)) implied[i] = trash_.count(t->root) > 0;
    // An implied condition is still checked here; the flag only keeps it out of the staged list.
    // It is set before this batch's later writes reach the maps.
    auto held = co_await holds(op);
    // A failed read undoes the batch just as an unmet condition does, so no part of it stays
    // visible.
    if (!held) {
      undo(undone);
      co_return fail(std::move(held).error());
    }
    if (!*held) {
      undo(undone);
      const WriteBatch::Op &failed = op;
      // Only the four condition kinds can come back false, so one of the lines below sets the
      // subject of the error.
      Hash subject{};
      if (const auto *e = std::get_if<WriteBatch::ExpectDocument>(&failed)) subject = e->hash;
      if (const auto *e = std::get_if<WriteBatch::ExpectNotTrashed>(&failed)) subject = e->root;
      if (const auto *e = std::get_if<WriteBatch::ExpectNoChildren>(&failed)) subject = e->root;
      if (const auto *e = std::get_if<WriteBatch::ExpectTrashed>(&failed)) subject = e->root;
      co_return fail(PersistenceError::not_found(subject));
    }
    apply(op, undone);
  }
  // Runs only after the last operation has passed, and last of all because it moves the operations
  // out of the batch.
  stage(std::move(batch), implied);
  co_return PersistResult<void>{};
}

}  // namespace vorn
