// What a change made here costs while pulled changes wait in the sync's pool for causes it does
// not clear: a local edit, and the offers it leads to, with 0 and with 1,024 changes kept.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <thread>

#include "bench/bench_ratios.hpp"
#include "bench/store_bench_support.hpp"
#include "sdk/sync.hpp"

using namespace vorn;
using namespace vorn::bench;

namespace {

const Bytes kUid(32, 0xaa);
const Bytes kLuid(32, 0x4c);

TypeSchema note_schema() {
  TypeSchema s;
  s.name = "note";
  s.fields["title"] = FieldEntry{FieldSpec::string(std::nullopt, 200), true};
  return s;
}

// A change as large as a small pulled child, waiting on a root of its own that never changes.
WaitingChange kept_change(uint64_t n) {
  WaitingChange w;
  w.edit.data = Bytes(400, static_cast<uint8_t>(n));
  w.edit.data[0] = static_cast<uint8_t>(n >> 8);
  w.edit.hash = sha256_digest(ByteView(w.edit.data.data(), w.edit.data.size()));
  w.luid = kLuid;
  w.author = Bytes(32, static_cast<uint8_t>(n % 16));
  w.cause = hash_n(1'000'000 + n);
  return w;
}

// Until the offers the change led to are over.
void settle(SyncProtocol &sync) {
  for (;;) {
    {
      std::lock_guard<std::mutex> l(sync.waiting_mu);
      if (!sync.offer_scheduled && sync.released.empty()) return;
    }
    std::this_thread::yield();
  }
}

// args: changes kept waiting.
void BM_LocalChange(benchmark::State &state) {
  const auto kept = static_cast<uint64_t>(state.range(0));
  const std::string dir = fresh_dir();
  Counts counts;
  {
    DocumentStore store = counted_store(dir, counts, false, note_schema());
    SyncHooks hooks;
    hooks.runtime = &runtime();
    auto sync = sync_protocol_new(store, hooks);
    {
      std::lock_guard<std::mutex> l(sync->waiting_mu);
      for (uint64_t i = 0; i < kept; ++i) (void)sync->waiting.keep(kept_change(i), WaitingPool::Clock::now());
      if (sync->waiting.size() != kept) state.SkipWithError("the pool did not keep them all");
    }
    Document doc(cbor_text_map({{"uid", CborItem::bytes(kUid)},
                                {"title", CborItem::text("t")},
                                {"write", cbor_text_map({{"*", CborItem::text("any")}})}})
                     .as_map());
    const Hash root = *runtime().block_on(store.create_document(doc, "note", kLuid));
    uint64_t n = 0;
    for (auto _ : state) {
      Update u;
      u.set["title"] = CborItem::text("edited " + std::to_string(n++));
      EditFilter f{FilterPredicate::eq("hash", root.to_cbor())};
      auto r = runtime().block_on(store.edit_document(kUid, std::move(f), std::move(u)));
      if (!r) state.SkipWithError(r.error().to_string().c_str());
      settle(*sync);
    }
    state.SetItemsProcessed(static_cast<int64_t>(n));
  }
  std::filesystem::remove_all(dir);
}

}  // namespace

BENCHMARK(BM_LocalChange)->ArgNames({"kept"})->Arg(0)->Arg(1024)->UseRealTime();

int main(int argc, char **argv) {
  using benchratio::Measure;
  return benchratio::run(argc, argv,
                         {{"a local change, 1,024 kept waiting / none", "BM_LocalChange/kept:1024",
                           "BM_LocalChange/kept:0", Measure::SecondsPerIteration, 1.5, true}});
}
