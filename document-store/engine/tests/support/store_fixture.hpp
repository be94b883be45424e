// A document store over real "ds.db" and "rendered.db" files in a fresh temporary directory,
// with a second, raw SQLite connection for reading back what the store wrote.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "document-store/engine/store.hpp"
#include "document-store/engine/tests/support/test_signer.hpp"
#include "document-store/persistence/render_sqlite.hpp"
#include "document-store/persistence/sqlite.hpp"

namespace vorn::testing {

inline CborItem T(const std::string &s) { return CborItem::text(s); }
inline CborItem B(const Bytes &b) { return CborItem::bytes(b); }
inline CborItem I(int64_t v) { return CborItem::integer(v); }
inline CborItem A(CborArray a) { return CborItem::array(std::move(a)); }
inline CborItem M(std::vector<std::pair<std::string, CborItem>> e) { return cbor_text_map(std::move(e)); }
inline Document D(std::vector<std::pair<std::string, CborItem>> e) {
  return Document(cbor_text_map(std::move(e)).as_map());
}

inline FieldEntry field(FieldSpec spec, bool required = false) { return FieldEntry{std::move(spec), required}; }

// A "note" whose one required field is a title of at most 20 characters.
inline TypeSchema note_schema() {
  TypeSchema s;
  s.name = "note";
  s.fields["title"] = field(FieldSpec::string(std::nullopt, 20), true);
  return s;
}

// One value read back by raw SQL: NULL, integer, text or blob.
struct Cell {
  int type = SQLITE_NULL;
  int64_t i = 0;
  std::string s;
  Bytes b;
};
using SqlRow = std::vector<Cell>;

inline std::vector<SqlRow> sql_rows(const std::string &path, const std::string &sql, const Bytes *bind = nullptr) {
  sqlite3 *db = nullptr;
  std::vector<SqlRow> out;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "open " << path;
    sqlite3_close(db);
    return out;
  }
  // A store's background mark may be writing the file just then.
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt *st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
    sqlite3_close(db);
    return out;
  }
  if (bind) sqlite3_bind_blob(st, 1, bind->data(), static_cast<int>(bind->size()), SQLITE_TRANSIENT);
  while (sqlite3_step(st) == SQLITE_ROW) {
    SqlRow row;
    for (int c = 0; c < sqlite3_column_count(st); ++c) {
      Cell cell;
      cell.type = sqlite3_column_type(st, c);
      if (cell.type == SQLITE_INTEGER) cell.i = sqlite3_column_int64(st, c);
      if (cell.type == SQLITE_TEXT)
        cell.s = reinterpret_cast<const char *>(sqlite3_column_text(st, c));
      if (cell.type == SQLITE_BLOB) {
        auto *p = static_cast<const uint8_t *>(sqlite3_column_blob(st, c));
        cell.b.assign(p, p + sqlite3_column_bytes(st, c));
      }
      row.push_back(std::move(cell));
    }
    out.push_back(std::move(row));
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

// Rows as sorted text, JSON cells with their keys in one order and the "signed" entry of
// documents left out (a store keeps its own documents' signatures in them, a store that took
// them in keeps them beside them).
inline std::vector<std::string> rows_text(const std::string &path, const std::string &sql,
                                          const Bytes *bind = nullptr) {
  std::vector<std::string> out;
  for (const auto &row : sql_rows(path, sql, bind)) {
    std::string line;
    for (const auto &c : row) {
      if (c.type == SQLITE_INTEGER) line += std::to_string(c.i);
      if (c.type == SQLITE_BLOB) line += to_hex(ByteView(c.b.data(), c.b.size()));
      if (c.type == SQLITE_TEXT) {
        auto j = nlohmann::json::parse(c.s, nullptr, false);
        if (j.is_object()) j.erase("signed");
        line += j.is_discarded() ? c.s : j.dump();
      }
      line += "|";
    }
    out.push_back(line);
  }
  std::sort(out.begin(), out.end());
  return out;
}

inline void sql_exec(const std::string &path, const std::string &sql) {
  sqlite3 *db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char *err = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(db);
}

// What a refusal table expects of one error: its kind, its display text (a trailing '*'
// matches any rest) and, when listed, the schema violations it carries.
struct ExpectedError {
  StoreError::Kind kind;
  std::string text;
  std::vector<SchemaValidationError> schema = {};
};

// A trailing '*' in `want` matches any rest.
inline void expect_text(const std::string &got, const std::string &want, const std::string &name) {
  if (!want.empty() && want.back() == '*')
    EXPECT_EQ(got.substr(0, want.size() - 1), want.substr(0, want.size() - 1)) << name << ": " << got;
  else
    EXPECT_EQ(got, want) << name;
}

// What became of an offered change: "Applied", "Duplicate", "Rejected: <reason>" or
// "error: <display text>".
inline std::string describe(const Result<InjectOutcome, StoreError> &r) {
  if (!r) return "error: " + r.error().to_string();
  switch (r->kind) {
    case InjectOutcome::Kind::Applied: return r->reason.empty() ? "Applied" : "Inert: " + r->reason;
    case InjectOutcome::Kind::Duplicate: return "Duplicate";
    case InjectOutcome::Kind::Rejected: return "Rejected: " + r->reason;
    case InjectOutcome::Kind::Waiting: return "Waiting: " + r->reason;
  }
  return "?";
}

inline void expect_error(const StoreError &got, const ExpectedError &want, const std::string &name) {
  const std::string text = got.to_string();
  EXPECT_EQ(got.kind(), want.kind) << name << ": " << text;
  if (!want.text.empty() && want.text.back() == '*') {
    const size_t n = want.text.size() - 1;
    EXPECT_EQ(text.substr(0, n), want.text.substr(0, n)) << name << ": " << text;
  } else {
    EXPECT_EQ(text, want.text) << name;
  }
  if (!want.schema.empty() && got.kind() == StoreError::Kind::SchemaValidation) {
    EXPECT_EQ(got.schema_errors(), want.schema) << name;
  }
}

class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vorn-store-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    ds_path_ = dir_ + "/ds.db";
    rendered_path_ = dir_ + "/rendered.db";
    prepare_rendered();
    auto opened = rt::block_on(SqlitePersistence::open(ds_path_));
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    db_ = *opened;
    auto rendered = rt::block_on(open_render_db(rendered_path_));
    ASSERT_TRUE(rendered.ok()) << rendered.error();
    render_db_ = rendered->db;
    store_.emplace(DocumentStore::create(db_));
    store_->set_render_handler(rendered->renderer);
  }
  void TearDown() override {
    store_.reset();
    db_.reset();
    render_db_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Runs before either database is opened.
  virtual void prepare_rendered() {}

  // The store again, over `storage` (a wrapper of db_), with a renderer on the same files.
  void use_persistence(std::shared_ptr<Persistence> storage) {
    store_.emplace(DocumentStore::create(std::move(storage)));
    auto opened = rt::block_on(open_render_db(rendered_path_));
    ASSERT_TRUE(opened.ok()) << opened.error();
    store_->set_render_handler(opened->renderer);
  }

  DocumentStore &store() { return *store_; }

  Result<Hash, StoreError> create(Document doc, const std::string &type, Bytes luid = Bytes(32, 0x4c)) {
    return rt::block_on(store_->create_document(std::move(doc), type, std::move(luid)));
  }

  std::vector<SqlRow> ds(const std::string &sql, const Bytes *bind = nullptr) { return sql_rows(ds_path_, sql, bind); }
  std::vector<SqlRow> rendered(const std::string &sql, const Bytes *bind = nullptr) {
    return sql_rows(rendered_path_, sql, bind);
  }
  int64_t count(const std::string &table) { return ds("SELECT COUNT(*) FROM " + table)[0][0].i; }
  int64_t rendered_count(const std::string &table) {
    return rendered("SELECT COUNT(*) FROM " + table)[0][0].i;
  }

  // Row counts of every "ds.db" table and every rendered table that exists.
  std::map<std::string, int64_t> all_counts() {
    std::map<std::string, int64_t> out;
    for (const char *t : {"_ds_documents", "_ds_log", "_ds_trash", "_ds_bans"}) out[t] = count(t);
    for (const auto &row : rendered("SELECT name FROM sqlite_master WHERE type = 'table'"))
      out["rendered." + row[0].s] = rendered_count(row[0].s);
    return out;
  }

  std::vector<LogEntry> log_for(const Hash &root) {
    auto r = rt::block_on(db_->log_for_root(root));
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : std::vector<LogEntry>{};
  }
  std::optional<StoredDocument> row(const Hash &h) {
    auto r = rt::block_on(db_->get_document(h));
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : std::nullopt;
  }

  std::string dir_, ds_path_, rendered_path_;
  std::shared_ptr<SqlitePersistence> db_;
  std::shared_ptr<RenderDb> render_db_;
  std::optional<DocumentStore> store_;
};

}  // namespace vorn::testing
