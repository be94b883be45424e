// The dashboard's reads of "rendered.db": the identity list and one identity, a type's
// documents page by page, a temporal table's history, and the lookups other parts share.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "document-store/model/cbor_item.hpp"
#include "document-store/persistence/render_sqlite.hpp"
#include "document-store/persistence/sqlite_stmt.hpp"
#include "runtime/runtime.hpp"
#include "sdk/rpc_server.hpp"

namespace vorn::dashboard {

// One row of a statement whose first column is "hash" and second "content".
struct RenderedRow {
  Bytes hash;
  std::string content;
};

// Every row whose hash is a BLOB and content valid UTF-8 TEXT; others are skipped. A failing
// step ends the rows, keeping those read.
std::vector<RenderedRow> rendered_rows(SqlStatement &statement);

// Every row of a (hash, content) statement, read under the rendered db's lock on the blocking
// pool; none when it does not prepare (a table not made yet).
rt::Task<std::vector<RenderedRow>> read_rendered_rows(std::shared_ptr<RenderDb> db, std::string sql);

// Each waits for the rendered db's lock without blocking its thread, runs its statement on the
// blocking pool and answers ctx once. A table not made yet reads as no rows.

// Ack: [{"hash": hex, "name", "signerIds", "hosts", "createdAt"}], newest "createdAt" first;
// a "createdAt" that is no signed 64-bit integer counts, and is shown, as 0.
rt::Task<void> identity_list_task(std::shared_ptr<RenderDb> db, RequestContext ctx);
// [uid: bytes]. Ack: {"hash", "uid" (both hex), "name", "signers", "hosts", "time"}; 404
// "Identity not found" also for a row whose content does not read.
rt::Task<void> identity_get_task(CborItem args, RequestContext ctx, std::shared_ptr<RenderDb> db);
// [type: text, opts?: {skip, limit}]. Ack: records {"hash": bytes, ...content}, newest "time"
// first, then skip (default 0) and limit (default 20, at most 100) applied.
rt::Task<void> schema_documents_task(CborItem args, RequestContext ctx, std::shared_ptr<RenderDb> db);
// [table: text, docHash: bytes]. Ack: the history rows oldest first, byte strings as bytes,
// with "removedAt" / "removedBy" set from the row's columns where they are not NULL.
rt::Task<void> schema_temporal_task(CborItem args, RequestContext ctx, std::shared_ptr<RenderDb> db);

// The "identity" row of uid in the display reading; none when missing or unreadable.
rt::Task<std::optional<CborItem>> read_identity(std::shared_ptr<RenderDb> db, Bytes uid);
// The "contact" contents (display reading, table order) whose "uid" is uid: its lowercase hex
// text, or those bytes.
rt::Task<std::vector<CborItem>> read_contacts(std::shared_ptr<RenderDb> db, Bytes uid);
// Whether one of those contacts has a first "contactUid" that reads as contact_hex (a text
// unchanged, bytes in lowercase hex), without parsing the rows that cannot name it.
rt::Task<bool> contacts_name(std::shared_ptr<RenderDb> db, Bytes uid, std::string contact_hex);

// The handlers: each starts its task and returns.
MethodHandler handle_identity_list(std::shared_ptr<RenderDb> db);
MethodHandler handle_identity_get(std::shared_ptr<RenderDb> db);
MethodHandler handle_schema_documents(std::shared_ptr<RenderDb> db);
MethodHandler handle_schema_temporal(std::shared_ptr<RenderDb> db);

}  // namespace vorn::dashboard
