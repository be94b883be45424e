// The dashboard's own operations through the web-view server: the "signals" stream and its
// health record, the status and version answers, and the calls passed on to a real core.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "dashboard/backend/tests/support/backend_fixture.hpp"
#include "sdk/app.hpp"
#include "sdk/rpc.hpp"
#include "sdk/tests/support/core_app.hpp"
#include "sdk/tests/support/fake_core.hpp"

namespace vorn::dashboard {
namespace operations_test {

namespace {

using namespace vorn::test;
using std::chrono::milliseconds;

// The health item exactly as a stream trace prints it, the name first and then the map. It is
// compared as text, so key order and spacing count.
const std::string kHealth =
    "[\"backend.health\", {\"status\": \"ready\", \"message\": \"Ready\", \"db\": \"ready\", \"vorn\": \"ready\", "
    "\"store\": \"ready\", \"webserver\": \"ready\"}]";

// Gives an item the same text form the backend's replies are compared in, so that an expected
// reply can be built from a live answer: "ok " + printed(*host).
std::string printed(const CborItem &item) {
  std::ostringstream os;
  print_item(item, os);
  return os.str();
}

TEST(DashboardSignals, OpensWithHealthThenCarriesPublishesUntilEnded) {
  DashboardBackend b;
  ASSERT_TRUE(b.start_with_kernel(nullptr));
  // Two streams on one backend. The second passes an argument and must still get the same opening,
  // so the op takes no notice of its arguments.
  int64_t first = b.send("signals", A({}));
  int64_t second = b.send("signals", A({T("ignored")}));
  const std::vector<std::string> opening{"sig [\"ok\"]", "sig " + kHealth};
  EXPECT_EQ(b.page.trace(first), opening);
  EXPECT_EQ(b.page.trace(second), opening);

  // The name and its arguments arrive flattened into one array: "x" with {1} becomes ["x", 1], and
  // "y" with none becomes ["y"].
  b.bus->publish("x", {I(1)});
  // "end" names a stream by the id of the request that opened it. Sent between the two publishes,
  // it leaves the first stream with "x" alone while the second goes on to "y".
  rpc_server_handle_message(b.server, M({{T("end"), I(first)}}), b.page.sink(), b.session);
  b.bus->publish("y", {});

  std::vector<std::string> want_first = opening;
  want_first.push_back("sig [\"x\", 1]");
  std::vector<std::string> want_second = want_first;
  want_second.push_back("sig [\"y\"]");
  EXPECT_EQ(b.page.trace(first), want_first);
  EXPECT_EQ(b.page.trace(second), want_second);
}

TEST(DashboardSignals, StatusFollowsTheBusAndConstantOpsAnswerWithoutACore) {
  DashboardBackend b;
  ASSERT_TRUE(b.start_with_kernel(nullptr));
  // The answer follows the flag on the bus, not an attached kernel: there is none here, yet the
  // status turns true after set_connected(true).
  EXPECT_EQ(b.call("core.status", A({})), "ok {\"connected\": false}");
  b.bus->set_connected(true);
  EXPECT_EQ(b.call("core.status", A({})), "ok {\"connected\": true}");
  EXPECT_EQ(b.call("kernel.version", A({})), "ok \"rogue-build\"");
  EXPECT_EQ(b.call("introduction.requests", M({{T("any"), I(1)}})), "ok []");
  EXPECT_EQ(b.call("introduction.requests", A({})), "ok []");
}

TEST(CoreOperations, RealCoreAnswersAndRefusesAsThePageSeesIt) {
  CoreProcess core;
  auto admin = core.start_and_connect("second-admin");
  ASSERT_TRUE(admin) << admin.error().display() << "\n" << core.log();
  DashboardBackend b;
  ASSERT_TRUE(b.start_socket_client(core.sock));

  // The same question put to the core over a separate connection. Its answer is the expected value
  // below, so the test fixes nothing about this host's own data.
  auto host = rpc_call(admin->client(), "host.get", A({}));
  ASSERT_TRUE(host) << host.error().display();

  struct Case {
    const char *op;
    CborItem args;
    std::string want;
  };
  // A refusal by the core comes back as 500 with the op and the core's own code in the text. For
  // "vorn" the first argument is the op to call and the rest are its arguments, so ["x", 5] is
  // reported as "vorn x". Arguments of the wrong shape get 400 instead.
  const Case cases[] = {
      {"host.get", A({}), "ok " + printed(*host)},
      {"identity.contact.list", A({CborItem::bytes(Bytes(32, 0xab))}),
       "err 500 identity.contact.list: rpc error 404: Identity not found"},
      {"identity.resolve", A({T("someone")}),
       "err 500 identity.resolve: rpc error 8: Command not found or permission denied."},
      {"vorn", A({T("x"), I(5)}), "err 500 vorn x: rpc error 8: Command not found or permission denied."},
      {"vorn", A({T("host.get")}), "ok " + printed(*host)},
      {"vorn", A({}), "err 400 missing arg 0 (op)"},
      {"vorn", A({I(5)}), "err 400 arg 0 (op) must be a string"},
      {"vorn", M({}), "err 400 args must be an array"},
      {"kernel.version", A({}), "ok \"rogue-build\""},
  };
  for (const Case &c : cases) EXPECT_EQ(b.call(c.op, c.args), c.want) << c.op << " " << printed(c.args);
}

TEST(CoreOperations, WithoutAKernelCoreOpsFailAndDirectoryOpsAreAbsent) {
  DashboardBackend b;
  ASSERT_TRUE(b.start_with_kernel(nullptr));
  EXPECT_EQ(b.call("host.get", A({})), "err 500 host.get: no kernel attached");
  EXPECT_EQ(b.call("dht.status", A({})), "err 500 dht.status: no kernel attached");
  EXPECT_EQ(b.call("vorn", A({T("host.get"), A({})})), "err 500 vorn host.get: no kernel attached");
  // The two kinds of failure differ: core ops are registered and fail when called (500), while a
  // directory op is not registered at all without a kernel (300).
  EXPECT_EQ(b.call("directory.status", A({})), "err 300 No method found: directory.status");
}

TEST(CoreOperations, ASilentCoreDoesNotHoldUpDispatch) {
  FakeCore core;
  core.run([](FakeCore &f) {
    // The login has to be answered, or app_from_fd below would have no connection to return. Only
    // the request after it meets silence.
    if (!f.accept_login()) return;
    (void)f.read_message(20000);  // read and never answered
  });
  auto conn = app_from_fd(core.app_fd(), "Dashboard", LoginOptions{{"dashboard"}, true});
  ASSERT_TRUE(conn) << conn.error().display();
  DashboardBackend b;
  ASSERT_TRUE(b.start_with_kernel(std::make_shared<SharedApp>(std::move(*conn))));

  auto start = std::chrono::steady_clock::now();
  int64_t stuck = b.send("vorn", A({T("dht.status")}));
  // Times the send alone. A dispatch that waited for the core's answer would run past 500 ms, as
  // the core reads on without replying.
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(500));
  EXPECT_EQ(b.call("kernel.version", A({})), "ok \"rogue-build\"");
  // Still empty after a later call was answered: the first call is pending, neither failed nor
  // finished.
  EXPECT_TRUE(b.page.trace(stuck).empty());
  // Losing the connection must end the pending call. Only the presence of a final reply is
  // checked, not its text.
  core.hang_up();
  EXPECT_EQ(b.page.final_reply(stuck).has_value(), true);
}

}  // namespace
}  // namespace operations_test
}  // namespace vorn::dashboard
