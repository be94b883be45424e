/* Relayed links to one core whose relay stalls every session at once (twenty, from identities on
 * two other cores; one held for a slow app): both sides of each link keep it for the resume, and
 * every link comes back with what it acknowledged once the relay does. */
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/byte_order.h"
#include "core/dht/tests/support/netns.h"
#include "core/tests/peer_apps.h"
#include "core/tests/support/relay_double.h"

namespace relay_stall_net_test {

namespace {

using namespace peerapps;
using appclient::at;
using appclient::diag;
using coretest::RelayDouble;

/* nft in the test's own namespace: the rules shape only this namespace's datagrams. */
bool nft(const std::string &script) {
  FILE *f = popen("nft -f - 2>&1", "w");
  if (!f) return false;
  fputs(script.c_str(), f);
  return pclose(f) == 0;
}

/* Payload n, its number in its first bytes. */
Bytes payload(uint32_t n, size_t size) {
  Bytes b = numbered(n, size);
  for (int i = 0; i < 4; i++) b[i] = (uint8_t)(n >> (24 - 8 * i));
  return b;
}

int64_t elapsed_ms(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

/* alice on a takes twenty relayed links: ten from identities on b (bob among them), ten from
 * identities on c. Numbered streams run both ways on every link, a few links to each sending app,
 * since a core serves only so many apps. */
struct ManyLinks : ::testing::Test {
  std::unique_ptr<RelayDouble> relay_;
  Node a, b, c;

  /* The cores in a namespace of their own whose datagrams are dropped on arrival, so no link moves
   * to a direct path; alice on a registered with the relay, bob on b and carol on c her contacts. */
  void SetUp() override {
    std::string why = coretest::enter_private_netns();
    if (!why.empty()) GTEST_SKIP() << "no private network namespace: " << why;
    if (!nft("flush ruleset\n"
             "table inet path {\n chain in {\n  type filter hook input priority 0;\n"
             "  meta l4proto udp drop\n }\n}\n"))
      GTEST_SKIP() << "nft cannot set rules in the namespace";
    relay_ = std::make_unique<RelayDouble>();
    RelayDouble &relay = *relay_;
    ASSERT_NE(relay.port, 0);
    relay.buffer_bytes = 16384;
    for (auto [n, name] : {std::pair{&a, "alice"}, std::pair{&b, "bob"}, std::pair{&c, "carol"}}) {
      ASSERT_TRUE(n->start()) << n->proc.log();
      ASSERT_TRUE(n->create_identity(name)) << n->proc.log();
    }
    auto added = a.call("relay.add", Array({Text(relay.address())}));
    ASSERT_TRUE(added && at(*added, "data") == "true");
    ASSERT_TRUE(coretest::wait_until([&] { return relay.controls() == 1 && published_relay(); }, 10000, 25))
        << a.proc.log();
    for (Node *n : {&b, &c}) {
      ASSERT_TRUE(n->add_exported_contact(a)) << n->proc.log();
      ASSERT_TRUE(a.add_exported_contact(*n)) << a.proc.log();
    }
  }
  void TearDown() override { nft("flush ruleset\n"); }
  bool published_relay() {
    auto e = a.call("identity.export", Array({Blob(a.uid)}));
    return e && diag(*e).find("relay://" + relay_->address()) != std::string::npos;
  }
  std::string logs() { return a.proc.log() + "\n----\n" + b.proc.log() + "\n----\n" + c.proc.log(); }
  static constexpr int kLinks = 20, kSendersA = 4;
  size_t size = 4096; /* each payload's */

  struct Link {
    Node *node;
    Bytes uid;                    /* the peer's identity on node */
    std::atomic<uint32_t> acked_ab{0}, acked_ba{0};
    std::vector<Bytes> at_a, at_b; /* deliveries to a's receiver and to node's */
  };
  std::vector<std::unique_ptr<Link>> links;
  std::mutex got_m;

  /* A new identity on n, alice's contact and she its. */
  Bytes add_peer(Node &n, const std::string &name) {
    auto r = n.call("identity.create", Array({Text(name)}));
    if (!r) return {};
    Bytes uid = unhex(at(*r, "data.uid"));
    auto added = n.call("identity.contact.add", Array({Blob(uid), Blob(a.uid)}));
    auto e = n.call("identity.export", Array({Blob(uid)}));
    if (!added || !e) return {};
    auto imported = a.call("identity.contact.import", Array({Blob(cbordiag::raw_value(*e, "data"))}));
    auto mine = a.call("identity.contact.add", Array({Blob(a.uid), Blob(uid)}));
    return imported && mine && at(*mine, "data") == "true" ? uid : Bytes{};
  }

  /* When the relay let the sessions go again; set once, before `returned`. */
  Clock::time_point returned_at;
  std::atomic<bool> returned{false};
  /* One direction of a link, as its sending app sees it: the call in flight, and how long after the
   * relay's return a call made since was first acknowledged. */
  struct Way {
    Link *link;
    uint64_t id = 0; /* the call in flight; 0: none */
    Clock::time_point called, retry;
    std::atomic<int64_t> back_ms{-1};
    explicit Way(Link *l) : link(l) {}
    Way(Way &&o) noexcept : link(o.link) {}
  };
  /* Sends payloads on each of its links, each link's numbered from 0, with a call in flight on every
   * link at once: a send the core holds until its link drains holds only that link's next one, so
   * each link's return is measured on its own. A link answered 507 is asked again a little later. */
  struct Sender {
    App *app;
    std::vector<Way> ways;
    bool from_a;
    std::string refused;
    std::thread t;
  };
  void send_on(Sender &s, const Bytes &recv_a, const Bytes &recv_b, const Bytes &recv_c, std::atomic<bool> &stop) {
    s.t = std::thread([this, &s, recv_a, recv_b, recv_c, &stop] {
      while (!stop && s.refused.empty()) {
        auto now = Clock::now();
        for (Way &w : s.ways) {
          if (w.id || now < w.retry) continue;
          Link *l = w.link;
          std::atomic<uint32_t> &acked = s.from_a ? l->acked_ab : l->acked_ba;
          Bytes luid = s.from_a ? a.uid : l->uid, ruid = s.from_a ? l->uid : a.uid;
          Bytes rhid = s.from_a ? l->node->hid : a.hid;
          const Bytes &rsid = s.from_a ? (l->node == &b ? recv_b : recv_c) : recv_a;
          w.id = s.app->next_id++;
          w.called = now;
          if (!s.app->send("peer.send", w.id, Array({peer_map(luid, ruid, rhid, rsid), Blob(payload(acked, size))})))
            s.refused = "the request was not sent";
        }
        auto f = s.app->conn->read_frame(20);
        if (!f) {
          if (s.app->conn->eof) s.refused = "the core closed the app's connection";
          for (Way &w : s.ways)
            if (w.id && Clock::now() - w.called > std::chrono::seconds(90)) s.refused = "no reply";
          continue;
        }
        std::string ack = at(*f, "ack"), err = at(*f, "err");
        Way *w = nullptr;
        for (Way &x : s.ways)
          if (x.id && (ack == std::to_string(x.id) || err == std::to_string(x.id))) w = &x;
        if (!w) {
          if (at(*f, "sig") == "<none>") s.app->pushed.push_back(*f);
          continue;
        }
        w->id = 0;
        if (err == "<none>") {
          (s.from_a ? w->link->acked_ab : w->link->acked_ba)++;
          if (w->back_ms < 0 && returned && w->called >= returned_at) w->back_ms = elapsed_ms(returned_at);
        } else if (at(*f, "data.code") == "507") {
          w->retry = Clock::now() + std::chrono::milliseconds(2);
        } else {
          s.refused = diag(*f);
        }
      }
    });
  }
  /* Every delivery to app, to the link it came on, until the senders are done and every payload
   * they had acknowledged arrived, or none came for 30 s. */
  std::atomic<int> a_reads_every_ms{0}; /* a's receiver as a slow app: one frame this often */
  std::thread receive_on(App &app, bool at_a, const std::atomic<bool> &done) {
    return std::thread([this, &app, at_a, &done] {
      auto last = Clock::now();
      auto all_in = [&] {
        std::lock_guard<std::mutex> lock(got_m);
        for (auto &l : links)
          if ((at_a ? l->at_a.size() : l->at_b.size()) < (at_a ? l->acked_ba : l->acked_ab)) return false;
        return true;
      };
      while (!done || (!all_in() && Clock::now() - last < std::chrono::seconds(30))) {
        /* Straight from the socket: other frames (the peers' services) are not kept. */
        if (at_a && a_reads_every_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(a_reads_every_ms));
        auto f = app.conn->read_frame(200);
        if (!f || !is_delivery(*f)) continue;
        last = Clock::now();
        Bytes peer = unhex(at(*f, at_a ? "peer.ruid" : "peer.luid"));
        std::lock_guard<std::mutex> lock(got_m);
        for (auto &l : links)
          if (l->uid == peer) (at_a ? l->at_a : l->at_b).push_back(unhex(at(*f, "data")));
      }
    });
  }
  /* Each delivery is the link's next payload, and none acknowledged is missing. */
  static std::string once_in_order(const std::vector<Bytes> &got, uint32_t acked, size_t size) {
    uint32_t next = 0;
    for (const Bytes &d : got) {
      if (d != payload(next, size)) return "payload " + std::to_string(next) + " expected, another came";
      next++;
    }
    return next >= acked ? "" : "acknowledged payloads from " + std::to_string(next) + " to " + std::to_string(acked) + " lost";
  }
};

/* The relay stalls every session for 45 s: each link's pings go unanswered on both cores, which
 * keep all twenty, and the links come back once the relay does, with every acknowledged payload. */
TEST_F(ManyLinks, TwentyRelayedLinksToOneCoreComeBackWithEverythingAfterTheRelayStalls) {
  for (int i = 0; i < kLinks; i++) {
    auto l = std::make_unique<Link>();
    l->node = i < kLinks / 2 ? &b : &c;
    int k = i % (kLinks / 2);
    l->uid = k == 0 ? l->node->uid : add_peer(*l->node, (l->node == &b ? "bob " : "carol ") + std::to_string(k));
    ASSERT_EQ(l->uid.size(), 32u) << l->node->proc.log();
    links.push_back(std::move(l));
  }
  auto a_recv = a.app("a-recv", {"chat"}), b_recv = b.app("b-recv", {"chat"}), c_recv = c.app("c-recv", {"chat"});
  ASSERT_TRUE(a_recv && b_recv && c_recv);
  for (auto &l : links) {
    auto r = l->node->call("connection.connect", Array({Blob(l->uid), Blob(a.uid)}));
    ASSERT_TRUE(r && at(*r, "data.attempts") == "1") << (r ? diag(*r) : "no reply");
  }
  ASSERT_TRUE(coretest::wait_until([&] { return a.running_connections() == kLinks; }, 60000, 100))
      << a.running_connections() << " links\n" << logs();

  std::vector<std::unique_ptr<App>> apps;
  std::vector<std::unique_ptr<Sender>> senders;
  for (int i = 0; i < kSendersA + 2; i++) {
    Node &n = i < kSendersA ? a : i == kSendersA ? b : c;
    apps.push_back(n.app("chat" + std::to_string(i), {"chat"}));
    ASSERT_TRUE(apps.back());
    auto s = std::make_unique<Sender>();
    s->app = apps.back().get();
    s->from_a = &n == &a;
    for (int k = 0; k < kLinks; k++)
      if (s->from_a ? k % kSendersA == i : links[k]->node == &n) s->ways.emplace_back(links[k].get());
    senders.push_back(std::move(s));
  }
  /* Each link's return: when both its ways acknowledged a send made after the relay's; -1 while not. */
  auto link_back_ms = [&](const Link *l) {
    int64_t most = 0;
    for (auto &s : senders)
      for (const Way &w : s->ways)
        if (w.link == l) most = w.back_ms < 0 || most < 0 ? -1 : std::max<int64_t>(most, w.back_ms);
    return most;
  };
  std::atomic<bool> stop{false}, done{false};
  std::thread ra = receive_on(*a_recv, true, done), rb = receive_on(*b_recv, false, done),
              rc = receive_on(*c_recv, false, done);
  for (auto &s : senders) send_on(*s, a_recv->vsid, b_recv->vsid, c_recv->vsid, stop);
  auto all_sending = [&] {
    for (auto &l : links)
      if (l->acked_ab < 20 || l->acked_ba < 20) return false;
    return true;
  };
  int64_t back_ms = -1;
  std::string after_return; /* what the cores logged from the relay's return until every link was back */
  int sessions_after_return = -1;
  [&] {
    ASSERT_TRUE(coretest::wait_until(all_sending, 60000, 20)) << "the streams never ran on every link\n" << logs();
    relay_->sessions_held = true;
    std::this_thread::sleep_for(std::chrono::seconds(45));
    relay_->sessions_held = false;
    size_t from[] = {a.proc.log().size(), b.proc.log().size(), c.proc.log().size()};
    int sessions = relay_->sessions();
    returned_at = Clock::now();
    returned = true;
    bool went = coretest::wait_until(
        [&] {
          for (auto &l : links)
            if (link_back_ms(l.get()) < 0) return false;
          return true;
        },
        60000, 20);
    std::string shown;
    for (auto &l : links) {
      int64_t ms = link_back_ms(l.get());
      shown += " " + std::to_string(ms);
      if (went) back_ms = std::max(back_ms, ms);
    }
    printf("each link back after (ms):%s\n", shown.c_str());
    if (!went) return;
    sessions_after_return = relay_->sessions() - sessions;
    after_return = a.proc.log().substr(from[0]) + "\n----\n" + b.proc.log().substr(from[1]) + "\n----\n" +
                   c.proc.log().substr(from[2]);
  }();
  stop = true;
  for (auto &s : senders) s->t.join();
  done = true;
  ra.join();
  rb.join();
  rc.join();
  for (auto &s : senders) EXPECT_EQ(s->refused, "") << logs();
  EXPECT_GE(back_ms, 0) << "some links never acknowledged sends again\n" << logs();
  /* How long the twenty handshakes take is the load's (1-4.5 s under the sanitizers on a machine
   * loaded four times over, 15 s with five copies of this test on two cores): a link that came back
   * at once is one the dial pending at the relay's return made again, with no timer of any core
   * (a ping's 40 s, a kept link's 30 s) firing before its sends went on. */
  for (const char *timer : {"ing timeout", "ends unresumed"})
    EXPECT_EQ(after_return.find(timer), std::string::npos)
        << "\"" << timer << "\" before every link was back, " << back_ms << " ms after the relay:\n" << after_return;
  EXPECT_LE(sessions_after_return, kLinks) << "the links were made again only after " << sessions_after_return
                                           << " relay sessions\n" << after_return;
  int lost = 0;
  for (auto &s : senders)
    for (const Bytes &f : s->app->pushed) lost += at(f, "type") == q("peer") && at(f, "peer.lost") == "true";
  EXPECT_EQ(lost, 0) << "losses told where both cores keep every link\n" << logs();
  uint64_t acked = 0;
  for (size_t i = 0; i < links.size(); i++) {
    Link &l = *links[i];
    EXPECT_EQ(once_in_order(l.at_b, l.acked_ab, size), "") << "link " << i << " from a";
    EXPECT_EQ(once_in_order(l.at_a, l.acked_ba, size), "") << "link " << i << " to a";
    acked += l.acked_ab + l.acked_ba;
  }
  if (HasFailure()) printf("%s\n", logs().c_str());
  printf("%d links back after %lld ms; %llu payloads acknowledged, %d losses told\n", kLinks, (long long)back_ms,
         (unsigned long long)acked, lost);
}

/* alice's app falls behind on what bob sends, so her core holds the link's input and, hearing no
 * silence there, keeps it through a 45 s relay stall; bob's core gives the path up and dials again.
 * His new link takes the place of the held one, which alice keeps for the resume: nothing bob's app
 * was told it sent is lost, and his sends go on once she reads again. */
TEST_F(ManyLinks, ALinkHeldForASlowAppGivesWayToThePeersNewLink) {
  auto l = std::make_unique<Link>();
  l->node = &b;
  l->uid = b.uid;
  links.push_back(std::move(l));
  Link &link = *links[0];
  auto a_recv = a.app("a-recv", {"chat"}), b_chat = b.app("b-chat", {"chat"});
  ASSERT_TRUE(a_recv && b_chat);
  auto r = b.call("connection.connect", Array({Blob(b.uid), Blob(a.uid)}));
  ASSERT_TRUE(r && at(*r, "data.attempts") == "1") << (r ? diag(*r) : "no reply");
  ASSERT_TRUE(coretest::wait_until([&] { return a.running_connections() == 1; }, 60000, 100)) << logs();

  Sender from_b;
  from_b.app = b_chat.get();
  from_b.from_a = false;
  from_b.ways.emplace_back(&link);
  std::atomic<bool> stop{false}, done{false};
  /* 8 MiB waiting for her app holds the link: large payloads get there however slow the senders
   * are on a loaded machine, and her app still takes one a second, so it is not dropped as one
   * that stopped reading. */
  size = 65536;
  a_reads_every_ms = 1000;
  std::thread ra = receive_on(*a_recv, true, done);
  send_on(from_b, a_recv->vsid, {}, {}, stop);
  [&] {
    ASSERT_TRUE(a.proc.wait_log("is held: an app it feeds is behind", 120000)) << "alice's core never held the link\n"
                                                                              << logs();
    relay_->sessions_held = true;
    std::this_thread::sleep_for(std::chrono::seconds(45));
    relay_->sessions_held = false;
    returned_at = Clock::now();
    returned = true;
    /* While her app is still behind: the held link went the way of the dead path it is. */
    EXPECT_TRUE(a.proc.wait_log("resumes:", 40000)) << "alice never took bob's new link\n" << logs();
    a_reads_every_ms = 0;
    EXPECT_TRUE(coretest::wait_until([&] { return from_b.ways[0].back_ms >= 0 || !from_b.refused.empty(); }, 60000, 20))
        << "bob's sends never went on\n" << logs();
  }();
  a_reads_every_ms = 0;
  stop = true;
  from_b.t.join();
  done = true;
  ra.join();
  EXPECT_EQ(from_b.refused, "") << logs();
  int lost = 0;
  for (const Bytes &f : b_chat->pushed) lost += at(f, "type") == q("peer") && at(f, "peer.lost") == "true";
  EXPECT_EQ(lost, 0) << "a loss told where both cores keep the link\n" << logs();
  EXPECT_EQ(once_in_order(link.at_a, link.acked_ba, size), "");
  printf("bob's sends back %lld ms after the relay; %u payloads acknowledged, %zu delivered, %d losses told\n",
         (long long)from_b.ways[0].back_ms.load(), (unsigned)link.acked_ba, link.at_a.size(), lost);
}

}  // namespace

}  // namespace relay_stall_net_test
