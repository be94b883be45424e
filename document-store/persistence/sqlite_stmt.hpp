// Connections and statements on raw SQLite, shared by "ds.db" and "rendered.db": opening,
// preparing, binding values by storage class, stepping, and reading rows with checked classes.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "document-store/model/cbor_item.hpp"

namespace vorn {

// One value bound to a statement or read from a row: NULL, INTEGER, REAL, TEXT or BLOB.
using SqlDatum = std::variant<std::monostate, int64_t, double, std::string, Bytes>;
using SqlRow = std::vector<SqlDatum>;
using SqlRows = std::vector<SqlRow>;

// The storage class a read column must have; the *OrNull forms also accept NULL. Any other
// class fails the read rather than being converted, and TEXT must be valid UTF-8.
enum class SqlCol { Blob, Text, Int, BlobOrNull, TextOrNull, IntOrNull };

class SqlStatementCache;

// One prepared statement. Failures carry SQLite's own message or a short one of ours; callers
// put their step's prefix in front. Bound TEXT and BLOB values are not copied, so they must
// outlive the stepping. One lent by a SqlStatementCache goes back to it, reset and unbound,
// when this goes.
class SqlStatement {
 public:
  // "empty statement" for SQL that holds none.
  static Result<SqlStatement, std::string> prepare(sqlite3 *db, std::string_view sql);

  // Binds ?1..?N in order; the count must be the statement's own. An empty Bytes is bound as a
  // zero-length BLOB, not NULL.
  Result<void, std::string> bind_all(std::span<const SqlDatum> values);

  // True with a row ready, false when the statement is done.
  Result<bool, std::string> step();

  // The column as TEXT the way SQLite converts it, NULL as an empty text; no class check.
  std::string column_text(int col) const;

  // A TEXT column of the current row as SQLite holds it: not copied, its UTF-8 not checked, valid
  // until the next step. None for any other class. For a cheap look before reading the row.
  std::optional<std::string_view> text_view(int col) const;

  // One column of the current row, checked as read_rows checks it, for callers that skip a row
  // whose columns do not read rather than failing the whole query.
  Result<SqlDatum, std::string> column(int col, SqlCol want) const;

  // The same check and reading without a copy, for TEXT and BLOB columns: the bytes as SQLite
  // holds them, valid until the next step; NULL (where `want` allows it) reads as none.
  Result<std::optional<std::string_view>, std::string> column_view(int col, SqlCol want) const;

  // Steps to the end, reading `cols.size()` columns of every row.
  Result<SqlRows, std::string> read_rows(std::span<const SqlCol> cols);

  // Steps to the end; rows, if any, are dropped.
  Result<void, std::string> run_to_end();

 private:
  friend class SqlStatementCache;
  // Finalizes, or with a `lent` flag gives the statement back to its cache.
  struct Finalizer {
    bool *lent = nullptr;
    void operator()(sqlite3_stmt *s) const;
  };
  SqlStatement(sqlite3 *db, sqlite3_stmt *st, bool *lent = nullptr) : db_(db), st_(st, Finalizer{lent}) {}
  // The column's storage class when it is the one `want` takes (NULL included), else the failure.
  Result<int, std::string> checked_class(int col, SqlCol want) const;

  sqlite3 *db_;
  std::unique_ptr<sqlite3_stmt, Finalizer> st_;
};

// Statements kept prepared on one connection, keyed by their SQL text, so that one run again is
// not parsed and planned again. Used only by whoever holds the connection's lock, so by one
// thread at a time: a statement lent is that thread's alone until it comes back, and one asked
// for again meanwhile (a nested use) is prepared afresh and not kept. Texts are built from
// callers' fields, so at most kMostKept are kept, holding at most kMostKeptBytes as SQLite
// counts a statement's memory when prepared, the least recently used going first; one larger
// than that is never kept. Every statement is finalized with the cache, which must go before
// its connection closes.
class SqlStatementCache {
 public:
  static constexpr size_t kMostKept = 64;
  static constexpr size_t kMostKeptBytes = 2 << 20;

  explicit SqlStatementCache(sqlite3 *db) : db_(db) {}
  ~SqlStatementCache() { clear(); }
  SqlStatementCache(const SqlStatementCache &) = delete;
  SqlStatementCache &operator=(const SqlStatementCache &) = delete;

  // The kept statement for `sql`, or a new one; as SqlStatement::prepare fails.
  Result<SqlStatement, std::string> prepare(std::string_view sql);
  sqlite3 *db() const { return db_; }
  size_t kept() const { return slots_.size(); }
  size_t kept_bytes() const { return bytes_; }
  // Finalizes every statement kept. REQUIRES: none is lent.
  void clear();

 private:
  struct Slot {
    std::string sql;
    sqlite3_stmt *st = nullptr;
    bool lent = false;
    size_t bytes = 0;
  };
  sqlite3 *db_;
  size_t bytes_ = 0;
  std::list<Slot> slots_;  // most recently used first
  std::unordered_map<std::string_view, std::list<Slot>::iterator> by_sql_;
};

struct SqlDbCloser {
  void operator()(sqlite3 *db) const { sqlite3_close_v2(db); }
};
using SqlDb = std::unique_ptr<sqlite3, SqlDbCloser>;

// Opens `path` with `flags`. A path holding a NUL byte is refused before SQLite sees it (it
// would open a different file); a failed open reports SQLite's message and closes the handle.
Result<SqlDb, std::string> sql_open(const std::string &path, int flags);

// One statement from preparing to its last row.
Result<SqlRows, std::string> sql_query(sqlite3 *db, std::string_view sql, std::span<const SqlDatum> binds,
                                       std::span<const SqlCol> cols);
// One statement whose rows, if any, are not wanted.
Result<void, std::string> sql_run(sqlite3 *db, std::string_view sql, std::span<const SqlDatum> binds);
// The same with the cache's statement for `sql`.
Result<SqlRows, std::string> sql_query(SqlStatementCache &cache, std::string_view sql,
                                       std::span<const SqlDatum> binds, std::span<const SqlCol> cols);
Result<void, std::string> sql_run(SqlStatementCache &cache, std::string_view sql, std::span<const SqlDatum> binds);
// Any number of ";"-separated statements without values (schema, pragmas, BEGIN/COMMIT).
Result<void, std::string> sql_exec_script(sqlite3 *db, const char *sql);

}  // namespace vorn
