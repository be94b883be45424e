// Pull roots against a real core: the "pullRoots" rows and log entries each call leaves, the
// "sync.trigger_pull" signals it publishes, and ten overlapping first calls making one document.
#include <gtest/gtest.h>
#include <sodium.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dashboard/backend/pull_roots.hpp"
#include "dashboard/backend/tests/support/mirror_fixture.hpp"
#include "document-store/model/json.hpp"
#include "document-store/persistence/sqlite_stmt.hpp"

namespace vorn::dashboard {
namespace pull_roots_test {

namespace {

using namespace vorn::test;

// The owner's rendered "pullRoots" rows: each row's hash and its roots ("text:" marks a root
// stored as text).
struct OwnerRows {
  std::vector<Bytes> hashes;
  std::vector<std::vector<std::string>> roots;
};

OwnerRows owner_rows(MirrorFixture &f, const Bytes &owner) {
  OwnerRows out;
  auto guard = f.b.rendered.db->mu.lock_blocking();
  const std::array<SqlCol, 2> cols{SqlCol::Blob, SqlCol::Text};
  auto rows = sql_query(f.b.rendered.db->raw(), "SELECT hash, content FROM pullRoots", {}, cols);
  if (!rows) return out;
  const CborItem mine = CborItem::bytes(owner);
  for (SqlRow &row : *rows) {
    // The store's own reading: {"__buf": hex} comes back as bytes.
    auto content = json_text_to_cbor(std::get<std::string>(row[1]));
    if (!content || !content->get("uid") || *content->get("uid") != mine) continue;
    out.hashes.push_back(std::get<Bytes>(row[0]));
    std::vector<std::string> roots;
    for (const CborItem &r : content->get("roots")->as_array()) {
      roots.push_back(r.is_bytes() ? hex(r.as_bytes()) : "text:" + r.as_text());
    }
    out.roots.push_back(std::move(roots));
  }
  return out;
}

// A "pullRoots" document made by `by` for owner, with these contents beside "uid".
void seed_document(MirrorFixture &f, const Bytes &by, const Bytes &owner, CborMap rest) {
  CborMap content{{T("uid"), CborItem::bytes(owner)}};
  for (CborEntry &e : rest) content.push_back(std::move(e));
  auto made = rt::block_on(f.b.services->store->create_document(Document(std::move(content)), "pullRoots", by));
  ASSERT_TRUE(made) << made.error().to_string();
}

TEST(PullRoots, EachCallWritesAndAnnouncesOnlyWhatIsNew) {
  ASSERT_GE(sodium_init(), 0);
  MirrorFixture f;
  ASSERT_TRUE(f.start());
  const Bytes r1 = random_id(), r2 = random_id(), r3 = random_id();

  struct Case {
    const char *what;
    std::function<Bytes()> owner;  // prepares the store, names the owner
    std::vector<Bytes> roots;      // one call each, in turn
    std::optional<std::vector<std::string>> want_roots;  // the owner's one row; none: no row
    size_t want_log;               // entries of that row's document
    size_t want_pulls;             // "sync.trigger_pull" [owner] signals
  };
  Bytes alice;
  const Case cases[] = {
      {"first call: created empty, then the root appended",
       [&] { return alice = f.make_identity("Alice"); }, {r1}, std::vector<std::string>{hex(r1)}, 2, 1},
      {"the same root again: nothing", [&] { return alice; }, {r1}, std::vector<std::string>{hex(r1)}, 2, 0},
      {"a new root: one edit, one signal", [&] { return alice; }, {r2},
       std::vector<std::string>{hex(r1), hex(r2)}, 3, 1},
      {"a root stored as hex text counts as present",
       [&] {
         Bytes bob = f.make_identity("Bob");
         seed_document(f, bob, bob,
                       {{T("roots"), A({T(hex(r3))})},
                        {T("share"), M({{T("self"), CborItem::boolean(true)}})},
                        {T("write"), M({{T("*"), T("uid")}})}});
         return bob;
       },
       {r3}, std::vector<std::string>{"text:" + hex(r3)}, 1, 0},
      {"the store refuses the edit: no signal",
       [&] {
         // Carol's document for Dave, writable by Carol only.
         Bytes carol = f.make_identity("Carol");
         Bytes dave = f.make_identity("Dave");
         seed_document(f, carol, dave,
                       {{T("roots"), A({})}, {T("owner"), CborItem::bytes(carol)}, {T("write"), M({{T("*"), T("owner")}})}});
         return dave;
       },
       {r1}, std::vector<std::string>{}, 1, 0},
      {"an owner the core cannot sign for: no document, no signal", [] { return random_id(); }, {r1}, std::nullopt,
       0, 0},
  };
  for (const Case &c : cases) {
    const Bytes owner = c.owner();
    f.take_pulls();
    for (const Bytes &root : c.roots) rt::block_on(update_pull_roots(f.ctx, owner, root));
    OwnerRows rows = owner_rows(f, owner);
    if (!c.want_roots) {
      EXPECT_TRUE(rows.hashes.empty()) << c.what;
    } else {
      ASSERT_EQ(rows.hashes.size(), 1u) << c.what;
      EXPECT_EQ(rows.roots[0], *c.want_roots) << c.what;
      EXPECT_EQ(f.log_size(rows.hashes[0]), c.want_log) << c.what;
    }
    EXPECT_EQ(f.take_pulls(), std::vector<CborItem>(c.want_pulls, A({CborItem::bytes(owner)}))) << c.what;
  }
  EXPECT_EQ(f.ctx.locks->pull_roots.size(), 0u) << "every owner's lock went with its last call";
}

TEST(PullRoots, OverlappingFirstCallsShareOneDocument) {
  ASSERT_GE(sodium_init(), 0);
  MirrorFixture f;
  ASSERT_TRUE(f.start());
  const Bytes owner = f.make_identity("Erin");
  std::vector<Bytes> roots;
  for (int i = 0; i < 10; ++i) roots.push_back(random_id());

  auto all = [](MirrorContext ctx, Bytes owner, std::vector<Bytes> roots) -> rt::Task<void> {
    std::vector<rt::JoinHandle<void>> running;
    for (const Bytes &root : roots) running.push_back(rt::spawn(update_pull_roots(ctx, owner, root)));
    for (auto &h : running) co_await h.join();
  };
  rt::block_on(all(f.ctx, owner, roots));

  OwnerRows rows = owner_rows(f, owner);
  ASSERT_EQ(rows.hashes.size(), 1u);
  std::vector<std::string> got = rows.roots[0], want;
  for (const Bytes &r : roots) want.push_back(hex(r));
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  EXPECT_EQ(f.log_size(rows.hashes[0]), 11u);
  EXPECT_EQ(f.take_pulls(), std::vector<CborItem>(10, A({CborItem::bytes(owner)})));
}

}  // namespace
}  // namespace pull_roots_test
}  // namespace vorn::dashboard
