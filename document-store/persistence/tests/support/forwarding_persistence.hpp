// A Persistence that hands every operation to another one, for the tests and benchmarks that
// watch or hold back what reaches the storage; a subclass overrides what it watches.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "document-store/persistence/persistence.hpp"

namespace vorn::testing {

// Puts a hook in front of another Persistence. A call to a single operation first runs
// before_single with its kind, Read or Write, and then returns the task that the inner object
// made. None of these methods is a coroutine, so the hook runs at the call itself, before the task
// is awaited, and an exception thrown by it leaves the call and not the co_await. write_batch goes
// straight to the inner object, so a subclass that must see batches overrides it too.
class ForwardingPersistence : public Persistence {
 protected:
  // Tells the hook only the kind of operation; a subclass that needs the hash or the document
  // overrides that operation itself.
  enum class Access { Read, Write };
  using QueryRows = std::vector<std::pair<Hash, StoredDocument>>;

 public:
  // The inner object must not be null, as the forwards dereference it unchecked.
  explicit ForwardingPersistence(std::shared_ptr<Persistence> inner) : in_(std::move(inner)) {}

// Parameters and arguments come in parentheses so that their commas do not split the macro call. A
// return type has no such cover, hence the QueryRows alias for the type with a pair in it.
#define VORN_FORWARD(access, R, name, params, args) \
  R name params override {                          \
    before_single(Access::access);                  \
    return in_->name args;                          \
  }
  // Expands to before_single(Access::Write), then return in_->put_document(h, std::move(r)).
  VORN_FORWARD(Write, rt::Task<PersistResult<void>>, put_document, (Hash h, StoredDocument r), (h, std::move(r)))
  VORN_FORWARD(Read, rt::Task<PersistResult<std::optional<StoredDocument>>>, get_document, (Hash h), (h))
  VORN_FORWARD(Write, rt::Task<PersistResult<void>>, append_log, (LogEntry e), (std::move(e)))
  VORN_FORWARD(Read, rt::Task<PersistResult<std::optional<LogEntry>>>, get_log_entry, (Hash h), (h))
  VORN_FORWARD(Read, rt::Task<PersistResult<std::vector<LogEntry>>>, log_for_root, (Hash h), (h))
  VORN_FORWARD(Read, rt::Task<PersistResult<std::vector<LogEntry>>>, log_since, (Hash h, int64_t s), (h, s))
  VORN_FORWARD(Read, rt::Task<PersistResult<std::vector<LogHead>>>, log_heads_since, (int64_t s, size_t n), (s, n))
  VORN_FORWARD(Read, rt::Task<PersistResult<std::optional<LogHead>>>, log_last, (), ())
  VORN_FORWARD(Read, rt::Task<PersistResult<LogTail>>, log_tail, (Hash h, Hash n), (h, n))
  VORN_FORWARD(Read, rt::Task<PersistResult<size_t>>, log_count, (Hash h), (h))
  VORN_FORWARD(Read, rt::Task<PersistResult<std::vector<Hash>>>, loose_roots, (), ())
  VORN_FORWARD(Write, rt::Task<PersistResult<void>>, delete_document, (Hash h), (h))
  VORN_FORWARD(Write, rt::Task<PersistResult<void>>, put_trash, (TrashEntry e), (std::move(e)))
  VORN_FORWARD(Read, rt::Task<PersistResult<std::optional<TrashEntry>>>, get_trash, (Hash h), (h))
  VORN_FORWARD(Read, rt::Task<PersistResult<std::vector<TrashEntry>>>, trash_group, (Hash h), (h))
  VORN_FORWARD(Read, rt::Task<PersistResult<std::vector<TrashEntry>>>, list_trash, (), ())
  VORN_FORWARD(Read, rt::Task<PersistResult<std::vector<TrashEntry>>>, trash_children, (Hash h), (h))
  VORN_FORWARD(Write, rt::Task<PersistResult<void>>, delete_trash, (Hash h), (h))
  VORN_FORWARD(Write, rt::Task<PersistResult<void>>, delete_log, (Hash h), (h))
  VORN_FORWARD(Write, rt::Task<PersistResult<void>>, ban_root, (Hash h), (h))
  VORN_FORWARD(Write, rt::Task<PersistResult<void>>, unban_root, (Hash h), (h))
  VORN_FORWARD(Read, rt::Task<PersistResult<bool>>, is_banned, (Hash h), (h))
  VORN_FORWARD(Read, rt::Task<PersistResult<std::vector<Hash>>>, list_bans, (), ())
  VORN_FORWARD(Read, rt::Task<PersistResult<QueryRows>>, query_documents, (std::vector<FilterPredicate> p),
               (std::move(p)))
#undef VORN_FORWARD

  rt::Task<PersistResult<void>> write_batch(WriteBatch b) override { return in_->write_batch(std::move(b)); }

 protected:
  // Called before each single operation is handed on; write_batch does not pass through here.
  virtual void before_single(Access) {}

  // Shared ownership keeps the inner object alive as long as this one; protected, so overrides in
  // subclasses can still forward to it.
  std::shared_ptr<Persistence> in_;
};

}  // namespace vorn::testing
