// StagedPersistence: writes held in memory over another persistence and read back as if made,
// so that many changes that read each other's writes can be committed in one batch.
#pragma once

#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "document-store/persistence/persistence.hpp"

namespace vorn {

// Every read answers what the base holds with the staged writes over it; the base is never
// written. A write batch's conditions are checked where they stand against that view (a failed
// one stages nothing and fails as the base would), and stay in the staged batch so that the
// base checks them again at its commit. One task at a time: the stage is not locked.
class StagedPersistence final : public Persistence {
 public:
  explicit StagedPersistence(std::shared_ptr<Persistence> base) : base_(std::move(base)) {}

  rt::Task<PersistResult<void>> put_document(Hash hash, StoredDocument record) override;
  rt::Task<PersistResult<std::optional<StoredDocument>>> get_document(Hash hash) override;
  rt::Task<PersistResult<void>> append_log(LogEntry entry) override;
  rt::Task<PersistResult<std::optional<LogEntry>>> get_log_entry(Hash hash) override;
  rt::Task<PersistResult<std::vector<LogEntry>>> log_for_root(Hash root) override;
  rt::Task<PersistResult<LogTail>> log_tail(Hash root, Hash next) override;
  rt::Task<PersistResult<size_t>> log_count(Hash root) override;
  // Staged entries count with the received time they were staged with: the base raises it.
  rt::Task<PersistResult<std::vector<LogEntry>>> log_since(Hash root, int64_t since) override;
  rt::Task<PersistResult<void>> delete_document(Hash hash) override;
  rt::Task<PersistResult<void>> put_trash(TrashEntry entry) override;
  rt::Task<PersistResult<std::optional<TrashEntry>>> get_trash(Hash root) override;
  rt::Task<PersistResult<std::vector<TrashEntry>>> trash_group(Hash grp) override;
  rt::Task<PersistResult<std::vector<TrashEntry>>> list_trash() override;
  rt::Task<PersistResult<void>> delete_trash(Hash root) override;
  rt::Task<PersistResult<void>> delete_log(Hash root) override;
  rt::Task<PersistResult<void>> ban_root(Hash root) override;
  rt::Task<PersistResult<void>> unban_root(Hash root) override;
  rt::Task<PersistResult<bool>> is_banned(Hash root) override;
  rt::Task<PersistResult<std::vector<Hash>>> list_bans() override;
  rt::Task<PersistResult<std::vector<std::pair<Hash, StoredDocument>>>> query_documents(
      std::vector<FilterPredicate> predicates) override;
  rt::Task<PersistResult<void>> write_batch(WriteBatch batch) override;
  // The reads the stage does not answer alone go to the base in one batch.
  rt::Task<PersistResult<ReadAnswers>> read_batch(ReadBatch batch) override;

  bool empty() const { return live_ == 0; }
  // Everything staged, writes and conditions in order, for one commit on the base; the stage
  // is left empty, as if that commit had been read back. A row written again keeps only its
  // last write, and a condition on what the stage wrote before it is left out: the commit
  // holds one state of each document, however many changes moved it.
  WriteBatch take();

 private:
  // What one write changed, to put back when a later condition of its batch fails.
  struct Undo {
    enum class Kind : uint8_t { Doc, Trash, Log, Ban, LogCleared } kind;
    Hash key;
    bool had = false;                   // the key was staged before
    std::optional<StoredDocument> doc;  // its staged value then
    std::optional<TrashEntry> trash;
    bool ban = false;
    std::vector<LogEntry> dropped;  // a cleared log's staged entries
  };
  rt::Task<PersistResult<bool>> holds(const WriteBatch::Op &op);
  void apply(const WriteBatch::Op &op, std::vector<Undo> &undo);
  void undo(std::vector<Undo> &undo);

  // Appends `batch`'s ops, `implied[i]` telling which conditions held by a staged write.
  void stage(WriteBatch batch, const std::vector<bool> &implied);

  std::shared_ptr<Persistence> base_;
  // Staged ops in order; a write of a row written again since is none.
  std::vector<std::optional<WriteBatch::Op>> staged_;
  size_t live_ = 0;
  // The staged op that last wrote each row (documents, trash), and the last condition that
  // reads rows other than its own: a write before it stays.
  std::unordered_map<Hash, size_t> last_doc_write_, last_trash_write_;
  size_t barrier_ = 0;
  // Keys written here: an absent value is a deletion.
  std::unordered_map<Hash, std::optional<StoredDocument>> docs_;
  std::unordered_map<Hash, std::optional<TrashEntry>> trash_;
  std::unordered_map<Hash, bool> bans_;
  std::unordered_map<Hash, LogEntry> log_;
  std::unordered_set<Hash> cleared_logs_;  // roots whose base log is deleted
};

}  // namespace vorn
