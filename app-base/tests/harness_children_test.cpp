// A child ends where its parent's log and its own put it on every store, whatever order their
// changes arrive in: three stores and a scripted writer, a fourth, on real backends.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app-base/tests/support/signing_writer.hpp"
#include "app-base/tests/support/sync_stores.hpp"

namespace vorn::test {
namespace harness_children_test {

namespace {

Int128 now_ms() { return static_cast<Int128>(now_millis()); }

struct Children : StoresAndWriter {
  bool on_stores(const std::function<bool(size_t)> &holds, size_t upto = 3) {
    return within(kWaitMs, [&] {
      for (size_t i = 0; i < upto; ++i)
        if (!holds(i)) return false;
      return true;
    });
  }
  bool live_everywhere(const Bytes &root, size_t upto = 3) {
    return on_stores([&](size_t i) { return side[i]->holds(root); }, upto);
  }
  bool trashed_everywhere(const Bytes &root) {
    return on_stores([&](size_t i) { return trashed(i, root); });
  }
  bool gone_everywhere(const Bytes &root) {
    return on_stores([&](size_t i) { return !side[i]->holds(root) && !trashed(i, root); });
  }
  // The hash of store i's logged change of `root` other than its genesis; empty when none.
  Bytes change_of(size_t i, const Bytes &root) {
    const std::string x = "x'" + hex_encode(root) + "'";
    const auto found = rows(ds_db(*side[i]), "SELECT hex(hash) FROM _ds_log WHERE root = " + x + " AND hash != " + x);
    if (found.size() != 1) return {};
    auto h = Hash::from_hex(lower(found[0]));
    return h ? h->to_bytes() : Bytes{};
  }
  static std::string lower(std::string s) {
    for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
  // A parent anyone may change, shared with every store, whose children `create` may make and
  // retitle and anyone may delete and restore.
  CborItem parent(const std::string &title, const char *create = "any") const {
    CborItem doc = shared({{T("title"), T(title)}});
    const CborItem note = M({{T("$create"), T(create)}, {T("$delete"), T("any")}, {T("title"), T(create)}});
    doc.as_map().back().value.as_map().push_back({T("$child"), M({{T("note"), note}})});
    return doc;
  }
  CborItem child(const std::string &title, const Bytes &p) const { return shared({{T("title"), T(title)}, {T("parent"), B(p)}}); }
  CborItem share_all() const { return *shared({}).get("share"); }
  // The share of every store but store i.
  CborItem share_without(size_t i) const {
    CborMap users;
    for (size_t j = 0; j < side.size(); ++j)
      if (j != i) users.push_back({T(hex_encode(side[j]->uid)), CborItem::boolean(true)});
    return M({{T("users"), CborItem::map(std::move(users))}});
  }
};

struct Row {
  const char *name;
  std::function<void(Children &)> run;
};

// Store 2 holds a parent and its child, then is taken out of the parent's share; store 0
// deletes the parent. The child goes to the trash on store 2 too, stays there when store 2
// starts again, and comes back everywhere with the parent's restore.
void child_of_a_parent_no_longer_shared(Children &t) {
  const Bytes p = t.add(0, t.parent("p"));
  ASSERT_TRUE(t.live_everywhere(p)) << t.logs();
  const Bytes c = t.add(0, t.child("c", p));
  ASSERT_TRUE(t.live_everywhere(c)) << t.logs();
  ASSERT_TRUE(t.set(0, p, "share", t.share_without(2)).is_bytes());
  ASSERT_TRUE(t.quiet(Children::kWaitMs)) << t.logs();
  ASSERT_TRUE(t.remove(0, p));
  EXPECT_TRUE(t.trashed_everywhere(c)) << t.logs();
  t.stop(2);
  t.start(2);
  ASSERT_TRUE(t.quiet(Children::kWaitMs)) << t.logs();
  EXPECT_TRUE(t.trashed(2, c)) << t.logs();
  t.expect_settled({c});
  ASSERT_TRUE(t.restore(0, p).is_bytes());
  EXPECT_TRUE(t.live_everywhere(c)) << t.logs();
  t.expect_settled({c});
}

// A child deleted on its own is restored by the writer, stamped before or after store 0
// deletes its parent without having heard of the restore: on every store the child ends in
// the trash with its parent, and comes back with the parent's restore.
void child_restored_apart_from_its_parents_deletion(Children &t) {
  for (const Int128 restore_after : {Int128(-2000), Int128(2000)}) {
    SCOPED_TRACE("restore stamped " + int128_to_string(restore_after) + " ms from the parent's deletion");
    const Bytes p = t.add(0, t.parent("p"));
    ASSERT_TRUE(t.live_everywhere(p, 4)) << t.logs();
    const Bytes c = t.add(0, t.child("c", p));
    ASSERT_TRUE(t.live_everywhere(c, 4)) << t.logs();
    ASSERT_TRUE(t.remove(0, c));
    ASSERT_TRUE(t.on_stores([&](size_t i) { return t.trashed(i, c); }, 4)) << t.logs();
    const Bytes tombstone = t.change_of(3, c);
    ASSERT_FALSE(tombstone.empty());
    const Int128 at = now_ms();
    ASSERT_TRUE(t.writer->edit(c, tombstone, at + restore_after, M({{T("$restore"), CborItem::boolean(true)}})));
    ASSERT_TRUE(t.remove(0, p));
    ASSERT_TRUE(t.writer->tell());
    ASSERT_TRUE(t.quiet(Children::kWaitMs)) << t.logs();
    EXPECT_TRUE(t.trashed_everywhere(c)) << t.logs();
    t.expect_settled({c});
    ASSERT_TRUE(t.restore(0, p).is_bytes());
    EXPECT_TRUE(t.live_everywhere(c)) << t.logs();
    t.expect_settled({p, c});
  }
}

// The writer makes a child and retitles an earlier one, then changes the parent's rules so
// that only the parent's owner may, stamped before both: whether the rule change arrives
// before or after them, every store ends without the child and with the earlier title.
void children_made_after_a_rule_change_stamped_before_them(Children &t) {
  for (const bool rules_first : {true, false}) {
    SCOPED_TRACE(rules_first ? "rule change arriving first" : "rule change arriving last");
    const Bytes p = t.add(0, t.parent("p"));
    const Bytes early = t.add(0, t.child("early", p));
    ASSERT_TRUE(t.live_everywhere(early, 4)) << t.logs();
    const Int128 at = now_ms();
    CborItem owner_only = *t.parent("p", "^uid").get("write");
    const auto rules = [&] {
      ASSERT_TRUE(t.writer->edit(p, p, at, M({{T("$set"), M({{T("write"), owner_only}})}})));
      ASSERT_TRUE(t.writer->tell());
    };
    if (rules_first) {
      rules();
      ASSERT_TRUE(t.quiet(Children::kWaitMs)) << t.logs();
    }
    const auto late = t.writer->create(t.child("late", p), at + 1000);
    ASSERT_TRUE(late);
    ASSERT_TRUE(t.writer->edit(early, early, at + 1001, M({{T("$set"), M({{T("title"), T("retitled")}})}})));
    ASSERT_TRUE(t.writer->tell());
    if (!rules_first) {
      ASSERT_TRUE(t.live_everywhere(*late)) << t.logs();
      rules();
    }
    ASSERT_TRUE(t.quiet(Children::kWaitMs)) << t.logs();
    EXPECT_TRUE(t.gone_everywhere(*late)) << t.logs();
    EXPECT_TRUE(t.on_stores([&](size_t i) { return t.shows(i, early, "title", T("early")); })) << t.logs();
    t.expect_settled({p, early, *late});
  }
}

const Row kRows[] = {
    {"ChildOfAParentNoLongerShared", child_of_a_parent_no_longer_shared},
    {"ChildRestoredApartFromItsParentsDeletion", child_restored_apart_from_its_parents_deletion},
    {"ChildrenMadeAfterARuleChangeStampedBeforeThem", children_made_after_a_rule_change_stamped_before_them},
};

}  // namespace

TEST_F(Children, EveryStoreEndsAlikeWhateverOrderAParentsAndItsChildsChangesArriveIn) {
  if (HasFailure()) return;
  for (const Row &row : kRows) {
    SCOPED_TRACE(row.name);
    row.run(*this);
    if (HasFatalFailure()) return;
  }
}

}  // namespace harness_children_test
}  // namespace vorn::test
