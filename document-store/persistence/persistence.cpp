// The operations of the storage interface with a body of their own, written over the others so
// that every implementation shares them.
#include "document-store/persistence/persistence.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <unordered_set>

namespace vorn {

// Two layers are unwrapped: a failed read is passed on as an error, while a missing row becomes an
// absent document and is still a success.
rt::Task<PersistResult<std::optional<Document>>> Persistence::load_document(Hash hash) {
  auto rec = co_await get_document(hash);
  if (!rec) co_return fail(std::move(rec).error());
  if (!*rec) co_return std::optional<Document>();
  co_return std::optional<Document>(std::move((*rec)->doc));
}

rt::Task<PersistResult<LogTail>> Persistence::log_tail(Hash root, Hash next) {
  auto log = co_await log_for_root(root);
  if (!log) co_return fail(std::move(log).error());
  LogTail tail;
  for (const LogEntry &e : *log) {
    // value_or seeds the maximum with the first entry's own time, so latest stays absent only for
    // an empty log and negative times are not measured against 0.
    tail.latest = std::max(tail.latest.value_or(e.time), e.time);
    // An entry without prev never equals next, so a genesis can't set continued.
    tail.continued = tail.continued || e.prev == next;
  }
  co_return tail;
}

rt::Task<PersistResult<size_t>> Persistence::log_count(Hash root) {
  auto log = co_await log_for_root(root);
  if (!log) co_return fail(std::move(log).error());
  co_return log->size();
}

rt::Task<PersistResult<std::vector<LogEntry>>> Persistence::log_since_roots(std::vector<Hash> roots, int64_t since) {
  std::unordered_set<Hash> asked;
  std::vector<LogEntry> out;
  for (const Hash &root : roots) {
    // A root seen before is skipped; asking it twice would put its entries into the result twice.
    if (!asked.insert(root).second) continue;
    auto log = co_await log_since(root, since);
    if (!log) co_return fail(std::move(log).error());
    for (LogEntry &e : *log) out.push_back(std::move(e));
  }
  // Each log arrives ordered by received_at, but they are joined root by root, so the whole needs
  // sorting. The stable sort keeps entries with equal times in the order of the roots asked.
  std::stable_sort(out.begin(), out.end(),
                   [](const LogEntry &a, const LogEntry &b) { return a.received_at < b.received_at; });
  co_return out;
}

rt::Task<PersistResult<std::vector<TrashEntry>>> Persistence::trash_children(Hash parent) {
  auto trash = co_await list_trash();
  if (!trash) co_return fail(std::move(trash).error());
  // Filters in place, so the remaining entries keep the order of list_trash.
  std::erase_if(*trash, [&parent](const TrashEntry &e) { return doc_parent(e.doc) != parent; });
  co_return std::move(*trash);
}

namespace {

// One read of a batch through the single operations of `db`.
rt::Task<PersistResult<ReadBatch::Answer>> read_one(Persistence &db, ReadBatch::Op op) {
  using Answer = ReadBatch::Answer;
  // The type of the result picks the alternative of Answer, and ReadAnswers later takes it out by
  // that same type, so each branch must yield exactly its operation's type.
  if (const auto *o = std::get_if<ReadBatch::GetDocument>(&op)) {
    auto r = co_await db.get_document(o->hash);
    if (!r) co_return fail(std::move(r).error());
    co_return Answer(std::move(*r));
  }
  if (const auto *o = std::get_if<ReadBatch::GetTrash>(&op)) {
    auto r = co_await db.get_trash(o->root);
    if (!r) co_return fail(std::move(r).error());
    co_return Answer(std::move(*r));
  }
  if (const auto *o = std::get_if<ReadBatch::GetLogEntry>(&op)) {
    auto r = co_await db.get_log_entry(o->hash);
    if (!r) co_return fail(std::move(r).error());
    co_return Answer(std::move(*r));
  }
  if (const auto *o = std::get_if<ReadBatch::IsBanned>(&op)) {
    auto r = co_await db.is_banned(o->root);
    if (!r) co_return fail(std::move(r).error());
    co_return Answer(*r);
  }
  if (const auto *o = std::get_if<ReadBatch::LogTailOf>(&op)) {
    auto r = co_await db.log_tail(o->root, o->next);
    if (!r) co_return fail(std::move(r).error());
    co_return Answer(*r);
  }
  if (const auto *o = std::get_if<ReadBatch::LogCount>(&op)) {
    auto r = co_await db.log_count(o->root);
    if (!r) co_return fail(std::move(r).error());
    co_return Answer(*r);
  }
  // The pointer is not const here because the predicates are moved out; op is this coroutine's own
  // copy, so the batch keeps its list.
  if (auto *o = std::get_if<ReadBatch::QueryDocuments>(&op)) {
    auto r = co_await db.query_documents(std::move(o->predicates));
    if (!r) co_return fail(std::move(r).error());
    co_return Answer(std::move(*r));
  }
  // Whatever is left is taken as TrashChildren. A new operation needs its own branch above, or
  // std::get throws here.
  auto r = co_await db.trash_children(std::get<ReadBatch::TrashChildren>(op).parent);
  if (!r) co_return fail(std::move(r).error());
  co_return Answer(std::move(*r));
}

}  // namespace

rt::Task<PersistResult<ReadAnswers>> Persistence::read_batch(ReadBatch batch) {
  std::vector<ReadBatch::Answer> out;
  out.reserve(batch.size());
  // Answers are pushed in step with the reads, so each stands at the index ReadBatch::add returned
  // for its read. The first failure drops the answers gathered so far.
  for (const ReadBatch::Op &op : batch.ops()) {
    auto r = co_await read_one(*this, op);
    if (!r) co_return fail(std::move(r).error());
    out.push_back(std::move(*r));
  }
  co_return ReadAnswers(std::move(out));
}

rt::Task<PersistResult<std::vector<Hash>>> Persistence::every_root() {
  auto live = co_await query_documents({});
  if (!live) co_return fail(std::move(live).error());
  auto trash = co_await list_trash();
  if (!trash) co_return fail(std::move(trash).error());
  std::vector<Hash> roots;
  for (const auto &row : *live) roots.push_back(row.first);
  for (const auto &entry : *trash) roots.push_back(entry.root);
  co_return roots;
}

rt::Task<PersistResult<std::vector<LogHead>>> Persistence::log_heads_since(int64_t since, size_t at_least) {
  auto roots = co_await every_root();
  if (!roots) co_return fail(std::move(roots).error());
  auto log = co_await log_since_roots(std::move(*roots), since);
  if (!log) co_return fail(std::move(log).error());
  std::vector<LogHead> out;
  for (const LogEntry &e : *log) {
    // Stops once enough heads are gathered, but not in the middle of a receive time: with times 5,
    // 7, 7, 9 and at_least 2 the result is 5, 7, 7. The empty test ends an at_least of 0 at once
    // and guards back().
    if (out.size() >= at_least && (out.empty() || out.back().received_at != e.received_at)) break;
    out.push_back(LogHead{e.hash, e.root, e.received_at, e.cbor.size()});
  }
  co_return out;
}

rt::Task<PersistResult<std::optional<LogHead>>> Persistence::log_last() {
  // The lowest start and the highest count ask for every head; as they come sorted by received_at,
  // the last one is the latest.
  auto heads = co_await log_heads_since(std::numeric_limits<int64_t>::min(), SIZE_MAX);
  if (!heads) co_return fail(std::move(heads).error());
  if (heads->empty()) co_return std::optional<LogHead>();
  co_return std::optional<LogHead>(heads->back());
}

rt::Task<PersistResult<std::vector<Hash>>> Persistence::loose_roots() {
  auto roots = co_await every_root();
  if (!roots) co_return fail(std::move(roots).error());
  std::vector<Hash> out;
  for (const Hash &root : *roots) {
    auto log = co_await log_for_root(root);
    if (!log) co_return fail(std::move(log).error());
    // All hashes are collected before any prev is tested, since the log is ordered by time and an
    // entry may stand before the one it continues.
    std::unordered_set<Hash> logged;
    for (const LogEntry &e : *log) logged.insert(e.hash);
    // A genesis has no prev and never counts. One change whose prev is not in the log is enough,
    // and any_of stops there.
    if (std::any_of(log->begin(), log->end(), [&](const LogEntry &e) { return e.prev && !logged.count(*e.prev); }))
      out.push_back(root);
  }
  co_return out;
}

}  // namespace vorn
