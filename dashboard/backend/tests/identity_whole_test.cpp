// An own identity on a running dashboard backend, however it came about or was changed: its
// document is live, lists this host and carries the core's name, and the core lists this host.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <string>

#include "app-base/tests/support/sync_backend.hpp"

namespace vorn::test {
namespace identity_whole_test {

namespace {

// Whether a host list (stored ids as bytes, or as their hex text) names hid.
bool lists_host(const CborItem *hosts, const Bytes &hid) {
  if (hosts == nullptr || !hosts->is_array()) return false;
  for (const CborItem &h : hosts->as_array()) {
    const CborItem *id = h.is_map() ? h.get("hostId") : nullptr;
    if (id != nullptr && (*id == B(hid) || *id == T(hex_encode(hid)))) return true;
  }
  return false;
}

struct Dashboard {
  SyncBackend side;
  Bytes hid;

  std::string start() {
    if (std::string e = side.start({"--dashboard"}); !e.empty()) return e;
    auto host = side.core("host.get");
    if (!host || !host->is_map() || host->get("hid") == nullptr) return "host.get: " + side.h.stderr_text();
    hid = host->get("hid")->as_bytes();
    return "";
  }
  std::string logs() { return side.h.stderr_text(); }

  // The page's identity card: the rendered document of uid; null while there is none.
  CborItem card(const Bytes &uid) {
    CborItem got = side.call("identity.get", A({B(uid)}));
    return got.is_map() && got.get("hosts") != nullptr ? got : CborItem::null();
  }
  // The core's record of uid; null when it answers none.
  CborItem core_record(const Bytes &uid) {
    auto got = side.core("identity.get", A({B(uid)}));
    return got && got->is_map() ? *got : CborItem::null();
  }
  bool page_lists(const Bytes &uid) {
    CborItem listed = side.call("identity.list", A({}));
    if (!listed.is_array()) return false;
    for (const CborItem &r : listed.as_array())
      if (r.get("hash") != nullptr && *r.get("hash") == T(hex_encode(uid))) return true;
    return false;
  }
  // Listed on the page, this host in both the document and the core, one name on both sides.
  bool whole(const Bytes &uid) {
    CborItem doc = card(uid), core = core_record(uid);
    return !doc.is_null() && !core.is_null() && page_lists(uid) && lists_host(doc.get("hosts"), hid) &&
           lists_host(core.get("hosts"), hid) && doc.get("name") != nullptr && core.get("name") != nullptr &&
           *doc.get("name") == *core.get("name");
  }
  Bytes page_create(const std::string &name) {
    CborItem made = side.call("identity.create", A({T(name)}));
    return made.is_map() && made.get("uid") != nullptr ? made.get("uid")->as_bytes() : Bytes{};
  }
  // A core change that makes the mirror run one more pass and is nothing it mirrors.
  bool nudge(const Bytes &uid) {
    return bool(side.core("identity.update", A({B(uid), M({{T("headHash"), B(Bytes(32, 7))}})})));
  }
  // Every entry of the store's edit log, read from outside the process.
  long edit_log() {
    sqlite3 *db = nullptr;
    long n = -1;
    if (sqlite3_open_v2((side.h.state_dir + "/ds.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(db, 2000);
      sqlite3_stmt *st = nullptr;
      if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM _ds_log", -1, &st, nullptr) == SQLITE_OK &&
          sqlite3_step(st) == SQLITE_ROW)
        n = sqlite3_column_int64(st, 0);
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return n;
  }
  // The log's size once it has not grown for a second and a half; -1 when it never settles.
  long settled_log() {
    long last = edit_log();
    auto still_since = std::chrono::steady_clock::now();
    const bool settled = within(20000, [&] {
      long now = edit_log();
      if (now != last) {
        last = now;
        still_since = std::chrono::steady_clock::now();
      }
      return std::chrono::steady_clock::now() - still_since > std::chrono::milliseconds(1500);
    });
    return settled ? last : -1;
  }
};

TEST(IdentityWhole, EveryOwnIdentityIsListedHostedAndNamedAlikeAndThenStill) {
  struct Case {
    const char *what;
    // Brings the identity about and changes it as the case says; its uid, empty on failure.
    std::function<Bytes(Dashboard &)> act;
    const char *name;  // the one both sides show in the end
  };
  const Case cases[] = {
      {"a lone identity.create through the page", [](Dashboard &d) { return d.page_create("Alice"); }, "Alice"},
      {"an identity another admin app created on the core",
       [](Dashboard &d) {
         auto made = d.side.core("identity.create", A({T("Bob")}));
         return made && made->get("uid") != nullptr ? made->get("uid")->as_bytes() : Bytes{};
       },
       "Bob"},
      {"its document moved to the trash, then the next pass",
       [](Dashboard &d) {
         const Bytes uid = d.page_create("Carol");
         if (uid.empty() || !within(10000, [&] { return d.whole(uid); })) return Bytes{};
         CborItem gone = d.side.call("document.delete", A({B(uid), B(uid)}));
         if (!gone.is_array() || !within(5000, [&] { return !d.page_lists(uid); })) {
           ADD_FAILURE() << "not trashed: " << ::testing::PrintToString(gone);
           return Bytes{};
         }
         return d.nudge(uid) ? uid : Bytes{};
       },
       "Carol"},
      {"renamed in its document",
       [](Dashboard &d) {
         const Bytes uid = d.page_create("Dave");
         if (uid.empty() || !within(10000, [&] { return d.whole(uid); })) return Bytes{};
         CborItem edited = d.side.call("document.edit", A({B(uid), M({{T("hash"), B(uid)}}),
                                                           M({{T("$set"), M({{T("name"), T("David")}})}})}));
         if (!edited.is_bytes()) {
           ADD_FAILURE() << "not renamed: " << ::testing::PrintToString(edited);
           return Bytes{};
         }
         return uid;
       },
       "David"},
  };
  // One backend for all: each case's identity is a document of its own, settled before the next.
  Dashboard d;
  ASSERT_EQ(d.start(), "");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes uid = c.act(d);
    ASSERT_EQ(uid.size(), 32u) << d.logs();
    EXPECT_TRUE(within(10000, [&] { return d.whole(uid); }))
        << "document " << ::testing::PrintToString(d.card(uid)) << "\ncore "
        << ::testing::PrintToString(d.core_record(uid)) << "\n"
        << d.logs();
    const CborItem core = d.core_record(uid);
    EXPECT_TRUE(core.get("name") != nullptr && *core.get("name") == T(c.name)) << ::testing::PrintToString(core);

    // Settled: one more pass writes nothing.
    const long settled = d.settled_log();
    ASSERT_GE(settled, 0) << "the edit log keeps growing\n" << d.logs();
    ASSERT_TRUE(d.nudge(uid));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(d.edit_log(), settled) << d.logs();
  }
  d.side.stop();
}

}  // namespace
}  // namespace identity_whole_test
}  // namespace vorn::test
