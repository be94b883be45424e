// Documents created per second through the store (no signer, and an in-process Ed25519
// signer) beside raw SQLite doing the same row writes; counts statements and commits per create.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <string>

#include "bench/store_bench_support.hpp"
#include "document-store/engine/store.hpp"
#include "document-store/model/json.hpp"
#include "document-store/persistence/render_sqlite.hpp"
#include "document-store/persistence/sqlite.hpp"
#include "runtime/runtime.hpp"

using namespace vorn;
using namespace vorn::bench;

namespace {

// Each benchmark makes its own temporary directory, opens the two database files in it, times a
// loop that writes one new note per iteration, and removes the directory after the handles are
// gone. Both sides take their notes from the same generator, so they store like content. The store
// side runs through the counting wrappers and reports their totals per create; the raw side builds
// the values itself, writes them through prepared statements and reports only the items processed.
const Bytes kUid(32, 0xaa);
const Bytes kLuid(32, 0x4c);

// n goes into both the title and the time: n = 3 gives "note number 3" and 1700000000003. The
// differing content gives each document its own hash, which the raw side needs, since its plain
// INSERT into _ds_documents aborts the run on a repeated hash.
Document note(uint64_t n) {
  return Document(cbor_text_map({{"uid", CborItem::bytes(kUid)},
                                 {"title", CborItem::text("note number " + std::to_string(n))},
                                 {"body", CborItem::text("a few words of body text to make it realistic")},
                                 {"tags", CborItem::array({CborItem::text("a"), CborItem::text("b")})},
                                 {"time", CborItem::integer(static_cast<int64_t>(1700000000000 + n))}})
                      .as_map());
}

// The name must match the type passed to create_document. The uid and time that note() also sets
// are not declared among the fields.
TypeSchema note_schema() {
  TypeSchema s;
  s.name = "note";
  s.fields["title"] = FieldEntry{FieldSpec::string(std::nullopt, 200), true};
  s.fields["body"] = FieldEntry{FieldSpec::string(), false};
  s.fields["tags"] = FieldEntry{FieldSpec::array_of(FieldSpec::string()), false};
  return s;
}

void BM_Create_Store(benchmark::State &state, bool with_signer) {
  const std::string dir = fresh_dir();
  Counts counts;
  {
    // The inner scope destroys the store before remove_all deletes the directory holding its
    // files.
    auto store = counted_store(dir, counts, with_signer, note_schema());
    uint64_t n = 0;
    for (auto _ : state) {
      // Incrementing here leaves n equal to the number of creates attempted, which is the divisor
      // for the report.
      auto r = runtime().block_on(store.create_document(note(n++), "note", kLuid));
      if (!r) state.SkipWithError(r.error().to_string().c_str());
    }
    // Each counter is a total divided by n: 500 batches over 500 creates show as ds_batches = 1.
    report_per_item(state, n,
                    {{"ds_reads", counts.reads},
                     {"ds_single_writes", counts.writes},
                     {"ds_batches", counts.batches},
                     {"ds_batch_stmts", counts.batch_statements},
                     {"render_batches", counts.renders},
                     {"render_ops", counts.render_ops}});
  }
  std::filesystem::remove_all(dir);
}

// The same rows by hand: the document and its log entry in one transaction on "ds.db", then
// the rendered row on "rendered.db" (WAL), statements prepared once. The values are built per
// iteration as the store builds them (JSON text, canonical bytes, hash), without checks.
void BM_Create_RawSqlite(benchmark::State &state) {
  const std::string dir = fresh_dir();
  {
    // Let the store's own open make both schemas, then write beside it.
    auto ds = *runtime().block_on(SqlitePersistence::open(dir + "/ds.db"));
    auto rendered = *runtime().block_on(open_render_db(dir + "/rendered.db"));
    // No store registers the type here, so the "note" table is made directly. It has to exist
    // before the upsert that names it is prepared.
    if (!runtime().block_on(rendered.renderer->ensure_doc_table("note")).ok()) std::abort();
    RawFiles raw(dir);
    sqlite3 *d = raw.ds, *r = raw.rendered;
    sqlite3_stmt *put = nullptr, *log = nullptr, *upsert = nullptr;
    sqlite3_prepare_v2(d, "INSERT INTO _ds_documents (hash, doc, luid, prev_edit) VALUES (?1, ?2, ?3, ?4)", -1, &put,
                       nullptr);
    // A first entry is its own root and has no predecessor, so ?1 fills both hash and root while
    // prev is NULL. ?2 likewise serves as both time and received_at.
    sqlite3_prepare_v2(d,
                       "INSERT OR IGNORE INTO _ds_log (hash, prev, root, doc_type, time, received_at, cbor, signed) "
                       "VALUES (?1, NULL, ?1, 'note', ?2, ?2, ?3, NULL)",
                       -1, &log, nullptr);
    sqlite3_prepare_v2(r,
                       "INSERT OR REPLACE INTO note (hash, uid, luid, parent, createdAt, updatedAt, content) "
                       "VALUES (?1, ?2, ?3, NULL, ?4, ?4, ?5)",
                       -1, &upsert, nullptr);
    uint64_t n = 0;
    for (auto _ : state) {
      Document doc = note(n);
      // create_document receives the type as an argument; here it must be put into the document
      // before the bytes are hashed and the JSON is built.
      set_field(doc, keys::TYPE, CborItem::text("note"));
      const int64_t time = static_cast<int64_t>(1700000000000 + n);
      // These bytes are both hashed and stored as the log entry's cbor, so the key of the row is
      // the digest of what the log holds.
      Bytes genesis = *signing_bytes(doc);
      Hash h = sha256_digest(ByteView(genesis.data(), genesis.size()));
      std::string json = *cbor_to_json_text_strict(doc.item());
      std::string content = *cbor_to_json_text(render_flat(doc, {}, {}, static_cast<uint64_t>(time), kLuid).item());
      sqlite3_exec(d, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
      // SQLITE_STATIC makes SQLite keep the pointer without copying, so the buffers must stay
      // alive until the step is done. They are locals of this iteration, and the next one binds
      // every parameter again before stepping.
      sqlite3_bind_blob(put, 1, h.bytes.data(), 32, SQLITE_STATIC);
      sqlite3_bind_text(put, 2, json.data(), static_cast<int>(json.size()), SQLITE_STATIC);
      sqlite3_bind_blob(put, 3, kLuid.data(), 32, SQLITE_STATIC);
      sqlite3_bind_blob(put, 4, h.bytes.data(), 32, SQLITE_STATIC);
      if (sqlite3_step(put) != SQLITE_DONE) std::abort();
      sqlite3_reset(put);
      sqlite3_bind_blob(log, 1, h.bytes.data(), 32, SQLITE_STATIC);
      sqlite3_bind_int64(log, 2, time);
      sqlite3_bind_blob(log, 3, genesis.data(), static_cast<int>(genesis.size()), SQLITE_STATIC);
      if (sqlite3_step(log) != SQLITE_DONE) std::abort();
      sqlite3_reset(log);
      sqlite3_exec(d, "COMMIT", nullptr, nullptr, nullptr);
      // This row lives in another database file, so it is outside the transaction above and
      // commits by itself when stepped.
      sqlite3_bind_blob(upsert, 1, h.bytes.data(), 32, SQLITE_STATIC);
      sqlite3_bind_blob(upsert, 2, kUid.data(), 32, SQLITE_STATIC);
      sqlite3_bind_blob(upsert, 3, kLuid.data(), 32, SQLITE_STATIC);
      sqlite3_bind_int64(upsert, 4, time);
      sqlite3_bind_text(upsert, 5, content.data(), static_cast<int>(content.size()), SQLITE_STATIC);
      if (sqlite3_step(upsert) != SQLITE_DONE) std::abort();
      sqlite3_reset(upsert);
      ++n;
    }
    state.SetItemsProcessed(static_cast<int64_t>(n));
    sqlite3_finalize(put);
    sqlite3_finalize(log);
    sqlite3_finalize(upsert);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace

// Wall-clock time is used because time spent waiting on the disk does not show up as CPU time.
BENCHMARK_CAPTURE(BM_Create_Store, no_signer, false)->UseRealTime();
BENCHMARK_CAPTURE(BM_Create_Store, ed25519_signer, true)->UseRealTime();
BENCHMARK(BM_Create_RawSqlite)->UseRealTime();

BENCHMARK_MAIN();
