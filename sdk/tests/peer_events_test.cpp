// Peer events, subscriptions and peer sends against a scripted core: decoding peer maps, which
// reports become events, the bound on queued frame data, streams that end each way, the cancel
// a dropped subscription sends, and sends that wait out a full buffer.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "document-store/model/cbor.hpp"
#include "sdk/app.hpp"
#include "sdk/rpc_internal.hpp"
#include "sdk/tests/support/fake_core.hpp"
#include "sdk/tests/support/rpc_test_util.hpp"

namespace vorn {
namespace peer_events_test {

namespace {

using namespace test;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

const LoginOptions kOptions{{"chat"}, false};
constexpr size_t kPeerBound = size_t{8} << 20;
constexpr size_t kFrameBound = size_t{64} << 20;

size_t open_entries(RpcClient &c) {
  std::lock_guard lock(c.pending->mu);
  return c.pending->entries.size();
}

CborItem B(std::initializer_list<uint8_t> b) { return CborItem::bytes(Bytes(b)); }
CborItem Bool(bool v) { return CborItem::boolean(v); }

// A peer map whose ids are single bytes and whose service id is `rsid`.
CborItem peer_item(uint8_t rsid, std::optional<bool> online, std::string protocol = "chat") {
  CborMap m;
  m.push_back({T("luid"), B({1})});
  m.push_back({T("ruid"), B({2})});
  m.push_back({T("rhid"), B({3})});
  m.push_back({T("rsid"), B({rsid})});
  m.push_back({T("protocol"), T(std::move(protocol))});
  if (online) m.push_back({T("online"), Bool(*online)});
  return CborItem::map(std::move(m));
}
CborItem report(CborItem peer) { return M({{T("type"), T("peer")}, {T("peer"), std::move(peer)}}); }
CborItem delivery(CborItem peer, CborItem data) {
  return M({{T("type"), T("frame")}, {T("peer"), std::move(peer)}, {T("data"), std::move(data)}});
}

// "Online 7", "Frame 9 3 bytes", "Disconnected": the kind, the service id's byte, the data size.
std::string show(const PeerEvent &e) {
  std::ostringstream s;
  s << peer_event_kind_name(e.kind);
  if (!e.peer.rsid.empty()) s << ' ' << static_cast<int>(e.peer.rsid[0]);
  if (e.kind == PeerEvent::Kind::Frame) s << ' ' << e.data.size() << " bytes";
  return s.str();
}

// Events until the one about service 255 (the script's end mark), shown as above.
std::vector<std::string> events_until_mark(AppConnection &conn) {
  std::vector<std::string> got;
  for (;;) {
    auto e = conn.next_event(seconds(10));
    if (!e) {
      got.push_back("<no event>");
      return got;
    }
    if (!e->peer.rsid.empty() && e->peer.rsid[0] == 255) return got;
    got.push_back(show(*e));
  }
}

TEST(PeerRecord, DecodingPeerMaps) {
  struct Case {
    const char *name;
    CborItem item;
    std::string want;  // peer_key and online flag, or the refusal
  };
  const std::string ids = "01>02@03/04/chat";
  auto with = [](std::initializer_list<std::pair<CborItem, CborItem>> extra) {
    CborItem m = peer_item(4, std::nullopt);
    for (const auto &[k, v] : extra) m.as_map().push_back({k, v});
    return m;
  };
  const Case cases[] = {
      {"all fields", peer_item(4, true), ids + " online"},
      {"no online means offline", peer_item(4, std::nullopt), ids + " offline"},
      {"online false", peer_item(4, false), ids + " offline"},
      {"tag around the map", CborItem::tag(24, peer_item(4, true)), ids + " online"},
      {"tags around values",
       M({{T("luid"), CborItem::tag(1, CborItem::tag(2, B({1})))},
          {T("ruid"), B({2})},
          {T("rhid"), B({3})},
          {T("rsid"), B({4})},
          {T("protocol"), CborItem::tag(7, T("chat"))},
          {T("online"), CborItem::tag(9, Bool(true))}}),
       ids + " online"},
      {"unknown keys of any kind skipped", with({{T("extra"), A({})}, {I(1), T("x")}, {T("Online"), I(3)}}),
       ids + " offline"},
      {"ids of any length",
       M({{T("luid"), B({})}, {T("ruid"), B({0xab, 0xcd})}, {T("rhid"), B({3})}, {T("rsid"), B({4})},
          {T("protocol"), T("")}}),
       ">abcd@03/04/ offline"},
      {"duplicate id", with({{T("rhid"), B({3})}}), "duplicate field rhid"},
      {"duplicate online", with({{T("online"), Bool(true)}, {T("online"), Bool(true)}}), "duplicate field online"},
      {"id as text",
       M({{T("luid"), T("01")}, {T("ruid"), B({2})}, {T("rhid"), B({3})}, {T("rsid"), B({4})},
          {T("protocol"), T("chat")}}),
       "field luid is not bytes"},
      {"protocol as bytes",
       M({{T("luid"), B({1})}, {T("ruid"), B({2})}, {T("rhid"), B({3})}, {T("rsid"), B({4})},
          {T("protocol"), B({'c'})}}),
       "field protocol is not text"},
      {"online as integer", with({{T("online"), I(1)}}), "field online is not bool"},
      {"missing rsid", M({{T("luid"), B({1})}, {T("ruid"), B({2})}, {T("rhid"), B({3})}, {T("protocol"), T("chat")}}),
       "missing field rsid"},
      {"missing protocol", M({{T("luid"), B({1})}, {T("ruid"), B({2})}, {T("rhid"), B({3})}, {T("rsid"), B({4})}}),
       "missing field protocol"},
      {"not a map", A({B({1})}), "peer is not a map"},
  };
  for (const Case &c : cases) {
    auto p = peer_from_value(c.item);
    std::string got = p ? peer_key(*p) + (p->online ? " online" : " offline") : p.error();
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(PeerRecord, KeyIsTheHexOfEachIdAndTheProtocol) {
  Peer p{Bytes(32, 0xa5), Bytes{0x00, 0x0f}, Bytes{0xff}, Bytes{'c', 'h'}, "chat/v2", true};
  std::string want;
  for (int i = 0; i < 32; i++) want += "a5";
  want += ">000f@ff/6368/chat/v2";
  EXPECT_EQ(peer_key(p), want);
  p.online = false;
  EXPECT_EQ(peer_key(p), want);  // the flag takes no part
  EXPECT_EQ(hex_encode(Bytes{0x01, 0xab, 0x00}), "01ab00");
}

TEST(PeerEvents, WhichMessagesBecomeEvents) {
  struct Case {
    const char *name;
    std::vector<CborItem> script;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"same report twice is one event", {report(peer_item(7, true)), report(peer_item(7, true))}, {"Online 7"}},
      {"first report offline", {report(peer_item(7, false))}, {"Offline 7"}},
      {"no online entry is offline", {report(peer_item(7, std::nullopt))}, {"Offline 7"}},
      {"another protocol is another peer",
       {report(peer_item(7, true)), report(peer_item(7, true, "news"))},
       {"Online 7", "Online 7"}},
      {"undecodable or missing peer is dropped",
       {report(A({})), M({{T("type"), T("peer")}}), report(M({{T("luid"), B({1})}}))},
       {}},
      {"frame without data, or with text data, gives nothing",
       {M({{T("type"), T("frame")}, {T("peer"), peer_item(9, true)}}), delivery(peer_item(9, true), T("text")),
        delivery(B({1}), B({1, 2}))},
       {}},
      {"frame from a peer never reported, set untouched",
       {delivery(peer_item(9, std::nullopt), B({1, 2, 3})), report(peer_item(9, true)),
        delivery(peer_item(9, false), B({}))},
       {"Frame 9 3 bytes", "Online 9", "Frame 9 0 bytes"}},
      {"first type entry decides",
       {M({{T("type"), T("peer")}, {T("type"), T("frame")}, {T("peer"), peer_item(7, true)}})},
       {"Online 7"}},
  };
  for (const Case &c : cases) {
    FakeCore core;
    core.run([&](FakeCore &f) {
      if (!f.accept_login()) return;
      for (const CborItem &m : c.script) f.send(m);
      f.send(report(peer_item(255, true)));
      f.read_message(30000);  // until the client hangs up
    });
    auto conn = app_from_fd(core.app_fd(), "events", kOptions);
    ASSERT_TRUE(conn) << c.name;
    EXPECT_EQ(events_until_mark(*conn), c.want) << c.name;
    EXPECT_FALSE(conn->try_next_event()) << c.name;
  }
}

// Deliveries as the core writes them (maps of indefinite length, 32-byte ids), which the reader
// takes without decoding them into items, give the events the general decoding gives, and
// whatever that decoding refuses is refused as well.
TEST(PeerEvents, DeliveriesInTheCoresLayoutGiveWhatDecodingGives) {
  struct Parts {
    Bytes type = {'f', 'r', 'a', 'm', 'e'};
    Bytes id_head = {0x58, 0x20};  // 32 bytes
    Bytes protocol = {'c', 'h', 'a', 't'};
    Bytes peer_extra;  // entries after the protocol
    bool outer_break = true;
  };
  const auto text = [](Bytes &out, const Bytes &t) {
    out.push_back(static_cast<uint8_t>(0x60 + t.size()));
    out.insert(out.end(), t.begin(), t.end());
  };
  const auto delivery = [&](const Parts &p) {
    Bytes out{0xbf};
    text(out, {'t', 'y', 'p', 'e'});
    text(out, p.type);
    text(out, {'p', 'e', 'e', 'r'});
    out.push_back(0xbf);
    uint8_t n = 1;
    for (const char *name : {"luid", "ruid", "rhid", "rsid"}) {
      text(out, Bytes(name, name + 4));
      out.insert(out.end(), p.id_head.begin(), p.id_head.end());
      out.insert(out.end(), 32, n++);
    }
    text(out, {'p', 'r', 'o', 't', 'o', 'c', 'o', 'l'});
    text(out, p.protocol);
    out.insert(out.end(), p.peer_extra.begin(), p.peer_extra.end());
    out.push_back(0xff);
    text(out, {'d', 'a', 't', 'a'});
    out.insert(out.end(), {0x43, 7, 8, 9});
    if (p.outer_break) out.push_back(0xff);
    return out;
  };
  const auto with = [](const std::function<void(Parts &)> &change) {
    Parts p;
    change(p);
    return p;
  };
  struct Case {
    const char *name;
    Parts parts;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"as the core writes it", Parts{}, {"Frame 4 3 bytes"}},
      {"ids under a longer head", with([](Parts &p) { p.id_head = {0x59, 0x00, 0x20}; }), {"Frame 4 3 bytes"}},
      {"the peer map with more in it",
       with([](Parts &p) { p.peer_extra = {0x66, 'o', 'n', 'l', 'i', 'n', 'e', 0xf5}; }), {"Frame 4 3 bytes"}},
      {"a protocol that is no UTF-8", with([](Parts &p) { p.protocol = {'c', 0xff, 't'}; }), {}},
      {"a protocol of a character cut short", with([](Parts &p) { p.protocol = {'c', 0xc3}; }), {}},
      {"no end to the outer map", with([](Parts &p) { p.outer_break = false; }), {}},
      {"another type", with([](Parts &p) { p.type = {'f', 'r', 'a', 'm', 'e', 's'}; }), {}},
  };
  for (const Case &c : cases) {
    FakeCore core;
    core.run([&](FakeCore &f) {
      if (!f.accept_login()) return;
      f.send_raw(FakeCore::frame(delivery(c.parts)));
      f.send(report(peer_item(255, true)));
      f.read_message(30000);
    });
    auto conn = app_from_fd(core.app_fd(), "layout", kOptions);
    ASSERT_TRUE(conn) << c.name;
    EXPECT_EQ(events_until_mark(*conn), c.want) << c.name;
  }
}

// Reports as the owner takes them: a flag that changes gives the other kind, and an Offline
// takes back its service's Online while that waits untaken, so a peer announcing and withdrawing
// services without end leaves only what is online, and an Online that was taken is still ended.
// Each step of the script is followed by a reply to the owner's call, and the owner takes every
// event queued by then.
TEST(PeerEvents, AWithdrawnServiceNotYetTakenIsToldToNoOne) {
  struct Case {
    const char *name;
    std::vector<std::vector<CborItem>> steps;
    std::vector<std::vector<std::string>> want;  // what the owner takes after each step
  };
  std::vector<CborItem> stream;
  for (uint8_t rsid = 0; rsid < 200; rsid++) {
    stream.push_back(report(peer_item(rsid, true)));
    stream.push_back(report(peer_item(rsid, false)));
  }
  stream.push_back(report(peer_item(200, true)));
  const CborItem on7 = report(peer_item(7, true)), off7 = report(peer_item(7, false));
  const Case cases[] = {
      {"online then offline", {{on7, off7}}, {{}}},
      {"a frame between stays", {{on7, delivery(peer_item(7, true), B({1, 2, 3})), off7}}, {{"Frame 7 3 bytes"}}},
      {"only its own online goes", {{on7, report(peer_item(8, true)), off7}}, {{"Online 8"}}},
      {"another protocol's online stays", {{on7, report(peer_item(7, true, "news")), off7}}, {{"Online 7"}}},
      {"a changed flag gives the other kind", {{on7}, {off7}, {on7}}, {{"Online 7"}, {"Offline 7"}, {"Online 7"}}},
      // Only online keys are kept, so what a peer announced and withdrew costs nothing after.
      {"an offline report is told each time", {{on7}, {off7}, {off7}}, {{"Online 7"}, {"Offline 7"}, {"Offline 7"}}},
      {"back and gone again after it was taken", {{on7}, {off7, on7, off7}}, {{"Online 7"}, {"Offline 7"}}},
      {"back again after it was taken", {{on7}, {off7, on7}}, {{"Online 7"}, {"Offline 7", "Online 7"}}},
      {"200 withdrawn and one that stays", {stream}, {{"Online 200"}}},
  };
  for (const Case &c : cases) {
    FakeCore core;
    core.run([&](FakeCore &f) {
      if (!f.accept_login()) return;
      for (const auto &step : c.steps) {
        auto req = f.read_message();
        if (!req) return;
        for (const CborItem &m : step) f.send(m);
        f.send(ack(static_cast<uint64_t>(request_id(*req)), T("sent")));
      }
      f.read_message(30000);
    });
    auto conn = app_from_fd(core.app_fd(), "fold", kOptions);
    ASSERT_TRUE(conn) << c.name;
    std::vector<std::vector<std::string>> got;
    for (size_t i = 0; i < c.steps.size(); i++) {
      EXPECT_EQ(outcome(rpc_call(conn->client(), "x", A({}))), "ok \"sent\"") << c.name;
      got.emplace_back();
      while (auto e = conn->try_next_event()) got.back().push_back(show(*e));
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// Messages with a "type" that is not a peer message still reach the waiting call.
TEST(PeerEvents, OtherTypedMapsAreReplies) {
  FakeCore core;
  core.run([](FakeCore &f) {
    if (!f.accept_login()) return;
    for (int i = 0; i < 3; i++) {
      auto req = f.read_message();
      if (!req) return;
      auto id = static_cast<uint64_t>(request_id(*req));
      CborItem type = i == 0 ? T("signal") : i == 1 ? I(3) : T("Peer");
      f.send(M({{T("ack"), I(id)}, {T("type"), type}, {T("data"), I(i)}}));
    }
    f.read_message(30000);
  });
  auto conn = app_from_fd(core.app_fd(), "replies", kOptions);
  ASSERT_TRUE(conn);
  for (int i = 0; i < 3; i++) EXPECT_EQ(outcome(rpc_call(conn->client(), "x", A({}))), "ok " + std::to_string(i));
  EXPECT_FALSE(conn->try_next_event());
}

TEST(PeerEvents, LossIsTheLastEventAndEndsWaiting) {
  FakeCore core;
  core.run([](FakeCore &f) {
    if (!f.accept_login()) return;
    f.send(report(peer_item(7, true)));
    if (f.read_message()) f.hang_up();  // during the call
  });
  auto conn = app_from_fd(core.app_fd(), "loss", kOptions);
  ASSERT_TRUE(conn);
  auto start = Clock::now();
  EXPECT_EQ(outcome(rpc_call(conn->client(), "x", A({}))), "err disconnected from vorn-core");
  EXPECT_LT(Clock::now() - start, seconds(5));
  auto first = conn->next_event(seconds(10));
  auto second = conn->next_event(seconds(10));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(show(*first), "Online 7");
  EXPECT_EQ(show(*second), "Disconnected");
  // The reader has ended: nothing more, and waiting does not wait.
  start = Clock::now();
  EXPECT_FALSE(conn->next_event(seconds(10)));
  EXPECT_LT(Clock::now() - start, seconds(1));
  EXPECT_FALSE(conn->try_next_event());
}

// The outcome of one call that may wait past the client's own limit for what comes before its
// reply: a 100 MiB flood read under the sanitizers on a loaded machine can take longer.
std::string outcome_within(RpcClient &client, std::string_view op, seconds limit) {
  struct Woken {
    std::mutex m;
    std::condition_variable cv;
    bool woke = false;
  };
  auto w = std::make_shared<Woken>();
  CborItem args = A({});
  auto call = rpc_start_call(client, op, args, [w] {
    std::lock_guard<std::mutex> lock(w->m);
    w->woke = true;
    w->cv.notify_all();
  });
  if (!call) return "not sent";
  const auto end = Clock::now() + limit;
  for (;;) {
    if (auto r = call->take()) return outcome(*r);
    std::unique_lock<std::mutex> lock(w->m);
    if (!w->cv.wait_until(lock, end, [&] { return w->woke; })) return "no reply in time";
    w->woke = false;
  }
}

// A peer that floods frames nobody takes holds at most its share of data (8 MiB: before, one
// peer could take the whole 64 MiB bound); reports and calls still get through, and the drop is
// told once.
TEST(PeerEvents, QueuedFrameDataIsBounded) {
  constexpr size_t kFrame = 1 << 20;
  constexpr int kFrames = 100;
  FakeCore core;
  core.run([&](FakeCore &f) {
    if (!f.accept_login()) return;
    const Bytes payload =
        FakeCore::frame(encode_cbor(delivery(peer_item(9, true), CborItem::bytes(Bytes(kFrame, 0x5a)))));
    for (int i = 0; i < kFrames; i++) f.send_raw(payload);
    f.send(report(peer_item(9, false)));
    auto req = f.read_message();
    if (req) f.send(ack(static_cast<uint64_t>(request_id(*req)), T("still here")));
    f.read_message(30000);
  });
  auto conn = app_from_fd(core.app_fd(), "flood", kOptions);
  ASSERT_TRUE(conn);
  testing::internal::CaptureStderr();
  // The reply comes after the flood and the report, so both have been read by then.
  std::string reply = outcome_within(conn->client(), "x", seconds(90));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(reply, "ok \"still here\"");
  size_t taken = 0;
  std::vector<std::string> others;
  while (auto e = conn->try_next_event()) {
    if (e->kind == PeerEvent::Kind::Frame) {
      taken += e->data.size();
    } else {
      others.push_back(show(*e));
    }
  }
  EXPECT_LE(taken, kPeerBound);
  EXPECT_GE(taken, kPeerBound - kFrame);
  EXPECT_EQ(others, std::vector<std::string>{"Offline 9"});
  EXPECT_EQ(err, "[rpc] frames of peer 02 dropped: its share of untaken frame data is full\n");
}

namespace {

Peer peer_n(uint8_t n) { return Peer{Bytes{1}, Bytes{n}, Bytes{3}, Bytes{n}, "chat", true}; }

// The events a queue gives until it is empty.
std::vector<std::string> drain(EventQueue &queue) {
  std::vector<std::string> got;
  while (auto e = queue.pop(Clock::now())) got.push_back(show(*e));
  return got;
}

}  // namespace

// Frames count what they hold, not their data alone: a stream of small frames nobody takes
// holds no more than one peer's share, and many peers' streams no more than the whole bound.
// (One peer held up to the whole 64 MiB before; the share is its own now.)
TEST(PeerEvents, SmallFramesHoldNoMoreThanTheBound) {
  constexpr size_t kEach = sizeof(PeerEvent) + 100;
  {
    EventQueue queue;
    testing::internal::CaptureStderr();
    constexpr size_t kFrames = 400000;  // 100 bytes each: 40 MB, above the share in data alone
    for (size_t i = 0; i < kFrames; i++) queue.push(PeerEvent{PeerEvent::Kind::Frame, Peer{}, Bytes(100, 0x5a)});
    queue.push(PeerEvent{PeerEvent::Kind::Offline, Peer{}, {}});
    const std::string err = testing::internal::GetCapturedStderr();
    size_t taken = 0;
    std::vector<std::string> others;
    while (auto e = queue.pop(Clock::now())) {
      if (e->kind == PeerEvent::Kind::Frame) {
        taken++;
      } else {
        others.push_back(peer_event_kind_name(e->kind));
      }
    }
    EXPECT_LE(taken * kEach, kPeerBound);
    EXPECT_GE(taken, kPeerBound / (2 * kEach)) << "dropped long before the share";
    EXPECT_EQ(others, std::vector<std::string>{"Offline"});
    EXPECT_EQ(err, "[rpc] frames of peer - dropped: its share of untaken frame data is full\n");
  }
  {
    // 16 peers, each to its share: twice the whole bound wanted.
    constexpr size_t kEachOf16 = sizeof(PeerEvent) + 8 + 1000;
    EventQueue queue;
    testing::internal::CaptureStderr();
    for (uint8_t p = 1; p <= 16; p++)
      for (size_t i = 0; i < kPeerBound / kEachOf16 + 10; i++)
        queue.push(PeerEvent{PeerEvent::Kind::Frame, peer_n(p), Bytes(1000, 0x5a)});
    (void)testing::internal::GetCapturedStderr();
    size_t taken = 0;
    while (queue.pop(Clock::now())) taken++;
    EXPECT_LE(taken * kEachOf16, kFrameBound);
    EXPECT_GE(taken * kEachOf16, kFrameBound - kPeerBound);
  }
}

// Each peer's events wait in a share of their own, served in turn: one peer's flood neither
// delays another's frames nor gets them dropped, its own order is kept, and a loss of the core is
// taken after everything before it and before anything after it.
TEST(PeerEvents, APeersFloodDelaysNoOtherPeersFrames) {
  {
    // Before, one queue for all: her 64 frames of 1 MiB came first, and his frame after them.
    EventQueue queue;
    testing::internal::CaptureStderr();
    for (int i = 0; i < 64; i++) queue.push(PeerEvent{PeerEvent::Kind::Frame, peer_n(1), Bytes(1 << 20, 0x5a)});
    queue.push(PeerEvent{PeerEvent::Kind::Frame, peer_n(2), Bytes(7, 0x5a)});
    (void)testing::internal::GetCapturedStderr();
    const std::vector<std::string> got = drain(queue);
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[1], "Frame 2 7 bytes") << "his frame waited behind her flood";
    EXPECT_LE(got.size(), 1 + kPeerBound / (1 << 20)) << "her frames beyond her share were kept";
  }
  {
    // Eight peers fill the whole bound; a ninth's frames still get in, the newest of the
    // largest share dropped for them.
    EventQueue queue;
    testing::internal::CaptureStderr();
    // Each frame holds 1 MiB: its data and what queued_event_bytes adds for its record and ids.
    const Bytes mib((1 << 20) - (sizeof(PeerEvent) + 8), 0x5a);
    for (uint8_t p = 1; p <= 8; p++)
      for (int i = 0; i < 8; i++) queue.push(PeerEvent{PeerEvent::Kind::Frame, peer_n(p), mib});
    for (int i = 0; i < 3; i++) queue.push(PeerEvent{PeerEvent::Kind::Frame, peer_n(9), Bytes(100, 0x5a)});
    (void)testing::internal::GetCapturedStderr();
    const std::vector<std::string> got = drain(queue);
    EXPECT_EQ(std::count(got.begin(), got.end(), "Frame 9 100 bytes"), 3) << "the quiet peer's frames were dropped";
    ASSERT_GE(got.size(), 9u);
    EXPECT_EQ(got[8], "Frame 9 100 bytes") << "the quiet peer's first frame waited behind the others";
  }
  {
    EventQueue queue;
    auto push = [&](PeerEvent::Kind kind, uint8_t p, size_t n) { queue.push(PeerEvent{kind, peer_n(p), Bytes(n, 1)}); };
    push(PeerEvent::Kind::Online, 1, 0);
    for (size_t n = 1; n <= 3; n++) push(PeerEvent::Kind::Frame, 1, n);
    push(PeerEvent::Kind::Online, 2, 0);
    push(PeerEvent::Kind::Frame, 2, 1);
    queue.push(PeerEvent{PeerEvent::Kind::Disconnected, {}, {}});
    push(PeerEvent::Kind::Frame, 2, 2);
    push(PeerEvent::Kind::Frame, 1, 4);
    EXPECT_EQ(drain(queue), (std::vector<std::string>{"Online 1", "Online 2", "Frame 1 1 bytes", "Frame 2 1 bytes",
                                                      "Frame 1 2 bytes", "Frame 1 3 bytes", "Disconnected",
                                                      "Frame 2 2 bytes", "Frame 1 4 bytes"}));
  }
}

// A scripted stream: the request it saw, the items it sends, how it ends.
TEST(Subscriptions, ItemsThenEachWayOfEnding) {
  struct Case {
    const char *name;
    std::function<void(FakeCore &, uint64_t id)> end;
    std::string stderr_text;  // with {id} in place of the id
  };
  const Case cases[] = {
      {"fin", [](FakeCore &f, uint64_t id) { f.send(fin(id)); }, ""},
      {"final ack", [](FakeCore &f, uint64_t id) { f.send(ack(id, T("bye"))); }, ""},
      {"err", [](FakeCore &f, uint64_t id) { f.send(err(id, 500, "boom")); },
       "[rpc] subscription id={id} ended with error: rpc error 500: boom\n"},
      {"connection lost", [](FakeCore &f, uint64_t) { f.hang_up(); }, ""},
  };
  for (const Case &c : cases) {
    FakeCore core;
    CborItem request;
    std::optional<CborItem> cancel;
    core.run([&](FakeCore &f) {
      if (!f.accept_login()) return;
      auto req = f.read_message();
      if (!req) return;
      request = *req;
      auto id = static_cast<uint64_t>(request_id(*req));
      f.send(sig(id, A({T("ok")})));
      f.send(sig(id, A({I(5), T("skipped")})));
      f.send(sig(id, A({})));
      f.send(sig(id, T("identity")));
      f.send(sig(id + 1, A({T("someone else's")})));
      f.send(sig(id, A({T("identity"), I(1), B({2})})));
      c.end(f, id);
      cancel = f.read_message(10000);
    });
    auto conn = app_from_fd(core.app_fd(), "subs", kOptions);
    ASSERT_TRUE(conn) << c.name;
    std::optional<Subscription> sub;
    {
      auto opened = rpc_subscribe(conn->client(), "signals", A({}));
      ASSERT_TRUE(opened) << c.name;
      sub.emplace(std::move(*opened));
    }
    const uint64_t id = sub->id();

    auto ok = next_signal(*sub);
    ASSERT_TRUE(ok) << c.name;
    EXPECT_EQ(ok->name, "ok");
    EXPECT_TRUE(ok->args.empty());
    auto identity = next_signal(*sub);
    ASSERT_TRUE(identity) << c.name;
    EXPECT_EQ(identity->name, "identity");
    EXPECT_EQ(CborItem::array(identity->args), A({I(1), B({2})})) << c.name;

    testing::internal::CaptureStderr();
    EXPECT_FALSE(next_signal(*sub)) << c.name;
    EXPECT_FALSE(subscription_recv(*sub)) << c.name;  // and stays ended
    std::string err = testing::internal::GetCapturedStderr();
    std::string want = c.stderr_text;
    if (auto at = want.find("{id}"); at != std::string::npos) want.replace(at, 4, std::to_string(id));
    EXPECT_EQ(err, want) << c.name;

    sub.reset();
    core.join();
    EXPECT_EQ(request, M({{T("op"), T("signals")}, {T("args"), A({})}, {T("id"), I(id)}})) << c.name;
    if (std::string(c.name) == "connection lost") {
      EXPECT_FALSE(cancel) << c.name;
    } else {
      ASSERT_TRUE(cancel) << c.name;
      EXPECT_EQ(*cancel, M({{T("end"), I(id)}})) << c.name;
    }
  }
}

TEST(Subscriptions, DropSendsEndAndForgetsTheId) {
  Capture sent;
  auto client = rpc_client_new(sent.sink());
  {
    auto sub = rpc_subscribe(*client, "stream", A({T("a")}));
    ASSERT_TRUE(sub);
    EXPECT_EQ(sub->id(), 1u);
    rpc_client_handle_incoming(*client, sig(1, T("x")));
    auto item = subscription_recv(*sub);
    ASSERT_TRUE(item);
    EXPECT_EQ(*item, T("x"));
  }
  auto msgs = sent.take();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0], M({{T("op"), T("stream")}, {T("args"), A({T("a")})}, {T("id"), I(1)}}));
  EXPECT_EQ(msgs[1], M({{T("end"), I(1)}}));
  EXPECT_EQ(open_entries(*client), 0u);
}

TEST(Subscriptions, AFailedSendLeavesNothingOpen) {
  Capture sent;
  auto client = rpc_client_new(sent.sink(true));
  auto sub = rpc_subscribe(*client, "signals", A({}));
  ASSERT_FALSE(sub);
  EXPECT_EQ(sub.error().display(), "io: Broken pipe");
  EXPECT_EQ(sent.take().size(), 1u);  // the request, and no cancel for what never opened
  EXPECT_EQ(open_entries(*client), 0u);
}

TEST(PeerSend, RetriesWhileTheBufferIsFullAndStopsAtAnyOtherAnswer) {
  struct Case {
    const char *name;
    std::vector<std::function<void(FakeCore &, uint64_t id)>> answers;
    std::string want;
    milliseconds at_least, at_most;
  };
  auto full = [](FakeCore &f, uint64_t id) { f.send(err(id, 507, "Out buffer full, try again later...")); };
  auto acked = [](FakeCore &f, uint64_t id) { f.send(ack(id, CborItem::boolean(true))); };
  const Case cases[] = {
      {"full twice, then taken", {full, full, acked}, "ok", milliseconds(55), milliseconds(1000)},
      {"taken at once", {acked}, "ok", milliseconds(0), milliseconds(1000)},
      {"no such peer", {[](FakeCore &f, uint64_t id) { f.send(err(id, 311, "No connection.")); }},
       "err rpc error 311: No connection.", milliseconds(0), milliseconds(1000)},
      {"full, then the stream ends", {full, [](FakeCore &f, uint64_t id) { f.send(fin(id)); }},
       "err disconnected from vorn-core", milliseconds(25), milliseconds(1000)},
  };
  const Peer peer{Bytes{1}, Bytes{2, 2}, Bytes{3}, Bytes(32, 4), "chat", true};
  const Bytes data{0, 1, 2, 0xff};
  const CborItem want_args =
      A({M({{T("luid"), B({1})}, {T("ruid"), B({2, 2})}, {T("rhid"), B({3})}, {T("rsid"), CborItem::bytes(Bytes(32, 4))},
            {T("protocol"), T("chat")}}),
         CborItem::bytes(data)});
  for (const Case &c : cases) {
    FakeCore core;
    std::vector<CborItem> requests;
    core.run([&](FakeCore &f) {
      if (!f.accept_login()) return;
      for (const auto &answer : c.answers) {
        auto req = f.read_message();
        if (!req) return;
        requests.push_back(*req);
        answer(f, static_cast<uint64_t>(request_id(*req)));
      }
      f.read_message(30000);
    });
    auto conn = app_from_fd(core.app_fd(), "sender", kOptions);
    ASSERT_TRUE(conn) << c.name;
    auto start = Clock::now();
    std::string got = outcome(rpc_peer_send(*conn, peer, data));
    auto took = Clock::now() - start;
    conn = fail(SdkError::disconnected());  // closes, so the script ends
    core.join();
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_GE(took, c.at_least) << c.name;
    EXPECT_LE(took, c.at_most) << c.name;
    ASSERT_EQ(requests.size(), c.answers.size()) << c.name;
    for (size_t i = 0; i < requests.size(); i++) {
      EXPECT_EQ(requests[i], M({{T("op"), T("peer.send")}, {T("args"), want_args}, {T("id"), I(i + 1)}})) << c.name;
    }
  }
}

}  // namespace
}  // namespace peer_events_test
}  // namespace vorn
