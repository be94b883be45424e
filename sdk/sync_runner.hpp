// The sync runner: one thread per app name that links the core's peers of that protocol to
// the app's server and to clients of their own, routes their frames and sends what is queued.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "sdk/signing.hpp"
#include "sdk/sync.hpp"
#include "sdk/sync_protocol.hpp"

namespace vorn {

// One online peer linked to the app's server.
struct PeerLink {
  std::string app;  // the server it is linked to: the peer's protocol
  Peer peer;
  std::shared_ptr<RpcClient> client;  // writes through a peer sink towards the peer
  uint64_t session = 0;               // its session on that server
};

// Owned by the runner's thread once started.
struct SyncRunnerState {
  std::shared_ptr<OutgoingQueue> outgoing = std::make_shared<OutgoingQueue>();
  std::map<std::string, RpcServer> servers;  // by app name
  std::map<std::string, PeerLink> links;     // by peer key
};

// The server of the app name, made on first use.
RpcServer server_for_name(SyncRunnerState &state, const std::string &app_name);

struct SyncRunner {
  std::shared_ptr<SyncProtocol> sync;
  RpcServer server;  // every linked peer holds one open "signals" request on it
};

// Builds the protocol with the built-in methods on the app's server and starts the runner's
// detached thread ("<app>-sync-" cut to 15 characters). Fatal when the thread cannot start.
SyncRunner sync_runner_start(std::shared_ptr<SharedApp> app, std::string app_name, DocumentStore store,
                             SyncHooks hooks);

// Pulls again from every linked peer of the local identity `luid`. Any thread.
void sync_trigger_pull(const std::shared_ptr<SyncProtocol> &sync, const Bytes &luid);

// ---- the runner's thread's own steps, exposed for tests ----

// Links at Online (replacing an older link of the key), unlinks at Offline, routes a Frame.
void handle_sync_event(SyncRunnerState &state, const PeerEvent &event);
// A frame of a linked peer: a request to the app's server on the link's session, a reply to
// the link's client; anything else is dropped unread.
void route_peer_frame(SyncRunnerState &state, const Peer &peer, const Bytes &data);
// What follows an event once the links are up to date: records, sessions, watchers, hooks.
void after_sync_event(SyncRunnerState &state, const PeerEvent &event, const std::shared_ptr<SyncProtocol> &sync,
                      SessionPeers &sessions, const SyncHooks &hooks);
// Sends every queued frame, each under its own hold of the connection. After a frame to a
// peer gives up with 507 (its buffer stayed full), the frames still queued for that peer are
// dropped at once, each with its line, so one stuck peer holds nobody for long.
void flush_outgoing_frames(OutgoingQueue &queue, SharedApp &app);

}  // namespace vorn
