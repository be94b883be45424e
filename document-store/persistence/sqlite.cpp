// SqlitePersistence: statements, bound values and row decoding for "ds.db". Values are
// converted before a unit of work and rows decoded after it, so the mutex covers SQLite alone.
#include "document-store/persistence/sqlite.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <unordered_set>

#include "document-store/model/json.hpp"
#include "document-store/persistence/query.hpp"
#include "document-store/persistence/sqlite_stmt.hpp"
#include "runtime/async_mutex.hpp"

namespace vorn {

// Keeps documents, their change log, a trash and a ban list in one SQLite file, reached through a
// single connection. Single operations send one statement through run_unit to the blocking pool
// and decode the returned rows in the calling task. Document queries and read batches decode on
// the pool thread instead, after giving the mutex back. Writes all become a Statement in
// prepare_write, run alone by run_write or together in one transaction by write_batch. The schema
// script runs at every open before other statements, so whatever is added to it must tolerate
// objects that already exist.
const char *const DS_DB_SCHEMA =
    "CREATE TABLE IF NOT EXISTS _ds_documents (hash BLOB PRIMARY KEY, doc TEXT NOT NULL, luid BLOB NOT NULL, "
    "prev_edit BLOB);"
    "CREATE INDEX IF NOT EXISTS idx_documents_type ON _ds_documents (json_extract(doc, '$._type'));"
    "CREATE INDEX IF NOT EXISTS idx_documents_parent ON _ds_documents (json_extract(doc, '$.parent.__buf'));"
    "CREATE TABLE IF NOT EXISTS _ds_log (hash BLOB PRIMARY KEY, prev BLOB, root BLOB NOT NULL, doc_type TEXT, "
    "time INTEGER NOT NULL, received_at INTEGER NOT NULL, cbor BLOB NOT NULL, signed BLOB);"
    "CREATE INDEX IF NOT EXISTS idx_log_root_time ON _ds_log (root, time);"
    "CREATE INDEX IF NOT EXISTS idx_log_root_received ON _ds_log (root, received_at);"
    // Whether a logged change continues another: without it, every change taken in read its
    // document's whole log. A file from before it gets it at its next open.
    "CREATE INDEX IF NOT EXISTS idx_log_root_prev ON _ds_log (root, prev);"
    "CREATE INDEX IF NOT EXISTS idx_log_received ON _ds_log (received_at);"
    "CREATE TABLE IF NOT EXISTS _ds_trash (root BLOB PRIMARY KEY, doc TEXT NOT NULL, luid BLOB NOT NULL, "
    "prev_edit BLOB, doc_type TEXT, deleted_by BLOB NOT NULL, deleted_at INTEGER NOT NULL, grp BLOB NOT NULL);"
    "CREATE INDEX IF NOT EXISTS idx_trash_group ON _ds_trash (grp);"
    // A parent's change is followed by its children in the trash too. A file from before it
    // gets it at its next open.
    "CREATE INDEX IF NOT EXISTS idx_trash_parent ON _ds_trash (json_extract(doc, '$.parent.__buf'));"
    "CREATE TABLE IF NOT EXISTS _ds_bans (root BLOB PRIMARY KEY);";

// Without a FROM of its own this yields one row whatever the log holds. MAX over no entries is
// NULL, so the first column is null for a root with no log, while EXISTS is 0 or 1. The (root,
// time) and (root, prev) indexes let both halves be answered without reading the whole log of the
// root.
const char *const DS_LOG_TAIL_SQL =
    "SELECT (SELECT MAX(time) FROM _ds_log WHERE root = ?1), "
    "EXISTS (SELECT 1 FROM _ds_log WHERE root = ?1 AND prev = ?2)";

// Held by shared_ptr, and each job on the blocking pool carries its own copy, so the connection
// stays open until the last running job is done, even if the SqlitePersistence that started it is
// gone by then.
struct SqlitePersistence::Shared {
  // Takes over the raw handle: db closes it, while the statement cache only borrows it.
  explicit Shared(sqlite3 *d) : db(d), statements(d) {}
  rt::AsyncMutex mu;
  // Members are destroyed in reverse order of declaration, so this one has to stay above the
  // cache.
  SqlDb db;  // closed after the statements below are finalized
  // Used only with `mu` held, so one thread at a time.
  SqlStatementCache statements;
};

namespace {

using Row = SqlRow;
using Rows = SqlRows;

// One write or condition, ready to run. The SQL is a bare pointer that nothing here copies, and it
// is read later on another thread, so it must be a string literal or something that lives as long.
struct Statement {
  const char *sql;
  // In the order of the statement's ?1, ?2 and so on.
  std::vector<SqlDatum> binds;
  // A condition of the batch: whether the query must yield a row or none, and the hash its
  // failure names.
  enum class Check : uint8_t { None, Row, NoRow } check = Check::None;
  // Read only when a check fails; plain writes leave it at its default.
  Hash subject{};
};

// ---- on the calling task ----------------------------------------------------------------------

PersistenceError backend(std::string m) { return PersistenceError::backend(std::move(m)); }

// One statement as one unit of work: clone the handle, run it on the blocking pool.
rt::Task<PersistResult<Rows>> run_unit(std::shared_ptr<SqlitePersistence::Shared> sh, std::string sql,
                                       std::vector<SqlDatum> binds, std::vector<SqlCol> cols) {
  // The job owns everything it touches, because it runs on another thread while the calling
  // coroutine is suspended. The guard outlives the sql_query call, so the cached statement is not
  // used by a second thread while rows are being copied out.
  auto query = [sh = std::move(sh), sql = std::move(sql), binds = std::move(binds), cols = std::move(cols)]() {
    auto g = sh->mu.lock_blocking();
    return sql_query(sh->statements, sql, binds, cols);
  };
  // Only the pool thread blocks on the mutex and on the disk; the task itself is suspended until
  // the rows are there.
  auto r = co_await rt::spawn_blocking(std::move(query));
  // Two layers of failure: the outer result is the pool's, such as an exception thrown by the job,
  // and the inner one is SQLite's. Only the inner one gets the "sqlite: " prefix.
  if (!r.ok()) co_return fail(backend(r.error().text()));
  if (!r->ok()) co_return fail(backend("sqlite: " + r->error()));
  co_return std::move(**r);
}

// These accessors throw std::bad_variant_access when the cell holds another kind, so the index
// must fit the column list the row was read with, and a nullable column has to pass is_null first.
// blob and text return references so that decoders can move the content out.
Bytes &blob(Row &row, size_t i) { return std::get<Bytes>(row[i]); }
std::string &text(Row &row, size_t i) { return std::get<std::string>(row[i]); }
int64_t integer(const Row &row, size_t i) { return std::get<int64_t>(row[i]); }
bool is_null(const Row &row, size_t i) { return std::holds_alternative<std::monostate>(row[i]); }

// An absent value is bound as the empty datum, SQL's NULL, which the "IS ?2" and "IS NULL" tests
// of the statements depend on.
SqlDatum opt_hash(const std::optional<Hash> &h) { return h ? SqlDatum(h->to_bytes()) : SqlDatum(); }
SqlDatum opt_text(const std::optional<std::string> &t) { return t ? SqlDatum(*t) : SqlDatum(); }

// The query builder's values, moved over to the statement runner's kind.
std::vector<SqlDatum> to_data(std::vector<SqlValue> values) {
  // The visitor has to turn each alternative of SqlValue into a SqlDatum, so a new alternative
  // without a conversion stops the build here rather than failing at run time.
  std::vector<SqlDatum> out;
  out.reserve(values.size());
  for (auto &v : values) out.push_back(std::visit([](auto &&x) -> SqlDatum { return std::move(x); }, std::move(v)));
  return out;
}

// A blob of the wrong length is an error that reports the length found; it is neither padded nor
// cut to fit.
Result<Hash, PersistenceError> read_hash(ByteView b) {
  auto h = Hash::from_bytes(b);
  if (!h) return fail(backend("hash blob wrong length: " + std::to_string(b.size())));
  return *h;
}

// NULL is a valid absent hash, but a blob that is present and malformed is an error, so a damaged
// link does not pass for the start of a chain.
Result<std::optional<Hash>, PersistenceError> read_opt_hash(const Row &row, size_t i) {
  if (is_null(row, i)) return std::optional<Hash>();
  auto h = read_hash(std::get<Bytes>(row[i]));
  if (!h) return fail(std::move(h).error());
  return std::optional<Hash>(*h);
}

// Stored documents go through the strict conversion: a value whose JSON would read back
// different (a repeated key, NaN, a literal {"__buf": ...} map) is refused, not altered.
Result<std::string, PersistenceError> doc_to_json(const Document &doc) {
  // The text made here is also what the json_extract indexes read. A parent is found under
  // "$.parent.__buf" as hex text, which is why lookups by parent bind to_hex() while lookups by
  // hash or root bind raw bytes.
  auto j = cbor_to_json_text_strict(doc.item());
  if (!j) return fail(backend("doc to json: " + j.error().to_string()));
  return std::move(*j);
}

// `json_prefix` names the failing step: "doc json decode: " for reads by key, "doc: " for
// queries, "trash doc: " for the trash.
Result<Document, PersistenceError> doc_from_json(JsonTextReader &reader, std::string_view json,
                                                 const char *json_prefix, const char *map_prefix) {
  // Two steps that can fail separately: the JSON text becomes a CBOR item, then the item must have
  // the shape of a Document. The reader comes from the caller so that a loop over many rows can
  // use the same one.
  auto item = reader.read(json);
  if (!item) return fail(backend(json_prefix + item.error().to_string()));
  auto doc = Document::from_item(std::move(*item));
  if (!doc) return fail(backend(map_prefix + doc.error().to_string()));
  return std::move(*doc);
}

// Keeps "no signatures recorded" apart from "an empty list": the first is stored as NULL, the
// second as an encoded array of length zero, and decode_signed gives them back as an absent
// optional and an empty vector.
Result<SqlDatum, PersistenceError> encode_signed(const std::optional<std::vector<Signature>> &sigs) {
  if (!sigs) return SqlDatum();
  CborArray arr;
  arr.reserve(sigs->size());
  for (const auto &s : *sigs) arr.push_back(signature_to_cbor(s));
  auto bytes = to_canonical_cbor(CborItem::array(std::move(arr)));
  if (!bytes) return fail(backend("encode signed: " + bytes.error().to_string()));
  return SqlDatum(std::move(*bytes));
}

// Strict about the outer form and lenient inside it. Bytes that do not decode, or an item that is
// not an array, fail the read; elements that are not maps are passed over, as are unknown keys and
// values of the wrong type. The result can therefore be shorter than the stored array.
Result<std::optional<std::vector<Signature>>, PersistenceError> decode_signed(const Row &row, size_t i) {
  using Out = std::optional<std::vector<Signature>>;
  if (is_null(row, i)) return Out();
  const Bytes &b = std::get<Bytes>(row[i]);
  auto item = decode_cbor_prefix(ByteView(b.data(), b.size()), MAX_DECODE_DEPTH);
  if (!item) return fail(backend("decode signed: " + item.error().to_string()));
  if (!item->item.is_array()) return fail(backend("signed not array"));
  std::vector<Signature> out;
  for (const auto &el : item->item.as_array()) {
    if (!el.is_map()) continue;
    Signature s;
    // Cleared so that a stored signature without a text "algo" comes back with an empty one, not
    // with whatever a new Signature starts with.
    s.algo.clear();
    for (const auto &e : el.as_map()) {
      if (!e.key.is_text()) continue;
      const std::string &k = e.key.as_text();
      // Each match overwrites the field, so if a key is repeated the last value of the right type
      // stays.
      if (k == "uid" && e.value.is_bytes()) s.uid = e.value.as_bytes();
      else if (k == "algo" && e.value.is_text()) s.algo = e.value.as_text();
      else if (k == "sign" && e.value.is_bytes()) s.sign = e.value.as_bytes();
      else if (k == "signerId" && e.value.is_bytes()) s.signer_id = e.value.as_bytes();
      else if (k == "claim" && e.value.is_bytes()) s.claim = e.value.as_bytes();
    }
    // A map with none of the known keys is still added, with its fields unset, so signatures keep
    // their relative order.
    out.push_back(std::move(s));
  }
  return Out(std::move(out));
}

// Each list gives the kind and nullability of a SELECT's columns, in the SELECT's order. A column
// added or moved in a statement must change here and in the decoder's indexes at the same time.
const SqlCol kDocCols[] = {SqlCol::Text, SqlCol::Blob, SqlCol::BlobOrNull};
// The three document columns with the hash in front, which is why the batch decoder calls
// decode_stored with its start column at 1 rather than 0.
const SqlCol kQueryCols[] = {SqlCol::Blob, SqlCol::Text, SqlCol::Blob, SqlCol::BlobOrNull};
// Follows kLogSelect column for column; decode_log reads by these positions.
const SqlCol kLogCols[] = {SqlCol::Blob, SqlCol::BlobOrNull, SqlCol::Blob, SqlCol::TextOrNull,
                           SqlCol::Int,  SqlCol::Int,        SqlCol::Blob, SqlCol::BlobOrNull};
// Follows kTrashSelect and the trash children statement, which share decode_trash and so must keep
// the same column order.
const SqlCol kTrashCols[] = {SqlCol::Blob,       SqlCol::Text, SqlCol::Blob, SqlCol::BlobOrNull,
                             SqlCol::TextOrNull, SqlCol::Blob, SqlCol::Int,  SqlCol::Blob};
const SqlCol kOneBlob[] = {SqlCol::Blob};
const SqlCol kOneInt[] = {SqlCol::Int};
// The first is nullable because MAX finds nothing in an empty log.
const SqlCol kTailCols[] = {SqlCol::IntOrNull, SqlCol::Int};

// Makes an owned copy for the job to carry. The length comes from the array's type, so it cannot
// disagree with the list.
template <size_t N>
std::vector<SqlCol> cols(const SqlCol (&c)[N]) {
  return std::vector<SqlCol>(c, c + N);
}

// doc, luid, prev_edit starting at column `at`.
Result<StoredDocument, PersistenceError> decode_stored(Row &row, size_t at, const char *json_prefix,
                                                       const char *map_prefix) {
  // Takes one row on its own, so it makes its own reader. The luid is moved out at the end, which
  // leaves the row spent: a row can be decoded once.
  JsonTextReader reader;
  auto doc = doc_from_json(reader, text(row, at), json_prefix, map_prefix);
  if (!doc) return fail(std::move(doc).error());
  auto prev = read_opt_hash(row, at + 2);
  if (!prev) return fail(std::move(prev).error());
  return StoredDocument{std::move(*doc), std::move(blob(row, at + 1)), *prev};
}

// Everything that can fail is converted first, and the entry is filled afterwards. The change
// itself stays as encoded bytes in cbor and is not parsed here, so a log read does not check its
// content.
Result<LogEntry, PersistenceError> decode_log(Row &row) {
  LogEntry e;
  auto hash = read_hash(blob(row, 0));
  if (!hash) return fail(std::move(hash).error());
  auto prev = read_opt_hash(row, 1);
  if (!prev) return fail(std::move(prev).error());
  auto root = read_hash(blob(row, 2));
  if (!root) return fail(std::move(root).error());
  auto sigs = decode_signed(row, 7);
  if (!sigs) return fail(std::move(sigs).error());
  e.hash = *hash;
  e.prev = *prev;
  e.root = *root;
  if (!is_null(row, 3)) e.doc_type = std::move(text(row, 3));
  e.time = integer(row, 4);
  e.received_at = integer(row, 5);
  e.cbor = std::move(blob(row, 6));
  e.signed_ = std::move(*sigs);
  return e;
}

// Both failing steps carry the same "trash doc: " prefix, so the message does not tell a JSON
// error from a shape error as reads from the documents table do.
Result<TrashEntry, PersistenceError> decode_trash(Row &row) {
  TrashEntry e;
  JsonTextReader reader;
  auto doc = doc_from_json(reader, text(row, 1), "trash doc: ", "trash doc: ");
  if (!doc) return fail(std::move(doc).error());
  auto prev = read_opt_hash(row, 3);
  if (!prev) return fail(std::move(prev).error());
  auto root = read_hash(blob(row, 0));
  if (!root) return fail(std::move(root).error());
  auto grp = read_hash(blob(row, 7));
  if (!grp) return fail(std::move(grp).error());
  e.root = *root;
  e.doc = std::move(*doc);
  e.luid = std::move(blob(row, 2));
  e.prev_edit = *prev;
  if (!is_null(row, 4)) e.doc_type = std::move(text(row, 4));
  e.deleted_by = std::move(blob(row, 5));
  e.deleted_at = integer(row, 6);
  e.grp = *grp;
  return e;
}

// All or nothing: the first row that does not decode fails the whole read, with no partial list.
// The decoder gets each row by mutable reference and may empty it, so the rows are of no use
// afterwards.
template <class T, class F>
Result<std::vector<T>, PersistenceError> decode_all(Rows &rows, F decode) {
  std::vector<T> out;
  out.reserve(rows.size());
  for (auto &row : rows) {
    auto v = decode(row);
    if (!v) return fail(std::move(v).error());
    out.push_back(std::move(*v));
  }
  return out;
}

// The first row decoded, or absent when there is none: reads by key.
template <class T, class F>
Result<std::optional<T>, PersistenceError> decode_first(Rows &rows, F decode) {
  // No row is a successful answer with an absent value, not an error. Rows after the first are
  // ignored; the callers look up by primary key, so there is at most one.
  if (rows.empty()) return std::optional<T>();
  auto v = decode(rows.front());
  if (!v) return fail(std::move(v).error());
  return std::optional<T>(std::move(*v));
}

// The rows of a document query, copied out of SQLite into one buffer while the connection is
// held and decoded once it is free again: a row costs no allocation of its own before decoding.
class QueryRows {
 public:
  // Steps the statement to its end, and must be called with the connection held. The document
  // query has to yield exactly the four columns of kQueryCols, in that order.
  Result<void, std::string> read(SqlStatement &st) {
    for (;;) {
      auto more = st.step();
      if (!more) return fail(std::move(more).error());
      if (!*more) return {};
      Cells row;
      for (int c = 0; c < 4; ++c) {
        // The view points into SQLite's own memory, which is good only until the next step, so
        // keep copies it at once.
        auto v = st.column_view(c, kQueryCols[c]);
        if (!v) return fail(std::move(v).error());
        row.at[c] = keep(*v);
      }
      rows_.push_back(row);
    }
  }

  using Decoded = std::vector<std::pair<Hash, StoredDocument>>;
  // Touches only the copied buffer, never the connection, so it runs without the mutex. One reader
  // serves all rows.
  Result<Decoded, PersistenceError> decode() const {
    Decoded out;
    out.reserve(rows_.size());
    JsonTextReader reader;
    for (const Cells &row : rows_) {
      auto h = read_hash(bytes(row.at[0]));
      if (!h) return fail(std::move(h).error());
      auto doc = doc_from_json(reader, view(row.at[1]), "doc: ", "doc: ");
      if (!doc) return fail(std::move(doc).error());
      std::optional<Hash> prev;
      // The null mark has to be tested before the span is used: bytes() takes the length as it
      // stands, and kNull as a length would reach far past the buffer.
      if (row.at[3].len != kNull) {
        auto p = read_hash(bytes(row.at[3]));
        if (!p) return fail(std::move(p).error());
        prev = *p;
      }
      const ByteView luid = bytes(row.at[2]);
      // Copied rather than moved, since all rows share the one buffer.
      out.emplace_back(*h, StoredDocument{std::move(*doc), Bytes(luid.begin(), luid.end()), prev});
    }
    return out;
  }

 private:
  // A length no real value has, so that an empty blob, with length 0, stays distinct from NULL.
  static constexpr size_t kNull = SIZE_MAX;
  // An offset into buf_ rather than a pointer, because the buffer may move each time it grows.
  // With a 32-byte hash, a 100-byte doc, a 16-byte luid and no prev_edit, the first row's spans
  // are {0, 32}, {32, 100}, {132, 16} and the null mark, and the second row's hash starts at 148.
  struct Span {
    size_t at = 0, len = kNull;
  };
  struct Cells {
    Span at[4];  // hash, doc, luid, prev_edit
  };

  // The offset is the buffer's size before the append. NULL adds nothing to the buffer and gives
  // the default span.
  Span keep(const std::optional<std::string_view> &v) {
    if (!v) return Span{};
    Span s{buf_.size(), v->size()};
    buf_.append(*v);
    return s;
  }
  std::string_view view(Span s) const { return std::string_view(buf_).substr(s.at, s.len); }
  ByteView bytes(Span s) const { return ByteView(reinterpret_cast<const uint8_t *>(buf_.data()) + s.at, s.len); }

  std::string buf_;
  std::vector<Cells> rows_;
};

// Ends in a space, so a clause is appended directly.
const char *const kLogSelect = "SELECT hash, prev, root, doc_type, time, received_at, cbor, signed FROM _ds_log ";
// Has no space at its end, since list_trash runs it as it is; a clause added to it must begin with
// one.
const char *const kTrashSelect =
    "SELECT root, doc, luid, prev_edit, doc_type, deleted_by, deleted_at, grp FROM _ds_trash";

}  // namespace

// The json_extract expression has to stay the same as the one in idx_trash_parent, or SQLite
// cannot use that index and reads the whole trash. ?1 is the parent's hash as hex text, not a
// blob.
const char *const DS_TRASH_CHILDREN_SQL =
    "SELECT root, doc, luid, prev_edit, doc_type, deleted_by, deleted_at, grp FROM _ds_trash "
    "WHERE json_extract(doc, '$.parent.__buf') = ?1";

namespace {

// The statement of one write, its values converted; conversion failures end here.
Result<Statement, PersistenceError> prepare_write(const WriteBatch::Op &op) {
  // One overload for each kind of operation; a kind without one does not compile. Nothing here
  // touches the connection, so a document refused by the JSON conversion fails before any lock is
  // taken.
  struct V {
    Result<Statement, PersistenceError> operator()(const WriteBatch::PutDocument &p) const {
      auto json = doc_to_json(p.record.doc);
      if (!json) return fail(std::move(json).error());
      // An upsert: a second put of the same hash replaces the content of the row that is there.
      return Statement{"INSERT INTO _ds_documents (hash, doc, luid, prev_edit) VALUES (?1, ?2, ?3, ?4) "
                       "ON CONFLICT(hash) DO UPDATE SET doc = excluded.doc, luid = excluded.luid, "
                       "prev_edit = excluded.prev_edit",
                       {p.hash.to_bytes(), std::move(*json), p.record.luid, opt_hash(p.record.prev_edit)}};
    }
    // A hash already in the log is left as it was first stored, receive time included. For a new
    // one with 1000 as the latest receive time in the log, an offered 990 is stored as 1001 and an
    // offered 1500 stays 1500; in an empty log an offered 0 becomes 1.
    Result<Statement, PersistenceError> operator()(const WriteBatch::AppendLog &a) const {
      auto sig = encode_signed(a.entry.signed_);
      if (!sig) return fail(std::move(sig).error());
      const LogEntry &e = a.entry;
      // received_at is raised past the latest in the log inside the writing transaction, so
      // it is unique and rises in commit order: a peer's cursor past one entry never passes an
      // entry committed after it.
      return Statement{"INSERT OR IGNORE INTO _ds_log (hash, prev, root, doc_type, time, received_at, cbor, signed) "
                       "VALUES (?1, ?2, ?3, ?4, ?5, "
                       "MAX(?6, COALESCE((SELECT MAX(received_at) FROM _ds_log), 0) + 1), ?7, ?8)",
                       {e.hash.to_bytes(), opt_hash(e.prev), e.root.to_bytes(), opt_text(e.doc_type), e.time,
                        e.received_at, e.cbor, std::move(*sig)}};
    }
    Result<Statement, PersistenceError> operator()(const WriteBatch::DeleteDocument &d) const {
      // Deleting what is not there succeeds and changes nothing. A batch that needs the row to
      // exist has to put a condition in front.
      return Statement{"DELETE FROM _ds_documents WHERE hash = ?1", {d.hash.to_bytes()}};
    }
    Result<Statement, PersistenceError> operator()(const WriteBatch::PutTrash &p) const {
      auto json = doc_to_json(p.entry.doc);
      if (!json) return fail(std::move(json).error());
      const TrashEntry &e = p.entry;
      return Statement{
          "INSERT INTO _ds_trash (root, doc, luid, prev_edit, doc_type, deleted_by, deleted_at, grp) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT(root) DO UPDATE SET doc = excluded.doc, "
          "luid = excluded.luid, prev_edit = excluded.prev_edit, doc_type = excluded.doc_type, "
          "deleted_by = excluded.deleted_by, deleted_at = excluded.deleted_at, grp = excluded.grp",
          {e.root.to_bytes(), std::move(*json), e.luid, opt_hash(e.prev_edit), opt_text(e.doc_type), e.deleted_by,
           e.deleted_at, e.grp.to_bytes()}};
    }
    Result<Statement, PersistenceError> operator()(const WriteBatch::DeleteTrash &d) const {
      return Statement{"DELETE FROM _ds_trash WHERE root = ?1", {d.root.to_bytes()}};
    }
    Result<Statement, PersistenceError> operator()(const WriteBatch::DeleteLog &d) const {
      // Keyed by root, so the whole history of the document goes, not one entry.
      return Statement{"DELETE FROM _ds_log WHERE root = ?1", {d.root.to_bytes()}};
    }
    Result<Statement, PersistenceError> operator()(const WriteBatch::BanRoot &b) const {
      // Banning a root twice leaves one row and is no error.
      return Statement{"INSERT OR IGNORE INTO _ds_bans (root) VALUES (?1)", {b.root.to_bytes()}};
    }
    Result<Statement, PersistenceError> operator()(const WriteBatch::UnbanRoot &b) const {
      return Statement{"DELETE FROM _ds_bans WHERE root = ?1", {b.root.to_bytes()}};
    }
    Result<Statement, PersistenceError> operator()(const WriteBatch::ExpectDocument &e) const {
      // IS rather than =, because = with a NULL on either side is never true: a document without a
      // previous edit has to match an absent prev_edit. The check fails both when the document is
      // missing and when it has moved on to another edit.
      return Statement{"SELECT 1 FROM _ds_documents WHERE hash = ?1 AND prev_edit IS ?2",
                       {e.hash.to_bytes(), opt_hash(e.prev_edit)}, Statement::Check::Row, e.hash};
    }
    Result<Statement, PersistenceError> operator()(const WriteBatch::ExpectNotTrashed &e) const {
      // Passes when no row comes back: any trash entry for the root, whatever its group, fails the
      // batch.
      return Statement{"SELECT 1 FROM _ds_trash WHERE root = ?1", {e.root.to_bytes()}, Statement::Check::NoRow,
                       e.root};
    }
    Result<Statement, PersistenceError> operator()(const WriteBatch::ExpectTrashed &e) const {
      // The group must match too, so a root that was trashed again under another group does not
      // satisfy the condition.
      return Statement{"SELECT 1 FROM _ds_trash WHERE root = ?1 AND grp = ?2", {e.root.to_bytes(), e.group.to_bytes()},
                       Statement::Check::Row, e.root};
    }
    Result<Statement, PersistenceError> operator()(const WriteBatch::ExpectNoChildren &e) const {
      // The parent query's own expression, so that its index serves.
      return Statement{"SELECT 1 FROM _ds_documents WHERE json_extract(doc, '$.parent.__buf') = ?1 LIMIT 1",
                       {e.root.to_hex()}, Statement::Check::NoRow, e.root};
    }
  };
  return std::visit(V{}, op);
}

// One write outside an explicit transaction, so SQLite commits it by itself. The statement's check
// is not looked at here; conditions take effect only through write_batch.
rt::Task<PersistResult<void>> run_write(std::shared_ptr<SqlitePersistence::Shared> sh, WriteBatch::Op op) {
  auto st = prepare_write(op);
  if (!st) co_return fail(std::move(st).error());
  auto rows = co_await run_unit(std::move(sh), st->sql, std::move(st->binds), {});
  if (!rows) co_return fail(std::move(rows).error());
  co_return PersistResult<void>{};
}

// Ends a transaction left open on any way out, a thrown exception included: an open one would
// swallow every later write of the connection.
struct RollbackUnlessDone {
  // Borrowed from the statement cache; the guard does not close it.
  sqlite3 *db;
  ~RollbackUnlessDone() {
    // Autocommit is off only while a transaction is open. After a COMMIT, or after SQLite has
    // itself rolled back on an error, there is nothing to end and a ROLLBACK would only fail. Its
    // result is dropped because a destructor has nobody to report to.
    if (!sqlite3_get_autocommit(db)) (void)sql_exec_script(db, "ROLLBACK");
  }
};

// One batch between BEGIN IMMEDIATE and COMMIT. A failed condition yields its hash.
Result<std::optional<Hash>, std::string> run_batch(SqlStatementCache &cache, const std::vector<Statement> &stmts) {
  // IMMEDIATE takes the write lock up front, so no statement of the batch can meet a
  // competing writer half-way.
  if (auto b = sql_run(cache, "BEGIN IMMEDIATE", {}); !b) return fail(std::move(b).error());
  // Created only after BEGIN has succeeded. From here each early return undoes the writes made so
  // far.
  RollbackUnlessDone guard{cache.db()};
  static const SqlCol one_int[] = {SqlCol::Int};
  // Runs in batch order inside the transaction, so a condition sees the effects of the writes
  // placed before it. Conditions on the state before the batch belong at its front.
  for (const auto &st : stmts) {
    if (st.check == Statement::Check::None) {
      if (auto r = sql_run(cache, st.sql, st.binds); !r) return fail(std::move(r).error());
      continue;
    }
    auto rows = sql_query(cache, st.sql, st.binds, one_int);
    if (!rows) return fail(std::move(rows).error());
    // True in the two failing cases: Row with an empty result, and NoRow with a result that is not
    // empty. Returning the hash leaves the transaction open, and the guard then rolls it back.
    if (rows->empty() == (st.check == Statement::Check::Row)) return std::optional<Hash>(st.subject);
  }
  // A COMMIT that fails can leave the transaction open; the guard ends it then, so the connection
  // is ready for the next batch.
  if (auto c = sql_run(cache, "COMMIT", {}); !c) return fail(std::move(c).error());
  // Reached only after the commit: an absent hash means that the whole batch is stored.
  return std::optional<Hash>();
}

// NOMUTEX turns off SQLite's own locking of the connection, so the handle relies on Shared::mu
// from then on. Until this returns, no other thread has the handle.
Result<SqlDb, std::string> open_ds_db_with_schema(const std::string &path) {
  auto opened = sql_open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  if (!opened) return fail(std::move(opened).error());
  SqlDb db = std::move(*opened);
  sqlite3_extended_result_codes(db.get(), 1);
  // If another connection to the file holds a lock, a statement waits up to five seconds before it
  // fails as busy. The wait takes place on the pool thread with the mutex held.
  sqlite3_busy_timeout(db.get(), 5000);
  auto schema = sql_exec_script(db.get(), DS_DB_SCHEMA);
  if (!schema) return fail(std::move(schema).error());
  // A store many times the size of SQLite's default page cache (2 MB) misses it on nearly every
  // row it reads, each miss a read out of the file: such a store gets a cache of kCacheBytes,
  // filled only as far as its reads go, so that a read costs about the same at 100k documents as
  // at 1k. A smaller store keeps the default. (A memory map would serve the reads as well, but
  // setting it up and taking it down costs a start more than the reads it saves.)
  constexpr int64_t kLargeStore = 16 << 20, kCacheBytes = 32 << 20;
  const SqlCol one_int[] = {SqlCol::Int};
  // Pages times page size gives the database's size in bytes. It is read after the schema script,
  // so a new file already counts its tables.
  auto size = sql_query(db.get(), "SELECT page_count * page_size FROM pragma_page_count(), pragma_page_size()", {},
                        one_int);
  // The size only tunes the cache, so a failed size query is passed over and the store opens with
  // the default. Failing to set the cache, on the other hand, does fail the open.
  if (size && !size->empty() && std::get<int64_t>((*size)[0][0]) > kLargeStore) {
    const std::string cache = "PRAGMA cache_size = -" + std::to_string(kCacheBytes / 1024);
    if (auto sized = sql_exec_script(db.get(), cache.c_str()); !sized) return fail(std::move(sized).error());
  }
  return db;
}

}  // namespace

rt::Task<PersistResult<std::shared_ptr<SqlitePersistence>>> SqlitePersistence::open(std::string path) {
  auto open = [path = std::move(path)] { return open_ds_db_with_schema(path); };
  auto r = co_await rt::spawn_blocking(std::move(open));
  if (!r.ok()) co_return fail(backend(r.error().text()));
  if (!r->ok()) co_return fail(backend("open: " + r->error()));
  // release() hands the raw handle from the local SqlDb to Shared, so that exactly one of them
  // closes it.
  auto shared = std::make_shared<Shared>((**r).release());
  co_return std::make_shared<SqlitePersistence>(std::move(shared));
}

rt::Task<PersistResult<void>> SqlitePersistence::put_document(Hash hash, StoredDocument record) {
  // Returns the task of run_write without awaiting it. This works because run_write takes the
  // handle and the operation by value, so they live in its own frame and not in this call's. The
  // other single writes do the same.
  return run_write(shared_, WriteBatch::PutDocument{hash, std::move(record)});
}

// An unknown hash gives an absent value; an error means that the read or the decoding failed.
rt::Task<PersistResult<std::optional<StoredDocument>>> SqlitePersistence::get_document(Hash hash) {
  std::vector<SqlDatum> binds{hash.to_bytes()};
  auto rows = co_await run_unit(shared_, "SELECT doc, luid, prev_edit FROM _ds_documents WHERE hash = ?1",
                                std::move(binds), cols(kDocCols));
  if (!rows) co_return fail(std::move(rows).error());
  co_return decode_first<StoredDocument>(
      *rows, [](Row &row) { return decode_stored(row, 0, "doc json decode: ", "doc: "); });
}

// Appending a hash that is already logged also reports success. The receive time stored may be
// later than the one given, and it is not handed back; a caller who needs it has to read the
// entry.
rt::Task<PersistResult<void>> SqlitePersistence::append_log(LogEntry entry) {
  return run_write(shared_, WriteBatch::AppendLog{std::move(entry)});
}

rt::Task<PersistResult<std::optional<LogEntry>>> SqlitePersistence::get_log_entry(Hash hash) {
  std::vector<SqlDatum> binds{hash.to_bytes()};
  auto rows = co_await run_unit(shared_, std::string(kLogSelect) + "WHERE hash = ?1", std::move(binds),
                                cols(kLogCols));
  if (!rows) co_return fail(std::move(rows).error());
  co_return decode_first<LogEntry>(*rows, decode_log);
}

// Oldest change first. Where times are equal, the entry without a prev comes first, so a
// document's first change is ahead of one made in the same instant. The order of other ties is
// left open.
rt::Task<PersistResult<std::vector<LogEntry>>> SqlitePersistence::log_for_root(Hash root) {
  std::vector<SqlDatum> binds{root.to_bytes()};
  auto rows = co_await run_unit(
      shared_,
      std::string(kLogSelect) + "WHERE root = ?1 ORDER BY time ASC, CASE WHEN prev IS NULL THEN 0 ELSE 1 END ASC",
      std::move(binds), cols(kLogCols));
  if (!rows) co_return fail(std::move(rows).error());
  co_return decode_all<LogEntry>(*rows, decode_log);
}

// Tells in one trip when the root's latest change was made and whether some entry of that root
// names `next` as its prev.
rt::Task<PersistResult<LogTail>> SqlitePersistence::log_tail(Hash root, Hash next) {
  std::vector<SqlDatum> binds{root.to_bytes(), next.to_bytes()};
  auto rows = co_await run_unit(shared_, DS_LOG_TAIL_SQL, std::move(binds), cols(kTailCols));
  if (!rows) co_return fail(std::move(rows).error());
  LogTail tail;
  if (rows->empty()) co_return tail;
  // Left at its default when the root has no log, so that no made-up time is reported.
  if (!is_null(rows->front(), 0)) tail.latest = integer(rows->front(), 0);
  tail.continued = integer(rows->front(), 1) != 0;
  co_return tail;
}

rt::Task<PersistResult<size_t>> SqlitePersistence::log_count(Hash root) {
  std::vector<SqlDatum> binds{root.to_bytes()};
  static const SqlCol one_int[] = {SqlCol::Int};
  auto rows = co_await run_unit(shared_, "SELECT COUNT(*) FROM _ds_log WHERE root = ?1", std::move(binds), cols(one_int));
  if (!rows) co_return fail(std::move(rows).error());
  co_return rows->empty() ? size_t{0} : static_cast<size_t>(integer(rows->front(), 0));
}

// Strictly later than `since`, so a caller can pass the receive time of the last entry it got and
// will not get that entry again.
rt::Task<PersistResult<std::vector<LogEntry>>> SqlitePersistence::log_since(Hash root, int64_t since) {
  std::vector<SqlDatum> binds{root.to_bytes(), since};
  auto rows = co_await run_unit(shared_,
                                std::string(kLogSelect) + "WHERE root = ?1 AND received_at > ?2 ORDER BY received_at ASC",
                                std::move(binds), cols(kLogCols));
  if (!rows) co_return fail(std::move(rows).error());
  co_return decode_all<LogEntry>(*rows, decode_log);
}

rt::Task<PersistResult<std::vector<LogEntry>>> SqlitePersistence::log_since_roots(std::vector<Hash> roots,
                                                                                   int64_t since) {
  // Well under SQLite's limit on bound values, so one statement never fails for its length.
  constexpr size_t kRootsPerStatement = 500;
  // Spans all the statements, not one: a root repeated in a later group would otherwise bring its
  // entries a second time. 1200 different roots make three statements, of 500, 500 and 200.
  std::unordered_set<Hash> asked;
  std::vector<LogEntry> out;
  for (size_t from = 0; from < roots.size(); from += kRootsPerStatement) {
    // The time is always ?1, so a size of 1 means that no root has been added yet.
    std::vector<SqlDatum> binds{since};
    std::string sql = std::string(kLogSelect) + "WHERE received_at > ?1 AND root IN (";
    for (size_t i = from; i < std::min(roots.size(), from + kRootsPerStatement); ++i) {
      if (!asked.insert(roots[i]).second) continue;
      // For the roots A, B, A the list grows as "?2", then ", ?3", and the repeated A adds
      // nothing. The number is taken before the push, so it matches the place the root is about to
      // get.
      sql += binds.size() == 1 ? "?" : ", ?";
      sql += std::to_string(binds.size() + 1);
      binds.push_back(roots[i].to_bytes());
    }
    // A group made up only of repeats has nothing left to ask for.
    if (binds.size() == 1) continue;
    sql += ") ORDER BY received_at ASC";
    auto rows = co_await run_unit(shared_, std::move(sql), std::move(binds), cols(kLogCols));
    if (!rows) co_return fail(std::move(rows).error());
    auto entries = decode_all<LogEntry>(*rows, decode_log);
    if (!entries) co_return fail(std::move(entries).error());
    for (LogEntry &e : *entries) out.push_back(std::move(e));
  }
  // Each statement sorts only its own group, so the joined list needs one more sort by receive
  // time. A stable sort keeps entries with equal times in the order they were read.
  std::stable_sort(out.begin(), out.end(),
                   [](const LogEntry &a, const LogEntry &b) { return a.received_at < b.received_at; });
  co_return out;
}

namespace {

const SqlCol kHeadCols[] = {SqlCol::Blob, SqlCol::Blob, SqlCol::Int, SqlCol::Int};
// Brings the size of a change in bytes instead of the change itself, so listing many heads does
// not copy their content.
const char *const kHeadSelect = "SELECT hash, root, received_at, length(cbor) FROM _ds_log ";

Result<std::vector<LogHead>, PersistenceError> decode_heads(Rows &rows) {
  return decode_all<LogHead>(rows, [](Row &row) -> Result<LogHead, PersistenceError> {
    auto hash = read_hash(blob(row, 0));
    if (!hash) return fail(std::move(hash).error());
    auto root = read_hash(blob(row, 1));
    if (!root) return fail(std::move(root).error());
    // Clamped at zero before the cast, since a negative number would turn into a huge size_t.
    return LogHead{*hash, *root, integer(row, 2), static_cast<size_t>(std::max<int64_t>(integer(row, 3), 0))};
  });
}

}  // namespace

// Despite the LIMIT the answer may be longer than `at_least`, because a run of equal receive times
// is not split at the end. A shorter answer means that the log had no more.
rt::Task<PersistResult<std::vector<LogHead>>> SqlitePersistence::log_heads_since(int64_t since, size_t at_least) {
  // SQL's LIMIT is a signed number and a negative one means no limit, so a larger size_t is capped
  // rather than wrapped.
  const int64_t limit = static_cast<int64_t>(std::min<size_t>(at_least, INT64_MAX));
  std::vector<SqlDatum> binds{since, limit};
  auto rows = co_await run_unit(shared_,
                                std::string(kHeadSelect) + "WHERE received_at > ?1 ORDER BY received_at ASC LIMIT ?2",
                                std::move(binds), cols(kHeadCols));
  if (!rows) co_return fail(std::move(rows).error());
  auto heads = decode_heads(*rows);
  if (!heads) co_return fail(std::move(heads).error());
  // Fewer heads than the limit means that nothing was cut off, so the second read can be skipped.
  // This also covers `at_least` of 0, where the list is empty and has no last element.
  if (heads->empty() || heads->size() < at_least) co_return std::move(*heads);
  // The limit may have cut a run of one receive time (an older log may hold them): the rest of
  // it comes too, or a caller going on after its time would never see it.
  const int64_t last = heads->back().received_at;
  std::vector<SqlDatum> run_binds{last};
  auto run = co_await run_unit(shared_, std::string(kHeadSelect) + "WHERE received_at = ?1", std::move(run_binds),
                               cols(kHeadCols));
  if (!run) co_return fail(std::move(run).error());
  auto rest = decode_heads(*run);
  if (!rest) co_return fail(std::move(rest).error());
  std::unordered_set<Hash> have;
  // Only the end of the list can hold this time, as it is sorted. With receive times 1, 2, 2, 2
  // and a limit of 3, the first read gives 1, 2, 2; the second gives all three 2s, two are known
  // by hash, and the missing one is added for four heads in all.
  for (auto it = heads->rbegin(); it != heads->rend() && it->received_at == last; ++it) have.insert(it->hash);
  for (LogHead &h : *rest)
    if (!have.count(h.hash)) heads->push_back(std::move(h));
  co_return std::move(*heads);
}

// Latest by receive time, not by the time of the change; absent when the log is empty.
rt::Task<PersistResult<std::optional<LogHead>>> SqlitePersistence::log_last() {
  auto rows = co_await run_unit(shared_, std::string(kHeadSelect) + "ORDER BY received_at DESC LIMIT 1", {},
                                cols(kHeadCols));
  if (!rows) co_return fail(std::move(rows).error());
  auto heads = decode_heads(*rows);
  if (!heads) co_return fail(std::move(heads).error());
  if (heads->empty()) co_return std::optional<LogHead>();
  co_return std::optional<LogHead>(heads->front());
}

// Removes only the stored document; its log and any trash entry stay.
rt::Task<PersistResult<void>> SqlitePersistence::delete_document(Hash hash) {
  return run_write(shared_, WriteBatch::DeleteDocument{hash});
}

// There is one entry per root, so a second put replaces the first. The document's own row is left
// alone; moving it to the trash in one step takes a batch with both operations.
rt::Task<PersistResult<void>> SqlitePersistence::put_trash(TrashEntry entry) {
  return run_write(shared_, WriteBatch::PutTrash{std::move(entry)});
}

rt::Task<PersistResult<std::optional<TrashEntry>>> SqlitePersistence::get_trash(Hash root) {
  std::vector<SqlDatum> binds{root.to_bytes()};
  auto rows = co_await run_unit(shared_, std::string(kTrashSelect) + " WHERE root = ?1", std::move(binds),
                                cols(kTrashCols));
  if (!rows) co_return fail(std::move(rows).error());
  co_return decode_first<TrashEntry>(*rows, decode_trash);
}

// An unknown group gives an empty list, not an error.
rt::Task<PersistResult<std::vector<TrashEntry>>> SqlitePersistence::trash_group(Hash grp) {
  std::vector<SqlDatum> binds{grp.to_bytes()};
  auto rows = co_await run_unit(shared_, std::string(kTrashSelect) + " WHERE grp = ?1", std::move(binds),
                                cols(kTrashCols));
  if (!rows) co_return fail(std::move(rows).error());
  co_return decode_all<TrashEntry>(*rows, decode_trash);
}

rt::Task<PersistResult<std::vector<TrashEntry>>> SqlitePersistence::list_trash() {
  auto rows = co_await run_unit(shared_, kTrashSelect, {}, cols(kTrashCols));
  if (!rows) co_return fail(std::move(rows).error());
  co_return decode_all<TrashEntry>(*rows, decode_trash);
}

// Finds only direct children, by the parent recorded inside each trashed document.
rt::Task<PersistResult<std::vector<TrashEntry>>> SqlitePersistence::trash_children(Hash parent) {
  std::vector<SqlDatum> binds{parent.to_hex()};
  auto rows = co_await run_unit(shared_, DS_TRASH_CHILDREN_SQL, std::move(binds), cols(kTrashCols));
  if (!rows) co_return fail(std::move(rows).error());
  co_return decode_all<TrashEntry>(*rows, decode_trash);
}

rt::Task<PersistResult<void>> SqlitePersistence::delete_trash(Hash root) {
  return run_write(shared_, WriteBatch::DeleteTrash{root});
}

rt::Task<PersistResult<void>> SqlitePersistence::delete_log(Hash root) {
  return run_write(shared_, WriteBatch::DeleteLog{root});
}

rt::Task<PersistResult<void>> SqlitePersistence::ban_root(Hash root) {
  return run_write(shared_, WriteBatch::BanRoot{root});
}

rt::Task<PersistResult<void>> SqlitePersistence::unban_root(Hash root) {
  return run_write(shared_, WriteBatch::UnbanRoot{root});
}

// COUNT yields a row even when nothing matches, so the answer comes from the number and not from
// whether a row is there.
rt::Task<PersistResult<bool>> SqlitePersistence::is_banned(Hash root) {
  std::vector<SqlDatum> binds{root.to_bytes()};
  auto rows = co_await run_unit(shared_, "SELECT COUNT(*) FROM _ds_bans WHERE root = ?1", std::move(binds),
                                cols(kOneInt));
  if (!rows) co_return fail(std::move(rows).error());
  co_return !rows->empty() && integer(rows->front(), 0) > 0;
}

// Finds the roots with an entry whose prev is not in the log under any root, each root once.
// INDEXED BY makes SQLite refuse the statement if idx_log_root_prev is gone, so that index cannot
// be dropped or renamed in the schema without changing this text.
rt::Task<PersistResult<std::vector<Hash>>> SqlitePersistence::loose_roots() {
  auto rows = co_await run_unit(shared_,
                                "SELECT DISTINCT l.root FROM _ds_log l INDEXED BY idx_log_root_prev "
                                "WHERE l.prev IS NOT NULL AND NOT EXISTS (SELECT 1 FROM _ds_log p WHERE p.hash = l.prev)",
                                {}, cols(kOneBlob));
  if (!rows) co_return fail(std::move(rows).error());
  co_return decode_all<Hash>(*rows, [](Row &row) { return read_hash(blob(row, 0)); });
}

rt::Task<PersistResult<std::vector<Hash>>> SqlitePersistence::list_bans() {
  auto rows = co_await run_unit(shared_, "SELECT root FROM _ds_bans", {}, cols(kOneBlob));
  if (!rows) co_return fail(std::move(rows).error());
  co_return decode_all<Hash>(*rows, [](Row &row) { return read_hash(blob(row, 0)); });
}

rt::Task<PersistResult<std::vector<std::pair<Hash, StoredDocument>>>> SqlitePersistence::query_documents(
    std::vector<FilterPredicate> predicates) {
  // A predicate the builder refuses ends the call here, before any work is sent to the pool.
  auto q = build_document_query(predicates);
  if (!q) co_return fail(std::move(q).error());
  // Decoded on the blocking thread too: the rows are still in its cache, and the task resumes
  // with the answer rather than with work.
  auto query = [sh = shared_, sql = std::move(q->sql), binds = to_data(std::move(q->binds))]()
      -> Result<QueryRows::Decoded, PersistenceError> {
    // Declared outside the locked block so that it outlives it. Inside, the statement is declared
    // after the guard and so is given up first, while the mutex is still held.
    QueryRows rows;
    {
      auto g = sh->mu.lock_blocking();
      auto st = sh->statements.prepare(sql);
      if (!st) return fail(backend("sqlite: " + st.error()));
      if (auto b = st->bind_all(binds); !b) return fail(backend("sqlite: " + b.error()));
      if (auto r = rows.read(*st); !r) return fail(backend("sqlite: " + r.error()));
    }
    return rows.decode();
  };
  auto r = co_await rt::spawn_blocking(std::move(query));
  if (!r.ok()) co_return fail(backend(r.error().text()));
  // The job already returns finished persistence errors, so its result is passed on without
  // another prefix.
  co_return std::move(*r);
}

namespace {

// One read of a batch: its statement, the texts the single operations run, and its values.
struct ReadPlan {
  // An owned string, unlike in Statement, because several of these texts are put together at run
  // time.
  std::string sql;
  std::vector<SqlDatum> binds;
  std::vector<SqlCol> cols;
};

// Each statement must return the columns that decode_read expects for the same kind of operation;
// the two functions have to be changed together.
Result<ReadPlan, PersistenceError> plan_read(const ReadBatch::Op &op) {
  struct V {
    Result<ReadPlan, PersistenceError> operator()(const ReadBatch::GetDocument &o) const {
      return ReadPlan{"SELECT doc, luid, prev_edit FROM _ds_documents WHERE hash = ?1", {o.hash.to_bytes()},
                      cols(kDocCols)};
    }
    Result<ReadPlan, PersistenceError> operator()(const ReadBatch::GetTrash &o) const {
      return ReadPlan{std::string(kTrashSelect) + " WHERE root = ?1", {o.root.to_bytes()}, cols(kTrashCols)};
    }
    Result<ReadPlan, PersistenceError> operator()(const ReadBatch::GetLogEntry &o) const {
      return ReadPlan{std::string(kLogSelect) + "WHERE hash = ?1", {o.hash.to_bytes()}, cols(kLogCols)};
    }
    Result<ReadPlan, PersistenceError> operator()(const ReadBatch::IsBanned &o) const {
      return ReadPlan{"SELECT COUNT(*) FROM _ds_bans WHERE root = ?1", {o.root.to_bytes()}, cols(kOneInt)};
    }
    Result<ReadPlan, PersistenceError> operator()(const ReadBatch::LogTailOf &o) const {
      return ReadPlan{DS_LOG_TAIL_SQL, {o.root.to_bytes(), o.next.to_bytes()}, cols(kTailCols)};
    }
    Result<ReadPlan, PersistenceError> operator()(const ReadBatch::LogCount &o) const {
      return ReadPlan{"SELECT COUNT(*) FROM _ds_log WHERE root = ?1", {o.root.to_bytes()}, cols(kOneInt)};
    }
    Result<ReadPlan, PersistenceError> operator()(const ReadBatch::QueryDocuments &o) const {
      auto q = build_document_query(o.predicates);
      if (!q) return fail(std::move(q).error());
      return ReadPlan{std::move(q->sql), to_data(std::move(q->binds)), cols(kQueryCols)};
    }
    Result<ReadPlan, PersistenceError> operator()(const ReadBatch::TrashChildren &o) const {
      return ReadPlan{DS_TRASH_CHILDREN_SQL, {o.parent.to_hex()}, cols(kTrashCols)};
    }
  };
  return std::visit(V{}, op);
}

// A read's rows as its single operation decodes them.
Result<ReadBatch::Answer, PersistenceError> decode_read(const ReadBatch::Op &op, Rows &rows) {
  using Answer = ReadBatch::Answer;
  // The numbers are the positions of the alternatives in ReadBatch::Op. Reordering those
  // alternatives still compiles but would send rows to a decoder meant for other columns.
  switch (op.index()) {
    case 0: {
      auto r = decode_first<StoredDocument>(
          rows, [](Row &row) { return decode_stored(row, 0, "doc json decode: ", "doc: "); });
      if (!r) return fail(std::move(r).error());
      return Answer(std::move(*r));
    }
    case 1: {
      auto r = decode_first<TrashEntry>(rows, decode_trash);
      if (!r) return fail(std::move(r).error());
      return Answer(std::move(*r));
    }
    case 2: {
      auto r = decode_first<LogEntry>(rows, decode_log);
      if (!r) return fail(std::move(r).error());
      return Answer(std::move(*r));
    }
    // The alternative is named by its position, because a bool and a count convert into each other
    // too easily to let the compiler choose by type.
    case 3: return Answer(std::in_place_index<3>, !rows.empty() && integer(rows.front(), 0) > 0);
    case 4: {
      LogTail tail;
      if (!rows.empty()) {
        if (!is_null(rows.front(), 0)) tail.latest = integer(rows.front(), 0);
        tail.continued = integer(rows.front(), 1) != 0;
      }
      return Answer(tail);
    }
    case 5: return Answer(std::in_place_index<5>, rows.empty() ? size_t{0} : static_cast<size_t>(integer(rows.front(), 0)));
    case 6: {
      auto r = decode_all<std::pair<Hash, StoredDocument>>(
          rows, [](Row &row) -> Result<std::pair<Hash, StoredDocument>, PersistenceError> {
            auto h = read_hash(blob(row, 0));
            if (!h) return fail(std::move(h).error());
            auto stored = decode_stored(row, 1, "doc: ", "doc: ");
            if (!stored) return fail(std::move(stored).error());
            return std::pair<Hash, StoredDocument>(*h, std::move(*stored));
          });
      if (!r) return fail(std::move(r).error());
      return Answer(std::move(*r));
    }
    // Takes the trashed children, and also whatever kind has no case above, so a new kind of read
    // needs its own case before this one.
    default: {
      auto r = decode_all<TrashEntry>(rows, decode_trash);
      if (!r) return fail(std::move(r).error());
      return Answer(std::move(*r));
    }
  }
}

}  // namespace

rt::Task<PersistResult<ReadAnswers>> SqlitePersistence::read_batch(ReadBatch batch) {
  if (batch.empty()) co_return ReadAnswers();
  std::vector<ReadPlan> plans;
  plans.reserve(batch.size());
  // All plans are made before the trip to the connection, so one refused query fails the batch
  // without any read being run.
  for (const auto &op : batch.ops()) {
    auto plan = plan_read(op);
    if (!plan) co_return fail(std::move(plan).error());
    plans.push_back(std::move(*plan));
  }
  // The statements one after the other under one hold of the connection; decoded on the same
  // thread once it is free again, as a query is.
  auto read = [sh = shared_, plans = std::move(plans), batch = std::move(batch)]() -> PersistResult<ReadAnswers> {
    std::vector<Rows> rows;
    rows.reserve(plans.size());
    {
      // Held across all the statements, so no write made through this connection can come between
      // two reads of the batch.
      auto g = sh->mu.lock_blocking();
      for (const ReadPlan &p : plans) {
        auto r = sql_query(sh->statements, p.sql, p.binds, p.cols);
        if (!r) return fail(backend("sqlite: " + r.error()));
        rows.push_back(std::move(*r));
      }
    }
    std::vector<ReadBatch::Answer> out;
    out.reserve(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      // The rows sit at the index of their operation, so the answers come out in the order asked.
      // The batch was moved into the job because its operations are needed here to choose the
      // decoder.
      auto a = decode_read(batch.ops()[i], rows[i]);
      if (!a) return fail(std::move(a).error());
      out.push_back(std::move(*a));
    }
    return ReadAnswers(std::move(out));
  };
  auto r = co_await rt::spawn_blocking(std::move(read));
  if (!r.ok()) co_return fail(backend(r.error().text()));
  co_return std::move(*r);
}

rt::Task<PersistResult<void>> SqlitePersistence::write_batch(WriteBatch batch) {
  // Returns before a transaction is opened for nothing.
  if (batch.empty()) co_return PersistResult<void>{};
  std::vector<Statement> stmts;
  stmts.reserve(batch.size());
  // Converting comes before BEGIN IMMEDIATE, so a document that cannot be stored leaves the
  // database untouched, and the write lock is not held during the encoding.
  for (const auto &op : batch.ops()) {
    auto st = prepare_write(op);
    if (!st) co_return fail(std::move(st).error());
    stmts.push_back(std::move(*st));
  }
  auto write = [sh = shared_, stmts = std::move(stmts)] {
    auto g = sh->mu.lock_blocking();
    return run_batch(sh->statements, stmts);
  };
  auto r = co_await rt::spawn_blocking(std::move(write));
  if (!r.ok()) co_return fail(backend(r.error().text()));
  if (!r->ok()) co_return fail(backend("sqlite: " + r->error()));
  // A failed condition is reported as not_found with the hash it was about, apart from backend
  // errors, so a caller can tell a state that has changed from a storage failure. Nothing of the
  // batch is stored in either case.
  if (**r) co_return fail(PersistenceError::not_found(***r));
  co_return PersistResult<void>{};
}

}  // namespace vorn
