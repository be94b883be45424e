// SqliteRenderer: table creation on first use with a check of who owns each table name, and
// the statements of the four render operations, a batch run in one transaction on the blocking pool.
#include "document-store/persistence/render_sqlite.hpp"

#include <cstring>
#include <optional>
#include <set>
#include <limits>
#include <map>
#include <mutex>
#include <vector>

#include "document-store/model/json.hpp"
#include "document-store/persistence/sqlite_stmt.hpp"

namespace vorn {

namespace {

// ---- table names and their owners --------------------------------------------------------------

std::string sql_ident(const std::string &sanitized) { return "\"" + sanitized + "\""; }

std::string folded(const std::string &sanitized) {
  std::string out = sanitized;
  for (char &c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

const char *kind_word(SqliteRenderer::TableKind k) { return k == SqliteRenderer::TableKind::Doc ? "doc" : "temporal"; }

std::string describe(const SqliteRenderer::Owner &o) {
  return std::string(o.kind == SqliteRenderer::TableKind::Doc ? "type \"" : "temporal table \"") + o.name + "\"";
}

// The owner rides in a comment of the CREATE text, which SQLite keeps in sqlite_master, so a
// later process still knows whom a table was made for. The name is hex: it may hold anything.
constexpr const char *kOwnerMark = "-- owner ";

std::string owner_comment(const SqliteRenderer::Owner &o) {
  return std::string(kOwnerMark) + kind_word(o.kind) + " " +
         to_hex(ByteView(reinterpret_cast<const uint8_t *>(o.name.data()), o.name.size())) + "\n";
}

std::optional<SqliteRenderer::Owner> parse_owner(const std::string &sql) {
  size_t at = sql.find(kOwnerMark);
  if (at == std::string::npos) return std::nullopt;
  at += std::strlen(kOwnerMark);
  size_t sp = sql.find(' ', at);
  if (sp == std::string::npos) return std::nullopt;
  std::string kind = sql.substr(at, sp - at);
  SqliteRenderer::Owner o;
  if (kind == "doc") o.kind = SqliteRenderer::TableKind::Doc;
  else if (kind == "temporal") o.kind = SqliteRenderer::TableKind::Temporal;
  else return std::nullopt;
  size_t end = sql.find('\n', sp + 1);
  std::string hex = sql.substr(sp + 1, end == std::string::npos ? std::string::npos : end - sp - 1);
  if (hex.size() % 2 != 0) return std::nullopt;
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = nib(hex[i]), lo = nib(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    o.name.push_back(static_cast<char>(hi * 16 + lo));
  }
  return o;
}

std::string table_ddl(const std::string &table, const SqliteRenderer::Owner &o) {
  const std::string q = sql_ident(table);
  if (o.kind == SqliteRenderer::TableKind::Doc)
    return "CREATE TABLE IF NOT EXISTS " + q + " ( " + owner_comment(o) +
           "  hash      BLOB PRIMARY KEY,\n"
           "  uid       BLOB,\n"
           "  luid      BLOB,\n"
           "  parent    BLOB,\n"
           "  createdAt INTEGER,\n"
           "  updatedAt INTEGER,\n"
           "  content   TEXT NOT NULL\n"
           ");";
  return "CREATE TABLE IF NOT EXISTS " + q + " ( " + owner_comment(o) +
         "  doc_hash   BLOB    NOT NULL,\n"
         "  key        TEXT    NOT NULL,\n"
         "  added_at   INTEGER NOT NULL,\n"
         "  added_by   BLOB,\n"
         "  removed_at INTEGER,\n"
         "  removed_by BLOB,\n"
         "  row        TEXT    NOT NULL\n"
         ");\n"
         "CREATE INDEX IF NOT EXISTS " + sql_ident("idx_" + table + "_active") + " ON " + q +
         "(doc_hash, key, removed_at);";
}

// Refuses a table that exists under another letter case or was made for another owner, then
// runs the DDL. One unit of work, so no other statement slips between the check and the create.
Result<void, std::string> check_and_create(sqlite3 *db, const std::string &table, const SqliteRenderer::Owner &o) {
  {
    auto st = SqlStatement::prepare(
        db, "SELECT name, sql FROM sqlite_master WHERE type = 'table' AND name = ?1 COLLATE NOCASE");
    if (!st) return fail(std::move(st).error());
    const SqlDatum name_bind[] = {table};
    if (auto b = st->bind_all(name_bind); !b) return b;
    for (;;) {
      auto more = st->step();
      if (!more) return fail(std::move(more).error());
      if (!*more) break;
      const std::string name = st->column_text(0);
      const auto existing = parse_owner(st->column_text(1));
      if (existing && !(*existing == o))
        return fail("table \"" + table + "\" is already used by " + describe(*existing) + ", not by " + describe(o));
      if (name != table)
        return fail("table \"" + table + "\" collides with the existing table \"" + name +
                    "\" (table names ignore letter case)");
    }
  }  // the lookup is finalized before the DDL runs
  return sql_exec_script(db, table_ddl(table, o).c_str());
}

// ---- reading rows -----------------------------------------------------------------------------

SqlDatum bytes_field(const Document &row, std::string_view key) {
  const CborItem *v = get_field(row, key);
  if (v == nullptr || !v->is_bytes()) return SqlDatum();
  return SqlDatum(v->as_bytes());
}

SqlDatum i64_field(const Document &row, std::string_view key) {
  const CborItem *v = get_field(row, key);
  if (v == nullptr || !v->is_integer()) return SqlDatum();
  const Int128 n = v->as_integer();
  if (n < std::numeric_limits<int64_t>::min() || n > std::numeric_limits<int64_t>::max()) return SqlDatum();
  return SqlDatum(static_cast<int64_t>(n));
}

// What json_extract yields for the key as the inserted row stored it, so the comparison in
// the archive statement meets the same SQL value. Only tags (no JSON form) fail.
Result<SqlDatum, std::string> archive_key_value(const CborItem &key) {
  switch (key.kind()) {
    case CborKind::Bytes: return SqlDatum(to_hex(ByteView(key.as_bytes().data(), key.as_bytes().size())));
    case CborKind::Text: return SqlDatum(key.as_text());
    case CborKind::Integer: {
      const Int128 n = key.as_integer();
      if (n >= std::numeric_limits<int64_t>::min() && n <= std::numeric_limits<int64_t>::max())
        return SqlDatum(static_cast<int64_t>(n));
      return SqlDatum(static_cast<double>(n));  // beyond 64 bits JSON numbers read back as REAL
    }
    case CborKind::Float: {
      const double d = key.as_float();
      if (d != d || d == std::numeric_limits<double>::infinity() || d == -std::numeric_limits<double>::infinity())
        return SqlDatum();  // written as JSON null
      return SqlDatum(d);
    }
    case CborKind::Bool: return SqlDatum(static_cast<int64_t>(key.as_bool() ? 1 : 0));
    case CborKind::Null: return SqlDatum();
    default: {
      auto j = cbor_to_json_text(key);
      if (!j) return fail("encode key: " + j.error().to_string());
      return SqlDatum(std::move(*j));
    }
  }
}

// "$." + the field's label. SQLite compares a path label with an object key as the key is
// spelled in the JSON text, escapes included, so the label is the field as the row's JSON
// spells it. Quoted, the label ends at the first '"'; bare, at "." or "[": a field whose
// spelling holds both kinds has no path at all.
Result<std::string, std::string> key_path(const std::string &key_field) {
  auto quoted = cbor_to_json_text(CborItem::text(key_field));
  if (!quoted) return fail("encode key field: " + quoted.error().to_string());
  const std::string label = quoted->substr(1, quoted->size() - 2);
  if (label.find('"') == std::string::npos) return "$." + *quoted;
  if (label.find_first_of(".[") == std::string::npos) return "$." + label;
  return fail("key field " + *quoted + " cannot be named in a JSON path");
}

std::string sql_text_literal(const std::string &text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  return out + "'";
}

// One operation of a batch as the storage thread runs it: the table it needs, the index an
// archive searches by, and its statement. One without a statement only ensures its table: the
// batch ends there with the failure the caller found after that step.
struct RenderStep {
  std::string table;  // sanitized
  SqliteRenderer::Owner owner;
  // An archive's key index: the table's open rows by document and by the item key at one JSON
  // path. Empty for other operations.
  std::string index;
  std::string index_ddl;
  std::string sql;
  std::vector<SqlDatum> binds;
  const char *prefix = "";
};

const char *create_prefix(SqliteRenderer::TableKind k) {
  return k == SqliteRenderer::TableKind::Doc ? "create doc table: " : "create temporal table: ";
}

std::string used_by(const std::string &table, const SqliteRenderer::Owner &held, const SqliteRenderer::Owner &asked) {
  return create_prefix(asked.kind) +
         ("table \"" + table + "\" is already used by " + describe(held) + ", not by " + describe(asked));
}

}  // namespace

struct SqliteRenderer::Made {
  std::mutex mu;
  // Keyed by the sanitized name in lower case: the tables this process has ensured.
  std::map<std::string, Owner> tables;
  std::set<std::string> key_indexes;
};

namespace {

using Made = SqliteRenderer::Made;

// The steps, in order, in one transaction, so that a batch costs one trip to the connection and
// one commit however many rows it holds. A failed step leaves the ones before it applied: they
// are committed, and done again should SQLite have undone the whole transaction. What the
// transaction made joins `made` only once committed.
class StepRunner {
 public:
  StepRunner(SqlStatementCache &kept, Made &made) : kept_(kept), db_(kept.db()), made_(made) {}
  ~StepRunner() {
    // Only an exception leaves it open; the next batch must find none.
    rollback();
  }

  Result<void, std::string> run(const std::vector<RenderStep> &steps) {
    bool undone = false;
    size_t done = 0;
    auto first = in_transaction(steps, steps.size(), done, undone);
    if (!first && undone) {
      tables_.clear();
      indexes_.clear();
      if (auto redo = in_transaction(steps, done, done, undone); !redo) return redo;
    }
    return first;
  }

 private:
  // Steps [0, upto), committed up to the first failure, which is returned; `done` counts those
  // that succeeded, and `undone` says SQLite rolled the whole transaction back.
  Result<void, std::string> in_transaction(const std::vector<RenderStep> &steps, size_t upto, size_t &done,
                                           bool &undone) {
    undone = false;
    if (upto == 0) return {};
    // Kept prepared, as the statements are: a batch of one row costs little more than the row.
    if (auto b = sql_run(kept_, "BEGIN", {}); !b) return fail("render transaction: " + b.error());
    Result<void, std::string> out;
    size_t ran = 0;
    for (; ran < upto; ++ran)
      if (out = step(steps[ran]); !out) break;
    done = ran;
    if (sqlite3_get_autocommit(db_) != 0) {
      undone = true;
      return out;
    }
    if (auto c = sql_run(kept_, "COMMIT", {}); !c) {
      rollback();
      return fail("render transaction: " + c.error());
    }
    std::lock_guard<std::mutex> l(made_.mu);
    for (auto &[key, owner] : tables_) made_.tables.emplace(key, owner);
    made_.key_indexes.insert(indexes_.begin(), indexes_.end());
    return out;
  }

  void rollback() {
    if (sqlite3_get_autocommit(db_) == 0) (void)sql_exec_script(db_, "ROLLBACK");
  }

  Result<void, std::string> step(const RenderStep &s) {
    if (auto t = ensure(s.table, s.owner); !t) return t;
    if (s.sql.empty()) return {};
    if (!s.index.empty() && indexes_.count(s.index) == 0) {
      bool known;
      {
        std::lock_guard<std::mutex> l(made_.mu);
        known = made_.key_indexes.count(s.index) != 0;
      }
      if (!known) {
        if (auto i = sql_exec_script(db_, s.index_ddl.c_str()); !i) return fail("temporal archive: key index: " + i.error());
        indexes_.insert(s.index);
      }
    }
    if (auto r = sql_run(kept_, s.sql, s.binds); !r) return fail(s.prefix + r.error());
    return {};
  }

  Result<void, std::string> ensure(const std::string &table, const SqliteRenderer::Owner &owner) {
    const std::string key = folded(table);
    const SqliteRenderer::Owner *held = nullptr;
    if (auto it = tables_.find(key); it != tables_.end()) held = &it->second;
    std::optional<SqliteRenderer::Owner> committed;
    if (held == nullptr) {
      std::lock_guard<std::mutex> l(made_.mu);
      if (auto it = made_.tables.find(key); it != made_.tables.end()) committed = it->second;
    }
    if (committed) held = &*committed;
    if (held != nullptr) {
      if (*held == owner) return {};
      return fail(used_by(table, *held, owner));
    }
    if (auto c = check_and_create(db_, table, owner); !c) return fail(create_prefix(owner.kind) + c.error());
    tables_.emplace(key, owner);
    return {};
  }

  SqlStatementCache &kept_;
  sqlite3 *db_;
  Made &made_;
  std::map<std::string, SqliteRenderer::Owner> tables_;  // made by the open transaction
  std::set<std::string> indexes_;
};

// Runs the steps on the blocking pool with the connection held: the batch's one trip.
rt::Task<Result<void, std::string>> run_steps(std::shared_ptr<RenderDb> db, std::shared_ptr<Made> made,
                                              std::vector<RenderStep> steps) {
  if (steps.empty()) co_return Result<void, std::string>();
  auto run = [made = std::move(made), steps = std::move(steps)](SqlStatementCache &kept) {
    return StepRunner(kept, *made).run(steps);
  };
  auto r = co_await RenderDb::run_kept(std::move(db), std::move(run));
  if (!r.ok()) co_return fail(r.error().text());
  co_return std::move(*r);
}

}  // namespace

std::string sanitize_table_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    const bool ascii_alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    out.push_back(ascii_alnum ? static_cast<char>(c) : '_');
    // One "_" per code point: skip the continuation bytes of a multi-byte sequence.
    ++i;
    if (c >= 0x80)
      while (i < name.size() && (static_cast<unsigned char>(name[i]) & 0xC0) == 0x80) ++i;
  }
  return out;
}

rt::Task<Result<RenderedDb, std::string>> open_render_db(std::string path) {
  auto open = [path = std::move(path)]() -> Result<sqlite3 *, std::string> {
    auto opened = sql_open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
    if (!opened) return fail(std::move(opened).error());
    SqlDb db = std::move(*opened);
    auto pragmas = sql_exec_script(db.get(), "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;");
    if (!pragmas) return fail(std::move(pragmas).error());
    return db.release();
  };
  auto r = co_await rt::spawn_blocking(std::move(open));
  if (!r.ok()) co_return fail(r.error().text());
  if (!r->ok()) co_return fail("open rendered db: " + r->error());
  auto db = std::make_shared<RenderDb>(**r);
  auto renderer = std::make_shared<SqliteRenderer>(db);
  co_return RenderedDb{std::move(db), std::move(renderer)};
}

SqliteRenderer::SqliteRenderer(std::shared_ptr<RenderDb> db) : db_(std::move(db)), made_(std::make_shared<Made>()) {}

rt::Task<Result<std::string, std::string>> SqliteRenderer::ensure_table(TableKind kind, std::string name) {
  RenderStep s;
  s.owner = Owner{kind, std::move(name)};
  s.table = sanitize_table_name(s.owner.name);
  if (s.table.empty()) co_return fail(std::string(create_prefix(kind)) + "empty table name");
  std::string table = s.table;
  std::optional<Owner> held;
  {
    std::lock_guard<std::mutex> l(made_->mu);
    if (auto it = made_->tables.find(folded(table)); it != made_->tables.end()) held = it->second;
  }
  if (held) {
    if (*held == s.owner) co_return table;
    co_return fail(used_by(table, *held, s.owner));
  }
  std::vector<RenderStep> one;
  one.push_back(std::move(s));
  if (auto r = co_await run_steps(db_, made_, std::move(one)); !r) co_return fail(std::move(r).error());
  co_return table;
}

rt::Task<Result<void, std::string>> SqliteRenderer::ensure_doc_table(std::string owner_name) {
  auto r = co_await ensure_table(TableKind::Doc, std::move(owner_name));
  if (!r) co_return fail(std::move(r).error());
  co_return Result<void, std::string>();
}

rt::Task<Result<void, std::string>> SqliteRenderer::ensure_temporal_table(std::string owner_name) {
  auto r = co_await ensure_table(TableKind::Temporal, std::move(owner_name));
  if (!r) co_return fail(std::move(r).error());
  co_return Result<void, std::string>();
}

rt::Task<Result<void, std::string>> SqliteRenderer::render(const RenderBatch &batch) {
  // Built here, run in one trip; a failure found while building ends the batch after the steps
  // before it, and after its own table is ensured, as each operation ensures its table first.
  std::vector<RenderStep> steps;
  std::optional<std::string> failed;
  for (const RenderOp &op : batch) {
    RenderStep s;
    auto needs = [&](TableKind kind, const std::string &name) {
      s.owner = Owner{kind, name};
      s.table = sanitize_table_name(name);
      if (s.table.empty()) failed = std::string(create_prefix(kind)) + "empty table name";
      return !failed;
    };
    // Ends the batch after this operation's table.
    auto stop = [&](std::string why) {
      failed = std::move(why);
      s.sql.clear();
      steps.push_back(std::move(s));
    };
    if (const auto *up = std::get_if<render_op::Upsert>(&op)) {
      if (!needs(TableKind::Doc, up->type_name)) break;
      auto content = upsert_content(*up);
      if (!content) {
        stop(std::move(content).error());
        break;
      }
      s.binds = {SqlDatum(up->hash.to_bytes()),   bytes_field(up->row, "uid"),       bytes_field(up->row, "luid"),
                 bytes_field(up->row, "parent"), i64_field(up->row, "createdAt"), i64_field(up->row, "updatedAt"),
                 SqlDatum(std::move(*content))};
      s.sql = "INSERT OR REPLACE INTO " + sql_ident(s.table) +
              "\n  (hash, uid, luid, parent, createdAt, updatedAt, content)"
              "\n  VALUES (?, ?, ?, ?, ?, ?, ?)";
      s.prefix = "upsert: ";
    } else if (const auto *del = std::get_if<render_op::Delete>(&op)) {
      if (!needs(TableKind::Doc, del->type_name)) break;
      s.binds = {SqlDatum(del->hash.to_bytes())};
      s.sql = "DELETE FROM " + sql_ident(s.table) + " WHERE hash = ?";
      s.prefix = "delete: ";
    } else if (const auto *ins = std::get_if<render_op::TemporalInsert>(&op)) {
      if (!needs(TableKind::Temporal, ins->table)) break;
      auto row_text = cbor_to_json_text(ins->row.item());
      if (!row_text) {
        stop("encode temporal row: " + row_text.error().to_string());
        break;
      }
      const CborItem *doc_hash = get_field(ins->row, "docHash");
      if (doc_hash == nullptr || !doc_hash->is_bytes()) {
        stop("temporal row missing docHash");
        break;
      }
      const CborItem *key = get_field(ins->row, "key");
      auto key_text = cbor_to_json_text(key ? *key : CborItem::null());
      if (!key_text) {
        stop("encode temporal key: " + key_text.error().to_string());
        break;
      }
      int64_t added_at = 0;
      if (const CborItem *a = get_field(ins->row, "addedAt");
          a != nullptr && a->is_integer() && a->as_integer() >= 0 &&
          a->as_integer() <= static_cast<Int128>(std::numeric_limits<uint64_t>::max()))
        added_at = static_cast<int64_t>(static_cast<uint64_t>(a->as_integer()));
      s.binds = {SqlDatum(doc_hash->as_bytes()), SqlDatum(std::move(*key_text)), SqlDatum(added_at),
                 bytes_field(ins->row, "addedBy"), SqlDatum(std::move(*row_text))};
      s.sql = "INSERT INTO " + sql_ident(s.table) + "\n  (doc_hash, key, added_at, added_by, row)\n  VALUES (?, ?, ?, ?, ?)";
      s.prefix = "temporal insert: ";
    } else {
      const auto &ar = std::get<render_op::TemporalArchive>(op);
      if (!needs(TableKind::Temporal, ar.table)) break;
      auto path = key_path(ar.key_field);
      if (!path) {
        stop("temporal archive: " + std::move(path).error());
        break;
      }
      if (ar.key.is_bytes()) *path += ".__buf";
      auto value = archive_key_value(ar.key);
      if (!value) {
        stop(std::move(value).error());
        break;
      }
      // The path is written into the statement, not bound, so that the key index, made for
      // that same expression, can serve it: an archive then costs the same however many
      // items and closed rows the document has.
      const std::string lit = sql_text_literal(*path);
      s.index = "idx_" + s.table + "_key_" + to_hex(ByteView(reinterpret_cast<const uint8_t *>(path->data()), path->size()));
      s.index_ddl = "CREATE INDEX IF NOT EXISTS " + sql_ident(s.index) + " ON " + sql_ident(s.table) +
                    "(doc_hash, json_extract(row, " + lit + ")) WHERE removed_at IS NULL;";
      // json_extract yields NULL both for a JSON null and for a row without the entry (a row
      // of another field sharing the table); only json_type tells them apart.
      const bool null_key = std::holds_alternative<std::monostate>(*value);
      s.binds = {SqlDatum(ar.removed_at), ar.removed_by ? SqlDatum(*ar.removed_by) : SqlDatum(),
                 SqlDatum(ar.doc_hash.to_bytes())};
      if (!null_key) s.binds.push_back(std::move(*value));
      s.sql = "UPDATE " + sql_ident(s.table) +
              "\n  SET removed_at = ?1, removed_by = ?2"
              "\n  WHERE doc_hash = ?3"
              "\n  AND removed_at IS NULL"
              "\n  AND json_extract(row, " + lit + ")" +
              (null_key ? " IS NULL AND json_type(row, " + lit + ") = 'null'" : " = ?4");
      s.prefix = "temporal archive: ";
    }
    steps.push_back(std::move(s));
  }
  if (auto r = co_await run_steps(db_, made_, std::move(steps)); !r) co_return r;
  if (failed) co_return fail(std::move(*failed));
  co_return Result<void, std::string>();
}

rt::Task<Result<std::optional<bool>, std::string>> SqliteRenderer::holds_row(render_op::Upsert row,
                                                                              std::vector<std::string> ignored) {
  using Held = std::optional<bool>;
  auto table = co_await ensure_table(TableKind::Doc, row.type_name);
  if (!table) co_return fail(std::move(table).error());
  auto content = upsert_content(row);
  if (!content) co_return fail(std::move(content).error());
  // Both sides through the same json_remove, so the comparison is of content, not spelling.
  std::string paths;
  for (const std::string &key : ignored) paths += ", " + sql_text_literal("$.\"" + key + "\"");
  std::string sql = "SELECT json_remove(content" + paths + ") = json_remove(?" + paths + ") FROM " +
                    sql_ident(*table) + " WHERE hash = ?";
  auto read = [sql = std::move(sql), text = std::move(*content), key = row.hash.to_bytes()](
                  sqlite3 *c) -> Result<Held, std::string> {
    auto st = SqlStatement::prepare(c, sql);
    if (!st) return fail(std::move(st).error());
    const SqlDatum binds[] = {SqlDatum(text), SqlDatum(key)};
    if (auto b = st->bind_all(binds); !b) return fail(std::move(b).error());
    auto found = st->step();
    if (!found) return fail(std::move(found).error());
    if (!*found) return Held();
    return Held(st->column_text(0) == "1");
  };
  auto r = co_await RenderDb::run(db_, std::move(read));
  if (!r.ok()) co_return fail(r.error().text());
  co_return std::move(*r);
}

rt::Task<Result<std::vector<Hash>, std::string>> SqliteRenderer::rendered_roots(std::string type_name) {
  auto table = co_await ensure_table(TableKind::Doc, std::move(type_name));
  if (!table) co_return fail(std::move(table).error());
  auto read = [sql = "SELECT hash FROM " + sql_ident(*table)](sqlite3 *c) -> Result<std::vector<Hash>, std::string> {
    auto st = SqlStatement::prepare(c, sql);
    if (!st) return fail(std::move(st).error());
    const SqlCol blob[] = {SqlCol::Blob};
    auto rows = st->read_rows(blob);
    if (!rows) return fail(std::move(rows).error());
    std::vector<Hash> out;
    for (const auto &row : *rows)
      if (auto h = Hash::from_bytes(std::get<Bytes>(row[0]))) out.push_back(*h);
    return out;
  };
  auto r = co_await RenderDb::run(db_, std::move(read));
  if (!r.ok()) co_return fail(r.error().text());
  co_return std::move(*r);
}

rt::Task<Result<std::vector<std::string>, std::string>> SqliteRenderer::rendered_types() {
  auto read = [](sqlite3 *c) -> Result<std::vector<std::string>, std::string> {
    const SqlCol text[] = {SqlCol::Text};
    auto rows = sql_query(c, "SELECT sql FROM sqlite_master WHERE type = 'table' AND sql IS NOT NULL", {}, text);
    if (!rows) return fail("rendered types: " + rows.error());
    std::vector<std::string> out;
    for (const auto &row : *rows)
      if (auto owner = parse_owner(std::get<std::string>(row[0])); owner && owner->kind == TableKind::Doc)
        out.push_back(std::move(owner->name));
    return out;
  };
  auto r = co_await RenderDb::run(db_, std::move(read));
  if (!r.ok()) co_return fail(r.error().text());
  co_return std::move(*r);
}

rt::Task<Result<std::optional<RenderMark>, std::string>> SqliteRenderer::render_mark() {
  using Out = Result<std::optional<RenderMark>, std::string>;
  auto read = [](sqlite3 *c) -> Out {
    // A file that never kept a mark has no table: that is no mark, not a failure.
    const SqlCol one[] = {SqlCol::Int};
    auto exists = sql_query(c, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'render-mark'", {},
                            one);
    if (!exists) return fail("render mark: " + exists.error());
    if (exists->empty() || std::get<int64_t>((*exists)[0][0]) == 0) return std::optional<RenderMark>();
    const SqlCol cols[] = {SqlCol::Int, SqlCol::BlobOrNull};
    auto rows = sql_query(c, "SELECT received_at, entry FROM \"render-mark\" WHERE id = 0", {}, cols);
    if (!rows) return fail("render mark: " + rows.error());
    if (rows->empty()) return std::optional<RenderMark>();
    RenderMark mark{std::get<int64_t>((*rows)[0][0]), std::nullopt};
    if (const Bytes *b = std::get_if<Bytes>(&(*rows)[0][1])) {
      // A mark that does not read is no mark: the start then checks every document.
      auto h = Hash::from_bytes(ByteView(b->data(), b->size()));
      if (!h) return std::optional<RenderMark>();
      mark.entry = *h;
    }
    return std::optional<RenderMark>(mark);
  };
  auto r = co_await RenderDb::run(db_, std::move(read));
  if (!r.ok()) co_return fail(r.error().text());
  co_return std::move(*r);
}

rt::Task<Result<void, std::string>> SqliteRenderer::keep_render_mark(RenderMark mark) {
  auto write = [mark](sqlite3 *c) -> Result<void, std::string> {
    auto made = sql_exec_script(c,
                                "CREATE TABLE IF NOT EXISTS \"render-mark\" (id INTEGER PRIMARY KEY CHECK (id = 0), "
                                "received_at INTEGER NOT NULL, entry BLOB)");
    if (!made) return fail("render mark: " + made.error());
    const SqlDatum binds[] = {SqlDatum(mark.received_at), mark.entry ? SqlDatum(mark.entry->to_bytes()) : SqlDatum()};
    auto put = sql_run(c, "INSERT OR REPLACE INTO \"render-mark\" (id, received_at, entry) VALUES (0, ?1, ?2)", binds);
    if (!put) return fail("render mark: " + put.error());
    return {};
  };
  auto r = co_await RenderDb::run(db_, std::move(write));
  if (!r.ok()) co_return fail(r.error().text());
  co_return std::move(*r);
}

}  // namespace vorn
