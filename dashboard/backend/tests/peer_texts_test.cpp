// The dashboard's backend and its own core while an independent peer sends contact requests whose
// texts no app could read: the page's calls keep being answered, and show the texts mended.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "app-base/tests/support/sync_backend.hpp"
#include "sdk/tests/support/bad_texts.hpp"

namespace vorn::test {
namespace peer_texts_test {

namespace {

struct Dashboard {
  SyncBackend side;

  // The page's "vorn" call of op: its data, or the whole reply when it is no ack.
  CborItem vorn(const char *op, CborItem args = A({})) {
    CborItem reply = side.page.call(++side.next_id, "vorn", A({T(op), std::move(args)}), 5000);
    const CborItem *data = reply.get("data");
    return reply.get("ack") != nullptr && data != nullptr ? *data : reply;
  }
  // What the page asks on every "contactRequest" and "nearby" signal, and its own identity
  // list, as "op: outcome" lines.
  std::vector<std::string> page_calls() {
    std::vector<std::string> got;
    auto outcome = [&](const std::string &what, const CborItem &reply) {
      got.push_back(what + ": " + (reply.get("ack") != nullptr ? "answered" : shown(reply)));
    };
    for (const char *op : {"identity.contact.request.list", "identity.list", "nearby.list"})
      outcome(op, side.page.call(++side.next_id, "vorn", A({T(op), A({})}), 5000));
    outcome("page identity.list", side.page.call(++side.next_id, "identity.list", A({}), 5000));
    return got;
  }
  static std::string shown(const CborItem &r) {
    std::ostringstream os;
    print_item(r, os);
    return os.str();
  }
  // The listed name of the request from uid, or "" when it is not listed.
  std::string listed_name(const Bytes &uid) {
    CborItem list = vorn("identity.contact.request.list");
    if (!list.is_array()) return "";
    for (const CborItem &e : list.as_array()) {
      const CborItem *ruid = e.get("ruid"), *name = e.get("name");
      if (ruid != nullptr && *ruid == B(uid) && name != nullptr && name->is_text()) return name->as_text();
    }
    return "";
  }
};

std::vector<std::string> all_answered() {
  return {"identity.contact.request.list: answered", "identity.list: answered", "nearby.list: answered",
          "page identity.list: answered"};
}

TEST(DashboardAgainstPeers, PageCallsAreAnsweredAfterEachTextNoAppCouldRead) {
  Dashboard d;
  ASSERT_EQ(d.side.start({"--dashboard"}), "");
  auto made = d.side.core("identity.create", A({T("bob")}));
  ASSERT_TRUE(made) << made.error().display();
  const Bytes uid = made->get("uid")->as_bytes();
  auto genesis = decode_cbor(ByteView(made->get("data")->as_bytes()));
  ASSERT_TRUE(genesis);
  const Bytes pk = genesis->get("signers")->as_array()[0].get("pubkey")->as_bytes();

  std::vector<peerwire::Stream> open;
  Bytes first;
  for (const BadText &c : bad_texts()) {
    SCOPED_TRACE(c.what);
    SentBadText sent = send_bad_text(c, d.side.h.port, uid, pk);
    ASSERT_TRUE(sent.result.ok()) << sent.result.error << "\n" << d.side.h.stderr_text();
    if (*c.listed) {
      EXPECT_TRUE(within(10000, [&] { return d.listed_name(sent.asker.uid) == c.listed; })) << d.side.h.stderr_text();
      if (first.empty()) first = sent.asker.uid;
      open.push_back(std::move(sent.stream));
    } else {
      EXPECT_TRUE(sent.stream.closed_by_peer(10000)) << "the request is refused";
    }
    ASSERT_EQ(d.page_calls(), all_answered()) << d.side.h.stderr_text();
  }

  // Taken as a contact, the mended name is what the page shows of it.
  CborItem accepted = d.vorn("identity.contact.request.accept", A({B(uid), B(first)}));
  ASSERT_TRUE(accepted.get("err") == nullptr) << Dashboard::shown(accepted);
  CborItem held = d.vorn("identity.get", A({B(first)}));
  ASSERT_TRUE(held.is_map() && held.get("name") != nullptr) << Dashboard::shown(held);
  EXPECT_EQ(held.get("name")->as_text(), "b??");
  EXPECT_EQ(d.page_calls(), all_answered());
}

}  // namespace

}  // namespace peer_texts_test
}  // namespace vorn::test
