// Two dashboard backends as processes whose cores are connected on loopback: an identity joined
// from one to the other arrives with its documents, and edits follow it both ways.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "app-base/tests/support/sync_backend.hpp"

namespace vorn::test {
namespace two_dashboards_test {

namespace {

// The first column of the first row of `sql` in a backend's rendered.db, read from outside the
// process; "" while there is no such row (or no such table yet).
std::string rendered_value(const SyncBackend &side, const std::string &sql) {
  sqlite3 *db = nullptr;
  std::string out;
  if (sqlite3_open_v2((side.h.data_dir + "/rendered.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 1000);
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW &&
        sqlite3_column_text(st, 0) != nullptr)
      out = reinterpret_cast<const char *>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

std::string bio_of(const SyncBackend &side, const Bytes &uid) {
  return rendered_value(side, "SELECT json_extract(content, '$.bio') FROM identity WHERE hash = x'" + hex_encode(uid) + "'");
}

struct TwoDashboards : ::testing::Test {
  SyncBackend a, b;

  void SetUp() override {
    for (SyncBackend *side : {&a, &b}) ASSERT_EQ(side->start({"--dashboard"}), "");
  }
  std::string logs() { return a.h.stderr_text() + "\n----\n" + b.h.stderr_text(); }
  bool listed_as_own(SyncBackend &side, const Bytes &uid) {
    auto listed = side.core("identity.list");
    if (!listed || !listed->is_array()) return false;
    for (const CborItem &e : listed->as_array())
      if (e.get("uid") != nullptr && *e.get("uid") == B(uid) && e.get("privkey") != nullptr &&
          *e.get("privkey") == CborItem::boolean(true))
        return true;
    return false;
  }
  bool pending_request(SyncBackend &side) {
    auto list = side.core("identity.contact.request.list");
    return list && list->is_array() && !list->as_array().empty();
  }
};

TEST_F(TwoDashboards, AJoinedIdentityArrivesWithItsDocumentAndEditsFollowBothWays) {
  // Alice made through the dashboard on A, so A's store holds her identity document.
  CborItem made = a.call("identity.create", A({T("Alice")}));
  ASSERT_TRUE(made.is_map() && made.get("uid") != nullptr) << ::testing::PrintToString(made) << logs();
  a.uid = made.get("uid")->as_bytes();
  auto host = a.core("host.get");
  ASSERT_TRUE(host) << logs();
  a.hid = host->get("hid")->as_bytes();
  // Her certificate names where A's core is reached, as one heard on the network would.
  const CborItem reached = A({M({{T("hostId"), B(a.hid)},
                                 {T("transports"), A({T("vorn://127.0.0.1:" + std::to_string(a.h.port))})}})});
  ASSERT_TRUE(a.core("identity.update", A({B(a.uid), M({{T("hosts"), reached}})}))) << logs();
  ASSERT_TRUE(a.core("identity.join.enable", A({B(a.uid)}))) << logs();

  // B joins her as a second device, as the page does it: a temporary identity asks to join.
  auto temporary = b.core("identity.create", A({T("_join_temp")}));
  ASSERT_TRUE(temporary) << logs();
  b.uid = temporary->get("uid")->as_bytes();
  auto exported = a.core("identity.export", A({B(a.uid)}));
  ASSERT_TRUE(exported && exported->is_map()) << logs();
  const CborItem cert = M({{T("data"), B(encode_cbor(*exported))}});
  const CborItem join = M({{T("type"), T("join-identity")}});
  auto sent = b.core("identity.contact.request.send", A({B(b.uid), B(encode_cbor(cert)), B(encode_cbor(join))}));
  ASSERT_TRUE(sent) << sent.error().display() << logs();
  ASSERT_TRUE(within(10000, [&] { return pending_request(a); })) << logs();
  auto accepted = a.core("identity.contact.request.accept", A({B(a.uid), B(b.uid)}));
  ASSERT_TRUE(accepted) << accepted.error().display() << logs();
  ASSERT_TRUE(within(10000, [&] { return listed_as_own(b, a.uid); })) << logs();

  (void)b.core("connection.connect", A({B(a.uid), B(a.uid)}));
  ASSERT_TRUE(within(10000, [&] { return a.running_connection() && b.running_connection(); })) << logs();

  // B's mirror names Alice's document as a root to pull; the runner pulls it from A.
  const std::string h = hex_encode(a.uid);
  EXPECT_TRUE(within(15000, [&] {
    return rendered_value(b, "SELECT hex(hash) FROM identity WHERE hash = x'" + h + "'") != "";
  })) << logs();
  CborItem card = b.call("identity.get", A({B(a.uid)}));
  EXPECT_TRUE(card.is_map() && card.get("name") != nullptr && *card.get("name") == T("Alice"))
      << ::testing::PrintToString(card);
  EXPECT_TRUE(within(5000, [&] {
    return rendered_value(b, "SELECT 1 FROM pullRoots p, json_each(p.content, '$.roots') m WHERE json_extract(p.content, "
                             "'$.uid.__buf') = '" + h + "' AND json_extract(m.value, '$.__buf') = '" + h + "'") == "1";
  })) << logs();

  ASSERT_TRUE(a.call("document.edit", A({B(a.uid), B(a.uid), M({{T("$set"), M({{T("bio"), T("from A")}})}})})).is_bytes())
      << logs();
  EXPECT_TRUE(within(5000, [&] { return bio_of(b, a.uid) == "from A"; })) << logs();
  ASSERT_TRUE(b.call("document.edit", A({B(a.uid), B(a.uid), M({{T("$set"), M({{T("bio"), T("from B")}})}})})).is_bytes())
      << logs();
  EXPECT_TRUE(within(5000, [&] { return bio_of(a, a.uid) == "from B"; })) << logs();
}

}  // namespace
}  // namespace two_dashboards_test
}  // namespace vorn::test
