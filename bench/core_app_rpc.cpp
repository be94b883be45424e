/* Round trips of the app op "version" to a vorn-core process over a Unix socket, from 1 and from
 * 20 connections at once, beside a plain Unix-socket echo of the same bytes measured in the same run. */
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/tests/support/hand_cbor.h"
#include "core/tests/support/loopback.h"

namespace {

using Bytes = std::vector<uint8_t>;

/* {"op": "version", "args": [], "id": 1} */
const Bytes kVersionRequest = {0xa3, 0x62, 'o', 'p', 0x67, 'v', 'e', 'r', 's', 'i', 'o', 'n',
                               0x64, 'a',  'r', 'g', 's', 0x80, 0x62, 'i', 'd', 0x01};
/* {"ready": true} */
const Bytes kReady = {0xa1, 0x65, 'r', 'e', 'a', 'd', 'y', 0xf5};

using coretest::frame;

Bytes text(const std::string &s) {
  Bytes b{(uint8_t)(0x60 + s.size())};
  b.reserve(b.size() + s.size());
  b.insert(b.end(), s.begin(), s.end());
  return b;
}

/* {"vsid": name padded to 32 bytes, "name": name, "protocols": ["bench"], "permissions": {"admin": false}} */
Bytes login(const std::string &name) {
  Bytes b{0xa4};
  auto add = [&](const Bytes &x) { b.insert(b.end(), x.begin(), x.end()); };
  add(text("vsid"));
  b.push_back(0x58);
  b.push_back(32);
  for (size_t i = 0; i < 32; i++) b.push_back(i < name.size() ? (uint8_t)name[i] : 0);
  add(text("name"));
  add(text(name));
  add(text("protocols"));
  b.push_back(0x81);
  add(text("bench"));
  add(text("permissions"));
  b.push_back(0xa1);
  add(text("admin"));
  b.push_back(0xf4);
  return b;
}

bool write_all(int fd, const uint8_t *p, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= (size_t)w;
  }
  return true;
}

bool read_all(int fd, uint8_t *p, size_t n) {
  while (n > 0) {
    ssize_t r = read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= (size_t)r;
  }
  return true;
}

bool read_frame(int fd, Bytes &out) {
  uint8_t head[5];
  if (!read_all(fd, head, 5)) return false;
  size_t len = (size_t)head[1] << 24 | (size_t)head[2] << 16 | (size_t)head[3] << 8 | head[4];
  out.resize(len);
  return read_all(fd, out.data(), len);
}

int connect_unix(const std::string &path) {
  for (int attempt = 0; attempt < 500; attempt++) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (connect(fd, (sockaddr *)&a, sizeof a) == 0) return fd;
    close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

/* vorn-core beside this binary's build tree (build/bench/.. -> build/core/vorn-core), or $VORN_CORE. */
std::string core_path() {
  if (const char *env = getenv("VORN_CORE")) return env;
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "vorn-core";
  self[n] = 0;
  return (std::filesystem::path(self).parent_path().parent_path() / "core" / "vorn-core").string();
}

/* One vorn-core for the whole run, in its own temporary directory; killed at exit. */
struct CoreServer {
  pid_t pid = -1;
  std::string dir, sock;
  CoreServer() {
    char tmpl[] = "/tmp/vorn-bench-core-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    dir = tmpl;
    sock = dir + "/app.sock";
    std::string exe = core_path();
    std::string port = std::to_string(coretest::kernel_tcp_port());
    std::string transport = "unix:" + sock;
    pid = fork();
    if (pid == 0) {
      if (chdir(dir.c_str()) != 0) _exit(127);
      int null_fd = open("/dev/null", O_RDWR);
      dup2(null_fd, 0);
      dup2(null_fd, 1);
      dup2(null_fd, 2);
      execl(exe.c_str(), exe.c_str(), "-b", "-l", "-p", port.c_str(), "-t", transport.c_str(), (char *)nullptr);
      _exit(127);
    }
  }
  ~CoreServer() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

/* A plain echo server on a Unix socket: one thread, one poll loop, like the core. */
struct EchoServer {
  std::string dir, sock;
  int listen_fd = -1;
  int wake[2] = {-1, -1};
  std::thread thread;
  EchoServer() {
    char tmpl[] = "/tmp/vorn-bench-echo-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    dir = tmpl;
    sock = dir + "/echo.sock";
    listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strncpy(a.sun_path, sock.c_str(), sizeof a.sun_path - 1);
    bind(listen_fd, (sockaddr *)&a, sizeof a);
    listen(listen_fd, 64);
    if (pipe2(wake, O_CLOEXEC) != 0) return;
    thread = std::thread([this] { run(); });
  }
  void run() {
    std::vector<int> clients;
    for (;;) {
      std::vector<pollfd> fds{{wake[0], POLLIN, 0}, {listen_fd, POLLIN, 0}};
      for (int c : clients) fds.push_back({c, POLLIN, 0});
      if (poll(fds.data(), fds.size(), 100) < 0) continue;
      if (fds[0].revents) break;
      if (fds[1].revents & POLLIN) {
        int c = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) clients.push_back(c);
      }
      for (size_t i = 2; i < fds.size(); i++) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        uint8_t buf[4096];
        ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          close(fds[i].fd);
          clients.erase(std::find(clients.begin(), clients.end(), fds[i].fd));
          continue;
        }
        write_all(fds[i].fd, buf, (size_t)n);
      }
    }
    for (int c : clients) close(c);
  }
  ~EchoServer() {
    if (thread.joinable()) {
      (void)!write(wake[1], "x", 1);
      thread.join();
    }
    if (listen_fd >= 0) close(listen_fd);
    for (int fd : wake)
      if (fd >= 0) close(fd);
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

CoreServer &core_server() {
  static CoreServer server;
  return server;
}

EchoServer &echo_server() {
  static EchoServer server;
  return server;
}

/* The registry holds 10 services: 20 connections log in as 10 apps, two connections each. */
void BM_CoreVersionRoundTrip(benchmark::State &state) {
  CoreServer &core = core_server();
  int fd = connect_unix(core.sock);
  if (fd < 0) {
    state.SkipWithError("vorn-core did not come up (set VORN_CORE)");
    return;
  }
  Bytes hello{'V', '.', 0x2A};
  Bytes login_frame = frame(login("bench-app-" + std::to_string(state.thread_index() % 10)));
  Bytes reply;
  if (!write_all(fd, hello.data(), hello.size()) || !write_all(fd, login_frame.data(), login_frame.size()) ||
      !read_frame(fd, reply)) {
    close(fd);
    state.SkipWithError("login failed");
    return;
  }
  Bytes ready = frame(kReady);
  write_all(fd, ready.data(), ready.size());
  Bytes request = frame(kVersionRequest);
  for (auto _ : state) {
    if (!write_all(fd, request.data(), request.size()) || !read_frame(fd, reply)) {
      state.SkipWithError("connection lost");
      break;
    }
    benchmark::DoNotOptimize(reply.data());
  }
  state.SetItemsProcessed(state.iterations());
  close(fd);
}

void BM_PlainEchoRoundTrip(benchmark::State &state) {
  int fd = connect_unix(echo_server().sock);
  if (fd < 0) {
    state.SkipWithError("echo server did not come up");
    return;
  }
  Bytes request = frame(kVersionRequest);
  Bytes back(request.size());
  for (auto _ : state) {
    if (!write_all(fd, request.data(), request.size()) || !read_all(fd, back.data(), back.size())) {
      state.SkipWithError("echo lost");
      break;
    }
    benchmark::DoNotOptimize(back.data());
  }
  state.SetItemsProcessed(state.iterations());
  close(fd);
}

}  // namespace

BENCHMARK(BM_CoreVersionRoundTrip)->Threads(1)->Threads(20)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_PlainEchoRoundTrip)->Threads(1)->Threads(20)->UseRealTime()->MinTime(2.0);

BENCHMARK_MAIN();
