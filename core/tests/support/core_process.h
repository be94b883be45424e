/* Child-process plumbing shared by the tests that run vorn-core: starting the binary in a directory
 * with chosen streams on a port from loopback.h, waiting and reaping. */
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

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/tests/support/loopback.h"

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

/* Whether a Unix socket at path is listening. A core binds its socket before it listens, so the
 * path exists a moment before a connect to it can succeed: the file alone is no sign of a ready core. */
inline bool unix_listening(const std::string &path) {
  constexpr unsigned long kAcceptConnections = 0x10000; /* __SO_ACCEPTCON in the Flags column */
  std::ifstream table("/proc/self/net/unix");
  std::string line;
  std::getline(table, line); /* the heading */
  while (std::getline(table, line)) {
    std::istringstream row(line);
    std::string slot, refs, protocol, flags, type, state, inode, name;
    if (!(row >> slot >> refs >> protocol >> flags >> type >> state >> inode >> name)) continue;
    if (name == path && (std::stoul(flags, nullptr, 16) & kAcceptConnections)) return true;
  }
  return false;
}

/* The child's standard streams (-1: /dev/null for input, inherited for output), and optionally
 * every descriptor from 3 up to fill_fds held open so that the core's own get higher numbers. */
struct ChildStreams {
  int in = -1, out = -1, err = -1;
  int fill_fds = 0;
};

/* The test's environment for a core: its ICE agents gather on loopback only, never on the
 * machine's interfaces. */
inline std::vector<std::string> core_environment() {
  static const std::string kLocal = "VORN_ICE_LOCAL_ADDRESSES=";
  std::vector<std::string> env;
  for (char **e = environ; *e; e++)
    if (std::string(*e).compare(0, kLocal.size(), kLocal) != 0) env.push_back(*e);
  env.push_back(kLocal + "127.0.0.1");
  return env;
}

/* Cores this process started and has not reaped: a test process that aborts (a thread an assertion
 * left running ends it so) kills them on its way out instead of leaving them behind. */
inline std::atomic<pid_t> live_cores[128];

inline void kill_live_cores(int sig) {
  for (auto &p : live_cores) {
    pid_t pid = p.load();
    /* Only a child still running: a number some other path reaped may belong to anyone now. */
    if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) kill(pid, SIGKILL);
  }
  signal(sig, SIG_DFL);
  raise(sig);
}

inline void core_started(pid_t pid) {
  static std::once_flag installed;
  std::call_once(installed, [] { signal(SIGABRT, kill_live_cores); });
  for (auto &p : live_cores) {
    pid_t none = 0;
    if (p.compare_exchange_strong(none, pid)) return;
  }
}

inline void core_reaped(pid_t pid) {
  for (auto &p : live_cores) {
    pid_t was = pid;
    if (p.compare_exchange_strong(was, 0)) return;
  }
}

/* vorn-core with `args` and its working directory in `dir`; -1 when fork fails. Nothing of the
 * test's own descriptors reaches the core. The streams stay the caller's to close. */
inline pid_t spawn_core(const std::string &dir, const std::vector<std::string> &args, const ChildStreams &s = {}) {
  std::vector<std::string> full{core_binary()};
  full.insert(full.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (auto &a : full) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env = core_environment();
  std::vector<char *> envp;
  for (auto &e : env) envp.push_back(const_cast<char *>(e.c_str()));
  envp.push_back(nullptr);
  const char *binary = core_binary();
  const char *where = dir.c_str();
  pid_t pid = fork();
  if (pid > 0) core_started(pid);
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
  execve(binary, argv.data(), envp.data());
  _exit(127);
}

/* Waits for the child to end and reaps it; false (and still running) when the time is up. */
inline bool reap(pid_t pid, int *status = nullptr, int timeout_ms = kWaitMs) {
  int st = 0;
  bool done = wait_until([&] { return waitpid(pid, &st, WNOHANG) == pid; }, timeout_ms, 10);
  if (done) core_reaped(pid);
  if (done && status) *status = st;
  return done;
}

/* SIGKILL and reap; pid becomes -1. */
inline void kill_and_reap(pid_t &pid) {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  core_reaped(pid);
  pid = -1;
}

}  // namespace coretest
