// The sync runner: one thread per app name that links the core's peers of that protocol to
// the app's server and to clients of their own, routes their frames and sends what is queued.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "sdk/signing.hpp"
#include "sdk/sync.hpp"
#include "sdk/sync_protocol.hpp"

namespace vorn {

// Links one remote host may hold at once, over all its services of the app's protocol: a host
// runs one service of a name, and a peer that announces more spends only its own room.
inline constexpr size_t SYNC_LINKS_PER_HOST = 8;
// How long a link stays before it is pulled and watched: a service announced and withdrawn
// within it costs no request to the peer.
inline constexpr std::chrono::milliseconds SYNC_LINK_SETTLE{100};

// One online peer linked to the app's server.
struct PeerLink {
  std::string app;  // the server it is linked to: the peer's protocol
  Peer peer;
  std::string contact;                // contact_key of the peer
  std::shared_ptr<RpcClient> client;  // writes through a peer sink towards the peer
  uint64_t session = 0;               // its session on that server
  std::chrono::steady_clock::time_point since;  // when it was made
  bool settled = false;                         // pulled, watched and told to the hooks
  // The peer's "signals" stream, read on the runner's thread as its items arrive (a thread per
  // link once made a contact's links cost a thread each, kept while they waited); none before
  // the link settles, after a failed start and once the stream has ended.
  std::optional<Subscription> watch;
  bool watch_open = false;  // its first item has come
  std::chrono::steady_clock::time_point watch_due;  // by when that first item must come
};

// How long a peer whose sends the core answers 507 (its buffer towards the peer full) is set
// aside before its frame is offered again: doubling from the first to the most.
inline constexpr std::chrono::milliseconds PEER_SEND_RETRY_FIRST{30};
inline constexpr std::chrono::milliseconds PEER_SEND_RETRY_MOST{480};
// The core keeps a send unanswered while the peer's buffer drains (the frame is on its way
// then), or while it takes none of our requests; past this the frame counts as lost.
inline constexpr std::chrono::milliseconds PEER_SEND_UNANSWERED = PEER_SEND_PATIENCE;

// The frame a peer's sending is at, taken out of its queue: one at a time per peer, in order.
struct PeerSend {
  OutgoingFrame frame;
  CborItem args;                    // its "peer.send" request, built once for every try
  std::optional<PendingCall> call;  // the try the core has not answered yet
  std::chrono::steady_clock::time_point tried;                      // when that try went
  std::optional<std::chrono::steady_clock::time_point> busy_since;  // its first 507
  std::chrono::steady_clock::time_point next_try;                   // set aside until
  std::chrono::milliseconds wait{0};
};
using PeerSends = std::map<std::string, PeerSend>;  // by peer key

// How long one look at the core's links answers every call that asks how its link is doing:
// calls waiting at once on hundreds of silent services then ask the core once, not each.
inline constexpr std::chrono::seconds LINK_LOOK_FRESH{1};

// The last look at the links' byte counts and the one on its way, shared by a runner's peers.
struct LinkLooks;
std::shared_ptr<LinkLooks> link_looks_new();

// Owned by the runner's thread once started. Dropping it closes every link's client.
struct SyncRunnerState {
  SyncRunnerState() = default;
  SyncRunnerState(SyncRunnerState &&) = default;
  SyncRunnerState &operator=(SyncRunnerState &&) = delete;
  ~SyncRunnerState();

  std::shared_ptr<OutgoingQueue> outgoing = std::make_shared<OutgoingQueue>();
  std::map<std::string, RpcServer> servers;  // by app name
  std::map<std::string, PeerLink> links;     // by peer key
  std::map<std::string, size_t> host_links;  // links per remote host (luid, ruid, rhid)
  // When each link was made and its key, oldest first, until it settles or goes.
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> settling;
  // The request id a new client starts from: past every id a dropped client used, so a late
  // reply to a call of a dropped link is never taken for the answer to a new call.
  uint64_t next_id = 1;
  // Links whose stream got a frame, or whose frames the core failed, since the runner last read them.
  std::vector<std::string> signalled;
  // Streams started and not yet open, soonest due first: the time their first item is due by,
  // their link's key and their request id. Each is read when signalled, and from here only
  // once its time is up; it leaves as its stream opens or fails, or its link goes.
  std::set<std::tuple<std::chrono::steady_clock::time_point, std::string, uint64_t>> opening;
  // What each contact's requests hold here; the sync methods' own gates once the runner runs.
  std::shared_ptr<ContactGates> gates = std::make_shared<ContactGates>();
  PeerSends sends;                    // peers with a frame on its way
  // The client of the connection the runner sends through, for telling whether a reply still
  // arrives on a peer's link; none in tests that drive the steps by hand.
  std::weak_ptr<RpcClient> core;
  std::shared_ptr<LinkLooks> looks = link_looks_new();
};

// The server of the app name, made on first use.
RpcServer server_for_name(SyncRunnerState &state, const std::string &app_name);

struct SyncRunner {
  std::shared_ptr<SyncProtocol> sync;
  RpcServer server;  // every linked peer holds one open "signals" request on it
  // Ready once the runner has ended: its links closed and no pull left.
  std::shared_future<void> ended;
};

// Builds the protocol with the built-in methods on the app's server and starts the runner's
// detached thread ("<app>-sync-" cut to 15 characters). Fatal when the thread cannot start.
// The runner ends when no event can come any more (the connection's reader has ended) or the
// connection's mutex has failed.
SyncRunner sync_runner_start(std::shared_ptr<SharedApp> app, std::string app_name, DocumentStore store,
                             SyncHooks hooks);

// Pulls again from every linked peer of the local identity `luid`. Any thread.
void sync_trigger_pull(const std::shared_ptr<SyncProtocol> &sync, const Bytes &luid);

// ---- the runner's thread's own steps, exposed for tests ----

// What tells a call to the peer that its reply still arrives: the bytes its host's links take
// in, from a look at the core's links no older than LINK_LOOK_FRESH, or the one on its way.
// Empty without a core.
LinkBytesIn link_probe(const SyncRunnerState &state, const Peer &peer);
// Links at Online (replacing an older link of the key), unlinks at Offline, routes a Frame.
void handle_sync_event(SyncRunnerState &state, const PeerEvent &event);
// A frame of a linked peer: a request or a stream's end to the app's server on the link's
// session, a reply to the link's client; anything else is dropped unread. A request over its
// contact's limits (ContactGates) is answered busy at once, or dropped once even that answer
// would pass her byte limit.
void route_peer_frame(SyncRunnerState &state, const Peer &peer, const Bytes &data);
// What follows an event once the links are up to date: an Offline's records, sessions and hook.
void after_sync_event(SyncRunnerState &state, const PeerEvent &event, const std::shared_ptr<SyncProtocol> &sync,
                      SessionPeers &sessions, const SyncHooks &hooks);
// Links still up SYNC_LINK_SETTLE after they were made, as of `now`: their records, sessions,
// pulls, watchers and hooks.
void settle_links(SyncRunnerState &state, const std::shared_ptr<SyncProtocol> &sync, SessionPeers &sessions,
                  const SyncHooks &hooks, std::chrono::steady_clock::time_point now);
// Reads the links' "signals" streams: each "document.changed", and the first item of each (what
// the peer changed before the stream was open was told to no one), pulls again. A stream whose
// first item has not come by RPC_CALL_TIMEOUT after it started, or that the core refused, failed
// to start. A stream the peer ends is not opened again.
void read_peer_signals(SyncRunnerState &state, const std::shared_ptr<SyncProtocol> &sync,
                       std::chrono::steady_clock::time_point now);
// Starts again what failed to start on a settled link (its pull pass, its signals stream) once
// the wait is over by `now`.
void retry_failed_starts(SyncRunnerState &state, const std::shared_ptr<SyncProtocol> &sync,
                         std::chrono::steady_clock::time_point now);
// One step of sending, never waiting: each peer's answered frame makes way for its next, each
// peer not set aside offers its next frame to the core, and none waits for another. A peer whose
// sends the core answers 507 is set aside and offered again later; a frame answered 507 for
// PEER_SEND_PATIENCE, or whose send the core keeps unanswered for PEER_SEND_UNANSWERED (parked
// behind the peer's full buffer), gives up, and with it every frame then waiting for that peer,
// each with its line; a request among them fails at once, and its peer's key is added to
// `lost_peers` when given. A request whose caller stopped waiting is not
// sent. False when the connection's mutex has failed.
bool flush_outgoing_frames(OutgoingQueue &queue, SharedApp &app, PeerSends &sends,
                           std::chrono::steady_clock::time_point now, std::vector<std::string> *lost_peers = nullptr);

}  // namespace vorn
