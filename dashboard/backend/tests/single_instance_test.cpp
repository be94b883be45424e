// The single-instance probe against real sockets, the window call between two starts on one core
// socket, and the refusal's text.
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <thread>

#include "core/tests/support/temp_files.h"
#include "dashboard/backend/single_instance.hpp"

namespace single_instance_test {

using namespace vorn::dashboard;

namespace {

// A Unix stream socket bound at path; listening unless told otherwise. -1 when it cannot be made.
int bound(const std::string &path, bool listening) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (fd < 0 || path.size() >= sizeof a.sun_path) return -1;
  memcpy(a.sun_path, path.data(), path.size());
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || (listening && listen(fd, 4) != 0)) {
    close(fd);
    return -1;
  }
  return fd;
}

// dir + "/" + a name of 'p's making the whole path n bytes long.
std::string path_of_length(const std::string &dir, size_t n) { return dir + "/" + std::string(n - dir.size() - 1, 'p'); }

// The abstract address of a window call name.
socklen_t abstract(const std::string &name, sockaddr_un &a) {
  a = {};
  a.sun_family = AF_UNIX;
  memcpy(a.sun_path + 1, name.data(), std::min(name.size(), sizeof a.sun_path - 1));
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + std::min(name.size(), sizeof a.sun_path - 1));
}

constexpr uid_t kOtherUser = 65534;

// Runs body in a child process under another user's uid; the child's pid, or -1.
pid_t as_other_user(const std::function<int()> &body) {
  pid_t pid = fork();
  if (pid == 0) _exit(setgid(kOtherUser) == 0 && setuid(kOtherUser) == 0 ? body() : 99);
  return pid;
}

}  // namespace

TEST(SingleInstance, OnlyAnAcceptedConnectCounts) {
  coretest::TempDir dir("instance");
  ASSERT_FALSE(dir.path.empty());
  ASSERT_LT(dir.path.size(), 60u);

  std::string live = dir.file("live.sock");
  int listener = bound(live, true);
  ASSERT_GE(listener, 0);
  std::string stale = dir.file("stale.sock");
  close(bound(stale, false));  // the file stays, nothing listens
  std::string unlistened = dir.file("bound.sock");
  int quiet = bound(unlistened, false);
  std::string longest = path_of_length(dir.path, 107);
  int longest_fd = bound(longest, true);
  ASSERT_GE(longest_fd, 0);
  std::string plain = dir.file("plain");
  close(creat(plain.c_str(), 0600));

  struct Case {
    const char *what;
    std::string path;
    bool served;
  };
  const Case cases[] = {
      {"a listener", live, true},
      {"a path of 107 bytes with a listener", longest, true},
      {"a stale socket file", stale, false},
      {"a bound socket that does not listen", unlistened, false},
      {"no file", dir.file("none.sock"), false},
      {"a regular file", plain, false},
      {"a path of 108 bytes", path_of_length(dir.path, 108), false},
      {"an empty path", "", false},
      {"a path with a zero byte before the live socket's name", live + std::string(1, '\0') + "x", false},
  };
  for (const Case &c : cases) EXPECT_EQ(core_socket_served(c.path), c.served) << c.what;
  // The probe's connection is closed at once: the listener finds it ended.
  int accepted = accept(listener, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  char b;
  EXPECT_EQ(read(accepted, &b, 1), 0);
  close(accepted);
  for (int fd : {listener, quiet, longest_fd}) close(fd);
}

TEST(SingleInstance, RefusalTextNamesThePathAndTheProcessServingIt) {
  const std::string rest =
      ".\n\nVorn manages vorn-core itself and won't attach to a core it didn't start. This is usually a leftover "
      "from a previous Vorn that didn't shut down cleanly.\n\n"
      "Quit the existing vorn-core (or the other Vorn instance), then launch Vorn again.";
  EXPECT_EQ(refusal_text("/run/x.sock"), "A vorn-core is already running on /run/x.sock" + rest);
  EXPECT_EQ(refusal_text("/run/x.sock", "process 7 (vorn-core)"),
            "A vorn-core is already running on /run/x.sock, process 7 (vorn-core)" + rest);

  coretest::TempDir dir("holder");
  std::string live = dir.file("live.sock");
  int listener = bound(live, true);
  ASSERT_GE(listener, 0);
  std::string comm;
  std::getline(std::ifstream("/proc/self/comm"), comm);
  EXPECT_EQ(socket_holder(live), "process " + std::to_string(getpid()) + " (" + comm + ")");
  EXPECT_EQ(socket_holder(dir.file("none.sock")), "");
  close(listener);
}

// The name is the running start's lock: one holder per user and core socket, whichever way the
// path is written; a later start that calls gets the window shown and the holder's pid, and one
// that calls a holder not answering, or no holder, gets nothing.
TEST(SingleInstance, ALaterStartOnTheSameSocketHasTheRunningWindowShown) {
  coretest::TempDir dir("calls");
  ASSERT_FALSE(dir.path.empty());
  std::string socket = dir.file("core.sock");
  std::string cwd = std::filesystem::current_path().string();
  EXPECT_EQ(window_call_name("core.sock"), window_call_name(cwd + "/core.sock"));
  EXPECT_EQ(window_call_name("./run/../core.sock"), window_call_name("core.sock"));
  EXPECT_NE(window_call_name(socket), window_call_name(dir.file("other.sock")));
  EXPECT_NE(window_call_name(socket), window_call_name(""));

  EXPECT_EQ(show_running_window(socket, 5000), std::nullopt) << "nobody holds the name";
  int held = listen_for_window_calls(socket);
  ASSERT_GE(held, 0) << strerror(errno);
  errno = 0;
  EXPECT_EQ(listen_for_window_calls(socket), -1);
  EXPECT_EQ(errno, EADDRINUSE);
  int quiet = listen_for_window_calls(dir.file("quiet.sock"));
  ASSERT_GE(quiet, 0);
  EXPECT_EQ(show_running_window(dir.file("quiet.sock"), 200), std::nullopt) << "a holder that does not answer";
  close(quiet);

  std::atomic<int> shown{0};
  serve_window_calls(held, [&] { shown++; });
  for (int call = 1; call <= 2; call++) {
    std::optional<pid_t> answer;
    std::atomic<bool> done{false};
    std::thread later([&] {
      answer = show_running_window(socket, 5000);
      done = true;
      g_main_context_wakeup(nullptr);
    });
    while (!done) g_main_context_iteration(nullptr, TRUE);
    later.join();
    EXPECT_EQ(answer, getpid()) << "call " << call;
    EXPECT_EQ(shown, call);
  }
}

// Another user's start on the same socket name is nobody this dashboard answers: a caller of
// another uid neither has the window shown nor learns it is running, and a holder of another uid
// that answers as the running one is not taken for it.
TEST(SingleInstance, AnotherUsersCallerOrHolderIsNotTheRunningOne) {
  if (getuid() != 0) GTEST_SKIP() << "needs to run a process as another user";
  coretest::TempDir dir("users");
  ASSERT_FALSE(dir.path.empty());
  std::string socket = dir.file("core.sock"), name = window_call_name(socket);

  int held = listen_for_window_calls(socket);
  ASSERT_GE(held, 0) << strerror(errno);
  std::atomic<int> shown{0};
  serve_window_calls(held, [&] { shown++; });
  pid_t caller = as_other_user([&] {
    sockaddr_un a;
    socklen_t len = abstract(name, a);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), len) != 0) return 2;
    char buf[16];
    ssize_t n = read(fd, buf, sizeof buf);
    return n > 0 ? 1 : 0;
  });
  ASSERT_GT(caller, 0);
  int status = 0;
  while (waitpid(caller, &status, WNOHANG) == 0) {
    g_main_context_iteration(nullptr, FALSE);
    poll(nullptr, 0, 5);
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_EQ(shown, 0);
  close(held);

  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t holder = as_other_user([&] {
    sockaddr_un a;
    socklen_t len = abstract(name, a);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), len) != 0 || listen(fd, 1) != 0) return 2;
    if (write(ready[1], "r", 1) != 1) return 3;
    int c = accept(fd, nullptr, nullptr);
    if (c < 0) return 4;
    send(c, "shown\n", 6, MSG_NOSIGNAL);  // a caller that does not take it for the running one hangs up
    return 0;
  });
  ASSERT_GT(holder, 0);
  char r = 0;
  ASSERT_EQ(read(ready[0], &r, 1), 1);
  EXPECT_EQ(show_running_window(socket, 5000), std::nullopt);
  ASSERT_EQ(waitpid(holder, &status, 0), holder);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  close(ready[0]);
  close(ready[1]);
}

volatile sig_atomic_t g_signalled = 0;

// A start that reaches the running one only through the core socket's path signals the process
// serving it when that is this program run by this user, and nobody else: a server of another uid
// running the same binary is neither signalled nor taken for the running one.
TEST(SingleInstance, OnlyThisUsersServerOfTheSocketPathIsSignalled) {
  coretest::TempDir dir("signal");
  ASSERT_FALSE(dir.path.empty());
  struct Case {
    const char *what;
    bool other_user;
    bool signalled;
  };
  const Case cases[] = {
      {"this user's server", false, true},
      {"another user's server", true, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.other_user && getuid() != 0) {
      std::cout << "skipping \"" << c.what << "\": needs to run a process as another user\n";
      continue;
    }
    std::string path = dir.file(c.other_user ? "other.sock" : "own.sock");
    // Bound here, listened on by the child: the kernel records the listener's credentials.
    int fd = bound(path, false);
    ASSERT_GE(fd, 0);
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    auto serve = [&] {
      struct sigaction sa {};
      sa.sa_handler = [](int) { g_signalled = 1; };
      sigaction(SIGUSR2, &sa, nullptr);
      close(ready[0]);
      close(done[1]);  // so that the parent's hang-up is seen
      if (listen(fd, 4) != 0 || write(ready[1], "r", 1) != 1) return 2;
      char b;
      // A signal sent before the parent hangs up is taken before this read returns.
      while (read(done[0], &b, 1) < 0 && errno == EINTR) {
      }
      return g_signalled ? 1 : 0;
    };
    pid_t child = c.other_user ? as_other_user(serve) : fork();
    if (child == 0) _exit(serve());
    ASSERT_GT(child, 0);
    close(fd);
    char r = 0;
    ASSERT_EQ(read(ready[0], &r, 1), 1);
    auto server = socket_server(path);
    ASSERT_TRUE(server);
    EXPECT_EQ(server->pid, child);
    EXPECT_EQ(signal_running_window(*server), c.signalled ? std::optional<pid_t>(child) : std::nullopt);
    close(done[1]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), c.signalled ? 1 : 0) << "status " << status;
    for (int p : {ready[0], ready[1], done[0]}) close(p);
  }
}

}  // namespace single_instance_test
