// The share resolver's decision for a requester that is nobody's contact, which asks every
// source, against the cost beneath it: two queries of the rendered contacts that return just the
// rows needed, and two "identity.contact.list" round trips to a real core.
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "bench/bench_ratios.hpp"
#include "bench/core_process.hpp"
#include "dashboard/backend/rendered_queries.hpp"
#include "dashboard/backend/share_resolver.hpp"
#include "dashboard/backend/value_functions.hpp"
#include "document-store/persistence/render_sqlite.hpp"
#include "document-store/persistence/sqlite_stmt.hpp"
#include "runtime/runtime.hpp"
#include "sdk/app.hpp"
#include "sdk/rpc.hpp"
#include "sdk/signing.hpp"

namespace {

using namespace vorn;

constexpr int kContactRows = 1000;

// A real core with one identity (A), an admin connection to it, and a rendered.db holding
// kContactRows contacts, a tenth of them A's, none naming the requester.
struct Setup {
  Setup() {
    if (!core.start() || !core.create_identity("A")) std::abort();
    auto fd = connect_unix_socket(core.sock);
    if (!fd) std::abort();
    auto conn = app_connect(*fd, "bench", LoginOptions{{"bench"}, true}, std::nullopt);
    if (!conn) std::abort();
    kernel = std::make_shared<SharedApp>(std::move(*conn));

    std::string tmpl = (std::filesystem::temp_directory_path() / "vorn-bench-resolver-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    auto opened = rt::block_on(open_render_db(dir + "/rendered.db"));
    if (!opened) std::abort();
    db = opened->db;
    const std::string a = to_hex(ByteView(core.uid));
    auto guard = db->mu.lock_blocking();
    const std::string fill = "CREATE TABLE contact (hash BLOB PRIMARY KEY, content TEXT NOT NULL);"
                             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                             std::to_string(kContactRows) +
                             ") INSERT INTO contact SELECT randomblob(32), json_object("
                             "'uid', json_object('__buf', CASE WHEN i % 10 = 0 THEN '" + a +
                             "' ELSE lower(hex(randomblob(32))) END),"
                             "'contactUid', json_object('__buf', lower(hex(randomblob(32)))), 'name', 'contact ' || i,"
                             "'write', json_object('*', 'uid'), 'share', json_object('self', json('true'))) FROM n;";
    if (!sql_exec_script(db->raw(), fill.c_str())) std::abort();
  }
  ~Setup() {
    db.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  benchcore::Core core;
  appbase::KernelHandle kernel;
  std::string dir;
  std::shared_ptr<RenderDb> db;
  Bytes requester = Bytes(32, 0xb5);
};

Setup &setup() {
  static Setup s;
  return s;
}

void BM_ResolverNonContact(benchmark::State &state) {
  Setup &s = setup();
  dashboard::DashboardShareResolver resolver(s.kernel, s.db);
  const Hash a = *Hash::from_bytes(ByteView(s.core.uid));
  const Document doc(CborMap{{CborItem::text("_type"), CborItem::text("identity")}});
  for (auto _ : state)
    if (rt::block_on(resolver.is_shared_with(std::nullopt, s.requester, a, doc))) state.SkipWithError("shared");
  state.SetItemsProcessed(state.iterations());
}

// The floor: two queries that return exactly the rows the decision needs (the contacts of one
// identity that name the other, both ways: none here) with those rows parsed, and the same two
// core calls, on the calling thread.
void BM_ExactQueriesAndCoreCalls(benchmark::State &state) {
  Setup &s = setup();
  const std::string a = to_hex(ByteView(s.core.uid)), r = to_hex(ByteView(s.requester));
  for (auto _ : state) {
    size_t parsed = 0;
    for (const auto &[owner, named] : {std::pair{a, r}, std::pair{r, a}}) {
      auto guard = s.db->mu.lock_blocking();
      auto st = SqlStatement::prepare(s.db->raw(),
                                      "SELECT content FROM contact WHERE json_extract(content, '$.uid.__buf') = ?1 "
                                      "AND json_extract(content, '$.contactUid.__buf') = ?2");
      const SqlDatum values[] = {owner, named};
      if (!st || !st->bind_all(values)) std::abort();
      while (true) {
        auto more = st->step();
        if (!more || !*more) break;
        auto content = st->column(0, SqlCol::Text);
        if (content) parsed += dashboard::display_reading(std::get<std::string>(*content)).ok();
      }
    }
    for (const Bytes &uid : {s.core.uid, s.requester}) {
      auto r = s.kernel->with([&](AppConnection &c) {
        return rpc_call(c.client(), "identity.contact.list", CborItem::array(CborArray{CborItem::bytes(uid)}));
      });
      benchmark::DoNotOptimize(r);
    }
    benchmark::DoNotOptimize(parsed);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_ResolverNonContact)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ExactQueriesAndCoreCalls)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
  using benchratio::Measure;
  return benchratio::run(argc, argv,
                         {{"resolver decision / exact queries and core calls", "BM_ResolverNonContact",
                           "BM_ExactQueriesAndCoreCalls", Measure::SecondsPerIteration, 1.5, true}});
}
