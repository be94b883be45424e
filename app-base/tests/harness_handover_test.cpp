// A child's change made right after its parent's "maker" role was handed over ends alike on the
// store that made it and the store that handed the role over, whatever the acting store's clock
// says; and two deletions of one document made apart leave the same trash rows on both stores.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "app-base/tests/support/sync_stores.hpp"

namespace vorn::test {
namespace harness_handover_test {

namespace {

// Store 0 makes the parents and hands their role over; store k > 0 acts with its clock this
// far behind store 0's (the first without a moved clock at all).
const char *const kBehind[] = {nullptr, "-5s", "-30s", "-120s"};
constexpr int kWaitMs = 60000;  // five sanitized backends on a loaded machine

enum class Act { Create, Edit, Delete };
struct Row {
  const char *act;
  size_t store;
  Bytes root;  // the child acted on
  Act kind;
};

struct HandOver : Stores {
  void SetUp() override {
    if (access(kFakeTime, R_OK) != 0) GTEST_SKIP() << kFakeTime << " missing (scripts/install-deps adds faketime)";
    envs.push_back({});
    for (const char *behind : kBehind) envs.push_back(behind ? skewed_clock_env(behind) : std::vector<std::string>{});
    up(envs.size());
  }

  // Store 0 and store k, as the share of a document.
  CborItem pair_share(size_t k) const {
    return M({{T("users"), M({{T(hex_encode(side[0]->uid)), CborItem::boolean(true)},
                              {T(hex_encode(side[k]->uid)), CborItem::boolean(true)}})}});
  }
  // A parent whose "maker" alone makes, retitles and deletes its notes; anyone changes the
  // parent itself, its maker included.
  CborItem parent(size_t k) const {
    const CborItem note = M({{T("$create"), T("^maker")}, {T("$delete"), T("^maker")}, {T("title"), T("^maker")}});
    return M({{T("title"), T("parent")},
              {T("maker"), B(side[0]->uid)},
              {T("share"), pair_share(k)},
              {T("write"), M({{T("*"), T("any")}, {T("$delete"), T("any")}, {T("$child"), M({{T("note"), note}})}})}});
  }
  CborItem child(size_t k, const Bytes &p, const std::string &title) const {
    return M({{T("title"), T(title)}, {T("parent"), B(p)}, {T("share"), pair_share(k)}});
  }
  void deleted_apart();
  bool pair_agrees(size_t k, const Bytes &root) { return view(0, root) == view(k, root); }
  std::string trash_rows(size_t i, const std::vector<Bytes> &roots) {
    std::string in;
    for (const Bytes &r : roots) in += (in.empty() ? "x'" : ", x'") + hex_encode(r) + "'";
    return joined(rows(ds_db(*side[i]), "SELECT hex(root), hex(grp), hex(deleted_by), deleted_at FROM _ds_trash "
                                        "WHERE root IN (" + in + ") ORDER BY root"));
  }
};

// Rows: creation, edit and deletion of a child on each acting store; then the trash rows of a
// document deleted apart, on the same processes.
TEST_F(HandOver, ChangesMadeApartEndAlikeOnBothStores) {
  if (HasFailure() || IsSkipped()) return;
  const size_t n = side.size();
  std::vector<Bytes> parents(n), edited(n), deleted(n);
  for (size_t k = 1; k < n; ++k) {
    parents[k] = add(0, parent(k));
    edited[k] = add(0, child(k, parents[k], "edited"));
    deleted[k] = add(0, child(k, parents[k], "deleted"));
  }
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(within(kWaitMs, [&] {
    for (size_t k = 1; k < n; ++k)
      if (!side[k]->holds(parents[k]) || !side[k]->holds(edited[k]) || !side[k]->holds(deleted[k])) return false;
    return true;
  })) << logs();
  for (size_t k = 1; k < n; ++k) ASSERT_TRUE(set(0, parents[k], "maker", B(side[k]->uid)).is_bytes());
  ASSERT_TRUE(within(kWaitMs, [&] {
    for (size_t k = 1; k < n; ++k)
      if (!shows(k, parents[k], "maker", B(side[k]->uid))) return false;
    return true;
  })) << logs();

  // Each store makes its three changes as the new maker, which its own store takes.
  std::vector<Row> table;
  for (size_t k = 1; k < n; ++k) {
    const std::string clock = kBehind[k - 1] ? std::string(kBehind[k - 1]) : "+0s";
    const Bytes made = add(k, child(k, parents[k], "made"));
    table.push_back({"creation", k, made, Act::Create});
    EXPECT_TRUE(set(k, edited[k], "title", T("retitled")).is_bytes()) << clock;
    table.push_back({"edit", k, edited[k], Act::Edit});
    EXPECT_TRUE(remove(k, deleted[k])) << clock;
    table.push_back({"deletion", k, deleted[k], Act::Delete});
  }
  ASSERT_FALSE(HasFailure());
  const bool agreed = within(kWaitMs, [&] {
    for (const Row &r : table)
      if (!pair_agrees(r.store, r.root)) return false;
    return true;
  });
  for (const Row &r : table) {
    const std::string name = std::string(r.act) + ", acting store's clock " +
                             (kBehind[r.store - 1] ? kBehind[r.store - 1] : "+0s");
    EXPECT_EQ(view(0, r.root), view(r.store, r.root)) << name;
    switch (r.kind) {
      case Act::Create: EXPECT_TRUE(side[0]->holds(r.root)) << name; break;
      case Act::Edit: EXPECT_TRUE(shows(0, r.root, "title", T("retitled"))) << name; break;
      case Act::Delete: EXPECT_TRUE(trashed(0, r.root)) << name; break;
    }
  }
  EXPECT_TRUE(agreed) << logs();
  deleted_apart();
}

// Store 0 deletes a parent and with it its note while store 1 is down; store 1, alone, deletes
// it too. Once they meet, both keep the same trash rows: the deletion, its author and its time.
void HandOver::deleted_apart() {
  SCOPED_TRACE("two deletions made apart");
  // Shared with these two alone, so that no other store carries one deletion to the other.
  const CborItem notes = M({{T("note"), M({{T("$create"), T("any")}, {T("$delete"), T("any")}, {T("*"), T("any")}})}});
  const Bytes p = add(0, M({{T("title"), T("twice")},
                            {T("share"), pair_share(1)},
                            {T("write"), M({{T("*"), T("any")}, {T("$delete"), T("any")}, {T("$child"), notes}})}}));
  const Bytes c = add(0, child(1, p, "below"));
  ASSERT_TRUE(within(kWaitMs, [&] { return side[1]->holds(p) && side[1]->holds(c); })) << logs();
  stop(1);
  ASSERT_TRUE(remove(0, p));
  stop(0);
  start(1);
  ASSERT_TRUE(remove(1, p));
  start(0);
  const auto both_deletions = [&](size_t i) {
    return rows(ds_db(*side[i]), "SELECT 1 FROM _ds_log WHERE root = x'" + hex_encode(p) + "'").size() == 3;
  };
  ASSERT_TRUE(within(kWaitMs, [&] { return both_deletions(0) && both_deletions(1); })) << logs();
  EXPECT_TRUE(within(kWaitMs, [&] { return trash_rows(0, {p, c}) == trash_rows(1, {p, c}); }));
  EXPECT_EQ(trash_rows(0, {p, c}), trash_rows(1, {p, c}));
  EXPECT_EQ(rows(ds_db(*side[0]), "SELECT count(DISTINCT grp) FROM _ds_trash WHERE root IN (x'" + hex_encode(p) +
                                      "', x'" + hex_encode(c) + "')"),
            std::vector<std::string>{"1"});
}

}  // namespace

}  // namespace harness_handover_test
}  // namespace vorn::test
