// Backends whose clocks disagree still end with the same document, log and rendered row
// (its times included): one store runs under a moved clock while the others delete, edit and
// restore around what it did.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app-base/tests/support/sync_stores.hpp"

namespace vorn::test {
namespace harness_clock_test {

namespace {

// The rows of `sql` on a file of a backend, read from outside the process, one line each.
std::string rows(const std::string &path, const std::string &sql) { return joined(vorn::test::rows(path, sql)); }

enum class Scenario {
  DeletedApartThenRestored,   // two stores delete apart, then one restores
  EditedWhileDeletedRestoredThenEdited,  // an edit beside a deletion, a restore, an edit after it
};

struct Case {
  const char *name;
  Scenario scenario;
  const char *offset;  // of store 1's clock, as FAKETIME reads it
};

// Three stores, each identity the others' contact, store 1 under a moved clock.
class Clocks : public ::testing::TestWithParam<Case> {
 protected:
  std::vector<std::unique_ptr<SyncBackend>> side;

  void SetUp() override {
    if (access(kFakeTime, R_OK) != 0) GTEST_SKIP() << kFakeTime << " missing (scripts/install-deps adds faketime)";
    for (size_t i = 0; i < 3; ++i) {
      side.push_back(std::make_unique<SyncBackend>());
      if (i == 1) side.back()->env = skewed_clock_env(GetParam().offset);
      ASSERT_EQ(side.back()->start(), "");
      ASSERT_EQ(side.back()->create_identity("store" + std::to_string(i)), "");
    }
    for (size_t i = 0; i < 3; ++i)
      for (size_t j = 0; j < 3; ++j)
        if (i != j) {
          ASSERT_EQ(side[i]->add_contact(*side[j]), "");
        }
    link();
  }

  bool running(size_t i) const { return side[i]->h.pid > 0; }
  size_t connections(size_t i) {
    auto r = side[i]->core("connection.list");
    size_t n = 0;
    if (r && r->is_array())
      for (const CborItem &c : r->as_array())
        if (const CborItem *state = c.get("protocolState"); state != nullptr && *state == T("vorn_running")) ++n;
    return n;
  }
  // Every running pair linked.
  void link() {
    size_t live = 0;
    for (size_t i = 0; i < side.size(); ++i) live += running(i);
    for (size_t i = 0; i < side.size(); ++i)
      for (size_t j = i + 1; j < side.size(); ++j)
        if (running(i) && running(j)) (void)side[i]->core("connection.connect", A({B(side[i]->uid), B(side[j]->uid)}));
    ASSERT_TRUE(within(30000, [&] {
      for (size_t i = 0; i < side.size(); ++i)
        if (running(i) && connections(i) < live - 1) return false;
      return true;
    })) << logs();
  }
  void stop(size_t i) { side[i]->stop(); }
  void start(size_t i) {
    ASSERT_EQ(side[i]->start(), "");
    link();
  }
  std::string logs() {
    std::string out;
    for (auto &s : side) {
      const std::string err = s->h.stderr_text();
      out += err.substr(err.size() > 4000 ? err.size() - 4000 : 0) + "\n----\n";
    }
    return out;
  }

  // Anyone may edit, delete and restore it; shared with every store, its maker included.
  Bytes add(size_t i, const std::string &title) {
    CborMap users;
    for (const auto &s : side) users.push_back({T(hex_encode(s->uid)), CborItem::boolean(true)});
    CborItem doc = M({{T("title"), T(title)},
                      {T("share"), M({{T("users"), CborItem::map(std::move(users))}})},
                      {T("write"), M({{T("*"), T("any")}, {T("$delete"), T("any")}})}});
    CborItem h = side[i]->call("document.add", A({B(side[i]->uid), T("note"), doc}));
    EXPECT_TRUE(h.is_bytes()) << ::testing::PrintToString(h);
    return h.is_bytes() ? h.as_bytes() : Bytes{};
  }
  CborItem edit(size_t i, const Bytes &root, CborItem update) {
    return side[i]->call("document.edit", A({B(side[i]->uid), B(root), std::move(update)}));
  }
  bool set_title(size_t i, const Bytes &root, const std::string &title) {
    return edit(i, root, M({{T("$set"), M({{T("title"), T(title)}})}})).is_bytes();
  }
  bool remove(size_t i, const Bytes &root) {
    return side[i]->call("document.delete", A({B(side[i]->uid), B(root)})).is_array();
  }
  bool restore(size_t i, const Bytes &root) {
    return edit(i, root, M({{T("$restore"), CborItem::boolean(true)}})).is_bytes();
  }
  bool trashed(size_t i, const Bytes &root) {
    return !rows(side[i]->h.state_dir + "/ds.db", "SELECT 1 FROM _ds_trash WHERE root = x'" + hex_encode(root) + "'")
                .empty();
  }
  bool titled(size_t i, const Bytes &root, const std::string &title) {
    CborItem doc = side[i]->get(root);
    return doc.is_map() && doc.get("title") != nullptr && *doc.get("title") == T(title);
  }

  // What store i shows of the root: the live document's canonical bytes or the trashed copy,
  // the log, and the rendered row with its times (only the reader's own identity left out).
  std::string view(size_t i, const Bytes &root) {
    const std::string x = "x'" + hex_encode(root) + "'";
    const std::string ds = side[i]->h.state_dir + "/ds.db";
    std::string out;
    CborItem live = side[i]->get(root);
    if (live.is_map() && live.get("err") == nullptr)
      out += "live " + hex_encode(encode_cbor(canonicalize(without(live, "signed")))) + "\n";
    else
      out += "trash " + rows(ds, "SELECT json_remove(doc, '$.signed') FROM _ds_trash WHERE root = " + x);
    out += "log\n" + rows(ds, "SELECT hex(hash), time FROM _ds_log WHERE root = " + x + " ORDER BY hash");
    out += "rendered " + rows(side[i]->h.data_dir + "/rendered.db",
                              "SELECT json_remove(content, '$.luid') FROM note WHERE hash = " + x);
    return out;
  }
  // Waits until every store shows the same of the root, then checks it once more.
  void expect_agreed(const Bytes &root) {
    const bool agreed = within(30000, [&] { return view(1, root) == view(0, root) && view(2, root) == view(0, root); });
    for (size_t i : {1, 2}) EXPECT_EQ(view(i, root), view(0, root)) << "store " << i << " and store 0";
    EXPECT_TRUE(agreed) << logs();
  }
};

TEST_P(Clocks, EveryStoreShowsWhatTheLogReplaysTo) {
  if (HasFatalFailure() || IsSkipped()) return;
  const Bytes d = add(0, "made");
  ASSERT_TRUE(within(15000, [&] { return side[1]->holds(d) && side[2]->holds(d); })) << logs();
  // Store 0 deletes while store 1 is down, then store 1 acts alone on what it still holds.
  stop(1);
  ASSERT_TRUE(remove(0, d));
  ASSERT_TRUE(within(15000, [&] { return trashed(2, d); })) << logs();
  stop(0);
  stop(2);
  start(1);
  switch (GetParam().scenario) {
    case Scenario::DeletedApartThenRestored: ASSERT_TRUE(remove(1, d)); break;
    case Scenario::EditedWhileDeletedRestoredThenEdited: ASSERT_TRUE(set_title(1, d, "from-b")); break;
  }
  start(0);
  start(2);
  ASSERT_TRUE(within(20000, [&] { return trashed(1, d); })) << logs();
  expect_agreed(d);

  ASSERT_TRUE(restore(0, d));
  std::string title = "made";
  if (GetParam().scenario == Scenario::EditedWhileDeletedRestoredThenEdited) {
    title = "from-a-after-restore";
    ASSERT_TRUE(set_title(0, d, title));
  }
  expect_agreed(d);
  for (size_t i = 0; i < side.size(); ++i) EXPECT_TRUE(titled(i, d, title)) << "store " << i << "\n" << view(i, d);
}

INSTANTIATE_TEST_SUITE_P(
    Offsets, Clocks,
    ::testing::Values(Case{"DeletedApartThenRestoredAhead15s", Scenario::DeletedApartThenRestored, "+15s"},
                      Case{"DeletedApartThenRestoredBehind15s", Scenario::DeletedApartThenRestored, "-15s"},
                      Case{"DeletedApartThenRestoredAhead600s", Scenario::DeletedApartThenRestored, "+600s"},
                      Case{"EditedWhileDeletedAhead15s", Scenario::EditedWhileDeletedRestoredThenEdited, "+15s"},
                      Case{"EditedWhileDeletedBehind15s", Scenario::EditedWhileDeletedRestoredThenEdited, "-15s"},
                      Case{"EditedWhileDeletedAhead600s", Scenario::EditedWhileDeletedRestoredThenEdited, "+600s"}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace

}  // namespace harness_clock_test
}  // namespace vorn::test
