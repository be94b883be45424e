// Edits per second through the store on one document and spread over 1,000, with and without
// an in-process Ed25519 signer, beside raw SQLite doing the same writes (log row, document row,
// rendered row); counts statements and commits per edit.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/store_bench_support.hpp"
#include "document-store/engine/store.hpp"
#include "document-store/model/json.hpp"
#include "document-store/persistence/render_sqlite.hpp"
#include "document-store/persistence/sqlite.hpp"
#include "runtime/runtime.hpp"

using namespace vorn;
using namespace vorn::bench;

namespace {

// Documents are created before the timed loop, and each iteration then edits one of them, chosen
// in turn by n % docs. The store side finds the document by its root hash and leaves the rest to
// edit_document. The raw side has no such engine behind it, so it keeps the current state and
// latest entry hash of each document in memory, derives the next ones, writes them, and carries
// them forward for that document's next turn. Both sides apply the same sequence of updates.
const Bytes kUid(32, 0xaa);
const Bytes kLuid(32, 0x4c);

// The count starts at 0 so that edits have a number to increment. The write map names "uid" for
// both "*" and "$delete", and the edits are made as kUid, the value held in that field.
Document note(uint64_t n) {
  return Document(
      cbor_text_map({{"uid", CborItem::bytes(kUid)},
                     {"title", CborItem::text("note number " + std::to_string(n))},
                     {"body", CborItem::text("a few words of body text to make it realistic")},
                     {"count", CborItem::integer(0)},
                     {"write", cbor_text_map({{"*", CborItem::text("uid")}, {"$delete", CborItem::text("uid")}})},
                     {"time", CborItem::integer(static_cast<int64_t>(1700000000000 + n))}})
          .as_map());
}

TypeSchema note_schema() {
  TypeSchema s;
  s.name = "note";
  s.fields["title"] = FieldEntry{FieldSpec::string(std::nullopt, 200), true};
  s.fields["body"] = FieldEntry{FieldSpec::string(), false};
  s.fields["count"] = FieldEntry{FieldSpec::number(), false};
  return s;
}

// Every update changes the title and adds one to count, so no edit leaves the document as it was.
// With 1,000 documents, document 0 is edited at n = 0 and n = 1000, and then holds the title
// "edited 1000" and a count of 2.
Update edit_update(uint64_t n) {
  Update u;
  u.set["title"] = CborItem::text("edited " + std::to_string(n));
  u.inc["count"] = 1;
  return u;
}

// args: documents edited round-robin, signer on/off.
void BM_Edit_Store(benchmark::State &state) {
  // docs is the divisor in n % docs below, so it must be at least 1.
  const auto docs = static_cast<uint64_t>(state.range(0));
  const bool with_signer = state.range(1) != 0;
  const std::string dir = fresh_dir();
  Counts counts;
  {
    auto store = counted_store(dir, counts, with_signer, note_schema());
    std::vector<Hash> roots;
    // A document keeps its creation hash as its key through later edits, so the roots gathered
    // here stay valid as filters for the whole run.
    for (uint64_t i = 0; i < docs; ++i) roots.push_back(*runtime().block_on(store.create_document(note(i), "note", kLuid)));
    // Registration and the creates above also went through the counting wrappers. Zeroing here
    // leaves only the edits to be divided among the n items.
    counts.reads = counts.writes = counts.batches = counts.batch_statements = counts.renders = counts.render_ops = 0;
    uint64_t n = 0;
    for (auto _ : state) {
      // With docs = 1 every edit lands on the same document and builds on the one before. With
      // docs = 1000, n = 1001 picks roots[1].
      EditFilter f{FilterPredicate::eq("hash", roots[n % docs].to_cbor())};
      auto r = runtime().block_on(store.edit_document(kUid, std::move(f), edit_update(n)));
      if (!r) state.SkipWithError(r.error().to_string().c_str());
      ++n;
    }
    report_per_item(state, n,
                    {{"ds_reads", counts.reads},
                     {"ds_batches", counts.batches},
                     {"ds_batch_stmts", counts.batch_statements},
                     {"render_ops", counts.render_ops}});
  }
  std::filesystem::remove_all(dir);
}

// The same three writes per edit by hand, with the store's check of the row's state, statements
// prepared once; the values (new state as JSON, envelope bytes and hash, flat row) are built per
// edit as the store builds them.
void BM_Edit_RawSqlite(benchmark::State &state) {
  const auto docs = static_cast<uint64_t>(state.range(0));
  const std::string dir = fresh_dir();
  {
    auto ds = *runtime().block_on(SqlitePersistence::open(dir + "/ds.db"));
    auto rendered = *runtime().block_on(open_render_db(dir + "/rendered.db"));
    auto store = DocumentStore::create(ds);
    store.set_render_handler(rendered.renderer);
    std::vector<Hash> roots;
    std::vector<Document> state_of;
    std::vector<Hash> prev;
    // The store creates the starting rows, and the same state is rebuilt in memory beside them.
    // The type is added by hand because create_document takes it as an argument. A new document's
    // latest entry is its creation, so prev starts out as the root.
    for (uint64_t i = 0; i < docs; ++i) {
      roots.push_back(*runtime().block_on(store.create_document(note(i), "note", kLuid)));
      Document d = note(i);
      set_field(d, keys::TYPE, CborItem::text("note"));
      state_of.push_back(std::move(d));
      prev.push_back(roots.back());
    }
    RawFiles raw(dir);
    sqlite3 *d = raw.ds, *r = raw.rendered;
    sqlite3_stmt *expect = nullptr, *log = nullptr, *put = nullptr, *upsert = nullptr;
    // The store writes the row only over the state its edit was made from.
    sqlite3_prepare_v2(d, "SELECT 1 FROM _ds_documents WHERE hash = ?1 AND prev_edit IS ?2", -1, &expect, nullptr);
    // Unlike a creation, an edit has its own hash, the entry it follows and the root it belongs
    // to, so these are three separate parameters. ?4 fills both time and received_at.
    sqlite3_prepare_v2(d,
                       "INSERT OR IGNORE INTO _ds_log (hash, prev, root, doc_type, time, received_at, cbor, signed) "
                       "VALUES (?1, ?2, ?3, 'note', ?4, ?4, ?5, NULL)",
                       -1, &log, nullptr);
    // The row already exists under its root hash, so the conflict branch runs and replaces the
    // state, the luid and the latest entry hash in place.
    sqlite3_prepare_v2(d,
                       "INSERT INTO _ds_documents (hash, doc, luid, prev_edit) VALUES (?1, ?2, ?3, ?4) "
                       "ON CONFLICT(hash) DO UPDATE SET doc = excluded.doc, luid = excluded.luid, "
                       "prev_edit = excluded.prev_edit",
                       -1, &put, nullptr);
    sqlite3_prepare_v2(r,
                       "INSERT OR REPLACE INTO note (hash, uid, luid, parent, createdAt, updatedAt, content) "
                       "VALUES (?1, ?2, ?3, NULL, ?4, ?5, ?6)",
                       -1, &upsert, nullptr);
    uint64_t n = 0;
    for (auto _ : state) {
      const uint64_t i = n % docs;
      const int64_t time = static_cast<int64_t>(now_millis());
      const Update u = edit_update(n);
      // The update is applied to the remembered state, not to a row read back from the database.
      // state_of[i] is replaced only at the end of the iteration, once the writes have gone
      // through.
      Document next = Document(std::move(**apply_update(state_of[i].item(), u)).as_map());
      // The envelope includes the previous entry's hash, so two edits of one document hash
      // differently even when they fall in the same millisecond.
      CborItem env = cbor_text_map({{"root", roots[i].to_cbor()},
                                    {"prev", prev[i].to_cbor()},
                                    {"uid", CborItem::bytes(kUid)},
                                    {"time", CborItem::integer(time)},
                                    {"_type", CborItem::text("note")},
                                    {"update", update_to_cbor(u)}});
      // Canonical encoding gives one byte sequence for a given map, so the hash depends on the
      // content and not on the order in which the keys are listed above.
      Bytes env_bytes = *to_canonical_cbor(env);
      const Hash h = sha256_digest(ByteView(env_bytes.data(), env_bytes.size()));
      std::string json = *cbor_to_json_text_strict(next.item());
      std::string content = *cbor_to_json_text(render_flat(next, {}, {}, static_cast<uint64_t>(time), kUid).item());
      // BEGIN IMMEDIATE takes the write lock before the check is read, so no other connection can
      // change the row between the check and the writes that depend on it.
      sqlite3_exec(d, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
      sqlite3_bind_blob(expect, 1, roots[i].bytes.data(), 32, SQLITE_STATIC);
      sqlite3_bind_blob(expect, 2, prev[i].bytes.data(), 32, SQLITE_STATIC);
      // A row comes back only if prev_edit still equals the remembered hash. No match yields
      // SQLITE_DONE, which means memory and database have diverged, and the run aborts.
      if (sqlite3_step(expect) != SQLITE_ROW) std::abort();
      sqlite3_reset(expect);
      sqlite3_bind_blob(log, 1, h.bytes.data(), 32, SQLITE_STATIC);
      sqlite3_bind_blob(log, 2, prev[i].bytes.data(), 32, SQLITE_STATIC);
      sqlite3_bind_blob(log, 3, roots[i].bytes.data(), 32, SQLITE_STATIC);
      sqlite3_bind_int64(log, 4, time);
      sqlite3_bind_blob(log, 5, env_bytes.data(), static_cast<int>(env_bytes.size()), SQLITE_STATIC);
      if (sqlite3_step(log) != SQLITE_DONE) std::abort();
      sqlite3_reset(log);
      // The row keeps the root as its key, while prev_edit takes the new entry's hash. The next
      // edit of this document checks against that value.
      sqlite3_bind_blob(put, 1, roots[i].bytes.data(), 32, SQLITE_STATIC);
      sqlite3_bind_text(put, 2, json.data(), static_cast<int>(json.size()), SQLITE_STATIC);
      sqlite3_bind_blob(put, 3, kLuid.data(), 32, SQLITE_STATIC);
      sqlite3_bind_blob(put, 4, h.bytes.data(), 32, SQLITE_STATIC);
      if (sqlite3_step(put) != SQLITE_DONE) std::abort();
      sqlite3_reset(put);
      sqlite3_exec(d, "COMMIT", nullptr, nullptr, nullptr);
      sqlite3_bind_blob(upsert, 1, roots[i].bytes.data(), 32, SQLITE_STATIC);
      sqlite3_bind_blob(upsert, 2, kUid.data(), 32, SQLITE_STATIC);
      sqlite3_bind_blob(upsert, 3, kUid.data(), 32, SQLITE_STATIC);
      // INSERT OR REPLACE swaps out the whole row, so createdAt has to be supplied again on each
      // edit even though only updatedAt moves.
      sqlite3_bind_int64(upsert, 4, 1700000000000);
      sqlite3_bind_int64(upsert, 5, time);
      sqlite3_bind_text(upsert, 6, content.data(), static_cast<int>(content.size()), SQLITE_STATIC);
      if (sqlite3_step(upsert) != SQLITE_DONE) std::abort();
      sqlite3_reset(upsert);
      // Both must advance together: the next edit of document i starts from this state and names
      // this hash as its predecessor. A stale prev would fail the check on the document's next
      // turn.
      state_of[i] = std::move(next);
      prev[i] = h;
      ++n;
    }
    state.SetItemsProcessed(static_cast<int64_t>(n));
    // The statements are finalized while the connection is still open; raw closes it at the end of
    // this scope, before the directory is removed.
    sqlite3_finalize(expect);
    sqlite3_finalize(log);
    sqlite3_finalize(put);
    sqlite3_finalize(upsert);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace

// The four runs pair one document or 1,000 with the signer off or on. The raw benchmark below
// takes only the document count, as it signs nothing.
BENCHMARK(BM_Edit_Store)->ArgNames({"docs", "signer"})->Args({1, 0})->Args({1, 1})->Args({1000, 0})->Args({1000, 1})->UseRealTime();
BENCHMARK(BM_Edit_RawSqlite)->ArgNames({"docs"})->Arg(1)->Arg(1000)->UseRealTime();

BENCHMARK_MAIN();
