// Two backend processes whose identities are contacts and whose cores are connected on
// loopback: what one shares with the other arrives with its edits, what it does not share
// stays, a restarted side catches up, and the bus's trigger pulls again.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app-base/tests/support/sync_backend.hpp"

namespace vorn::test {
namespace harness_sync_test {

namespace {

struct TwoBackends : ::testing::Test, SyncPair {
  void SetUp() override {
    ASSERT_EQ(up(), "");
    ASSERT_EQ(connect(), "");
  }
  Bytes add_on_a(const CborItem &doc) {
    CborItem h = a.call("document.add", A({B(a.uid), T("note"), doc}));
    EXPECT_TRUE(h.is_bytes()) << ::testing::PrintToString(h) << a.h.stderr_text();
    return h.is_bytes() ? h.as_bytes() : Bytes{};
  }
  bool b_has_title(const Bytes &hash, const std::string &title) {
    CborItem doc = b.get(hash);
    return doc.is_map() && doc.get("title") != nullptr && *doc.get("title") == T(title);
  }
};

TEST_F(TwoBackends, ADocumentSharedWithTheOtherArrivesWithItsEditsAndNothingElseDoes) {
  const Bytes p = add_on_a(writable({{T("title"), T("private")}}));
  const Bytes pub = add_on_a(writable({{T("title"), T("public")}, {T("share"), M({{T("public"), CborItem::boolean(true)}})}}));
  // Larger than one core-to-core message, so the reply carrying it must leave in one peer send.
  const CborItem s_doc = shared_with_b({{T("title"), T("shared")}, {T("body"), T(std::string(40000, 'x'))}});
  const Bytes s = add_on_a(s_doc);
  ASSERT_EQ(s.size(), 32u);

  ASSERT_TRUE(within(5000, [&] { return b_has_title(s, "shared"); })) << b.h.stderr_text();
  const CborItem on_a = a.get(s);
  EXPECT_NE(on_a.get("signed"), nullptr);
  EXPECT_EQ(canonicalize(b.get(s)), canonicalize(without(on_a, "signed"))) << "B keeps the signatures in its log only";
  EXPECT_TRUE(within(10000, [&] { return b.page_heard("document.changed"); }));

  ASSERT_TRUE(a.call("document.edit", A({B(a.uid), B(s), M({{T("$set"), M({{T("title"), T("edited")}})}})})).is_bytes());
  EXPECT_TRUE(within(5000, [&] { return b_has_title(s, "edited"); })) << b.h.stderr_text();
  EXPECT_FALSE(b.holds(p)) << "never shared";
  EXPECT_FALSE(b.holds(pub)) << "public documents are not discovered";

  // "[sync] pull from " with the short key: 8+8+8 digits, the service's name, the protocol.
  const std::regex line(R"(\[sync\] pull from [0-9a-f]{8}>[0-9a-f]{8}@[0-9a-f]{8}/Dashboard/dashboard )");
  EXPECT_TRUE(std::regex_search(b.h.stderr_text(), line)) << b.h.stderr_text();

  // The bus's trigger pulls again only for a byte-string id of an identity with a peer.
  // Once the pulls the edit started are over: their passes log the same line.
  long pulls = -1;
  ASSERT_TRUE(within(10000, [&] {
    const long before = std::exchange(pulls, b.pull_lines());
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    return before == pulls && b.pull_lines() == pulls;
  }));
  for (const CborItem &args : {A({T("sync.trigger_pull"), T(hex_encode(b.uid))}),
                               A({T("sync.trigger_pull"), B(Bytes(32, 0x5a))})})
    ASSERT_TRUE(b.page.command(M({{T("publish"), args}})));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(b.pull_lines(), pulls);
  ASSERT_TRUE(b.page.command(M({{T("publish"), A({T("sync.trigger_pull"), B(b.uid)})}})));
  EXPECT_TRUE(within(5000, [&] { return b.pull_lines() == pulls + 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(b.pull_lines(), pulls + 1);
}

TEST_F(TwoBackends, ARestartedSideCatchesUpAndPullsTheRootsItIsGiven) {
  const Bytes s = add_on_a(shared_with_b({{T("title"), T("shared")}}));
  const Bytes pub = add_on_a(writable({{T("title"), T("public")}, {T("share"), M({{T("public"), CborItem::boolean(true)}})}}));
  ASSERT_TRUE(within(5000, [&] { return b_has_title(s, "shared"); })) << b.h.stderr_text();

  b.stop();
  ASSERT_TRUE(a.call("document.edit", A({B(a.uid), B(s), M({{T("$set"), M({{T("title"), T("meanwhile")}})}})})).is_bytes());
  ASSERT_EQ(b.start({"--roots", hex_encode(pub)}), "");
  ASSERT_EQ(connect(), "");
  EXPECT_TRUE(within(5000, [&] { return b_has_title(s, "meanwhile"); })) << b.h.stderr_text();
  EXPECT_TRUE(within(5000, [&] { return b.holds(pub); })) << b.h.stderr_text();
}

}  // namespace
}  // namespace harness_sync_test
}  // namespace vorn::test
