/* Test helpers for the core's files and identities: an in-process core record in a temporary
 * working directory with captured log lines and counted saves, a small independent CBOR encoder,
 * python3 (cbor2, nacl) as a second implementation, and a vorn-core child process. */
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/core.h"
#include "core/hooks.h"
#include "core/identity.h"
#include "core/relay.h"
#include "core/tests/support/core_process.h"
#include "core/tests/support/hand_cbor.h"
#include "core/tests/support/temp_files.h"

namespace idtest {

using Bytes = std::vector<uint8_t>;

using coretest::read_file;

inline void write_file(const std::string &path, const Bytes &data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write((const char *)data.data(), (std::streamsize)data.size());
}

inline std::string hex(const uint8_t *p, size_t n) {
  static const char *digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

struct TempDir : coretest::TempDir {
  TempDir() : coretest::TempDir("vorn-identity-test") {}
};

/* An independent definite-length CBOR encoder for hand-made files. */
using Enc = coretest::HandCbor;

inline Bytes fill(size_t n, uint8_t v) { return Bytes(n, v); }

/* ---- python3 with cbor2 and nacl: the second implementation ---- */

/* Runs a python program with the arguments; its standard output, or "" when it fails. */
inline std::string python(const std::string &program, const std::vector<std::string> &args, int *status = nullptr) {
  TempDir dir;
  std::string script = dir.file("check.py");
  std::ofstream(script) << program;
  std::string cmd = "/usr/bin/python3 " + script;
  for (const auto &a : args) cmd += " '" + a + "'";
  cmd += " 2>&1";
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return "";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  if (status) *status = rc;
  return out;
}

/* "valid\n" when PyNaCl accepts sig by pub over sha256(data), xored with sha256(claim) when there
 * is a claim; "invalid\n" when it does not. */
inline std::string verify_independently(const Bytes &pub, const Bytes &data, const Bytes &claim, const Bytes &sig) {
  static const char *program = R"(
import sys, hashlib, nacl.signing, nacl.exceptions
pub, data, claim, sig = (bytes.fromhex(a) for a in sys.argv[1:5])
digest = hashlib.sha256(data).digest()
if claim:
    digest = bytes(a ^ b for a, b in zip(digest, hashlib.sha256(claim).digest()))
try:
    nacl.signing.VerifyKey(pub).verify(digest, sig)
    print('valid')
except nacl.exceptions.BadSignatureError:
    print('invalid')
)";
  auto h = [](const Bytes &b) { return hex(b.data(), b.size()); };
  return python(program, {h(pub), h(data), h(claim), h(sig)});
}

/* The calls, [[op, [args]], ...], made by core_app_client.py as an app logged in on the socket;
 * its answers as JSON. */
inline nlohmann::json run_client(const std::string &sock, bool admin, const nlohmann::json &calls) {
  std::string out = python(read_file(VORN_SOURCE_DIR "/core/tests/core_app_client.py"),
                           {sock, admin ? "1" : "0", calls.dump()});
  nlohmann::json parsed = nlohmann::json::parse(out, nullptr, false);
  if (parsed.is_discarded()) ADD_FAILURE() << "client output: " << out;
  return parsed;
}

/* An error answer as run_client reports it. */
inline nlohmann::json err(int code, const std::string &msg) { return {{"err", {{"code", code}, {"msg", msg}}}}; }

/* ---- the core's code in this process ---- */

struct LogCapture {
  static std::string &text() {
    static std::string t;
    return t;
  }
  static int hook(const char *format, va_list args) {
    char buf[1024];
    int n = vsnprintf(buf, sizeof buf, format, args);
    text() += buf;
    return n;
  }
};

/* Counts how often a file is written: every save opens a temporary file through the open hook. */
struct SaveCounter {
  static int &count() {
    static int c = 0;
    return c;
  }
  static int &fail_writes() {
    static int f = 0;
    return f;
  }
  static int open(const char *path) {
    size_t n = strlen(path);
    if (n > 4 && strcmp(path + n - 4, ".tmp") == 0) count()++;
    return ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  }
  static long write(int fd, const void *data, size_t size) {
    if (fail_writes()) {
      errno = EIO;
      return -1;
    }
    return (long)::write(fd, data, size);
  }
};

/* A core record of its own, the hooks installed, and the working directory in a temp dir. */
class InProcess : public ::testing::Test {
 protected:
  TempDir dir;
  vorn_core core{};
  std::string old_cwd;

  void SetUp() override {
    old_cwd = std::filesystem::current_path().string();
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    vorn_hooks_install_defaults();
    vorn_set_log_hook(LogCapture::hook);
    vorn_set_fs_open_hook(SaveCounter::open);
    vorn_set_fs_write_hook(SaveCounter::write);
    LogCapture::text().clear();
    SaveCounter::count() = 0;
    SaveCounter::fail_writes() = 0;
    identity_table_clear(&core);
  }
  void TearDown() override {
    relay_free_all(&core); /* a created identity gets relay entries */
    identity_table_clear(&core);
    if (chdir(old_cwd.c_str()) != 0) ADD_FAILURE() << "cannot return to " << old_cwd;
  }
  std::string log() const { return LogCapture::text(); }
  int saves() const { return SaveCounter::count(); }
  std::string file(const std::string &name) const { return read_file(dir.file(name)); }
};

/* ---- a vorn-core child process ---- */

using coretest::free_tcp_port;

/* vorn-core -b -l on a free port, serving apps on a unix socket in its own directory. */
struct CoreProcess {
  std::string dir;
  std::string sock;
  std::string log_file; /* outside dir where dir is a small disk the test fills */
  pid_t pid = -1;

  explicit CoreProcess(const std::string &d) : dir(d), sock(d + "/app.sock"), log_file(d + "/core.log") {}
  CoreProcess(const CoreProcess &) = delete;
  CoreProcess &operator=(const CoreProcess &) = delete;
  ~CoreProcess() { kill9(); }

  /* A port found free can be taken by another test before the core binds it: try a few. */
  bool start() {
    for (int attempt = 0; attempt < 5; attempt++)
      if (start_once()) return true;
    return false;
  }

  bool start_once() {
    unlink(sock.c_str());
    std::string port = std::to_string(free_tcp_port());
    coretest::ChildStreams streams;
    streams.out = streams.err = open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    pid = coretest::spawn_core(dir, {"-b", "-l", "-p", port, "-t", "unix:" + sock}, streams);
    if (streams.out >= 0) close(streams.out);
    /* Ready once the socket listens; a core that ended meanwhile (its port taken) is tried again. */
    coretest::wait_until([&] {
      if (waitpid(pid, nullptr, WNOHANG) == pid) pid = -1;
      return pid < 0 || coretest::unix_listening(sock);
    });
    if (pid > 0 && coretest::unix_listening(sock)) return true;
    kill9();
    return false;
  }

  void kill9() { coretest::kill_and_reap(pid); }

  std::string log() const { return read_file(log_file); }
};

}  // namespace idtest
