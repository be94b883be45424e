/* Test helpers for cores that run the DHT: a vorn-core child whose -d and -B are only ever given
 * inside a private network namespace, and the independent Python node client as a child process. */
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/tests/ops_helpers.h"
#include "core/dht/tests/support/netns.h"

namespace dhttest {

using namespace opstest;

/* Enters the namespace once per test process and skips the test where that is refused. */
class DhtTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = coretest::enter_private_netns();
    if (!why.empty()) GTEST_SKIP() << "no private network namespace: " << why;
  }
};

inline std::string netns_address() { return coretest::kNetnsAddress; }

/* A core with an app socket; `dht_port` > 0 adds -d. Refuses -d and -B outside a namespace that
 * shows only lo, so a wrong bootstrap address can never leave the machine. */
struct DhtCore {
  TempDir dir;
  CoreProc proc;
  std::string sock;
  uint16_t dht_port = 0;
  std::vector<std::string> extra;

  bool start(uint16_t port, std::vector<std::string> more = {}) {
    dht_port = port;
    extra = std::move(more);
    return launch();
  }
  bool launch() {
    std::vector<std::string> args{"-b", "-l", "-p", std::to_string(free_tcp_port()), "-t", "unix:" + sock_path()};
    if (dht_port) args.insert(args.end(), {"-d", std::to_string(dht_port)});
    args.insert(args.end(), extra.begin(), extra.end());
    for (const auto &a : args)
      if ((a == "-d" || a == "-B") && !coretest::netns_only_lo()) {
        ADD_FAILURE() << "refusing " << a << " outside a namespace with only lo";
        return false;
      }
    unlink(sock_path().c_str());
    /* A restart appends to the same log: only what this run writes counts. */
    size_t from = proc.log().size();
    proc.start(dir.path, args);
    std::string line = "DHT initialized on port " + std::to_string(dht_port);
    if (dht_port && !coretest::wait_until([&] { return proc.log().find(line, from) != std::string::npos; })) {
      ADD_FAILURE() << proc.log();
      return false;
    }
    return true;
  }
  bool restart() {
    proc.kill9();
    return launch();
  }
  std::string sock_path() {
    if (sock.empty()) sock = dir.file("app.sock");
    return sock;
  }
  Conn app(const std::string &name = "dash", bool admin = true) {
    Conn c = Conn::unix_path(sock_path());
    EXPECT_TRUE(c.login(name, admin)) << name << "\n" << proc.log();
    return c;
  }
};

/* "state goodNodes dubiousNodes cachedNodes" of "dht.status", or the error. */
inline std::string status_of(Conn &admin) {
  Bytes r = call(admin, "dht.status");
  if (at(r, "err") != "<none>") return error_of(r);
  return at(r, "data.state") + " " + at(r, "data.goodNodes") + " " + at(r, "data.dubiousNodes") + " " +
         at(r, "data.cachedNodes");
}

inline int good_nodes(Conn &admin) {
  std::string g = at(call(admin, "dht.status"), "data.goodNodes");
  return g == "<none>" ? -1 : std::stoi(g);
}

inline bool is_ready(Conn &admin) { return at(call(admin, "dht.status"), "data.state") == "\"ready\""; }

inline Bytes bootstrap(Conn &admin, const std::string &host, uint64_t port) {
  return call(admin, "dht.bootstrap", Array({Text(host), Uint(port)}));
}

/* core/tests/dht_krpc_client.py with its output on a pipe; killed at the end when still running. */
struct KrpcClient {
  pid_t pid = -1;
  int out = -1;
  std::string text;

  explicit KrpcClient(const std::vector<std::string> &args) {
    std::vector<std::string> full{"/usr/bin/python3", VORN_SOURCE_DIR "/core/tests/dht_krpc_client.py"};
    full.insert(full.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : full) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return;
    pid = fork();
    if (pid == 0) {
      dup2(p[1], 1);
      dup2(p[1], 2);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(p[1]);
    out = p[0];
  }
  ~KrpcClient() {
    coretest::kill_and_reap(pid);
    if (out >= 0) close(out);
  }
  /* Reads until `line` appears as a whole line; false at the end of output or when time is up. */
  bool wait_line(const std::string &line, int timeout_ms = coretest::kWaitMs) {
    auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (text.find(line + "\n") == std::string::npos) {
      int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0 || !fill(left)) return false;
    }
    return true;
  }
  bool fill(int timeout_ms) {
    pollfd p{out, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[4096];
    ssize_t n = read(out, buf, sizeof buf);
    if (n <= 0) return false;
    text.append(buf, (size_t)n);
    return true;
  }
  /* Reads to the end and reaps; the exit status, or -1. */
  int finish(int timeout_ms = 60000) {
    auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0 || !fill(left)) break;
    }
    int status = 0;
    if (!coretest::reap(pid, &status, 5000)) return -1;
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  /* The values of every "key=value" line, in order. */
  std::vector<std::string> values(const std::string &key) const {
    std::vector<std::string> found;
    size_t pos = 0;
    while ((pos = text.find(key + "=", pos)) != std::string::npos) {
      if (pos == 0 || text[pos - 1] == '\n') {
        size_t e = text.find('\n', pos);
        found.push_back(text.substr(pos + key.size() + 1, e - pos - key.size() - 1));
      }
      pos += key.size();
    }
    return found;
  }
};

/* Runs the client to its end: its output, with the status checked. */
inline std::string run_client(const std::vector<std::string> &args, int *status_out = nullptr) {
  KrpcClient c(args);
  int status = c.finish();
  if (status_out) *status_out = status;
  EXPECT_EQ(status, 0) << c.text;
  return c.text;
}

}  // namespace dhttest
