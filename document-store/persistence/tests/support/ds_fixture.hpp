// Shared test scaffolding for "ds.db": a temporary directory, a runtime, the opened storage,
// and a second, plain SQLite connection through which tests plant rows and check results.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "document-store/persistence/sqlite.hpp"
#include "runtime/runtime.hpp"

namespace vorn::testing {

// A fresh directory under the system temp dir, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

// An independent connection to the same file: checks never go through the code under test.
class PlainDb {
 public:
  explicit PlainDb(const std::string &path);
  ~PlainDb();
  void exec(const std::string &sql);
  int64_t count(const std::string &sql);
  // Every row of a query, each column as text ("NULL" for NULL, hex for BLOB).
  std::vector<std::vector<std::string>> rows(const std::string &sql);
  sqlite3 *raw() { return db_; }

 private:
  sqlite3 *db_ = nullptr;
};

Hash hash_of(uint8_t fill);
Document doc_of(CborItem map_item);

class DsTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  template <class T>
  T run(rt::Task<T> t) {
    return runtime_->block_on(std::move(t));
  }
  PlainDb &plain();

  TempDir dir_;
  std::string path_;
  std::unique_ptr<rt::Runtime> runtime_;
  std::shared_ptr<SqlitePersistence> db_;

 private:
  std::unique_ptr<PlainDb> plain_;
};

}  // namespace vorn::testing
