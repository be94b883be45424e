// Cost of rendering into "rendered.db" per document: against the number of types (first
// batch with table creation, then steady state) and against the length of a temporal list.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "bench/store_bench_support.hpp"
#include "document-store/persistence/render.hpp"
#include "document-store/persistence/render_sqlite.hpp"

namespace vorn {
namespace {

using bench::hash_n;

// A fresh rendered.db in its own temporary directory, removed afterwards.
struct Fixture {
  Fixture() {
    dir = bench::fresh_dir();
    auto opened = runtime().block_on(open_render_db(dir + "/rendered.db"));
    if (!opened.ok()) std::abort();
    db = opened->db;
    renderer = opened->renderer;
  }
  ~Fixture() {
    renderer.reset();
    db.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  static rt::Runtime &runtime() {
    static rt::Runtime r(rt::Runtime::Options{2, 64, std::chrono::milliseconds(10000)});
    return r;
  }
  void render(const RenderBatch &b) {
    if (!runtime().block_on(renderer->render(b)).ok()) std::abort();
  }

  std::string dir;
  std::shared_ptr<RenderDb> db;
  std::shared_ptr<SqliteRenderer> renderer;
};

Document note_doc(uint64_t n) {
  CborMap m;
  m.push_back({CborItem::text("_type"), CborItem::text("note")});
  m.push_back({CborItem::text("time"), CborItem::integer(1700000000000 + n)});
  m.push_back({CborItem::text("title"), CborItem::text("note number " + std::to_string(n))});
  m.push_back({CborItem::text("uid"), CborItem::bytes(Bytes(32, 7))});
  return Document(std::move(m));
}

render_op::Upsert upsert_of(const std::string &type, uint64_t n) {
  return {type, hash_n(n),
          render_flat(note_doc(n), TimestampKey::standard(), TimestampKey::standard(), 1700000000000 + n, Bytes(32, 1))};
}

// One document per batch, cycling over `types` types; the first pass creates every table.
void BM_UpsertByTypes_FirstBatch(benchmark::State &state) {
  const int types = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto fx = std::make_unique<Fixture>();
    state.ResumeTiming();
    for (int t = 0; t < types; ++t) fx->render({upsert_of("type" + std::to_string(t), static_cast<uint64_t>(t))});
    state.PauseTiming();
    fx.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * types);
}
BENCHMARK(BM_UpsertByTypes_FirstBatch)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Re-rendering the documents already there, so the tables keep their size however long it runs.
void BM_UpsertByTypes_Steady(benchmark::State &state) {
  const int types = static_cast<int>(state.range(0));
  constexpr uint64_t kDocsPerType = 10;
  Fixture fx;
  for (uint64_t d = 0; d < kDocsPerType * static_cast<uint64_t>(types); ++d)
    fx.render({upsert_of("type" + std::to_string(d % static_cast<uint64_t>(types)), d)});
  uint64_t n = 0;
  for (auto _ : state) {
    const uint64_t d = n % (kDocsPerType * static_cast<uint64_t>(types));
    fx.render({upsert_of("type" + std::to_string(d % static_cast<uint64_t>(types)), d)});
    ++n;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UpsertByTypes_Steady)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond)->UseRealTime();

const TemporalField kItems{"items", "note_items", "id"};

CborItem item_list(int64_t len, int64_t changed, uint64_t version) {
  CborArray a;
  a.reserve(static_cast<size_t>(len));
  for (int64_t i = 0; i < len; ++i) {
    CborMap m;
    m.push_back({CborItem::text("id"), CborItem::text("item-" + std::to_string(i))});
    m.push_back({CborItem::text("v"), CborItem::integer(i == changed ? static_cast<Int128>(version) : 0)});
    a.push_back(CborItem::map(std::move(m)));
  }
  return CborItem::array(std::move(a));
}

RenderBatch with_upsert(uint64_t doc, RenderBatch temporal) {
  RenderBatch b{upsert_of("note", doc)};
  for (auto &op : temporal) b.push_back(std::move(op));
  return b;
}

// The batch that first renders doc with the items of list.
RenderBatch created_with(uint64_t doc, const CborItem &list) {
  return with_upsert(doc, std::move(*temporal_items(kItems, hash_n(doc), nullptr, &list, 5, Bytes{1})));
}

// Only the comparison of two versions of a list, no SQL: one item changed.
void BM_TemporalItemsCompare(benchmark::State &state) {
  const int64_t len = state.range(0);
  const CborItem a = item_list(len, 0, 1), b = item_list(len, 0, 2);
  for (auto _ : state) {
    auto r = temporal_items(kItems, hash_n(1), &a, &b, 5, Bytes{1});
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_TemporalItemsCompare)->Arg(0)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

// Creating a document with `len` list items: one upsert and `len` inserts.
void BM_TemporalList_FirstBatch(benchmark::State &state) {
  const int64_t len = state.range(0);
  const CborItem list = item_list(len, -1, 0);
  Fixture fx;
  uint64_t doc = 0;
  for (auto _ : state) {
    fx.render(created_with(doc, list));
    ++doc;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TemporalList_FirstBatch)->Arg(0)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Editing one item of a `len`-item list on a document that already has its rows: one upsert,
// one archive, one insert. Every edit leaves one more closed row behind; the document starts
// afresh every kHistory edits, so the history it carries does not depend on the run's length.
void BM_TemporalList_SteadyEdit(benchmark::State &state) {
  const int64_t len = state.range(0);
  constexpr uint64_t kHistory = 200;
  std::unique_ptr<Fixture> fx;
  CborItem cur;
  uint64_t edits = 0, version = 1;
  for (auto _ : state) {
    state.PauseTiming();
    if (edits++ % kHistory == 0) {
      fx.reset();
      fx = std::make_unique<Fixture>();
      cur = item_list(len, -1, 0);
      fx->render(created_with(1, cur));
    }
    CborItem next = item_list(len, len > 0 ? static_cast<int64_t>(version) % len : -1, version);
    state.ResumeTiming();
    auto ops = temporal_items(kItems, hash_n(1), &cur, &next, 5 + version, Bytes{1});
    fx->render(with_upsert(1, std::move(*ops)));
    cur = std::move(next);
    ++version;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TemporalList_SteadyEdit)->Arg(0)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A document with `len` items leaving the store: the delete and one archive per item.
void BM_TemporalList_Removal(benchmark::State &state) {
  const int64_t len = state.range(0);
  const CborItem list = item_list(len, -1, 0);
  Fixture fx;
  uint64_t doc = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fx.render(created_with(doc, list));
    state.ResumeTiming();
    RenderBatch b{render_op::Delete{"note", hash_n(doc)}};
    auto archives = temporal_items(kItems, hash_n(doc), &list, nullptr, 9, Bytes{1});
    for (auto &op : *archives) b.push_back(std::move(op));
    fx.render(b);
    ++doc;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TemporalList_Removal)->Arg(0)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace vorn

BENCHMARK_MAIN();
