// "rendered.db": its one connection behind the fair asynchronous mutex, and SqliteRenderer,
// which creates type and temporal tables on first use and applies render batches to them.
#pragma once

#include <sqlite3.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "document-store/persistence/render.hpp"
#include "document-store/persistence/sqlite_stmt.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/runtime.hpp"

namespace vorn {

// The one connection to "rendered.db", shared by the renderer and the dashboard's readers.
// Use it only while holding `mu`; `run` does both on the blocking pool.
class RenderDb {
 public:
  explicit RenderDb(sqlite3 *db) : db_(db), statements_(db) {}
  ~RenderDb() {
    statements_.clear();
    sqlite3_close_v2(db_);
  }
  RenderDb(const RenderDb &) = delete;
  RenderDb &operator=(const RenderDb &) = delete;

  rt::AsyncMutex mu;
  sqlite3 *raw() const { return db_; }

  // fn(sqlite3 *) on a blocking-pool thread with the mutex held; its exceptions come back as
  // a BlockingError.
  template <class F>
  static auto run(std::shared_ptr<RenderDb> self, F fn) {
    return rt::spawn_blocking([self = std::move(self), fn = std::move(fn)]() mutable {
      auto guard = self->mu.lock_blocking();
      return fn(self->db_);
    });
  }

  // The same with the connection's kept statements, for statements run again and again.
  template <class F>
  static auto run_kept(std::shared_ptr<RenderDb> self, F fn) {
    return rt::spawn_blocking([self = std::move(self), fn = std::move(fn)]() mutable {
      auto guard = self->mu.lock_blocking();
      return fn(self->statements_);
    });
  }

 private:
  sqlite3 *db_;
  SqlStatementCache statements_;  // used only with `mu` held
};

class SqliteRenderer;

struct RenderedDb {
  std::shared_ptr<RenderDb> db;
  std::shared_ptr<SqliteRenderer> renderer;
};

// Opens (creating when missing) the file read-write, URI names allowed ("file:...?mode=..."),
// switches it to WAL with synchronous NORMAL, and builds the renderer over the connection.
// "open rendered db: {}" or "spawn_blocking: {}".
rt::Task<Result<RenderedDb, std::string>> open_render_db(std::string path);

// Every code point that is not an ASCII letter or digit becomes one "_".
std::string sanitize_table_name(std::string_view name);

class SqliteRenderer final : public RenderHandler {
 public:
  explicit SqliteRenderer(std::shared_ptr<RenderDb> db);

  // Operations in batch order, one statement each, all in one transaction on one trip to the
  // connection; the first failure ends the batch and the operations before it stay applied.
  rt::Task<Result<void, std::string>> render(const RenderBatch &batch) override;
  rt::Task<Result<std::optional<bool>, std::string>> holds_row(render_op::Upsert row,
                                                               std::vector<std::string> ignored) override;
  rt::Task<Result<std::vector<Hash>, std::string>> rendered_roots(std::string type_name) override;
  // Read from the owners the tables' CREATE texts keep.
  rt::Task<Result<std::vector<std::string>, std::string>> rendered_types() override;
  // In a table of one row whose name no type's table can take ("render-mark"), made with the
  // first mark kept: a file without it reads as no mark.
  rt::Task<Result<std::optional<RenderMark>, std::string>> render_mark() override;
  rt::Task<Result<void, std::string>> keep_render_mark(RenderMark mark) override;

  // Which name a table was made for. SQLite folds letter case in names and sanitizing folds
  // other characters, so different names can land on one table; the first claim wins and
  // any other fails its batch rather than mixing rows.
  enum class TableKind : uint8_t { Doc, Temporal };
  struct Owner {
    TableKind kind;
    std::string name;  // the type name or the declared temporal table name, unsanitized
    bool operator==(const Owner &) const = default;
  };

  // Creates the table (and, for temporal tables, its index) unless this process already did.
  // `owner_name` is what the table was asked for, before sanitizing.
  rt::Task<Result<void, std::string>> ensure_doc_table(std::string owner_name);
  rt::Task<Result<void, std::string>> ensure_temporal_table(std::string owner_name);

  // The tables and key indexes this process has made, shared with the work on the storage
  // thread, which adds to them once what made them is committed.
  struct Made;

 private:
  rt::Task<Result<std::string, std::string>> ensure_table(TableKind kind, std::string name);

  std::shared_ptr<RenderDb> db_;
  std::shared_ptr<Made> made_;
};

}  // namespace vorn
