// Apps on two real vorn-core processes hearing and messaging each other through the SDK: peer
// events, sends with a stopped peer, a core killed and started again under its app, and the
// core's signal stream.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/tests/support/core_process.h"
#include "document-store/model/cbor.hpp"
#include "sdk/app.hpp"
#include "sdk/tests/support/rpc_test_util.hpp"

namespace vorn {
namespace peer_core_test {

namespace {

using namespace test;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

Bytes vsid_of(const std::string &name) {
  auto v = app_vsid(name);
  return Bytes(v.begin(), v.end());
}

Bytes bytes_at(const CborItem *item) { return item != nullptr && item->is_bytes() ? item->as_bytes() : Bytes{}; }

Bytes numbered(size_t size) {
  Bytes b(size);
  for (size_t i = 0; i < size; i++) b[i] = static_cast<uint8_t>(i * 7 + (i >> 12));
  return b;
}

// One vorn-core process in its own temporary directory with an admin app; its port and socket
// path stay the same across a restart.
struct Node {
  std::string dir, sock;
  uint16_t port = 0;
  pid_t pid = -1;
  std::optional<AppConnection> admin;
  Bytes uid, pk, hid;

  Node() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vorn-sdk-peers-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) return;
    dir = tmpl;
    sock = dir + "/core.sock";
  }
  ~Node() {
    admin.reset();
    if (pid > 0) kill(pid, SIGCONT);
    coretest::kill_and_reap(pid);
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }

  void spawn() {
    int out = open((dir + "/core.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    pid = coretest::spawn_core(dir, {"-b", "-l", "-p", std::to_string(port), "-t", "unix:" + sock}, {-1, out, out});
    if (out >= 0) close(out);
  }
  bool exited() {
    if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == pid) pid = -1;
    return pid <= 0;
  }

  // A logged-in app; with `reconnect` it logs in again on the path after a loss.
  Result<AppConnection, SdkError> app(const std::string &name, std::vector<std::string> protocols,
                                      bool reconnect = false) {
    auto end = Clock::now() + milliseconds(coretest::kWaitMs);
    for (;;) {
      auto fd = connect_unix_socket(sock);
      if (fd) {
        LoginOptions options{std::move(protocols), true};
        std::optional<ReconnectInfo> info;
        if (reconnect) info = ReconnectInfo{sock, name, options.protocols, true, {}};
        return app_connect(*fd, name, options, std::move(info));
      }
      if (Clock::now() > end || exited()) return fail(std::move(fd).error());
      std::this_thread::sleep_for(milliseconds(20));
    }
  }

  // A port found free can be taken before the core binds it: a core that ends at once is
  // started again on another.
  bool start() {
    for (int attempt = 0; attempt < 4; attempt++) {
      port = coretest::free_tcp_port();
      spawn();
      auto a = app("admin", {});
      if (a) {
        admin.emplace(std::move(*a));
        return true;
      }
      coretest::kill_and_reap(pid);
    }
    return false;
  }

  Result<CborItem, SdkError> call(std::string_view op, CborItem args = A({})) {
    return rpc_call(admin->client(), op, std::move(args));
  }

  bool create_identity(const std::string &name) {
    auto r = call("identity.create", A({T(name)}));
    auto host = call("host.get");
    if (!r || !host) return false;
    uid = bytes_at(r->get("uid"));
    hid = bytes_at(host->get("hid"));
    Bytes genesis = bytes_at(r->get("data"));
    auto doc = decode_cbor(ByteView(genesis));
    if (!doc) return false;
    const CborItem *signers = doc->get("signers");
    if (signers == nullptr || !signers->is_array() || signers->as_array().empty()) return false;
    pk = bytes_at(signers->as_array()[0].get("pubkey"));
    return uid.size() == 32 && pk.size() == 32 && hid.size() == 32;
  }

  // `other` as a contact whose host is reachable at its port.
  bool add_contact(const Node &other) {
    CborItem doc = M({{T("uid"), CborItem::bytes(other.uid)},
                      {T("name"), T("other")},
                      {T("signers"), A({M({{T("pubkey"), CborItem::bytes(other.pk)}})})},
                      {T("hosts"), A({M({{T("host_id"), CborItem::bytes(other.hid)},
                                         {T("transports"), A({T("vorn://127.0.0.1:" + std::to_string(other.port))})}})})}});
    auto imported = call("identity.contact.import", A({CborItem::bytes(encode_cbor(doc))}));
    auto added = call("identity.contact.add", A({CborItem::bytes(uid), CborItem::bytes(other.uid)}));
    return imported && added && *added == CborItem::boolean(true);
  }

  int running_connections() {
    auto r = call("connection.list");
    if (!r || !r->is_array()) return -1;
    for (const CborItem &c : r->as_array()) {
      const CborItem *state = c.get("protocolState");
      if (state == nullptr || !(*state == T("vorn_running"))) return -1;
    }
    return static_cast<int>(r->as_array().size());
  }

  std::string log() const {
    std::ifstream f(dir + "/core.log");
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
};

// The next event of that kind about the service `rsid`, passing over others; nothing in time.
// Every event about `rsid` that is taken, passed over or not, is noted in `heard`.
std::optional<PeerEvent> wait_event(AppConnection &c, PeerEvent::Kind kind, const Bytes &rsid,
                                    std::vector<std::string> *heard = nullptr,
                                    milliseconds within = milliseconds(10000)) {
  auto end = Clock::now() + within;
  while (Clock::now() < end) {
    auto e = c.next_event(std::chrono::duration_cast<milliseconds>(end - Clock::now()));
    if (!e || e->peer.rsid != rsid) continue;
    if (heard != nullptr) heard->push_back(peer_event_kind_name(e->kind));
    if (e->kind == kind) return e;
  }
  return std::nullopt;
}

struct TwoCores : ::testing::Test {
  Node a, b;
  void SetUp() override {
    ASSERT_TRUE(a.start()) << a.log();
    ASSERT_TRUE(b.start()) << b.log();
    ASSERT_TRUE(a.create_identity("alice")) << a.log();
    ASSERT_TRUE(b.create_identity("bob")) << b.log();
    ASSERT_TRUE(a.add_contact(b)) << a.log();
    ASSERT_TRUE(b.add_contact(a)) << b.log();
  }
  void connect() {
    ASSERT_TRUE(a.call("connection.connect", A({CborItem::bytes(a.uid), CborItem::bytes(b.uid)})));
    ASSERT_TRUE(coretest::wait_until([&] { return a.running_connections() == 1 && b.running_connections() == 1; },
                                     10000, 25))
        << logs();
  }
  std::string logs() const { return a.log() + "\n----\n" + b.log(); }
  Peer b_service(const std::string &name) const { return Peer{a.uid, b.uid, b.hid, vsid_of(name), "chat", true}; }
};

TEST_F(TwoCores, ChatAppsHearAndMessageEachOther) {
  auto b_chat = b.app("b-chat", {"chat"});
  ASSERT_TRUE(b_chat);
  ASSERT_NO_FATAL_FAILURE(connect());
  // A's app comes to connected cores: its core reports B's app to it at its registration and
  // again at its ready; it hears of it once.
  auto a_chat = a.app("a-chat", {"chat"});
  ASSERT_TRUE(a_chat);

  const Bytes b_rsid = vsid_of("b-chat");
  std::vector<std::string> heard;  // by A's app about B's
  auto online = wait_event(*a_chat, PeerEvent::Kind::Online, b_rsid, &heard);
  ASSERT_TRUE(online) << logs();
  EXPECT_EQ(peer_key(online->peer),
            to_hex(ByteView(a.uid)) + ">" + to_hex(ByteView(b.uid)) + "@" + to_hex(ByteView(b.hid)) + "/" +
                to_hex(ByteView(b_rsid)) + "/chat");
  EXPECT_TRUE(online->peer.online);
  auto to_a = wait_event(*b_chat, PeerEvent::Kind::Online, vsid_of("a-chat"));
  ASSERT_TRUE(to_a) << logs();

  const Bytes hello{'h', 'i', 0, 0xff, '\n'};
  ASSERT_EQ(outcome(rpc_peer_send(*b_chat, to_a->peer, hello)), "ok");
  auto frame = wait_event(*a_chat, PeerEvent::Kind::Frame, b_rsid, &heard);
  ASSERT_TRUE(frame) << logs();
  EXPECT_EQ(frame->data, hello);
  EXPECT_EQ(peer_key(frame->peer), peer_key(online->peer));

  const Bytes big = numbered(1 << 20);
  ASSERT_EQ(outcome(rpc_peer_send(*a_chat, online->peer, big)), "ok");
  auto big_frame = wait_event(*b_chat, PeerEvent::Kind::Frame, vsid_of("a-chat"));
  ASSERT_TRUE(big_frame) << logs();
  EXPECT_TRUE(big_frame->data == big) << big_frame->data.size() << " bytes arrived";

  b_chat = fail(SdkError::disconnected());  // B's app leaves
  ASSERT_TRUE(wait_event(*a_chat, PeerEvent::Kind::Offline, b_rsid, &heard)) << logs();
  wait_event(*a_chat, PeerEvent::Kind::Disconnected, b_rsid, &heard, milliseconds(1000));  // anything more
  EXPECT_EQ(heard, (std::vector<std::string>{"Online", "Frame", "Offline"}));
}

TEST_F(TwoCores, AStoppedPeerParksOneSendAndTurnsTheNextAwayAfterFifteenSeconds) {
  auto sender = a.app("a-chat", {"chat"});
  auto other = a.app("a-other", {"chat"});
  auto receiver = b.app("b-chat", {"chat"});
  ASSERT_TRUE(sender && other && receiver);
  ASSERT_NO_FATAL_FAILURE(connect());
  const Peer to_b = b_service("b-chat");
  ASSERT_TRUE(wait_event(*sender, PeerEvent::Kind::Online, to_b.rsid)) << logs();

  ASSERT_EQ(kill(b.pid, SIGSTOP), 0);
  // Both apps send until a send fails. The core parks one send per connection and turns the
  // rest away with 507, so one app's parked call times out and the other's retries give up;
  // which is which depends on when the buffers fill.
  const Bytes chunk = numbered(65536);
  struct Ending {
    std::string outcome;
    Clock::duration took{};
    int acked = 0;
  };
  Ending endings[2];
  auto send_until_failure = [&](AppConnection &app, Ending &out) {
    for (int i = 0; i < 4000; i++) {
      auto start = Clock::now();
      auto r = rpc_peer_send(app, to_b, chunk);
      if (!r) {
        out.outcome = outcome(r);
        out.took = Clock::now() - start;
        return;
      }
      out.acked++;
    }
  };
  std::thread first([&] { send_until_failure(*sender, endings[0]); });
  std::thread second([&] { send_until_failure(*other, endings[1]); });
  first.join();
  second.join();
  kill(b.pid, SIGCONT);
  const std::string timed_out = "err request timed out after 15s";
  const std::string gave_up = "err rpc error 507: peer.send: buffer full for 15s, giving up";
  if (endings[0].outcome == gave_up) std::swap(endings[0], endings[1]);
  EXPECT_EQ(endings[0].outcome, timed_out) << endings[0].acked << " sends acked";
  EXPECT_EQ(endings[1].outcome, gave_up) << endings[1].acked << " sends acked";
  EXPECT_GE(endings[1].took, seconds(14));
  EXPECT_LE(endings[1].took, seconds(16));
}

TEST_F(TwoCores, AnAppLogsInAgainWhenItsCoreComesBack) {
  auto a_chat = a.app("a-chat", {"chat"}, true);
  auto b_chat = b.app("b-chat", {"chat"});
  ASSERT_TRUE(a_chat && b_chat);
  ASSERT_NO_FATAL_FAILURE(connect());
  const Bytes b_rsid = vsid_of("b-chat");
  ASSERT_TRUE(wait_event(*a_chat, PeerEvent::Kind::Online, b_rsid)) << logs();
  while (a_chat->try_next_event()) {
  }

  // A stopped core answers nothing: the call waits until the core is gone.
  ASSERT_EQ(kill(a.pid, SIGSTOP), 0);
  std::string waited;
  std::thread caller([&] { waited = outcome(rpc_call(a_chat->client(), "version", A({}))); });
  std::this_thread::sleep_for(milliseconds(200));
  const uint64_t id_before = a_chat->client().next_id.load();
  a.admin.reset();
  coretest::kill_and_reap(a.pid);
  const auto lost = Clock::now();
  caller.join();
  EXPECT_EQ(waited, "err disconnected from vorn-core");
  EXPECT_LT(Clock::now() - lost, seconds(2));
  auto disconnected = a_chat->next_event(seconds(5));
  ASSERT_TRUE(disconnected);
  EXPECT_EQ(disconnected->kind, PeerEvent::Kind::Disconnected);

  // Back on the same path after the attempt of about 3 s, in time for the one at about 7 s
  // even when a loaded machine starts the core slowly.
  std::this_thread::sleep_for(seconds(4) - (Clock::now() - lost));
  a.spawn();
  auto reconnected = a_chat->next_event(seconds(15));
  const auto after = Clock::now() - lost;
  ASSERT_TRUE(reconnected) << a.log();
  EXPECT_EQ(reconnected->kind, PeerEvent::Kind::Reconnected);
  EXPECT_GE(after, milliseconds(6500));
  EXPECT_LE(after, milliseconds(9000));

  // The same client serves calls, its ids still growing.
  EXPECT_EQ(outcome(rpc_call(a_chat->client(), "version", A({}))), "ok \"332c\"");
  EXPECT_GT(a_chat->client().next_id.load(), id_before);

  // Once the cores are joined again, B's service is reported afresh.
  auto admin = a.app("admin", {});
  ASSERT_TRUE(admin);
  a.admin.emplace(std::move(*admin));
  ASSERT_NO_FATAL_FAILURE(connect());
  EXPECT_TRUE(wait_event(*a_chat, PeerEvent::Kind::Online, b_rsid)) << logs();
}

TEST(CoreSignals, OkFirstThenTheCoresSignals) {
  Node core;
  ASSERT_TRUE(core.start()) << core.log();
  auto listener = core.app("listener", {});
  ASSERT_TRUE(listener);
  auto sub = rpc_subscribe(listener->client(), "signals", A({}));
  ASSERT_TRUE(sub);
  auto first = next_signal(*sub);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->name, "ok");
  EXPECT_TRUE(first->args.empty());
  ASSERT_TRUE(core.call("identity.create", A({T("carol")})));
  auto second = next_signal(*sub);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->name, "identity");
}

}  // namespace
}  // namespace peer_core_test
}  // namespace vorn
