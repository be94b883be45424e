// What a peer's discover costs the serving store: documents shared with it among many that are not,
// asked for everything and asked when nothing is new, beside one raw query for the same log rows;
// and 70 large shared documents against 70 small ones, as a catch-up asks for them.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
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

  // `shared` documents shared with the requester and `others` with nobody, each of `edits` log
  // entries, the genesis carrying a body of `body` bytes in its document and its entry.
  explicit Served(uint64_t shared = kShared, uint64_t others = kOthers, uint64_t edits = kEdits, size_t body = 200) {
    db = *runtime().block_on(SqlitePersistence::open(dir + "/ds.db"));
    store.emplace(DocumentStore::create(db));
    const std::string hex = to_hex(ByteView(kRequester));
    int64_t received = 1700000000000;
    for (uint64_t n = 0; n < shared + others; ++n) {
      WriteBatch writes;
      const Hash root = hash_n(n);
      CborItem share = n < shared ? cbor_text_map({{"users", cbor_text_map({{hex, CborItem::boolean(true)}})}})
                                  : cbor_text_map({{"users", cbor_text_map({})}});
      Document doc(cbor_text_map({{"_type", CborItem::text("memo")},
                                  {"uid", CborItem::bytes(Bytes(32, 0xa1))},
                                  {"share", std::move(share)},
                                  {"body", CborItem::text(std::string(body, 'x'))}})
                       .as_map());
      writes.put_document(root, StoredDocument{doc, kLuid, root});
      for (uint64_t i = 0; i < edits; ++i) {
        LogEntry e;
        e.hash = hash_n((n + 1) * 1000 + i);
        if (i > 0) e.prev = hash_n((n + 1) * 1000 + i - 1);
        e.root = root;
        e.doc_type = "memo";
        e.time = e.received_at = ++received;
        e.cbor = Bytes(i == 0 ? std::max<size_t>(body, 300) : 300, static_cast<uint8_t>(i));
        writes.append_log(std::move(e));
      }
      if (!runtime().block_on(db->write_batch(std::move(writes))).ok()) std::abort();
    }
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

// 70 documents shared with the requester, of one change each: 1.6 MiB or 200 bytes.
constexpr uint64_t kCatchUp = 70;
Served &large() {
  static Served s(kCatchUp, 0, 1, 1600 * 1024);
  return s;
}
Served &small() {
  static Served s(kCatchUp, 0, 1, 200);
  return s;
}

void discover(benchmark::State &state, Served &s, int64_t since, size_t want, size_t budget = SIZE_MAX) {
  for (auto _ : state) {
    auto got = runtime().block_on(
        discover_edits(*s.store, SyncRequester{kRequester, kLuid}, static_cast<uint64_t>(since), budget));
    if (!got || got->size() != want) state.SkipWithError("discover answered something else");
    benchmark::DoNotOptimize(got);
  }
}

void BM_DiscoverEverything(benchmark::State &state) { discover(state, served(), 0, kShared * kEdits); }
void BM_DiscoverNothingNew(benchmark::State &state) { discover(state, served(), served().newest, 0); }
// A catch-up's first discover, with a reply's budget: two large documents fill it.
void BM_DiscoverFirstReply70Large(benchmark::State &state) { discover(state, large(), 0, 2, 3 * 1024 * 1024); }
void BM_DiscoverFirstReply70Small(benchmark::State &state) { discover(state, small(), 0, kCatchUp, 3 * 1024 * 1024); }
void BM_DiscoverNothingNew70Large(benchmark::State &state) { discover(state, large(), large().newest, 0); }
void BM_DiscoverNothingNew70Small(benchmark::State &state) { discover(state, small(), small().newest, 0); }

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
BENCHMARK(BM_DiscoverFirstReply70Large)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DiscoverFirstReply70Small)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DiscoverNothingNew70Large)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DiscoverNothingNew70Small)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
