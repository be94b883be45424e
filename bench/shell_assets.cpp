// Serving the embedded page: lookup plus brotli decode of every asset beside the decoder alone
// on the same bytes, and the perfect-hash lookup beside std::unordered_map over the same keys.
#include <benchmark/benchmark.h>
#include <brotli/decode.h>

#include <string_view>
#include <unordered_map>
#include <vector>

#include "bench/bench_ratios.hpp"
#include "dashboard/backend/embedded.hpp"
#include "dashboard/shell/tools/asset_pack.hpp"

namespace {

using vorn::shell::AssetTable;
using vorn::shell::EmbeddedAsset;

// Compares serve() with the bare brotli decoder over the embedded assets, and perfect-hash lookups
// with std::unordered_map, first over the embedded keys and then over a made-up set of 47. table()
// and shaped() each build their data once in a function-local static, which the benchmarks then
// read through views and pointers. main gives benchratio the three pairs to compare by time per
// iteration.
const AssetTable &table() {
  static const AssetTable t = vorn::dashboard::embedded_assets();
  return t;
}

// Sums the decoded sizes, the same field the decoder benchmark uses as its output capacity, so
// both byte rates count decompressed bytes.
int64_t total_size() {
  int64_t n = 0;
  for (const EmbeddedAsset &a : table().assets.entries()) n += static_cast<int64_t>(a.size);
  return n;
}

void BM_ServeEveryAsset(benchmark::State &state) {
  // The paths are gathered before timing starts; one iteration then serves each asset once.
  std::vector<std::string_view> paths;
  for (const EmbeddedAsset &a : table().assets.entries()) paths.push_back(a.key);
  for (auto _ : state) {
    for (std::string_view p : paths) {
      auto served = vorn::shell::serve(table(), p);
      if (!served.ok()) state.SkipWithError("serve failed");
      benchmark::DoNotOptimize(served->body.data());
    }
  }
  state.SetBytesProcessed(state.iterations() * total_size());
}
BENCHMARK(BM_ServeEveryAsset);

void BM_BrotliDecodeAlone(benchmark::State &state) {
  // One buffer big enough for the largest asset is reused throughout, so the timed loop allocates
  // no output space of its own.
  size_t largest = 0;
  for (const EmbeddedAsset &a : table().assets.entries()) largest = std::max(largest, a.size);
  std::vector<uint8_t> out(largest);
  for (auto _ : state) {
    for (const EmbeddedAsset &a : table().assets.entries()) {
      // The decoder reads this as the room available and overwrites it with the bytes written, so
      // it is set afresh for each asset.
      size_t got = a.size;
      if (BrotliDecoderDecompress(a.bytes.size(), a.bytes.data(), &got, out.data()) != BROTLI_DECODER_RESULT_SUCCESS)
        state.SkipWithError("decode failed");
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(state.iterations() * total_size());
}
BENCHMARK(BM_BrotliDecodeAlone);

std::vector<std::string_view> all_keys() {
  std::vector<std::string_view> keys;
  for (const EmbeddedAsset &a : table().assets.entries()) keys.push_back(a.key);
  return keys;
}

void BM_LookupEveryKey(benchmark::State &state) {
  const std::vector<std::string_view> keys = all_keys();
  for (auto _ : state)
    for (std::string_view k : keys) benchmark::DoNotOptimize(table().get(k));
  // One iteration looks up all the keys, so the item rate is in single lookups.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(keys.size()));
}
BENCHMARK(BM_LookupEveryKey);

void BM_UnorderedMapEveryKey(benchmark::State &state) {
  const std::vector<std::string_view> keys = all_keys();
  std::unordered_map<std::string_view, const EmbeddedAsset *> map;
  // The map holds views and pointers into the static table, not copies of assets. Its keys are
  // searched in the same order as in the perfect-hash benchmark, and each one is present.
  for (const EmbeddedAsset &a : table().assets.entries()) map.emplace(a.key, &a);
  for (auto _ : state)
    for (std::string_view k : keys) benchmark::DoNotOptimize(map.find(k));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(keys.size()));
}
BENCHMARK(BM_UnorderedMapEveryKey);

// The finished page's shape: 47 paths, most of them content-tagged font files, so the comparison
// does not hang on how few files the page has today.
struct ShapedTable {
  struct Entry {
    std::string_view key;
  };
  // Owns the characters that each Entry views. It must not grow or change once entries are made,
  // since a reallocation moves short strings along with their text.
  std::vector<std::string> keys;
  std::vector<Entry> entries;
  std::vector<vorn::shell::Displacement> pairs;
  vorn::shell::PerfectMap<Entry> map;

  ShapedTable() {
    keys = {"/index.html", "/assets/index-CWk2442g.js", "/assets/index-C7wG6VWI.css", "/icon.png", "/vite.svg"};
    const char *subsets[] = {"cyrillic", "cyrillic-ext", "greek", "greek-ext", "latin", "latin-ext", "vietnamese"};
    const char *tags = "HOLc17fKobahsSVqBasfLYemCxZf_p3X4D_pXhcNCWCymEST";
    int n = 0;
    // 7 subsets, 3 weights and 2 formats make 42 names, which with the 5 fixed paths give 47.
    for (const char *subset : subsets)
      for (const char *weight : {"400", "500", "600"})
        for (const char *format : {"woff", "woff2"}) {
          std::string k = "/assets/inter-";
          k += subset;
          k += "-";
          k += weight;
          k += "-normal-";
          // Cycles through five 8-character slices: n = 7 starts at 16, and the last slice, from
          // 32, ends at 40 within the 48 characters. Slices repeat, but subset, weight and format
          // already make each name unique.
          k += std::string_view(tags + (n++ % 5) * 8, 8);
          k += ".";
          k += format;
          keys.push_back(k);
        }
    auto layout = vorn::shell::pack::layout_keys(keys);
    // Without a layout, entries and map stay empty, which BM_LookupPageShapedKeys notices by
    // comparing sizes.
    if (!layout) return;
    pairs = layout->pairs;
    // Each number in order is an index into keys, so entries follow the layout's order and not the
    // order in which the names were made.
    for (uint32_t i : layout->order) entries.push_back({keys[i]});
    map = {layout->key, pairs, entries};
  }
};

const ShapedTable &shaped() {
  static const ShapedTable t;
  return t;
}

void BM_LookupPageShapedKeys(benchmark::State &state) {
  const ShapedTable &t = shaped();
  // Builds the views from the original list, so lookups run in name-building order, not in layout
  // order.
  std::vector<std::string_view> keys(t.keys.begin(), t.keys.end());
  if (t.map.entries().size() != keys.size()) state.SkipWithError("no layout");
  for (auto _ : state)
    for (std::string_view k : keys) benchmark::DoNotOptimize(t.map.find(k));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(keys.size()));
}
BENCHMARK(BM_LookupPageShapedKeys);

void BM_UnorderedMapPageShapedKeys(benchmark::State &state) {
  const ShapedTable &t = shaped();
  std::vector<std::string_view> keys(t.keys.begin(), t.keys.end());
  std::unordered_map<std::string_view, const ShapedTable::Entry *> map;
  // Points into the static's entries, which stay put because shaped() returns a const reference.
  for (const ShapedTable::Entry &e : t.entries) map.emplace(e.key, &e);
  for (auto _ : state)
    for (std::string_view k : keys) benchmark::DoNotOptimize(map.find(k));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(keys.size()));
}
BENCHMARK(BM_UnorderedMapPageShapedKeys);

}  // namespace

int main(int argc, char **argv) {
  using benchratio::Measure;
  // In each entry the benchmark being judged comes first and its baseline second, matching the
  // label's slash. A ratio of 1 would mean serve() costs no more time than decoding.
  return benchratio::run(argc, argv,
                         {{"serving every asset / brotli decode alone (time)", "BM_ServeEveryAsset",
                           "BM_BrotliDecodeAlone", Measure::SecondsPerIteration, 1.10, true},
                          {"perfect-hash lookup / std::unordered_map (time)", "BM_LookupEveryKey",
                           "BM_UnorderedMapEveryKey", Measure::SecondsPerIteration, 2.00, true},
                          {"the same over 47 page-shaped keys (time)", "BM_LookupPageShapedKeys",
                           "BM_UnorderedMapPageShapedKeys", Measure::SecondsPerIteration, 2.00, true}});
}
