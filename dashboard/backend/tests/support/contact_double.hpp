// A contact of the backend's identity on a real link to its core, speaking the wire itself: the
// read loop, writes and request floods the backend tests' peer doubles share.
#pragma once

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app-base/tests/support/sync_backend.hpp"
#include "core/tests/peer_wire.h"

namespace vorn::test {

// A figure of /proc/<pid>/status, such as "VmRSS" (kB) or "Threads"; -1 when unread.
inline long proc_status(pid_t pid, const std::string &field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  return -1;
}

inline CborItem decoded_cbor(const Bytes &bytes) {
  auto item = decode_cbor(ByteView(bytes.data(), bytes.size()));
  return item ? std::move(*item) : CborItem::null();
}

// The backend's own login: its name, padded, is its service id.
inline Bytes backend_vsid() {
  Bytes vsid(32, 0);
  const std::string name = "Dashboard";
  std::copy(name.begin(), name.end(), vsid.begin());
  return vsid;
}

// What a core "send" request from the backend carries: its service, the one it is for, and the
// sync message, decoded.
struct SyncSend {
  Bytes from, to;
  CborItem message;
};

// One link to the core. Its reader answers pings, keeps the id of the "peers" request the core
// opens, and hands every other request of the core, decoded, to `on_request` (set before
// connect; called on the reader's thread without the write lock).
struct LinkDouble {
  peerwire::Stream s;
  peerwire::Session k;
  std::mutex write_mu;  // seals and writes
  std::atomic<uint64_t> peers_id{0};
  std::atomic<int> pongs{0};
  std::atomic<bool> stop{false};
  std::function<void(const CborItem &request)> on_request;
  std::thread reader;

  LinkDouble() = default;
  LinkDouble(const LinkDouble &) = delete;
  ~LinkDouble() { hang_up(); }

  std::string connect(uint16_t port, const peerwire::Identity &self, const Bytes &uid, const Bytes &pk,
                      const Bytes &host) {
    s = peerwire::Stream::connect_to(port);
    peerwire::Result r = peerwire::client_handshake(s, self, uid, pk, host);
    if (!r.ok()) return "handshake: " + r.error;
    k = r.session;
    reader = std::thread([this] { read_loop(); });
    if (!within(10000, [&] { return peers_id.load() != 0; })) return "the core asked no \"peers\"";
    return "";
  }
  void hang_up() {
    stop = true;
    if (s.fd >= 0) shutdown(s.fd, SHUT_RDWR);
    if (reader.joinable()) reader.join();
  }
  bool write(const std::vector<Bytes> &plains) {
    std::lock_guard<std::mutex> l(write_mu);
    Bytes out;
    for (const Bytes &p : plains) {
      Bytes f = peerwire::long_frame(k.seal(p));
      out.insert(out.end(), f.begin(), f.end());
    }
    return s.write(out);
  }

  // An item of the core's "peers" stream: a service of this host online or gone.
  Bytes announcement(const Bytes &rsid, bool online, const char *protocol = "dashboard") const {
    CborItem data = M({{T("rsid"), B(rsid)}, {T("protocol"), T(protocol)}, {T("online"), CborItem::boolean(online)}});
    return peerwire::wrap("res", encode_cbor(M({{T("sig"), I(static_cast<int64_t>(peers_id.load()))}, {T("data"), data}})));
  }
  // One core-to-core "send" of a sync message from `from`, a service of this host, to `to` of the backend's.
  static Bytes send(const Bytes &from, const Bytes &to, const CborItem &message) {
    return send_encoded(from, to, encode_cbor(message));
  }
  static Bytes send_encoded(const Bytes &from, const Bytes &to, const Bytes &message) {
    peerwire::Cbor c;
    c.b.reserve(message.size() + from.size() + to.size() + 48);
    c.map(2).text("op").text("send").text("args").array(4).bytes(from).bytes(to).text("dashboard");
    c.bytes(message);
    return peerwire::wrap("req", c.b);
  }
  static std::optional<SyncSend> sync_send(const CborItem &request) {
    const CborItem *op = request.get("op"), *args = request.get("args");
    if (op == nullptr || !(*op == T("send")) || args == nullptr || !args->is_array() || args->as_array().size() < 4)
      return std::nullopt;
    const CborArray &a = args->as_array();
    if (!a[0].is_bytes() || !a[1].is_bytes() || !a[3].is_bytes()) return std::nullopt;
    return SyncSend{a[0].as_bytes(), a[1].as_bytes(), decoded_cbor(a[3].as_bytes())};
  }
  // Nothing new, in answer to the backend's request `asked`.
  bool answer_empty(const SyncSend &asked) {
    const CborItem *id = asked.message.get("id");
    return id != nullptr && write({send(asked.to, asked.from, M({{T("ack"), *id}, {T("data"), A({})}}))});
  }

  // Requests made by `make` (from 1 on) written in batches as fast as the link takes them, no
  // answer awaited, until `until` or `most` of them; each batch written whole (at most 30 s past
  // `until` when the core holds the link). How many were written.
  long pipeline(const std::function<Bytes(uint64_t)> &make, std::chrono::steady_clock::time_point until, long most) {
    return pipeline_plain([&](uint64_t id, Bytes &plain) { plain = make(id); }, until, most);
  }
  // As pipeline, each request's plaintext written by `make` into the buffer it is handed empty.
  // Each batch is sealed into one buffer with one key schedule: built a frame at a time, as
  // vectors of their own, the requests cost the writer more under the sanitizers than the core
  // took to read them.
  long pipeline_plain(const std::function<void(uint64_t, Bytes &)> &make, std::chrono::steady_clock::time_point until,
                      long most) {
    timeval patience{0, 100000};
    setsockopt(s.fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
    const auto give_up = until + std::chrono::seconds(30);
    struct Gcm {
      mbedtls_gcm_context g;
      explicit Gcm(const Bytes &key) {
        mbedtls_gcm_init(&g);
        mbedtls_gcm_setkey(&g, MBEDTLS_CIPHER_ID_AES, key.data(), 128);
      }
      ~Gcm() { mbedtls_gcm_free(&g); }
    } gcm(k.send_key);
    Bytes out, plain;
    long n = 0;
    while (std::chrono::steady_clock::now() < until && n < most && !stop) {
      std::lock_guard<std::mutex> l(write_mu);
      out.clear();
      long made = 0;
      for (; made < 256 && n + made < most; made++) {
        plain.clear();
        make(static_cast<uint64_t>(n + made) + 1, plain);
        const size_t at = out.size(), sealed = plain.size() + 16;
        out.resize(at + 5 + sealed);
        uint8_t *f = out.data() + at;
        f[0] = 0x20;
        for (int i = 0; i < 4; i++) f[1 + i] = static_cast<uint8_t>(sealed >> (24 - 8 * i));
        mbedtls_gcm_crypt_and_tag(&gcm.g, MBEDTLS_GCM_ENCRYPT, plain.size(), k.send_iv.data(), 12, nullptr, 0,
                                  plain.data(), f + 5, 16, f + 5 + plain.size());
        peerwire::Session::bump(k.send_iv);
      }
      size_t done = 0;
      while (done < out.size() && std::chrono::steady_clock::now() < give_up) {
        const ssize_t w = ::send(s.fd, out.data() + done, out.size() - done, MSG_NOSIGNAL);
        if (w > 0) done += static_cast<size_t>(w);
        else if (w < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        else break;
      }
      if (done < out.size()) return n;
      n += made;
    }
    return n;
  }

  void read_loop() {
    while (!stop) {
      auto frame = s.read_long_frame(100);
      if (!frame) {
        if (s.eof) return;
        continue;
      }
      auto plain = k.open(*frame);
      if (!plain) return;
      const CborItem m = decoded_cbor(*plain);
      if (m.get("ping") != nullptr) {
        std::lock_guard<std::mutex> l(write_mu);
        s.write(peerwire::long_frame(k.seal(peerwire::Cbor().map(1).text("pong").boolean(true).b)));
      }
      if (m.get("pong") != nullptr) ++pongs;
      const CborItem *req = m.get("req");
      if (req == nullptr || !req->is_bytes()) continue;
      const CborItem r = decoded_cbor(req->as_bytes());
      const CborItem *op = r.get("op"), *id = r.get("id");
      if (op != nullptr && *op == T("peers") && id != nullptr && id->is_integer())
        peers_id = static_cast<uint64_t>(id->as_integer());
      else if (on_request)
        on_request(r);
    }
  }
};

// A contact's identity as a record the backend's core imports, with `host` its one listed host.
inline CborItem contact_record(const peerwire::Identity &who, const Bytes &host, const std::string &transport = "") {
  peerwire::Cbor doc;
  doc.map(4).text("uid").bytes(who.uid).text("name").text(who.name);
  doc.text("signers").array(1).map(1).text("pubkey").bytes(who.pk);
  doc.text("hosts").array(1).map(2).text("host_id").bytes(host).text("transports");
  if (transport.empty()) doc.array(0);
  else doc.array(1).text(transport);
  return B(doc.b);
}

}  // namespace vorn::test
