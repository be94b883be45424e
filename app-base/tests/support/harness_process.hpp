// vorn-backend-harness as a child process for tests: its frames in and out, its standard error
// in a file, its own temporary state and data directories; killed and removed at the end.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/tests/support/core_process.h"
#include "document-store/model/cbor.hpp"

namespace vorn::test {

class HarnessProcess {
 public:
  HarnessProcess() {
    signal(SIGPIPE, SIG_IGN);  // a harness that exited must fail the test, not end it
    std::string tmpl = (std::filesystem::temp_directory_path() / "vorn-harness-XXXXXX").string();
    if (mkdtemp(tmpl.data()) != nullptr) dir = tmpl;
    state_dir = dir + "/state";
    data_dir = dir + "/data";
  }
  ~HarnessProcess() {
    stop();
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
  HarnessProcess(const HarnessProcess &) = delete;
  HarnessProcess &operator=(const HarnessProcess &) = delete;

  static const char *binary() { return VORN_BINARY_DIR "/app-base/vorn-backend-harness"; }

  // Starts the harness with `args` after the program name (none: the state and data dirs).
  bool start(std::vector<std::string> args = {}) {
    if (args.empty()) args = {"--state-dir", state_dir, "--data-dir", data_dir};
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return false;
    int err = open((dir + "/stderr.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::vector<std::string> full{binary()};
    full.insert(full.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : full) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = coretest::core_environment();
    // A name given in extra_env replaces the test's own value of it.
    for (const std::string &e : extra_env)
      std::erase_if(env, [&](const std::string &own) { return own.compare(0, e.find('=') + 1, e, 0, e.find('=') + 1) == 0; });
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<char *> envp;
    for (auto &e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid = fork();
    if (pid == 0) {
      if (cpu >= 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        sched_setaffinity(0, sizeof one, &one);  // every thread the harness starts inherits it
      }
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(err, 2);
      close_range(3, ~0U, 0);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err);
    to_ = in[1];
    from_ = out[0];
    buf_.clear();
    return pid > 0;
  }

  // Starts the harness with a core of its own that also serves apps on app_socket() and peers
  // on `port` (a free one when 0); `options` go before the core's arguments.
  bool start_with_app_socket(std::vector<std::string> options = {}) {
    if (port == 0) port = coretest::free_tcp_port();
    std::vector<std::string> args{"--state-dir", state_dir, "--data-dir", data_dir};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {"--", "-t", "inproc", "-t", "unix:" + app_socket(), "-b", "-l", "-p", std::to_string(port)});
    return start(args);
  }
  std::string app_socket() const { return dir + "/app.sock"; }

  // Writes one command frame.
  bool send(const CborItem &command) {
    Bytes payload = encode_cbor(command);
    auto n = static_cast<uint32_t>(payload.size());
    Bytes frame{static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                static_cast<uint8_t>(n)};
    frame.insert(frame.end(), payload.begin(), payload.end());
    size_t done = 0;
    while (done < frame.size()) {
      ssize_t w = write(to_, frame.data() + done, frame.size() - done);
      if (w <= 0) return false;
      done += static_cast<size_t>(w);
    }
    return true;
  }

  // The next output frame; nullopt at end of output or after the timeout.
  std::optional<CborItem> next(int timeout_ms = coretest::kWaitMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // Nothing is taken until the whole frame is there: a frame cut by the timeout stays for the next call.
    if (!fill(4, end)) return std::nullopt;
    size_t n = size_t{buf_[0]} << 24 | size_t{buf_[1]} << 16 | size_t{buf_[2]} << 8 | buf_[3];
    if (!fill(4 + n, end)) return std::nullopt;
    auto payload = read_bytes(4 + n, end);
    if (!payload) return std::nullopt;
    auto item = decode_cbor(ByteView(payload->data() + 4, n));
    if (!item) return std::nullopt;
    return std::move(*item);
  }

  // Makes the pipe the harness writes to hold only `bytes` (a page at least), as a page that
  // reads slowly would leave it.
  bool shrink_output(int bytes) { return from_ >= 0 && fcntl(from_, F_SETPIPE_SZ, bytes) >= 0; }

  // Ends the harness's input; it then exits by itself.
  void close_input() {
    if (to_ >= 0) close(to_);
    to_ = -1;
  }

  // The exit status once it has exited within the time, else nullopt.
  std::optional<int> wait_exit(int timeout_ms = coretest::kWaitMs) {
    int st = 0;
    if (pid <= 0 || !coretest::reap(pid, &st, timeout_ms)) return std::nullopt;
    pid = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }

  std::string stderr_text() const {
    std::ifstream f(dir + "/stderr.log");
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

  void stop() {
    close_input();
    if (pid > 0 && !wait_exit(5000)) coretest::kill_and_reap(pid);
    if (from_ >= 0) close(from_);
    from_ = -1;
  }

  std::string dir, state_dir, data_dir;
  pid_t pid = -1;
  uint16_t port = 0;                   // the core's peer port, once start_with_app_socket chose it
  std::vector<std::string> extra_env;  // "NAME=value" over the test's own environment
  int cpu = -1;                        // the one CPU the harness runs on; -1: any

 private:
  std::optional<Bytes> read_bytes(size_t n, std::chrono::steady_clock::time_point end) {
    if (!fill(n, end)) return std::nullopt;
    Bytes out(buf_.begin(), buf_.begin() + static_cast<long>(n));
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<long>(n));
    return out;
  }
  // At least n bytes buffered by the time end, else false.
  bool fill(size_t n, std::chrono::steady_clock::time_point end) {
    while (buf_.size() < n) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
      if (left <= 0) return false;
      pollfd p{from_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      uint8_t chunk[65536];
      ssize_t r = read(from_, chunk, sizeof chunk);
      if (r <= 0) return false;
      buf_.insert(buf_.end(), chunk, chunk + r);
    }
    return true;
  }

  int to_ = -1, from_ = -1;
  Bytes buf_;
};

}  // namespace vorn::test
