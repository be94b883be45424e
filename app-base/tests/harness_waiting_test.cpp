// Changes a store keeps waiting, on real backends: one author's flood of changes that wait for
// good leaves another's documents arriving, and a change held for its time arrives when that
// time comes with nothing else going on.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "app-base/tests/support/signing_writer.hpp"
#include "app-base/tests/support/sync_stores.hpp"
#include "document-store/engine/store.hpp"

namespace vorn::test {
namespace harness_waiting_test {

namespace {

Int128 now_ms() { return static_cast<Int128>(now_millis()); }

// Store 0 makes documents, store 1 takes them in, store 2's identity floods store 1.
struct Waiting : Stores {
  std::optional<Writer> flooder, maker;

  void SetUp() override {
    up(3);
    if (HasFailure()) return;
    flooder.emplace(Writer{*side[2], nullptr, 0});
    maker.emplace(Writer{*side[0], nullptr, 0});
    ASSERT_EQ(flooder->open(), "");
    ASSERT_EQ(maker->open(), "");
  }
  CborItem for_store_1(std::vector<CborEntry> fields) const {
    fields.push_back({T("share"), M({{T("users"), M({{T(hex_encode(side[1]->uid)), CborItem::boolean(true)}})}})});
    return CborItem::map(std::move(fields));
  }
};

// A parent whose rules let no one make children, with 300 changes before its children and one
// after them, so that judging a child replays those before it, and 1,100 children under it:
// every store keeps them waiting for a change of the parent that never comes, and judging them
// all again at every pull stalls it. Store 0's documents made after them, one of them stamped
// ahead of every clock, still come.
TEST_F(Waiting, OneAuthorsFloodLeavesAnotherAuthorsDocumentsArriving) {
  if (HasFatalFailure()) return;
  const CborItem no_children =
      M({{T("*"), T("uid")}, {T("$child"), M({{T("note"), M({{T("$create"), T("none")}})}})}});
  const Int128 made = now_ms() - 10000;
  const auto parent = flooder->create(for_store_1({{T("title"), T("p")}, {T("write"), no_children}}), made);
  ASSERT_TRUE(parent);
  std::optional<Bytes> last = parent;
  constexpr int kParentChanges = 300;
  for (int i = 0; i < kParentChanges && last; ++i)
    last = flooder->edit(*parent, *last, made + 1 + i,
                         M({{T("$set"), M({{T("title"), T("p" + std::to_string(i))}})}}));
  ASSERT_TRUE(last);
  ASSERT_TRUE(flooder->edit(*parent, *last, now_ms() + 60000, M({{T("$set"), M({{T("title"), T("after")}})}})));
  constexpr int kChildren = 1100;
  for (int i = 0; i < kChildren; ++i)
    ASSERT_TRUE(flooder->create(for_store_1({{T("title"), T("c" + std::to_string(i))}, {T("parent"), B(*parent)}}),
                                now_ms()));
  ASSERT_TRUE(flooder->tell());
  // Judging the children once takes a while under a sanitizer on a loaded machine.
  ASSERT_TRUE(within(180000, [&] { return side[1]->holds(*parent); })) << logs();
  // Store 1 has met the children once every one of its passes is over.
  ASSERT_TRUE(quiet(180000)) << logs();

  // Held for its time: stamped further ahead of store 1's clock than it takes anything, by more
  // than the five below may take.
  const Int128 ahead = now_ms() + MAX_CHANGE_AHEAD_MS + 60000;
  const auto held = maker->create(for_store_1({{T("title"), T("ahead")}}), ahead);
  ASSERT_TRUE(held);
  // One after another, each a pull of its own: all five within 30 s.
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) {
    const Bytes later = add(0, for_store_1({{T("title"), T("later" + std::to_string(i))}}));
    ASSERT_TRUE(within(30000, [&] { return side[1]->holds(later); })) << "document " << i << "\n" << logs();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << logs();
  EXPECT_FALSE(side[1]->holds(*held));

  // Nothing else happens; the held one arrives once store 1's clock reaches it.
  EXPECT_TRUE(within(static_cast<int>(ahead - now_ms() - MAX_CHANGE_AHEAD_MS) + 30000,
                     [&] { return side[1]->holds(*held); }))
      << logs();
}

}  // namespace

}  // namespace harness_waiting_test
}  // namespace vorn::test
