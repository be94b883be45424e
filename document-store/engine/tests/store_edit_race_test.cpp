// Concurrent edits of one document: each one sees the state the one before it left, so no
// update is lost and the log stays one chain.
#include <gtest/gtest.h>

#include <set>

#include "document-store/engine/tests/support/store_fixture.hpp"

namespace store_edit_race_test {

using namespace vorn;
using namespace vorn::testing;

namespace {

class EditRace : public StoreFixture {};

rt::Task<std::vector<Result<EditOutcome, StoreError>>> run_all(DocumentStore store, Hash root, int n) {
  std::vector<rt::JoinHandle<Result<EditOutcome, StoreError>>> running;
  for (int i = 0; i < n; ++i) {
    Update inc;
    inc.inc["count"] = 1;
    running.push_back(rt::spawn(store.edit_document(Bytes(32, 0xaa), {FilterPredicate::eq("hash", root.to_cbor())},
                                                    std::move(inc))));
  }
  std::vector<Result<EditOutcome, StoreError>> out;
  for (auto &h : running) out.push_back(co_await h.join());
  co_return out;
}

}  // namespace

TEST_F(EditRace, ConcurrentIncrementsFormOneChain) {
  store().set_enforce_write_rules(false);
  auto root = create(D({{"uid", B(Bytes(32, 0xaa))}, {"count", I(0)}, {"time", I(1)}}), "counter");
  ASSERT_TRUE(root.ok()) << root.error().to_string();

  auto results = rt::block_on(run_all(store(), *root, 20));
  for (const auto &r : results) ASSERT_TRUE(r.ok()) << r.error().to_string();

  auto stored = row(*root);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*get_field(stored->doc, "count"), I(20));

  const auto log = log_for(*root);
  ASSERT_EQ(log.size(), 21u);
  std::set<Hash> prevs, hashes;
  for (const auto &e : log) {
    hashes.insert(e.hash);
    if (!e.prev) continue;
    EXPECT_TRUE(prevs.insert(*e.prev).second) << "two edits follow " << e.prev->to_hex();
  }
  // Every edit follows a logged one, and only the latest is followed by none.
  for (const auto &p : prevs) EXPECT_TRUE(hashes.count(p));
  EXPECT_EQ(prevs.size(), 20u);
  EXPECT_FALSE(prevs.count(*stored->prev_edit));
  EXPECT_EQ(rendered("SELECT json_extract(content, '$.count') FROM counter")[0][0].i, 20);
}

// The per-root mutexes last while someone holds or awaits them, not as long as the store.
TEST_F(EditRace, RootMutexesGoAwayWithTheirLastUser) {
  store().set_enforce_write_rules(false);
  std::vector<Hash> roots;
  for (int i = 0; i < 50; ++i) {
    auto root = create(D({{"uid", B(Bytes(32, 0xaa))}, {"count", I(0)}, {"time", I(i)}}), "counter");
    ASSERT_TRUE(root.ok()) << root.error().to_string();
    roots.push_back(*root);
  }
  EXPECT_EQ(store().root_queue_count(), 0u);
  for (const auto &root : roots) {
    auto results = rt::block_on(run_all(store(), root, 4));
    for (const auto &r : results) ASSERT_TRUE(r.ok()) << r.error().to_string();
  }
  EXPECT_EQ(store().root_queue_count(), 0u);

  // Held, the entry is there and every caller gets the same mutex.
  auto held = store().root_queue(roots[0]);
  EXPECT_EQ(store().root_queue(roots[0]), held);
  EXPECT_EQ(store().root_queue_count(), 1u);
  held.reset();
  EXPECT_EQ(store().root_queue_count(), 0u);
}

}  // namespace store_edit_race_test
