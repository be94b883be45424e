// The store a contact floods in the backend's flood tests: alice's harness with sync on, a contact
// that writes sync requests to it, and what the process holds at rest and at its peak.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dashboard/backend/tests/support/contact_double.hpp"

// Under the sanitizers their allocator, not the one users get, decides what a process gives back:
// the checks that need the latter are made on the plain build.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SANITIZED_ALLOCATOR 1
#endif
#endif

namespace vorn::test {

inline long ms_since(std::chrono::steady_clock::time_point t) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count());
}

// alice's store. The sanitizers' allocator keeps no freed memory aside, so that what the process
// holds shows in its resident size.
struct FloodedStore {
  SyncBackend b;
  Bytes pk;  // of her signer

  std::string up(std::vector<std::string> options = {}) {
    const char *asan = std::getenv("ASAN_OPTIONS");
    b.env = {std::string("ASAN_OPTIONS=") + (asan ? asan : "") +
             ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0:allocator_release_to_os_interval_ms=500"};
    if (std::string e = b.start(std::move(options)); !e.empty()) return e;
    auto made = b.core("identity.create", A({T("alice")}));
    auto host = b.core("host.get");
    if (!made || !host) return "identity.create / host.get: " + b.h.stderr_text();
    b.uid = made->get("uid")->as_bytes();
    b.hid = host->get("hid")->as_bytes();
    auto genesis = decode_cbor(ByteView(made->get("data")->as_bytes()));
    if (!genesis) return "genesis";
    pk = genesis->get("signers")->as_array()[0].get("pubkey")->as_bytes();
    return "";
  }
  // A contact of hers whose one host is `host`, reached at `transport` when one is given.
  std::string add_contact(const peerwire::Identity &who, const Bytes &host, const std::string &transport = "") {
    if (!b.core("identity.contact.import", A({contact_record(who, host, transport)})))
      return "contact import: " + b.h.stderr_text();
    auto added = b.core("identity.contact.add", A({B(b.uid), B(who.uid)}));
    if (!added || !(*added == CborItem::boolean(true))) return "contact add: " + b.h.stderr_text();
    return "";
  }
  // A note of hers: the page's answer, its hash when made.
  CborItem add_note(const std::string &title) {
    return b.call("document.add", A({B(b.uid), T("note"), writable({{T("title"), T(title)}})}));
  }
  long rss_kb() { return proc_status(b.h.pid, "VmRSS"); }
  // The lowest resident size over `ms` while the page is read: the process at rest.
  long resting_kb(int ms = 500) {
    long low = rss_kb();
    for (int i = 0; i < ms / 100; i++) {
      b.page.read_for(100);
      if (const long now = rss_kb(); now > 0 && now < low) low = now;
    }
    return low;
  }
  // Her resident size once it is back within `bound` kB, or after `patience`.
  long settled_kb(long bound, std::chrono::seconds patience = std::chrono::seconds(10)) {
    const auto from = std::chrono::steady_clock::now();
    long now = rss_kb();
    while (now > bound && std::chrono::steady_clock::now() - from < patience) {
      b.page.read_for(100);
      now = rss_kb();
    }
    return now;
  }
};

// A CBOR head of `major` with argument n, written to out (9 bytes of room); its length.
inline size_t cbor_head(uint8_t major, uint64_t n, uint8_t *out) {
  const int bytes = n < 24 ? 0 : n <= 0xff ? 1 : n <= 0xffff ? 2 : n <= 0xffffffffu ? 4 : 8;
  out[0] = static_cast<uint8_t>(major << 5 | (bytes == 0 ? n : bytes == 1 ? 24 : bytes == 2 ? 25 : bytes == 4 ? 26 : 27));
  for (int i = 0; i < bytes; i++) out[1 + i] = static_cast<uint8_t>(n >> (8 * (bytes - 1 - i)));
  return 1 + static_cast<size_t>(bytes);
}
// A "signals" request of a peer's with its own id, encoded by hand into out (32 bytes of room);
// its length. A flood writes hundreds of thousands, and building each as items took the writer
// longer under the sanitizers than the store took to read them.
inline size_t signals_request_encoded(uint64_t id, uint8_t *out) {
  static const uint8_t start[] = {0xa3, 0x62, 'o', 'p', 0x67, 's', 'i', 'g', 'n', 'a', 'l',
                                  's',  0x64, 'a', 'r', 'g',  's', 0x80, 0x62, 'i', 'd'};
  std::memcpy(out, start, sizeof start);
  return sizeof start + cbor_head(0, id, out + sizeof start);
}

// A contact of hers on an established link, with one "dashboard" service: it answers her pulls
// with nothing new, counts what her store sends it, and writes sync requests to her store as
// fast as the link takes them.
struct FloodingContact {
  peerwire::Identity self = peerwire::Identity::make("flooder");
  Bytes host = peerwire::random_bytes(32);
  Bytes service = peerwire::random_bytes(32);
  std::atomic<long> asked{0};    // requests of her store to it
  std::atomic<long> changed{0};  // "document.changed" items on its streams
  std::atomic<long> fins{0};     // its streams her store ended
  std::atomic<long> answered_at{-1};  // "changed" items when the answer to kMarker came
  LinkDouble link;                    // last: its reader goes before the counts it updates

  FloodingContact() {
    link.on_request = [this](const CborItem &request) {
      auto sent = LinkDouble::sync_send(request);
      if (!sent) return;
      note(sent->message);
      // Her pulls are answered with nothing new; her "signals" never.
      const CborItem *op = sent->message.get("op");
      if (op != nullptr && *op == T("document.discover")) link.answer_empty(*sent);
    };
  }

  // Added as her contact, connected, its service announced, and pulled once.
  std::string join(FloodedStore &a) {
    if (std::string e = a.add_contact(self, host); !e.empty()) return e;
    if (std::string e = link.connect(a.b.h.port, self, a.b.uid, a.pk, host); !e.empty()) return e;
    if (!link.write({link.announcement(service, true)})) return "announce";
    // Its link settled: her store asks it for what is new.
    if (!within(10000, [&] { return asked.load() > 0; })) return "never pulled:\n" + a.b.h.stderr_text();
    return "";
  }
  // Sync requests made by `make` (from id 1 on) to her store's service, until `until` or `most`
  // of them; how many.
  long flood(const std::function<CborItem(uint64_t)> &make, std::chrono::steady_clock::time_point until, long most) {
    return link.pipeline([&](uint64_t id) { return LinkDouble::send(service, backend_vsid(), make(id)); }, until,
                         most);
  }
  // "signals" requests with ids from 1 on, as flood, each frame's plaintext put together from the
  // bytes all of them share and the request's own.
  long flood_signals(std::chrono::steady_clock::time_point until, long most) {
    peerwire::Cbor send;  // the core's "send" up to the request: {"op": "send", "args": [from, to, "dashboard", …
    send.map(2).text("op").text("send").text("args").array(4).bytes(service).bytes(backend_vsid()).text("dashboard");
    return link.pipeline_plain(
        [&](uint64_t id, Bytes &plain) {
          uint8_t request[32], request_head[9], send_head[9];
          const size_t r = signals_request_encoded(id, request);
          const size_t rh = cbor_head(2, r, request_head);
          const size_t sent = send.b.size() + rh + r;
          const size_t sh = cbor_head(2, sent, send_head);
          static const uint8_t wrap[] = {0xa1, 0x63, 'r', 'e', 'q'};  // {"req": the send's bytes}
          plain.resize(sizeof wrap + sh + sent);
          uint8_t *p = plain.data();
          for (auto [from, n] : {std::pair<const uint8_t *, size_t>{wrap, sizeof wrap}, {send_head, sh},
                                 {send.b.data(), send.b.size()}, {request_head, rh}, {request, r}}) {
            std::memcpy(p, from, n);
            p += n;
          }
        },
        until, most);
  }
  // A request of an op nobody serves, whose answer (or busy refusal) leaves her store after
  // whatever was queued for it before the request came.
  static constexpr uint64_t kMarker = 1'000'000'000;
  // How many "document.changed" items came before everything queued for it now: the marker is
  // asked again each second while her store is too busy with it to answer; -1 when never answered.
  long changed_before_marker(std::chrono::milliseconds patience) {
    const CborItem marker = M({{T("op"), T("nothing")}, {T("args"), A({})}, {T("id"), I(kMarker)}});
    auto asked_at = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    within(static_cast<int>(patience.count()), [&] {
      if (answered_at.load() >= 0) return true;
      if (std::chrono::steady_clock::now() - asked_at >= std::chrono::seconds(1)) {
        asked_at = std::chrono::steady_clock::now();
        link.write({LinkDouble::send(service, backend_vsid(), marker)});
      }
      return false;
    });
    return answered_at.load();
  }
  void note(const CborItem &msg) {
    for (const char *answer : {"ack", "err"})
      if (const CborItem *id = msg.get(answer); id != nullptr && *id == I(kMarker) && answered_at.load() < 0)
        answered_at = changed.load();
    if (msg.get("op") != nullptr) ++asked;
    if (msg.get("fin") != nullptr) ++fins;
    const CborItem *data = msg.get("data");
    if (msg.get("sig") != nullptr && data != nullptr && data->is_array() && !data->as_array().empty() &&
        data->as_array()[0] == T("document.changed"))
      ++changed;
  }
};

// A "signals" request of a peer's, with its own id.
inline CborItem signals_request(uint64_t id) {
  return M({{T("op"), T("signals")}, {T("args"), A({})}, {T("id"), I(static_cast<int64_t>(id))}});
}
// Her highest resident size, sampled every 50 ms while it runs; stopped on every way out.
struct PeakWatch {
  FloodedStore &a;
  std::atomic<long> peak;
  std::atomic<bool> on{true};
  std::thread t;
  PeakWatch(FloodedStore &alice, long from) : a(alice), peak(from), t([this] {
    while (on) {
      peak = std::max(peak.load(), a.rss_kb());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }) {}
  PeakWatch(const PeakWatch &) = delete;
  long stop() {
    on = false;
    if (t.joinable()) t.join();
    return peak.load();
  }
  ~PeakWatch() { stop(); }
};

}  // namespace vorn::test
