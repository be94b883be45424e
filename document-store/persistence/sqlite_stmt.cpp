// SqlStatement and the one-call helpers over it; every call runs on the caller's thread with
// the connection's lock already held.
#include "document-store/persistence/sqlite_stmt.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>

#include "base/private_files.hpp"
#include "document-store/model/utf8.hpp"

namespace vorn {

namespace {

const char *class_name(int t) {
  switch (t) {
    case SQLITE_INTEGER: return "INTEGER";
    case SQLITE_FLOAT: return "REAL";
    case SQLITE_TEXT: return "TEXT";
    case SQLITE_BLOB: return "BLOB";
    default: return "NULL";
  }
}

// `at` counts from 1, as SQLite numbers parameters. SQLITE_STATIC makes SQLite keep the pointer
// instead of copying, so `v` itself must stay unchanged and alive while the statement steps.
int bind_one(sqlite3_stmt *st, int at, const SqlDatum &v) {
  if (std::holds_alternative<std::monostate>(v)) return sqlite3_bind_null(st, at);
  if (const auto *n = std::get_if<int64_t>(&v)) return sqlite3_bind_int64(st, at, *n);
  if (const auto *d = std::get_if<double>(&v)) return sqlite3_bind_double(st, at, *d);
  // An empty std::string still has a non-null data(), so it binds as empty TEXT and needs no case
  // like the one for Bytes below.
  if (const auto *t = std::get_if<std::string>(&v))
    return sqlite3_bind_text64(st, at, t->data(), t->size(), SQLITE_STATIC, SQLITE_UTF8);
  const Bytes &b = std::get<Bytes>(v);
  // sqlite3_bind_blob64 with no data would bind NULL.
  return b.empty() ? sqlite3_bind_zeroblob(st, at, 0) : sqlite3_bind_blob64(st, at, b.data(), b.size(), SQLITE_STATIC);
}

}  // namespace

namespace {

// A database holds its user's documents: a new one is made 0600, and one an earlier version made
// open to others is closed with its journals; SQLite gives new journals the database's mode.
void keep_private(const std::string &path) {
  // These names don't stand for a plain file at that path; opening "file:x" here would create a
  // file literally called that.
  if (path.empty() || path == ":memory:" || path.starts_with("file:")) return;
  // The mode counts only when O_CREAT makes the file; an existing one keeps its mode and contents,
  // which is why the loop below runs as well. SQLite takes the empty file as a new database.
  int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) close(fd);
  for (const char *suffix : {"", "-wal", "-shm", "-journal"}) close_to_others(path + suffix);
}

}  // namespace

Result<SqlDb, std::string> sql_open(const std::string &path, int flags) {
  if (path.find('\0') != std::string::npos) return fail(std::string("path contains a NUL byte"));
  // Runs before SQLite opens the path, so SQLite finds the file already made 0600. Without
  // SQLITE_OPEN_CREATE it must not run: it would create a missing file and turn a failing open
  // into an empty database.
  if (flags & SQLITE_OPEN_CREATE) keep_private(path);
  sqlite3 *raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  // Owned before `rc` is looked at, because SQLite usually hands out a handle even when the open
  // fails. The message is copied into the result before `db` closes that handle; `raw` is null
  // only when none could be allocated.
  SqlDb db(raw);
  if (rc != SQLITE_OK) return fail(std::string(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  return db;
}

Result<SqlStatement, std::string> SqlStatement::prepare(sqlite3 *db, std::string_view sql) {
  sqlite3_stmt *raw = nullptr;
  // Compiles just the first statement in `sql`, as no tail pointer is asked for; several go
  // through sql_exec_script. The length is passed, so the view needs no terminating NUL.
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK)
    return fail(std::string(sqlite3_errmsg(db)));
  // Blank or comment-only SQL prepares with SQLITE_OK and a null statement.
  if (raw == nullptr) return fail(std::string("empty statement"));
  return SqlStatement(db, raw);
}

void SqlStatement::Finalizer::operator()(sqlite3_stmt *s) const {
  if (lent == nullptr) {
    sqlite3_finalize(s);
    return;
  }
  // Reset, it holds no read of the file open; unbound, it keeps no pointer into values gone.
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  *lent = false;
}

Result<SqlStatement, std::string> SqlStatementCache::prepare(std::string_view sql) {
  auto it = by_sql_.find(sql);
  if (it != by_sql_.end()) {
    Slot &slot = *it->second;
    // A statement has one cursor and one set of bindings, so sharing it would disturb the outer
    // use still stepping it.
    if (slot.lent) return SqlStatement::prepare(db_, sql);
    // Splicing relinks the list node without moving the Slot, so the iterator in by_sql_ and any
    // pointer to `lent` stay valid.
    slots_.splice(slots_.begin(), slots_, it->second);
    slot.lent = true;
    return SqlStatement(db_, slot.st, &slot.lent);
  }
  auto fresh = SqlStatement::prepare(db_, sql);
  if (!fresh) return fresh;
  const size_t bytes = static_cast<size_t>(sqlite3_stmt_status(fresh->st_.get(), SQLITE_STMTSTATUS_MEMUSED, 0));
  // Returned without a `lent` flag, so its holder finalizes it. This check also lets the loop
  // below end: with every slot gone, bytes_ is 0 and `bytes` fits.
  if (bytes > kMostKeptBytes) return fresh;
  // Makes room for the newcomer under both limits. With 64 kept, one eviction leaves 63; with
  // 2,000,000 bytes kept and 200,000 coming, slots go until bytes_ is at most 1,897,152.
  while (slots_.size() >= kMostKept || bytes_ + bytes > kMostKeptBytes) {
    // Searches from the least recently used end and passes over lent slots, whose holders still
    // use the statement and point at the flag.
    auto old = std::find_if(slots_.rbegin(), slots_.rend(), [](const Slot &s) { return !s.lent; });
    if (old == slots_.rend()) return fresh;
    // The index entry goes first, since its key is a view into old->sql, which dies with the slot.
    by_sql_.erase(old->sql);
    sqlite3_finalize(old->st);
    bytes_ -= old->bytes;
    // A reverse iterator's base() is one element further on, so it is advanced first. In [A, B, C]
    // with `old` at C, old.base() is end() while std::next(old).base() is C.
    slots_.erase(std::next(old).base());
  }
  bytes_ += bytes;
  // release() passes ownership to the slot, so `fresh` finalizes nothing when it goes. The slot
  // starts out lent because the statement is returned at once.
  slots_.push_front(Slot{std::string(sql), fresh->st_.release(), true, bytes});
  Slot &slot = slots_.front();
  // Keyed by the slot's own copy of the text; the caller's `sql` may not outlive this call.
  by_sql_.emplace(slot.sql, slots_.begin());
  return SqlStatement(db_, slot.st, &slot.lent);
}

void SqlStatementCache::clear() {
  by_sql_.clear();
  for (Slot &s : slots_) sqlite3_finalize(s.st);
  slots_.clear();
  bytes_ = 0;
}

Result<void, std::string> SqlStatement::bind_all(std::span<const SqlDatum> values) {
  // This is the highest parameter number, so a ?1 used twice counts once. SQLite reads an unbound
  // parameter as NULL without complaint, so a short list has to be refused here.
  const int want = sqlite3_bind_parameter_count(st_.get());
  if (want != static_cast<int>(values.size()))
    return fail("statement takes " + std::to_string(want) + " values, " + std::to_string(values.size()) + " given");
  for (size_t i = 0; i < values.size(); ++i)
    if (bind_one(st_.get(), static_cast<int>(i + 1), values[i]) != SQLITE_OK)
      return fail(std::string(sqlite3_errmsg(db_)));
  return {};
}

Result<bool, std::string> SqlStatement::step() {
  const int rc = sqlite3_step(st_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(std::string(sqlite3_errmsg(db_)));
}

std::string SqlStatement::column_text(int col) const {
  // The text is fetched before its length because the fetch may convert the value: INTEGER 42
  // becomes "42", and the byte count is then 2.
  const auto *p = sqlite3_column_text(st_.get(), col);
  if (p == nullptr) return std::string();
  return std::string(reinterpret_cast<const char *>(p), static_cast<size_t>(sqlite3_column_bytes(st_.get(), col)));
}

std::optional<std::string_view> SqlStatement::text_view(int col) const {
  if (sqlite3_column_type(st_.get(), col) != SQLITE_TEXT) return std::nullopt;
  const auto *p = reinterpret_cast<const char *>(sqlite3_column_text(st_.get(), col));
  return std::string_view(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(st_.get(), col)));
}

Result<int, std::string> SqlStatement::checked_class(int col, SqlCol want) const {
  sqlite3_stmt *st = st_.get();
  // Read before any column_text or column_blob call, since SQLite leaves the type undefined after
  // a conversion.
  const int t = sqlite3_column_type(st, col);
  // A NULL under a plain `want` falls through to the mismatch below and fails as "invalid column
  // type NULL".
  if (t == SQLITE_NULL && (want == SqlCol::BlobOrNull || want == SqlCol::TextOrNull || want == SqlCol::IntOrNull))
    return t;
  const bool blob = want == SqlCol::Blob || want == SqlCol::BlobOrNull;
  const bool text = want == SqlCol::Text || want == SqlCol::TextOrNull;
  const bool integer = want == SqlCol::Int || want == SqlCol::IntOrNull;
  if ((blob && t != SQLITE_BLOB) || (text && t != SQLITE_TEXT) || (integer && t != SQLITE_INTEGER)) {
    const char *name = sqlite3_column_name(st, col);
    return fail(std::string("invalid column type ") + class_name(t) + " at index " + std::to_string(col) +
                ", name \"" + (name ? name : "") + "\"");
  }
  return t;
}

Result<std::optional<std::string_view>, std::string> SqlStatement::column_view(int col, SqlCol want) const {
  using Out = std::optional<std::string_view>;
  auto t = checked_class(col, want);
  if (!t) return fail(std::move(t).error());
  sqlite3_stmt *st = st_.get();
  if (*t == SQLITE_NULL) return Out();
  if (*t == SQLITE_BLOB) {
    const auto *p = static_cast<const char *>(sqlite3_column_blob(st, col));
    // SQLite gives a null pointer for a zero-length BLOB; it becomes an empty view, kept distinct
    // from the none that stands for NULL.
    return Out(std::string_view(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(st, col))));
  }
  // Reached by an INTEGER read with Int or IntOrNull, which checked_class accepts but which has no
  // bytes to view.
  if (*t != SQLITE_TEXT) return fail(std::string("column ") + std::to_string(col) + " is not TEXT or BLOB");
  const auto *p = reinterpret_cast<const char *>(sqlite3_column_text(st, col));
  const std::string_view s(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(st, col)));
  if (!is_valid_utf8(s)) return fail("invalid UTF-8 in column " + std::string(sqlite3_column_name(st, col)));
  return Out(s);
}

Result<SqlDatum, std::string> SqlStatement::column(int col, SqlCol want) const {
  auto t = checked_class(col, want);
  if (!t) return fail(std::move(t).error());
  if (*t == SQLITE_NULL) return SqlDatum(std::monostate{});
  // Filled in place: g++ 12 misreads a returned temporary's destructor as freeing a non-heap object.
  Result<SqlDatum, std::string> out{SqlDatum{}};
  // Handled before column_view, which refuses integers.
  if (*t == SQLITE_INTEGER) {
    out->emplace<int64_t>(sqlite3_column_int64(st_.get(), col));
    return out;
  }
  auto v = column_view(col, want);
  if (!v) return fail(std::move(v).error());
  // The first * opens the Result, the second the optional, which holds a view because NULL has
  // already returned.
  const std::string_view s = **v;
  if (*t == SQLITE_BLOB) {
    const auto *p = reinterpret_cast<const uint8_t *>(s.data());
    out->emplace<Bytes>(p, p + s.size());
  } else {
    out->emplace<std::string>(s);
  }
  return out;
}

// The first failing step or column fails the whole read, and the rows gathered so far are dropped.
Result<SqlRows, std::string> SqlStatement::read_rows(std::span<const SqlCol> cols) {
  SqlRows rows;
  for (;;) {
    auto more = step();
    if (!more) return fail(std::move(more).error());
    if (!*more) break;
    SqlRow row;
    row.reserve(cols.size());
    for (size_t c = 0; c < cols.size(); ++c) {
      auto value = column(static_cast<int>(c), cols[c]);
      if (!value) return fail(std::move(value).error());
      row.push_back(std::move(*value));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// A row is not the end: a statement that returns rows may need further steps before SQLite reports
// it done.
Result<void, std::string> SqlStatement::run_to_end() {
  for (;;) {
    auto more = step();
    if (!more) return fail(std::move(more).error());
    if (!*more) return {};
  }
}

Result<SqlRows, std::string> sql_query(sqlite3 *db, std::string_view sql, std::span<const SqlDatum> binds,
                                       std::span<const SqlCol> cols) {
  auto st = SqlStatement::prepare(db, sql);
  if (!st) return fail(std::move(st).error());
  if (auto b = st->bind_all(binds); !b) return fail(std::move(b).error());
  // The rows hold copies, so they outlive `st`, which is finalized on return.
  return st->read_rows(cols);
}

Result<void, std::string> sql_run(sqlite3 *db, std::string_view sql, std::span<const SqlDatum> binds) {
  auto st = SqlStatement::prepare(db, sql);
  if (!st) return fail(std::move(st).error());
  if (auto b = st->bind_all(binds); !b) return b;
  return st->run_to_end();
}

Result<SqlRows, std::string> sql_query(SqlStatementCache &cache, std::string_view sql,
                                       std::span<const SqlDatum> binds, std::span<const SqlCol> cols) {
  // `st` goes back to the cache on every return below, failures included, so the next call with
  // the same text can reuse it.
  auto st = cache.prepare(sql);
  if (!st) return fail(std::move(st).error());
  if (auto b = st->bind_all(binds); !b) return fail(std::move(b).error());
  return st->read_rows(cols);
}

Result<void, std::string> sql_run(SqlStatementCache &cache, std::string_view sql, std::span<const SqlDatum> binds) {
  auto st = cache.prepare(sql);
  if (!st) return fail(std::move(st).error());
  if (auto b = st->bind_all(binds); !b) return b;
  return st->run_to_end();
}

Result<void, std::string> sql_exec_script(sqlite3 *db, const char *sql) {
  char *err = nullptr;
  // Stops at the first failing statement; earlier ones keep their effect unless a transaction
  // still open covers them. The message is SQLite's allocation, so it is copied and then released
  // with sqlite3_free, which accepts null.
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errmsg(db);
    sqlite3_free(err);
    return fail(std::move(msg));
  }
  return {};
}

}  // namespace vorn
