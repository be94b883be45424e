// Taking in another store's edits beside making them: N edits of one document made on store A
// (signed with libsodium), then the same N cloned from A's log and injected into store B
// (verified with libsodium), in order (each continues the row) and reversed (each is placed
// before the ones taken already); changes placed before a document's newest change, which
// the rules refuse or which were made apart; and what a large document's kept replay holds;
// timed in the process's CPU.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_ratios.hpp"
#include "bench/store_bench_support.hpp"
#include "document-store/engine/store.hpp"
#include "document-store/persistence/render_sqlite.hpp"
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

Document note() {
  return Document(cbor_text_map({{"uid", CborItem::bytes(kUid)},
                                 {"title", CborItem::text("a note")},
                                 {"count", CborItem::integer(0)},
                                 {"write", cbor_text_map({{"*", CborItem::text("uid")}})},
                                 {"time", CborItem::integer(1700000000000)}})
                      .as_map());
}

Update edit_update(uint64_t n) {
  Update u;
  u.set["title"] = CborItem::text("edited " + std::to_string(n));
  u.inc["count"] = 1;
  return u;
}

struct Store {
  std::string dir = fresh_dir();
  Counts counts;
  std::optional<DocumentStore> store;
  Store() { store.emplace(counted_store(dir, counts, true, note_schema())); }
  ~Store() {
    store.reset();
    std::filesystem::remove_all(dir);
  }
};

// The process's CPU time (every thread of the store's pool), in seconds.
double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The genesis and n edits of one document on a store of its own, as sync would send them.
std::vector<SignedEdit> history(uint64_t n, double *seconds) {
  Store a;
  const Hash root = *runtime().block_on(a.store->create_document(note(), "note", kUid));
  const double start = cpu_seconds();
  for (uint64_t i = 0; i < n; ++i) {
    EditFilter f{FilterPredicate::eq("hash", root.to_cbor())};
    if (!runtime().block_on(a.store->edit_document(kUid, std::move(f), edit_update(i)))) std::abort();
  }
  if (seconds) *seconds = cpu_seconds() - start;
  auto log = *runtime().block_on(a.store->persistence()->log_for_root(root));
  std::vector<SignedEdit> out;
  for (const LogEntry &e : log) out.push_back(clone_log_entry(e));
  return out;
}

const std::vector<SignedEdit> &cached_history(uint64_t n) {
  static std::map<uint64_t, std::vector<SignedEdit>> made;
  auto it = made.find(n);
  if (it == made.end()) it = made.emplace(n, history(n, nullptr)).first;
  return it->second;
}

const Bytes kOther(32, 0xbb);  // a writer the note's rules refuse

// An edit of `root` continuing `prev`, made by `uid` at `time` and signed as its store signs.
SignedEdit signed_edit(const Hash &root, const Hash &prev, const Bytes &uid, int64_t time, uint64_t n) {
  static SodiumSigner signer;
  const CborItem envelope = cbor_text_map({{"root", root.to_cbor()},
                                           {"prev", prev.to_cbor()},
                                           {"uid", CborItem::bytes(uid)},
                                           {"time", CborItem::integer(time)},
                                           {"_type", CborItem::text("note")},
                                           {"update", update_to_cbor(edit_update(n))}});
  SignedEdit e;
  e.data = *to_canonical_cbor(envelope);
  e.hash = sha256_digest(ByteView(e.data.data(), e.data.size()));
  const Bytes claim = *intent_bytes(EditIntent{root, time});
  e.signed_.emplace();
  e.signed_->push_back(*runtime().block_on(signer.sign(uid, e.hash.to_bytes(), claim)));
  return e;
}

void per_edit(benchmark::State &state, uint64_t n, double seconds) {
  state.SetIterationTime(seconds);
  state.counters["us_per_edit"] = seconds * 1e6 / static_cast<double>(n);
}

// args: edits. One iteration makes all of them on a fresh store.
void BM_Ingest_LocalEdits(benchmark::State &state) {
  const auto n = static_cast<uint64_t>(state.range(0));
  for (auto _ : state) {
    double seconds = 0;
    history(n, &seconds);
    per_edit(state, n, seconds);
  }
}

// args: edits, reversed. One iteration injects the genesis, then the edits in the order made or
// last first, into a fresh store. Timed in the process's CPU (every thread of the store's
// pool, not only the one waiting in block_on); the wall time beside it.
void BM_Ingest_Inject(benchmark::State &state) {
  const auto n = static_cast<uint64_t>(state.range(0));
  const bool reversed = state.range(1) != 0;
  const std::vector<SignedEdit> &edits = cached_history(n);
  for (auto _ : state) {
    Store b;
    b.store->set_verifier(std::make_shared<SodiumVerifier>());
    auto genesis = runtime().block_on(b.store->inject(edits[0], kUid));
    if (!genesis || genesis->kind != InjectOutcome::Kind::Applied) std::abort();
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = cpu_seconds();
    for (uint64_t i = 1; i <= n; ++i) {
      const SignedEdit &e = edits[reversed ? n + 1 - i : i];
      auto r = runtime().block_on(b.store->inject(e, kUid));
      if (!r || r->kind != InjectOutcome::Kind::Applied) {
        state.SkipWithError(r ? r->reason.c_str() : r.error().to_string().c_str());
        break;
      }
    }
    per_edit(state, n, cpu_seconds() - cpu_start);
    state.counters["wall_us_per_edit"] =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() * 1e6 / static_cast<double>(n);
  }
}

// args: KiB, edits. One document of about that size edited in order by its user, on a fresh
// store: the most the store's kept replay held after any edit, in MiB, and the CPU per edit.
void BM_Replay_Kept(benchmark::State &state) {
  const auto kib = static_cast<size_t>(state.range(0));
  const auto n = static_cast<uint64_t>(state.range(1));
  for (auto _ : state) {
    Store a;
    Document doc = note();
    set_field(doc, "body", CborItem::text(std::string(kib << 10, 'b')));
    const Hash root = *runtime().block_on(a.store->create_document(std::move(doc), "note", kUid));
    size_t most = 0;
    const double start = cpu_seconds();
    for (uint64_t i = 0; i < n; ++i) {
      EditFilter f{FilterPredicate::eq("hash", root.to_cbor())};
      if (!runtime().block_on(a.store->edit_document(kUid, std::move(f), edit_update(i)))) std::abort();
      most = std::max(most, a.store->kept_replay_bytes());
    }
    const double cpu = cpu_seconds() - start;
    state.SetIterationTime(cpu);
    state.counters["cpu_ms_per_edit"] = cpu * 1e3 / static_cast<double>(n);
    state.counters["kept_replay_mib"] = static_cast<double>(most) / (1 << 20);
  }
}

// args: placed, refused. A store holding a 3,000-change document takes in `placed` changes: with
// refused = 0, edits continuing its log in order; with refused = 1, edits by a writer its rules
// refuse, timed before a newest change; with refused = 2, a chain of edits made apart on
// another store, timed before a newest change made beside them. CPU seconds of the ingest.
void BM_Ingest_Placed(benchmark::State &state) {
  const auto n = static_cast<uint64_t>(state.range(0));
  const int64_t refused = state.range(1);
  constexpr uint64_t kHeld = 3000;
  const std::vector<SignedEdit> &made = cached_history(kHeld + (refused == 0 ? n : 0));
  const Hash root = made[0].hash;
  const Hash last = made[kHeld].hash;
  const int64_t last_time = static_cast<int64_t>(made[kHeld].time);
  const int64_t newest_time = last_time + 10'000'000;
  std::vector<SignedEdit> placed;
  Hash prev = last;
  for (uint64_t i = 0; i < n; ++i) {
    if (refused == 0) placed.push_back(made[kHeld + 1 + i]);
    else placed.push_back(signed_edit(root, refused == 1 ? last : prev, refused == 1 ? kOther : kUid,
                                      last_time + 1 + static_cast<int64_t>(i), kHeld + 1 + i));
    prev = placed.back().hash;
  }
  for (auto _ : state) {
    Store b;
    b.store->set_verifier(std::make_shared<SodiumVerifier>());
    std::vector<SignedEdit> held(made.begin(), made.begin() + kHeld + 1);
    if (refused != 0) held.push_back(signed_edit(root, last, kUid, newest_time, 0));
    for (const SignedEdit &e : held) (void)runtime().block_on(b.store->inject(e, kUid));
    const double start = cpu_seconds();
    for (const SignedEdit &e : placed) {
      auto r = runtime().block_on(b.store->inject(e, kUid));
      if (!r || r->kind != InjectOutcome::Kind::Applied) {
        state.SkipWithError(r ? r->reason.c_str() : r.error().to_string().c_str());
        break;
      }
    }
    const double cpu = cpu_seconds() - start;
    state.SetIterationTime(cpu);
    state.counters["cpu_ms_per_change"] = cpu * 1e3 / static_cast<double>(n);
  }
}

}  // namespace

BENCHMARK(BM_Ingest_Placed)
    ->ArgNames({"placed", "refused"})
    ->Args({3000, 0})
    ->Args({3000, 1})
    ->Args({300, 2})
    ->Iterations(1)
    ->UseManualTime();
BENCHMARK(BM_Replay_Kept)->ArgNames({"kib", "edits"})->Args({256, 2048})->Iterations(1)->UseManualTime();
BENCHMARK(BM_Ingest_LocalEdits)->ArgNames({"edits"})->Arg(1000)->Arg(10000)->Iterations(1)->UseManualTime();
BENCHMARK(BM_Ingest_Inject)
    ->ArgNames({"edits", "reversed"})
    ->Args({1000, 0})
    ->Args({10000, 0})
    ->Args({100, 1})
    ->Args({1000, 1})
    ->Iterations(1)
    ->UseManualTime();

int main(int argc, char **argv) {
  using benchratio::Measure;
  return benchratio::run(
      argc, argv,
      {{"ingest / local, per edit, 1,000 edits", "BM_Ingest_Inject/edits:1000/reversed:0",
        "BM_Ingest_LocalEdits/edits:1000", Measure::SecondsPerIteration, 1.5, true},
       {"ingest / local, per edit, 10,000 edits", "BM_Ingest_Inject/edits:10000/reversed:0",
        "BM_Ingest_LocalEdits/edits:10000", Measure::SecondsPerIteration, 1.5, true},
       {"reversed ingest, whole run, 1,000 / 100 edits (replay growth)", "BM_Ingest_Inject/edits:1000/reversed:1",
        "BM_Ingest_Inject/edits:100/reversed:1", Measure::SecondsPerIteration, 15.0, true},
       {"3,000 refused before the newest / 3,000 in order, CPU", "BM_Ingest_Placed/placed:3000/refused:1",
        "BM_Ingest_Placed/placed:3000/refused:0", Measure::SecondsPerIteration, 3.0, true},
       {"an edit made apart on a 3,000-change document, CPU ms", "BM_Ingest_Placed/placed:300/refused:2", "",
        Measure::Counter, 5.0, true, "", "cpu_ms_per_change"},
       {"kept replay of a 256 KiB document edited 2,048 times, MiB", "BM_Replay_Kept/kib:256/edits:2048", "",
        Measure::Counter, 8.0, true, "", "kept_replay_mib"}});
}
