/* The in-process transport as an application uses it: vorn_core_main on a thread of this process,
 * the app end of pair 0 polled from another thread, login and calls over it; also run under
 * ThreadSanitizer for the publication of the pairs. One core per process: this binary holds only this. */
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/app_transport.h"
#include "core/tests/app_client.h"

namespace inproc_race_test {

namespace {

using namespace appclient;

TEST(InprocTransport, AppLogsInOverPairZeroWhileTheCoreRunsOnItsThread) {
  // The pairs do not exist before the core has set them up.
  EXPECT_EQ(vorn_inproc_app_fd(0), -1);

  static TempDir dir;  // the core keeps running until the process ends
  ASSERT_EQ(chdir(dir.path.c_str()), 0);
  static std::vector<std::string> args{"vorn-core", "-b", "-l", "-p", std::to_string(free_tcp_port()),
                                       "-t", "inproc:2"};
  static std::vector<char *> argv;
  for (auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  std::thread([] { vorn_core_main((int)args.size(), argv.data()); }).detach();

  int fd = -1;
  coretest::wait_until([&] { return (fd = vorn_inproc_app_fd(0)) >= 0; });
  ASSERT_GE(fd, 0) << "pair 0 not published";
  EXPECT_GE(vorn_inproc_app_fd(1), 0);
  EXPECT_EQ(vorn_inproc_app_fd(2), -1);
  EXPECT_EQ(vorn_inproc_app_fd(-1), -1);

  Conn app(dup(fd));
  ASSERT_TRUE(app.login("backend", true));
  auto v = app.call("version", 1);
  ASSERT_TRUE(v);
  EXPECT_EQ(diag(*v), "{_ \"data\":\"332c\",\"ack\":1}");
  auto p = app.call("permissions", 2);
  ASSERT_TRUE(p);
  EXPECT_EQ(at(*p, "data"), "{_ \"admin\":true,\"identities\":[_ ]}");
  auto m = app.call("methods", 3);
  ASSERT_TRUE(m);
  EXPECT_NE(at(*m, "data").find("\"permissions\""), std::string::npos);

  // The second pair is a separate app slot.
  Conn second(dup(vorn_inproc_app_fd(1)));
  ASSERT_TRUE(second.login("second", false));
  auto v2 = second.call("version", 9);
  ASSERT_TRUE(v2);
  EXPECT_EQ(at(*v2, "ack"), "9");
  EXPECT_TRUE(std::filesystem::exists(dir.file("vorn_apps.db")));
}

}  // namespace

}  // namespace inproc_race_test
