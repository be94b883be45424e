// Logging in again after a loss, against scripted cores on a Unix socket path: the placeholder
// start, the login the new socket carries, events and request ids across a reconnect, and how
// quickly a dropped connection stops its attempts.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "document-store/model/cbor.hpp"
#include "sdk/app.hpp"
#include "sdk/tests/support/fake_core.hpp"
#include "sdk/tests/support/rpc_test_util.hpp"

namespace vorn {
namespace reconnect_test {

namespace {

using namespace test;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

CborItem report7() {
  return M({{T("type"), T("peer")},
            {T("peer"), M({{T("luid"), CborItem::bytes(Bytes{1})},
                           {T("ruid"), CborItem::bytes(Bytes{2})},
                           {T("rhid"), CborItem::bytes(Bytes{3})},
                           {T("rsid"), CborItem::bytes(Bytes{7})},
                           {T("protocol"), T("chat")},
                           {T("online"), CborItem::boolean(true)}})}});
}

std::string next_kind(AppConnection &c, seconds wait = seconds(10)) {
  auto e = c.next_event(wait);
  return e ? peer_event_kind_name(e->kind) : "<no event>";
}

// A connection on one end of a socket pair whose other end is closed: it starts out lost.
Result<AppConnection, SdkError> placeholder(const std::string &path, const std::string &name,
                                            const std::vector<std::string> &protocols, bool admin) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return fail(SdkError::io("socketpair"));
  close(fds[1]);
  return spawn_reader_thread(fds[0], ReconnectInfo{path, name, protocols, admin, {}});
}

TEST(Reconnect, APlaceholderLogsInOnThePathAndCallsGoThere) {
  FakeListener listener;
  ASSERT_TRUE(listener.ok());
  auto conn = placeholder(listener.path, "backend", {"sync", "chat"}, true);
  ASSERT_TRUE(conn) << conn.error().display();
  EXPECT_EQ(next_kind(*conn), "Disconnected");

  auto core = listener.accept();
  ASSERT_TRUE(core);
  ASSERT_TRUE(core->accept_login());
  EXPECT_EQ(encode_cbor(core->login),
            encode_cbor(M({{T("vsid"), CborItem::bytes(Bytes{'b', 'a', 'c', 'k', 'e', 'n', 'd', 0, 0, 0, 0, 0, 0, 0,
                                                             0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
                           {T("name"), T("backend")},
                           {T("protocols"), A({T("sync"), T("chat")})},
                           {T("permissions"), M({{T("admin"), CborItem::boolean(true)}})}})));
  EXPECT_EQ(next_kind(*conn), "Reconnected");

  core->run([](FakeCore &f) {
    auto req = f.read_message();
    if (req) f.send(ack(static_cast<uint64_t>(request_id(*req)), I(request_id(*req))));
    f.read_message(30000);
  });
  // The request went out on the new socket, with the client's first id.
  EXPECT_EQ(outcome(rpc_call(conn->client(), "version", A({}))), "ok 1");
  conn = fail(SdkError::disconnected());  // the core's script ends with the hang-up
}

// A loss ends the open calls; the next session's reports count afresh and ids keep growing.
TEST(Reconnect, EventsAndIdsAcrossALoss) {
  FakeListener listener;
  ASSERT_TRUE(listener.ok());
  std::atomic<int64_t> first_id{-1};
  std::thread sessions([&] {
    auto one = listener.accept();
    if (!one || !one->accept_login()) return;
    one->send(report7());
    auto req = one->read_message();
    if (!req) return;
    first_id = request_id(*req);
    one->hang_up();  // with the call open
    auto two = listener.accept(15000);
    if (!two || !two->accept_login()) return;
    two->send(report7());
    req = two->read_message();
    if (req) two->send(ack(static_cast<uint64_t>(request_id(*req)), I(request_id(*req))));
    two->read_message(30000);
  });
  auto fd = connect_unix_socket(listener.path);
  ASSERT_TRUE(fd);
  auto conn = app_connect(*fd, "chat", LoginOptions{{"chat"}, false}, ReconnectInfo{listener.path, "chat", {"chat"}, false, {}});
  ASSERT_TRUE(conn);
  auto start = Clock::now();
  EXPECT_EQ(outcome(rpc_call(conn->client(), "slow", A({}))), "err disconnected from vorn-core");
  EXPECT_LT(Clock::now() - start, seconds(5));
  EXPECT_EQ(next_kind(*conn), "Online");
  EXPECT_EQ(next_kind(*conn), "Disconnected");
  EXPECT_EQ(next_kind(*conn), "Reconnected");
  EXPECT_EQ(next_kind(*conn), "Online");  // the same report as before the loss
  EXPECT_EQ(outcome(rpc_call(conn->client(), "version", A({}))), "ok 2");
  EXPECT_EQ(first_id.load(), 1);
  conn = fail(SdkError::disconnected());
  sessions.join();
}

// Dropping must not wait for an attempt: neither a login the core never answers, nor the
// pause between failed attempts.
TEST(Reconnect, DroppingDuringAnAttemptReturnsQuickly) {
  struct Case {
    const char *name;
    bool listening;
  };
  for (const Case &c : {Case{"core accepts and never answers", true}, Case{"nothing listens", false}}) {
    FakeListener listener;
    ASSERT_TRUE(listener.ok());
    std::string path = c.listening ? listener.path : listener.path + ".absent";
    auto conn = placeholder(path, "quiet", {"chat"}, false);
    ASSERT_TRUE(conn);
    EXPECT_EQ(next_kind(*conn), "Disconnected");
    std::unique_ptr<FakeCore> core;
    if (c.listening) {
      core = listener.accept();
      ASSERT_TRUE(core) << c.name;
      ASSERT_TRUE(core->read_bytes(3) && core->read_message()) << c.name;  // hello and login, then silence
    } else {
      std::this_thread::sleep_for(milliseconds(1500));  // into the second pause
    }
    auto start = Clock::now();
    conn = fail(SdkError::disconnected());
    EXPECT_LT(Clock::now() - start, seconds(1)) << c.name;
  }
}

}  // namespace
}  // namespace reconnect_test
}  // namespace vorn
