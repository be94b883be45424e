/* Test helpers for the identity and app administration ops: a vorn-core child with apps logged in
 * over its unix socket, signal subscriptions, and reading byte strings and errors out of replies. */
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "core/tests/app_client.h"

namespace opstest {

using namespace appclient;

inline uint64_t next_id() {
  static std::atomic<uint64_t> id{100};
  return ++id;
}

/* The bytes of a diagnostic "h'..'" text; empty when it is not one. */
inline Bytes hex_bytes(const std::string &diag_text) {
  Bytes out;
  if (diag_text.size() < 3 || diag_text.compare(0, 2, "h'") != 0) return out;
  for (size_t i = 2; i + 1 < diag_text.size() && diag_text[i] != '\''; i += 2)
    out.push_back((uint8_t)std::stoi(diag_text.substr(i, 2), nullptr, 16));
  return out;
}
inline Bytes bytes_at(const Bytes &reply, const std::string &path) { return hex_bytes(at(reply, path)); }
inline std::string hexs(const Bytes &b) { return cbordiag::hex(b.data(), b.size()); }

/* "code msg" of an error reply, or the reply's diagnostic text when it is not one. */
inline std::string error_of(const Bytes &reply) {
  if (at(reply, "err") == "<none>") return "no error: " + diag(reply);
  return at(reply, "data.code") + " " + at(reply, "data.msg");
}

struct OpsCore {
  TempDir dir;
  CoreProc proc;
  std::string sock;

  OpsCore() { start(); }
  uint16_t port = 0;  // the peer port

  void start() {
    sock = dir.file("app.sock");
    unlink(sock.c_str());
    port = free_tcp_port();
    proc.start(dir.path, {"-b", "-l", "-p", std::to_string(port), "-t", "unix:" + sock});
  }
  void restart() {
    proc.kill9();
    start();
  }
  Conn app(const std::string &name, bool admin) {
    Conn c = Conn::unix_path(sock);
    EXPECT_TRUE(c.login(name, admin)) << name << "\n" << proc.log();
    return c;
  }
};

/* One call; the reply, or an empty item when none came. */
inline Bytes call(Conn &c, const std::string &op, cbor_item_t *args = nullptr, int timeout_ms = 10000) {
  auto r = c.call(op, next_id(), timeout_ms, args ? args : Array({}));
  return r ? *r : Bytes{};
}

/* Opens "signals" and waits for its ["ok"]; the subscription's id. */
inline uint64_t subscribe(Conn &c) {
  uint64_t id = next_id();
  c.send_frame(request("signals", id));
  for (;;) {
    auto f = c.read_frame();
    if (!f) {
      ADD_FAILURE() << "no [\"ok\"] for signals";
      return id;
    }
    if (at(*f, "sig") == std::to_string(id)) {
      EXPECT_EQ(at(*f, "data"), "[_ \"ok\"]");
      return id;
    }
  }
}

/* The next sig on the subscription; other frames, and with a name other signals, are passed over. */
inline std::optional<Bytes> next_signal(Conn &c, uint64_t subscription, int timeout_ms = 5000,
                                        const std::string &name = "") {
  auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    auto f = c.read_frame(left);
    if (!f) return std::nullopt;
    if (at(*f, "sig") != std::to_string(subscription)) continue;
    if (name.empty() || at(*f, "data.0") == "\"" + name + "\"") return f;
  }
}

/* Creates an identity as the admin app; its uid. */
inline Bytes create_identity(Conn &admin, const std::string &name, Bytes *reply_out = nullptr) {
  Bytes r = call(admin, "identity.create", Array({Text(name)}));
  if (reply_out) *reply_out = r;
  Bytes uid = bytes_at(r, "data.uid");
  EXPECT_EQ(uid.size(), 32u) << diag(r);
  return uid;
}

inline cbor_item_t *Null() { return cbor_new_null(); }
inline cbor_item_t *Neg(uint8_t v) { return cbor_build_negint8(v); }
inline cbor_item_t *Float(double v) { return cbor_build_float8(v); }

}  // namespace opstest
