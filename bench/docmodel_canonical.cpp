// Cost of hashing documents: canonical encoding plus SHA-256 of documents of 1 KiB to 1 MiB,
// beside a plain SHA-256 of the same number of bytes and the encoding alone; the run ends with the
// ratio of the two paths.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/bench_ratios.hpp"
#include "document-store/model/cbor.hpp"
#include "document-store/model/domain.hpp"

using namespace vorn;

namespace {

// A document shaped like the store's: system keys, then records with text, numbers, bytes and
// small nested maps, entries inserted out of canonical order, until it encodes to `target` bytes.
Document make_document(size_t target) {
  Document doc;
  set_field(doc, "_type", CborItem::text("note"));
  set_field(doc, "uid", CborItem::bytes(Bytes(32, 0x11)));
  set_field(doc, "time", CborItem::integer(1700000000123));
  set_field(doc, "prev", CborItem::bytes(Bytes(32, 0x22)));
  set_field(doc, "root", CborItem::bytes(Bytes(32, 0x33)));
  CborArray items;
  size_t i = 0;
  for (;;) {
    CborMap rec;
    rec.push_back({CborItem::text("title"), CborItem::text("item number " + std::to_string(i))});
    rec.push_back({CborItem::text("done"), CborItem::boolean(i % 3 == 0)});
    rec.push_back({CborItem::text("weight"), CborItem::floating(0.25 * static_cast<double>(i))});
    rec.push_back({CborItem::text("id"), CborItem::bytes(Bytes(16, static_cast<uint8_t>(i)))});
    rec.push_back({CborItem::text("count"), CborItem::integer(static_cast<Int128>(i) * 7919)});
    rec.push_back({CborItem::text("attributes"), cbor_text_map({{"z", CborItem::integer(1)},
                                                                {"colour", CborItem::text("blue")},
                                                                {"a", CborItem::null()}})});
    items.push_back(CborItem::map(std::move(rec)));
    ++i;
    // Probe often while small, rarely once large (each probe copies the document).
    if (i < 64 || i % 64 == 0) {
      Document probe = doc;
      set_field(probe, "items", CborItem::array(items));
      if (encode_cbor(probe.item()).size() >= target) break;
    }
  }
  set_field(doc, "items", CborItem::array(std::move(items)));
  return doc;
}

void BM_CanonicalSha256(benchmark::State &state) {
  const Document doc = make_document(static_cast<size_t>(state.range(0)));
  size_t n = 0;
  for (auto _ : state) {
    auto bytes = to_canonical_cbor(doc.item());
    Hash h = sha256_digest(*bytes);
    benchmark::DoNotOptimize(h);
    n = bytes->size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
  state.counters["doc_bytes"] = static_cast<double>(n);
}

// The store's path: copy the signed entries, then encode and hash them.
void BM_DocumentHash(benchmark::State &state) {
  const Document doc = make_document(static_cast<size_t>(state.range(0)));
  const size_t n = signing_bytes(doc)->size();
  for (auto _ : state) {
    auto h = document_hash(doc);
    benchmark::DoNotOptimize(h);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void BM_CanonicalEncode(benchmark::State &state) {
  const Document doc = make_document(static_cast<size_t>(state.range(0)));
  size_t n = 0;
  for (auto _ : state) {
    auto bytes = to_canonical_cbor(doc.item());
    benchmark::DoNotOptimize(bytes->data());
    n = bytes->size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void BM_PlainSha256(benchmark::State &state) {
  const size_t n = to_canonical_cbor(make_document(static_cast<size_t>(state.range(0))).item())->size();
  const Bytes data(n, 0x5a);
  for (auto _ : state) {
    Hash h = sha256_digest(data);
    benchmark::DoNotOptimize(h);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

}  // namespace

BENCHMARK(BM_CanonicalSha256)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_DocumentHash)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_CanonicalEncode)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_PlainSha256)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20);

int main(int argc, char **argv) {
  using benchratio::Measure;
  return benchratio::run(argc, argv,
                         {{"canonical encode + hash of a 1 MiB document / plain SHA-256", "BM_CanonicalSha256/1048576",
                           "BM_PlainSha256/1048576", Measure::BytesPerSecond, 0.7, false},
                          {"the store's document hash, 1 MiB / plain SHA-256", "BM_DocumentHash/1048576",
                           "BM_PlainSha256/1048576", Measure::BytesPerSecond, 0.7, false}});
}
