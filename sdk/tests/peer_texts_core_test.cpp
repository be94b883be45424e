// The page's calls through the SDK against a real vorn-core while an independent peer sends
// contact requests whose texts no app could read: every call keeps being answered.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sdk/tests/support/bad_texts.hpp"
#include "sdk/tests/support/core_app.hpp"

namespace vorn {
namespace peer_texts_core_test {

namespace {

using namespace test;

// What the page asks on every "contactRequest" and "nearby" signal, as "op: outcome" lines.
std::vector<std::string> page_calls(AppConnection &conn) {
  std::vector<std::string> got;
  for (const char *op : {"identity.contact.request.list", "identity.list", "nearby.list"}) {
    auto r = rpc_call(conn.client(), op, A({}));
    got.push_back(std::string(op) + ": " + (r ? "answered" : r.error().display()));
  }
  return got;
}

std::vector<std::string> all_answered() {
  return {"identity.contact.request.list: answered", "identity.list: answered", "nearby.list: answered"};
}

// The listed name of the request from `uid`, or "" when it is not listed.
std::string listed_name(AppConnection &conn, const Bytes &uid) {
  auto list = rpc_call(conn.client(), "identity.contact.request.list", A({}));
  if (!list || !list->is_array()) return "";
  for (const CborItem &e : list->as_array())
    if (bytes_of(e.get("ruid")) == uid && e.get("name") && e.get("name")->is_text()) return e.get("name")->as_text();
  return "";
}

TEST(PageAgainstCore, EveryCallIsAnsweredAfterEachTextNoAppCouldRead) {
  CoreProcess core;
  auto conn = core.start_and_connect("page");
  ASSERT_TRUE(conn) << conn.error().display() << "\n" << core.log();
  auto made = rpc_call(conn->client(), "identity.create", A({T("bob")}));
  ASSERT_TRUE(made) << made.error().display();
  const Bytes uid = bytes_of(made->get("uid"));
  auto genesis = decode_cbor(ByteView(bytes_of(made->get("data"))));
  ASSERT_TRUE(genesis);
  const Bytes pk = bytes_of(genesis->get("signers")->as_array()[0].get("pubkey"));

  std::vector<peerwire::Stream> open;
  Bytes first;
  for (const BadText &c : bad_texts()) {
    SCOPED_TRACE(c.what);
    SentBadText sent = send_bad_text(c, core.port, uid, pk);
    ASSERT_TRUE(sent.result.ok()) << sent.result.error << "\n" << core.log();
    if (*c.listed) {
      EXPECT_TRUE(coretest::wait_until([&] { return listed_name(*conn, sent.asker.uid) == c.listed; }, 10000, 25))
          << core.log();
      if (first.empty()) first = sent.asker.uid;
      open.push_back(std::move(sent.stream));
    } else {
      EXPECT_TRUE(sent.stream.closed_by_peer(10000)) << "the request is refused";
    }
    EXPECT_EQ(page_calls(*conn), all_answered());
  }

  // Taken as a contact, the mended name is what every later list shows.
  auto accepted = rpc_call(conn->client(), "identity.contact.request.accept", A({CborItem::bytes(uid), CborItem::bytes(first)}));
  ASSERT_TRUE(accepted) << accepted.error().display() << "\n" << core.log();
  auto held = rpc_call(conn->client(), "identity.get", A({CborItem::bytes(first)}));
  ASSERT_TRUE(held) << held.error().display();
  EXPECT_EQ(held->get("name")->as_text(), "b??");
  EXPECT_EQ(page_calls(*conn), all_answered());
}

}  // namespace

}  // namespace peer_texts_core_test
}  // namespace vorn
