// The dashboard's list reads of rendered.db against the raw cost beneath them: the same table
// read with the same statement and the same JSON reading, without the op around it.
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>

#include "bench/bench_ratios.hpp"
#include "dashboard/backend/rendered_queries.hpp"
#include "dashboard/backend/value_functions.hpp"
#include "document-store/persistence/render_sqlite.hpp"
#include "document-store/persistence/sqlite_stmt.hpp"
#include "runtime/runtime.hpp"
#include "sdk/rpc_server.hpp"

namespace {

using namespace vorn;

// Times two list ops, each sent as a request through an RPC server holding just that op, and a
// plain pass over the same table on the benchmark thread. They share one temporary database, which
// rendered() builds on first use and whose directory goes when that static is destroyed at exit.
// OneOp turns the reply callback into a blocking call, so one iteration is one whole request and
// answer. main hands benchratio two ratios, each op's seconds per iteration over those of the
// plain pass.
constexpr int kRows = 10000;

// A rendered.db holding kRows identities shaped as the renderer writes them.
struct Rendered {
  Rendered() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vorn-bench-rendered-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place, so it needs a writable string, and dir can be
    // taken from it only afterwards.
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    auto opened = rt::block_on(open_render_db(dir + "/rendered.db"));
    if (!opened) std::abort();
    db = opened->db;
    auto guard = db->mu.lock_blocking();
    // The recursion starts at 1 and adds rows while i < kRows, giving exactly kRows. The createdAt
    // offsets are out of insertion order: i = 12 gives 95028, i = 13 wraps to 2947. They are also
    // distinct, since 7919 shares no factor with 100000.
    const std::string fill = "CREATE TABLE identity (hash BLOB PRIMARY KEY, content TEXT NOT NULL);"
                             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                             std::to_string(kRows) +
                             ") INSERT INTO identity SELECT randomblob(32), json_object("
                             "'createdAt', 1700000000000 + ((i * 7919) % 100000), 'name', 'identity ' || i,"
                             "'signers', json_array(json_object('name', 'laptop', 'pubkey', json_object('__buf', "
                             "lower(hex(randomblob(32)))), 'signerId', json_object('__buf', lower(hex(randomblob(32)))))),"
                             "'hosts', json_array(json_object('hostId', json_object('__buf', lower(hex(randomblob(32)))),"
                             "'name', 'desk'))) FROM n;";
    if (!sql_exec_script(db->raw(), fill.c_str())) std::abort();
  }
  ~Rendered() {
    // Lets go of the database before its directory is deleted; the error_code overload keeps a
    // failed removal from throwing out of the destructor.
    db.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string dir;
  std::shared_ptr<RenderDb> db;
};

Rendered &rendered() {
  static Rendered r;
  return r;
}

// One request through a server holding only the op under test; returns once it is answered.
class OneOp {
 public:
  OneOp(std::string op, MethodHandler handler) : op_(std::move(op)) {
    // The parameter op has been moved from by now, so the name is read from op_. server_ already
    // exists through its default initialiser.
    rpc_server_register(server_, op_, std::move(handler));
    session_ = rpc_server_open_session(server_);
  }
  size_t call(CborItem args) {
    std::unique_lock lock(mu_);
    done_ = false;
    // The sink locks mu_ too, so holding it across the send would deadlock if the reply came on
    // this thread. done_ is cleared before sending so that an early reply is not wiped out.
    lock.unlock();
    CborMap request{{CborItem::text("op"), CborItem::text(op_)}, {CborItem::text("args"), std::move(args)},
                    {CborItem::text("id"), CborItem::integer(++id_)}};
    MessageSink sink = [this](const CborItem &reply) -> SendResult {
      const CborItem *data = reply.get("data");
      std::lock_guard l(mu_);
      // A reply without an array in "data" counts as zero items but still ends the wait.
      items_ = data && data->is_array() ? data->as_array().size() : 0;
      done_ = true;
      // Notifying under the lock keeps call() from returning, and this object from being
      // destroyed, until notify_one is done.
      cv_.notify_one();
      return {};
    };
    rpc_server_handle_message(server_, CborItem::map(std::move(request)), sink, session_);
    lock.lock();
    // The predicate covers a reply that arrived before the wait began, as well as spurious
    // wakeups.
    cv_.wait(lock, [&] { return done_; });
    return items_;
  }

 private:
  std::string op_;
  RpcServer server_ = rpc_server_new();
  uint64_t session_ = 0;
  int64_t id_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  size_t items_ = 0;
};

void BM_IdentityList(benchmark::State &state) {
  // The first use of rendered() fills the table here, ahead of the timed loop.
  OneOp op("identity.list", dashboard::handle_identity_list(rendered().db));
  for (auto _ : state) benchmark::DoNotOptimize(op.call(CborItem::array()));
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_SchemaDocumentsLimit20(benchmark::State &state) {
  OneOp op("schema.documents", dashboard::handle_schema_documents(rendered().db));
  CborMap opts{{CborItem::text("limit"), CborItem::integer(20)}};
  CborItem args = CborItem::array(CborArray{CborItem::text("identity"), CborItem::map(opts)});
  for (auto _ : state)
    if (op.call(args) != 20) state.SkipWithError("not 20 records");
  // Counts the rows in the table, not the 20 returned, so the item rate compares directly with the
  // other two benchmarks.
  state.SetItemsProcessed(state.iterations() * kRows);
}

// The floor: the whole table read and every content parsed, on the calling thread.
void BM_RawSelectAndParse(benchmark::State &state) {
  auto &db = rendered().db;
  for (auto _ : state) {
    // Locking and preparing sit inside the loop, so each pass pays for them as well as for the
    // rows.
    auto guard = db->mu.lock_blocking();
    auto st = SqlStatement::prepare(db->raw(), "SELECT hash, content FROM identity");
    if (!st) std::abort();
    size_t parsed = 0;
    for (const dashboard::RenderedRow &row : dashboard::rendered_rows(*st)) parsed += dashboard::display_reading(row.content).ok();
    benchmark::DoNotOptimize(parsed);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

// Wall time is used because a caller blocked in OneOp::call spends little CPU time of its own.
BENCHMARK(BM_IdentityList)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SchemaDocumentsLimit20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawSelectAndParse)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
  using benchratio::Measure;
  return benchratio::run(
      argc, argv,
      {{"identity.list / raw select and parse", "BM_IdentityList", "BM_RawSelectAndParse", Measure::SecondsPerIteration,
        1.5, true},
       {"schema.documents (limit 20) / raw select and parse", "BM_SchemaDocumentsLimit20", "BM_RawSelectAndParse",
        Measure::SecondsPerIteration, 1.5, true}});
}
