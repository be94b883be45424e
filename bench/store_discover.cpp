// What a peer's discover costs the serving store: documents shared with it among many that are not,
// asked for everything and asked when nothing is new, beside one raw query for the same log rows;
// and 70 large shared documents against 70 small ones, as a catch-up asks for them.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <thread>
#include <optional>
#include <string>

#include "bench/bench_ratios.hpp"
#include "bench/store_bench_support.hpp"
#include "document-store/engine/store_sync.hpp"
#include "sdk/sync.hpp"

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
    WriteBatch writes;
    for (uint64_t n = 0; n < shared + others; ++n) {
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
      if (writes.size() < 2000 && n + 1 < shared + others) continue;
      if (!runtime().block_on(db->write_batch(std::move(writes))).ok()) std::abort();
      writes = WriteBatch{};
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

// A whole catch-up of 1k, 10k or 100k documents shared with the requester, of two changes each,
// asked reply by reply as a puller does, each reply held to what the server sends; its first
// reply alone; and the raw query for the same rows.
std::map<int64_t, std::unique_ptr<Served>> g_catch_ups;
Served &catch_up(int64_t docs) {
  auto &s = g_catch_ups[docs];
  if (!s) s = std::make_unique<Served>(static_cast<uint64_t>(docs), 0, 2, 200);
  return *s;
}

void BM_CatchUp(benchmark::State &state) {
  Served &s = catch_up(state.range(0));
  for (auto _ : state) {
    size_t got = 0;
    for (uint64_t since = 0;;) {
      auto reply = runtime().block_on(discover_edits(*s.store, SyncRequester{kRequester, kLuid}, since,
                                                     MAX_SYNC_REPLY_BYTES, MAX_DISCOVER_REPLY_CHANGES));
      if (!reply) state.SkipWithError("discover failed");
      if (!reply || reply->empty()) break;
      got += reply->size();
      since = static_cast<uint64_t>(reply->back().received_at);
    }
    if (got != 2 * static_cast<size_t>(state.range(0))) state.SkipWithError("the catch-up missed changes");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_CatchUpFirstReply(benchmark::State &state) {
  Served &s = catch_up(state.range(0));
  for (auto _ : state) {
    auto reply = runtime().block_on(
        discover_edits(*s.store, SyncRequester{kRequester, kLuid}, 0, MAX_SYNC_REPLY_BYTES, MAX_DISCOVER_REPLY_CHANGES));
    if (!reply || reply->empty()) state.SkipWithError("discover answered nothing");
  }
}

// The limit a first reply is held to, timed in the same run.
void BM_FiftyMilliseconds(benchmark::State &state) {
  for (auto _ : state) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// The shared roots' log rows in one statement, columns read as stored.
void raw_shared_log(benchmark::State &state, Served &s, size_t want) {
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
    if (rows != want) state.SkipWithError("raw query read something else");
    benchmark::DoNotOptimize(bytes);
  }
}

// The floor under discovering everything.
void BM_RawSharedLog(benchmark::State &state) { raw_shared_log(state, served(), kShared * kEdits); }
void BM_RawCatchUpLog(benchmark::State &state) {
  raw_shared_log(state, catch_up(state.range(0)), 2 * static_cast<size_t>(state.range(0)));
}

}  // namespace

BENCHMARK(BM_DiscoverEverything)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DiscoverNothingNew)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawSharedLog)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DiscoverFirstReply70Large)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DiscoverFirstReply70Small)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DiscoverNothingNew70Large)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DiscoverNothingNew70Small)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK(BM_CatchUp)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CatchUpFirstReply)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawCatchUpLog)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FiftyMilliseconds)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char **argv) {
  using benchratio::Measure;
  std::vector<benchratio::Ratio> ratios;
  for (const char *docs : {"1000", "10000", "100000"}) {
    const std::string n = docs;
    ratios.push_back({"whole catch-up of " + n + " documents / raw shared-log query", "BM_CatchUp/" + n,
                      "BM_RawCatchUpLog/" + n, Measure::SecondsPerIteration, 10.0, true});
    ratios.push_back({"first reply of a catch-up of " + n + " / 50 ms", "BM_CatchUpFirstReply/" + n,
                      "BM_FiftyMilliseconds", Measure::SecondsPerIteration, 1.0, true});
  }
  for (const char *docs : {"10000", "100000"})
    ratios.push_back({std::string("catch-up, documents a second at ") + docs + " / at 1000", std::string("BM_CatchUp/") + docs,
                      "BM_CatchUp/1000", Measure::ItemsPerSecond, 0.5, false});
  const int status = benchratio::run(argc, argv, std::move(ratios));
  g_catch_ups.clear();
  return status;
}
