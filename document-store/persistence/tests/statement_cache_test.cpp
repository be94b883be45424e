// Statements kept prepared on a connection: each use starts clean and ends leaving no read of the
// file open, a nested use of one text gets a statement of its own, and what is kept is bounded.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <string>
#include <vector>

#include "document-store/persistence/sqlite_stmt.hpp"
#include "document-store/persistence/tests/support/ds_fixture.hpp"

namespace statement_cache_test {

using namespace vorn;
using namespace vorn::testing;

namespace {

// A connection of its own on a file with a table t(x) holding 1, 2, 3.
struct Connection {
  TempDir dir;
  SqlDb db;
  Connection() {
    auto opened = sql_open(dir.path() + "/t.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
    if (!opened) throw std::runtime_error(opened.error());
    db = std::move(*opened);
    if (!sql_exec_script(db.get(), "CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1), (2), (3);"))
      throw std::runtime_error("schema");
  }
  size_t statements() const {
    size_t n = 0;
    for (sqlite3_stmt *s = sqlite3_next_stmt(db.get(), nullptr); s; s = sqlite3_next_stmt(db.get(), s)) ++n;
    return n;
  }
};

const SqlCol kOneInt[] = {SqlCol::Int};
const SqlCol kOneTextOrNull[] = {SqlCol::TextOrNull};

int64_t int_at(const SqlRows &rows, size_t i) { return std::get<int64_t>(rows.at(i).at(0)); }

}  // namespace

TEST(StatementCache, ATextAskedForAgainWhileInUseGetsAStatementOfItsOwn) {
  Connection c;
  SqlStatementCache cache(c.db.get());
  const std::string sql = "SELECT x FROM t ORDER BY x";
  {
    auto outer = cache.prepare(sql);
    ASSERT_TRUE(outer.ok()) << outer.error();
    ASSERT_TRUE(*outer->step());
    EXPECT_EQ(std::get<int64_t>(*outer->column(0, SqlCol::Int)), 1);
    {
      // Stepped from its start, while the outer one stays on its row.
      auto inner = sql_query(cache, sql, {}, kOneInt);
      ASSERT_TRUE(inner.ok()) << inner.error();
      ASSERT_EQ(inner->size(), 3u);
      EXPECT_EQ(int_at(*inner, 0), 1);
    }
    ASSERT_TRUE(*outer->step());
    EXPECT_EQ(std::get<int64_t>(*outer->column(0, SqlCol::Int)), 2);
    EXPECT_EQ(cache.kept(), 1u);
  }
  // Given back reset: the next use reads from the first row again.
  auto again = sql_query(cache, sql, {}, kOneInt);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->size(), 3u);
  EXPECT_EQ(c.statements(), 1u);
}

TEST(StatementCache, ValuesBoundInOneUseAreGoneInTheNext) {
  Connection c;
  SqlStatementCache cache(c.db.get());
  {
    // The text is bound without a copy and freed at the end of the scope.
    std::vector<SqlDatum> binds{SqlDatum(std::string(64, 'v'))};
    auto rows = sql_query(cache, "SELECT ?1", binds, kOneTextOrNull);
    ASSERT_TRUE(rows.ok()) << rows.error();
    EXPECT_EQ(std::get<std::string>(rows->at(0).at(0)), std::string(64, 'v'));
  }
  auto st = cache.prepare("SELECT ?1");
  ASSERT_TRUE(st.ok());
  auto rows = st->read_rows(kOneTextOrNull);
  ASSERT_TRUE(rows.ok()) << rows.error();
  EXPECT_TRUE(std::holds_alternative<std::monostate>(rows->at(0).at(0)));
}

TEST(StatementCache, KeptStatementsAreBoundedAndFollowSchemaChanges) {
  Connection c;
  SqlStatementCache cache(c.db.get());
  {
    // One held across the filling is neither evicted nor disturbed.
    auto held = cache.prepare("SELECT x FROM t ORDER BY x");
    ASSERT_TRUE(held.ok());
    ASSERT_TRUE(*held->step());
    for (size_t i = 0; i < 3 * SqlStatementCache::kMostKept; ++i) {
      auto rows = sql_query(cache, "SELECT x + " + std::to_string(i) + " FROM t WHERE x = 1", {}, kOneInt);
      ASSERT_TRUE(rows.ok()) << rows.error();
      EXPECT_EQ(int_at(*rows, 0), static_cast<int64_t>(i) + 1);
    }
    EXPECT_EQ(cache.kept(), SqlStatementCache::kMostKept);
    EXPECT_EQ(c.statements(), SqlStatementCache::kMostKept);
    ASSERT_TRUE(*held->step());
    EXPECT_EQ(std::get<int64_t>(*held->column(0, SqlCol::Int)), 2);
  }

  // A statement kept from before a column was added reads the table as it is now.
  const SqlCol two[] = {SqlCol::Int, SqlCol::IntOrNull};
  ASSERT_TRUE(sql_query(cache, "SELECT * FROM t WHERE x = 3", {}, kOneInt).ok());
  ASSERT_TRUE(sql_exec_script(c.db.get(), "ALTER TABLE t ADD COLUMN y INTEGER; UPDATE t SET y = x * 10;").ok());
  auto rows = sql_query(cache, "SELECT * FROM t WHERE x = 3", {}, two);
  ASSERT_TRUE(rows.ok()) << rows.error();
  EXPECT_EQ(std::get<int64_t>(rows->at(0).at(1)), 30);

  // Statements with many values each: kept as far as their bytes allow, the largest never.
  const auto with_values = [](size_t n) {
    std::string sql = "SELECT x FROM t WHERE x IN (";
    for (size_t i = 1; i <= n; ++i) sql += (i > 1 ? ", ?" : "?") + std::to_string(i);
    return sql + ")";
  };
  for (size_t n : {4000u, 4001u, 4002u, 4003u}) {
    std::vector<SqlDatum> binds(n, SqlDatum(int64_t{2}));
    auto rows = sql_query(cache, with_values(n), binds, kOneInt);
    ASSERT_TRUE(rows.ok()) << rows.error();
    EXPECT_EQ(rows->size(), 1u);
    EXPECT_LE(cache.kept_bytes(), SqlStatementCache::kMostKeptBytes);
  }
  EXPECT_LT(cache.kept(), SqlStatementCache::kMostKept);
  const size_t kept = cache.kept(), bytes = cache.kept_bytes();
  std::vector<SqlDatum> many(20000, SqlDatum(int64_t{3}));
  ASSERT_TRUE(sql_query(cache, with_values(many.size()), many, kOneInt).ok());
  EXPECT_EQ(cache.kept(), kept);
  EXPECT_EQ(cache.kept_bytes(), bytes);
  EXPECT_EQ(c.statements(), cache.kept());

  cache.clear();
  EXPECT_EQ(c.statements(), 0u);
}

// After any operation of "ds.db", however it ended, another process may take the file at once:
// a statement kept for its next use holds no read of it, and no transaction stays open.
using DsStatements = DsTest;

TEST_F(DsStatements, AfterEachOperationAnotherConnectionMayWriteAtOnce) {
  const Hash root = hash_of(1);
  LogEntry genesis;
  genesis.hash = root;
  genesis.root = root;
  genesis.time = 5;
  genesis.cbor = {0xa0};
  WriteBatch seed;
  seed.put_document(root, StoredDocument{doc_of(CborItem::map({})), Bytes{1}, root}).append_log(genesis);
  ASSERT_TRUE(run(db_->write_batch(std::move(seed))).ok());
  LogEntry edit = genesis;
  edit.hash = hash_of(2);
  edit.prev = root;
  edit.time = 6;
  ASSERT_TRUE(run(db_->append_log(edit)).ok());

  struct Case {
    const char *what;
    std::function<bool()> op;
  } cases[] = {
      {"a row read by key", [&] { return run(db_->get_document(root)).ok(); }},
      {"a log entry read by key", [&] { return run(db_->get_log_entry(edit.hash)).ok(); }},
      {"a log of several rows", [&] { return run(db_->log_for_root(root)).ok(); }},
      {"a log's tail", [&] { return run(db_->log_tail(root, edit.hash)).ok(); }},
      {"a document query", [&] { return run(db_->query_documents({})).ok(); }},
      {"the last head, cut by a limit", [&] { return run(db_->log_last()).ok(); }},
      {"a batch committed",
       [&] {
         WriteBatch b;
         b.expect_document(root, root).ban_root(hash_of(9));
         return run(db_->write_batch(std::move(b))).ok();
       }},
      {"a batch whose condition stopped it midway",
       [&] {
         WriteBatch b;
         b.ban_root(hash_of(8)).expect_document(root, hash_of(7)).ban_root(hash_of(6));
         auto r = run(db_->write_batch(std::move(b)));
         return !r.ok() && r.error().kind == PersistenceError::Kind::NotFound;
       }},
  };
  PlainDb other(path_);
  sqlite3_busy_timeout(other.raw(), 0);
  for (const Case &c : cases) {
    ASSERT_TRUE(c.op()) << c.what;
    char *err = nullptr;
    const int rc = sqlite3_exec(other.raw(), "BEGIN EXCLUSIVE; COMMIT;", nullptr, nullptr, &err);
    EXPECT_EQ(rc, SQLITE_OK) << c.what << ": " << (err ? err : "");
    sqlite3_free(err);
    if (rc != SQLITE_OK) sqlite3_exec(other.raw(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
  EXPECT_EQ(other.count("SELECT COUNT(*) FROM _ds_bans"), 1);
}

}  // namespace statement_cache_test
