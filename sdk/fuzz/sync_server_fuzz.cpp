// Fuzz target for what peers send a backend's sync: links made and dropped, frames of requests,
// cancels and answers routed to the sync server and to the links' clients, the items of their
// "signals" streams, and local changes told to them; once every link is gone nothing they sent
// is held any more.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "document-store/model/cbor.hpp"
#include "document-store/persistence/sqlite.hpp"
#include "sdk/sync_runner.hpp"

using namespace vorn;

namespace {

constexpr int kPeers = 3;

// Two links of one contact and one of another; the third speaks the sync's protocol too.
Peer peer_of(int n) {
  Peer p;
  p.luid = Bytes(32, 0x11);
  p.ruid = Bytes(32, n < 2 ? 0x22 : 0x33);
  p.rhid = Bytes(32, static_cast<uint8_t>(0x40 + n));
  p.rsid = Bytes(32, static_cast<uint8_t>(0x50 + n));
  p.protocol = "dashboard";
  p.online = true;
  return p;
}

// One store for every input, and the protocol whose methods serve it.
struct Server {
  std::string dir;
  std::optional<DocumentStore> store;
  std::shared_ptr<SessionPeers> sessions = std::make_shared<SessionPeers>();
  RpcServer server = rpc_server_new();
  std::shared_ptr<SyncProtocol> sync;

  Server() {
    char tmpl[] = "/dev/shm/vorn-sync-server-fuzz-XXXXXX";
    if (!mkdtemp(tmpl)) abort();
    dir = tmpl;
    auto opened = rt::block_on(SqlitePersistence::open(dir + "/ds.db"));
    if (!opened) abort();
    store.emplace(DocumentStore::create(*opened));
    sync = register_sync_methods(server, *store, SyncHooks{}, sessions);
  }
  ~Server() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

PeerEvent event(PeerEvent::Kind kind, const Peer &peer, Bytes data = {}) {
  PeerEvent e;
  e.kind = kind;
  e.peer = peer;
  e.data = std::move(data);
  return e;
}

void apply(SyncRunnerState &state, Server &s, const PeerEvent &e) {
  handle_sync_event(state, e);
  after_sync_event(state, e, s.sync, *s.sessions, SyncHooks{});
}

// Frames the runner would send are taken and dropped, as a core that took them would.
void drain(SyncRunnerState &state) {
  while (state.outgoing->try_pop()) {
  }
}

// Until no method task of either contact runs or waits, or a second has passed.
void settle_tasks(Server &s) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (int n : {0, 2})
    while (s.sync->gates->running(contact_key(peer_of(n))) > 0 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
}

// An integer picks a step and a peer (linking, unlinking, settling, reading the links' streams and
// sending, waiting for the method tasks, a local change, a peer of another protocol, starts made
// again); a byte string is a frame of peer 0 as it came; an array
// [n, item] a frame of peer n holding the item; any other item a frame of peer 0 holding it.
void step(SyncRunnerState &state, Server &s, const CborItem &item, std::chrono::steady_clock::time_point &now) {
  if (item.is_integer()) {
    const auto n = static_cast<uint64_t>(item.as_integer() < 0 ? -item.as_integer() : item.as_integer());
    const Peer p = peer_of(static_cast<int>((n / 8) % kPeers));
    switch (n % 8) {
      case 0: apply(state, s, event(PeerEvent::Kind::Online, p)); return;
      case 1: apply(state, s, event(PeerEvent::Kind::Offline, p)); return;
      case 2:
        now += std::chrono::seconds(1);
        settle_links(state, s.sync, *s.sessions, SyncHooks{}, now);
        return;
      case 3:
        read_peer_signals(state, s.sync, now);
        drain(state);
        return;
      case 4: settle_tasks(s); return;
      case 5: rpc_server_emit(s.server, "signals", CborItem::array({CborItem::text("document.changed")})); return;
      case 6: {
        Peer other = p;
        other.protocol = "elsewhere";
        apply(state, s, event(PeerEvent::Kind::Online, other));
        return;
      }
      default:
        now += std::chrono::seconds(60);
        retry_failed_starts(state, s.sync, now);
        return;
    }
  }
  if (item.is_bytes()) {
    route_peer_frame(state, peer_of(0), item.as_bytes());
    return;
  }
  if (item.is_array() && item.as_array().size() == 2 && item.as_array()[0].is_integer()) {
    const auto n = static_cast<int>((item.as_array()[0].as_integer() % kPeers + kPeers) % kPeers);
    apply(state, s, event(PeerEvent::Kind::Frame, peer_of(n), encode_envelope(item.as_array()[1])));
    return;
  }
  apply(state, s, event(PeerEvent::Kind::Frame, peer_of(0), encode_envelope(item)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static Server s;
  SyncRunnerState state;
  state.servers.emplace("dashboard", s.server);
  state.gates = s.sync->gates;
  auto now = std::chrono::steady_clock::now();
  ByteView rest(data, size);
  for (int steps = 0; steps < 256 && !rest.empty(); steps++) {
    auto next = decode_cbor_prefix(rest, MAX_DECODE_DEPTH);
    if (!next) break;
    step(state, s, next->item, now);
    rest = rest.subspan(next->used);
  }
  for (int n = 0; n < kPeers; n++) apply(state, s, event(PeerEvent::Kind::Offline, peer_of(n)));
  drain(state);
  // With every link gone, what the contacts' requests held goes once their tasks end.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (int n : {0, 2}) {
    const std::string contact = contact_key(peer_of(n));
    while (s.sync->gates->held(contact) > 0 || s.sync->gates->held_bytes(contact) > 0) {
      if (std::chrono::steady_clock::now() > end) abort();
      drain(state);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  return 0;
}
