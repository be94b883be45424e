/* Round trips of the app op "version" to a vorn-core process over a Unix socket, from 1 and from
 * 20 connections at once, beside a plain Unix-socket echo of the same bytes; and one 4 MiB frame taken
 * in by the core beside a plain Unix-socket copy of it. The plain servers are processes of their own,
 * like the core, and the run ends with the ratios between the two. */
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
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

#include "bench/bench_ratios.hpp"
#include "core/tests/support/hand_cbor.h"
#include "core/tests/support/loopback.h"

namespace {

using Bytes = std::vector<uint8_t>;

/* {"op": "version", "args": [], "id": 1} */
const Bytes kVersionRequest = {0xa3, 0x62, 'o', 'p', 0x67, 'v', 'e', 'r', 's', 'i', 'o', 'n',
                               0x64, 'a',  'r', 'g', 's', 0x80, 0x62, 'i', 'd', 0x01};
/* {"op": "version", "args": [], "id": 1, "pad": bytes}: a version request that fills a whole 4 MiB frame;
 * the core reads every byte, checks the item and answers as for the short one. */
const Bytes &big_version_request() {
  static const Bytes frame_bytes = [] {
    static const uint8_t start[] = {0xa4, 0x62, 'o', 'p', 0x67, 'v', 'e', 'r', 's', 'i', 'o', 'n', 0x64,
                                    'a',  'r',  'g', 's', 0x80, 0x62, 'i', 'd', 0x01, 0x63, 'p', 'a', 'd'};
    const uint32_t max_payload = 4194304;
    const uint32_t pad = max_payload - (uint32_t)sizeof start - 5; /* the byte string's head is 5 bytes */
    Bytes payload(max_payload, 0x5a);
    memcpy(payload.data(), start, sizeof start);
    uint8_t *head = payload.data() + sizeof start;
    head[0] = 0x5a;
    for (int i = 0; i < 4; i++) head[1 + i] = (uint8_t)(pad >> (24 - 8 * i));
    return coretest::frame(payload);
  }();
  return frame_bytes;
}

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

/* Frames from one connection, read as they come: one read() takes a whole short reply, as the echo's
 * client takes its bytes. */
struct FrameReader {
  Bytes in;
  size_t at = 0;
  bool next(int fd, Bytes &out) {
    for (;;) {
      size_t have = in.size() - at;
      if (have >= 5) {
        const uint8_t *h = in.data() + at;
        size_t len = (size_t)h[1] << 24 | (size_t)h[2] << 16 | (size_t)h[3] << 8 | h[4];
        if (have >= 5 + len) {
          out.assign(h + 5, h + 5 + len);
          at += 5 + len;
          if (at == in.size()) in.clear(), at = 0;
          return true;
        }
      }
      uint8_t buf[65536];
      ssize_t r = read(fd, buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      in.insert(in.end(), buf, buf + r);
    }
  }
};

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
      prctl(PR_SET_PDEATHSIG, SIGKILL); /* never outlives the run */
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

/* A plain server on a Unix socket in a process of its own, like the core, with one poll loop over its
 * clients. Echo writes back what it reads. Sink reads whole frames (a type byte, a 32-bit length, the
 * payload) into memory and answers each with an empty frame. The child only makes system calls on
 * static buffers: it is forked from a process that may run benchmark threads. */
struct PlainServer {
  enum Mode { Echo, Sink };
  static constexpr int kMaxClients = 64;
  pid_t pid = -1;
  std::string dir, sock;

  explicit PlainServer(Mode mode) {
    char tmpl[] = "/tmp/vorn-bench-plain-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    dir = tmpl;
    sock = dir + "/plain.sock";
    int listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strncpy(a.sun_path, sock.c_str(), sizeof a.sun_path - 1);
    if (bind(listen_fd, (sockaddr *)&a, sizeof a) != 0 || listen(listen_fd, 64) != 0) {
      close(listen_fd);
      return;
    }
    pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      serve(listen_fd, mode);
      _exit(0);
    }
    close(listen_fd);
  }

  static void serve(int listen_fd, Mode mode) {
    static uint8_t buf[1 << 20];
    static pollfd fds[kMaxClients + 1];
    static uint8_t head[kMaxClients + 1][5];
    static size_t head_have[kMaxClients + 1], payload_left[kMaxClients + 1];
    static const uint8_t empty_frame[5] = {0x20, 0, 0, 0, 0};
    int count = 1;
    fds[0] = {listen_fd, POLLIN, 0};
    for (;;) {
      if (poll(fds, (nfds_t)count, -1) < 0) continue;
      if ((fds[0].revents & POLLIN) && count <= kMaxClients) {
        int c = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          fds[count] = {c, POLLIN, 0};
          head_have[count] = payload_left[count] = 0;
          count++;
        }
      }
      for (int i = 1; i < count; i++) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          close(fds[i].fd);
          fds[i] = fds[count - 1];
          head_have[i] = head_have[count - 1];
          payload_left[i] = payload_left[count - 1];
          memcpy(head[i], head[count - 1], 5);
          count--;
          i--;
          continue;
        }
        if (mode == Echo) {
          write_all(fds[i].fd, buf, (size_t)n);
          continue;
        }
        for (ssize_t at = 0; at < n;) {
          if (payload_left[i] > 0) {
            size_t take = std::min(payload_left[i], (size_t)(n - at));
            payload_left[i] -= take;
            at += (ssize_t)take;
          } else {
            head[i][head_have[i]++] = buf[at++];
            if (head_have[i] < 5) continue;
            head_have[i] = 0;
            payload_left[i] = (size_t)head[i][1] << 24 | (size_t)head[i][2] << 16 | (size_t)head[i][3] << 8 | head[i][4];
          }
          if (payload_left[i] == 0 && head_have[i] == 0) write_all(fds[i].fd, empty_frame, sizeof empty_frame);
        }
      }
    }
  }

  ~PlainServer() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

CoreServer &core_server() {
  static CoreServer server;
  return server;
}

PlainServer &echo_server() {
  static PlainServer server(PlainServer::Echo);
  return server;
}

PlainServer &sink_server() {
  static PlainServer server(PlainServer::Sink);
  return server;
}

/* A connection to the core that has said hello, logged in as `name` and signalled ready; -1 when not. */
int core_app(const std::string &name) {
  int fd = connect_unix(core_server().sock);
  if (fd < 0) return -1;
  Bytes hello{'V', '.', 0x2A};
  Bytes login_frame = frame(login(name));
  Bytes reply, ready = frame(kReady);
  if (!write_all(fd, hello.data(), hello.size()) || !write_all(fd, login_frame.data(), login_frame.size()) ||
      !read_frame(fd, reply) || !write_all(fd, ready.data(), ready.size())) {
    close(fd);
    return -1;
  }
  return fd;
}

/* The registry holds 10 services: 20 connections log in as 10 apps, two connections each. */
void BM_CoreVersionRoundTrip(benchmark::State &state) {
  int fd = core_app("bench-app-" + std::to_string(state.thread_index() % 10));
  if (fd < 0) {
    state.SkipWithError("vorn-core did not come up or refused the login (set VORN_CORE)");
    return;
  }
  Bytes request = frame(kVersionRequest), reply;
  FrameReader replies;
  for (auto _ : state) {
    if (!write_all(fd, request.data(), request.size()) || !replies.next(fd, reply)) {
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

/* One frame of 4 MiB written by an app and taken in whole by the core: read, checked, parsed and
 * answered (the answer is a few bytes). */
void BM_CoreTakesFourMiBFrame(benchmark::State &state) {
  int fd = core_app("bench-big");
  if (fd < 0) {
    state.SkipWithError("vorn-core did not come up or refused the login (set VORN_CORE)");
    return;
  }
  const Bytes &big = big_version_request();
  Bytes reply;
  for (auto _ : state) {
    if (!write_all(fd, big.data(), big.size()) || !read_frame(fd, reply)) {
      state.SkipWithError("connection lost");
      break;
    }
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)big.size());
  close(fd);
}

/* The same bytes through a plain Unix socket into a process that reads them and answers. */
void BM_PlainFourMiBCopy(benchmark::State &state) {
  int fd = connect_unix(sink_server().sock);
  if (fd < 0) {
    state.SkipWithError("sink server did not come up");
    return;
  }
  const Bytes &big = big_version_request();
  Bytes reply;
  for (auto _ : state) {
    if (!write_all(fd, big.data(), big.size()) || !read_frame(fd, reply)) {
      state.SkipWithError("sink lost");
      break;
    }
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)big.size());
  close(fd);
}

}  // namespace

BENCHMARK(BM_CoreVersionRoundTrip)->Threads(1)->Threads(20)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_PlainEchoRoundTrip)->Threads(1)->Threads(20)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_CoreTakesFourMiBFrame)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_PlainFourMiBCopy)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

int main(int argc, char **argv) {
  using benchratio::Measure;
  return benchratio::run(
      argc, argv,
      {{"\"version\" round trips, 1 app / plain echo", "BM_CoreVersionRoundTrip/threads:1",
        "BM_PlainEchoRoundTrip/threads:1", Measure::ItemsPerSecond, 0.8, false},
       {"\"version\" round trips, 20 apps / plain echo", "BM_CoreVersionRoundTrip/threads:20",
        "BM_PlainEchoRoundTrip/threads:20", Measure::ItemsPerSecond, 0.8, false},
       {"one 4 MiB app frame taken in / plain Unix-socket copy", "BM_CoreTakesFourMiBFrame", "BM_PlainFourMiBCopy",
        Measure::BytesPerSecond, 0.25, false}});
}
