/* Two cores on loopback, one reached by the other only through the relay double: the relayed
 * connection moves to a direct uTP path, frames in flight keep their order, the relay is let go,
 * and a pair that reconnects moves again each time. */
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/byte_order.h"
#include "core/dht/tests/support/netns.h"
#include "core/tests/peer_apps.h"
#include "core/tests/support/relay_double.h"

namespace ice_upgrade_net_test {

namespace {

using namespace peerapps;
using appclient::at;
using appclient::diag;
using coretest::RelayDouble;

/* Waits that hold on a loaded machine running sanitizer builds. */
constexpr int kUpgradeMs = 20000;

/* nft in the test's own namespace: the rules shape only this namespace's datagrams. */
static bool nft(const std::string &script) {
  FILE *f = popen("nft -f - 2>&1", "w");
  if (!f) return false;
  fputs(script.c_str(), f);
  return pclose(f) == 0;
}

/* That percentage of the datagrams sent is lost; 0 lifts every rule. */
static bool lose_udp(int percent) {
  if (percent == 0) return nft("flush ruleset\n");
  std::string which = percent >= 100 ? "" : " numgen random mod 100 < " + std::to_string(percent);
  return nft("flush ruleset\n"
             "table inet path {\n chain out {\n  type filter hook output priority 0;\n"
             "  meta l4proto udp" + which + " drop\n }\n}\n");
}

/* alice on a, registered with the relay; bob on b knows her only by her export, whose only way in
 * is the relay. */
struct Upgrade : ::testing::Test {
  std::unique_ptr<RelayDouble> relay_; /* made in SetUp: after the namespace, when there is one */
  Node a, b;

  /* Where the test runs before anything opens a socket; "" or why it must skip. */
  virtual std::string network() { return ""; }
  /* Keeps the direct path shut, or opens it, where the test owns the network. */
  virtual void hold_direct_path(bool) {}

  void SetUp() override {
    std::string why = network();
    if (!why.empty()) GTEST_SKIP() << why;
    relay_ = std::make_unique<RelayDouble>();
    RelayDouble &relay = *relay_;
    ASSERT_NE(relay.port, 0);
    ASSERT_TRUE(a.start()) << a.proc.log();
    ASSERT_TRUE(b.start()) << b.proc.log();
    ASSERT_TRUE(a.create_identity("alice")) << a.proc.log();
    ASSERT_TRUE(b.create_identity("bob")) << b.proc.log();
    auto added = a.call("relay.add", Array({Text(relay.address())}));
    ASSERT_TRUE(added && at(*added, "data") == "true");
    ASSERT_TRUE(coretest::wait_until([&] { return relay.controls() == 1 && published_relay(); }, 10000, 25))
        << a.proc.log();
    ASSERT_TRUE(b.add_exported_contact(a)) << b.proc.log();
    ASSERT_TRUE(a.add_exported_contact(b)) << a.proc.log();
  }
  bool published_relay() {
    auto e = a.call("identity.export", Array({Blob(a.uid)}));
    return e && diag(*e).find("relay://" + relay_->address()) != std::string::npos;
  }
  void connect() {
    auto r = b.call("connection.connect", Array({Blob(b.uid), Blob(a.uid)}));
    ASSERT_TRUE(r && at(*r, "data.attempts") == "1") << (r ? diag(*r) : "no reply") << logs();
  }
  std::string logs() { return a.proc.log() + "\n----\n" + b.proc.log(); }

  static std::string field(Node &n, const std::string &op, const std::string &path) {
    auto r = n.call(op);
    return r ? at(*r, path) : "<no reply>";
  }
  /* The one slot's state and swap state, or what the list holds instead. */
  static std::string slot(Node &n) {
    auto r = n.call("ice.list");
    if (!r) return "<no reply>";
    if (at(*r, "data.1") != "<none>") return "several: " + diag(*r);
    return at(*r, "data.0.state") + " " + at(*r, "data.0.upgradeState");
  }
  static std::string link(Node &n) {
    auto r = n.call("connection.list");
    if (!r) return "<no reply>";
    if (at(*r, "data.1") != "<none>") return "several: " + diag(*r);
    return at(*r, "data.0.transport") + " relay " + at(*r, "data.0.relay");
  }
  bool upgraded() {
    return slot(a) == "\"READY\" \"complete\"" && slot(b) == "\"READY\" \"complete\"" &&
           link(a) == "\"utp\" relay false" && link(b) == "\"utp\" relay false";
  }

  /* Payloads numbered 0..count-1 from `from` (on one core) to `to` (on the other), each one
   * retried while its core answers 507, counted in `acked`; false when one is refused otherwise. */
  static bool stream(App &from, Node &self, Node &other, const App &to, int count, size_t size, int pause_ms,
                     std::atomic<int> &acked) {
    for (int i = 0; i < count; i++, acked++) {
      Bytes payload = numbered((uint32_t)i, size);
      for (;;) {
        auto r = from.call("peer.send", Array({peer_map(self.uid, other.uid, other.hid, to.vsid), Blob(payload)}), 30000);
        if (!r) return false;
        if (at(*r, "err") == "<none>") break;
        if (at(*r, "data.code") != "507") return ADD_FAILURE() << diag(*r), false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      if (pause_ms) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    }
    return true;
  }
  /* Deliveries to `app` until `count` arrived or the time is up; their payloads in arrival order. */
  static std::vector<Bytes> receive(App &app, int count, int timeout_ms) {
    std::vector<Bytes> got;
    auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while ((int)got.size() < count && ms_left(end) > 0)
      if (auto f = app.wait_for(is_delivery, ms_left(end))) got.push_back(unhex(at(*f, "data")));
    return got;
  }
  /* A sender and a receiver on each core, linked, each core's services learnt over the relay:
   * streams start while the link is still relayed, unless `path_held` is false: then the direct
   * path is open from the start and the move may come first. */
  std::unique_ptr<App> a_chat, b_chat, a_recv, b_recv;
  void link_apps(bool path_held = true) {
    a_chat = a.app("a-chat", {"chat"}), b_chat = b.app("b-chat", {"chat"});
    a_recv = a.app("a-recv", {"chat"}), b_recv = b.app("b-recv", {"chat"});
    ASSERT_TRUE(a_chat && b_chat && a_recv && b_recv);
    ASSERT_NO_FATAL_FAILURE(connect());
    ASSERT_TRUE(b_recv->wait_for(peer_frame(a_chat->vsid, true), kUpgradeMs)) << logs();
    ASSERT_TRUE(a_recv->wait_for(peer_frame(b_chat->vsid, true), kUpgradeMs)) << logs();
    if (path_held) {
      EXPECT_NE(slot(a), "\"READY\" \"complete\"") << "the stream should start before the move";
    }
  }
  /* Streams both ways at once while the link moves, then checks each side got every payload once,
   * in order. The direct path opens once both streams run on the relay, so the move crosses them. */
  void stream_both_ways(int count, size_t size, int pause_ms) {
    hold_direct_path(true);
    ASSERT_NO_FATAL_FAILURE(link_apps());

    std::vector<Bytes> at_a, at_b;
    std::thread ra([&] { at_a = receive(*a_recv, count, 120000); });
    std::thread rb([&] { at_b = receive(*b_recv, count, 120000); });
    std::atomic<bool> ab{false}, ba{false};
    std::atomic<int> acked_ab{0}, acked_ba{0};
    std::thread sa([&] { ab = stream(*a_chat, a, b, *b_recv, count, size, pause_ms, acked_ab); });
    std::thread sb([&] { ba = stream(*b_chat, b, a, *a_recv, count, size, pause_ms, acked_ba); });
    EXPECT_TRUE(coretest::wait_until([&] { return acked_ab > 0 && acked_ba > 0; }, kUpgradeMs, 5)) << logs();
    hold_direct_path(false);
    sa.join();
    sb.join();
    ra.join();
    rb.join();
    EXPECT_TRUE(ab && ba) << logs();
    EXPECT_TRUE(coretest::wait_until([&] { return upgraded(); }, kUpgradeMs, 50))
        << slot(a) << " / " << slot(b) << " / " << link(a) << " / " << link(b) << "\n" << logs();
    for (auto *got : {&at_a, &at_b}) {
      ASSERT_EQ(got->size(), (size_t)count) << (got == &at_a ? "at a" : "at b") << "\n" << logs();
      for (int i = 0; i < count; i++)
        ASSERT_TRUE((*got)[i] == numbered((uint32_t)i, size)) << "payload " << i << (got == &at_a ? " at a" : " at b");
    }
  }
};

TEST_F(Upgrade, TheRelayedLinkMovesToUtpAndTheRelaySessionCloses) {
  RelayDouble &relay = *relay_;
  auto user = a.app("user", {}, false);
  ASSERT_TRUE(user);
  auto refused = user->call("ice.list");
  ASSERT_TRUE(refused);
  EXPECT_EQ(at(*refused, "data.code") + " " + at(*refused, "data.msg"), "403 \"Admin permission required\"");
  EXPECT_EQ(field(a, "ice.list", "data"), "[_ ]") << "no slot before any relayed link";

  ASSERT_NO_FATAL_FAILURE(connect());
  EXPECT_TRUE(coretest::wait_until([&] { return relay.sessions() == 1; }, kUpgradeMs, 25)) << logs();
  EXPECT_TRUE(coretest::wait_until([&] { return upgraded(); }, kUpgradeMs, 50))
      << slot(a) << " / " << slot(b) << " / " << link(a) << " / " << link(b) << "\n" << logs();
  EXPECT_TRUE(coretest::wait_until([&] { return relay.open_sessions() == 0; }, 5000, 25)) << "the relay session stays open";

  /* Both sides list the same pair from their own end; one of them offered. */
  auto la = a.call("ice.list"), lb = b.call("ice.list");
  ASSERT_TRUE(la && lb);
  for (auto [list, self, other] : {std::tuple{&*la, &a, &b}, std::tuple{&*lb, &b, &a}}) {
    EXPECT_EQ(at(*list, "data.0.luid"), h(self->uid));
    EXPECT_EQ(at(*list, "data.0.ruid"), h(other->uid));
    for (const char *flag : {"outgoingSwapped", "incomingSwapped", "hasUtpSocket"})
      EXPECT_EQ(at(*list, std::string("data.0.") + flag), "true") << flag << "\n" << diag(*list);
    for (const char *flag : {"awaitingUtpAccept", "pendingClose"})
      EXPECT_EQ(at(*list, std::string("data.0.") + flag), "false") << flag << "\n" << diag(*list);
    EXPECT_EQ(at(*list, "data.0.retryCount"), "0");
    EXPECT_EQ(at(*list, "data.0.pendingUtpBytes"), "0");
    EXPECT_NE(at(*list, "data.0.upgradeAge"), "-1");
  }
  EXPECT_NE(at(*la, "data.0.initiator"), at(*lb, "data.0.initiator")) << diag(*la) << diag(*lb);

  /* Pings and pongs keep the link up past the 40 s without input that would end it. */
  std::this_thread::sleep_for(std::chrono::seconds(50));
  EXPECT_TRUE(upgraded()) << slot(a) << " / " << slot(b) << " / " << link(a) << " / " << link(b) << "\n" << logs();
  EXPECT_EQ(relay.sessions(), 1) << "no new relayed session";
}

/* The pair in a namespace of its own, whose datagrams the test may stop. */
struct Held : Upgrade {
  std::string network() override {
    std::string why = coretest::enter_private_netns();
    if (!why.empty()) return "no private network namespace: " + why;
    return nft("flush ruleset\n") ? "" : "nft cannot set rules in the namespace";
  }
  /* Held on arrival: a datagram dropped on its way out fails its send, which would fail the attempt. */
  void hold_direct_path(bool hold) override {
    EXPECT_TRUE(hold ? nft("flush ruleset\n"
                           "table inet path {\n chain in {\n  type filter hook input priority 0;\n"
                           "  meta l4proto udp drop\n }\n}\n")
                     : lose_udp(0));
  }
  void TearDown() override {
    nft("flush ruleset\n");
    Upgrade::TearDown();
  }
};

TEST_F(Held, PayloadsStreamedBothWaysAcrossTheMoveArriveOnceInOrder) {
  stream_both_ways(2000, 2048, 2);
}

/* The pair alone in a namespace of its own, reconnecting again and again. */
struct Reconnects : Upgrade {
  std::string network() override {
    std::string why = coretest::enter_private_netns();
    return why.empty() ? "" : "no private network namespace: " + why;
  }
  static bool unlinked(Node &n) {
    auto r = n.call("connection.list");
    return r && at(*r, "data.0") == "<none>";
  }
};

/* The side that takes the stream hangs up first, so its old stream is still closing when the next
 * link of the pair moves: the move must not wait on, or collide with, that stream. */
TEST_F(Reconnects, EveryLinkMovesToUtpWithinEightSecondsWhenTheAcceptingSideHangsUp) {
  Node &lower = memcmp(a.uid.data(), b.uid.data(), a.uid.size()) < 0 ? a : b;
  for (int cycle = 0; cycle < 10; cycle++) {
    ASSERT_TRUE(coretest::wait_until([&] { return unlinked(a) && unlinked(b); }, 10000, 25))
        << "cycle " << cycle << ": " << link(a) << " / " << link(b) << "\n" << logs();
    auto start = Clock::now();
    /* The once-a-minute maintenance may have dialled already: then this connect adds nothing. */
    ASSERT_TRUE(b.call("connection.connect", Array({Blob(b.uid), Blob(a.uid)}))) << "cycle " << cycle;
    bool moved = coretest::wait_until([&] { return upgraded(); }, 8000, 25);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    ASSERT_TRUE(moved) << "cycle " << cycle << " after " << took << " ms: " << slot(a) << " / " << slot(b) << " / "
                       << link(a) << " / " << link(b) << "\n" << logs();
    auto gone = lower.call("connection.disconnectAll");
    ASSERT_TRUE(gone && at(*gone, "data") == "true") << "cycle " << cycle;
  }
}

/* One core of the pair is killed while the link runs on its direct path and started again, from
 * the same files, while the other waits for the link: the link is back within seconds of its return
 * (the same host id, through the relay), whichever side had dialled it, the survivor's apps hear
 * that what they were acknowledged into the dead path is lost, and nothing of that goes to the
 * restarted core, which kept nothing. */
struct RestartCase {
  const char *name;
  bool dialler; /* the core restarted is the one that dialled the link */
};

struct Restarts : Reconnects, ::testing::WithParamInterface<RestartCase> {};

TEST_P(Restarts, APeerRestartedWhileItsLinkIsAwaitedIsReachedAtOnceAndTheLossReported) {
  const bool dialler = GetParam().dialler;
  ASSERT_NO_FATAL_FAILURE(link_apps(false));
  ASSERT_TRUE(coretest::wait_until([&] { return upgraded(); }, kUpgradeMs, 50)) << logs();
  Node &gone = dialler ? b : a, &stays = dialler ? a : b;
  std::unique_ptr<App> &gone_recv = dialler ? b_recv : a_recv;
  App &stays_chat = dialler ? *a_chat : *b_chat;
  auto send = [&](uint32_t n) {
    auto r = stays_chat.call("peer.send",
                             Array({peer_map(stays.uid, gone.uid, gone.hid, gone_recv->vsid), Blob(numbered(n, 512))}));
    return r ? at(*r, "err") == "<none>" ? std::string("ack") : diag(*r) : std::string("no reply");
  };
  ASSERT_EQ(send(0), "ack");
  auto first = gone_recv->wait_for(is_delivery, kUpgradeMs);
  ASSERT_TRUE(first && unhex(at(*first, "data")) == numbered(0, 512)) << logs();

  gone.proc.kill9();
  ASSERT_EQ(send(1), "ack") << "a send into the path before it is found dead";
  ASSERT_TRUE(stays.proc.wait_log("is kept for a resume", 60000)) << logs();
  Bytes hid = gone.hid;
  ASSERT_TRUE(gone.start()) << gone.proc.log();
  auto back = Clock::now();
  auto host = gone.call("host.get");
  EXPECT_TRUE(host && unhex(at(*host, "data.hid")) == hid) << "the restarted core has another host id";
  gone_recv = gone.app(dialler ? "b-recv" : "a-recv", {"chat"});
  ASSERT_TRUE(gone_recv);
  auto linked = [&] {
    auto r = stays.call("connection.list");
    for (int i = 0; r && at(*r, "data." + std::to_string(i)) != "<none>"; i++)
      if (at(*r, "data." + std::to_string(i) + ".protocolState") == q("vorn_running")) return true;
    return false;
  };
  ASSERT_TRUE(coretest::wait_until(linked, 30000, 25)) << logs();
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - back).count();
  EXPECT_LE(took, 5000) << "the link came back " << took << " ms after the peer\n" << logs();

  auto offline = stays_chat.wait_for(peer_frame(gone_recv->vsid, false), kUpgradeMs);
  ASSERT_TRUE(offline) << "the sender never heard the peer went\n" << logs();
  EXPECT_EQ(at(*offline, "peer.lost"), "true") << diag(*offline);
  ASSERT_TRUE(stays_chat.wait_for(peer_frame(gone_recv->vsid, true), kUpgradeMs)) << logs();
  ASSERT_TRUE(coretest::wait_until([&] { return send(2) == "ack"; }, kUpgradeMs, 20)) << logs();
  auto next = gone_recv->wait_for(is_delivery, kUpgradeMs);
  ASSERT_TRUE(next) << logs();
  EXPECT_TRUE(unhex(at(*next, "data")) == numbered(2, 512)) << "a frame the restarted core never asked for\n"
                                                             << logs();
}

INSTANTIATE_TEST_SUITE_P(Restarts, Restarts,
                         ::testing::Values(RestartCase{"the_dialled_core", false}, RestartCase{"the_dialling_core", true}),
                         [](const ::testing::TestParamInfo<RestartCase> &i) { return std::string(i.param.name); });

/* A slow relay: the offer, the answer and the last frames queue behind the streams' backlog, the
 * first ICE attempt may run out of time before the answer arrives, and the retry moves the link.
 * The namespace's lo gets an Ethernet MTU, so the kernel's send buffers stay near their size on a
 * real link and the backlog reaches the cores as pending output. */
struct SlowRelay : Held {
  int silent_stun = -1;

  std::string network() override {
    std::string why = Held::network();
    if (!why.empty()) return why;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    ifr.ifr_mtu = 1500;
    int rc = ioctl(fd, SIOCSIFMTU, &ifr);
    close(fd);
    if (rc != 0) return coretest::netns_failure("setting lo's MTU");
    /* A STUN server on the cores' default address that never answers: gathering takes its two
     * seconds, so the streams start before the move, as they do on a slower network. */
    silent_stun = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in at {};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    at.sin_port = htons(3478);
    return bind(silent_stun, (struct sockaddr *)&at, sizeof at) == 0 ? "" : coretest::netns_failure("binding 3478");
  }
  void TearDown() override {
    if (silent_stun >= 0) close(silent_stun);
    Held::TearDown();
  }
};

TEST_F(SlowRelay, PayloadsStreamedAcrossTheMoveArriveOnceInOrder) {
  /* Chunks of at most 32 KiB, a tenth of a second apart, for both directions together. */
  relay_->buffer_bytes = 16384;
  relay_->throttle_ms = 100;
  stream_both_ways(300, 15000, 0);
}

/* ---- moves under load, on a path that loses or breaks ---- */

/* What the direct path and the relay do while a stream crosses the move. */
struct PathCase {
  const char *name;
  int relay_rate;   /* bytes a second the relay forwards, both ways together; 0: as fast as it can */
  int udp_loss;     /* percent of datagrams lost, each way */
  int move_ms;      /* the move must be done by then; 0: ICE may not find the lossy path, and the
                       link may stay relayed */
  int outage_s;     /* once moved, every datagram is dropped for this long while the relay still works */
  int one_way_s;    /* for the outage's first seconds only the side that did not dial loses its datagrams:
                       the dialler finds the path dead and dials again while the other still holds it */
};

/* Numbered streams both ways on a pair in a namespace of its own, and what they saw. */
struct Streams : SlowRelay {
  /* The UDP ports a process holds sockets on, read from /proc. */
  static std::vector<int> udp_ports(pid_t pid) {
    std::string proc = "/proc/" + std::to_string(pid);
    std::set<std::string> inodes;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(proc + "/fd", ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
      std::string target = std::filesystem::read_symlink(it->path(), ec).string();
      if (!ec && target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
    }
    std::vector<int> ports;
    for (const char *table : {"/net/udp", "/net/udp6"}) {
      std::ifstream f(proc + table);
      std::string line, sl, local, remote, st, queues, timer, retransmits, uid, timeout, inode;
      std::getline(f, line);
      while (std::getline(f, line)) {
        std::istringstream in(line);
        in >> sl >> local >> remote >> st >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        if (inodes.count(inode)) ports.push_back(std::stoi(local.substr(local.find(':') + 1), nullptr, 16));
      }
    }
    return ports;
  }
  /* Every datagram the node sends is lost; false when it holds no UDP socket. */
  static bool lose_udp_from(const Node &n) {
    std::vector<int> ports = udp_ports(n.proc.pid);
    if (ports.empty()) return false;
    std::string set;
    for (int port : ports) set += (set.empty() ? "" : ", ") + std::to_string(port);
    return nft("flush ruleset\n"
               "table inet path {\n chain out {\n  type filter hook output priority 0;\n"
               "  udp sport { " + set + " } drop\n }\n}\n");
  }

  static int64_t elapsed_ms(Clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
  }
  static void raise(std::atomic<int64_t> &most, int64_t v) {
    for (int64_t m = most; v > m && !most.compare_exchange_weak(m, v);) {
    }
  }
  /* Payload n, its number in its first bytes, as numbered() repeats after 256. */
  static Bytes payload(uint32_t n, size_t size) {
    Bytes b = numbered(n, size);
    for (int i = 0; i < 4; i++) b[i] = (uint8_t)(n >> (24 - 8 * i));
    return b;
  }
  /* Numbered payloads from one app to the other's, sent until `stop`, each retried while the core
   * answers 507; what was acknowledged and the first other answer. */
  struct Sender {
    std::atomic<uint32_t> acked{0};
    std::string refused;
    std::atomic<int64_t> longest_call_ms{0};
    std::atomic<int64_t> delivered_ms{0}; /* when the receiver last took one of its payloads (Clock) */
    int call_ms = 30000; /* a call unanswered this long while the receiver took none is a failure */
    std::atomic<bool> paused{false}; /* no call made while set */
    std::thread t;
  };
  static int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
  }
  static void send_until(Sender &s, App &from, Node &self, Node &other, const App &to, size_t size,
                         const std::atomic<bool> &stop) {
    s.t = std::thread([&s, &from, &self, &other, &to, size, &stop] {
      for (uint32_t n = 0; !stop && s.refused.empty();) {
        if (s.paused) {
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
          continue;
        }
        auto peer = peer_map(self.uid, other.uid, other.hid, to.vsid);
        auto called = Clock::now();
        uint64_t id = from.next_id++;
        bool asked = from.send("peer.send", id, Array({peer, Blob(payload(n, size))}));
        /* A core holds the input of a link whose receiving app is behind, so a send parked on that
         * link waits for the test's own reader, as long as a loaded machine makes it: the call
         * fails only once nothing has reached the receiver for the while. */
        std::optional<Bytes> r;
        while (asked && !from.conn->eof && !(r = from.reply(id, 200)) &&
               std::min<int64_t>(elapsed_ms(called), now_ms() - s.delivered_ms) < s.call_ms) {
        }
        raise(s.longest_call_ms, elapsed_ms(called));
        if (!r)
          s.refused = "no reply";
        else if (at(*r, "err") == "<none>")
          s.acked = ++n;
        else if (at(*r, "data.code") == "507")
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        else
          s.refused = diag(*r);
      }
    });
  }
  /* Deliveries until the sender is done and the last payload it had acknowledged arrived, or none
   * came for `quiet_ms`; the longest wait for one while the sender ran goes to `gap_ms`. */
  static std::thread receive_until(std::vector<Bytes> &got, App &app, Sender &from, size_t size,
                                   const std::atomic<bool> &done, int quiet_ms,
                                   std::atomic<int64_t> *gap_ms = nullptr) {
    return std::thread([&got, &app, &from, size, &done, quiet_ms, gap_ms] {
      auto last = Clock::now();
      auto all_in = [&] { return from.acked == 0 || (!got.empty() && got.back() == payload(from.acked - 1, size)); };
      while (!done || (!all_in() && Clock::now() - last < std::chrono::milliseconds(quiet_ms))) {
        auto f = app.wait_for(is_delivery, 200);
        if (gap_ms && !done && !got.empty()) raise(*gap_ms, elapsed_ms(last));
        if (!f) continue;
        got.push_back(unhex(at(*f, "data")));
        last = Clock::now();
        from.delivered_ms = now_ms();
      }
    });
  }
  /* Sends go on a while after the path is back, whichever path then carries them. */
  static void expect_sends_go_on(const Sender &s) {
    uint32_t after = s.acked + 20;
    EXPECT_TRUE(coretest::wait_until([&] { return s.acked >= after || !s.refused.empty(); }, 30000, 50));
  }
  /* Stops both senders, lets the receivers take what was acknowledged, and finds neither refused. */
  void stop_streams(std::atomic<bool> &stop, std::atomic<bool> &sent, Sender &ab, Sender &ba, std::thread &ra,
                    std::thread &rb) {
    stop = true;
    ab.t.join();
    ba.t.join();
    sent = true;
    ra.join();
    rb.join();
    EXPECT_EQ(ab.refused, "") << "a's sends after " << ab.acked << "\n" << logs();
    EXPECT_EQ(ba.refused, "") << "b's sends after " << ba.acked << "\n" << logs();
  }
  /* Each delivery is the next payload and none acknowledged is missing; where the sender's app was
   * told the link ended with "lost", payloads may be missing but none comes twice or out of order. */
  static void expect_once_in_order(const std::vector<Bytes> &got, const Sender &from, size_t size, bool loss_told,
                                   const std::string &where, const std::string &logs) {
    uint32_t next = 0;
    for (const Bytes &d : got) {
      uint32_t came = d.size() >= 4 ? get_be32(d.data()) : 0;
      if (loss_told && d == payload(came, size) && came > next) next = came;
      ASSERT_TRUE(d == payload(next, size)) << where << ": payload " << next << " expected, " << came << " came; "
                                             << got.size() << " delivered of " << from.acked << "\n" << logs;
      next++;
    }
    if (!loss_told) {
      ASSERT_GE(next, (uint32_t)from.acked)
          << where << ": acknowledged payloads from " << next << " to " << from.acked << " lost\n" << logs;
    }
  }
};

struct Impaired : Streams, ::testing::WithParamInterface<PathCase> {};

/* Both apps stream from the moment the relayed link is up. The move must finish however slow the
 * relay (on a path that loses 30 %, ICE may find no path, and then the link stays relayed); each
 * side's frames sent on the new path before the old one has drained wait within what the other
 * side can hold, so a send is refused for now (507) rather than acknowledged and lost, and no
 * send is ever answered "No connection.". A direct path that dies for a minute (UDP alone blocked,
 * the relay working) is found and the link made again over the relay: sends wait meanwhile, and
 * what the dead path held arrives on the new link, once and in order. The side that did not dial
 * may still hold the path when the new link comes: that link replaces it there and carries what it
 * held all the same. */
TEST_P(Impaired, EveryAcknowledgedPayloadArrivesOnceInOrderAcrossTheMove) {
  const PathCase &p = GetParam();
  relay_->buffer_bytes = 16384;
  relay_->rate = p.relay_rate;
  hold_direct_path(true);
  ASSERT_NO_FATAL_FAILURE(link_apps());

  const size_t size = 4096;
  std::atomic<bool> stop{false}, sent{false};
  Sender ab, ba;
  std::vector<Bytes> at_a, at_b;
  send_until(ab, *a_chat, a, b, *b_recv, size, stop);
  send_until(ba, *b_chat, b, a, *a_recv, size, stop);
  std::thread ra = receive_until(at_a, *a_recv, ba, size, sent, 30000),
              rb = receive_until(at_b, *b_recv, ab, size, sent, 30000);
  /* The direct path, as the row has it, once both streams run on the relay. */
  EXPECT_TRUE(coretest::wait_until([&] { return (ab.acked > 0 && ba.acked > 0) || !ab.refused.empty(); }, kUpgradeMs, 5));
  EXPECT_TRUE(lose_udp(p.udp_loss));
  auto streaming = Clock::now();
  bool moved = coretest::wait_until([&] { return upgraded(); }, p.move_ms ? p.move_ms : 30000, 100);
  auto move_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - streaming).count();
  /* A while on the new path too, so frames cross it under load. */
  if (moved) std::this_thread::sleep_for(std::chrono::seconds(2));
  if (moved && p.outage_s) {
    /* b dialled the link; a is the side that keeps its end of it until told otherwise. */
    if (p.one_way_s) {
      EXPECT_TRUE(lose_udp_from(a));
      std::this_thread::sleep_for(std::chrono::seconds(p.one_way_s));
    }
    EXPECT_TRUE(lose_udp(100));
    std::this_thread::sleep_for(std::chrono::seconds(p.outage_s - p.one_way_s));
    EXPECT_TRUE(lose_udp(p.udp_loss));
    expect_sends_go_on(ab);
  }
  stop_streams(stop, sent, ab, ba, ra, rb);
  if (p.move_ms) {
    EXPECT_TRUE(moved) << slot(a) << " / " << slot(b) << " / " << link(a) << " / " << link(b) << "\n" << logs();
  }
  /* Once and in order in every row, whatever the sender's app was told meanwhile. */
  for (auto [got, from, where] : {std::tuple{&at_a, &ba, "at a"}, std::tuple{&at_b, &ab, "at b"}})
    ASSERT_NO_FATAL_FAILURE(expect_once_in_order(*got, *from, size, false, where, logs()));
  printf("%s: %s after %lld ms; longest send %lld ms; %u and %u payloads acknowledged, %zu and %zu delivered, %d and "
         "%d losses reported\n",
         p.name, moved ? "moved" : "still relayed", (long long)move_ms,
         (long long)std::max<int64_t>(ab.longest_call_ms, ba.longest_call_ms), (unsigned)ab.acked, (unsigned)ba.acked,
         at_b.size(), at_a.size(), a_chat->count(peer_frame(b_recv->vsid, false)),
         b_chat->count(peer_frame(a_recv->vsid, false)));
}

INSTANTIATE_TEST_SUITE_P(Paths, Impaired,
                         ::testing::Values(PathCase{"relay_at_30_KB_a_second_each_way", 60000, 0, 60000, 0, 0},
                                           PathCase{"direct_path_losing_30_percent", 0, 30, 0, 0, 0},
                                           PathCase{"udp_lost_for_60_s", 0, 0, 60000, 60, 5}),
                         [](const ::testing::TestParamInfo<PathCase> &i) { return std::string(i.param.name); });

/* ---- a moved link that loses its path comes back at once ---- */

enum class Outage {
  /* At the first move, b's last frame on the relay is slow to reach a, which holds what b sent on
   * the stream before a's own swap until its window is below one packet; the ack that reopens it is
   * the first datagram lost of 25 s without UDP, so b is held by that window with nothing in flight. */
  ReopeningAckLost,
  /* UDP lost until the path is found dead and the link made again over the relay; then, while that
   * link resends what the dead one held, UDP and the relay's sessions stall for 45 s. */
  BlackoutDuringResume,
  /* Every uTP SYN lost until an upgrade is retried: the stream of the first attempt never opens. */
  StreamNeverOpens,
  /* The relay keeps what one side sends on the session, its last frame among it: that side moves its
   * frames to the stream, the other cannot finish its own move, and the relay then loses the session
   * with what it kept. */
  RelayDropsMidMove,
  /* The same hold, kept until the other side gives its move up after 10 s without progress; the
   * relay then forwards what it kept. */
  RelayStallsMidMove,
  /* The link stays relayed. The relay keeps what the accepting side sends for 45 s: the dialling
   * side's pings go unanswered, it gives the path up after 41 s and ends its session, and the relay
   * ends the accepting side's, which had no word of a close. */
  RelayHoldsAccepter,
  /* The relay keeps what either side sends: the accepting side's bytes for 45 s, the dialling side's
   * from 15 s on, once its ping crossed. The dialling side gives the path up first; the relay ends
   * the accepting side's session when it lets go of what it kept, before that side's own pings fail. */
  RelayHoldsBoth,
  /* The relay ends the session on both sides at once, with nothing said by either. */
  RelayCutsSession,
};

struct OutageCase {
  const char *name;
  Outage outage;
  /* Sends are acknowledged both ways again once the path is back, on the link the first dial makes,
   * before any timer of either core ends a link or a move; false: not checked. */
  bool back;
  int relay_rate = 0; /* bytes a second the relay forwards, both ways together; 0: as fast as it can */
  int longest_s = 0;  /* the longest send and the longest wait between deliveries; 0: the outage is longer */
  /* The relay rows: the side held, whose frames move first, is the higher one (which opens the
   * stream), else the lower one. Both cores keep their side, so nothing may be lost. */
  bool higher_moves = false;
};

struct Outages : Streams, ::testing::WithParamInterface<OutageCase> {
  static bool retried(Node &n) {
    auto r = n.call("ice.list");
    return r && at(*r, "data.0.retryCount") == "1";
  }
  static bool relayed(Node &n) {
    auto r = n.call("connection.list");
    return r && at(*r, "data.0.relay") == "true" && at(*r, "data.1") == "<none>";
  }
  /* The uTP header leads the datagram (libnice sends it as it is); STUN's first byte is never 0x42. */
  static bool lose_utp_syns() {
    return nft("flush ruleset\n"
               "table inet path {\n chain in {\n  type filter hook input priority 0;\n"
               "  meta l4proto udp @th,64,8 0x42 drop\n }\n}\n");
  }
  /* a's acks, from its UDP ports as they are now (a retried upgrade binds new ones): one whose
   * window is below a packet (1,176 bytes) marks the window closed, and the next one that opens it
   * is dropped and starts 25 s without UDP. The uTP header leads the datagram: 0x02 and 0x22 are
   * DATA and STATE, both carrying the window at byte 12. */
  bool aim_at_reopening_ack(std::vector<int> &aimed) {
    std::vector<int> ports = udp_ports(a.proc.pid);
    if (ports.empty() || ports == aimed) return true;
    aimed = ports;
    std::string from = "udp sport { ";
    for (size_t i = 0; i < ports.size(); i++) from += (i ? ", " : "") + std::to_string(ports[i]);
    from += " } @th,64,8 { 0x02, 0x22 } ";
    return nft("flush ruleset\n"
               "table inet path {\n set closed { type inet_proto; }\n set dark { type inet_proto; flags timeout; }\n"
               " chain in {\n  type filter hook input priority 0;\n  meta l4proto @dark drop\n"
               "  " + from + "@th,160,32 < 1176 add @closed { meta l4proto }\n"
               "  " + from + "@th,160,32 >= 1176 meta l4proto @closed add @dark { meta l4proto timeout 25s } drop\n }\n}\n");
  }
  static bool in_set(const char *set) {
    FILE *f = popen(("nft list set inet path " + std::string(set) + " 2>&1").c_str(), "r");
    if (!f) return false;
    std::string out;
    char buf[512];
    while (fgets(buf, sizeof buf, f)) out += buf;
    pclose(f);
    return out.find("elements") != std::string::npos;
  }
  bool ping_timed_out() {
    return a.proc.log().find("ping timeout") != std::string::npos || b.proc.log().find("ping timeout") != std::string::npos;
  }
};

/* Both apps stream from the moment the relayed link is up, the direct path opens, and the row's
 * outage strikes. Every acknowledged payload arrives once and in order (or the sender's app is told
 * "lost"), no send is answered "No connection.", and the link comes back as soon as the path does. */
TEST_P(Outages, TheLinkComesBackAtOnceAndKeepsEveryAcknowledgedPayload) {
  const OutageCase &p = GetParam();
  const size_t size = 4096;
  relay_->buffer_bytes = 16384;
  relay_->rate = p.relay_rate;
  /* Where the row holds the stream shut by losing its SYNs, the path itself is open from the start:
   * however long the streams take to start, ICE finds it and stays connected. */
  const bool mid_move = p.outage == Outage::RelayDropsMidMove || p.outage == Outage::RelayStallsMidMove;
  /* The relay rows: both cores keep their side, so nothing may be lost. */
  const bool kept = mid_move || p.outage == Outage::RelayHoldsAccepter || p.outage == Outage::RelayHoldsBoth ||
                    p.outage == Outage::RelayCutsSession;
  if (p.outage == Outage::ReopeningAckLost || mid_move) {
    ASSERT_TRUE(lose_utp_syns());
  } else {
    hold_direct_path(true);
  }
  ASSERT_NO_FATAL_FAILURE(link_apps());

  std::atomic<bool> stop{false}, sent{false};
  Sender ab, ba;
  /* Where the outage is longer, sends parked on the stalled link wait for its ping timeout. */
  ab.call_ms = ba.call_ms = p.longest_s ? p.longest_s * 1000 : 90000;
  std::vector<Bytes> at_a, at_b;
  std::atomic<int64_t> gap_ms{0};
  send_until(ab, *a_chat, a, b, *b_recv, size, stop);
  send_until(ba, *b_chat, b, a, *a_recv, size, stop);
  std::thread ra = receive_until(at_a, *a_recv, ba, size, sent, 30000, &gap_ms),
              rb = receive_until(at_b, *b_recv, ab, size, sent, 30000, &gap_ms);
  EXPECT_TRUE(coretest::wait_until([&] { return (ab.acked > 0 && ba.acked > 0) || !ab.refused.empty(); }, kUpgradeMs, 5));
  auto opened = Clock::now();
  int64_t moved_ms = -1, back_ms = -1;
  auto moved = [&](int timeout_ms) {
    bool done = coretest::wait_until([&] { return upgraded(); }, timeout_ms, 50);
    moved_ms = elapsed_ms(opened);
    return done;
  };
  auto where = [&] { return slot(a) + " / " + slot(b) + " / " + link(a) + " / " + link(b) + "\n" + logs(); };
  auto connected = [&] {
    return slot(a).rfind("\"CONNECTED\" \"none\"", 0) == 0 && slot(b).rfind("\"CONNECTED\" \"none\"", 0) == 0;
  };
  auto swapped = [](Node &n, const char *half) {
    auto r = n.call("ice.list");
    return r && at(*r, std::string("data.0.") + half) == "true";
  };
  /* Sends acknowledged both ways again, measured from `since`, and what both cores logged and the
   * relay paired meanwhile. How long that takes is the load's (a handshake, what each side sends
   * again, the apps' own calls): what tells a link that came back at once from one that waited is
   * the order of events, no timer firing before the sends go on. */
  std::string after_strike;
  int sessions_after_strike = -1;
  auto sends_back = [&](Clock::time_point since) {
    size_t from_a = a.proc.log().size(), from_b = b.proc.log().size();
    int sessions = relay_->sessions();
    uint32_t after_ab = ab.acked, after_ba = ba.acked;
    bool went = coretest::wait_until(
        [&] { return (ab.acked > after_ab && ba.acked > after_ba) || !ab.refused.empty() || !ba.refused.empty(); },
        60000, 20);
    if (!went || !ab.refused.empty() || !ba.refused.empty()) return;
    back_ms = elapsed_ms(since);
    sessions_after_strike = relay_->sessions() - sessions;
    after_strike = a.proc.log().substr(from_a) + "\n----\n" + b.proc.log().substr(from_b);
  };
  /* Threads run: a failed step ends the outage, not the test. */
  [&] {
    switch (p.outage) {
      case Outage::ReopeningAckLost: {
        /* b is the sender held: the side that dials the link again. Once the path is up but its
         * stream not yet open, what b sends on the relay (its last frame among it) waits at the
         * relay, and b pauses, so that what a has not confirmed stays well below b's copy bound;
         * once b's frames go to the stream, b sends again, and a holds them before its own swap
         * until its window is below a packet. */
        ASSERT_TRUE(coretest::wait_until(connected, 60000, 20)) << "no path: " << where();
        ba.paused = true;
        relay_->diallers_held = true;
        std::vector<int> aimed;
        bool moved_b = coretest::wait_until(
            [&] { return !aim_at_reopening_ack(aimed) || swapped(b, "outgoingSwapped"); }, 60000, 20);
        ba.paused = false;
        bool closed = moved_b && coretest::wait_until([&] { return in_set("closed") || !ab.refused.empty(); }, 20000, 20);
        relay_->diallers_held = false;
        ASSERT_TRUE(closed && in_set("closed")) << "a's window never fell below a packet: " << where();
        ASSERT_TRUE(coretest::wait_until([&] { return !aim_at_reopening_ack(aimed) || in_set("dark"); }, 30000, 20))
            << "the closed window never reopened: " << where();
        EXPECT_TRUE(coretest::wait_until([&] { return !in_set("dark"); }, 40000, 100));
        ASSERT_TRUE(lose_udp(0));
        break;
      }
      case Outage::BlackoutDuringResume: {
        ASSERT_TRUE(lose_udp(0));
        ASSERT_TRUE(moved(60000)) << where();
        ASSERT_TRUE(lose_udp(100));
        ASSERT_TRUE(coretest::wait_until([&] { return relayed(a) && relayed(b); }, 40000, 20))
            << "the dead path's link is not made again over the relay: " << where();
        relay_->sessions_held = true;
        std::this_thread::sleep_for(std::chrono::seconds(45));
        relay_->sessions_held = false;
        ASSERT_TRUE(lose_udp(0));
        sends_back(Clock::now());
        break;
      }
      case Outage::StreamNeverOpens: {
        ASSERT_TRUE(lose_utp_syns());
        EXPECT_TRUE(coretest::wait_until([&] { return retried(a) || retried(b); }, 60000, 50))
            << "no retry after the stream failed: " << where();
        ASSERT_TRUE(lose_udp(0));
        EXPECT_TRUE(moved(30000)) << "still relayed " << moved_ms << " ms after the path opened: " << where();
        break;
      }
      case Outage::RelayHoldsAccepter:
      case Outage::RelayHoldsBoth: {
        /* b dialled the link; a accepted it through its relay registration. */
        auto held = Clock::now();
        relay_->accepters_held = true;
        if (p.outage == Outage::RelayHoldsBoth) {
          /* b sends nothing more of its own, so its pings are what a hears last. */
          ba.paused = true;
          std::this_thread::sleep_for(std::chrono::seconds(15));
          relay_->diallers_held = true;
        }
        std::this_thread::sleep_until(held + std::chrono::seconds(45));
        relay_->accepters_held = false;
        relay_->diallers_held = false;
        ba.paused = false;
        sends_back(Clock::now());
        break;
      }
      case Outage::RelayCutsSession: {
        uint32_t before = ab.acked;
        ASSERT_TRUE(coretest::wait_until([&] { return ab.acked > before + 200 || !ab.refused.empty(); }, 20000, 20));
        relay_->drop_sessions();
        sends_back(Clock::now());
        break;
      }
      case Outage::RelayDropsMidMove:
      case Outage::RelayStallsMidMove: {
        bool a_higher = memcmp(a.uid.data(), b.uid.data(), a.uid.size()) > 0;
        Node &mover = a_higher == p.higher_moves ? a : b, &other = &mover == &a ? b : a;
        std::atomic<bool> &held = &mover == &b ? relay_->diallers_held : relay_->accepters_held;
        ASSERT_TRUE(coretest::wait_until(connected, 60000, 20)) << "no path: " << where();
        held = true;
        ASSERT_TRUE(lose_udp(0));
        /* The mover's frames now leave by the stream; the other side still waits for its last frame. */
        bool moving = coretest::wait_until([&] { return swapped(mover, "outgoingSwapped"); }, 60000, 20);
        bool other_in = swapped(other, "incomingSwapped");
        bool gave_up = false;
        if (p.outage == Outage::RelayDropsMidMove)
          relay_->drop_sessions();
        else
          gave_up = moving && other.proc.wait_log("swap not done", 30000);
        held = false;
        auto struck = Clock::now();
        ASSERT_TRUE(moving) << "the held side never moved its frames: " << where();
        ASSERT_FALSE(other_in) << "the other side finished its move: " << where();
        ASSERT_TRUE(gave_up || p.outage == Outage::RelayDropsMidMove) << "the move was never given up: " << where();
        sends_back(struck);
        break;
      }
    }
    expect_sends_go_on(ab);
  }();
  stop_streams(stop, sent, ab, ba, ra, rb);
  if (p.back) {
    EXPECT_GE(back_ms, 0) << "sends never acknowledged both ways again\n" << logs();
    /* The timers a link left waiting would be ended by: a ping's 40 s, the move's 10 s without
     * progress, the path's 10 s of silence, the kept link's 30 s. */
    for (const char *timer : {"ing timeout", "swap not done", "unanswered for", "ends unresumed"})
      EXPECT_EQ(after_strike.find(timer), std::string::npos)
          << "\"" << timer << "\" before sends went on again, " << back_ms << " ms after the path was back:\n"
          << after_strike;
    EXPECT_LE(sessions_after_strike, 1) << "the link was made again only after " << sessions_after_strike
                                        << " relay sessions\n" << after_strike;
  }
  if (p.longest_s) {
    EXPECT_FALSE(ping_timed_out()) << logs();
    EXPECT_LT(gap_ms.load(), p.longest_s * 1000) << "deliveries stopped for that long\n" << logs();
    EXPECT_LT(std::max<int64_t>(ab.longest_call_ms, ba.longest_call_ms), p.longest_s * 1000) << "a send waited that long";
  }
  auto lost = [](const Bytes &rsid) {
    return [rsid](const Bytes &f) { return peer_frame(rsid, false)(f) && at(f, "peer.lost") == "true"; };
  };
  /* A loss is told when the link ends, or when a kept one fails to come back within its 30 s: where
   * payloads are missing, the sender's app may hear it after its last send. */
  auto loss_told = [&](App &app, const Bytes &rsid, const std::vector<Bytes> &got, const Sender &from) {
    bool all_in = from.acked == 0 || (!got.empty() && got.back() == payload(from.acked - 1, size));
    return app.count(lost(rsid)) > 0 || (!all_in && app.wait_for(lost(rsid), 40000));
  };
  bool lost_ab = loss_told(*a_chat, b_recv->vsid, at_b, ab), lost_ba = loss_told(*b_chat, a_recv->vsid, at_a, ba);
  if (kept) {
    EXPECT_FALSE(lost_ab || lost_ba) << "a loss told where both cores keep their side\n" << logs();
    lost_ab = lost_ba = false;
  }
  ASSERT_NO_FATAL_FAILURE(expect_once_in_order(at_b, ab, size, lost_ab, "at b", logs()));
  ASSERT_NO_FATAL_FAILURE(expect_once_in_order(at_a, ba, size, lost_ba, "at a", logs()));
  printf("%s: moved after %lld ms, back after %lld ms, ping timeout %s; longest wait for a delivery %lld ms, "
         "longest send %lld ms; %u and %u payloads acknowledged, %zu and %zu delivered, loss told %d and %d\n",
         p.name, (long long)moved_ms, (long long)back_ms, ping_timed_out() ? "seen" : "none", (long long)gap_ms.load(),
         (long long)std::max<int64_t>(ab.longest_call_ms, ba.longest_call_ms), (unsigned)ab.acked, (unsigned)ba.acked,
         at_b.size(), at_a.size(), (int)lost_ab, (int)lost_ba);
}

INSTANTIATE_TEST_SUITE_P(Outages, Outages,
                         ::testing::Values(OutageCase{"reopening_ack_lost_under_a_window_below_one_packet",
                                                      Outage::ReopeningAckLost, false, 0, 30},
                                           OutageCase{"udp_and_relay_stalled_45_s_during_a_resume", Outage::BlackoutDuringResume, true},
                                           OutageCase{"upgrade_stream_never_opens", Outage::StreamNeverOpens, false},
                                           /* The answer reaches the offering side after the answering side's checks ended. */
                                           OutageCase{"upgrade_stream_never_opens_behind_a_30_KB_relay",
                                                      Outage::StreamNeverOpens, false, 30000},
                                           OutageCase{"relay_drops_the_session_once_the_higher_side_moved",
                                                      Outage::RelayDropsMidMove, true, 0, 0, true},
                                           OutageCase{"relay_drops_the_session_once_the_lower_side_moved",
                                                      Outage::RelayDropsMidMove, true, 0, 0, false},
                                           /* The lower side gives up the move the higher side finished. */
                                           OutageCase{"relay_stalls_the_move_the_higher_side_finished",
                                                      Outage::RelayStallsMidMove, true, 0, 0, true},
                                           OutageCase{"relay_stalls_the_move_the_lower_side_began",
                                                      Outage::RelayStallsMidMove, true, 0, 0, false},
                                           /* Below 41 s no ping fails, and nothing ends. */
                                           OutageCase{"relay_holds_the_accepting_sides_bytes_45_s",
                                                      Outage::RelayHoldsAccepter, true},
                                           OutageCase{"relay_holds_both_directions_until_45_s",
                                                      Outage::RelayHoldsBoth, true},
                                           OutageCase{"relay_cuts_the_session_once", Outage::RelayCutsSession, true}),
                         [](const ::testing::TestParamInfo<OutageCase> &i) { return std::string(i.param.name); });

}  // namespace

}  // namespace ice_upgrade_net_test
