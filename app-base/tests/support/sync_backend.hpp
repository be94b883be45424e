// A backend process with document sync on, as two-backend tests and benchmarks drive it: the
// harness with "--sync", its page's "signals" stream, and an admin app on its core's socket.
#pragma once

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app-base/tests/support/harness_page.hpp"
#include "sdk/app.hpp"

namespace vorn::test {

inline CborItem B(const Bytes &b) { return CborItem::bytes(b); }

// Polls pred every 50 ms until it holds; false when ms ran out first.
template <class Pred>
bool within(int ms, Pred pred) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// Debian's libfaketime, which moves a process's wall clock for tests of stores whose clocks disagree.
inline constexpr const char *kFakeTime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";

// The environment that starts a backend with its wall clock moved by offset ("+15", "-60", as
// FAKETIME reads it); its monotonic clock stays true. The sanitizer's allocator reads the clock
// under its own lock, which libfaketime's first call (it allocates) would take again: that
// reading is turned off.
inline std::vector<std::string> skewed_clock_env(const std::string &offset) {
  const char *asan = std::getenv("ASAN_OPTIONS");
  return {std::string("LD_PRELOAD=") + kFakeTime, "FAKETIME=" + offset, "FAKETIME_DONT_FAKE_MONOTONIC=1",
          std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":allocator_release_to_os_interval_ms=-1"};
}

inline CborItem without(CborItem map, const std::string &key) {
  std::erase_if(map.as_map(), [&](const CborEntry &e) { return e.key.is_text() && e.key.as_text() == key; });
  return map;
}

// A document anyone may edit.
inline CborItem writable(std::vector<CborEntry> fields) {
  fields.push_back({T("write"), M({{T("*"), T("any")}})});
  return CborItem::map(std::move(fields));
}

// One backend: the harness with sync on, its page with an open "signals" request (id 1), and an
// admin app on its core's app socket. Each step answers "" or what went wrong.
struct SyncBackend {
  HarnessProcess h;
  Page page{h};
  std::optional<AppConnection> admin;
  Bytes uid, hid;
  uint64_t next_id = 1;
  std::vector<std::string> env;  // "NAME=value" for every start, beside the sync log's

  std::string start(std::vector<std::string> options = {}) {
    h.extra_env = {"VORN_SYNC_LOG=1"};
    h.extra_env.insert(h.extra_env.end(), env.begin(), env.end());
    options.insert(options.begin(), "--sync");
    if (!h.start_with_app_socket(options)) return "harness not started";
    auto ready = h.next();
    if (!ready || ready->get("ready") == nullptr) return "harness not ready: " + h.stderr_text();
    auto fd = connect_unix_socket(h.app_socket());
    if (!fd) return "app socket: " + fd.error().display();
    auto app = app_connect(*fd, "admin", LoginOptions{{}, true}, std::nullopt);
    if (!app) return "admin login: " + app.error().display();
    admin.emplace(std::move(*app));
    page.reset();
    if (!page.command(M({{T("init"), I(1)}}))) return "page init: " + h.stderr_text();
    if (!page.command(send_cmd(request("signals", 1)))) return "page signals not sent: " + h.stderr_text();
    if (page.until(1, A({T("ok")})).empty()) return "page signals unanswered: " + h.stderr_text();
    return "";
  }
  void stop() {
    admin.reset();
    h.stop();
  }
  Result<CborItem, SdkError> core(std::string_view op, CborItem args = A({})) {
    return rpc_call(admin->client(), op, std::move(args));
  }
  std::string create_identity(const std::string &name) {
    auto made = core("identity.create", A({T(name)}));
    auto host = core("host.get");
    if (!made || !host) return "identity.create / host.get: " + h.stderr_text();
    uid = made->get("uid")->as_bytes();
    hid = host->get("hid")->as_bytes();
    return "";
  }
  // `other`'s exported identity, reachable at its core's port (or at `via`, a proxy of it), as a
  // contact of this identity.
  std::string add_contact(SyncBackend &other, uint16_t via = 0) {
    auto exported = other.core("identity.export", A({B(other.uid)}));
    if (!exported || !exported->is_map()) return "identity.export: " + other.h.stderr_text();
    CborItem record = without(*exported, "hosts");
    record.as_map().push_back(
        {T("hosts"), A({M({{T("host_id"), B(other.hid)},
                           {T("transports"), A({T("vorn://127.0.0.1:" + std::to_string(via != 0 ? via : other.h.port))})}})})});
    if (!core("identity.contact.import", A({B(encode_cbor(record))}))) return "contact import: " + h.stderr_text();
    auto added = core("identity.contact.add", A({B(uid), B(other.uid)}));
    if (!added || !(*added == CborItem::boolean(true))) return "contact add: " + h.stderr_text();
    return "";
  }
  bool running_connection() {
    auto r = core("connection.list");
    if (!r || !r->is_array()) return false;
    for (const CborItem &c : r->as_array())
      if (const CborItem *state = c.get("protocolState"); state != nullptr && *state == T("vorn_running")) return true;
    return false;
  }
  // The page's answer to one request: its data, or the whole reply when it is no ack.
  CborItem call(const char *op, CborItem args) {
    CborItem reply = page.call(++next_id, op, std::move(args));
    const CborItem *data = reply.get("data");
    return reply.get("ack") != nullptr && data != nullptr ? *data : reply;
  }
  CborItem get(const Bytes &hash) { return call("debug.ds.get", A({B(hash)})); }
  bool holds(const Bytes &hash) {
    CborItem doc = get(hash);
    return doc.is_map() && doc.get("err") == nullptr;
  }
  bool page_heard(const std::string &signal) {
    for (const CborItem &r : page.of(1)) {
      const CborItem *d = r.get("data");
      if (d != nullptr && d->is_array() && !d->as_array().empty() && d->as_array()[0] == T(signal)) return true;
    }
    return false;
  }
  long pull_lines() {
    const std::string err = h.stderr_text();
    long n = 0;
    for (size_t at = err.find("[sync] pull from "); at != std::string::npos; at = err.find("[sync] pull from ", at + 1))
      ++n;
    return n;
  }
};

// Two backends whose identities ("alice" on a, "bob" on b) are each other's contacts.
struct SyncPair {
  SyncBackend a, b;

  std::string up() {
    for (auto step : {+[](SyncPair &p) { return p.a.start(); }, +[](SyncPair &p) { return p.b.start(); },
                      +[](SyncPair &p) { return p.a.create_identity("alice"); },
                      +[](SyncPair &p) { return p.b.create_identity("bob"); },
                      +[](SyncPair &p) { return p.a.add_contact(p.b); }, +[](SyncPair &p) { return p.b.add_contact(p.a); }})
      if (std::string e = step(*this); !e.empty()) return e;
    return "";
  }
  // a's core dials b's; also after a restart, when it may have reached it again by itself.
  std::string connect() {
    (void)a.core("connection.connect", A({B(a.uid), B(b.uid)}));
    if (!within(10000, [&] { return a.running_connection() && b.running_connection(); }))
      return "no connection:\n" + a.h.stderr_text() + "\n----\n" + b.h.stderr_text();
    return "";
  }
  // fields with a "share" naming b's identity.
  CborItem shared_with_b(std::vector<CborEntry> fields) const {
    fields.push_back({T("share"), M({{T("users"), M({{T(hex_encode(b.uid)), CborItem::boolean(true)}})}})});
    return writable(std::move(fields));
  }
};

}  // namespace vorn::test
