// The backend process reaching a core that runs elsewhere over its Unix socket: a served path
// logs in at once, an unserved or over-long one starts unconnected and says why.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app-base/tests/support/harness_process.hpp"
#include "sdk/app.hpp"
#include "sdk/tests/support/rpc_test_util.hpp"

namespace vorn::test {
namespace harness_socket_test {

namespace {

// A socket path of exactly `length` bytes inside dir (dir itself must be shorter).
std::string path_of_length(const std::string &dir, size_t length) {
  std::string p = dir + "/";
  // For length 100 and a 20-byte directory: 21 bytes with the slash, 74 fillers, 5 for ".sock".
  // The directory may have at most length - 6 bytes, or the unsigned subtraction wraps.
  p += std::string(length - p.size() - 5, 's');
  return p + ".sock";
}

// Turns the first message into text, so that a failed comparison prints the reason or shows that
// nothing came.
std::string ready_or_failure(HarnessProcess &h) {
  auto first = h.next();
  if (!first) return "<nothing>";
  if (first->get("ready") != nullptr) return "ready";
  const CborItem *f = first->get("failed");
  return f != nullptr && f->is_text() ? "failed: " + f->as_text() : "<other>";
}

TEST(SocketClientHarness, PathsThatCannotConnectStartInReconnectingMode) {
  struct Case {
    size_t length;
    std::string reason;  // inside the parentheses of the log line
  };
  // A 100-byte path fits but has no socket behind it; 108 bytes fill the whole address field on
  // Linux and leave no room for the closing zero.
  const std::vector<Case> cases = {
      {100, "io: No such file or directory"},
      {108, "io: path must be shorter than SUN_LEN"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.length);
    HarnessProcess h;
    const std::string sock = path_of_length(h.dir, c.length);
    ASSERT_EQ(sock.size(), c.length);
    ASSERT_TRUE(h.start({"--state-dir", h.state_dir, "--data-dir", h.data_dir, "--socket", sock}));
    EXPECT_EQ(ready_or_failure(h), "ready") << h.stderr_text();
    // Read once, after the ready message: the three lines below are expected to be out by then.
    const std::string err = h.stderr_text();
    EXPECT_NE(err.find("vorn-app-base: connecting to kernel at " + sock + " (admin=true)\n"), std::string::npos) << err;
    EXPECT_NE(err.find("vorn-app-base: vorn-core not reachable at " + sock + " (" + c.reason +
                       "); starting in reconnecting mode\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("vorn-app-base: services initialised (socket-client)\n"), std::string::npos) << err;
    // The database is there although no core was ever reached.
    EXPECT_TRUE(std::filesystem::exists(h.state_dir + "/ds.db"));
    h.close_input();
    EXPECT_EQ(h.wait_exit(), 0);
  }
}

TEST(SocketClientHarness, ALongestPathCoreTakesTheLoginAtOnce) {
  HarnessProcess h;
  // One byte below the length refused in the test above.
  const std::string sock = path_of_length(h.dir, 107);
  pid_t core = coretest::spawn_core(h.dir, {"-b", "-l", "-p", std::to_string(coretest::free_tcp_port()), "-t",
                                            "unix:" + sock});
  ASSERT_GT(core, 0);
  // The backend starts only once the socket listens; started earlier it could fall into
  // reconnecting mode, and the check for "not reachable" would fail.
  ASSERT_TRUE(coretest::wait_until([&] { return coretest::unix_listening(sock); })) << "the core never listened";
  ASSERT_TRUE(h.start({"--state-dir", h.state_dir, "--data-dir", h.data_dir, "--socket", sock}));
  EXPECT_EQ(ready_or_failure(h), "ready") << h.stderr_text();
  // Ready alone does not show a connection, since an unreachable path gets it too; the missing log
  // line tells the two apart.
  EXPECT_EQ(h.stderr_text().find("not reachable"), std::string::npos) << h.stderr_text();

  // A separate app asks the core itself who is online, so the result does not rest on what the
  // backend says of its own login.
  auto fd = connect_unix_socket(sock);
  ASSERT_TRUE(fd) << fd.error().display();
  auto app = app_connect(*fd, "observer", LoginOptions{{"test"}, true}, std::nullopt);
  ASSERT_TRUE(app) << app.error().display();
  auto list = rpc_call(app->client(), "app.list", A({}));
  ASSERT_TRUE(list) << list.error().display();
  // Starts false, so a list without a "Dashboard" entry fails as well.
  bool online = false;
  for (const auto &e : list->as_array()) {
    const CborItem *name = e.get("name");
    if (name != nullptr && *name == T("Dashboard")) online = *e.get("online") == CborItem::boolean(true);
  }
  EXPECT_TRUE(online);
  // The backend exits while the core still runs, so its exit status is not affected by a lost
  // connection.
  h.close_input();
  EXPECT_EQ(h.wait_exit(), 0);
  coretest::kill_and_reap(core);
}

}  // namespace
}  // namespace harness_socket_test
}  // namespace vorn::test
