// Throughput and latency of the "ds.db" storage beside raw SQLite running the same statements
// on its own connection: document writes (single and batches of 100), gets, type and parent
// queries, and how gets and parent queries at 100k documents compare with 1k.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "bench/bench_ratios.hpp"
#include "bench/store_bench_support.hpp"
#include "document-store/model/json.hpp"
#include "document-store/persistence/query.hpp"
#include "document-store/persistence/sqlite.hpp"
#include "runtime/runtime.hpp"

using namespace vorn;
using vorn::bench::fresh_dir;
using vorn::bench::hash_n;
using vorn::bench::runtime;

namespace {

// Raw::put binds these four in order: hash, JSON text, luid, previous edit. A hash already present
// has its row replaced, so a repeated put doesn't fail on the conflict.
const char *const kPut =
    "INSERT INTO _ds_documents (hash, doc, luid, prev_edit) VALUES (?1, ?2, ?3, ?4) ON CONFLICT(hash) DO UPDATE "
    "SET doc = excluded.doc, luid = excluded.luid, prev_edit = excluded.prev_edit";

// A document of a realistic size: type, parent, a few user fields, a byte string.
Document make_doc(uint64_t n, uint64_t types, uint64_t parents) {
  // Type and parent are picked by remainder, so both counts must be above zero: n = 205 with 100
  // types and 100 parents gives "type5" and parent number 1000000005. The large offset keeps
  // parent numbers apart from the document numbers, which start at 0.
  auto d = Document::from_item(cbor_text_map({
      {"_type", CborItem::text("type" + std::to_string(n % types))},
      {"parent", hash_n(1000000000 + n % parents).to_cbor()},
      {"name", CborItem::text("document number " + std::to_string(n))},
      {"count", CborItem::integer(static_cast<int64_t>(n))},
      {"uid", CborItem::bytes(Bytes(32, 7))},
      {"tags", CborItem::array({CborItem::text("a"), CborItem::text("b")})},
  }));
  return std::move(*d);
}

// The baseline connection. It opens without SQLITE_OPEN_CREATE and makes no table, so the storage
// must have set up the file first. SQLITE_OPEN_NOMUTEX leaves out the connection's own locking:
// one thread at a time may use it.
struct Raw {
  explicit Raw(const std::string &path) {
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    // The storage has the same file open; a lock it holds is waited for up to five seconds instead
    // of failing at once with SQLITE_BUSY.
    sqlite3_busy_timeout(db, 5000);
  }
  ~Raw() { sqlite3_close_v2(db); }
  // Outside an explicit transaction each call commits by itself; between BEGIN and COMMIT the
  // calls share one commit. A failed step ends the process, so callers have no result to check.
  void put(const Hash &h, const std::string &json) {
    sqlite3_stmt *st = nullptr;
    sqlite3_prepare_v2(db, kPut, -1, &st, nullptr);
    // SQLITE_STATIC makes SQLite keep the pointers without copying; the hash and the JSON outlive
    // the statement, which is finalized before returning.
    sqlite3_bind_blob(st, 1, h.bytes.data(), 32, SQLITE_STATIC);
    sqlite3_bind_text(st, 2, json.data(), static_cast<int>(json.size()), SQLITE_STATIC);
    // The same one-byte luid, 7, that the storage benchmarks pass as {7}.
    sqlite3_bind_blob(st, 3, "\x07", 1, SQLITE_STATIC);
    sqlite3_bind_null(st, 4);
    if (sqlite3_step(st) != SQLITE_DONE) std::abort();
    sqlite3_finalize(st);
  }
  // Prepares afresh, as the storage does, and reads every column of every row.
  size_t query(const DocumentQuery &q) {
    sqlite3_stmt *st = nullptr;
    sqlite3_prepare_v2(db, q.sql.c_str(), -1, &st, nullptr);
    for (size_t i = 0; i < q.binds.size(); ++i) {
      // Holds for binds that are strings; another alternative would make std::get throw. SQLite
      // counts parameters from 1, hence i + 1 below.
      const auto &s = std::get<std::string>(q.binds[i]);
      sqlite3_bind_text(st, static_cast<int>(i + 1), s.data(), static_cast<int>(s.size()), SQLITE_STATIC);
    }
    size_t rows = 0, bytes = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      ++rows;
      bytes += sqlite3_column_bytes(st, 0) + sqlite3_column_bytes(st, 1) + sqlite3_column_bytes(st, 2);
    }
    sqlite3_finalize(st);
    // Keeps the summed column sizes in use, so that the reads aren't optimized away.
    benchmark::DoNotOptimize(bytes);
    return rows;
  }
  sqlite3 *db = nullptr;
};

// Two connections to one database file, so both sides of a comparison work on the same tables and
// rows.
struct Opened {
  std::string dir;
  std::shared_ptr<SqlitePersistence> store;
  std::unique_ptr<Raw> raw;
};

Opened open_fresh() {
  Opened o;
  o.dir = fresh_dir();
  // The storage comes first because it creates the file that Raw can only open.
  o.store = *runtime().block_on(SqlitePersistence::open(o.dir + "/ds.db"));
  o.raw = std::make_unique<Raw>(o.dir + "/ds.db");
  return o;
}

// ---- writes ---------------------------------------------------------------------------------

// Runs write(o, n) once per iteration on a fresh database: it writes documents from number n
// on, advances n past them, and answers false after a failure it has reported.
template <class Write>
void time_writes(benchmark::State &state, Write write) {
  Opened o = open_fresh();
  uint64_t n = 0;
  // Opening the database stays outside the timed loop. Since n only advances, each write takes new
  // numbers and the table grows with the run.
  for (auto _ : state)
    if (!write(o, n)) break;
  // Counts documents rather than iterations, so a batch of 100 and a single put report comparable
  // rates.
  state.SetItemsProcessed(static_cast<int64_t>(n));
  std::filesystem::remove_all(o.dir);
}

// False, with the benchmark marked skipped, when the storage refused.
bool stored(benchmark::State &state, const PersistResult<void> &r) {
  if (!r) state.SkipWithError(r.error().message.c_str());
  return r.ok();
}

void BM_PutSingle_Store(benchmark::State &state) {
  time_writes(state, [&](Opened &o, uint64_t &n) {
    auto r = runtime().block_on(o.store->put_document(hash_n(n), StoredDocument{make_doc(n, 100, 100), {7}, {}}));
    if (!stored(state, r)) return false;
    ++n;
    return true;
  });
}

void BM_PutSingle_Raw(benchmark::State &state) {
  time_writes(state, [](Opened &o, uint64_t &n) {
    // The JSON form is part of what a write costs either way.
    auto json = cbor_to_json_text_strict(make_doc(n, 100, 100).item());
    o.raw->put(hash_n(n), *json);
    ++n;
    return true;
  });
}

void BM_PutBatch100_Store(benchmark::State &state) {
  time_writes(state, [&](Opened &o, uint64_t &n) {
    WriteBatch b;
    for (int i = 0; i < 100; ++i, ++n) b.put_document(hash_n(n), StoredDocument{make_doc(n, 100, 100), {7}, {}});
    return stored(state, runtime().block_on(o.store->write_batch(std::move(b))));
  });
}

void BM_PutBatch100_Raw(benchmark::State &state) {
  time_writes(state, [](Opened &o, uint64_t &n) {
    // Takes the write lock up front and puts all 100 rows under one commit, the counterpart of the
    // single write_batch call.
    sqlite3_exec(o.raw->db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    for (int i = 0; i < 100; ++i, ++n) {
      auto json = cbor_to_json_text_strict(make_doc(n, 100, 100).item());
      o.raw->put(hash_n(n), *json);
    }
    sqlite3_exec(o.raw->db, "COMMIT", nullptr, nullptr, nullptr);
    return true;
  });
}

// ---- queries --------------------------------------------------------------------------------

// One populated database per size, shared by the query benchmarks: 100 types (N/100 rows per
// type query) and N/10 parents (10 children per parent query).
std::map<int64_t, Opened> g_populated;

// Fills a database on the first request for a size and returns the kept one afterwards. The
// reference stays valid as other sizes are added, since std::map doesn't move its nodes. Sizes
// below 10 would leave no parents to take a remainder by.
Opened &populated(int64_t docs) {
  auto &cache = g_populated;
  auto it = cache.find(docs);
  if (it != cache.end()) return it->second;
  Opened o = open_fresh();
  const uint64_t parents = static_cast<uint64_t>(docs) / 10;
  // Loads 1,000 documents per batch; std::min cuts the last one short when the size isn't a
  // multiple of that.
  for (int64_t start = 0; start < docs; start += 1000) {
    WriteBatch b;
    for (int64_t n = start; n < std::min(docs, start + 1000); ++n)
      b.put_document(hash_n(n), StoredDocument{make_doc(n, 100, parents), {7}, {}});
    if (!runtime().block_on(o.store->write_batch(std::move(b)))) std::abort();
  }
  // Opened again, as a start opens a store that holds them.
  o.store = *runtime().block_on(SqlitePersistence::open(o.dir + "/ds.db"));
  return cache.emplace(docs, std::move(o)).first->second;
}

// A get of a stored document in scattered order.
void BM_Get_Store(benchmark::State &state) {
  const int64_t docs = state.range(0);
  Opened &o = populated(docs);
  uint64_t i = 0;
  for (auto _ : state) {
    // The multiplier shares no factor with 1,000 or 100,000, so each document is visited once
    // before repeats: at 1,000 the order begins 0, 761, 522.
    const uint64_t n = (i++ * 2654435761u) % static_cast<uint64_t>(docs);
    auto r = runtime().block_on(o.store->get_document(hash_n(n)));
    if (!r || !*r) {
      state.SkipWithError("a stored document was not found");
      break;
    }
  }
}

std::vector<FilterPredicate> type_query(uint64_t i) {
  // The 100 must match the type count given to make_doc in populated, or some queries would find
  // nothing.
  return {FilterPredicate::eq("_type", CborItem::text("type" + std::to_string(i % 100)))};
}
std::vector<FilterPredicate> parent_query(uint64_t i, int64_t docs) {
  // Repeats make_doc's offset and populated's docs / 10. With 1,000 documents, i = 205 asks for
  // parent number 1000000005, held by documents 5, 105 and so on up to 905.
  return {FilterPredicate::eq("parent", hash_n(1000000000 + i % (docs / 10)).to_cbor())};
}

template <bool Parent>
void BM_Query_Store(benchmark::State &state) {
  Opened &o = populated(state.range(0));
  uint64_t i = 0, rows = 0;
  for (auto _ : state) {
    auto preds = Parent ? parent_query(i++, state.range(0)) : type_query(i++);
    auto r = runtime().block_on(o.store->query_documents(std::move(preds)));
    if (!r) {
      state.SkipWithError(r.error().message.c_str());
      break;
    }
    rows += r->size();
  }
  // At 1,000 documents, 10 rows match either kind of query; at 100,000, a type matches 1,000 and a
  // parent still 10. The floor of 1 avoids dividing by zero.
  state.counters["rows/query"] = static_cast<double>(rows) / static_cast<double>(std::max<uint64_t>(i, 1));
}

template <bool Parent>
void BM_Query_Raw(benchmark::State &state) {
  Opened &o = populated(state.range(0));
  uint64_t i = 0, rows = 0;
  for (auto _ : state) {
    // Building the SQL is timed here too, so the baseline isn't spared that step.
    auto q = build_document_query(Parent ? parent_query(i++, state.range(0)) : type_query(i++));
    rows += o.raw->query(*q);
  }
  state.counters["rows/query"] = static_cast<double>(rows) / static_cast<double>(std::max<uint64_t>(i, 1));
}

}  // namespace

BENCHMARK(BM_PutSingle_Store)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PutSingle_Raw)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PutBatch100_Store)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PutBatch100_Raw)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Get_Store)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond)->UseRealTime();
// Both instantiations share one function name; Name tells them apart and must agree with the
// strings main assembles.
BENCHMARK_TEMPLATE(BM_Query_Store, false)->Name("BM_QueryType_Store")->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Query_Raw, false)->Name("BM_QueryType_Raw")->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Query_Store, true)->Name("BM_QueryParent_Store")->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Query_Raw, true)->Name("BM_QueryParent_Raw")->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond)->UseRealTime();

int main(int argc, char **argv) {
  using benchratio::Measure;
  std::vector<benchratio::Ratio> ratios;
  // Yields pairs such as "BM_QueryType_Store/1000" over "BM_QueryType_Raw/1000", one for each kind
  // and size.
  for (const char *kind : {"Type", "Parent"})
    for (const char *docs : {"1000", "10000", "100000"})
      ratios.push_back({std::string("query by ") + (kind[0] == 'T' ? "type" : "parent") + ", " + docs +
                            " documents / raw SQLite",
                        std::string("BM_Query") + kind + "_Store/" + docs, std::string("BM_Query") + kind + "_Raw/" + docs,
                        Measure::SecondsPerIteration, 2.0, true});
  // This and the next compare the storage with itself at two sizes; a parent has 10 children at
  // both, so the row count doesn't skew the result.
  ratios.push_back({"get at 100000 documents / at 1000", "BM_Get_Store/100000", "BM_Get_Store/1000",
                    Measure::SecondsPerIteration, 2.0, true});
  ratios.push_back({"query by parent at 100000 documents / at 1000", "BM_QueryParent_Store/100000",
                    "BM_QueryParent_Store/1000", Measure::SecondsPerIteration, 2.0, true});
  const int status = benchratio::run(argc, argv, std::move(ratios));
  // The benchmarks leave their populated databases open for reuse, so cleanup waits until the run
  // is over. Both connections close before the directory goes.
  for (auto &[n, o] : g_populated) {
    o.store.reset();
    o.raw.reset();
    std::filesystem::remove_all(o.dir);
  }
  return status;
}
