// The store's storage interface: records that cross it (StoredDocument, LogEntry, TrashEntry),
// the asynchronous operations on documents, edit log, trash and bans, and atomic write batches.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "document-store/model/cbor.hpp"
#include "document-store/model/domain.hpp"
#include "document-store/model/filter.hpp"
#include "document-store/persistence/persistence_error.hpp"
#include "runtime/runtime.hpp"

namespace vorn {

// What orders a new change of a root against its log: the latest own time among the logged
// changes (none when nothing is logged), and whether one of them continues the new change.
struct LogTail {
  std::optional<int64_t> latest;
  bool continued = false;
  bool operator==(const LogTail &) const = default;
};

// The current state of one document: a row of the documents table without its key.
struct StoredDocument {
  Document doc;
  Bytes luid;                      // any length, kept unchanged
  std::optional<Hash> prev_edit;   // the change that produced this state
  bool operator==(const StoredDocument &) const = default;
};

// One edit of the log. `signed_` absent and empty are different values, each read back as written.
struct LogEntry {
  Hash hash;
  std::optional<Hash> prev;        // absent for a genesis
  Hash root;
  std::optional<std::string> doc_type;
  int64_t time = 0;                // the edit's own time, ms since the epoch
  // When this store recorded it, the cursor of log_since: on append raised to one past the
  // log's latest when not above it already, so no two entries share one.
  int64_t received_at = 0;
  Bytes cbor;                      // the encoded envelope
  std::optional<std::vector<Signature>> signed_;
  bool operator==(const LogEntry &) const = default;
};

// Where a log entry stands, without its bytes: enough to choose entries before loading them.
struct LogHead {
  Hash hash;
  Hash root;
  int64_t received_at = 0;
  size_t bytes = 0;  // of its encoded envelope
  bool operator==(const LogHead &) const = default;
};

// One trashed document. Every document moved by one deletion shares its `grp`.
struct TrashEntry {
  Hash root;
  Document doc;
  Bytes luid;
  std::optional<Hash> prev_edit;
  std::optional<std::string> doc_type;
  Bytes deleted_by;
  int64_t deleted_at = 0;
  Hash grp;
  bool operator==(const TrashEntry &) const = default;
};

// Writes that must land together or not at all: the store's pipelines put a document, its
// log entry and its trash rows through one batch. Applied in the order they were added.
// The expect_* conditions are checked where they stand: one that does not hold fails the whole
// batch with PersistenceError::not_found(the hash it names), so a pipeline that read a state
// outside the batch's transaction commits only while that state still holds.
class WriteBatch {
 public:
  struct PutDocument { Hash hash; StoredDocument record; };
  struct AppendLog { LogEntry entry; };
  struct DeleteDocument { Hash hash; };
  struct PutTrash { TrashEntry entry; };
  struct DeleteTrash { Hash root; };
  struct DeleteLog { Hash root; };
  struct BanRoot { Hash root; };
  struct UnbanRoot { Hash root; };
  struct ExpectDocument { Hash hash; std::optional<Hash> prev_edit; };
  struct ExpectNotTrashed { Hash root; };
  struct ExpectNoChildren { Hash root; };
  struct ExpectTrashed { Hash root; Hash group; };
  using Op = std::variant<PutDocument, AppendLog, DeleteDocument, PutTrash, DeleteTrash, DeleteLog, BanRoot, UnbanRoot,
                          ExpectDocument, ExpectNotTrashed, ExpectNoChildren, ExpectTrashed>;

  WriteBatch &put_document(const Hash &hash, StoredDocument record) { return add(PutDocument{hash, std::move(record)}); }
  WriteBatch &append_log(LogEntry entry) { return add(AppendLog{std::move(entry)}); }
  WriteBatch &delete_document(const Hash &hash) { return add(DeleteDocument{hash}); }
  WriteBatch &put_trash(TrashEntry entry) { return add(PutTrash{std::move(entry)}); }
  WriteBatch &delete_trash(const Hash &root) { return add(DeleteTrash{root}); }
  WriteBatch &delete_log(const Hash &root) { return add(DeleteLog{root}); }
  WriteBatch &ban_root(const Hash &root) { return add(BanRoot{root}); }
  WriteBatch &unban_root(const Hash &root) { return add(UnbanRoot{root}); }
  // The row of `hash` is live and its prev_edit is `prev_edit` (absent: NULL).
  WriteBatch &expect_document(const Hash &hash, std::optional<Hash> prev_edit) {
    return add(ExpectDocument{hash, prev_edit});
  }
  // `root` has no trash row.
  WriteBatch &expect_not_trashed(const Hash &root) { return add(ExpectNotTrashed{root}); }
  // No live document names `root` as its "parent".
  WriteBatch &expect_no_children(const Hash &root) { return add(ExpectNoChildren{root}); }
  // `root` has a trash row, in the deletion group `group`.
  WriteBatch &expect_trashed(const Hash &root, const Hash &group) { return add(ExpectTrashed{root, group}); }
  // The other batch's writes and conditions after these, in their order.
  WriteBatch &append(WriteBatch other) {
    for (auto &op : other.ops_) ops_.push_back(std::move(op));
    return *this;
  }

  bool empty() const { return ops_.empty(); }
  size_t size() const { return ops_.size(); }
  const std::vector<Op> &ops() const { return ops_; }
  std::vector<Op> take_ops() && { return std::move(ops_); }
  WriteBatch &add(Op op) {
    ops_.push_back(std::move(op));
    return *this;
  }

 private:
  std::vector<Op> ops_;
};

template <class T>
using PersistResult = Result<T, PersistenceError>;

// Reads a caller needs at one step, asked together so that storage which can answers them in one
// unit of work, one after the other, rather than one hand-off each. Each answer is what its own
// operation would yield; the first that fails fails them all.
class ReadBatch {
 public:
  struct GetDocument { Hash hash; };
  struct GetTrash { Hash root; };
  struct GetLogEntry { Hash hash; };
  struct IsBanned { Hash root; };
  struct LogTailOf { Hash root; Hash next; };
  struct LogCount { Hash root; };
  struct QueryDocuments { std::vector<FilterPredicate> predicates; };
  struct TrashChildren { Hash parent; };
  using Op = std::variant<GetDocument, GetTrash, GetLogEntry, IsBanned, LogTailOf, LogCount, QueryDocuments,
                          TrashChildren>;
  // In the order of Op's alternatives.
  using Answer = std::variant<std::optional<StoredDocument>, std::optional<TrashEntry>, std::optional<LogEntry>, bool,
                              LogTail, size_t, std::vector<std::pair<Hash, StoredDocument>>, std::vector<TrashEntry>>;

  // Each adds its read and yields where its answer will stand.
  size_t get_document(const Hash &hash) { return add(GetDocument{hash}); }
  size_t get_trash(const Hash &root) { return add(GetTrash{root}); }
  size_t get_log_entry(const Hash &hash) { return add(GetLogEntry{hash}); }
  size_t is_banned(const Hash &root) { return add(IsBanned{root}); }
  size_t log_tail(const Hash &root, const Hash &next) { return add(LogTailOf{root, next}); }
  size_t log_count(const Hash &root) { return add(LogCount{root}); }
  size_t query_documents(std::vector<FilterPredicate> predicates) { return add(QueryDocuments{std::move(predicates)}); }
  size_t trash_children(const Hash &parent) { return add(TrashChildren{parent}); }

  bool empty() const { return ops_.empty(); }
  size_t size() const { return ops_.size(); }
  const std::vector<Op> &ops() const { return ops_; }
  size_t add(Op op) {
    ops_.push_back(std::move(op));
    return ops_.size() - 1;
  }

 private:
  std::vector<Op> ops_;
};

// The answers of a ReadBatch, each taken out by where it stands, as its operation's own type.
class ReadAnswers {
 public:
  ReadAnswers() = default;
  explicit ReadAnswers(std::vector<ReadBatch::Answer> answers) : answers_(std::move(answers)) {}
  std::optional<StoredDocument> document(size_t at) { return take<std::optional<StoredDocument>>(at); }
  std::optional<TrashEntry> trash(size_t at) { return take<std::optional<TrashEntry>>(at); }
  std::optional<LogEntry> log_entry(size_t at) { return take<std::optional<LogEntry>>(at); }
  bool banned(size_t at) { return take<bool>(at); }
  LogTail log_tail(size_t at) { return take<LogTail>(at); }
  size_t log_count(size_t at) { return take<size_t>(at); }
  std::vector<std::pair<Hash, StoredDocument>> documents(size_t at) {
    return take<std::vector<std::pair<Hash, StoredDocument>>>(at);
  }
  std::vector<TrashEntry> trash_rows(size_t at) { return take<std::vector<TrashEntry>>(at); }
  size_t size() const { return answers_.size(); }
  bool operator==(const ReadAnswers &) const = default;

 private:
  template <class T>
  T take(size_t at) {
    return std::move(std::get<T>(answers_.at(at)));
  }
  std::vector<ReadBatch::Answer> answers_;
};



// Every operation may be called from any task of the runtime, concurrently and in any number.
// A missing row is an absent or empty result, never an error. Records are taken and returned
// by value, so nothing a caller holds is shared with a running operation.
class Persistence {
 public:
  virtual ~Persistence() = default;

  virtual rt::Task<PersistResult<void>> put_document(Hash hash, StoredDocument record) = 0;
  virtual rt::Task<PersistResult<std::optional<StoredDocument>>> get_document(Hash hash) = 0;
  // get_document without luid and prev_edit.
  virtual rt::Task<PersistResult<std::optional<Document>>> load_document(Hash hash);
  // Keeps the first copy of an edit (and its received_at) when the hash is logged already.
  virtual rt::Task<PersistResult<void>> append_log(LogEntry entry) = 0;
  virtual rt::Task<PersistResult<std::optional<LogEntry>>> get_log_entry(Hash hash) = 0;
  // By time, a genesis first among equal times.
  virtual rt::Task<PersistResult<std::vector<LogEntry>>> log_for_root(Hash root) = 0;
  // Entries recorded strictly after `since`, by received_at.
  virtual rt::Task<PersistResult<std::vector<LogEntry>>> log_since(Hash root, int64_t since) = 0;
  // The tail of root's log as it orders a change `next`; the default reads the whole log.
  virtual rt::Task<PersistResult<LogTail>> log_tail(Hash root, Hash next);
  // How many changes root's log holds; the default reads the whole log.
  virtual rt::Task<PersistResult<size_t>> log_count(Hash root);
  // log_since of every root (a repeated one counts once), merged by received_at; for a caller
  // that would otherwise ask root by root. The default does just that.
  virtual rt::Task<PersistResult<std::vector<LogEntry>>> log_since_roots(std::vector<Hash> roots, int64_t since);
  // The heads of the entries recorded strictly after `since`, of any root, by received_at: the
  // first `at_least` of them (all when fewer), and with the last one every head of its receive
  // time, so that a caller going on after it misses none. The default reads the logs of every
  // live and trashed root.
  virtual rt::Task<PersistResult<std::vector<LogHead>>> log_heads_since(int64_t since, size_t at_least);
  // The head of the entry recorded last; none for an empty log.
  virtual rt::Task<PersistResult<std::optional<LogHead>>> log_last();
  // The roots whose log holds a change continuing one it does not hold, each once. The default
  // reads the logs of every live and trashed root.
  virtual rt::Task<PersistResult<std::vector<Hash>>> loose_roots();
  virtual rt::Task<PersistResult<void>> delete_document(Hash hash) = 0;
  // Replaces the whole row of a root already in the trash.
  virtual rt::Task<PersistResult<void>> put_trash(TrashEntry entry) = 0;
  virtual rt::Task<PersistResult<std::optional<TrashEntry>>> get_trash(Hash root) = 0;
  virtual rt::Task<PersistResult<std::vector<TrashEntry>>> trash_group(Hash grp) = 0;
  virtual rt::Task<PersistResult<std::vector<TrashEntry>>> list_trash() = 0;
  // The trashed documents whose "parent" is `parent` (as a byte string); the default reads the
  // whole trash.
  virtual rt::Task<PersistResult<std::vector<TrashEntry>>> trash_children(Hash parent);
  virtual rt::Task<PersistResult<void>> delete_trash(Hash root) = 0;
  virtual rt::Task<PersistResult<void>> delete_log(Hash root) = 0;
  virtual rt::Task<PersistResult<void>> ban_root(Hash root) = 0;
  virtual rt::Task<PersistResult<void>> unban_root(Hash root) = 0;
  virtual rt::Task<PersistResult<bool>> is_banned(Hash root) = 0;
  virtual rt::Task<PersistResult<std::vector<Hash>>> list_bans() = 0;
  // Predicates are ANDed; an empty list returns every document. Field names must be dotted
  // paths of letters, digits, "_", "$" and "-": anything else is refused before any SQL runs.
  virtual rt::Task<PersistResult<std::vector<std::pair<Hash, StoredDocument>>>> query_documents(
      std::vector<FilterPredicate> predicates) = 0;
  // All of the batch or none of it. An empty batch succeeds without touching the database.
  virtual rt::Task<PersistResult<void>> write_batch(WriteBatch batch) = 0;
  // Every read of the batch, in its order; the default asks them one by one.
  virtual rt::Task<PersistResult<ReadAnswers>> read_batch(ReadBatch batch);

 private:
  // Every live and trashed root, for the defaults that read every log.
  rt::Task<PersistResult<std::vector<Hash>>> every_root();
};

}  // namespace vorn
