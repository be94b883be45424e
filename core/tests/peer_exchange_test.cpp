/* Apps on two cores finding and messaging each other: service announcements, payload delivery
 * with back-pressure, offline reports, pins, and a test peer that repeats its "peers" request. */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <fstream>
#include <map>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <sys/stat.h>

#include "core/app_transport.h"
#include "core/connection.h"
#include "core/tests/app_client.h"
#include "core/tests/peer_apps.h"
#include "core/tests/peer_wire.h"

namespace peer_exchange_test {

namespace {

using namespace peerapps;
using appclient::Uint;

/* How long a test waits for something it needs to happen: long enough for two sanitized cores on a
 * loaded two-core machine, and only waited in full when it never comes. */
constexpr int kEventMs = 20000;

struct Peers : ::testing::Test {
  Node a, b;
  void SetUp() override {
    ASSERT_TRUE(a.start()) << a.proc.log();
    ASSERT_TRUE(b.start()) << b.proc.log();
    ASSERT_TRUE(a.create_identity("alice")) << a.proc.log();
    ASSERT_TRUE(b.create_identity("bob")) << b.proc.log();
    ASSERT_TRUE(a.add_contact(b)) << a.proc.log();
    ASSERT_TRUE(b.add_contact(a)) << b.proc.log();
  }
  void connect() {
    auto r = a.call("connection.connect", Array({Blob(a.uid), Blob(b.uid)}));
    ASSERT_TRUE(r);
    ASSERT_TRUE(coretest::wait_until([&] { return a.running_connections() == 1 && b.running_connections() == 1; },
                                     kEventMs, 25))
        << a.proc.log() << "\n----\n" << b.proc.log();
  }
  std::string logs() { return a.proc.log() + "\n----\n" + b.proc.log(); }

  /* peer.send from `from` on a to `to` on b, retrying while the core answers 507; the final reply,
   * waited for up to `timeout_ms` each time. */
  std::optional<Bytes> send_to_b(App &from, const App &to, const Bytes &payload, int *busy = nullptr,
                                 int timeout_ms = 20000) {
    for (;;) {
      auto r = from.call("peer.send", Array({peer_map(a.uid, b.uid, b.hid, to.vsid), Blob(payload)}), timeout_ms);
      if (!r || appclient::at(*r, "err") == "<none>" || appclient::at(*r, "data.code") != "507") return r;
      if (busy) (*busy)++;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
};

TEST_F(Peers, AppsOfOneProtocolLearnOfEachOtherAcrossCores) {
  auto a_chat = a.app("a-chat", {"chat"});
  auto a_news = a.app("a-news", {"news"});
  auto b_chat = b.app("b-chat", {"chat"});
  ASSERT_TRUE(a_chat && a_news && b_chat);
  auto start = Clock::now();
  ASSERT_NO_FATAL_FAILURE(connect());

  auto on_a = a_chat->wait_for(peer_frame(b_chat->vsid, true), kEventMs);
  auto on_b = b_chat->wait_for(peer_frame(a_chat->vsid, true), kEventMs);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2500));
  ASSERT_TRUE(on_a && on_b) << logs();
  struct Expect {
    const Bytes *frame;
    const Node *self, *other;
  };
  for (const Expect &e : {Expect{&*on_a, &a, &b}, Expect{&*on_b, &b, &a}}) {
    EXPECT_EQ(appclient::at(*e.frame, "peer.luid"), h(e.self->uid));
    EXPECT_EQ(appclient::at(*e.frame, "peer.ruid"), h(e.other->uid));
    EXPECT_EQ(appclient::at(*e.frame, "peer.rhid"), h(e.other->hid));
    EXPECT_EQ(appclient::at(*e.frame, "peer.protocol"), q("chat"));
  }

  /* Second protocol "chat": told at ready, from the list the core keeps. */
  auto a_second = a.app("a-second", {"sync", "chat"});
  ASSERT_TRUE(a_second);
  EXPECT_TRUE(a_second->wait_for(peer_frame(b_chat->vsid, true), kEventMs)) << logs();

  /* A non-admin app granted bob: nothing either way until its contact settings allow alice. */
  auto b_guest = b.app("b-guest", {"chat"}, false);
  ASSERT_TRUE(b_guest);
  auto granted = b.call("app.grantIdentity", Array({Blob(b_guest->vsid), Blob(b.uid)}));
  ASSERT_TRUE(granted && appclient::at(*granted, "data") == "true");
  b_guest->drain(700);
  a_chat->drain(300);
  /* (It does hear of bob's own chat app on this host.) */
  EXPECT_EQ(b_guest->count([&](const Bytes &f) { return appclient::at(f, "peer.rhid") == h(a.hid); }), 0);
  EXPECT_EQ(a_chat->count(peer_frame(b_guest->vsid, true)), 0);
  auto set = b.call("app.setContacts", Array({Blob(b_guest->vsid), Blob(b.uid), Map({{"mode", Text("all")}})}));
  ASSERT_TRUE(set && appclient::at(*set, "data") == "true") << appclient::diag(*set);
  EXPECT_TRUE(b_guest->wait_for(peer_frame(a_chat->vsid, true), kEventMs)) << logs();
  EXPECT_TRUE(a_chat->wait_for(peer_frame(b_guest->vsid, true), kEventMs)) << logs();

  a_news->drain(200);
  EXPECT_EQ(a_news->count([](const Bytes &f) { return appclient::at(f, "type") == q("peer"); }), 0);
}

TEST_F(Peers, PayloadsArriveInOrderAndWholeUpToTheLargestAppFrame) {
  auto sender = a.app("a-chat", {"chat"});
  auto receiver = b.app("b-chat", {"chat"});
  ASSERT_TRUE(sender && receiver);
  ASSERT_NO_FATAL_FAILURE(connect());
  ASSERT_TRUE(receiver->wait_for(peer_frame(sender->vsid, true), kEventMs)) << logs();

  /* The largest payload whose request still fits one 4 MiB app frame. */
  Bytes empty_request =
      appclient::request("peer.send", sender->next_id, Array({peer_map(a.uid, b.uid, b.hid, receiver->vsid), Blob({})}));
  size_t largest = 4194304 - (empty_request.size() + 4);
  std::vector<Bytes> sent;
  for (uint32_t i = 0; i < 64; i++) sent.push_back(numbered(i, 65536));
  sent.push_back(numbered(64, largest));
  /* The receiving app reads as the payloads come (its core drops an app that stops reading). */
  std::vector<Bytes> got;
  std::thread reading([&] {
    auto end = Clock::now() + std::chrono::seconds(60);
    while (got.size() < sent.size() && ms_left(end) > 0)
      if (auto f = receiver->wait_for(is_delivery, ms_left(end))) got.push_back(*f);
  });
  int busy = 0;
  for (const Bytes &p : sent) {
    auto r = send_to_b(*sender, *receiver, p, &busy);
    EXPECT_TRUE(r) << logs();
    if (!r) break;
    EXPECT_EQ(appclient::at(*r, "err"), "<none>") << appclient::diag(*r);
    EXPECT_EQ(appclient::at(*r, "data"), "<none>") << "an ack without data";
  }
  reading.join();
  ASSERT_EQ(got.size(), sent.size()) << logs();
  for (size_t i = 0; i < sent.size(); i++) {
    const Bytes &f = got[i];
    EXPECT_EQ(appclient::at(f, "peer.luid"), h(b.uid));
    EXPECT_EQ(appclient::at(f, "peer.ruid"), h(a.uid));
    EXPECT_EQ(appclient::at(f, "peer.rhid"), h(a.hid));
    EXPECT_EQ(appclient::at(f, "peer.rsid"), h(sender->vsid));
    EXPECT_EQ(appclient::at(f, "peer.protocol"), q("chat"));
    ASSERT_TRUE(unhex(appclient::at(f, "data")) == sent[i]) << "payload " << i << " differs";
  }

  /* To this host's own id: delivered here, the identities seen from the receiver's side. */
  auto local = a.app("a-local", {"chat"});
  ASSERT_TRUE(local);
  Bytes note = numbered(7, 1000);
  auto r = sender->call("peer.send", Array({peer_map(a.uid, b.uid, a.hid, local->vsid), Blob(note)}));
  ASSERT_TRUE(r && appclient::at(*r, "err") == "<none>") << (r ? appclient::diag(*r) : "no reply");
  auto f = local->wait_for(is_delivery, kEventMs);
  ASSERT_TRUE(f);
  EXPECT_EQ(appclient::at(*f, "peer.luid"), h(b.uid));
  EXPECT_EQ(appclient::at(*f, "peer.ruid"), h(a.uid));
  EXPECT_EQ(appclient::at(*f, "peer.rhid"), h(a.hid));
  EXPECT_EQ(appclient::at(*f, "peer.rsid"), h(sender->vsid));
  EXPECT_TRUE(unhex(appclient::at(*f, "data")) == note);

  /* Requests of exactly 4 MiB: with a one-byte id the frame delivering the payload is 4 MiB too and
   * arrives whole; without an id (answered as id 0) it would be 4 bytes over, so the sender refuses
   * it rather than acking a payload the receiving core can only drop. */
  struct Edge {
    const char *name;
    bool with_id;
    size_t payload;
    bool delivered;
  };
  const Edge edges[] = {{"one-byte id", true, largest + 1, true}, {"no id", false, largest + 5, false}};
  for (const Edge &e : edges) {
    Bytes payload = numbered(65, e.payload);
    cbor_item_t *args = Array({peer_map(a.uid, b.uid, b.hid, receiver->vsid), Blob(payload)});
    Bytes req = e.with_id ? appclient::request("peer.send", 5, args)
                          : appclient::encode(Map({{"op", Text("peer.send")}, {"args", args}}));
    ASSERT_EQ(req.size(), 4194304u) << e.name;
    ASSERT_TRUE(sender->conn->send_frame(req)) << e.name;
    auto r = sender->reply(e.with_id ? 5 : 0);
    ASSERT_TRUE(r) << e.name << logs();
    if (e.delivered) {
      EXPECT_EQ(appclient::at(*r, "err"), "<none>") << e.name << ": " << appclient::diag(*r);
      auto f = receiver->wait_for(is_delivery, 10000);
      ASSERT_TRUE(f) << e.name << logs();
      EXPECT_EQ(f->size(), 4194304u) << e.name;
      EXPECT_TRUE(unhex(appclient::at(*f, "data")) == payload) << e.name;
    } else {
      EXPECT_EQ(appclient::at(*r, "data.code"), "311") << e.name << ": " << appclient::diag(*r);
      EXPECT_EQ(appclient::at(*r, "data.msg"), q("Payload too large.")) << e.name;
    }
  }
}

TEST_F(Peers, ServicesThatGoAreReportedOfflineAndNotAnnouncedLater) {
  auto watcher = a.app("a-chat", {"chat"});
  ASSERT_TRUE(watcher);
  ASSERT_NO_FATAL_FAILURE(connect());
  struct Case {
    const char *how;
    std::function<void(App &gone)> leave;
  };
  const Case cases[] = {
      {"leaves", [](App &gone) { gone.conn.reset(); }},
      {"app.remove",
       [&](App &gone) {
         auto r = b.call("app.remove", Array({Blob(gone.vsid)}));
         ASSERT_TRUE(r && appclient::at(*r, "data") == "true");
       }},
      {"connection.disconnect",
       [&](App &) {
         auto list = a.call("connection.list");
         ASSERT_TRUE(list);
         std::string cid = appclient::at(*list, "data.0.cid");
         auto r = a.call("connection.disconnect", Array({Uint(std::stoul(cid))}));
         ASSERT_TRUE(r && appclient::at(*r, "data") == "true") << appclient::diag(*r);
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.how);
    if (a.running_connections() != 1) {
      ASSERT_NO_FATAL_FAILURE(connect());
    }
    auto gone = b.app(std::string("b-") + c.how, {"chat"});
    ASSERT_TRUE(gone);
    ASSERT_TRUE(watcher->wait_for(peer_frame(gone->vsid, true), kEventMs)) << logs();
    auto start = Clock::now();
    ASSERT_NO_FATAL_FAILURE(c.leave(*gone));
    EXPECT_TRUE(watcher->wait_for(peer_frame(gone->vsid, false), kEventMs)) << logs();
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2500));
    auto later = a.app(std::string("a-later-") + c.how, {"chat"});
    ASSERT_TRUE(later);
    later->drain(500);
    EXPECT_EQ(later->count(peer_frame(gone->vsid, true)), 0) << "a gone service announced as online";
  }
}

TEST_F(Peers, SendRefusalsAndPinRules) {
  auto sender = a.app("a-chat", {"chat"});
  auto guest = a.app("a-guest", {"chat"}, false);
  ASSERT_TRUE(sender && guest);
  Bytes rs = appclient::vsid_of("b-chat");
  struct SendCase {
    const char *name;
    App *app;
    std::function<cbor_item_t *()> args;
    const char *code, *msg;
  };
  const SendCase sends[] = {
      {"luid text", sender.get(),
       [&] { return Array({Map({{"luid", Text("x")}}), Blob({1})}); }, "311", "Invalid peer. (luid not Buffer)"},
      {"luid short", sender.get(),
       [&] { return Array({peer_map(Bytes(31, 1), b.uid, b.hid, rs), Blob({1})}); }, "311", "Invalid peer. (luid length)"},
      {"ruid missing", sender.get(),
       [&] { return Array({Map({{"luid", Blob(a.uid)}}), Blob({1})}); }, "311", "Invalid peer. (ruid not Buffer)"},
      {"rhid short", sender.get(),
       [&] { return Array({peer_map(a.uid, b.uid, Bytes(33, 1), rs), Blob({1})}); }, "311", "Invalid peer. (rhid length)"},
      {"rsid text", sender.get(),
       [&] {
         return Array({Map({{"luid", Blob(a.uid)}, {"ruid", Blob(b.uid)}, {"rhid", Blob(b.hid)}, {"rsid", Text("x")}}),
                       Blob({1})});
       },
       "311", "Invalid peer. (rsid not Buffer)"},
      {"protocol missing", sender.get(),
       [&] {
         return Array({Map({{"luid", Blob(a.uid)}, {"ruid", Blob(b.uid)}, {"rhid", Blob(b.hid)}, {"rsid", Blob(rs)}}),
                       Blob({1})});
       },
       "311", "Invalid peer. (protocol not String)"},
      {"protocol of 11", sender.get(),
       [&] { return Array({peer_map(a.uid, b.uid, b.hid, rs, "elevenchars"), Blob({1})}); }, "311",
       "Invalid peer. (protocol name length)"},
      {"payload text", sender.get(),
       [&] { return Array({peer_map(a.uid, b.uid, b.hid, rs), Text("x")}); }, "311", "Invalid payload."},
      {"ungranted luid", guest.get(),
       [&] { return Array({peer_map(a.uid, b.uid, b.hid, rs), Blob({1})}); }, "403", "Identity not granted"},
      {"not connected", sender.get(),
       [&] { return Array({peer_map(a.uid, b.uid, b.hid, rs), Blob({1})}); }, "311", "No connection."},
  };
  for (const auto &c : sends) {
    auto r = c.app->call("peer.send", c.args());
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(appclient::at(*r, "data.code"), c.code) << c.name << ": " << appclient::diag(*r);
    EXPECT_EQ(appclient::at(*r, "data.msg"), q(c.msg)) << c.name;
  }

  Bytes nowhere = peerwire::random_bytes(32);
  struct PinCase {
    const char *name;
    std::function<cbor_item_t *()> args;
    const char *op, *result; /* "data" of the ack, or the error's "code msg" */
  };
  const PinCase pins[] = {
      {"priority 300", [&] { return Array({Blob(a.uid), Blob(b.uid), Blob(nowhere), Text("eager"), Uint(300)}); },
       "peer.pin", "true"},
      {"then always", [&] { return Array({Blob(a.uid), Blob(b.uid), Blob(nowhere), Text("always")}); }, "peer.pin",
       "true"},
      {"own identity, priority -1",
       [&] {
         cbor_item_t *minus = cbor_build_negint8(0);
         return Array({Blob(a.uid), Blob(a.uid), Blob(nowhere), Text("eager"), minus});
       },
       "peer.pin", "true"},
      {"stranger ruid", [&] { return Array({Blob(a.uid), Blob(nowhere), Blob(nowhere), Text("eager")}); }, "peer.pin",
       "400 ruid must be a contact of luid or same identity"},
      {"bad policy", [&] { return Array({Blob(a.uid), Blob(b.uid), Blob(nowhere), Text("never")}); }, "peer.pin",
       "400 Policy must be 'always' or 'eager'"},
      {"rhid short", [&] { return Array({Blob(a.uid), Blob(b.uid), Blob(Bytes(5, 0)), Text("eager")}); }, "peer.pin",
       "400 rhid must be 32 bytes"},
      {"unpin unknown", [&] { return Array({Blob(a.uid), Blob(b.uid), Blob(b.hid)}); }, "peer.unpin",
       "404 Pin not found"},
  };
  for (const auto &c : pins) {
    auto r = sender->call(c.op, c.args());
    ASSERT_TRUE(r) << c.name;
    std::string got = appclient::at(*r, "err") == "<none>"
                          ? appclient::at(*r, "data")
                          : appclient::at(*r, "data.code") + " " + appclient::at(*r, "data.msg");
    std::string want = c.result;
    if (want.find(' ') != std::string::npos) want = want.substr(0, 4) + q(want.substr(4));
    EXPECT_EQ(got, want) << c.name;
  }
  auto guest_pin = guest->call("peer.pin", Array({Blob(a.uid), Blob(b.uid), Blob(nowhere), Text("eager")}));
  ASSERT_TRUE(guest_pin);
  EXPECT_EQ(appclient::at(*guest_pin, "data.code"), "403");

  auto expect_pins = [&](App &app) {
    auto r = app.call("peer.pins");
    ASSERT_TRUE(r);
    /* Newest first: the own-identity pin, then the one pin of bob's unknown host. */
    EXPECT_EQ(appclient::at(*r, "data.0.ruid"), h(a.uid));
    EXPECT_EQ(appclient::at(*r, "data.0.priority"), "0");
    EXPECT_EQ(appclient::at(*r, "data.0.policy"), q("eager"));
    EXPECT_EQ(appclient::at(*r, "data.1.ruid"), h(b.uid));
    EXPECT_EQ(appclient::at(*r, "data.1.rhid"), h(nowhere));
    EXPECT_EQ(appclient::at(*r, "data.1.policy"), q("always"));
    EXPECT_EQ(appclient::at(*r, "data.1.priority"), "0") << "a pin without priority stores 0";
    EXPECT_EQ(appclient::at(*r, "data.2"), "<none>");
  };
  ASSERT_NO_FATAL_FAILURE(expect_pins(*sender));
  auto again = sender->call("peer.pin", Array({Blob(a.uid), Blob(b.uid), Blob(nowhere), Text("always"), Uint(300)}));
  ASSERT_TRUE(again);
  auto listed = sender->call("peer.pins");
  ASSERT_TRUE(listed);
  EXPECT_EQ(appclient::at(*listed, "data.1.priority"), "255");

  /* Pins are kept in the core's files. */
  sender.reset();
  guest.reset();
  a.proc.kill9();
  a.admin = App();
  ASSERT_TRUE(a.start()) << a.proc.log();
  auto back = a.app("a-chat", {"chat"});
  ASSERT_TRUE(back);
  auto kept = back->call("peer.pins");
  ASSERT_TRUE(kept);
  EXPECT_EQ(appclient::at(*kept, "data.1.priority"), "255");
  EXPECT_EQ(appclient::at(*kept, "data.0.ruid"), h(a.uid));
  auto unpinned = back->call("peer.unpin", Array({Blob(a.uid), Blob(a.uid), Blob(nowhere)}));
  ASSERT_TRUE(unpinned);
  EXPECT_EQ(appclient::at(*unpinned, "data"), "true");
}

/* Whether the core's one connection holds output its peer has not taken. */
bool output_waits(Node &core) {
  auto list = core.call("connection.list");
  return list && appclient::at(*list, "data.0.eagain") == "true";
}

/* Sends from `app` on `core` without waiting until one is not answered while the core's output waits
 * on the stopped peer: the one that parked. A reply that a loaded machine only delays is waited for. */
uint64_t park_one(Node &core, App &app, const std::function<cbor_item_t *(uint32_t)> &args, int *acked) {
  for (uint32_t i = 0; i < 4000; i++) {
    uint64_t id = app.next_id++;
    if (!app.send("peer.send", id, args(i))) return 0;
    auto r = app.reply(id, 400);
    for (int looks = 0; !r && looks < 50 && !output_waits(core); looks++) r = app.reply(id, 400);
    if (!r) return id;
    if (appclient::at(*r, "err") != "<none>") return 0;
    (*acked)++;
  }
  return 0;
}

TEST_F(Peers, AStoppedPeerParksOneSendAndTheRestAreTurnedAway) {
  auto sender = a.app("a-chat", {"chat"});
  auto other = a.app("a-other", {"chat"});
  auto receiver = b.app("b-chat", {"chat"});
  ASSERT_TRUE(sender && other && receiver);
  ASSERT_NO_FATAL_FAILURE(connect());
  Bytes chunk = numbered(1, 65536);
  auto args = [&](uint32_t) { return Array({peer_map(a.uid, b.uid, b.hid, receiver->vsid), Blob(chunk)}); };

  ASSERT_EQ(kill(b.proc.pid, SIGSTOP), 0);
  int acked = 0;
  uint64_t parked = park_one(a, *sender, args, &acked);
  ASSERT_NE(parked, 0u) << a.proc.log();
  auto start = Clock::now();
  auto turned = other->call("peer.send", args(0), kEventMs);
  ASSERT_TRUE(turned);
  EXPECT_EQ(appclient::at(*turned, "data.code"), "507");
  EXPECT_EQ(appclient::at(*turned, "data.msg"), q("Out buffer full, try again later..."));
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
  kill(b.proc.pid, SIGCONT);
  /* The receiver reads while the ack is awaited, as a live app would: b's core drops an app that
   * leaves its output unread for seconds, and on a slow machine the ack can take that long. */
  int delivered = 0;
  bool intact = true;
  std::thread reader([&] {
    for (int i = 0; i <= acked; i++) {
      auto f = receiver->wait_for(is_delivery, 10000);
      if (!f) return;
      intact = intact && unhex(appclient::at(*f, "data")) == chunk;
      delivered++;
    }
  });
  auto late = sender->reply(parked, 10000);
  reader.join();
  ASSERT_TRUE(late) << a.proc.log();
  EXPECT_EQ(appclient::at(*late, "err"), "<none>") << appclient::diag(*late);
  ASSERT_EQ(delivered, acked + 1) << b.proc.log();
  EXPECT_TRUE(intact);

  /* The parked app leaves before the output drains: the drain finds nobody to answer. */
  ASSERT_EQ(kill(b.proc.pid, SIGSTOP), 0);
  acked = 0;
  ASSERT_NE(park_one(a, *other, args, &acked), 0u);
  other.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  kill(b.proc.pid, SIGCONT);
  receiver->drain(1500); /* a receiver that stops reading would be dropped by its core */
  ASSERT_TRUE(a.proc.alive()) << a.proc.log();
  auto still = sender->call("peer.send", args(0), 10000);
  ASSERT_TRUE(still) << a.proc.log();

  /* Parked, then the connection is closed: answered at once. */
  receiver->drain(1000);
  ASSERT_EQ(kill(b.proc.pid, SIGSTOP), 0);
  acked = 0;
  parked = park_one(a, *sender, args, &acked);
  ASSERT_NE(parked, 0u);
  auto list = a.call("connection.list");
  ASSERT_TRUE(list);
  ASSERT_TRUE(a.call("connection.disconnect", Array({Uint(std::stoul(appclient::at(*list, "data.0.cid")))})));
  auto refused = sender->reply(parked, kEventMs);
  kill(b.proc.pid, SIGCONT);
  ASSERT_TRUE(refused) << a.proc.log();
  EXPECT_EQ(appclient::at(*refused, "data.code"), "311");
  EXPECT_EQ(appclient::at(*refused, "data.msg"), q("No connection."));
}

/* Service changes cross a link whose output is parked behind a stopped peer: a service that logs in
 * meanwhile is announced once the output drains, and the peer's service that leaves afterwards is
 * reported gone and never announced again; with either core having dialled. */
TEST_F(Peers, ServiceChangesCrossALinkBusyWithAParkedSend) {
  struct Case {
    const char *name;
    Node *dialler, *dialled;
  };
  const Case cases[] = {{"a dialled b", &a, &b}, {"b dialled a", &b, &a}};
  Bytes nobody = appclient::vsid_of("nobody");
  Bytes chunk = numbered(3, 65536);
  auto args = [&](uint32_t) { return Array({peer_map(a.uid, b.uid, b.hid, nobody), Blob(chunk)}); };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string tag = c.dialler == &a ? "-1" : "-2";
    auto sender = a.app("a-send" + tag, {"chat"});
    auto watcher = b.app("b-watch" + tag, {"chat"});
    auto leaving = b.app("b-leave" + tag, {"chat"});
    ASSERT_TRUE(sender && watcher && leaving);
    Bytes gone = leaving->vsid;
    ASSERT_TRUE(c.dialler->call("connection.connect", Array({Blob(c.dialler->uid), Blob(c.dialled->uid)})));
    ASSERT_TRUE(sender->wait_for(peer_frame(gone, true), kEventMs)) << logs();

    ASSERT_EQ(kill(b.proc.pid, SIGSTOP), 0);
    int acked = 0;
    uint64_t parked = park_one(a, *sender, args, &acked);
    /* Logging in makes a's core ask b for its services again and tell b of the new service. */
    auto joined = parked ? a.app("a-join" + tag, {"chat"}) : nullptr;
    kill(b.proc.pid, SIGCONT);
    ASSERT_NE(parked, 0u) << a.proc.log();
    ASSERT_TRUE(joined);
    auto late = sender->reply(parked, 20000);
    ASSERT_TRUE(late) << logs();
    EXPECT_EQ(appclient::at(*late, "err"), "<none>") << appclient::diag(*late);
    EXPECT_TRUE(watcher->wait_for(peer_frame(joined->vsid, true), kEventMs)) << "b never heard of a's new service\n"
                                                                          << logs();

    leaving.reset();
    EXPECT_TRUE(sender->wait_for(peer_frame(gone, false), kEventMs)) << logs();
    EXPECT_TRUE(joined->wait_for(peer_frame(gone, false), kEventMs)) << logs();
    auto later = a.app("a-later" + tag, {"chat"});
    ASSERT_TRUE(later);
    later->drain(500);
    EXPECT_EQ(later->count(peer_frame(gone, true)), 0) << "a gone service announced as online";
    EXPECT_EQ(a.proc.log().find("No RPC entry"), std::string::npos) << a.proc.log();

    ASSERT_TRUE(a.call("connection.disconnectAll"));
    ASSERT_TRUE(coretest::wait_until([&] { return a.running_connections() == 0 && b.running_connections() == 0; },
                                     kEventMs, 25));
  }
}

/* How long a thread has waited for a CPU while it could run, in ms: the kernel's run-queue delay. */
static double cpu_wait_ms(pid_t pid, pid_t tid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/schedstat");
  double run = 0, wait = 0;
  return f >> run >> wait ? wait / 1e6 : 0;
}

/* An app on b that stops reading while a streams 4 MiB payloads to it: past the high mark b stops
 * reading the link, so a's sends are pushed back on (507) instead of piling up in b; b's other apps
 * are answered as quickly as ever, and the sink is closed once it took nothing for the spell.
 * Everything it got before its end is whole frames in order; only the last may stop short where
 * the stream ends. */
TEST_F(Peers, AnAppThatStopsReadingHoldsUpNeitherItsCoreNorTheOtherApps) {
  auto sender = a.app("a-chat", {"chat"});
  auto sink = b.app("b-sink", {"chat"});
  auto prober = b.app("b-probe", {});
  ASSERT_TRUE(sender && sink && prober);
  ASSERT_NO_FATAL_FAILURE(connect());
  ASSERT_TRUE(sink->wait_for(peer_frame(sender->vsid, true), kEventMs)) << logs();
  sink->pushed.clear();

  /* Generous for sanitizers (a core handling one 4 MiB frame per pass answers within about 50 ms
   * under ASan, 15 ms in release), far below a core that waits on the sink. What counts is an
   * answer's time less what the core's loop and the asking thread spent waiting for a CPU: on a
   * loaded machine that wait is most of it (an answer of 330 ms at load 20 on two shared cores
   * had the asking thread wait 323 ms for one), and it is the machine's, not the core's. */
  const auto answer_bound = std::chrono::milliseconds(500);
  std::atomic<bool> streaming{true};
  std::vector<std::chrono::milliseconds> waits, walls;
  int unanswered = 0;
  /* Ended and joined on every way out of the test, a failed assertion's included: a thread left
   * running would abort the whole suite and leave its cores behind. */
  struct Joined {
    std::atomic<bool> &flag;
    std::thread t;
    ~Joined() {
      flag = false;
      if (t.joinable()) t.join();
    }
  };
  Joined probing{streaming, std::thread([&] {
    pid_t self = getpid(), asker = gettid(), core = b.proc.pid;
    while (streaming) {
      auto asked = Clock::now();
      double queued = cpu_wait_ms(core, core) + cpu_wait_ms(self, asker);
      auto r = prober->call("version", nullptr, 10000);
      auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
      queued = cpu_wait_ms(core, core) + cpu_wait_ms(self, asker) - queued;
      if (!r || appclient::at(*r, "ack") == "<none>") unanswered++;
      walls.push_back(wall);
      waits.push_back(std::max(wall - std::chrono::milliseconds((long)queued), std::chrono::milliseconds(0)));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  })};
  const size_t size = 4194304 - 1024;
  int sent = 0, busy = 0;
  /* Pushed back on is a 507, or a send parked until the sink's end lets the link go: which one
   * the sender meets depends on where the held link's buffers fill. Unheld, none takes a second. */
  auto longest_send = Clock::duration::zero();
  for (uint32_t i = 0; i < 24 && b.proc.log().find("stopped reading") == std::string::npos; i++) {
    auto asked = Clock::now();
    /* A parked send is answered once the sink's end lets the link go: the spell and then some. */
    auto r = send_to_b(*sender, *sink, numbered(i, size), &busy, (APP_OUT_STALL_TICKS + 20) * 1000);
    longest_send = std::max(longest_send, Clock::now() - asked);
    ASSERT_TRUE(r && appclient::at(*r, "err") == "<none>") << (r ? appclient::diag(*r) : "no reply") << logs();
    sent++;
  }
  bool closed = sink->conn->closed_by_core(1000);
  streaming = false;
  probing.t.join();
  ASSERT_TRUE(closed) << "the sink was never closed after " << sent << " payloads\n" << b.proc.log();
  EXPECT_TRUE(busy > 0 || longest_send > std::chrono::seconds(5))
      << "the sender was never pushed back on: no 507, and its longest send took "
      << std::chrono::duration_cast<std::chrono::milliseconds>(longest_send).count() << " ms";
  EXPECT_TRUE(b.proc.wait_log("stopped reading", kEventMs)) << b.proc.log();

  EXPECT_EQ(unanswered, 0);
  ASSERT_FALSE(waits.empty());
  auto slowest = *std::max_element(waits.begin(), waits.end());
  auto slowest_wall = *std::max_element(walls.begin(), walls.end());
  RecordProperty("slowest_version_answer_ms", (int)slowest.count());
  printf("slowest of %zu \"version\" answers: %d ms less waits for a CPU, %d ms in all\n", waits.size(),
         (int)slowest.count(), (int)slowest_wall.count());
  EXPECT_LT(slowest, answer_bound) << waits.size() << " answers";

  const Bytes &in = sink->conn->in;
  size_t at = 0;
  uint32_t next = 0;
  while (in.size() - at >= 5) {
    size_t len = (size_t)in[at + 1] << 24 | (size_t)in[at + 2] << 16 | (size_t)in[at + 3] << 8 | in[at + 4];
    ASSERT_EQ(in[at], 0x20) << "frame head at " << at;
    if (in.size() - at < 5 + len) break; /* the end of the stream */
    Bytes f(in.begin() + (long)at + 5, in.begin() + (long)(at + 5 + len));
    ASSERT_TRUE(is_delivery(f)) << appclient::diag(f);
    ASSERT_TRUE(unhex(appclient::at(f, "data")) == numbered(next, size)) << "payload " << next;
    next++;
    at += 5 + len;
  }
  EXPECT_LE(in.size() - at, 5 + size + 1024) << "bytes after the last whole frame are one frame's start at most";
}

TEST_F(Peers, AnAlwaysPinConnectsAndReconnects) {
  auto app = a.app("a-chat", {"chat"});
  ASSERT_TRUE(app);
  auto start = Clock::now();
  auto r = app->call("peer.pin", Array({Blob(a.uid), Blob(b.uid), Blob(b.hid), Text("always")}));
  ASSERT_TRUE(r && appclient::at(*r, "data") == "true");
  ASSERT_TRUE(coretest::wait_until([&] { return a.running_connections() == 1; }, kEventMs, 25)) << logs();
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2500));
  auto list = a.call("connection.list");
  ASSERT_TRUE(list);
  ASSERT_TRUE(a.call("connection.disconnect", Array({Uint(std::stoul(appclient::at(*list, "data.0.cid")))})));
  ASSERT_TRUE(coretest::wait_until([&] { return a.running_connections() == 0; }, kEventMs, 25));
  EXPECT_TRUE(coretest::wait_until([&] { return a.running_connections() == 1; }, 31000, 100)) << logs();
}

/* ---- an independent peer that asks again and again ---- */

/* carol's core with an app of "chat", and the test's peer, her contact, connected to it. */
struct Asker : ::testing::Test {
  Node core;
  peerwire::Identity peer = peerwire::Identity::make("peer");
  Bytes peer_host = peerwire::random_bytes(32);
  std::unique_ptr<App> chat;
  peerwire::Stream s;
  peerwire::Result r;
  void SetUp() override {
    ASSERT_TRUE(core.start()) << core.proc.log();
    ASSERT_TRUE(core.create_identity("carol"));
    Node fake;
    fake.uid = peer.uid;
    fake.pk = peer.pk;
    fake.hid = peer_host;
    fake.port = 1;
    ASSERT_TRUE(core.add_contact(fake));
    chat = core.app("c-chat", {"chat"});
    ASSERT_TRUE(chat);
    s = peerwire::Stream::connect_to(core.port);
    r = peerwire::client_handshake(s, peer, core.uid, core.pk, peer_host);
    ASSERT_TRUE(r.ok()) << r.error << core.proc.log();
  }
  /* The id of the next "peers" request the core sends; 0 when none comes. */
  uint64_t next_peers_request() {
    for (;;) {
      auto f = s.read_long_frame(10000);
      auto plain = f ? r.session.open(*f) : std::nullopt;
      if (!plain) return 0;
      Bytes req = unhex(appclient::at(*plain, "req"));
      if (appclient::at(req, "op") == q("peers")) return std::stoull(appclient::at(req, "id"));
    }
  }
  /* An update of a "chat" service on the "peers" request `id`; a first answer carries the name. */
  bool item(uint64_t id, const Bytes &rsid, const char *name, bool online = true) {
    peerwire::Cbor data;
    data.map(name ? 4 : 3).text("rsid").bytes(rsid);
    if (name) data.text("name").text(name);
    data.text("protocol").text("chat").text("online").boolean(online);
    Bytes sig = peerwire::Cbor().map(2).text("sig").uint(id).text("data").raw(data.b).b;
    return s.write(peerwire::long_frame(r.session.seal(peerwire::wrap("res", sig))));
  }
};

TEST_F(Asker, OnlyTheNewestPeersRequestStaysOpen) {

  /* A reader takes everything the core sends while the requests go out (a peer that stopped
   * reading would make the core drop replies): replies by kind and id. */
  std::mutex lock;
  std::map<std::string, int> fins, items;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      auto f = s.read_long_frame(100);
      if (!f) continue;
      auto plain = r.session.open(*f);
      if (!plain) return;
      Bytes res = unhex(appclient::at(*plain, "res"));
      std::lock_guard<std::mutex> g(lock);
      if (appclient::at(res, "fin") != "<none>") fins[appclient::at(res, "fin")]++;
      if (appclient::at(res, "sig") != "<none>") items[appclient::at(res, "sig")]++;
    }
  });
  auto counted = [&](std::map<std::string, int> &m, const std::string &id) {
    std::lock_guard<std::mutex> g(lock);
    return id.empty() ? (int)m.size() : m[id];
  };
  const int total = 1000;
  const std::string newest = std::to_string(total);
  for (int i = 1; i <= total; i++) {
    Bytes req = appclient::request("peers", (uint64_t)i);
    ASSERT_TRUE(s.write(peerwire::long_frame(r.session.seal(peerwire::wrap("req", req)))));
  }
  coretest::wait_until([&] { return counted(fins, "") == total - 1 && counted(items, newest) == 1; }, 30000, 20);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(counted(fins, ""), total - 1) << core.proc.log();
  EXPECT_EQ(counted(fins, newest), 0);
  EXPECT_EQ(counted(items, newest), 1) << "one item: the chat service";

  {
    std::lock_guard<std::mutex> g(lock);
    items.clear();
  }
  chat.reset();
  coretest::wait_until([&] { return counted(items, newest) == 1; }, 10000, 20);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  stop = true;
  reader.join();
  EXPECT_EQ(items[newest], 1) << "one offline update";
  size_t others = 0;
  for (const auto &[id, n] : items) others += id == newest ? 0 : (size_t)n;
  EXPECT_EQ(others, 0u);
}

/* A peer that reads the core's replies later than it sends its requests is pushed back on, not
 * dropped: with its replies waiting the core stops reading its requests until they leave. The peer
 * here sends 5000 "peers" requests before reading anything, then reads: all 4999 ends and the
 * newest request's item arrive and the link stays. Before, the core read on and queued the replies
 * its socket did not take until 256 waited, then closed the link (2247 ends came; a peer reading
 * slowly on a loaded machine saw the same, 248 of 999 ends in 30 s). */
TEST_F(Asker, APeerThatReadsItsRepliesLateGetsEveryOneAndKeepsItsLink) {
  const int total = 5000; /* replies of some thousands fill the sockets between the two */
  std::atomic<int> written{0};
  std::thread writer([&] {
    for (int i = 1; i <= total; i++, written++)
      if (!s.write(peerwire::long_frame(r.session.seal(peerwire::wrap("req", appclient::request("peers", (uint64_t)i))))))
        return;
  });
  /* Nothing read until the writer is done, or stalls because the core stopped reading it. */
  int before = -1;
  coretest::wait_until(
      [&] {
        const int now = written;
        const bool still = now == before;
        before = now;
        return still || now == total;
      },
      kEventMs, 500);
  int fins = 0, newest_items = 0;
  const std::string newest = std::to_string(total);
  while (fins < total - 1 || newest_items < 1) {
    auto f = s.read_long_frame(kEventMs);
    ASSERT_TRUE(f) << fins << " ends, " << newest_items << " items of the newest\n" << core.proc.log();
    auto plain = r.session.open(*f);
    ASSERT_TRUE(plain);
    Bytes res = unhex(appclient::at(*plain, "res"));
    fins += appclient::at(res, "fin") != "<none>";
    newest_items += appclient::at(res, "sig") == newest;
  }
  writer.join();
  EXPECT_EQ(written.load(), total);
  EXPECT_EQ(core.proc.log().find("control message queue full"), std::string::npos) << core.proc.log();
}

/* A peer that never ends a "peers" request it was asked before (as peers of an earlier version
 * do) sends each update on every one it holds: once it answered the newest, the older ones are
 * dropped here, so an app hears each update once. */
TEST_F(Asker, AnUpdateOnEveryOpenPeersRequestReachesTheAppsOnce) {
  uint64_t first = next_peers_request();
  ASSERT_NE(first, 0u) << core.proc.log();
  auto later = core.app("c-later", {"chat"}); /* a login makes the core ask again */
  ASSERT_TRUE(later);
  uint64_t newest = next_peers_request();
  ASSERT_NE(newest, 0u) << core.proc.log();
  ASSERT_NE(newest, first);

  Bytes listed = appclient::vsid_of("d-chat"), joined = appclient::vsid_of("d-joined");
  ASSERT_TRUE(item(newest, listed, "d-chat"));
  ASSERT_TRUE(chat->wait_for(peer_frame(listed, true), kEventMs)) << core.proc.log();
  for (uint64_t id : {first, newest}) ASSERT_TRUE(item(id, joined, nullptr));
  ASSERT_TRUE(chat->wait_for(peer_frame(joined, true), kEventMs)) << core.proc.log();
  chat->drain(500);
  EXPECT_EQ(chat->count(peer_frame(joined, true)), 0) << "the update came twice";
}

/* A peer lists at most REMOTE_SERVICES_PER_LINK services on a link: the apps hear of no more, an
 * offline report for one never listed reaches no app, and a withdrawn service makes room for the
 * next. Before, every announcement of a fresh service was kept, each found by a walk of all
 * those before it. */
TEST_F(Asker, APeerListsABoundedNumberOfServicesAndAWithdrawnOneMakesRoom) {
  const uint64_t id = next_peers_request();
  ASSERT_NE(id, 0u) << core.proc.log();
  std::vector<Bytes> announced;
  for (int i = 0; i < REMOTE_SERVICES_PER_LINK + 8; i++) {
    announced.push_back(peerwire::random_bytes(32));
    ASSERT_TRUE(item(id, announced.back(), i % 2 ? "named" : nullptr));
  }
  const Bytes never = peerwire::random_bytes(32), late = peerwire::random_bytes(32);
  ASSERT_TRUE(item(id, never, nullptr, false));
  ASSERT_TRUE(item(id, announced[0], nullptr, false));
  ASSERT_TRUE(item(id, late, "late"));
  ASSERT_TRUE(chat->wait_for(peer_frame(late, true), kEventMs)) << core.proc.log();
  chat->drain(300);
  for (size_t i = 0; i < announced.size(); i++)
    EXPECT_EQ(chat->count(peer_frame(announced[i], true)), i < REMOTE_SERVICES_PER_LINK ? 1 : 0) << "service " << i;
  EXPECT_EQ(chat->count(peer_frame(announced[0], false)), 1);
  EXPECT_EQ(chat->count(peer_frame(never, false)), 0);

  auto services = core.call(
      "connection.apps", Array({Map({{"luid", Blob(core.uid)}, {"ruid", Blob(peer.uid)}, {"rhid", Blob(peer_host)}})}));
  ASSERT_TRUE(services) << core.proc.log();
  int listed = 0;
  while (appclient::at(*services, "data." + std::to_string(listed) + ".rsid") != "<none>") listed++;
  EXPECT_EQ(listed, REMOTE_SERVICES_PER_LINK);
  EXPECT_EQ(appclient::at(*services, "data." + std::to_string(listed - 1) + ".rsid"), h(late));
  EXPECT_EQ(core.proc.log().find("lists more than") != std::string::npos, true) << "the refusal is said once";
}

/* A peer announcing and withdrawing its services at an app that is behind is not pushed back on
 * for it: while the app's output is full the core keeps only the newest state of each service for
 * it, so the link goes on and the peer's payloads to another app arrive meanwhile. The app hears of
 * each service a state or two, never twice online without the offline between (its sessions with
 * the service ended there), and last the newest state, however many reports came; a payload of a
 * service comes after the news of it that came before it on the link. Before, the news
 * was queued and counted as the link's: past its share of the backlog the link was held, with the
 * payloads to the other app behind it, until the slow app had read most of the news (none of 20
 * arrived in 30 s; every one of 32,000 reports reached the app). */
TEST_F(Asker, AnAppBehindOnServiceNewsGetsTheNewestStateOfEachAndTheLinkGoesOn) {
  auto files = core.app("c-files", {"files"});
  auto filler = core.app("c-filler", {"feed"});
  ASSERT_TRUE(files && filler);
  const uint64_t id = next_peers_request();
  ASSERT_NE(id, 0u) << core.proc.log();

  /* The chat app reads 64 KiB every half second, so it is slow but never taken for gone; a local app
   * fills its backlog to the high mark first. */
  std::mutex lock;
  Bytes got;
  std::atomic<bool> fast{false}, stop{false};
  std::thread reader([&] {
    uint8_t buf[65536];
    while (!stop) {
      pollfd p{chat->conn->fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      ssize_t n = read(chat->conn->fd, buf, sizeof buf);
      if (n <= 0) return;
      {
        std::lock_guard<std::mutex> g(lock);
        got.insert(got.end(), buf, buf + n);
      }
      if (!fast) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  });
  const Bytes big = numbered(7, 2 * 1024 * 1024);
  for (int n = 0;; n++) {
    ASSERT_LT(n, 8) << "never refused as busy";
    coretest::HandCbor req;
    const uint64_t call = filler->next_id++;
    req.map(3).text("op").text("peer.send").text("args").array(2);
    req.raw(appclient::encode(peer_map(core.uid, core.uid, core.hid, chat->vsid, "chat"))).bytes(big);
    req.text("id").uint(call);
    ASSERT_TRUE(filler->conn->send_frame(req.b));
    auto reply = filler->reply(call);
    ASSERT_TRUE(reply) << core.proc.log();
    if (appclient::at(*reply, "data.code") == "507") break;
  }

  constexpr int kServices = 16, kRounds = 1000; /* news of more than the link's share of the backlog */
  constexpr int kPayloads = 20;
  std::vector<Bytes> rsids;
  for (int i = 0; i < kServices; i++) rsids.push_back(peerwire::random_bytes(32));
  const Bytes sender = peerwire::random_bytes(32);
  std::atomic<int> reports{0};
  std::atomic<bool> refused{false};
  std::thread writer([&] {
    for (int round = 0; round < kRounds && !refused; round++)
      for (int i = 0; i < kServices && !refused; i++, reports += 2)
        if (!item(id, rsids[i], round == 0 ? "flap" : nullptr) || !item(id, rsids[i], nullptr, false)) refused = true;
    /* Last, the even ones come back: their newest state is online, the others' offline. */
    for (int i = 0; i < kServices && !refused; i += 2, reports++)
      if (!item(id, rsids[i], nullptr)) refused = true;
    /* A payload of the first service to the chat app, which must come after its "online". */
    peerwire::Cbor own;
    own.map(2).text("op").text("send").text("args").array(4).bytes(rsids[0]).bytes(chat->vsid).text("chat").bytes(
        numbered(1, 100));
    if (!refused && !s.write(peerwire::long_frame(r.session.seal(peerwire::wrap("req", own.b))))) refused = true;
    for (int n = 0; n < kPayloads && !refused; n++) {
      peerwire::Cbor req;
      req.map(2).text("op").text("send").text("args").array(4).bytes(sender).bytes(files->vsid).text("files").bytes(
          numbered((uint32_t)n, 100));
      if (!s.write(peerwire::long_frame(r.session.seal(peerwire::wrap("req", req.b))))) refused = true;
    }
  });
  int delivered = 0;
  /* Held, the link would wait for the app to read the filler and most of the news at 128 KiB/s. */
  for (auto until = Clock::now() + std::chrono::seconds(30); delivered < kPayloads && ms_left(until) > 0;)
    if (auto f = files->conn->read_frame(ms_left(until)); f && is_delivery(*f)) delivered++;
  EXPECT_EQ(delivered, kPayloads) << reports.load() << " reports were taken while the app was behind\n"
                                  << core.proc.log();

  /* Read on at full speed until every service's newest state came, while the link stays up. */
  fast = true;
  std::map<Bytes, std::vector<bool>> heard;
  size_t at = 0;
  std::optional<bool> frame_after_online;
  const int total = 2 * kServices * kRounds + kServices / 2;
  auto newest_heard = [&] {
    std::lock_guard<std::mutex> g(lock);
    while (got.size() - at >= 5) {
      const size_t len = (size_t)got[at + 1] << 24 | (size_t)got[at + 2] << 16 | (size_t)got[at + 3] << 8 | got[at + 4];
      if (got.size() - at < 5 + len) break;
      Bytes f(got.begin() + (long)at + 5, got.begin() + (long)(at + 5 + len));
      at += 5 + len;
      if (appclient::at(f, "type") == q("peer"))
        heard[unhex(appclient::at(f, "peer.rsid"))].push_back(appclient::at(f, "peer.online") == "true");
      if (is_delivery(f) && appclient::at(f, "peer.rsid") == h(rsids[0]))
        frame_after_online = frame_after_online.value_or(!heard[rsids[0]].empty() && heard[rsids[0]].back());
    }
    for (int i = 0; i < kServices; i++)
      if (heard[rsids[i]].empty() || heard[rsids[i]].back() != (i % 2 == 0)) return false;
    return reports == total && frame_after_online.has_value();
  };
  const bool done = coretest::wait_until(newest_heard, kEventMs, 20);
  std::this_thread::sleep_for(std::chrono::milliseconds(300)); /* nothing more comes */
  newest_heard();
  stop = refused = true;
  shutdown(s.fd, SHUT_RDWR);
  writer.join();
  reader.join();
  ASSERT_TRUE(done) << "the newest state of each service did not come\n" << core.proc.log();
  size_t told = 0;
  for (int i = 0; i < kServices; i++) {
    const std::vector<bool> &states = heard[rsids[i]];
    told += states.size();
    EXPECT_EQ(states.back(), i % 2 == 0) << "service " << i;
    for (size_t k = 1; k < states.size(); k++)
      EXPECT_FALSE(states[k] && states[k - 1]) << "service " << i << " heard online twice at " << k;
  }
  EXPECT_LE(told, (size_t)(3 * kServices)) << "of " << total << " reports";
  EXPECT_TRUE(*frame_after_online) << "a payload of the service came before the news of it that preceded it";
  EXPECT_EQ(core.proc.log().find("stopped reading"), std::string::npos) << core.proc.log();
}

}  // namespace

}  // namespace peer_exchange_test
