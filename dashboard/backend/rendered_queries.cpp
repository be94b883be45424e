// Reads of "rendered.db": the lock is awaited, the statement runs on the blocking pool, and the
// JSON work happens on the task once the rows are in hand.
#include "dashboard/backend/rendered_queries.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <span>
#include <type_traits>
#include <utility>

#include "app-base/rpc_bridge.hpp"
#include "dashboard/backend/records.hpp"
#include "dashboard/backend/value_functions.hpp"
#include "document-store/model/cbor.hpp"
#include "document-store/model/json.hpp"

namespace vorn::dashboard {

namespace {

// Page size for schema.documents: 20 records when the caller names no limit, and at most 100
// whatever it asks for.
constexpr int64_t kDefaultLimit = 20;
constexpr int64_t kMaxLimit = 100;

// fn(connection) on the blocking pool; the caller holds the lock. A job that threw read nothing.
template <class F, class R = std::invoke_result_t<F &, sqlite3 *>>
rt::Task<R> run_statement(std::shared_ptr<RenderDb> db, F fn) {
  // The job holds its own reference to db, so the connection stays alive for as long as the job
  // runs on the pool.
  auto job = [db, fn = std::move(fn)]() mutable { return fn(db->raw()); };
  auto done = co_await rt::spawn_blocking(std::move(job));
  // R{} is an empty vector, an empty optional or a DocumentRows without a failure, so callers
  // cannot tell a job that threw from one that found nothing.
  if (!done) co_return R{};
  co_return std::move(*done);
}

// Rows of a (hash, content) statement without values; none when it does not prepare.
std::vector<RenderedRow> query_rendered(sqlite3 *raw, std::string_view sql) {
  auto st = SqlStatement::prepare(raw, sql);
  // SQLite refuses to prepare a statement on a table that does not exist, so a missing table reads
  // as one without rows.
  if (!st) return {};
  return rendered_rows(*st);
}

// The content column of uid's "identity" row, when there is one that reads as text.
std::optional<std::string> identity_content(sqlite3 *raw, const Bytes &uid) {
  auto st = SqlStatement::prepare(raw, "SELECT content FROM identity WHERE hash = ?1");
  if (!st) return std::nullopt;
  const std::array<SqlDatum, 1> binds{SqlDatum(uid)};
  if (!st->bind_all(binds)) return std::nullopt;
  auto row = st->step();
  // A failed step and a finished statement both end as none, and identity.get answers 404 for
  // either.
  if (!row || !*row) return std::nullopt;
  auto content = st->column(0, SqlCol::Text);
  if (!content) return std::nullopt;
  return std::get<std::string>(std::move(*content));
}

// CBOR integers reach beyond 64 signed bits, so the range is checked before narrowing: 2^63 gives
// none instead of wrapping to a negative number.
std::optional<int64_t> as_i64(const CborItem *item) {
  if (item == nullptr || !item->is_integer()) return std::nullopt;
  const Int128 v = item->as_integer();
  if (v < std::numeric_limits<int64_t>::min() || v > std::numeric_limits<int64_t>::max()) return std::nullopt;
  return static_cast<int64_t>(v);
}

// The fallback stands in only for an absent key. A value that is present is copied whatever its
// kind, so a null name stays null.
CborItem copy_or(const CborItem &content, std::string_view key, CborItem fallback) {
  const CborItem *value = content.get(key);
  return value ? *value : std::move(fallback);
}

// Pairs the list entry with createdAt as its sort key. A createdAt that is missing, not an integer
// or out of range becomes 0, which sorts behind every positive time. Signers without a signerId
// are left out, so signerIds can be shorter than the document's signers.
KeyedRecord identity_row_value(const Bytes &hash, const CborItem &content) {
  CborArray signer_ids;
  if (const CborItem *signers = content.get("signers"); signers && signers->is_array()) {
    for (const CborItem &s : signers->as_array())
      if (const CborItem *id = s.get("signerId")) signer_ids.push_back(*id);
  }
  const int64_t created = as_i64(content.get("createdAt")).value_or(0);
  CborItem item = cbor_text_map({{"hash", CborItem::text(to_hex(ByteView(hash)))},
                                 {"name", copy_or(content, "name", CborItem::text(""))},
                                 {"signerIds", CborItem::array(std::move(signer_ids))},
                                 {"hosts", copy_or(content, "hosts", CborItem::array())},
                                 {"createdAt", CborItem::integer(created)}});
  return {created, std::move(item)};
}

// The uid's hex text answers under both "hash" and "uid". Unlike the list entry, "time" is
// createdAt copied as it stands, with no check of its kind.
CborItem identity_record(const Bytes &uid, const CborItem &content) {
  const std::string hex = to_hex(ByteView(uid));
  return cbor_text_map({{"hash", CborItem::text(hex)},
                        {"uid", CborItem::text(hex)},
                        {"name", copy_or(content, "name", CborItem::text(""))},
                        {"signers", copy_or(content, "signers", CborItem::array())},
                        {"hosts", copy_or(content, "hosts", CborItem::array())},
                        {"time", copy_or(content, "createdAt", CborItem::integer(0))}});
}

// The row's hash goes first, so a lookup that takes the first match finds it even when the content
// has a "hash" entry of its own. Content that is not a map leaves a record with the hash alone.
CborItem document_hash_value(const Bytes &hash, CborItem content) {
  CborMap entries{CborEntry{CborItem::text("hash"), CborItem::bytes(hash)}};
  if (content.is_map())
    for (CborEntry &e : content.as_map()) entries.push_back(std::move(e));
  return CborItem::map(std::move(entries));
}

// Replaces the first entry of key in place, else appends one.
void set_entry(CborItem &map, std::string_view key, CborItem value) {
  // The caller must have checked that the item is a map, since the append below uses it as one.
  if (CborItem *at = map.get(key)) {
    *at = std::move(value);
    return;
  }
  map.as_map().push_back(CborEntry{CborItem::text(std::string(key)), std::move(value)});
}

struct Paging {
  int64_t skip = 0;
  int64_t limit = kDefaultLimit;
};

// Reads the options map in the second argument, where {"skip": -5, "limit": 500} gives skip 0 and
// limit 100. A value that is not a 64-bit integer leaves the setting as it was, and of a repeated
// key the last readable value wins. A limit of 0 is kept and yields an empty page.
Paging paging_of(const CborArray &args) {
  Paging p;
  if (args.size() < 2 || !args[1].is_map()) return p;
  for (const CborEntry &e : args[1].as_map()) {
    if (!e.key.is_text()) continue;
    auto v = as_i64(&e.value);
    if (!v) continue;
    if (e.key.as_text() == "skip") p.skip = std::max<int64_t>(*v, 0);
    if (e.key.as_text() == "limit") p.limit = std::clamp<int64_t>(*v, 0, kMaxLimit);
  }
  return p;
}

// The statement's rows, or the reason it could not be read at all.
struct DocumentRows {
  // Set only when binding fails. A statement that does not prepare leaves this empty and rows
  // empty too, so an unknown type is answered with [] and not with an error.
  std::optional<std::string> failure;
  std::vector<RenderedRow> rows;
};

struct TemporalRow {
  std::string row;
  std::optional<int64_t> removed_at;
  std::optional<Bytes> removed_by;
};

// SQLite can bind values but not table names, so table is spliced into the text and must have gone
// through sanitize_table_name first, as schema_temporal_task does. The document hash is bound.
// Rows come back oldest first by added_at.
std::vector<TemporalRow> temporal_rows(sqlite3 *raw, const std::string &table, const Bytes &doc_hash) {
  const std::string indent = "\n" + std::string(22, ' ');
  const std::string sql = "SELECT row, removed_at, removed_by FROM " + table + indent + "WHERE doc_hash = ?1" +
                          indent + "ORDER BY added_at ASC";
  auto st = SqlStatement::prepare(raw, sql);
  if (!st) return {};
  const std::array<SqlDatum, 1> binds{SqlDatum(doc_hash)};
  if (!st->bind_all(binds)) return {};
  static constexpr std::array<SqlCol, 3> kCols{SqlCol::Text, SqlCol::IntOrNull, SqlCol::BlobOrNull};
  auto rows = st->read_rows(kCols);
  // A failed read_rows drops the whole result, whereas rendered_rows keeps the rows it read before
  // a failure.
  if (!rows) return {};
  std::vector<TemporalRow> out;
  out.reserve(rows->size());
  for (SqlRow &r : *rows) {
    TemporalRow t{std::get<std::string>(std::move(r[0])), std::nullopt, std::nullopt};
    // A NULL column holds neither an integer nor bytes, so get_if finds nothing and the field
    // stays empty.
    if (const auto *at = std::get_if<int64_t>(&r[1])) t.removed_at = *at;
    if (auto *by = std::get_if<Bytes>(&r[2])) t.removed_by = std::move(*by);
    out.push_back(std::move(t));
  }
  return out;
}

// False only when no string of the JSON text can read as `wanted`: without an escape every
// string reads as the bytes between its quotes. Spares parsing the rows of other owners.
bool may_hold_text(std::string_view json, std::string_view wanted) {
  // With wanted "ab01", a text containing ab01 passes and one without it is skipped. If the text
  // has a backslash it passes regardless, because an escaped letter could still spell ab01 once
  // parsed.
  return json.find('\\') != std::string_view::npos || json.find(wanted) != std::string_view::npos;
}

// The args as an array, or the 400 already answered.
const CborArray *array_args(const CborItem &args, const RequestContext &ctx) {
  // The pointer leads into args, so the caller has to keep args alive while using it. After a null
  // result the request is already answered, and the caller must return without replying again.
  if (args.is_array()) return &args.as_array();
  respond_error(ctx, 400, "args must be an array");
  return nullptr;
}

// The "contact" contents whose "uid" is owner's hex text (or bytes in hex). Rows whose text
// cannot hold `named` as well are not parsed: a caller that looks for one value passes it.
rt::Task<std::vector<CborItem>> contacts_of(std::shared_ptr<RenderDb> db, std::string owner, std::string named) {
  // The lock is awaited on the task before the job is queued, so no pool thread sits blocked
  // waiting for it.
  auto guard = co_await db->mu.lock();
  // owner is copied into the job because the exact comparison after the read needs it again.
  auto read = [owner, named = std::move(named)](sqlite3 *raw) {
    std::vector<std::string> contents;
    auto st = SqlStatement::prepare(raw, "SELECT content FROM contact");
    if (!st) return contents;
    for (;;) {
      auto more = st->step();
      if (!more || !*more) return contents;
      // Looks at the text inside SQLite's own row buffer, which holds only until the statement
      // moves on. Rows that fail the test are thus skipped without a copy, and those that pass are
      // copied out by the column call below.
      const auto peek = st->text_view(0);
      if (!peek || !may_hold_text(*peek, owner) || !may_hold_text(*peek, named)) continue;
      auto content = st->column(0, SqlCol::Text);
      if (content) contents.push_back(std::get<std::string>(std::move(*content)));
    }
  };
  std::vector<std::string> contents = co_await run_statement(db, std::move(read));
  // Released before the parsing, so other readers of the database do not wait for the JSON work.
  guard.release();
  std::vector<CborItem> out;
  for (const std::string &text : contents) {
    auto value = display_reading(text);
    if (!value || !value->is_map()) continue;
    const CborItem *id = value->get("uid");
    if (id == nullptr) continue;
    // The text test only showed that the owner's hex may occur somewhere in the row. A contact
    // that has it as contactUid but belongs to another uid got through that test and is dropped
    // here.
    const bool mine = (id->is_text() && id->as_text() == owner) ||
                      (id->is_bytes() && to_hex(ByteView(id->as_bytes())) == owner);
    if (mine) out.push_back(std::move(*value));
  }
  co_return out;
}

}  // namespace

// The statement must select hash as column 0 and content as column 1. A row whose columns do not
// read as blob and text is skipped, and a failed step ends the loop with the rows gathered so far.
std::vector<RenderedRow> rendered_rows(SqlStatement &statement) {
  std::vector<RenderedRow> rows;
  for (;;) {
    auto more = statement.step();
    if (!more || !*more) return rows;
    auto hash = statement.column(0, SqlCol::Blob);
    auto content = statement.column(1, SqlCol::Text);
    if (!hash || !content) continue;
    rows.push_back(RenderedRow{std::get<Bytes>(std::move(*hash)), std::get<std::string>(std::move(*content))});
  }
}

// Runs a fixed statement without placeholders, since nothing is bound to it. The lock covers just
// the read, so callers parse the contents after it is released.
rt::Task<std::vector<RenderedRow>> read_rendered_rows(std::shared_ptr<RenderDb> db, std::string sql) {
  auto guard = co_await db->mu.lock();
  auto read = [sql = std::move(sql)](sqlite3 *raw) { return query_rendered(raw, sql); };
  std::vector<RenderedRow> rows = co_await run_statement(db, std::move(read));
  guard.release();
  co_return rows;
}

// Rows whose content does not parse are left out of the list. The rest are ordered by createdAt,
// so 10, 30, 20 answers as 30, 20, 10, and the sort keys are dropped before the reply.
rt::Task<void> identity_list_task(std::shared_ptr<RenderDb> db, RequestContext ctx) {
  std::vector<RenderedRow> rows = co_await read_rendered_rows(db, "SELECT hash, content FROM identity");
  std::vector<KeyedRecord> items;
  items.reserve(rows.size());
  for (const RenderedRow &row : rows) {
    auto content = display_reading(row.content);
    if (content) items.push_back(identity_row_value(row.hash, *content));
  }
  sort_by_leading_i64(items);
  CborArray out;
  out.reserve(items.size());
  for (KeyedRecord &item : items) out.push_back(std::move(item.second));
  respond_ok(ctx, CborItem::array(std::move(out)));
}

rt::Task<void> identity_get_task(CborItem args, RequestContext ctx, std::shared_ptr<RenderDb> db) {
  const CborArray *list = array_args(args, ctx);
  if (list == nullptr) co_return;
  auto uid = appbase::arg_bytes_named(std::span<const CborItem>(*list), 0, "uid");
  if (!uid) {
    respond_error(ctx, 400, uid.error());
    co_return;
  }
  // uid is copied into the read because the record below needs it too. A missing row, unreadable
  // content and a failed read all arrive here as none.
  auto content = co_await read_identity(db, *uid);
  if (!content) {
    respond_error(ctx, 404, "Identity not found");
    co_return;
  }
  respond_ok(ctx, identity_record(*uid, *content));
}

rt::Task<void> schema_documents_task(CborItem args, RequestContext ctx, std::shared_ptr<RenderDb> db) {
  const CborArray *list = array_args(args, ctx);
  if (list == nullptr) co_return;
  auto type = appbase::arg_string(std::span<const CborItem>(*list), 0, "type");
  if (!type) {
    respond_error(ctx, 400, type.error());
    co_return;
  }
  const Paging paging = paging_of(*list);
  // The type becomes part of the statement's text, so it goes through sanitize_table_name before
  // it is quoted.
  const std::string sql = "SELECT hash, content FROM \"" + sanitize_table_name(*type) + "\"";

  // Held until the reply is out: the page sees the table as one moment of it.
  auto guard = co_await db->mu.lock();
  auto read = [sql](sqlite3 *raw) {
    DocumentRows out;
    auto st = SqlStatement::prepare(raw, sql);
    if (!st) return out;
    if (auto bound = st->bind_all({}); !bound) {
      out.failure = std::move(bound).error();
      return out;
    }
    out.rows = rendered_rows(*st);
    return out;
  };
  DocumentRows rows = co_await run_statement(db, std::move(read));
  if (rows.failure) {
    respond_error(ctx, 500, "schema.documents: " + *rows.failure);
    co_return;
  }
  std::vector<CborItem> records;
  records.reserve(rows.rows.size());
  for (const RenderedRow &row : rows.rows) {
    auto content = display_reading(row.content);
    if (content) records.push_back(document_hash_value(row.hash, std::move(*content)));
  }
  // The whole table is sorted before the page is cut, so skip counts from the newest record. Rows
  // that did not parse are already gone and take up no place in a page.
  sort_by_time_desc(records);
  CborArray page;
  // With 25 records, skip 20 and limit 20, from is 20 and to is min(25, 40) = 25, giving five
  // records. A skip at or past the end gives an empty page. paging_of keeps skip from being
  // negative, which the unsigned cast relies on.
  if (paging.limit > 0 && static_cast<uint64_t>(paging.skip) < records.size()) {
    const size_t from = static_cast<size_t>(paging.skip);
    const size_t to = std::min(records.size(), from + static_cast<size_t>(paging.limit));
    page.assign(std::make_move_iterator(records.begin() + static_cast<ptrdiff_t>(from)),
                std::make_move_iterator(records.begin() + static_cast<ptrdiff_t>(to)));
  }
  respond_ok(ctx, CborItem::array(std::move(page)));
}

// Expects [table, docHash] and checks both before taking the lock, so a bad request does not wait
// for the database.
rt::Task<void> schema_temporal_task(CborItem args, RequestContext ctx, std::shared_ptr<RenderDb> db) {
  const CborArray *list = array_args(args, ctx);
  if (list == nullptr) co_return;
  const std::span<const CborItem> view(*list);
  auto table = appbase::arg_string(view, 0, "table");
  if (!table) {
    respond_error(ctx, 400, table.error());
    co_return;
  }
  auto doc_hash = appbase::arg_bytes_named(view, 1, "docHash");
  if (!doc_hash) {
    respond_error(ctx, 400, doc_hash.error());
    co_return;
  }
  auto guard = co_await db->mu.lock();
  auto read = [name = sanitize_table_name(*table), hash = std::move(*doc_hash)](sqlite3 *raw) {
    return temporal_rows(raw, name, hash);
  };
  std::vector<TemporalRow> rows = co_await run_statement(db, std::move(read));
  guard.release();
  CborArray out;
  out.reserve(rows.size());
  for (TemporalRow &row : rows) {
    auto value = json_text_to_cbor(row.row);
    if (!value) continue;
    // Only a map can take the removal fields; any other value is passed on as it was stored.
    if (value->is_map()) {
      // The column's value replaces a "removedAt" already in the stored JSON. A NULL column
      // changes nothing, so a field from the JSON itself would stay.
      if (row.removed_at) set_entry(*value, "removedAt", CborItem::integer(*row.removed_at));
      if (row.removed_by) set_entry(*value, "removedBy", CborItem::bytes(std::move(*row.removed_by)));
    }
    out.push_back(std::move(*value));
  }
  respond_ok(ctx, CborItem::array(std::move(out)));
}

// The lock is let go before the content is parsed. None covers a missing row, a failed read and
// text that does not parse.
rt::Task<std::optional<CborItem>> read_identity(std::shared_ptr<RenderDb> db, Bytes uid) {
  auto guard = co_await db->mu.lock();
  auto read = [uid = std::move(uid)](sqlite3 *raw) { return identity_content(raw, uid); };
  std::optional<std::string> content = co_await run_statement(db, std::move(read));
  guard.release();
  if (!content) co_return std::nullopt;
  auto value = display_reading(*content);
  if (!value) co_return std::nullopt;
  co_return std::move(*value);
}

rt::Task<std::vector<CborItem>> read_contacts(std::shared_ptr<RenderDb> db, Bytes uid) {
  return contacts_of(std::move(db), to_hex(ByteView(uid)), "");
}

// contact_hex serves twice: as a text test that spares parsing most unrelated rows, and below as
// the exact comparison that decides. That comparison is case-sensitive, so it must be lowercase to
// match an id stored as bytes.
rt::Task<bool> contacts_name(std::shared_ptr<RenderDb> db, Bytes uid, std::string contact_hex) {
  const std::vector<CborItem> contacts = co_await contacts_of(std::move(db), to_hex(ByteView(uid)), contact_hex);
  for (const CborItem &c : contacts)
    if (id_text(c.get("contactUid")) == contact_hex) co_return true;
  co_return false;
}

// db is copied into each task, so the handler stays usable for the next request and returns
// without waiting for the read.
MethodHandler handle_identity_list(std::shared_ptr<RenderDb> db) {
  return [db = std::move(db)](Request, RequestContext ctx) { rt::spawn(identity_list_task(db, std::move(ctx))); };
}

// The tasks take args and ctx by value because they go on after the handler has returned, when
// references to its parameters would no longer be valid.
MethodHandler handle_identity_get(std::shared_ptr<RenderDb> db) {
  return [db = std::move(db)](Request request, RequestContext ctx) {
    rt::spawn(identity_get_task(std::move(request.args), std::move(ctx), db));
  };
}

MethodHandler handle_schema_documents(std::shared_ptr<RenderDb> db) {
  return [db = std::move(db)](Request request, RequestContext ctx) {
    rt::spawn(schema_documents_task(std::move(request.args), std::move(ctx), db));
  };
}

MethodHandler handle_schema_temporal(std::shared_ptr<RenderDb> db) {
  return [db = std::move(db)](Request request, RequestContext ctx) {
    rt::spawn(schema_temporal_task(std::move(request.args), std::move(ctx), db));
  };
}

}  // namespace vorn::dashboard
