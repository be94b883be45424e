// A scripted core for sync runners: it reports peers online, acks every "peer.send", keeps the
// requests sent to each peer and answers their "document.discover" with nothing new (and, when
// asked to, their "signals" with its first item).
#pragma once

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "sdk/peer.hpp"
#include "sdk/sync_protocol.hpp"
#include "sdk/tests/support/fake_core.hpp"

namespace vorn::test {

inline CborItem peer_value(const Peer &p) {
  CborMap m;
  for (const auto &[k, v] : {std::pair{"luid", p.luid}, {"ruid", p.ruid}, {"rhid", p.rhid}, {"rsid", p.rsid}})
    m.push_back({CborItem::text(k), CborItem::bytes(v)});
  m.push_back({CborItem::text("protocol"), CborItem::text(p.protocol)});
  m.push_back({CborItem::text("online"), CborItem::boolean(p.online)});
  return CborItem::map(std::move(m));
}

class ScriptedPeers {
 public:
  // With `open_signals` each peer answers a "signals" request with its first item, ["ok"].
  explicit ScriptedPeers(std::vector<Peer> peers, bool open_signals = false)
      : peers_(std::move(peers)), open_signals_(open_signals) {
    core_.run([this](FakeCore &f) {
      if (!f.accept_login()) return;
      for (const Peer &p : peers_) f.send(cbor_text_map({{"type", CborItem::text("peer")}, {"peer", peer_value(p)}}));
      while (!stop_) {
        auto req = f.read_message(50);
        if (!req) continue;
        const auto id = static_cast<uint64_t>(request_id(*req));
        f.send(cbor_text_map({{"ack", CborItem::integer(id)}, {"data", CborItem::boolean(true)}}));
        const CborArray &args = req->get("args")->as_array();
        auto inner = decode_envelope(args[1].as_bytes());
        if (!inner || !inner->get("op")) continue;
        const Bytes rsid = args[0].get("rsid")->as_bytes();
        const std::string op = inner->get("op")->as_text();
        {
          std::lock_guard<std::mutex> l(mu_);
          sent_.emplace_back(op, rsid.at(0));
        }
        const bool opens = op == "signals" && open_signals_;
        if (op != "document.discover" && !opens) continue;
        for (const Peer &p : peers_) {
          if (p.rsid != rsid) continue;
          const CborItem reply =
              opens ? cbor_text_map({{"sig", *inner->get("id")}, {"data", CborItem::array({CborItem::text("ok")})}})
                    : cbor_text_map({{"ack", *inner->get("id")}, {"data", CborItem::array()}});
          f.send(cbor_text_map({{"type", CborItem::text("frame")},
                                {"peer", peer_value(p)},
                                {"data", CborItem::bytes(encode_envelope(reply))}}));
        }
      }
    });
  }
  ~ScriptedPeers() { stop(); }

  int app_fd() const { return core_.app_fd(); }

  // Requests of `op` sent to the peer whose service id starts with `service` (0: to any).
  long count(const std::string &op, uint8_t service = 0) {
    std::lock_guard<std::mutex> l(mu_);
    return std::count_if(sent_.begin(), sent_.end(),
                         [&](const auto &s) { return s.first == op && (service == 0 || s.second == service); });
  }

  // The core goes away: the app's reader reads the end of its stream.
  void stop() {
    stop_ = true;
    core_.join();
    core_.hang_up();
  }

 private:
  std::vector<Peer> peers_;
  bool open_signals_ = false;
  FakeCore core_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::pair<std::string, uint8_t>> sent_;
};

}  // namespace vorn::test
