// The sync runner: which peers are linked, where each arriving frame goes, what an Online or
// Offline leaves behind, the loop over a scripted core, and frames to a peer whose buffer
// stays full.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include <unistd.h>

#include "document-store/engine/tests/support/store_fixture.hpp"
#include "sdk/sync_runner.hpp"
#include "sdk/tests/support/fake_core.hpp"
#include "sdk/tests/support/rpc_test_util.hpp"
#include "sdk/tests/support/scripted_peers.hpp"
#include "sdk/tests/support/sync_peers.hpp"

namespace sync_runner_test {

using namespace vorn;
using namespace vorn::testing;

namespace {

Peer peer_of(uint8_t service, std::string protocol = "dashboard") {
  return Peer{Bytes(32, 0x1a), Bytes(32, 0xb2), Bytes(32, 0x7c), Bytes(32, service), std::move(protocol), true};
}

PeerEvent event(PeerEvent::Kind kind, Peer peer, Bytes data = {}) { return PeerEvent{kind, std::move(peer), std::move(data)}; }

Bytes enc(const CborItem &item) { return encode_cbor(item); }

// A runner state with the app's server, whose "probe" handler counts the requests it gets.
struct Routing : ::testing::Test {
  SyncRunnerState state;
  RpcServer server = server_for_name(state, "dashboard");
  std::atomic<int> probes{0};
  void SetUp() override {
    rpc_server_register(server, "probe", [this](Request, RequestContext ctx) {
      ++probes;
      respond_ok(ctx, CborItem::text("pong"));
    });
    rpc_server_register(server, "signals", handle_signals);
  }
  // Every queued frame as "<service byte> <map>" texts.
  std::vector<CborItem> sent_to(const Peer &p) {
    std::vector<CborItem> out;
    while (auto f = state.outgoing->try_pop()) {
      EXPECT_EQ(peer_key(f->peer), peer_key(p));
      auto m = decode_envelope(f->data);
      if (m) out.push_back(*m);
    }
    return out;
  }
};

}  // namespace

TEST_F(Routing, ArrivingFramesReachTheServerOrTheClientOrNothing) {
  const Peer linked = peer_of(1), stranger = peer_of(2), other_app = peer_of(3, "chat");
  handle_sync_event(state, event(PeerEvent::Kind::Online, linked));
  handle_sync_event(state, event(PeerEvent::Kind::Online, other_app));
  ASSERT_EQ(state.links.size(), 1u) << "a peer of another protocol is not linked";

  const CborItem probe = M({{"op", T("probe")}, {"args", A({})}, {"id", I(1)}});
  Bytes two_maps = enc(probe);
  const Bytes second = enc(M({{"op", T("probe")}, {"args", A({})}, {"id", I(2)}}));
  two_maps.insert(two_maps.end(), second.begin(), second.end());
  Bytes cut = enc(probe);
  cut.resize(cut.size() - 3);
  struct Case {
    const char *name;
    Peer from;
    Bytes data;
    int probes;                // requests the server got
    std::string reply;         // the first reply queued to the sender, "" for none
  } cases[] = {
      {"request", linked, enc(probe), 1, "ack 1"},
      {"valid request from an unlinked key", stranger, enc(probe), 0, ""},
      {"request from another app's peer", other_app, enc(probe), 0, ""},
      {"op and ack: a request", linked, enc(M({{"op", T("probe")}, {"ack", I(9)}, {"id", I(3)}})), 1, "ack 3"},
      {"op not text", linked, enc(M({{"op", I(5)}, {"id", I(1)}})), 0, "err 1 400 Invalid message format"},
      {"cancel of nothing open", linked, enc(M({{"end", I(3)}})), 0, ""},
      {"stream request", linked, enc(M({{"op", T("signals")}, {"args", A({})}, {"id", I(4)}})), 0, "sig 4"},
      // A watch given up ends on the server too, or each one tried again would stay open there.
      {"cancel of an open stream", linked, enc(M({{"end", I(4)}})), 0, "fin 4"},
      {"cancel from an unlinked key", stranger, enc(M({{"end", I(4)}})), 0, ""},
      {"byte-string op", linked, enc(CborItem::map({{CborItem::bytes(Bytes{'o', 'p'}), T("probe")}})), 0, ""},
      {"array", linked, enc(A({T("probe")})), 0, ""},
      {"text", linked, enc(T("probe")), 0, ""},
      {"empty map", linked, enc(M({})), 0, ""},
      {"cut item", linked, cut, 0, ""},
      {"two maps: the first only", linked, two_maps, 1, "ack 1"},
  };
  for (const auto &c : cases) {
    probes = 0;
    route_peer_frame(state, c.from, c.data);
    EXPECT_EQ(probes, c.probes) << c.name;
    std::string reply;
    auto queued = sent_to(linked);
    if (!queued.empty()) {
      const CborItem &m = queued[0];
      for (const char *kind : {"ack", "sig", "fin"})
        if (const CborItem *id = m.get(kind)) reply = std::string(kind) + " " + int128_to_string(id->as_integer());
      if (const CborItem *id = m.get("err"))
        reply = "err " + int128_to_string(id->as_integer()) + " " +
                int128_to_string(m.get("data")->get("code")->as_integer()) + " " +
                m.get("data")->get("msg")->as_text();
    }
    EXPECT_EQ(reply, c.reply) << c.name;
    EXPECT_LE(queued.size(), 1u) << c.name;
  }
}

namespace {

// A runner state with a real store's protocol behind the app's server, as the runner starts it.
struct Linking : ::testing::Test {
  SyncSide side{0x11, id_bytes(0xa1), id_bytes(0x1a)};
  SyncRunnerState state;
  std::shared_ptr<SessionPeers> sessions = std::make_shared<SessionPeers>();
  std::shared_ptr<SyncProtocol> sync;
  std::vector<std::string> offline_hooks;
  SyncHooks hooks;
  void SetUp() override {
    hooks.on_offline = [this](const Peer &p) { offline_hooks.push_back(peer_key(p)); };
    sync = register_sync_methods(server_for_name(state, "dashboard"), *side.store, hooks, sessions);
  }
  // Pulls still waiting on a link's client end before the next test starts.
  void TearDown() override {
    {
      std::lock_guard<std::mutex> l(sync->peers_mu);
      sync->peers.clear();
    }
    for (auto &[key, link] : state.links) rpc_client_close(*link.client);
    wait_pulls_ended(*sync);
  }
  // An event, and the links it made settled at once.
  void apply(const PeerEvent &e) {
    handle_sync_event(state, e);
    after_sync_event(state, e, sync, *sessions, hooks);
    settle_links(state, sync, *sessions, hooks, std::chrono::steady_clock::now() + SYNC_LINK_SETTLE);
  }
  // The requests queued so far, in order: (op, id).
  std::vector<std::pair<std::string, uint64_t>> requested() {
    std::vector<std::pair<std::string, uint64_t>> out;
    while (auto f = state.outgoing->try_pop()) {
      auto m = decode_envelope(f->data);
      if (m && m->get("op")) out.emplace_back(m->get("op")->as_text(), static_cast<uint64_t>(m->get("id")->as_integer()));
    }
    return out;
  }
};

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  for (const auto end = std::chrono::steady_clock::now() + limit; !pred() && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return pred();
}

}  // namespace

TEST_F(Linking, ASecondOnlineReplacesTheLinkAndKeepsBothSessionsUntilOffline) {
  const Peer p = peer_of(1);
  const std::string key = peer_key(p);
  apply(event(PeerEvent::Kind::Online, p));
  auto first = state.links.at(key).client;
  std::vector<std::pair<std::string, uint64_t>> before;  // what the first client asked
  auto count = [](const auto &reqs, const std::string &op) {
    return std::count_if(reqs.begin(), reqs.end(), [&](const auto &r) { return r.first == op; });
  };
  // A call waiting on the first client: its request is queued once it waits.
  std::thread waiting([&] { EXPECT_EQ(rpc_call(*first, "probe", CborItem::array()).error().kind(), SdkError::Kind::Disconnected); });
  ASSERT_TRUE(eventually([&] {
    for (auto &r : requested()) before.push_back(r);
    return count(before, "probe") == 1 && count(before, "document.discover") == 1 && count(before, "signals") == 1;
  }));
  {
    std::lock_guard<std::mutex> l(sync->peers_mu);
    sync->peers[key].last_discover = 42;
  }
  apply(event(PeerEvent::Kind::Online, p));
  waiting.join();
  EXPECT_NE(state.links.at(key).client, first);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(rpc_call(*first, "probe", CborItem::array()).error().kind(), SdkError::Kind::Disconnected)
      << "a dropped link's client takes no new call";
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  {
    std::lock_guard<std::mutex> l(sync->peers_mu);
    EXPECT_EQ(sync->peers.at(key).last_discover, 42u);
    EXPECT_EQ(sync->peers.at(key).context->client, state.links.at(key).client);
  }
  EXPECT_EQ(sessions->peers.size(), 2u);
  // The second Online pulls and watches again on the new client, with ids the first never
  // used, so the peer's late answers to the first client cannot settle the new calls.
  std::vector<std::pair<std::string, uint64_t>> after;
  EXPECT_TRUE(eventually([&] {
    for (auto &r : requested()) after.push_back(r);
    return count(after, "document.discover") == 1 && count(after, "signals") == 1;
  }));
  for (const auto &[op, id] : after)
    for (const auto &[old_op, old_id] : before) EXPECT_NE(id, old_id) << op << " reuses the id of " << old_op;

  apply(event(PeerEvent::Kind::Offline, p));
  EXPECT_TRUE(state.links.empty());
  EXPECT_TRUE(sessions->peers.empty());
  EXPECT_TRUE(sync->peers.empty());
  EXPECT_EQ(offline_hooks, (std::vector<std::string>{key}));

  // An Offline of a key never linked changes nothing but is still told.
  apply(event(PeerEvent::Kind::Offline, peer_of(9)));
  EXPECT_EQ(offline_hooks.size(), 2u);
}

// A host announcing service after service: it holds at most SYNC_LINKS_PER_HOST links, another
// host is linked beside it, and services withdrawn before their links settle leave nothing:
// no request to the peer, no pull record, session, watcher or count.
TEST_F(Linking, AHostsFloodOfServicesHoldsABoundedNumberOfLinksAndWithdrawnOnesLeaveNothing) {
  EXPECT_EQ(SYNC_LINKS_PER_HOST, 8u) << "the services of one host a contact may have linked";
  auto unsettled = [&](const PeerEvent &e) {
    handle_sync_event(state, e);
    after_sync_event(state, e, sync, *sessions, hooks);
  };
  const auto made = std::chrono::steady_clock::now();
  for (int i = 0; i < 3 * static_cast<int>(SYNC_LINKS_PER_HOST); i++)
    unsettled(event(PeerEvent::Kind::Online, peer_of(static_cast<uint8_t>(i))));
  EXPECT_EQ(state.links.size(), SYNC_LINKS_PER_HOST);
  Peer other_host = peer_of(1);
  other_host.rhid = Bytes(32, 0x7d);
  handle_sync_event(state, event(PeerEvent::Kind::Online, other_host));
  EXPECT_EQ(state.links.count(peer_key(other_host)), 1u) << "another host's room is its own";

  for (int i = 0; i < 3 * static_cast<int>(SYNC_LINKS_PER_HOST); i++)
    unsettled(event(PeerEvent::Kind::Offline, peer_of(static_cast<uint8_t>(i))));
  unsettled(event(PeerEvent::Kind::Offline, other_host));
  settle_links(state, sync, *sessions, hooks, made + 2 * SYNC_LINK_SETTLE);
  EXPECT_TRUE(state.links.empty());
  EXPECT_TRUE(state.host_links.empty());
  EXPECT_TRUE(state.settling.empty());
  EXPECT_TRUE(state.opening.empty());
  EXPECT_TRUE(sessions->peers.empty());
  EXPECT_TRUE(sync->peers.empty());
  EXPECT_EQ(requested(), (std::vector<std::pair<std::string, uint64_t>>{}));

  // Room freed is room again: the next service of the host links and, once settled, is pulled.
  apply(event(PeerEvent::Kind::Online, peer_of(200)));
  EXPECT_EQ(state.links.size(), 1u);
  std::vector<std::pair<std::string, uint64_t>> asked;
  EXPECT_TRUE(eventually([&] {
    for (auto &r : requested()) asked.push_back(r);
    return std::any_of(asked.begin(), asked.end(), [](const auto &q) { return q.first == "document.discover"; });
  }));
}

// A service announced again replaces its link; the new link waits its own settling time: the
// old link's entry, due first, settles nothing.
TEST_F(Linking, AReplacedLinkSettlesAtItsOwnTimeNotTheOldLinks) {
  const Peer p = peer_of(1);
  const std::string key = peer_key(p);
  const PeerEvent online = event(PeerEvent::Kind::Online, p);
  handle_sync_event(state, online);
  const auto first = state.links.at(key).since;
  while (std::chrono::steady_clock::now() <= first) {
  }
  handle_sync_event(state, online);
  const auto second = state.links.at(key).since;
  ASSERT_GT(second, first);
  settle_links(state, sync, *sessions, hooks, second + SYNC_LINK_SETTLE - std::chrono::nanoseconds(1));
  EXPECT_FALSE(state.links.at(key).settled) << "settled at the old link's time";
  EXPECT_TRUE(sessions->peers.empty());
  EXPECT_EQ(sync->peers.count(key), 0u);
  settle_links(state, sync, *sessions, hooks, second + SYNC_LINK_SETTLE);
  EXPECT_TRUE(state.links.at(key).settled);
  EXPECT_EQ(sync->peers.count(key), 1u);
}

// The wait before a failed start is made again doubles with each failure in a row up to 30 s,
// and stays there.
TEST_F(Linking, TheWaitBeforeAStartIsMadeAgainDoublesUpToThirtySeconds) {
  EXPECT_EQ(SYNC_RETRY_FIRST, std::chrono::seconds(1));
  EXPECT_EQ(SYNC_RETRY_MOST, std::chrono::seconds(30));
  const Peer p = peer_of(1);
  const std::string key = peer_key(p);
  auto client = std::make_shared<RpcClient>();
  {
    std::lock_guard<std::mutex> l(sync->peers_mu);
    sync->peers[key].context = peer_context_new(client, p);
  }
  std::vector<long> waits;
  for (int i = 0; i < 8; i++) {
    note_start(*sync, key, client.get(), SyncStart::Pull, false);
    std::lock_guard<std::mutex> l(sync->peers_mu);
    waits.push_back(static_cast<long>(sync->peers.at(key).pull_retry.wait.count()));
    // Made again: the next failure is one more in a row.
    sync->retries.clear();
    sync->peers.at(key).pull_retry.due.reset();
  }
  EXPECT_EQ(waits, (std::vector<long>{1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000}));
  note_start(*sync, key, client.get(), SyncStart::Pull, true);
  note_start(*sync, key, client.get(), SyncStart::Pull, false);
  std::lock_guard<std::mutex> l(sync->peers_mu);
  EXPECT_EQ(sync->peers.at(key).pull_retry.wait, SYNC_RETRY_FIRST) << "a success starts the wait over";
}

// A link whose pull and watch fail to start (the core refuses their frames) is pulled and
// watched again once the wait is over and not before, the wait doubles with each failure in a
// row, and nothing is started again once the service has gone offline.
TEST_F(Linking, AFailedStartIsMadeAgainAfterAGrowingWaitUntilItsServiceGoesOffline) {
  using Clock = std::chrono::steady_clock;
  const Peer p = peer_of(1);
  const std::string key = peer_key(p);
  // Fails each queued request as the flush fails one whose frame the core refused, and notes
  // its peer for the runner to read.
  std::vector<std::string> refused;
  auto refuse_queued = [&] {
    while (auto f = state.outgoing->try_pop()) {
      auto m = decode_envelope(f->data);
      if (!m || !m->get("op")) continue;
      refused.push_back(m->get("op")->as_text());
      if (auto c = f->caller.lock()) rpc_client_fail_call(*c, f->call_id, SdkError::io("refused"));
      state.signalled.push_back(peer_key(f->peer));
    }
  };
  auto due = [&](SyncStart what) -> std::optional<Clock::time_point> {
    std::lock_guard<std::mutex> l(sync->peers_mu);
    auto it = sync->peers.find(key);
    if (it == sync->peers.end()) return std::nullopt;
    return what == SyncStart::Pull ? it->second.pull_retry.due : it->second.watch_retry.due;
  };
  auto both_failed = [&] {
    refuse_queued();
    read_peer_signals(state, sync, Clock::now());
    return due(SyncStart::Pull) && due(SyncStart::Watch);
  };
  auto count = [&](const std::string &op) { return std::count(refused.begin(), refused.end(), op); };

  auto failed_at = Clock::now();
  apply(event(PeerEvent::Kind::Online, p));
  for (const auto wait : {SYNC_RETRY_FIRST, 2 * SYNC_RETRY_FIRST}) {
    SCOPED_TRACE(wait.count());
    ASSERT_TRUE(eventually(both_failed));
    const auto seen = Clock::now();
    EXPECT_EQ(count("document.discover"), 3) << "the pull's own tries come first";
    EXPECT_EQ(count("signals"), 1);
    for (SyncStart what : {SyncStart::Pull, SyncStart::Watch}) {
      EXPECT_GE(*due(what), failed_at + wait);
      EXPECT_LE(*due(what), seen + wait);
    }
    const auto first = std::min(*due(SyncStart::Pull), *due(SyncStart::Watch));
    retry_failed_starts(state, sync, first - std::chrono::milliseconds(1));
    refused.clear();
    refuse_queued();
    EXPECT_TRUE(refused.empty()) << "started again before its wait was over";
    failed_at = Clock::now();
    retry_failed_starts(state, sync, std::max(*due(SyncStart::Pull), *due(SyncStart::Watch)));
  }
  ASSERT_TRUE(eventually(both_failed));
  apply(event(PeerEvent::Kind::Offline, p));
  {
    std::lock_guard<std::mutex> l(sync->peers_mu);
    EXPECT_TRUE(sync->retries.empty());
  }
  refused.clear();
  retry_failed_starts(state, sync, Clock::now() + SYNC_RETRY_MOST);
  refuse_queued();
  EXPECT_TRUE(refused.empty());
}

namespace {

const LoginOptions LOGIN{{"dashboard"}, true};

// The runner of an app logged in on `fd`, over `store`, with no roots of its own; none when the
// login failed.
std::optional<SyncRunner> runner_on(int fd, const DocumentStore &store) {
  auto conn = app_from_fd(fd, "dashboard", LOGIN);
  if (!conn) return std::nullopt;
  SyncHooks hooks;
  hooks.roots = [](const Bytes &) { return std::vector<Hash>{}; };
  return sync_runner_start(std::make_shared<SharedApp>(std::move(*conn)), "dashboard", store, hooks);
}

// The service byte of a "peer.send" request's target.
uint8_t service_of(const CborItem &request) {
  return request.get("args")->as_array()[0].get("rsid")->as_bytes()[0];
}

}  // namespace

// A peer whose buffer towards it stays full, its sends answered 507 or parked unanswered by the
// core, is set aside: each pass of the flush returns at once, the other peer's frames go, other
// core calls go on, and the stuck peer's frames wait in its own queue until they give up (507
// for PEER_SEND_PATIENCE, a send unanswered for PEER_SEND_UNANSWERED), each with its line.
TEST(Flushing, APeerWhoseBufferStaysFullIsSetAsideWhileOtherPeersFramesGo) {
  using Clock = std::chrono::steady_clock;
  struct Row {
    const char *name;
    bool answered;  // the stuck peer's sends are answered 507, or parked
    std::chrono::milliseconds gives_up;
    const char *why;
  };
  const Row rows[] = {
      {"buffer stays full", true, PEER_SEND_PATIENCE, "rpc error 507: peer.send: buffer full for 15s, giving up"},
      {"send parked", false, PEER_SEND_UNANSWERED, "request timed out after 15s"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    vorn::test::FakeCore core;
    std::mutex mu;
    std::vector<uint8_t> taken;
    std::atomic<int> stuck_asked{0};
    core.run([&](vorn::test::FakeCore &f) {
      if (!f.accept_login()) return;
      while (auto req = f.read_message(20000)) {
        const auto id = static_cast<uint64_t>(vorn::test::request_id(*req));
        if (req->get("op")->as_text() != "peer.send") {
          f.send(vorn::test::ack(id, CborItem::text("signed")));
        } else if (service_of(*req) == 1) {
          ++stuck_asked;
          if (row.answered) f.send(vorn::test::err(id, 507, "Out buffer full, try again later..."));
        } else {
          std::lock_guard<std::mutex> l(mu);
          taken.push_back(service_of(*req));
          f.send(vorn::test::ack(id, CborItem::boolean(true)));
        }
      }
    });
    auto conn = app_from_fd(core.app_fd(), "dashboard", LOGIN);
    ASSERT_TRUE(conn);
    auto app = std::make_shared<SharedApp>(std::move(*conn));
    OutgoingQueue queue;
    PeerSends sends;
    const Peer stuck = peer_of(1), fine = peer_of(2);
    for (const Peer *p : {&stuck, &stuck, &fine, &stuck, &fine}) queue.push(OutgoingFrame{*p, Bytes{0xa0}, {}, 0, {}});

    ::testing::internal::CaptureStderr();
    const auto t0 = Clock::now();
    Clock::duration longest{};
    auto pass = [&](Clock::time_point now) {
      const auto t = Clock::now();
      EXPECT_TRUE(flush_outgoing_frames(queue, *app, sends, now));
      longest = std::max(longest, Clock::now() - t);
    };
    const bool went = eventually([&] {
      pass(Clock::now());
      queue.wake()->wait_for(std::chrono::milliseconds(20));
      std::lock_guard<std::mutex> l(mu);
      return taken.size() == 2 && stuck_asked >= 1;
    });
    EXPECT_TRUE(went) << "the other peer's frames wait behind the stuck one's";
    EXPECT_LT(longest, std::chrono::milliseconds(500)) << "a pass waited on the core's answer";
    // Another core call (signing a page's write, say) made while the stuck peer's frame waits.
    const auto t = Clock::now();
    auto r = app->with([](AppConnection &c) { return rpc_call(c.client(), "identity.sign", CborItem::array()); });
    EXPECT_TRUE(r && *r);
    EXPECT_LT(Clock::now() - t, std::chrono::seconds(2)) << "the stuck peer's send held the connection";

    // Until its time is up its frames wait in its own queue; then every one gives up.
    pass(t0 + row.gives_up - std::chrono::seconds(2));
    EXPECT_EQ(queue.bytes(peer_key(stuck)), 2u) << "given up early";
    EXPECT_EQ(sends.count(peer_key(stuck)), 1u);
    bool gave_up = eventually([&] {
      pass(Clock::now() + row.gives_up);
      return sends.empty() && queue.size() == 0;
    });
    EXPECT_TRUE(gave_up);
    std::string err;
    {
      std::istringstream all(::testing::internal::GetCapturedStderr());
      for (std::string l; std::getline(all, l);)
        if (l.rfind("rpc_app: ", 0) == 0) err += l + "\n";
    }
    app.reset();
    core.join();
    const std::string line = "rpc_app: peer.send failed for " + peer_key(stuck) + ": " + row.why + "\n";
    EXPECT_EQ(err, line + line + line);
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ(taken, (std::vector<uint8_t>{2, 2}));
  }
}

// What waits for one peer is bounded in bytes, whatever the others hold: past the bound its
// sink refuses the frame at once (a stream item has a little room of its own beyond it), a frame
// to a peer with nothing waiting is always taken, and another peer's frames are still taken.
TEST(Flushing, EachPeersQueueIsBoundedInBytesAndAFullOneRefusesOnlyItsOwnFrames) {
  auto queue = std::make_shared<OutgoingQueue>();
  const Peer slow = peer_of(1), other = peer_of(2);
  const Bytes big(MAX_PEER_OUTGOING_BYTES + 10, 0xa0);
  EXPECT_EQ(queue->push(OutgoingFrame{slow, big, {}, 0, {}}), OutgoingQueue::Pushed::Queued) << "alone, it is taken";
  EXPECT_EQ(queue->push(OutgoingFrame{slow, Bytes{0xa0}, {}, 0, {}}), OutgoingQueue::Pushed::Full);
  (void)queue->try_pop(peer_key(slow));
  auto sink = peer_session_sink(queue, slow);
  const CborItem reply = CborItem::map({{CborItem::text("ack"), CborItem::integer(1)},
                                        {CborItem::text("data"), CborItem::bytes(Bytes(64 * 1024, 1))}});
  size_t queued = 0;
  while (sink(reply)) ++queued;
  EXPECT_EQ(queued, MAX_PEER_OUTGOING_BYTES / encode_envelope(reply).size());
  EXPECT_LE(queue->bytes(peer_key(slow)), MAX_PEER_OUTGOING_BYTES);
  EXPECT_EQ(sink(reply).error().kind(), SdkError::Kind::Io);
  // The item that tells her of a change is not lost behind the answers she asked for, however
  // full they left her queue.
  const CborItem small = CborItem::map({{CborItem::text("ack"), CborItem::integer(1)}, {CborItem::text("data"), CborItem::null()}});
  while (sink(small)) {
  }
  const CborItem changed = CborItem::array({CborItem::text("document.changed")});
  const CborItem item = CborItem::map({{CborItem::text("sig"), CborItem::integer(2)}, {CborItem::text("data"), changed}});
  EXPECT_TRUE(sink(item)) << "a stream item found no room";
  EXPECT_TRUE(peer_session_sink(queue, other)(reply)) << "another peer's room is its own";
  queue->close();
  EXPECT_EQ(peer_session_sink(queue, other)(reply).error().kind(), SdkError::Kind::Disconnected);
}

// The whole runner over a scripted core: a peer's Online links it, the pull and the watcher
// it starts leave through the core while no event comes, a trigger for its local identity
// pulls again, and the runner ends when the core goes.
TEST(RunnerLoop, APeerComingOnlineIsPulledAndTriggeredAgain) {
  SyncSide side{0x11, id_bytes(0xa1), id_bytes(0x1a)};
  const Peer p = peer_of(1);
  vorn::test::ScriptedPeers core({p});
  auto runner = runner_on(core.app_fd(), *side.store);
  ASSERT_TRUE(runner);
  EXPECT_TRUE(eventually([&] { return core.count("document.discover") == 1 && core.count("signals") == 1; }));
  sync_trigger_pull(runner->sync, id_bytes(0x77));
  sync_trigger_pull(runner->sync, p.luid);
  EXPECT_TRUE(eventually([&] { return core.count("document.discover") == 2; }));
  core.stop();
  EXPECT_EQ(runner->ended.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

// A change the peer makes after the pull at Online and before this side's "signals" stream is
// open is told to no one: once the stream opens the peer is pulled again.
TEST(RunnerLoop, APeerIsPulledAgainOnceItsSignalsStreamIsOpen) {
  SyncSide side{0x11, id_bytes(0xa1), id_bytes(0x1a)};
  const Peer p = peer_of(1);
  vorn::test::ScriptedPeers core({p}, true);
  auto runner = runner_on(core.app_fd(), *side.store);
  ASSERT_TRUE(runner);
  EXPECT_TRUE(eventually([&] { return core.count("signals") == 1 && core.count("document.discover") == 2; }))
      << core.count("document.discover");
  core.stop();
  EXPECT_EQ(runner->ended.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

namespace {

// The runner thread's own counters: its voluntary sleeps (one per pass that found nothing to
// do) and the CPU it has used, read from /proc; none when no thread has the name.
struct ThreadUse {
  long sleeps = 0;
  long cpu_ms = 0;
};
std::optional<ThreadUse> thread_use(const std::string &name) {
  namespace fs = std::filesystem;
  for (const auto &task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string got;
    std::getline(comm, got);
    if (got != name) continue;
    ThreadUse use;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) use.sleeps = std::stol(line.substr(24));
    std::ifstream stat(task.path() / "stat");
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream rest(all.substr(all.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; rest >> field; i++) {
      if (i == 14) utime = std::stol(field);
      if (i == 15) stime = std::stol(field);
    }
    use.cpu_ms = (utime + stime) * 1000 / sysconf(_SC_CLK_TCK);
    return use;
  }
  return std::nullopt;
}

}  // namespace

// 200 peers, each on a host of its own, whose services never answer the "signals" request: while
// their streams wait to open, the runner's thread sleeps until something is due or arrives, and
// does no work for each waiting stream. Before, it woke every 20 ms and read every waiting stream
// at each pass: 640 silent services took 72% of a core from the harness's sync thread.
TEST(RunnerLoop, StreamsWaitingToOpenCostTheRunnerNothingWhileTheyWait) {
  constexpr int kPeers = 200;
  constexpr auto kWindow = std::chrono::seconds(3);
  SyncSide side{0x11, id_bytes(0xa1), id_bytes(0x1a)};
  std::vector<Peer> peers;
  for (int i = 1; i <= kPeers; i++) {
    Peer p = peer_of(static_cast<uint8_t>(i));
    p.rhid = Bytes(32, static_cast<uint8_t>(i));
    peers.push_back(p);
  }
  vorn::test::ScriptedPeers core(peers);
  auto runner = runner_on(core.app_fd(), *side.store);
  ASSERT_TRUE(runner);
  ASSERT_TRUE(eventually([&] { return core.count("signals") == kPeers && core.count("document.discover") >= kPeers; }))
      << core.count("signals") << " signals requests";
  // Every pull answered: only the streams wait now, for RPC_CALL_TIMEOUT.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> l(runner->sync->peers_mu);
    return runner->sync->pulls_running == 0;
  }));
  auto before = thread_use("dashboard-sync-");
  ASSERT_TRUE(before);
  std::this_thread::sleep_for(kWindow);
  auto after = thread_use("dashboard-sync-");
  ASSERT_TRUE(after);
  const long passes = after->sleeps - before->sleeps, cpu_ms = after->cpu_ms - before->cpu_ms;
  std::printf("%d streams waiting: %ld passes, %ld ms of CPU in %lld s\n", kPeers, passes, cpu_ms,
              static_cast<long long>(kWindow.count()));
  // A pass a second at most while nothing is due (the retries' shortest wait), and a few more.
  EXPECT_LE(passes, 3 * kWindow.count() + 3);
  EXPECT_LT(cpu_ms, 100);
  core.stop();
  EXPECT_EQ(runner->ended.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

namespace {

// A core that carries the runner's frames to a second store's server and its answers back,
// after it failed the first sends as the row says: each answered with an io error, or the
// first left unanswered. B is the runner's one peer.
class CarryingCore {
 public:
  enum class Fault { Error, Silent };

  CarryingCore(SyncSide &b, const Peer &b_seen, const Peer &a_seen, Fault fault, int faulty)
      : b_(b), b_seen_(b_seen), fault_(fault), faulty_(faulty) {
    session_ = rpc_server_open_session(b.server);
    {
      std::lock_guard<std::mutex> l(b.sessions->mu);
      b.sessions->peers[session_] = a_seen;
    }
    core_.run([this](vorn::test::FakeCore &f) { serve(f); });
  }
  ~CarryingCore() { stop(); }

  int app_fd() const { return core_.app_fd(); }
  void stop() {
    stop_ = true;
    core_.join();
    core_.hang_up();
    rpc_server_close_session(b_.server, session_);
  }

 private:
  bool send(const CborItem &m) {
    std::lock_guard<std::mutex> l(write_mu_);
    return core_.send(m);
  }
  void serve(vorn::test::FakeCore &f) {
    if (!f.accept_login()) return;
    send(M({{"type", T("peer")}, {"peer", vorn::test::peer_value(b_seen_)}}));
    // B's answers and emits go back to the runner as the peer's frames, from B's own threads.
    const MessageSink to_a = [this](const CborItem &map) -> SendResult {
      send(M({{"type", T("frame")}, {"peer", vorn::test::peer_value(b_seen_)}, {"data", B(encode_envelope(map))}}));
      return {};
    };
    for (int sends = 0; !stop_;) {
      auto req = f.read_message(50);
      if (!req) continue;
      const auto id = static_cast<uint64_t>(vorn::test::request_id(*req));
      if (req->get("op")->as_text() != "peer.send") {
        send(vorn::test::ack(id, CborItem::boolean(true)));
        continue;
      }
      if (sends++ < faulty_) {
        if (fault_ == Fault::Error) send(vorn::test::err(id, 500, "io: Broken pipe"));
        continue;
      }
      send(vorn::test::ack(id, CborItem::boolean(true)));
      if (auto inner = decode_envelope(req->get("args")->as_array()[1].as_bytes()))
        rpc_server_handle_message(b_.server, *inner, to_a, session_);
    }
  }

  SyncSide &b_;
  Peer b_seen_;
  Fault fault_;
  int faulty_;
  uint64_t session_ = 0;
  vorn::test::FakeCore core_;
  std::mutex write_mu_;
  std::atomic<bool> stop_{false};
};

CborItem shared_with(const Bytes &uid) {
  return M({{"users", M({{to_hex(ByteView(uid.data(), uid.size())), CborItem::boolean(true)}})}});
}

}  // namespace

// A link whose first pull and watch the core fails (a busy core that leaves a send unanswered
// for its 15 s, or one that answers sends with an error) still brings the peer's documents
// without any change of the peer, and its signals stream is opened after all, so the peer's
// next change comes too. Before, the pull's three tries and the one watch were all it got.
TEST(RunnerLoop, StartsTheCoreFailedAreMadeAgainUntilThePeersDocumentsArrive) {
  struct Row {
    const char *name;
    CarryingCore::Fault fault;
    int faulty;  // the core's first sends that fail
  };
  const Row rows[] = {
      {"sends answered with an error", CarryingCore::Fault::Error, 6},
      {"the first send unanswered", CarryingCore::Fault::Silent, 1},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    SyncSide a{0x11, id_bytes(0xa1), id_bytes(0x1a)};
    SyncSide b{0x22, id_bytes(0xb2), id_bytes(0x2b)};
    a.knows(b);
    const Peer b_seen{a.luid, b.uid, id_bytes(0x71), id_bytes(0x61), "dashboard", true};
    const Peer a_seen{b.luid, a.uid, id_bytes(0x72), id_bytes(0x62), "dashboard", true};
    const Hash first = b.create({{"title", T("first")}, {"share", shared_with(a.uid)}});
    CarryingCore core(b, b_seen, a_seen, row.fault, row.faulty);
    auto runner = runner_on(core.app_fd(), *a.store);
    ASSERT_TRUE(runner);

    EXPECT_TRUE(eventually([&] { return a.holds(first); }, std::chrono::seconds(45)))
        << "the peer's document never arrived";
    EXPECT_TRUE(eventually([&] { return rpc_server_endpoint_count(b.server, "signals") > 0; }, std::chrono::seconds(45)))
        << "the peer's signals stream never opened";
    const Hash next = b.create({{"title", T("next")}, {"share", shared_with(a.uid)}});
    rpc_server_emit(b.server, "signals", A({T("document.changed")}));
    EXPECT_TRUE(eventually([&] { return a.holds(next); }, std::chrono::seconds(15))) << "the peer's change never arrived";

    core.stop();
    EXPECT_EQ(runner->ended.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  }
}

namespace {

// A core whose "connection.list" requests wait until the case answers them.
struct ListingCore {
  std::shared_ptr<RpcClient> client = std::make_shared<RpcClient>();
  std::mutex mu;
  std::vector<uint64_t> unanswered;
  std::atomic<int> lists{0};

  ListingCore() {
    client->sink = [this](const CborItem &m) -> SendResult {
      if (const CborItem *op = m.get("op"); op != nullptr && op->is_text() && op->as_text() == "connection.list") {
        ++lists;
        std::lock_guard<std::mutex> l(mu);
        unanswered.push_back(static_cast<uint64_t>(m.get("id")->as_integer()));
      }
      return {};
    };
  }
  // Answers the lists asked for so far: each host `h` below `hosts` holds two links, which took
  // in 1000 * h + `grown` and 7 bytes; one more link is another contact's.
  void answer(int hosts, int grown) {
    std::vector<uint64_t> ids;
    {
      std::lock_guard<std::mutex> l(mu);
      ids.swap(unanswered);
    }
    CborArray links;
    auto link = [](const Bytes &ruid, uint8_t host, int64_t in) {
      return M({{"luid", CborItem::bytes(Bytes(32, 0x1a))}, {"ruid", CborItem::bytes(ruid)},
                {"rhid", CborItem::bytes(Bytes(32, host))}, {"bytesIn", I(in)}});
    };
    for (int h = 0; h < hosts; h++) {
      links.push_back(link(Bytes(32, 0xb2), static_cast<uint8_t>(h), 1000 * h + grown));
      links.push_back(link(Bytes(32, 0xb2), static_cast<uint8_t>(h), 7));
    }
    links.push_back(link(Bytes(32, 0xee), 0, 99999));
    for (uint64_t id : ids) rpc_client_handle_incoming(*client, M({{"ack", I(static_cast<int64_t>(id))}, {"data", CborItem::array(links)}}));
  }
};

rt::Task<void> ask_into(LinkBytesIn probe, std::optional<uint32_t> *out, std::atomic<int> *done) {
  *out = co_await probe();
  ++*done;
}

}  // namespace

// Calls waiting at once on many silent services ask the core for its links once, not once
// each: the look on its way, or one no older than LINK_LOOK_FRESH, tells each call its own host's
// bytes, and a later look sees them grow.
TEST(LinkProbe, CallsAskingAtOnceShareOneLookAtTheCoresLinks) {
  using Clock = std::chrono::steady_clock;
  constexpr int kHosts = 16, kAsking = 320;
  rt::Runtime runtime(rt::Runtime::Options{2, 64, std::chrono::milliseconds(10000)});
  ListingCore core;
  SyncRunnerState state;
  state.core = core.client;
  auto host = [](int h) {
    Peer p = peer_of(1);
    p.rhid = Bytes(32, static_cast<uint8_t>(h));
    return p;
  };
  for (int grown : {0, 5000}) {
    const int before = core.lists.load();
    const auto t0 = Clock::now();
    std::vector<std::optional<uint32_t>> got(kAsking);
    std::atomic<int> done{0};
    // One host more than the core lists: its calls see nothing.
    for (int i = 0; i < kAsking; i++) runtime.spawn(ask_into(link_probe(state, host(i % (kHosts + 1))), &got[i], &done));
    while (done < kAsking && Clock::now() - t0 < std::chrono::seconds(30)) {
      core.answer(kHosts, grown);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(done, kAsking);
    const auto periods = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0) / LINK_LOOK_FRESH + 1;
    EXPECT_LE(core.lists - before, periods) << "looks at the core's links for " << kAsking << " calls";
    for (int i = 0; i < kAsking; i++) {
      const int h = i % (kHosts + 1);
      if (h == kHosts) EXPECT_EQ(got[i], std::nullopt) << "call " << i;
      else EXPECT_EQ(got[i], std::optional<uint32_t>(1000 * h + grown + 7)) << "call " << i << " grown " << grown;
    }
    // The next round is past the looks of this one.
    const auto over = Clock::now();
    while (Clock::now() - over <= LINK_LOOK_FRESH) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace sync_runner_test
