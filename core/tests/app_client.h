/* Test helpers for the app protocol: a vorn-core child process in a temporary directory, and an
 * app client whose CBOR is built and read with libcbor, independent of the core's own codec. */
#pragma once

#include <arpa/inet.h>
#include <cbor.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/tests/cbor_diag.h"
#include "core/tests/support/core_process.h"
#include "core/tests/support/hand_cbor.h"
#include "core/tests/support/temp_files.h"

namespace appclient {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

using coretest::core_binary;
using coretest::free_tcp_port;

/* ---- CBOR building with libcbor (each helper returns a fresh item with one reference) ---- */

inline cbor_item_t *Text(const std::string &s) { return cbor_build_stringn(s.data(), s.size()); }
inline cbor_item_t *Blob(const Bytes &b) { return cbor_build_bytestring(b.data(), b.size()); }
inline cbor_item_t *Bool(bool b) { return cbor_build_bool(b); }
// Uses the narrowest width that holds the value, because libcbor writes an item in the width it
// was built with: 300 is built as a uint16 and encodes as 19 01 2c.
inline cbor_item_t *Uint(uint64_t v) {
  if (v < 256) return cbor_build_uint8((uint8_t)v);
  if (v < 65536) return cbor_build_uint16((uint16_t)v);
  if (v <= 0xffffffffu) return cbor_build_uint32((uint32_t)v);
  return cbor_build_uint64(v);
}
// Takes over the items. cbor_array_push adds a reference of its own and cbor_move gives up the
// caller's without freeing, so the array ends as sole owner and one decref of it frees the tree.
inline cbor_item_t *Array(std::initializer_list<cbor_item_t *> items) {
  cbor_item_t *a = cbor_new_definite_array(items.size());
  for (cbor_item_t *i : items) cbor_array_push(a, cbor_move(i));
  return a;
}
// Takes over the values in the same way as Array. Entries keep the order given and repeated keys
// are not checked for, so a test can control the exact layout of the map.
inline cbor_item_t *Map(std::initializer_list<std::pair<std::string, cbor_item_t *>> entries) {
  cbor_item_t *m = cbor_new_definite_map(entries.size());
  for (const auto &e : entries) cbor_map_add(m, cbor_pair{cbor_move(Text(e.first)), cbor_move(e.second)});
  return m;
}
// Consumes the item: the decref frees the whole tree, so a caller must not use it afterwards. The
// buffer comes from libcbor's allocator and is copied before it is freed.
inline Bytes encode(cbor_item_t *item) {
  unsigned char *buf = nullptr;
  size_t size = 0;
  size_t n = cbor_serialize_alloc(item, &buf, &size);
  Bytes out(buf, buf + n);
  free(buf);
  cbor_decref(&item);
  return out;
}

// Derives a 32-byte id from the name's bytes, padded with zeros or cut: "ab" gives 61 62 and
// thirty zeros. Names that share their first 32 bytes get the same id.
inline Bytes vsid_of(const std::string &name) {
  Bytes v(32, 0);
  for (size_t i = 0; i < name.size() && i < 32; i++) v[i] = (uint8_t)name[i];
  return v;
}

inline Bytes login_payload(const std::string &name, bool admin, const Bytes &vsid) {
  return encode(Map({{"vsid", Blob(vsid)},
                     {"name", Text(name)},
                     {"protocols", Array({Text("test")})},
                     {"permissions", Map({{"admin", Bool(admin)}})}}));
}

// Takes over args; null stands for an empty array.
inline Bytes request(const std::string &op, uint64_t id, cbor_item_t *args = nullptr) {
  return encode(Map({{"op", Text(op)}, {"args", args ? args : Array({})}, {"id", Uint(id)}}));
}

inline std::string diag(const Bytes &b) { return cbordiag::decode(b).value_or("<undecodable>"); }
// Yields the value as diagnostic text, so a string keeps its quotes and a caller compares with
// "\"ready\"", not "ready". A failed lookup gives a placeholder, which makes such comparisons
// simply fail.
inline std::string at(const Bytes &b, const std::string &path) { return cbordiag::lookup(b, path).value_or("<none>"); }

using coretest::frame;

/* ---- one app connection ---- */

struct Conn {
  // -1 means no connection; ok() tests for this and the destructor then closes nothing.
  int fd = -1;
  // Bytes received but not yet taken by read_frame; may hold part of a frame or several frames.
  Bytes in;
  // Set by fill() at end of stream or on a read error, and never cleared.
  bool eof = false;

  Conn() = default;
  explicit Conn(int f) : fd(f) {}
  Conn(const Conn &) = delete;
  Conn &operator=(const Conn &) = delete;
  // The source gives up its descriptor, so only one of the two destructors closes it.
  Conn(Conn &&o) noexcept : fd(o.fd), in(std::move(o.in)), eof(o.eof) { o.fd = -1; }
  ~Conn() {
    if (fd >= 0) close(fd);
  }

  // Retries until the deadline, since the core may not be listening yet. Each attempt uses a new
  // socket, and at least one is made even with a zero timeout. On timeout the result is a Conn
  // whose ok() is false.
  static Conn unix_path(const std::string &path, int timeout_ms = coretest::kWaitMs) {
    auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
      if (connect(fd, (sockaddr *)&a, sizeof a) == 0) return Conn(fd);
      close(fd);
      if (Clock::now() > end) return Conn();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  static Conn tcp(uint16_t port, int timeout_ms = coretest::kWaitMs) {
    auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(port);
      if (connect(fd, (sockaddr *)&a, sizeof a) == 0) return Conn(fd);
      close(fd);
      if (Clock::now() > end) return Conn();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  bool ok() const { return fd >= 0; }

  bool send_bytes(const Bytes &b) {
    size_t done = 0;
    while (done < b.size()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
      // would end the test process. A short write just advances done, and the loop sends the rest.
      ssize_t n = send(fd, b.data() + done, b.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        pollfd p{fd, POLLOUT, 0};
        poll(&p, 1, 1000);
        continue;
      }
      if (n <= 0) return false;
      done += (size_t)n;
    }
    return true;
  }
  bool hello() { return send_bytes(Bytes{'V', '.', 0x2A}); }
  bool send_frame(const Bytes &payload, uint8_t kind = 0x20) { return send_bytes(frame(payload, kind)); }

  /* Reads more bytes into `in`; false on timeout or end of stream. */
  bool fill(int timeout_ms) {
    if (eof) return false;
    pollfd p{fd, POLLIN, 0};
    // A timeout leaves eof unset, so the caller may try again later.
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    uint8_t buf[65536];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) {
      eof = true;
      return false;
    }
    in.insert(in.end(), buf, buf + n);
    return true;
  }

  // Returns the payload of the next frame without its five-byte header. On timeout or end of
  // stream, a partial frame stays in the buffer for a later call.
  std::optional<Bytes> read_frame(int timeout_ms = 10000) {
    auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      // The buffer is checked before any read, so frames that arrived together are handed out one
      // by one, even after eof.
      if (in.size() >= 5) {
        // Byte 0 is skipped; bytes 1 to 4 are the length, high byte first. 00 00 01 02 means 258,
        // so the frame is complete at 263 buffered bytes.
        size_t len = (size_t)in[1] << 24 | (size_t)in[2] << 16 | (size_t)in[3] << 8 | in[4];
        if (in.size() >= 5 + len) {
          Bytes payload(in.begin() + 5, in.begin() + 5 + (long)len);
          in.erase(in.begin(), in.begin() + 5 + (long)len);
          return payload;
        }
      }
      int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0 || !fill(left)) return std::nullopt;
    }
  }

  /* True when the core closes the connection within the time (anything it sends is dropped). */
  bool closed_by_core(int timeout_ms = 10000) {
    auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!eof) {
      int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) return false;
      // The result is ignored because eof alone decides; a timeout is caught by the check on left.
      fill(left);
    }
    return true;
  }

  /* Hello, login, the ready signal, {"ready": true}. False when no ready arrives. */
  bool login(const std::string &name, bool admin, const Bytes &vsid) {
    if (!hello() || !send_frame(login_payload(name, admin, vsid))) return false;
    auto f = read_frame();
    // The first frame after the login must be the ready signal; any other frame there fails the
    // login.
    if (!f || at(*f, "type") != "\"signal\"" || at(*f, "signal") != "\"ready\"") return false;
    return send_frame(encode(Map({{"ready", Bool(true)}})));
  }
  bool login(const std::string &name, bool admin) { return login(name, admin, vsid_of(name)); }

  /* Sends a request and returns the first reply that carries its id as ack, err or fin. */
  std::optional<Bytes> call(const std::string &op, uint64_t id, int timeout_ms = 10000,
                            cbor_item_t *args = nullptr) {
    if (!send_frame(request(op, id, args))) return std::nullopt;
    return reply_to(id, timeout_ms);
  }
  // Frames that don't carry this id are read and discarded, including replies to other requests.
  // With several requests open, wait for their replies in the order they arrive.
  std::optional<Bytes> reply_to(uint64_t id, int timeout_ms = 10000) {
    auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string want = std::to_string(id);
    for (;;) {
      // Recomputed for each frame, so a steady flow of unrelated frames can't extend the total
      // wait.
      int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      auto f = read_frame(left);
      if (!f) return std::nullopt;
      if (at(*f, "ack") == want || at(*f, "err") == want || at(*f, "fin") == want) return f;
    }
  }
};

/* ---- the core process ---- */

struct TempDir : coretest::TempDir {
  TempDir() : coretest::TempDir("vorn-app-test") {}
};

using coretest::read_file;

/* vorn-core with its working directory in `dir`; standard output and error go to core.out and
 * core.err there unless the caller takes standard input and output as pipes. Killed at the end. */
struct CoreProc {
  pid_t pid = -1;
  std::string dir;
  // The parent's ends of the pipes, set only when start() is asked for stdio_pipes and closed by
  // the destructor.
  int stdin_fd = -1, stdout_fd = -1;

  void start(const std::string &d, const std::vector<std::string> &args, bool stdio_pipes = false) {
    dir = d;
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    if (stdio_pipes) {
      if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    }
    coretest::ChildStreams s;
    // Appends, so a second start in the same directory keeps the earlier output, and wait_log can
    // then match text from the earlier run.
    s.err = open((dir + "/core.err").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (stdio_pipes) {
      s.in = in[0];
      s.out = out[1];
    } else {
      s.out = open((dir + "/core.out").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    }
    pid = coretest::spawn_core(dir, args, s);
    if (s.err >= 0) close(s.err);
    if (!stdio_pipes && s.out >= 0) close(s.out);
    if (stdio_pipes) {
      // The parent must drop the child's ends: while it held out[1], reading stdout_fd would never
      // reach end of file after the core exits.
      close(in[0]);
      close(out[1]);
      stdin_fd = in[1];
      stdout_fd = out[0];
    }
  }

  // All of standard output comes first, then all of standard error, so positions in the text don't
  // show the order in time across the two.
  std::string log() const { return read_file(dir + "/core.out") + read_file(dir + "/core.err"); }

  bool wait_log(const std::string &text, int timeout_ms = coretest::kWaitMs) const {
    return coretest::wait_until([&] { return log().find(text) != std::string::npos; }, timeout_ms, 20);
  }

  long max_rss_kb = -1; /* the peak resident size of a process that ended by itself, once reaped */

  // More than a query: when the process has ended, this reaps it and records its peak memory.
  bool alive() {
    if (pid <= 0) return false;
    int status;
    struct rusage usage {};
    if (wait4(pid, &status, WNOHANG, &usage) == pid) {
      coretest::core_reaped(pid);
      // Once reaped, the number may be reused by another process, so it is forgotten before
      // kill9() could act on it.
      pid = -1;
      max_rss_kb = usage.ru_maxrss;
      return false;
    }
    return true;
  }

  /* True once the process has ended by itself (and is reaped) within the time. */
  bool wait_exit(int timeout_ms = coretest::kWaitMs) {
    // Also true at once when no process was started or it was already reaped.
    return pid <= 0 || coretest::wait_until([&] { return !alive(); }, timeout_ms, 20);
  }

  void kill9() { coretest::kill_and_reap(pid); }

  ~CoreProc() {
    // Killing comes before closing the pipes, so the core doesn't see its input end or its output
    // break while still running.
    kill9();
    if (stdin_fd >= 0) close(stdin_fd);
    if (stdout_fd >= 0) close(stdout_fd);
  }
};

}  // namespace appclient
