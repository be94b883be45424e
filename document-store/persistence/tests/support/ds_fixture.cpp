// Temporary directories, the plain checking connection and the fixture that opens "ds.db".
#include "document-store/persistence/tests/support/ds_fixture.hpp"

#include <cstdlib>
#include <filesystem>

namespace vorn::testing {

TempDir::TempDir() {
  // mkdtemp replaces the trailing X's in this buffer with a unique suffix, so the string must be
  // writable and the path is taken from it only after the call.
  std::string tmpl = (std::filesystem::temp_directory_path() / "vorn-ds-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // With an error_code, remove_all reports a failed removal there instead of throwing out of the
  // destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

PlainDb::PlainDb(const std::string &path) {
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
    throw std::runtime_error("plain open failed");
  // A statement that meets another connection's lock retries for up to five seconds before it
  // fails as busy.
  sqlite3_busy_timeout(db_, 5000);
}

PlainDb::~PlainDb() { sqlite3_close_v2(db_); }

// A failed statement marks the test as failed but does not stop it; the caller gets no result to
// check.
void PlainDb::exec(const std::string &sql) {
  char *err = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string m = err ? err : "?";
    sqlite3_free(err);
    ADD_FAILURE() << "plain exec failed: " << m << " in " << sql;
  }
}

// Turns each value into text: NULL becomes "NULL", a blob its hex digits, anything else SQLite's
// own text form, so the integer 3 comes back as "3". If the statement can't be prepared, the test
// fails and the result is empty.
std::vector<std::vector<std::string>> PlainDb::rows(const std::string &sql) {
  std::vector<std::vector<std::string>> out;
  sqlite3_stmt *st = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "plain prepare failed: " << sqlite3_errmsg(db_) << " in " << sql;
    return out;
  }
  while (sqlite3_step(st) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      switch (sqlite3_column_type(st, i)) {
        case SQLITE_NULL: row.push_back("NULL"); break;
        case SQLITE_BLOB: {
          auto *p = static_cast<const uint8_t *>(sqlite3_column_blob(st, i));
          int n = sqlite3_column_bytes(st, i);
          row.push_back(to_hex(ByteView(p, static_cast<size_t>(n))));
          break;
        }
        default: row.push_back(reinterpret_cast<const char *>(sqlite3_column_text(st, i)));
      }
    }
    out.push_back(std::move(row));
  }
  sqlite3_finalize(st);
  return out;
}

int64_t PlainDb::count(const std::string &sql) {
  auto r = rows(sql);
  if (r.size() != 1 || r[0].size() != 1) {
    ADD_FAILURE() << "not a single value: " << sql;
    return -1;
  }
  return std::stoll(r[0][0]);
}

// Repeats one byte through the whole hash, so hash_of(2) is 0202... in hex and differs from
// hash_of(1) everywhere.
Hash hash_of(uint8_t fill) {
  Hash h;
  h.bytes.fill(fill);
  return h;
}

Document doc_of(CborItem map_item) {
  auto d = Document::from_item(std::move(map_item));
  if (!d) throw std::runtime_error("not a map");
  return std::move(*d);
}

void DsTest::SetUp() {
  path_ = dir_.path() + "/ds.db";
  runtime_ = std::make_unique<rt::Runtime>(rt::Runtime::Options{2, 64, std::chrono::milliseconds(2000)});
  auto opened = run(SqlitePersistence::open(path_));
  // A fatal failure here makes gtest skip the test body, so no test runs with db_ unset.
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  db_ = std::move(*opened);
}

void DsTest::TearDown() {
  // Both connections are let go before the runtime, and before dir_ removes the file when the
  // fixture is destroyed.
  db_.reset();
  plain_.reset();
  runtime_.reset();
}

PlainDb &DsTest::plain() {
  // Opened on first use and kept until TearDown; path_ must already be set by SetUp.
  if (!plain_) plain_ = std::make_unique<PlainDb>(path_);
  return *plain_;
}

}  // namespace vorn::testing
