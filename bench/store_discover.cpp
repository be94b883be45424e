// What a peer's discover costs the serving store: documents shared with it among many that are not,
// asked for everything and asked when nothing is new, beside one raw query for the same log rows.
#include <benchmark/benchmark.h>

#include <optional>
#include <string>

#include "bench/store_bench_support.hpp"
#include "document-store/engine/store_sync.hpp"

using namespace vorn;
using namespace vorn::bench;

namespace {

constexpr uint64_t kShared = 200;  // shared with the requester through "share.users"
constexpr uint64_t kOthers = 800;  // shared with nobody
constexpr uint64_t kEdits = 20;    // log entries of every document
const Bytes kLuid(32, 0x1a);
const Bytes kRequester(32, 0xb2);

struct Served {
  std::string dir = fresh_dir();
  std::shared_ptr<SqlitePersistence> db;
  std::optional<DocumentStore> store;
  std::optional<RawFiles> raw;
  int64_t newest = 0;

  Served() {
    db = *runtime().block_on(SqlitePersistence::open(dir + "/ds.db"));
    store.emplace(DocumentStore::create(db));
    const std::string hex = to_hex(ByteView(kRequester));
    WriteBatch writes;
    int64_t received = 1700000000000;
    for (uint64_t n = 0; n < kShared + kOthers; ++n) {
      const Hash root = hash_n(n);
      CborItem share = n < kShared ? cbor_text_map({{"users", cbor_text_map({{hex, CborItem::boolean(true)}})}})
                                   : cbor_text_map({{"users", cbor_text_map({})}});
      Document doc(cbor_text_map({{"_type", CborItem::text("memo")},
                                  {"uid", CborItem::bytes(Bytes(32, 0xa1))},
                                  {"share", std::move(share)},
                                  {"body", CborItem::text(std::string(200, 'x'))}})
                       .as_map());
      writes.put_document(root, StoredDocument{doc, kLuid, root});
      for (uint64_t i = 0; i < kEdits; ++i) {
        LogEntry e;
        e.hash = hash_n((n + 1) * 1000 + i);
        if (i > 0) e.prev = hash_n((n + 1) * 1000 + i - 1);
        e.root = root;
        e.doc_type = "memo";
        e.time = e.received_at = ++received;
        e.cbor = Bytes(300, static_cast<uint8_t>(i));
        writes.append_log(std::move(e));
      }
    }
    if (!runtime().block_on(db->write_batch(std::move(writes))).ok()) std::abort();
    newest = received;
    raw.emplace(dir);
  }
  ~Served() {
    raw.reset();
    store.reset();
    db.reset();
    std::filesystem::remove_all(dir);
  }
};

Served &served() {
  static Served s;
  return s;
}

void discover(benchmark::State &state, int64_t since, size_t want) {
  Served &s = served();
  for (auto _ : state) {
    auto got = runtime().block_on(discover_edits(*s.store, SyncRequester{kRequester, kLuid}, static_cast<uint64_t>(since)));
    if (!got || got->size() != want) state.SkipWithError("discover answered something else");
    benchmark::DoNotOptimize(got);
  }
}

void BM_DiscoverEverything(benchmark::State &state) { discover(state, 0, kShared * kEdits); }
void BM_DiscoverNothingNew(benchmark::State &state) { discover(state, served().newest, 0); }

// The floor under the first: the shared roots' log rows in one statement, columns read as stored.
void BM_RawSharedLog(benchmark::State &state) {
  Served &s = served();
  const std::string sql =
      "SELECT hash, prev, root, doc_type, time, received_at, cbor, signed FROM _ds_log WHERE received_at > 0 AND root "
      "IN (SELECT hash FROM _ds_documents WHERE json_type(doc, '$.share.users.\"" +
      to_hex(ByteView(kRequester)) + "\"') IS NOT NULL) ORDER BY received_at";
  for (auto _ : state) {
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(s.raw->ds, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) std::abort();
    size_t rows = 0, bytes = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      ++rows;
      for (int c = 0; c < 8; ++c) bytes += static_cast<size_t>(sqlite3_column_bytes(st, c));
    }
    sqlite3_finalize(st);
    if (rows != kShared * kEdits) state.SkipWithError("raw query read something else");
    benchmark::DoNotOptimize(bytes);
  }
}

}  // namespace

BENCHMARK(BM_DiscoverEverything)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DiscoverNothingNew)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawSharedLog)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
