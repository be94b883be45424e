// Processes of the dashboard's tests: the real vorn-dashboard with standard error captured, and
// helpers (a session bus, the tray watcher double, an app on the core's socket, one-shot tools)
// that die with the test.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace dashtest {

using namespace std::chrono_literals;

const std::string kProgram = std::string(VORN_BINARY_DIR) + "/dashboard/backend/vorn-dashboard";

// Forks a child that dies with the test: env applied over the test's own (nullopt unsets), the
// working directory changed when cwd is given; in, out and err become its standard streams
// (-1: /dev/null).
inline pid_t spawn(const std::vector<std::string> &argv, const std::map<std::string, std::optional<std::string>> &env,
                   const std::string &cwd, int err, int out, int in = -1) {
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    for (auto &[k, v] : env) {
      if (v) setenv(k.c_str(), v->c_str(), 1); else unsetenv(k.c_str());
    }
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    int null = open("/dev/null", O_RDWR);
    dup2(in >= 0 ? in : null, 0);
    dup2(out >= 0 ? out : null, 1);
    dup2(err >= 0 ? err : null, 2);
    std::vector<char *> args;
    for (auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  return pid;
}

// One child with one of its outputs read as text; killed and reaped with the test at the latest.
struct Child {
  pid_t pid = -1;
  int from = -1;
  int to = -1;  // its standard input, when asked for
  std::string text;
  int status = -1;

  Child(const std::vector<std::string> &argv, const std::map<std::string, std::optional<std::string>> &env,
        bool read_stdout = false, const std::string &cwd = "", bool with_stdin = false) {
    int fds[2], in[2] = {-1, -1};
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    fcntl(fds[0], F_SETPIPE_SZ, 1 << 20);  // room for what it writes between the test's reads
    if (with_stdin && pipe2(in, O_CLOEXEC) != 0) return;
    pid = spawn(argv, env, cwd, read_stdout ? -1 : fds[1], read_stdout ? fds[1] : -1, in[0]);
    close(fds[1]);
    from = fds[0];
    if (with_stdin) {
      close(in[0]);
      to = in[1];
    }
  }
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;
  ~Child() {
    if (pid > 0 && status < 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (from >= 0) close(from);
    if (to >= 0) close(to);
  }

  bool write_line(const std::string &line) {
    std::string l = line + "\n";
    return to >= 0 && write(to, l.data(), l.size()) == static_cast<ssize_t>(l.size());
  }

  // Reads until the text holds want (after offset `after`) or the time is up.
  bool wait_text(const std::string &want, std::chrono::milliseconds limit, size_t after = 0) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (text.find(want, after) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{from, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = read(from, buf, sizeof buf);
      if (n <= 0) return text.find(want, after) != std::string::npos;
      text.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  // Takes in whatever the child has written so far, so it never blocks on a full pipe.
  void drain() {
    pollfd p{from, POLLIN, 0};
    char buf[4096];
    ssize_t n;
    while (poll(&p, 1, 0) > 0 && (n = read(from, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  }

  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int st;
      if (waitpid(pid, &st, WNOHANG) == pid) {
        status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        drain();
        return status;
      }
      drain();
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  void terminate() {
    kill(pid, SIGTERM);
    if (!wait_exit(10s)) {
      kill(pid, SIGKILL);
      wait_exit(10s);
    }
  }
};

// The environment of a sanitized program that hosts WebKit: the sanitizer options of the test
// with the suppression of JavaScriptCore's own shared pointers added.
inline std::map<std::string, std::optional<std::string>> with_webkit_suppressions(
    std::map<std::string, std::optional<std::string>> env) {
  const char *ubsan = getenv("UBSAN_OPTIONS");
  std::string options = ubsan ? std::string(ubsan) + ":" : std::string();
  env["UBSAN_OPTIONS"] = options + "suppressions=" VORN_SOURCE_DIR "/dashboard/backend/tests/support/webkit_ubsan.supp";
  return env;
}

// The program with standard error captured, given the arguments after its name.
struct Dashboard : Child {
  explicit Dashboard(const std::map<std::string, std::optional<std::string>> &env, const std::string &cwd = "",
                     std::vector<std::string> args = {})
      : Child(with_program(std::move(args)), with_webkit_suppressions(env), false, cwd) {}
  static std::vector<std::string> with_program(std::vector<std::string> args) {
    args.insert(args.begin(), kProgram);
    return args;
  }
  std::string &stderr_text = text;
  bool wait_stderr(const std::string &want, std::chrono::milliseconds limit) { return wait_text(want, limit); }
};

inline int run_tool(const std::vector<std::string> &argv) {
  pid_t p = spawn(argv, {}, "", -1, -1);
  int st = 0;
  waitpid(p, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Until the window shows the page's main layout, looked at in screenshots written to shot: the
// layout writes the product's name at the title bar's left end, which the health screen and the
// onboarding face leave blank.
inline bool main_layout_drawn(const std::string &display, unsigned long window, const std::string &shot,
                              std::chrono::milliseconds limit) {
  const std::string colours = shot + ".colours";
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (run_tool({"import", "-display", display, "-window", std::to_string(window), shot}) == 0) {
      run_tool({"sh", "-c", "convert '" + shot + "' -crop 400x34+0+0 +repage -format %k info: > '" + colours + "'"});
      std::ifstream in(colours);
      int n = 0;
      if (in >> n && n > 1) return true;
    }
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// The answers of an independent app (cbor2) logged in as admin on the socket: one JSON value per
// call, {"ack": data} or {"err": data}, bytes as {"hex": ...}.
inline nlohmann::json app_calls(const std::string &socket, const nlohmann::json &calls) {
  Child c({"/usr/bin/python3", VORN_SOURCE_DIR "/core/tests/core_app_client.py", socket, "1", calls.dump()}, {}, true);
  c.wait_exit(60s);
  auto parsed = nlohmann::json::parse(c.text, nullptr, false);
  if (parsed.is_discarded()) ADD_FAILURE() << "client output: " << c.text;
  return parsed;
}

}  // namespace dashtest
