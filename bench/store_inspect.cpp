// One page of a long history: inspect_versions over a document with 10,000 edits beside reading
// that root's log alone, and how many states the replay holds at its peak of heap use.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>

#include "bench/bench_ratios.hpp"
#include "bench/store_bench_support.hpp"

using namespace vorn;
using namespace vorn::bench;

// Live heap bytes through operator new, and their peak since the last reset.
namespace {
std::atomic<int64_t> g_live{0}, g_peak{0};
void count_alloc(void *p) {
  const int64_t now = g_live.fetch_add(static_cast<int64_t>(malloc_usable_size(p))) +
                      static_cast<int64_t>(malloc_usable_size(p));
  int64_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}
}  // namespace

void *operator new(size_t n) {
  void *p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  count_alloc(p);
  return p;
}
void operator delete(void *p) noexcept {
  if (!p) return;
  g_live.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)));
  std::free(p);
}
void operator delete(void *p, size_t) noexcept { operator delete(p); }

namespace {

constexpr uint64_t kEdits = 10000;
const Bytes kUid(32, 0xaa);

// The store's storage, restarting the heap peak once a log has been read: what is measured
// after that is the replay's own, beside the log it holds.
std::atomic<int64_t> g_after_log{0};
class LogMark final : public testing::ForwardingPersistence {
 public:
  using ForwardingPersistence::ForwardingPersistence;
  rt::Task<PersistResult<std::vector<LogEntry>>> log_for_root(Hash root) override {
    auto log = co_await in_->log_for_root(root);
    g_after_log = g_live.load();
    g_peak = g_after_log.load();
    co_return log;
  }
};

// A store whose one document has kEdits logged "$set" edits, written in one batch. Each state
// carries a 2 KiB body, so that a state is worth counting beside the log's own entries.
struct History {
  std::string dir = fresh_dir();
  std::shared_ptr<SqlitePersistence> db;
  std::optional<DocumentStore> store;
  Hash root;
  Document genesis;

  History() {
    db = *runtime().block_on(SqlitePersistence::open(dir + "/ds.db"));
    store.emplace(DocumentStore::create(std::make_shared<LogMark>(db)));
    TypeSchema s;
    s.name = "note";
    if (!store->register_type(s).ok()) std::abort();
    genesis = Document(cbor_text_map({{"uid", CborItem::bytes(kUid)},
                                      {"body", CborItem::text(std::string(2048, 'x'))},
                                      {"count", CborItem::integer(0)},
                                      {"time", CborItem::integer(1700000000000)}})
                           .as_map());
    root = *runtime().block_on(store->create_document(genesis, "note", kUid));
    genesis = **runtime().block_on(store->get(root));
    WriteBatch writes;
    Hash prev = root;
    for (uint64_t n = 1; n <= kEdits; ++n) {
      Update u;
      u.set["count"] = CborItem::integer(static_cast<int64_t>(n));
      const int64_t time = 1700000000000 + static_cast<int64_t>(n);
      Bytes env = *to_canonical_cbor(cbor_text_map({{"root", root.to_cbor()},
                                                    {"prev", prev.to_cbor()},
                                                    {"uid", CborItem::bytes(kUid)},
                                                    {"time", CborItem::integer(time)},
                                                    {"_type", CborItem::text("note")},
                                                    {"update", update_to_cbor(u)}}));
      LogEntry e;
      e.hash = sha256_digest(ByteView(env.data(), env.size()));
      e.prev = prev;
      e.root = root;
      e.doc_type = "note";
      e.time = e.received_at = time;
      e.cbor = std::move(env);
      prev = e.hash;
      writes.append_log(std::move(e));
    }
    if (!runtime().block_on(db->write_batch(std::move(writes))).ok()) std::abort();
  }
  ~History() {
    store.reset();
    db.reset();
    std::filesystem::remove_all(dir);
  }
};

History &history() {
  static History h;
  return h;
}

// Peak heap bytes a call holds beyond what was live when it started.
template <class F>
int64_t peak_of(F &&call) {
  g_peak = g_live.load();
  const int64_t base = g_live.load();
  call();
  return g_peak.load() - base;
}

void BM_InspectVersions(benchmark::State &state) {
  History &h = history();
  for (auto _ : state) {
    auto v = runtime().block_on(h.store->inspect_versions(h.root, 50, 0));
    if (!v || !*v || (*v)->states.size() != 50) state.SkipWithError("inspect_versions failed");
    benchmark::DoNotOptimize(v);
  }
  // The replay's peak beyond the log it read, in states of this document.
  benchmark::DoNotOptimize(runtime().block_on(h.store->inspect_versions(h.root, 50, 0)));
  const int64_t replay_peak = g_peak.load() - g_after_log.load();
  const int64_t one_state = peak_of([&] { benchmark::DoNotOptimize(Document(h.genesis)); });
  state.counters["peak_states_held"] = static_cast<double>(replay_peak) / static_cast<double>(one_state);
  state.counters["states_in_history"] = static_cast<double>(kEdits + 1);
}

void BM_LogForRoot(benchmark::State &state) {
  History &h = history();
  for (auto _ : state) {
    auto log = runtime().block_on(h.db->log_for_root(h.root));
    if (!log || log->size() != kEdits + 1) state.SkipWithError("log_for_root failed");
    benchmark::DoNotOptimize(log);
  }
}

}  // namespace

BENCHMARK(BM_LogForRoot)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_InspectVersions)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char **argv) {
  using benchratio::Measure;
  return benchratio::run(argc, argv,
                         {{"inspect_versions(50, 0) over 10,000 edits / log_for_root alone", "BM_InspectVersions",
                           "BM_LogForRoot", Measure::SecondsPerIteration, 3.0, true}});
}
