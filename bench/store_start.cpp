// What a start costs the store over 1k, 10k and 30k rendered documents: opening both files, the
// types, and the render at start, with the renderer's mark and (for reference) checking every one.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "bench/bench_ratios.hpp"
#include "bench/store_bench_support.hpp"

using namespace vorn;
using vorn::bench::fresh_dir;
using vorn::bench::runtime;

namespace {

// Times a store's start over files prepared once for each document count. Files writes the notes
// straight into ds.db in batches, renders them into rendered.db and keeps the renderer's mark at
// the log's last entry; start then opens both files again and runs render_all_again on every
// iteration. The second benchmark deletes the mark first, outside the timing, and differs in
// nothing else. The fixtures live in g_files, shared by both benchmarks, until main clears them.
const Bytes kLuid(32, 0x4c);

TypeSchema note_schema() {
  TypeSchema s;
  s.name = "note";
  s.fields["title"] = FieldEntry{FieldSpec::string(std::nullopt, 200), true};
  return s;
}

// The value of a step that must succeed; its error ends the run.
std::string text_of(const std::string &e) { return e; }
// A plain std::string takes the overload above, since a non-template wins over an equally good
// template; other error types come here and need a to_string().
template <class E>
std::string text_of(const E &e) {
  return e.to_string();
}

template <class T, class E>
T must(Result<T, E> r, const char *what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, text_of(r.error()).c_str());
    std::abort();
  }
  return std::move(*r);
}

// `docs` notes stored and rendered as their creation leaves them, laid down in batches, and the
// renderer's mark at the last of them.
struct Files {
  std::string dir = fresh_dir();
  // Held open throughout: a start's own connection then never meets the last one closing.
  RenderedDb rendered;
  // Writes documents and log entries through the persistence itself, not through create_document,
  // so one write_batch carries up to 1,000 notes: 30,000 notes take 30 batches.
  explicit Files(int64_t docs) {
    auto db = must(runtime().block_on(SqlitePersistence::open(dir + "/ds.db")), "open ds.db");
    rendered = must(runtime().block_on(open_render_db(dir + "/rendered.db")), "open rendered.db");
    DocumentStore store = DocumentStore::create(db);
    if (!store.register_type(note_schema()).ok()) std::abort();
    store.set_render_handler(rendered.renderer);
    constexpr int64_t kPerBatch = 1000;
    for (int64_t from = 0; from < docs; from += kPerBatch) {
      WriteBatch writes;
      std::vector<Hash> made;
      for (int64_t n = from; n < std::min(docs, from + kPerBatch); ++n) {
        // Each note has its own time, so the log has a clear last entry: the last of 1,000 notes
        // gets 1700000000999.
        const int64_t t = 1700000000000 + n;
        Document doc(cbor_text_map({{"_type", CborItem::text("note")},
                                    {"title", CborItem::text("note number " + std::to_string(n))},
                                    {"uid", CborItem::bytes(Bytes(32, 7))},
                                    {"time", CborItem::integer(t)}})
                         .as_map());
        const Bytes genesis = encode_cbor(doc.item());
        // The hash of the encoded document is the key it is stored under, and its log entry
        // carries the same hash.
        const Hash h = sha256_digest(ByteView(genesis.data(), genesis.size()));
        writes.put_document(h, StoredDocument{doc, kLuid, h});
        writes.append_log(LogEntry{h, std::nullopt, h, "note", t, t, genesis, {}});
        made.push_back(h);
      }
      if (!runtime().block_on(db->write_batch(std::move(writes))).ok()) std::abort();
      RenderBatch rows;
      for (const Hash &h : made)
        rows.push_back(render_op::Upsert{"note", h, *must(runtime().block_on(store.render_for(h)), "render_for")});
      if (!runtime().block_on(store.notify_render_handler(std::move(rows))).ok()) std::abort();
    }
    // Read after the last batch, so the mark covers all the notes. The result is dereferenced, so
    // docs must be above zero.
    const auto last = *must(runtime().block_on(db->log_last()), "log_last");
    if (!runtime().block_on(rendered.renderer->keep_render_mark(RenderMark{last.received_at, last.hash})).ok())
      std::abort();
  }
  ~Files() {
    // Lets go of the render database before its directory is removed; as a member it would
    // otherwise outlive this body.
    rendered = RenderedDb{};
    std::filesystem::remove_all(dir);
  }
};

std::map<int64_t, std::unique_ptr<Files>> g_files;

// Builds the fixture when a count is first asked for and returns the same one afterwards, also
// when the library calls a benchmark function again to settle its iterations.
Files &files(int64_t docs) {
  auto &f = g_files[docs];
  if (!f) f = std::make_unique<Files>(docs);
  return *f;
}

// One start: both files opened, the type registered, the render at start run.
void start(benchmark::State &state, bool every_document) {
  Files &f = files(state.range(0));
  for (auto _ : state) {
    if (every_document) {
      // Done on each iteration, so that a mark kept during an earlier start cannot spare this one
      // the check. The extra connection is closed before timing resumes.
      state.PauseTiming();
      sqlite3 *raw = nullptr;
      sqlite3_open((f.dir + "/rendered.db").c_str(), &raw);
      sqlite3_exec(raw, "DELETE FROM \"render-mark\"", nullptr, nullptr, nullptr);
      sqlite3_close(raw);
      state.ResumeTiming();
    }
    auto db = must(runtime().block_on(SqlitePersistence::open(f.dir + "/ds.db")), "open ds.db");
    auto rendered = must(runtime().block_on(open_render_db(f.dir + "/rendered.db")), "open rendered.db");
    DocumentStore store = DocumentStore::create(db);
    if (!store.register_type(note_schema()).ok()) std::abort();
    store.set_render_handler(rendered.renderer);
    auto again = runtime().block_on(store.render_all_again());
    // The fixture has rendered every note already, so a count other than 0 means the time includes
    // rendering.
    if (!again || *again != 0) state.SkipWithError("the start rendered something");
  }
}

void BM_StoreStart(benchmark::State &state) { start(state, false); }
void BM_StoreStartEveryDocument(benchmark::State &state) { start(state, true); }

}  // namespace

BENCHMARK(BM_StoreStart)->Arg(1000)->Arg(10000)->Arg(30000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StoreStartEveryDocument)->Arg(1000)->Arg(10000)->Arg(30000)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char **argv) {
  using benchratio::Measure;
  std::vector<benchratio::Ratio> ratios = {
      {"start over 10k documents / over 1k", "BM_StoreStart/10000", "BM_StoreStart/1000",
       Measure::SecondsPerIteration, 1.5, true},
      {"start over 30k documents / over 1k", "BM_StoreStart/30000", "BM_StoreStart/1000",
       Measure::SecondsPerIteration, 1.5, true},
      {"checking every document, 30k / 1k (for reference)", "BM_StoreStartEveryDocument/30000",
       "BM_StoreStartEveryDocument/1000", Measure::SecondsPerIteration, 1.5, true},
  };
  const int status = benchratio::run(argc, argv, std::move(ratios));
  // Closes the databases and removes the directories here, before static destruction begins.
  g_files.clear();
  return status;
}
