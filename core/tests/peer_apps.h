/* Apps on cores run as processes, for tests of peers: a logged-in app that keeps what is pushed to
 * it, a core with an admin app and one identity, and the maps and payloads of "peer.send". */
#pragma once


#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/tests/app_client.h"
#include "core/tests/peer_wire.h"

namespace peerapps {

using appclient::Array;
using appclient::Blob;
using appclient::Bool;
using appclient::Bytes;
using appclient::Map;
using appclient::Text;
using Clock = std::chrono::steady_clock;

inline std::string h(const Bytes &b) { return "h'" + cbordiag::hex(b.data(), b.size()) + "'"; }
inline std::string q(const std::string &s) { return "\"" + s + "\""; }

inline Bytes unhex(const std::string &d) {
  Bytes b;
  if (d.size() < 3 || d.compare(0, 2, "h'") != 0) return b;
  for (size_t i = 2; i + 2 < d.size(); i += 2) b.push_back((uint8_t)std::stoi(d.substr(i, 2), nullptr, 16));
  return b;
}

inline int ms_left(Clock::time_point end) {
  return (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
}

/* One logged-in app. Frames that are not the reply being waited for ("peer", "frame") are kept in
 * arrival order for the checks. */
struct App {
  std::unique_ptr<appclient::Conn> conn;
  Bytes vsid;
  uint64_t next_id = 100; /* ids of one byte above 23, as the largest payload assumes */
  std::deque<Bytes> pushed;

  bool login(const std::string &sock, const std::string &name, bool admin, const std::vector<std::string> &protocols) {
    conn = std::make_unique<appclient::Conn>(appclient::Conn::unix_path(sock));
    vsid = appclient::vsid_of(name);
    cbor_item_t *list = cbor_new_definite_array(protocols.size());
    for (const auto &p : protocols) cbor_array_push(list, cbor_move(Text(p)));
    Bytes login = appclient::encode(Map({{"vsid", Blob(vsid)},
                                         {"name", Text(name)},
                                         {"protocols", list},
                                         {"permissions", Map({{"admin", Bool(admin)}})}}));
    if (!conn->ok() || !conn->hello() || !conn->send_frame(login)) return false;
    auto f = conn->read_frame();
    if (!f || appclient::at(*f, "signal") != q("ready")) return false;
    return conn->send_frame(appclient::encode(Map({{"ready", Bool(true)}})));
  }

  bool send(const std::string &op, uint64_t id, cbor_item_t *args) {
    return conn->send_frame(appclient::request(op, id, args));
  }
  /* The reply to `id`; everything else read meanwhile is kept. */
  std::optional<Bytes> reply(uint64_t id, int timeout_ms = 10000) {
    auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string want = std::to_string(id);
    for (;;) {
      int left = ms_left(end);
      if (left <= 0) return std::nullopt;
      auto f = conn->read_frame(left);
      if (!f) return std::nullopt;
      if (appclient::at(*f, "ack") == want || appclient::at(*f, "err") == want) return f;
      if (appclient::at(*f, "sig") == "<none>") pushed.push_back(*f);
    }
  }
  std::optional<Bytes> call(const std::string &op, cbor_item_t *args = nullptr, int timeout_ms = 10000) {
    uint64_t id = next_id++;
    if (!send(op, id, args ? args : Array({}))) return std::nullopt;
    return reply(id, timeout_ms);
  }
  /* The first kept or arriving frame that pred accepts (taken out of the kept ones). */
  std::optional<Bytes> wait_for(const std::function<bool(const Bytes &)> &pred, int timeout_ms) {
    auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      for (auto it = pushed.begin(); it != pushed.end(); ++it) {
        if (!pred(*it)) continue;
        Bytes f = *it;
        pushed.erase(it);
        return f;
      }
      int left = ms_left(end);
      if (left <= 0) return std::nullopt;
      auto f = conn->read_frame(left);
      if (!f) return std::nullopt;
      pushed.push_back(*f);
    }
  }
  /* Everything that arrives within the time, kept. */
  void drain(int ms) {
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    for (int left; (left = ms_left(end)) > 0;) {
      auto f = conn->read_frame(left);
      if (!f) return;
      pushed.push_back(*f);
    }
  }
  int count(const std::function<bool(const Bytes &)> &pred) const {
    int n = 0;
    for (const auto &f : pushed) n += pred(f);
    return n;
  }
};

/* A "peer" frame about rsid with that online flag. */
inline std::function<bool(const Bytes &)> peer_frame(const Bytes &rsid, bool online) {
  return [rsid, online](const Bytes &f) {
    return appclient::at(f, "type") == q("peer") && appclient::at(f, "peer.rsid") == h(rsid) &&
           appclient::at(f, "peer.online") == (online ? "true" : "false");
  };
}
inline bool is_delivery(const Bytes &f) { return appclient::at(f, "type") == q("frame"); }

/* One vorn-core process with an admin app that has no protocol of its own. */
struct Node {
  appclient::TempDir dir;
  appclient::CoreProc proc;
  uint16_t port = 0;
  std::string sock;
  App admin;
  Bytes uid, pk, hid;

  bool start() {
    sock = dir.file("app.sock");
    for (int attempt = 0; attempt < 5; attempt++) {
      port = appclient::free_tcp_port();
      unlink(sock.c_str());
      proc.start(dir.path, {"-b", "-l", "-p", std::to_string(port), "-t", "unix:" + sock});
      bool up = coretest::wait_until(
          [&] { return coretest::unix_listening(sock) || !proc.alive(); },
          20000, 25);
      if (up && proc.alive()) break;
      proc.kill9();
    }
    return proc.alive() && admin.login(sock, "admin", true, {});
  }
  std::optional<Bytes> call(const std::string &op, cbor_item_t *args = nullptr) { return admin.call(op, args); }

  bool create_identity(const std::string &name) {
    auto r = call("identity.create", Array({Text(name)}));
    if (!r) return false;
    uid = unhex(appclient::at(*r, "data.uid"));
    Bytes genesis = unhex(appclient::at(*r, "data.data"));
    pk = unhex(appclient::at(genesis, "signers.0.pubkey"));
    auto host = call("host.get");
    if (host) hid = unhex(appclient::at(*host, "data.hid"));
    return uid.size() == 32 && pk.size() == 32 && hid.size() == 32;
  }
  /* `other` as a contact whose host is reachable at its own port, or at `via` (a proxy's). */
  bool add_contact(const Node &other, uint16_t via = 0) {
    peerwire::Cbor doc;
    doc.map(4).text("uid").bytes(other.uid).text("name").text("other");
    doc.text("signers").array(1).map(1).text("pubkey").bytes(other.pk);
    doc.text("hosts").array(1).map(2).text("host_id").bytes(other.hid).text("transports").array(1).text(
        "vorn://127.0.0.1:" + std::to_string(via ? via : other.port));
    auto imported = call("identity.contact.import", Array({Blob(doc.b)}));
    auto added = call("identity.contact.add", Array({Blob(uid), Blob(other.uid)}));
    return imported && added && appclient::at(*added, "data") == "true";
  }
  /* `other` as a contact as its own export describes it: reachable where it says, a relay included. */
  bool add_exported_contact(Node &other) {
    auto exported = other.call("identity.export", Array({Blob(other.uid)}));
    if (!exported) return false;
    Bytes doc = cbordiag::raw_value(*exported, "data");
    auto imported = call("identity.contact.import", Array({Blob(doc)}));
    auto added = call("identity.contact.add", Array({Blob(uid), Blob(other.uid)}));
    return imported && added && appclient::at(*added, "data") == "true";
  }
  int running_connections() {
    auto r = call("connection.list");
    int n = 0;
    for (; r && appclient::at(*r, "data." + std::to_string(n)) != "<none>"; n++)
      if (appclient::at(*r, "data." + std::to_string(n) + ".protocolState") != q("vorn_running")) return -1;
    return n;
  }
  std::unique_ptr<App> app(const std::string &name, std::vector<std::string> protocols, bool admin_app = true) {
    auto a = std::make_unique<App>();
    if (!a->login(sock, name, admin_app, protocols)) return nullptr;
    return a;
  }
};

inline cbor_item_t *peer_map(const Bytes &luid, const Bytes &ruid, const Bytes &rhid, const Bytes &rsid,
                      const std::string &protocol = "chat") {
  return Map({{"luid", Blob(luid)}, {"ruid", Blob(ruid)}, {"rhid", Blob(rhid)}, {"rsid", Blob(rsid)},
              {"protocol", Text(protocol)}});
}

inline Bytes numbered(uint32_t n, size_t size) {
  Bytes b(size);
  for (size_t i = 0; i < size; i++) b[i] = (uint8_t)(n * 131 + i * 7 + (i >> 12));
  return b;
}

}  // namespace peerapps
