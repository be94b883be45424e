/* Child-process plumbing shared by the tests that run vorn-core: ports that kernel-assigned client
 * ports cannot take, starting the binary in a directory with chosen streams, waiting and reaping. */
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace coretest {

using Clock = std::chrono::steady_clock;

/* How long a test waits for something that should happen (a core starting, ending, logging): a
 * loaded machine running sanitizer builds can take many seconds; the waits end as soon as it holds. */
inline constexpr int kWaitMs = 30000;

inline const char *core_binary() { return VORN_BINARY_DIR "/core/vorn-core"; }

/* Polls until pred() holds or the time is up; the last answer of pred(). */
template <class Pred>
bool wait_until(Pred pred, int timeout_ms = kWaitMs, int step_ms = 10) {
  auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(step_ms));
  }
  return pred();
}

/* True when a TCP listener could bind the port on every address, as the core does. */
inline bool tcp_port_free(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(port);
  bool ok = bind(fd, (sockaddr *)&a, sizeof a) == 0;
  close(fd);
  return ok;
}

/* A port free now, chosen at random outside the kernel's ephemeral range: a port the kernel hands
 * out (bind to 0) is soon handed to some test's outgoing connection, which then keeps the core
 * from binding it. Falls back to the kernel's choice when no such range is left. */
inline uint16_t free_tcp_port() {
  unsigned lo = 32768, hi = 60999;
  if (FILE *f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    unsigned a = 0, b = 0;
    if (fscanf(f, "%u %u", &a, &b) == 2 && a <= b && b <= 65535) lo = a, hi = b;
    fclose(f);
  }
  unsigned first = 0, count = 0;
  if (lo > 11024) first = 10000, count = lo - 10000;
  if (65535 - hi > count) first = hi + 1, count = 65535 - hi;
  static std::mutex m;
  static std::mt19937 rng(std::random_device{}() ^ (unsigned)getpid());
  for (int attempt = 0; count >= 1024 && attempt < 200; attempt++) {
    uint16_t port;
    {
      std::lock_guard<std::mutex> lock(m);
      port = (uint16_t)(first + rng() % count);
    }
    if (tcp_port_free(port)) return port;
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, (sockaddr *)&a, sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, (sockaddr *)&a, &len);
  close(fd);
  return ntohs(a.sin_port);
}

/* The child's standard streams (-1: /dev/null for input, inherited for output), and optionally
 * every descriptor from 3 up to fill_fds held open so that the core's own get higher numbers. */
struct ChildStreams {
  int in = -1, out = -1, err = -1;
  int fill_fds = 0;
};

/* vorn-core with `args` and its working directory in `dir`; -1 when fork fails. Nothing of the
 * test's own descriptors reaches the core. The streams stay the caller's to close. */
inline pid_t spawn_core(const std::string &dir, const std::vector<std::string> &args, const ChildStreams &s = {}) {
  std::vector<std::string> full{core_binary()};
  full.insert(full.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (auto &a : full) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  const char *binary = core_binary();
  const char *where = dir.c_str();
  pid_t pid = fork();
  if (pid != 0) return pid;
  /* Child: only async-signal-safe calls from here on. */
  if (chdir(where) != 0) _exit(127);
  int null_fd = open("/dev/null", O_RDONLY);
  dup2(s.in >= 0 ? s.in : null_fd, 0);
  if (s.out >= 0) dup2(s.out, 1);
  if (s.err >= 0) dup2(s.err, 2);
  close_range(3, ~0U, 0);
  if (s.fill_fds > 0) {
    struct rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
    int fill = open("/dev/null", O_RDONLY);
    for (int fd = 3; fd <= s.fill_fds; fd++)
      if (fd != fill) dup2(fill, fd);
  }
  execv(binary, argv.data());
  _exit(127);
}

/* Waits for the child to end and reaps it; false (and still running) when the time is up. */
inline bool reap(pid_t pid, int *status = nullptr, int timeout_ms = kWaitMs) {
  int st = 0;
  bool done = wait_until([&] { return waitpid(pid, &st, WNOHANG) == pid; }, timeout_ms, 10);
  if (done && status) *status = st;
  return done;
}

/* SIGKILL and reap; pid becomes -1. */
inline void kill_and_reap(pid_t &pid) {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

}  // namespace coretest
