// The app connection over the in-process socket pair of a core running on a thread of this
// process, the way the application base reaches its own core.
#include <gtest/gtest.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/lsan_interface.h>
#endif
#endif

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/app_transport.h"
#include "core/core.h"
#include "core/tests/support/core_process.h"
#include "sdk/app.hpp"
#include "sdk/tests/support/rpc_test_util.hpp"

namespace vorn {
namespace {

using namespace test;

// The core keeps one state record per process and its loop never returns, so the thread runs
// until the process ends; main removes its directory after the tests.
std::string g_core_dir;

using coretest::free_tcp_port;

// Starts the core on a detached thread and waits for app pair 0 as the application base does:
// every 50 ms, at most 5 s.
int start_core_and_wait_for_fd() {
  char tmpl[] = "/tmp/vorn-sdk-inproc-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return -1;
  g_core_dir = tmpl;
  // The core opens its files relative to the working directory.
  if (chdir(tmpl) != 0) return -1;
  std::thread([] {
    static std::vector<std::string> args{"vorn-core", "-b", "-l", "-p", std::to_string(free_tcp_port()), "-t",
                                         "inproc"};
    static std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    vorn_core_main(static_cast<int>(args.size()), argv.data());
  }).detach();
  int fd = -1;
  coretest::wait_until([&] { return (fd = vorn_inproc_app_fd(0)) != -1; });
  return fd;
}

TEST(Inproc, ConnectOnPairZeroAndKeepTheCallersDescriptor) {
  const int fd = start_core_and_wait_for_fd();
  ASSERT_NE(fd, -1) << "the core's in-process pair 0 did not appear";
  {
    auto conn = app_from_fd(fd, "sdk-inproc", {{"test"}, true});
    ASSERT_TRUE(conn) << conn.error().display();
    EXPECT_EQ(outcome(rpc_call(conn->client(), "version", A({}))), "ok \"332c\"");
    EXPECT_EQ(outcome(rpc_call(conn->client(), "no.such.op", A({}))),
              "err rpc error 8: Command not found or permission denied.");
  }
  // The descriptor is still the caller's: open, and the same socket.
  EXPECT_NE(fcntl(fd, F_GETFD), -1);
  int type = 0;
  socklen_t len = sizeof type;
  EXPECT_EQ(getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len), 0);
  EXPECT_EQ(type, SOCK_STREAM);
}

}  // namespace
}  // namespace vorn

// The core thread cannot be stopped; leave without running exit handlers under it.
int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  if (!vorn::g_core_dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(vorn::g_core_dir, ec);
  }
  std::fflush(nullptr);
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
  __lsan_do_leak_check();
#endif
#endif
  _exit(rc);
}
