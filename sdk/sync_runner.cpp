// The sync runner's thread: peer events taken one at a time under the connection's lock,
// links and sessions per peer key, frames routed to the server or to a client, each peer's
// queued frames sent without waiting on any, and each settled link's "signals" stream read
// as it comes, its "document.changed" pulled; one look at the links' byte counts at a time,
// shared by every call to a peer that asks how its link is doing.
#include "sdk/sync_runner.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace vorn {

namespace {

// The longest the runner sleeps with nothing due: a start another thread notes as failed is never
// due sooner than this after it was noted, so it is taken on time without waking the runner.
constexpr auto IDLE_SLEEP_MOST = SYNC_RETRY_FIRST;
// How long a question to our own core may take; it answers at once unless it is stuck.
constexpr auto CORE_ANSWER_LIMIT = std::chrono::milliseconds(5000);

// Linux keeps 15 characters of a thread's name.
void name_this_thread(const std::string &name) { pthread_setname_np(pthread_self(), name.substr(0, 15).c_str()); }

// The remote host a peer key's service runs on, as the links per host are counted.
std::string host_key(const Peer &peer) {
  return hex_encode(peer.luid) + ">" + hex_encode(peer.ruid) + "@" + hex_encode(peer.rhid);
}

// The link's stream leaves the streams waiting to open, if it is there.
void drop_opening(SyncRunnerState &state, const std::string &key, const PeerLink &link) {
  if (link.watch && !link.watch_open) state.opening.erase({link.watch_due, key, link.watch->id()});
}

// The link leaves the state: its session closes, its waiting calls fail and its client takes no
// call any more.
void unlink(SyncRunnerState &state, std::map<std::string, PeerLink>::iterator at) {
  drop_opening(state, at->first, at->second);
  PeerLink link = std::move(at->second);
  state.links.erase(at);
  if (auto h = state.host_links.find(host_key(link.peer)); h != state.host_links.end() && --h->second == 0)
    state.host_links.erase(h);
  if (auto s = state.servers.find(link.app); s != state.servers.end()) rpc_server_close_session(s->second, link.session);
  rpc_client_close(*link.client);
  state.next_id = std::max(state.next_id, link.client->next_id.load());
}

bool has_text_key(const CborItem &map, std::string_view key) { return map.get(key) != nullptr; }

// The unsigned integer under the key, as the server reads ids.
std::optional<uint64_t> unsigned_at(const CborItem &map, std::string_view key) {
  const CborItem *v = map.get(key);
  if (v == nullptr || !v->is_integer() || v->as_integer() < 0 || v->as_integer() > static_cast<Int128>(UINT64_MAX))
    return std::nullopt;
  return static_cast<uint64_t>(v->as_integer());
}

// A request over its contact's limits is answered busy, its answer held like a request; none
// once her refusals waiting or her bytes reach their limit: she is then only read, and her
// requests dropped.
void answer_busy(SyncRunnerState &state, const Peer &peer, const std::string &contact, const CborItem &request) {
  const CborItem *op = request.get("op");
  const auto id = unsigned_at(request, "id");
  if (op == nullptr || !op->is_text() || !id) return;
  OutgoingFrame frame{peer, encode_envelope(build_error_reply(*id, CONTACT_BUSY_CODE, CONTACT_BUSY_TEXT)), {}, 0, {}};
  frame.held = ContactGates::admit_refusal(state.gates, contact, frame.data.size() + FRAME_HOLD_OVERHEAD);
  if (frame.held) (void)state.outgoing->push(std::move(frame));
}

// Opens the peer's "signals" stream on the link; its items are read as they arrive. A request
// that could not be sent failed to start.
void start_watcher(SyncRunnerState &state, const std::string &key, PeerLink &link,
                   const std::shared_ptr<SyncProtocol> &sync, std::chrono::steady_clock::time_point now) {
  drop_opening(state, key, link);
  link.watch.reset();
  link.watch_open = false;
  auto sub = rpc_subscribe(*link.client, "signals", CborItem::array());
  if (!sub) {
    note_start(*sync, key, link.client.get(), SyncStart::Watch, false);
    return;
  }
  link.watch_due = now + RPC_CALL_TIMEOUT;
  state.opening.emplace(link.watch_due, key, sub->id());
  link.watch.emplace(std::move(*sub));
}

// Takes what the link's stream holds now: the first item notes the start and pulls, each
// ["document.changed", ...] pulls. A stream that ended goes; one that never opened failed.
void watch_peer_signals(const std::string &key, PeerLink &link, const std::shared_ptr<SyncProtocol> &sync) {
  while (link.watch) {
    std::optional<CborItem> item = subscription_recv(*link.watch, std::chrono::steady_clock::time_point{});
    if (!item) {
      if (!subscription_ended(*link.watch)) return;
      if (!link.watch_open) note_start(*sync, key, link.client.get(), SyncStart::Watch, false);
      link.watch.reset();
      return;
    }
    if (!link.watch_open) {
      link.watch_open = true;
      note_start(*sync, key, link.client.get(), SyncStart::Watch, true);
      schedule_pull(sync, key);
      continue;
    }
    if (!item->is_array() || item->as_array().empty()) continue;
    const CborItem &name = item->as_array()[0];
    if (name.is_text() && name.as_text() == "document.changed") schedule_pull(sync, key);
  }
}

// The record of a link that went goes, and any start of it that was due.
void forget_peer(SyncProtocol &sync, const std::string &key) {
  std::lock_guard<std::mutex> l(sync.peers_mu);
  auto it = sync.peers.find(key);
  if (it == sync.peers.end()) return;
  drop_due_starts(sync, key, it->second);
  sync.peers.erase(it);
}

void on_peer_online(const std::shared_ptr<SyncProtocol> &sync, Bytes luid, std::shared_ptr<const PeerContext> context) {
  const std::string key = context->key;
  {
    std::lock_guard<std::mutex> l(sync->peers_mu);
    SyncPeer fresh;
    fresh.luid = std::move(luid);
    fresh.context = std::move(context);
    // The same peer back again keeps how far its discover got; its starts begin afresh.
    if (auto it = sync->peers.find(key); it != sync->peers.end()) {
      fresh.last_discover = it->second.last_discover;
      drop_due_starts(*sync, key, it->second);
    }
    sync->peers[key] = std::move(fresh);
  }
  schedule_pull(sync, key);
}

// A frame that cannot go: its line, and its request fails now, as its answer cannot come. The
// peer is noted, as a stream of its that waited to open has then failed.
void lost(const std::string &key, const OutgoingFrame &frame, const SdkError &why, std::vector<std::string> *lost_peers) {
  std::fprintf(stderr, "rpc_app: peer.send failed for %s: %s\n", key.c_str(), why.display().c_str());
  if (auto caller = frame.caller.lock()) rpc_client_fail_call(*caller, frame.call_id, why);
  if (lost_peers != nullptr && (lost_peers->empty() || lost_peers->back() != key)) lost_peers->push_back(key);
}

// A request whose caller has stopped waiting for it.
bool unwanted(const OutgoingFrame &frame) {
  auto caller = frame.caller.lock();
  return caller && !rpc_client_waiting(*caller, frame.call_id);
}

// The peer takes nothing: its frame on the way and every one waiting for it go.
void give_up(OutgoingQueue &queue, PeerSends &sends, PeerSends::iterator at, const SdkError &why,
             std::vector<std::string> *lost_peers) {
  const std::string key = at->first;
  lost(key, at->second.frame, why, lost_peers);
  sends.erase(at);
  for (const OutgoingFrame &f : queue.take_all(key)) lost(key, f, why, lost_peers);
}

using HostKey = std::tuple<Bytes, Bytes, Bytes>;  // luid, ruid, rhid
using HostBytesIn = std::map<HostKey, uint32_t>;

std::shared_ptr<const HostBytesIn> tally_bytes_in(const CborItem &links) {
  auto sums = std::make_shared<HostBytesIn>();
  for (const CborItem &c : links.as_array()) {
    const CborItem *l = c.get("luid"), *r = c.get("ruid"), *h = c.get("rhid"), *in = c.get("bytesIn");
    const auto is_bytes = [](const CborItem *v) { return v != nullptr && v->is_bytes(); };
    if (!is_bytes(l) || !is_bytes(r) || !is_bytes(h) || in == nullptr || !in->is_integer()) continue;
    (*sums)[HostKey{l->as_bytes(), r->as_bytes(), h->as_bytes()}] += static_cast<uint32_t>(static_cast<int64_t>(in->as_integer()));
  }
  return sums;
}

std::optional<uint32_t> bytes_in_of(const std::shared_ptr<const HostBytesIn> &sums, const HostKey &host) {
  if (!sums) return std::nullopt;
  auto it = sums->find(host);
  if (it == sums->end()) return std::nullopt;
  return it->second;
}

}  // namespace

struct LinkLooks {
  using Shot = rt::detail::Oneshot<int>;
  std::mutex mu;
  std::optional<std::chrono::steady_clock::time_point> taken;  // when the last look began
  std::shared_ptr<const HostBytesIn> sums;                     // what it saw; none if it failed
  bool looking = false;
  std::vector<std::shared_ptr<Shot>> waiting;  // askers waiting on the look on its way

  // The look on its way is over (`sums` none when it failed): its askers take what it saw.
  void finish(std::optional<std::chrono::steady_clock::time_point> began, std::shared_ptr<const HostBytesIn> seen) {
    std::vector<std::shared_ptr<Shot>> ring;
    {
      std::lock_guard<std::mutex> l(mu);
      taken = began;
      sums = std::move(seen);
      looking = false;
      ring.swap(waiting);
    }
    for (auto &shot : ring) shot->set(0);
  }
};

std::shared_ptr<LinkLooks> link_looks_new() { return std::make_shared<LinkLooks>(); }

namespace {

rt::Task<std::optional<uint32_t>> link_bytes_in(std::shared_ptr<LinkLooks> looks, std::weak_ptr<RpcClient> core,
                                                 HostKey host) {
  using Clock = std::chrono::steady_clock;
  std::shared_ptr<LinkLooks::Shot> shot;
  std::shared_ptr<const HostBytesIn> fresh;
  {
    std::lock_guard<std::mutex> l(looks->mu);
    if (looks->taken && Clock::now() - *looks->taken < LINK_LOOK_FRESH) {
      fresh = looks->sums;
      if (!fresh) fresh = std::make_shared<const HostBytesIn>();  // failed just now: not again
    } else if (looks->looking) {
      shot = std::make_shared<LinkLooks::Shot>();
      looks->waiting.push_back(shot);
    } else {
      looks->looking = true;
    }
  }
  if (fresh) co_return bytes_in_of(fresh, host);
  if (shot) {
    (void)co_await shot->wait(shot);
    std::shared_ptr<const HostBytesIn> seen;
    {
      std::lock_guard<std::mutex> l(looks->mu);
      seen = looks->sums;
    }
    co_return bytes_in_of(seen, host);
  }
  // This asker looks for everyone; its askers are told even when it is dropped on the way.
  struct Look {
    std::shared_ptr<LinkLooks> looks;
    bool over = false;
    ~Look() {
      if (!over) looks->finish(std::nullopt, nullptr);
    }
  } look{looks};
  const auto began = Clock::now();
  std::shared_ptr<const HostBytesIn> seen;
  if (std::shared_ptr<RpcClient> client = core.lock()) {
    auto reply = co_await call_within(client, "connection.list", CborItem::array(), CORE_ANSWER_LIMIT);
    if (reply && *reply && (*reply)->is_array()) seen = tally_bytes_in(**reply);
  }
  look.over = true;
  looks->finish(began, seen);
  co_return bytes_in_of(seen, host);
}

struct Taken {
  std::optional<PeerEvent> event;
  bool ended = false;  // no event will come any more
};

// When the runner has something to do next with nothing arriving: a link to settle, a stream out
// of time, a start to make again, a peer's send to offer again or to give up on; at most
// IDLE_SLEEP_MOST from now. Whatever arrives in between (an event, a frame to send, a send's
// answer) wakes it.
std::chrono::steady_clock::time_point next_runner_due(const SyncRunnerState &state, SyncProtocol &sync,
                                                      std::chrono::steady_clock::time_point now) {
  auto due = now + IDLE_SLEEP_MOST;
  if (!state.settling.empty()) due = std::min(due, state.settling.front().first + SYNC_LINK_SETTLE);
  if (!state.opening.empty()) due = std::min(due, std::get<0>(*state.opening.begin()));
  if (auto start = next_start_due(sync)) due = std::min(due, *start);
  for (const auto &[key, send] : state.sends)
    due = std::min(due, send.call ? send.tried + PEER_SEND_UNANSWERED : send.next_try);
  return due;
}

void sync_event_loop(std::shared_ptr<SharedApp> app, SyncRunnerState state, std::shared_ptr<SyncProtocol> sync,
                     std::shared_ptr<SessionPeers> sessions, SyncHooks hooks) {
  // Events wake the runner as they come; it does not look for them on a clock.
  // A failed hold is met at the loop's first take.
  (void)app->with([wake = state.outgoing->wake()](AppConnection &c) {
    c.set_event_notice([wake] { wake->notify(); });
    return true;
  });
  for (;;) {
    auto taken = app->with([](AppConnection &c) {
      Taken t{c.try_next_event(), false};
      if (!t.event) t.ended = c.events_ended();
      return t;
    });
    if (!taken) break;  // a holder failed: the connection is unusable
    if (taken->event) {
      handle_sync_event(state, *taken->event);
      after_sync_event(state, *taken->event, sync, *sessions, hooks);
    }
    const auto now = std::chrono::steady_clock::now();
    settle_links(state, sync, *sessions, hooks, now);
    read_peer_signals(state, sync, now);
    retry_failed_starts(state, sync, now);
    if (!flush_outgoing_frames(*state.outgoing, *app, state.sends, now, &state.signalled)) break;
    if (taken->ended) break;
    if (!taken->event && state.signalled.empty()) state.outgoing->wake()->wait_until(next_runner_due(state, *sync, now));
  }
  // Nothing is sent any more: every peer sink fails from here on.
  state.outgoing->close();
  state.sends.clear();
  for (const auto &[key, link] : state.links) forget_peer(*sync, key);
  {
    std::lock_guard<std::mutex> l(sessions->mu);
    sessions->peers.clear();
  }
}

}  // namespace

RpcServer server_for_name(SyncRunnerState &state, const std::string &app_name) {
  auto it = state.servers.find(app_name);
  if (it == state.servers.end()) it = state.servers.emplace(app_name, rpc_server_new()).first;
  return it->second;
}

void handle_sync_event(SyncRunnerState &state, const PeerEvent &event) {
  switch (event.kind) {
    case PeerEvent::Kind::Online: {
      const std::string key = peer_key(event.peer);
      if (auto old = state.links.find(key); old != state.links.end()) unlink(state, old);
      auto server = state.servers.find(event.peer.protocol);
      if (server == state.servers.end()) return;
      size_t &on_host = state.host_links[host_key(event.peer)];
      if (on_host >= SYNC_LINKS_PER_HOST) {
        sync_log("[sync] " + short_peer_key(key) + " not linked: its host holds " + std::to_string(on_host) + " links");
        return;
      }
      ++on_host;
      PeerLink link;
      link.app = event.peer.protocol;
      link.peer = event.peer;
      link.contact = contact_key(event.peer);
      link.client = std::make_shared<RpcClient>();
      link.client->sink = peer_session_sink(state.outgoing, event.peer, link.client);
      link.client->next_id = state.next_id;
      link.session = rpc_server_open_session(server->second);
      link.since = std::chrono::steady_clock::now();
      state.settling.emplace_back(link.since, key);
      state.links[key] = std::move(link);
      return;
    }
    case PeerEvent::Kind::Offline: {
      if (auto old = state.links.find(peer_key(event.peer)); old != state.links.end()) unlink(state, old);
      return;
    }
    case PeerEvent::Kind::Frame: route_peer_frame(state, event.peer, event.data); return;
    // After a reconnect the core reports every peer afresh: its Online events replace the links.
    case PeerEvent::Kind::Disconnected:
    case PeerEvent::Kind::Reconnected: return;
  }
}

void route_peer_frame(SyncRunnerState &state, const Peer &peer, const Bytes &data) {
  // A flood's frames come from one peer after another: its key is written once, not per frame.
  thread_local Peer last;
  thread_local std::string key;
  if (key.empty() || peer.luid != last.luid || peer.ruid != last.ruid || peer.rhid != last.rhid ||
      peer.rsid != last.rsid || peer.protocol != last.protocol) {
    peer_key_into(peer, key);
    last = peer;
  }
  auto link = state.links.find(key);
  if (link == state.links.end()) return;
  // A request of a contact at every limit would be dropped unanswered once decoded: a look at
  // its keys is enough, so that a flood of them costs this thread little more than reading it.
  if (state.gates->refusing_all(link->second.contact) && envelope_is_request(data)) return;
  auto item = decode_envelope(data);
  if (!item || !item->is_map() || item->as_map().empty()) return;
  // A request, or the end of a stream the peer opened here.
  if (has_text_key(*item, "op") || has_text_key(*item, "end")) {
    auto server = state.servers.find(link->second.app);
    if (server == state.servers.end()) return;
    const Peer &from = link->second.peer;
    // A cancel only frees what it names.
    if (unsigned_at(*item, "end")) {
      rpc_server_handle_message(server->second, *item, peer_session_sink(state.outgoing, from), link->second.session);
      return;
    }
    const std::string &contact = link->second.contact;
    auto hold = ContactGates::admit(state.gates, contact, data.size() + FRAME_HOLD_OVERHEAD);
    if (!hold) {
      answer_busy(state, from, contact, *item);
      return;
    }
    rpc_server_handle_message(server->second, *item, peer_request_sink(state.outgoing, from, std::move(hold)),
                              link->second.session);
    return;
  }
  for (const char *reply : {"ack", "err", "sig", "fin"})
    if (has_text_key(*item, reply)) {
      rpc_client_handle_incoming(*link->second.client, *item);
      // The runner reads the stream at its next pass.
      if (link->second.watch && unsigned_at(*item, reply) == link->second.watch->id())
        state.signalled.push_back(link->first);
      return;
    }
}

void after_sync_event(SyncRunnerState &, const PeerEvent &event, const std::shared_ptr<SyncProtocol> &sync,
                      SessionPeers &sessions, const SyncHooks &hooks) {
  if (event.kind != PeerEvent::Kind::Offline) return;
  const std::string key = peer_key(event.peer);
  forget_peer(*sync, key);
  {
    std::lock_guard<std::mutex> l(sessions.mu);
    std::erase_if(sessions.peers, [&](const auto &entry) { return peer_key(entry.second) == key; });
  }
  if (hooks.on_offline) hooks.on_offline(event.peer);
}

LinkBytesIn link_probe(const SyncRunnerState &state, const Peer &peer) {
  if (state.core.expired()) return {};
  return [looks = state.looks, core = state.core, host = HostKey{peer.luid, peer.ruid, peer.rhid}] {
    return link_bytes_in(looks, core, host);
  };
}

void settle_links(SyncRunnerState &state, const std::shared_ptr<SyncProtocol> &sync, SessionPeers &sessions,
                  const SyncHooks &hooks, std::chrono::steady_clock::time_point now) {
  while (!state.settling.empty() && now - state.settling.front().first >= SYNC_LINK_SETTLE) {
    const auto made = state.settling.front().first;
    const std::string key = std::move(state.settling.front().second);
    state.settling.pop_front();
    // A link dropped since, or made again later (it has an entry of its own), is passed over.
    auto link = state.links.find(key);
    if (link == state.links.end() || link->second.since != made || link->second.settled) continue;
    link->second.settled = true;
    const Peer &peer = link->second.peer;
    std::shared_ptr<RpcClient> client = link->second.client;
    on_peer_online(sync, peer.luid, peer_context_new(client, peer, link_probe(state, peer)));
    {
      std::lock_guard<std::mutex> l(sessions.mu);
      sessions.peers[link->second.session] = peer;
    }
    start_watcher(state, key, link->second, sync, now);
    if (hooks.on_online) hooks.on_online(peer, client);
  }
}

void retry_failed_starts(SyncRunnerState &state, const std::shared_ptr<SyncProtocol> &sync,
                         std::chrono::steady_clock::time_point now) {
  for (const DueStart &due : take_due_starts(*sync, now)) {
    // A link made again since has started afresh.
    auto link = state.links.find(due.key);
    if (link == state.links.end() || !link->second.settled || link->second.client.get() != due.client) continue;
    if (due.what == SyncStart::Pull) schedule_pull(sync, due.key);
    else start_watcher(state, due.key, link->second, sync, now);
  }
}

void read_peer_signals(SyncRunnerState &state, const std::shared_ptr<SyncProtocol> &sync,
                       std::chrono::steady_clock::time_point now) {
  std::vector<std::string> signalled;
  signalled.swap(state.signalled);
  for (const std::string &key : signalled) {
    auto link = state.links.find(key);
    if (link == state.links.end() || !link->second.watch) continue;
    const bool opening = !link->second.watch_open;
    const uint64_t id = link->second.watch->id();
    watch_peer_signals(key, link->second, sync);
    // Opened or failed: no longer waited for.
    if (opening && (!link->second.watch || link->second.watch_open))
      state.opening.erase({link->second.watch_due, key, id});
  }
  // Streams not yet open and out of time; one answered or refused since was read as signalled.
  while (!state.opening.empty() && std::get<0>(*state.opening.begin()) <= now) {
    auto [due, key, id] = std::move(state.opening.extract(state.opening.begin()).value());
    auto link = state.links.find(key);
    if (link == state.links.end() || !link->second.watch || link->second.watch->id() != id) continue;
    watch_peer_signals(key, link->second, sync);
    if (!link->second.watch || link->second.watch_open) continue;
    note_start(*sync, key, link->second.client.get(), SyncStart::Watch, false);
    link->second.watch.reset();
  }
}

bool flush_outgoing_frames(OutgoingQueue &queue, SharedApp &app, PeerSends &sends,
                           std::chrono::steady_clock::time_point now, std::vector<std::string> *lost_peers) {
  bool asked = false, poisoned = false;
  std::shared_ptr<RpcClient> core;
  // The client is taken under the connection's hold once a pass; the answers come by themselves.
  auto core_client = [&]() -> RpcClient * {
    if (!asked) {
      asked = true;
      auto c = app.with([](AppConnection &conn) { return conn.client_handle(); });
      if (!c) poisoned = true;
      else core = *c;
    }
    return core.get();
  };
  // A pass runs after every event: the keys are written over texts this thread keeps, both
  // parts in key order already, so that a pass copies no key into a new allocation.
  thread_local std::vector<std::string> keys;
  const size_t queued = queue.waiting_into(keys);
  size_t n = queued;
  for (const auto &[key, send] : sends) {
    if (n == keys.size()) keys.emplace_back();
    keys[n++].assign(key);
  }
  if (queued > 0 && n > queued)
    std::inplace_merge(keys.begin(), keys.begin() + static_cast<ptrdiff_t>(queued),
                       keys.begin() + static_cast<ptrdiff_t>(n));
  n = static_cast<size_t>(std::unique(keys.begin(), keys.begin() + static_cast<ptrdiff_t>(n)) - keys.begin());
  std::shared_ptr<RunnerWake> wake = queue.wake();
  for (size_t i = 0; i < n; ++i) {
    const std::string &key = keys[i];
    for (;;) {
      auto it = sends.find(key);
      if (it == sends.end()) {
        auto frame = queue.try_pop(key);
        if (!frame) break;
        if (unwanted(*frame)) continue;
        PeerSend fresh;
        fresh.args = peer_send_args(frame->peer, frame->data);
        fresh.frame = std::move(*frame);
        it = sends.emplace(key, std::move(fresh)).first;
      }
      PeerSend &s = it->second;
      if (s.call) {
        auto answer = s.call->take();
        if (!answer) {
          if (now - s.tried >= PEER_SEND_UNANSWERED)
            give_up(queue, sends, it, SdkError::timeout(std::chrono::duration_cast<std::chrono::milliseconds>(PEER_SEND_UNANSWERED)),
                    lost_peers);
          break;
        }
        s.call.reset();
        if (*answer) {
          sends.erase(it);
          continue;
        }
        SdkError why = std::move(*answer).error();
        if (why.kind() == SdkError::Kind::Remote && why.code() == 507) {
          if (!s.busy_since) s.busy_since = now;
          if (now - *s.busy_since >= PEER_SEND_PATIENCE - std::chrono::seconds(1)) {
            give_up(queue, sends, it, peer_send_gave_up(), lost_peers);
            break;
          }
          s.wait = std::clamp(s.wait * 2, PEER_SEND_RETRY_FIRST, PEER_SEND_RETRY_MOST);
          s.next_try = now + s.wait;
          break;
        }
        lost(key, s.frame, why, lost_peers);
        sends.erase(it);
        continue;
      }
      if (now < s.next_try) break;
      RpcClient *client = core_client();
      if (poisoned) return false;
      auto call = client != nullptr ? rpc_start_call(*client, "peer.send", s.args, [wake] { wake->notify(); })
                                    : Result<PendingCall, SdkError>(fail(SdkError::disconnected()));
      if (!call) {
        lost(key, s.frame, call.error(), lost_peers);
        sends.erase(it);
        continue;
      }
      s.call.emplace(std::move(*call));
      s.tried = now;
      break;
    }
  }
  return true;
}

SyncRunner sync_runner_start(std::shared_ptr<SharedApp> app, std::string app_name, DocumentStore store,
                             SyncHooks hooks) {
  auto sessions = std::make_shared<SessionPeers>();
  SyncRunnerState state;
  // Taken once: a task asking the core must not wait for the connection's hold.
  if (auto core = app->with([](AppConnection &c) { return c.client_handle(); })) state.core = *core;
  if (hooks.runtime == nullptr) hooks.runtime = &rt::Runtime::here();
  RpcServer server = server_for_name(state, app_name);
  auto sync = register_sync_methods(server, std::move(store), hooks, sessions);
  state.gates = sync->gates;
  std::promise<void> ended;
  std::shared_future<void> ended_future = ended.get_future().share();
  try {
    std::thread([app = std::move(app), state = std::move(state), sync, sessions, hooks, app_name,
                 ended = std::move(ended)]() mutable {
      name_this_thread(app_name + "-sync-events");
      // The state goes (links closed) before the last pulls are waited for.
      sync_event_loop(std::move(app), std::move(state), sync, std::move(sessions), std::move(hooks));
      wait_pulls_ended(*sync);
      ended.set_value();
    }).detach();
  } catch (const std::system_error &e) {
    std::fprintf(stderr, "spawn sync event loop: %s\n", e.what());
    std::abort();
  }
  return SyncRunner{std::move(sync), std::move(server), std::move(ended_future)};
}

SyncRunnerState::~SyncRunnerState() {
  for (auto &[key, link] : links) rpc_client_close(*link.client);
}

void sync_trigger_pull(const std::shared_ptr<SyncProtocol> &sync, const Bytes &luid) {
  std::vector<std::string> keys;
  {
    std::lock_guard<std::mutex> l(sync->peers_mu);
    for (const auto &[key, peer] : sync->peers)
      if (peer.luid == luid) keys.push_back(key);
  }
  for (auto &key : keys) schedule_pull(sync, std::move(key));
}

}  // namespace vorn
