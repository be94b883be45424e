// A change the store's replay places, amid a long log: after the store reopened (no replay
// kept), on a 256 KiB document, with an edit of it made by its user meanwhile; and with the
// replay kept, on logs of 10,000 and 100,000 changes. Timed in the process's CPU and on the wall.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_ratios.hpp"
#include "bench/store_bench_support.hpp"
#include "document-store/engine/store.hpp"
#include "document-store/persistence/sqlite.hpp"
#include "runtime/runtime.hpp"

using namespace vorn;
using namespace vorn::bench;

namespace {

const Bytes kUid(32, 0xaa);

TypeSchema note_schema() {
  TypeSchema s;
  s.name = "note";
  s.fields["title"] = FieldEntry{FieldSpec::string(std::nullopt, 200), true};
  s.fields["count"] = FieldEntry{FieldSpec::number(), false};
  return s;
}

Document note(size_t body) {
  Document d(cbor_text_map({{"uid", CborItem::bytes(kUid)},
                            {"title", CborItem::text("a note")},
                            {"count", CborItem::integer(0)},
                            {"write", cbor_text_map({{"*", CborItem::text("uid")}})},
                            {"time", CborItem::integer(1700000000000)}})
                 .as_map());
  if (body) set_field(d, "body", CborItem::text(std::string(body, 'b')));
  return d;
}

Update edit_update(uint64_t n) {
  Update u;
  u.set["title"] = CborItem::text("edited " + std::to_string(n));
  u.inc["count"] = 1;
  return u;
}

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// An edit of `root` continuing `prev` at `time`, signed as the store's own signer signs.
SignedEdit signed_edit(const Hash &root, const Hash &prev, int64_t time, uint64_t n) {
  static SodiumSigner signer;
  const CborItem envelope = cbor_text_map({{"root", root.to_cbor()},
                                           {"prev", prev.to_cbor()},
                                           {"uid", CborItem::bytes(kUid)},
                                           {"time", CborItem::integer(time)},
                                           {"_type", CborItem::text("note")},
                                           {"update", update_to_cbor(edit_update(n))}});
  SignedEdit e;
  e.data = *to_canonical_cbor(envelope);
  e.hash = sha256_digest(ByteView(e.data.data(), e.data.size()));
  const Bytes claim = *intent_bytes(EditIntent{root, time});
  e.signed_.emplace();
  e.signed_->push_back(*runtime().block_on(signer.sign(kUid, e.hash.to_bytes(), claim)));
  return e;
}

// The storage, telling when a whole log is first read: the replay has begun.
class ReadWatch final : public testing::ForwardingPersistence {
 public:
  using ForwardingPersistence::ForwardingPersistence;
  std::atomic<bool> read{false};
  rt::Task<PersistResult<std::vector<LogEntry>>> log_for_root(Hash h) override {
    read = true;
    return in_->log_for_root(h);
  }
};

// A store on the files in `dir`, as it opens after a restart.
struct Opened {
  Counts counts;
  std::shared_ptr<ReadWatch> watch;
  std::optional<DocumentStore> store;
  explicit Opened(const std::string &dir) {
    auto ds = *runtime().block_on(SqlitePersistence::open(dir + "/ds.db"));
    auto rendered = *runtime().block_on(open_render_db(dir + "/rendered.db"));
    watch = std::make_shared<ReadWatch>(ds);
    store.emplace(DocumentStore::create(watch));
    store->set_render_handler(rendered.renderer);
    store->set_signer(std::make_shared<SodiumSigner>());
    store->set_verifier(std::make_shared<SodiumVerifier>());
    if (!store->register_type(note_schema()).ok()) std::abort();
  }
};

// One document of `body` bytes edited `n` times in order by its user, on files in `dir`;
// yields its log.
std::vector<LogEntry> made_log(const std::string &dir, size_t body, uint64_t n) {
  Opened a(dir);
  const Hash root = *runtime().block_on(a.store->create_document(note(body), "note", kUid));
  for (uint64_t i = 0; i < n; ++i) {
    EditFilter f{FilterPredicate::eq("hash", root.to_cbor())};
    if (!runtime().block_on(a.store->edit_document(kUid, std::move(f), edit_update(i)))) std::abort();
  }
  auto log = *runtime().block_on(a.store->persistence()->log_for_root(root));
  std::sort(log.begin(), log.end(), [](const LogEntry &x, const LogEntry &y) { return x.time < y.time; });
  return log;
}

// A change made apart from the log's middle change, timed just after it: placed amid the order.
SignedEdit apart_from_middle(const std::vector<LogEntry> &log, uint64_t n = 0) {
  const LogEntry &mid = log[log.size() / 2];
  return signed_edit(log[0].hash, mid.hash, mid.time, 1'000'000 + n);
}

// args: KiB, edits. The store reopened, a change made apart placed amid its log; once the
// replay has begun, the document's user edits it. Wall ms of both, CPU seconds of the change.
void BM_Reopened_PlacedAmid(benchmark::State &state) {
  const auto kib = static_cast<size_t>(state.range(0));
  const auto n = static_cast<uint64_t>(state.range(1));
  const std::string dir = fresh_dir();
  const std::vector<LogEntry> log = made_log(dir, kib << 10, n);
  const Hash root = log[0].hash;
  uint64_t round = 0;
  for (auto _ : state) {
    Opened b(dir);
    const SignedEdit apart = apart_from_middle(log, ++round);
    const double cpu = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    std::atomic<double> applied_ms{0};
    std::thread taker([&] {
      auto r = runtime().block_on(b.store->inject(apart, kUid));
      if (!r || r->kind != InjectOutcome::Kind::Applied) std::abort();
      applied_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    });
    while (!b.watch->read) std::this_thread::yield();
    const auto edit_start = std::chrono::steady_clock::now();
    EditFilter f{FilterPredicate::eq("hash", root.to_cbor())};
    if (!runtime().block_on(b.store->edit_document(kUid, std::move(f), edit_update(n + round)))) std::abort();
    const double edit_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - edit_start).count();
    taker.join();
    const double spent = cpu_seconds() - cpu;
    state.SetIterationTime(spent);
    state.counters["applied_ms"] = applied_ms.load();
    state.counters["edit_meanwhile_ms"] = edit_ms;
  }
  std::filesystem::remove_all(dir);
}

// args: changes. A store that took a document's changes in order (so its replay is kept) takes
// in one change made apart, placed amid them: CPU seconds, and per change that follows it.
void BM_Kept_PlacedAmid(benchmark::State &state) {
  const auto n = static_cast<uint64_t>(state.range(0));
  const std::string dir = fresh_dir();
  Opened a(dir);
  const Hash root = *runtime().block_on(a.store->create_document(note(0), "note", kUid));
  // Its changes signed as its user's store signs them, taken in order as sync brings them.
  const int64_t created = (*runtime().block_on(a.store->persistence()->get_log_entry(root)))->time;
  Hash prev = root;
  std::vector<SignedEdit> chain;
  for (uint64_t i = 0; i < n; ++i) {
    chain.push_back(signed_edit(root, prev, created + 1 + static_cast<int64_t>(i), i));
    prev = chain.back().hash;
  }
  for (const auto &r : runtime().block_on(a.store->inject_all(std::move(chain), kUid)))
    if (!r || r->kind != InjectOutcome::Kind::Applied) std::abort();
  auto log = *runtime().block_on(a.store->persistence()->log_for_root(root));
  std::sort(log.begin(), log.end(), [](const LogEntry &x, const LogEntry &y) { return x.time < y.time; });
  const SignedEdit apart = apart_from_middle(log);
  for (auto _ : state) {
    const double cpu = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    auto r = runtime().block_on(a.store->inject(apart, kUid));
    if (!r || r->kind != InjectOutcome::Kind::Applied) std::abort();
    const double spent = cpu_seconds() - cpu;
    state.SetIterationTime(spent);
    state.counters["wall_ms"] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    state.counters["cpu_us_per_following"] = spent * 1e6 / static_cast<double>(n - n / 2);
  }
  a.store.reset();
  std::filesystem::remove_all(dir);
}

}  // namespace

BENCHMARK(BM_Reopened_PlacedAmid)->ArgNames({"kib", "edits"})->Args({256, 2048})->Iterations(1)->Repetitions(3)->UseManualTime();
BENCHMARK(BM_Kept_PlacedAmid)->ArgNames({"changes"})->Arg(10000)->Arg(100000)->Iterations(1)->UseManualTime();

int main(int argc, char **argv) {
  using benchratio::Measure;
  return benchratio::run(
      argc, argv,
      {{"reopened, a change placed amid a 256 KiB document's 2,048, applied in ms (wall)",
        "BM_Reopened_PlacedAmid/kib:256/edits:2048", "", Measure::Counter, 2000.0, true, "", "applied_ms"},
       {"reopened, the user's edit made meanwhile, answered in ms (wall)", "BM_Reopened_PlacedAmid/kib:256/edits:2048",
        "", Measure::Counter, 1000.0, true, "", "edit_meanwhile_ms"},
       {"a change placed amid 100,000 / amid 10,000, CPU", "BM_Kept_PlacedAmid/changes:100000",
        "BM_Kept_PlacedAmid/changes:10000", Measure::SecondsPerIteration, 3.0, true}});
}
