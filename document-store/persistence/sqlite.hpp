// SqlitePersistence: the store's storage on "ds.db", one SQLite connection behind the fair
// asynchronous mutex, every statement run as one unit of work on the runtime's blocking pool.
#pragma once

#include <memory>
#include <string>

#include "document-store/persistence/persistence.hpp"

namespace vorn {

// The schema applied at every open; every statement is IF NOT EXISTS.
extern const char *const DS_DB_SCHEMA;
// What log_tail runs: the latest time of a root's log and whether a change continues `next`.
extern const char *const DS_LOG_TAIL_SQL;
// What trash_children runs: the trash rows whose "parent" is the bound hash, in hex.
extern const char *const DS_TRASH_CHILDREN_SQL;

class SqlitePersistence final : public Persistence {
 public:
  // Opens (creating when missing) the file read-write with URI names, extended result codes
  // and a 5000 ms busy timeout, then applies the schema. "open: {}" / "spawn_blocking: {}".
  static rt::Task<PersistResult<std::shared_ptr<SqlitePersistence>>> open(std::string path);

  rt::Task<PersistResult<void>> put_document(Hash hash, StoredDocument record) override;
  rt::Task<PersistResult<std::optional<StoredDocument>>> get_document(Hash hash) override;
  rt::Task<PersistResult<void>> append_log(LogEntry entry) override;
  rt::Task<PersistResult<std::optional<LogEntry>>> get_log_entry(Hash hash) override;
  rt::Task<PersistResult<std::vector<LogEntry>>> log_for_root(Hash root) override;
  rt::Task<PersistResult<LogTail>> log_tail(Hash root, Hash next) override;
  rt::Task<PersistResult<size_t>> log_count(Hash root) override;
  rt::Task<PersistResult<std::vector<LogEntry>>> log_since(Hash root, int64_t since) override;
  // A few statements for any number of roots rather than one per root.
  rt::Task<PersistResult<std::vector<LogEntry>>> log_since_roots(std::vector<Hash> roots, int64_t since) override;
  // One index walk, stopped after `at_least` heads and the rest of their last receive time; the
  // envelopes' bytes are not read.
  rt::Task<PersistResult<std::vector<LogHead>>> log_heads_since(int64_t since, size_t at_least) override;
  rt::Task<PersistResult<std::optional<LogHead>>> log_last() override;
  // A walk of the (root, prev) index, each prev looked up by its key; no envelope is read.
  rt::Task<PersistResult<std::vector<Hash>>> loose_roots() override;
  rt::Task<PersistResult<void>> delete_document(Hash hash) override;
  rt::Task<PersistResult<void>> put_trash(TrashEntry entry) override;
  rt::Task<PersistResult<std::optional<TrashEntry>>> get_trash(Hash root) override;
  rt::Task<PersistResult<std::vector<TrashEntry>>> trash_group(Hash grp) override;
  rt::Task<PersistResult<std::vector<TrashEntry>>> list_trash() override;
  rt::Task<PersistResult<std::vector<TrashEntry>>> trash_children(Hash parent) override;
  rt::Task<PersistResult<void>> delete_trash(Hash root) override;
  rt::Task<PersistResult<void>> delete_log(Hash root) override;
  rt::Task<PersistResult<void>> ban_root(Hash root) override;
  rt::Task<PersistResult<void>> unban_root(Hash root) override;
  rt::Task<PersistResult<bool>> is_banned(Hash root) override;
  rt::Task<PersistResult<std::vector<Hash>>> list_bans() override;
  rt::Task<PersistResult<std::vector<std::pair<Hash, StoredDocument>>>> query_documents(
      std::vector<FilterPredicate> predicates) override;
  // BEGIN IMMEDIATE, every statement, COMMIT, in one unit of work; any failure rolls back, and a
  // condition that does not hold gives NotFound with its hash.
  rt::Task<PersistResult<void>> write_batch(WriteBatch batch) override;
  // Every read in one unit of work, one after the other under one hold of the connection.
  rt::Task<PersistResult<ReadAnswers>> read_batch(ReadBatch batch) override;

  struct Shared;  // the connection and its mutex, held by every running unit of work
  explicit SqlitePersistence(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace vorn
