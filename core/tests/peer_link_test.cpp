/* Peer connections between running cores on 127.0.0.1: two cores connecting as contacts, a logging
 * proxy between them, the 40-second silence, and an independent peer on either side of the handshake. */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <deque>
#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>

#include "core/app_transport.h"
#include "core/connection.h"
#include "core/tests/app_client.h"
#include "core/relay.h"
#include "core/tests/peer_wire.h"
#include "core/tests/support/relay_double.h"
#include "core/tests/support/shaping_proxy.h"

namespace peer_link_test {

namespace {

using appclient::Array;
using appclient::Blob;
using appclient::Bytes;
using appclient::Text;
using appclient::Uint;
using Clock = std::chrono::steady_clock;

Bytes unhex(const std::string &h) {
  Bytes b;
  for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back((uint8_t)std::stoi(h.substr(i, 2), nullptr, 16));
  return b;
}

/* The bytes of a diagnostic h'..' text. */
Bytes diag_bytes(const std::string &d) {
  if (d.size() < 3 || d.compare(0, 2, "h'") != 0) return {};
  return unhex(d.substr(2, d.size() - 3));
}

std::string hexs(const Bytes &b) { return cbordiag::hex(b.data(), b.size()); }

using cbordiag::raw_value;


/* One vorn-core process with an admin app for calls and a second one that only listens to signals. */
struct Node {
  appclient::TempDir dir;
  appclient::CoreProc proc;
  uint16_t port = 0;
  std::string sock;
  std::unique_ptr<appclient::Conn> admin, watcher;
  uint64_t next_id = 10;
  Bytes uid, pk, hid, head;
  std::string name;

  bool start() {
    sock = dir.file("app.sock");
    for (int attempt = 0; attempt < 5; attempt++) {
      port = appclient::free_tcp_port();
      proc.start(dir.path, {"-b", "-l", "-p", std::to_string(port), "-t", "unix:" + sock});
      bool up = coretest::wait_until(
          [&] { return coretest::unix_listening(sock) || !proc.alive(); },
          20000, 25);
      if (up && proc.alive()) break;
      proc.kill9();
    }
    if (!proc.alive()) return false;
    admin = std::make_unique<appclient::Conn>(appclient::Conn::unix_path(sock));
    watcher = std::make_unique<appclient::Conn>(appclient::Conn::unix_path(sock));
    return admin->ok() && admin->login("admin", true) && watcher->ok() && watcher->login("watcher", true);
  }

  std::optional<Bytes> call(const std::string &op, cbor_item_t *args = nullptr) {
    return admin->call(op, next_id++, 10000, args);
  }

  /* identity.create, then the uid, the signer's public key and this host's id. */
  bool create_identity(const std::string &n) {
    name = n;
    auto r = call("identity.create", Array({Text(n)}));
    if (!r) return false;
    uid = diag_bytes(appclient::at(*r, "data.uid"));
    Bytes genesis = diag_bytes(appclient::at(*r, "data.data"));
    pk = diag_bytes(appclient::at(genesis, "signers.0.pubkey"));
    auto h = call("host.get");
    if (!h) return false;
    hid = diag_bytes(appclient::at(*h, "data.hid"));
    return uid.size() == 32 && pk.size() == 32 && hid.size() == 32;
  }

  /* The identity document of another identity as its export carries it, reachable at one transport. */
  bool add_contact(const Bytes &ruid, const std::string &rname, const Bytes &rpk, const Bytes &rhid,
                   const std::string &transport) {
    peerwire::Cbor doc;
    doc.map(4).text("uid").bytes(ruid).text("name").text(rname);
    doc.text("signers").array(1).map(1).text("pubkey").bytes(rpk);
    doc.text("hosts").array(1).map(2).text("host_id").bytes(rhid).text("transports").array(1).text(transport);
    auto imported = call("identity.contact.import", Array({Blob(doc.b)}));
    if (!imported || appclient::at(*imported, "data.uid") != "h'" + hexs(ruid) + "'") return false;
    auto added = call("identity.contact.add", Array({Blob(uid), Blob(ruid)}));
    return added && appclient::at(*added, "data") == "true";
  }
  /* The bytes "identity.export" answers with, once this core's host in the identity is reachable at
   * `transport` and a head hash is set (both travel in the document). */
  Bytes export_reachable_at(const std::string &transport) {
    head = peerwire::random_bytes(32);
    cbor_item_t *host = appclient::Map(
        {{"hostId", Blob(hid)}, {"public", appclient::Bool(true)}, {"transports", Array({Text(transport)})}});
    auto updated = call("identity.update",
                        Array({Blob(uid), appclient::Map({{"hosts", Array({host})}, {"headHash", Blob(head)}})}));
    if (!updated || appclient::at(*updated, "data.success") != "true") return {};
    auto exported = call("identity.export", Array({Blob(uid)}));
    return exported ? raw_value(*exported, "data") : Bytes{};
  }

  /* Makes `other` a contact from its own export, its host reachable at `via_port` (its own port, or
   * a proxy's): the document is imported as it came, and this core's export of it is the same.
   * What went wrong, or "". */
  std::string add_contact(Node &other, uint16_t via_port) {
    std::string transport = "vorn://127.0.0.1:" + std::to_string(via_port);
    Bytes doc = other.export_reachable_at(transport);
    if (doc.empty() || doc[0] != 0xbf) return "export: " + appclient::diag(doc);
    if (appclient::at(doc, "signers.0.signerId") != "h'" + hexs(peerwire::sha256(other.pk)) + "'" ||
        appclient::at(doc, "headHash") != "h'" + hexs(other.head) + "'" ||
        appclient::at(doc, "hosts.0.transports.0") != "\"" + transport + "\"")
      return "exported document: " + appclient::diag(doc);
    auto imported = call("identity.contact.import", Array({Blob(doc)}));
    if (!imported || appclient::at(*imported, "data.uid") != "h'" + hexs(other.uid) + "'")
      return "import: " + (imported ? appclient::diag(*imported) : "no reply");
    auto again = call("identity.export", Array({Blob(other.uid)}));
    if (!again || raw_value(*again, "data") != doc)
      return "export of the contact: " + (again ? appclient::diag(*again) : "no reply") + " against " +
             appclient::diag(doc);
    auto added = call("identity.contact.add", Array({Blob(uid), Blob(other.uid)}));
    if (!added || appclient::at(*added, "data") != "true")
      return "add: " + (added ? appclient::diag(*added) : "no reply");
    return "";
  }

  /* connection.list as (ruid, protocolState, transport) per entry. */
  std::vector<std::array<std::string, 3>> connections() {
    std::vector<std::array<std::string, 3>> out;
    auto r = call("connection.list");
    if (!r) return out;
    for (int i = 0;; i++) {
      std::string p = "data." + std::to_string(i);
      if (appclient::at(*r, p) == "<none>") break;
      out.push_back({appclient::at(*r, p + ".ruid"), appclient::at(*r, p + ".protocolState"),
                     appclient::at(*r, p + ".transport")});
    }
    return out;
  }
  bool running_with(const Node &other) {
    auto list = connections();
    return list.size() == 1 && list[0][0] == "h'" + hexs(other.uid) + "'" && list[0][1] == "\"vorn_running\"" &&
           list[0][2] == "\"tcp\"";
  }
  /* The slot of a running connection with `other`, among however many others. Slot 0 is a slot
   * like any: a flooded pool hands out its lowest free one. */
  std::optional<uint64_t> link_with(const Node &other) {
    auto r = call("connection.list");
    for (int i = 0; r && appclient::at(*r, "data." + std::to_string(i)) != "<none>"; i++)
      if (appclient::at(*r, "data." + std::to_string(i) + ".ruid") == "h'" + hexs(other.uid) + "'")
        return std::stoull(appclient::at(*r, "data." + std::to_string(i) + ".cid"));
    return std::nullopt;
  }
  int pool_size() {
    auto r = call("connection.pool");
    int n = 0;
    while (r && appclient::at(*r, "data." + std::to_string(n)) != "<none>") n++;
    return n;
  }

  /* Frames that are not the subscription's (a same-host "peer" frame, when the watcher's ready was
   * served after an identity appeared) are passed over. */
  bool subscribe() {
    if (!watcher->send_frame(appclient::request("signals", 1))) return false;
    auto end = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < end) {
      auto r = watcher->read_frame(5000);
      if (!r) return false;
      if (appclient::at(*r, "sig") == "1") return appclient::at(*r, "data") == "[_ \"ok\"]";
    }
    return false;
  }
  bool heard_connection(int timeout_ms) {
    auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) return false;
      auto f = watcher->read_frame(left);
      if (!f) return false;
      if (appclient::at(*f, "sig") == "1" && appclient::at(*f, "data") == "[_ \"connection\"]") return true;
    }
  }
};

struct Pair : ::testing::Test {
  Node a, b;
  void SetUp() override {
    ASSERT_TRUE(a.start()) << a.proc.log();
    ASSERT_TRUE(b.start()) << b.proc.log();
    ASSERT_TRUE(a.create_identity("alice")) << a.proc.log();
    ASSERT_TRUE(b.create_identity("bob")) << b.proc.log();
  }
  void connect_directly() {
    ASSERT_EQ(a.add_contact(b, b.port), "") << a.proc.log();
    ASSERT_EQ(b.add_contact(a, a.port), "") << b.proc.log();
    auto r = a.call("connection.connect", Array({Blob(a.uid), Blob(b.uid)}));
    ASSERT_TRUE(r);
    ASSERT_EQ(appclient::at(*r, "data.attempts"), "1") << appclient::diag(*r);
  }
};

TEST_F(Pair, ContactsConnectAndBothAdminsHearIt) {
  ASSERT_TRUE(a.subscribe());
  ASSERT_TRUE(b.subscribe());
  auto start = Clock::now();
  ASSERT_NO_FATAL_FAILURE(connect_directly());
  EXPECT_TRUE(coretest::wait_until([&] { return a.running_with(b) && b.running_with(a); }, 2000, 25))
      << a.proc.log() << "\n----\n" << b.proc.log();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  EXPECT_TRUE(a.heard_connection(2000));
  EXPECT_TRUE(b.heard_connection(2000));
  /* A second connect finds the connection and opens nothing new. */
  auto again = a.call("connection.connect", Array({Blob(a.uid), Blob(b.uid), Blob(b.hid)}));
  ASSERT_TRUE(again);
  EXPECT_EQ(appclient::at(*again, "data.attempts"), "1");
  EXPECT_EQ(a.pool_size(), 1);

  auto gone = a.call("connection.disconnectAll");
  ASSERT_TRUE(gone);
  EXPECT_TRUE(coretest::wait_until([&] { return a.connections().empty() && b.connections().empty(); }, 2000, 25));
}

/* ---- a logging proxy that can damage one frame ---- */

/* Cuts one direction of a peer connection into its units: the hello (client side only), three short
 * handshake frames, then long frames. Units are forwarded whole. */
struct Cutter {
  bool client_side;
  int stage = 0; /* client: 0 hello, 1..3 short frames; server: 1..3 short frames; 4 long frames */
  Bytes buf;
  explicit Cutter(bool client) : client_side(client), stage(client ? 0 : 1) {}
  /* The next complete unit, with its kind ("hello", "short", "long"), or nothing yet. */
  std::optional<std::pair<std::string, Bytes>> next() {
    size_t need;
    std::string kind;
    if (stage == 0) {
      need = 131, kind = "hello";
    } else if (stage <= 3) {
      if (buf.size() < 2) return std::nullopt;
      need = 2 + ((size_t)buf[0] << 8 | buf[1]), kind = "short";
    } else {
      if (buf.size() < 5) return std::nullopt;
      need = 5 + ((size_t)buf[1] << 24 | (size_t)buf[2] << 16 | (size_t)buf[3] << 8 | buf[4]), kind = "long";
    }
    if (buf.size() < need) return std::nullopt;
    Bytes unit(buf.begin(), buf.begin() + (long)need);
    buf.erase(buf.begin(), buf.begin() + (long)need);
    if (stage < 4) stage++;
    return std::make_pair(kind, unit);
  }
};

struct Unit {
  bool from_client;
  std::string kind;
  Bytes bytes;
};

struct Proxy {
  peerwire::Listener listener;
  uint16_t target;
  std::atomic<bool> stop{false};
  std::atomic<bool> flip_next_client_frame{false};
  std::mutex lock;
  std::vector<std::vector<Unit>> sessions;
  std::thread worker;

  explicit Proxy(uint16_t to) : target(to) {
    worker = std::thread([this] { run(); });
  }
  ~Proxy() {
    stop = true;
    worker.join();
  }

  void run() {
    while (!stop) {
      peerwire::Stream client = listener.accept_one(100);
      if (!client.ok()) continue;
      peerwire::Stream server = peerwire::Stream::connect_to(target);
      if (!server.ok()) continue;
      size_t session;
      {
        std::lock_guard<std::mutex> g(lock);
        sessions.emplace_back();
        session = sessions.size() - 1;
      }
      Cutter up(true), down(false);
      while (!stop && !client.eof && !server.eof) {
        pollfd p[2] = {{client.fd, POLLIN, 0}, {server.fd, POLLIN, 0}};
        if (poll(p, 2, 50) <= 0) continue;
        for (int side = 0; side < 2; side++) {
          if (!(p[side].revents & (POLLIN | POLLHUP | POLLERR))) continue;
          peerwire::Stream &from = side == 0 ? client : server;
          peerwire::Stream &to = side == 0 ? server : client;
          Cutter &cut = side == 0 ? up : down;
          from.fill(0);
          cut.buf.insert(cut.buf.end(), from.in.begin(), from.in.end());
          from.in.clear();
          while (auto unit = cut.next()) {
            Bytes bytes = unit->second;
            {
              std::lock_guard<std::mutex> g(lock);
              sessions[session].push_back({side == 0, unit->first, bytes});
            }
            if (side == 0 && unit->first == "long" && flip_next_client_frame.exchange(false)) bytes[7] ^= 0x01;
            to.write(bytes);
          }
        }
      }
    }
  }

  std::vector<Unit> units(size_t session) {
    std::lock_guard<std::mutex> g(lock);
    return session < sessions.size() ? sessions[session] : std::vector<Unit>{};
  }
};

TEST_F(Pair, ProxySeesTheHandshakeLayoutThenOnlySealedFramesAndADamagedFrameEndsTheLink) {
  Proxy proxy(b.port);
  ASSERT_NE(proxy.listener.port, 0);
  ASSERT_EQ(a.add_contact(b, proxy.listener.port), "");
  ASSERT_EQ(b.add_contact(a, a.port), "");
  auto r = a.call("connection.connect", Array({Blob(a.uid), Blob(b.uid)}));
  ASSERT_TRUE(r);
  ASSERT_TRUE(coretest::wait_until([&] { return a.running_with(b) && b.running_with(a); }, 2000, 25)) << a.proc.log();
  /* The service exchange follows the handshake at once; the frame damaged is the next one. */
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  proxy.flip_next_client_frame = true;

  /* Nothing more flows until the first pings after 10 idle seconds; the first frame from the
   * client side is damaged on its way and the server side drops the connection. */
  ASSERT_TRUE(coretest::wait_until([&] { return a.connections().empty() && b.connections().empty(); }, 20000, 25))
      << a.proc.log() << "\n----\n" << b.proc.log();
  EXPECT_NE(b.proc.log().find("There was an error while decrypting Vorn message"), std::string::npos) << b.proc.log();

  std::vector<Unit> units = proxy.units(0);
  std::vector<Unit> up, down;
  for (const auto &u : units) (u.from_client ? up : down).push_back(u);
  ASSERT_GE(up.size(), 5u);
  ASSERT_GE(down.size(), 3u);
  const Bytes &hello = up[0].bytes;
  EXPECT_EQ(up[0].kind, "hello");
  EXPECT_EQ(Bytes(hello.begin(), hello.begin() + 3), (Bytes{'V', '.', 0x12}));
  EXPECT_EQ(Bytes(hello.begin() + 3, hello.begin() + 35), b.uid);
  EXPECT_EQ(Bytes(hello.begin() + 35, hello.begin() + 67), b.hid);
  EXPECT_EQ(Bytes(hello.begin() + 67, hello.begin() + 99), a.uid);
  EXPECT_EQ(Bytes(hello.begin() + 99, hello.end()), peerwire::sha256(a.pk));
  /* Short frames: DH response (signer id + 384), DH reply (384), two signatures (64 + tag), two handshake messages. */
  EXPECT_EQ(down[0].bytes.size(), 2u + 416);
  EXPECT_EQ(Bytes(down[0].bytes.begin() + 2, down[0].bytes.begin() + 34), peerwire::sha256(b.pk));
  EXPECT_EQ(up[1].bytes.size(), 2u + 384);
  EXPECT_EQ(down[1].bytes.size(), 2u + 64 + 16);
  EXPECT_EQ(up[2].bytes.size(), 2u + 64 + 16);
  EXPECT_GT(down[2].bytes.size(), 2u + 16 + 32);
  EXPECT_LE(down[2].bytes.size(), 2u + 16 + 500);
  EXPECT_GT(up[3].bytes.size(), 2u + 16 + 32);
  /* Every later unit is a long frame 0x20 with a small sealed message: the service exchange, pings
   * and pongs (8 bytes plus the tag). */
  size_t longs = 0;
  for (const auto &u : units) {
    if (u.kind != "long") continue;
    longs++;
    EXPECT_EQ(u.bytes[0], 0x20);
    uint32_t n = (uint32_t)u.bytes[1] << 24 | (uint32_t)u.bytes[2] << 16 | (uint32_t)u.bytes[3] << 8 | u.bytes[4];
    EXPECT_GE(n, 8u + 16);
    EXPECT_LE(n, 200u + 16);
    EXPECT_EQ(u.bytes.size(), 5u + n);
  }
  EXPECT_GE(longs, 1u);

  /* The maintenance (run at once here instead of at the next minute) dials again through the proxy. */
  ASSERT_TRUE(a.call("connection.check"));
  EXPECT_TRUE(coretest::wait_until([&] { return a.running_with(b) && b.running_with(a); }, 3000, 25)) << a.proc.log();
}

TEST_F(Pair, SilentPeerIsDroppedAfterFortySecondsAndReconnectsOnTheMinute) {
  ASSERT_NO_FATAL_FAILURE(connect_directly());
  ASSERT_TRUE(coretest::wait_until([&] { return a.running_with(b) && b.running_with(a); }, 2000, 25)) << a.proc.log();
  auto stopped = Clock::now();
  ASSERT_EQ(kill(b.proc.pid, SIGSTOP), 0);
  bool dropped = coretest::wait_until([&] { return a.connections().empty(); }, 50000, 25);
  auto waited = Clock::now() - stopped;
  kill(b.proc.pid, SIGCONT);
  ASSERT_TRUE(dropped) << a.proc.log();
  EXPECT_GE(waited, std::chrono::seconds(39));
  EXPECT_NE(a.proc.log().find("Connection lost: ping timeout"), std::string::npos) << a.proc.log();
  /* No app asks: the once-a-minute maintenance of either core brings the pair back. */
  EXPECT_TRUE(coretest::wait_until([&] { return a.running_with(b) && b.running_with(a); }, 75000, 25))
      << a.proc.log() << "\n----\n" << b.proc.log();
}

/* ---- floods of strangers ---- */

/* What a flood double makes of each connection it opens to a core. */
enum class Flood {
  Silent,                  /* 200 a second that never send a byte */
  PrecomputedDh,           /* 40 a second, each a contact-request hello and the same DH value at once */
  FinishedContactRequests, /* 100 held, each a finished contact-request handshake under a fresh key that pings */
  RelayedContactRequests,  /* the same, each through the relay the core is registered with */
  OneContactsKey,          /* 100 held, each a session a contact's key signs, from a host of its own, that pings */
  OneContactsKeyStalled,   /* the same, each stopping once the key is proved, before its handshake message */
};

std::string flood_name(const ::testing::TestParamInfo<Flood> &info) {
  switch (info.param) {
    case Flood::Silent: return "Silent";
    case Flood::PrecomputedDh: return "PrecomputedDh";
    case Flood::FinishedContactRequests: return "FinishedContactRequests";
    case Flood::RelayedContactRequests: return "RelayedContactRequests";
    case Flood::OneContactsKey: return "OneContactsKey";
    case Flood::OneContactsKeyStalled: return "OneContactsKeyStalled";
  }
  return "";
}

/* Runs one flood against a core on threads of its own until it goes: at `port`, the core's own or
 * its relay's, and as `contact` where the flood holds a contact's key. */
struct FloodDouble {
  Flood kind;
  uint16_t port;
  Bytes core_uid, core_pk;
  peerwire::Identity contact;
  std::atomic<int> handshakes{0}; /* connections that reached the handshake's end or were closed on the way */
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;

  /* A handshake waits for the core at each step, so the floods that make them run several at once,
   * each holding its share of the pool: one at a time, a loaded machine's wake-ups left the flood
   * slower than the core's handshake deadline frees slots, and it never filled the pool. */
  static constexpr int kHandshakers = 4;

  FloodDouble(Flood k, const Node &target, uint16_t at, const peerwire::Identity &as)
      : kind(k), port(at), core_uid(target.uid), core_pk(target.pk), contact(as) {
    int n = kind == Flood::Silent || kind == Flood::PrecomputedDh ? 1 : kHandshakers;
    for (int i = 0; i < n; i++) workers.emplace_back([this, n] { run(VORN_POOL_SIZE / n); });
  }
  ~FloodDouble() {
    stop = true;
    for (auto &w : workers) w.join();
  }

  /* Whether a connect_soon is made; the socket is then back to blocking. */
  static bool connected(int fd) {
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    if (poll(&p, 1, 0) != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return false;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return true;
  }

  void run(size_t share) {
    if (kind == Flood::Silent) return silent();
    const Bytes dh = peerwire::DhKey::make(32).pub; /* one value for every connection */
    struct Held {
      peerwire::Stream s;
      peerwire::Session k;
      Clock::time_point pinged;
    };
    std::deque<Held> held;
    std::deque<std::pair<int, Clock::time_point>> connecting;
    auto next = Clock::now();
    while (!stop) {
      if (kind == Flood::PrecomputedDh || held.size() + connecting.size() < share)
        connecting.push_back({connect_soon(), Clock::now()});
      for (auto it = connecting.begin(); it != connecting.end();) {
        if (!connected(it->first)) {
          if (Clock::now() - it->second < std::chrono::seconds(5)) {
            ++it;
            continue;
          }
          close(it->first);
          it = connecting.erase(it);
          continue;
        }
        peerwire::Stream s(it->first);
        it = connecting.erase(it);
        peerwire::Identity self = peerwire::Identity::make("flood");
        if (kind == Flood::PrecomputedDh) {
          Bytes first = peerwire::hello(0x13, core_uid, Bytes(32, 0), self.uid, self.signer_id);
          Bytes value = peerwire::short_frame(dh);
          first.insert(first.end(), value.begin(), value.end());
          if (s.write(first)) held.push_back({std::move(s), {}, Clock::now()});
          if (held.size() > 400) held.pop_front();
          continue;
        }
        bool as_contact = kind == Flood::OneContactsKey || kind == Flood::OneContactsKeyStalled;
        peerwire::Result r =
            kind == Flood::OneContactsKeyStalled
                ? peerwire::client_handshake_proving(s, contact, core_uid, core_pk, Bytes(32, 0),
                                                     peerwire::Signing::Honest, 0x12, 32)
                : peerwire::client_handshake_sending(s, as_contact ? contact : self, core_uid, core_pk,
                                                     peerwire::handshake_message(peerwire::random_bytes(32)),
                                                     Bytes(32, 0), peerwire::Signing::Honest, as_contact ? 0x12 : 0x13, 32);
        handshakes++;
        if (r.ok()) held.push_back({std::move(s), r.session, Clock::now()});
      }
      /* The held ones read what comes, ping every 5 s, and are opened again once the core closed them. */
      for (auto it = held.begin(); it != held.end();) {
        it->s.fill(0);
        it->s.in.clear();
        if (it->s.eof) {
          it = held.erase(it);
          continue;
        }
        if (kind != Flood::PrecomputedDh && kind != Flood::OneContactsKeyStalled &&
            Clock::now() - it->pinged > std::chrono::seconds(5)) {
          it->s.write(peerwire::long_frame(it->k.seal(peerwire::ping_message())));
          it->pinged = Clock::now();
        }
        ++it;
      }
      next += std::chrono::milliseconds(25);
      std::this_thread::sleep_until(next);
    }
    for (auto &c : connecting) close(c.first);
  }

  /* A connect that does not wait: a SYN the full backlog dropped is sent again by the kernel, as
   * an attacker's would be, and the next one leaves on time. */
  int connect_soon() const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    connect(fd, (sockaddr *)&to, sizeof to);
    return fd;
  }

  void silent() {
    std::deque<int> open; /* the core closes what it evicts; ours go after a while */
    auto next = Clock::now();
    while (!stop) {
      open.push_back(connect_soon());
      if (open.size() > 400) close(open.front()), open.pop_front();
      next += std::chrono::milliseconds(5);
      std::this_thread::sleep_until(next);
    }
    for (int fd : open) close(fd);
  }
};

struct PairUnderFlood : Pair, ::testing::WithParamInterface<Flood> {};

/* Under each flood of strangers that fills a core's pool, a real peer whose every byte takes 100 ms
 * each way still gets in within 5 s, and so does the flooded core's own dial. */
TEST_P(PairUnderFlood, ARealPeerAndTheCoresOwnDialGetThrough) {
  coretest::ShapingProxy to_a(a.port, 100), to_b(b.port, 100);
  ASSERT_NE(to_a.port, 0);
  ASSERT_NE(to_b.port, 0);
  /* Registered before it has contacts, so that registering dials nobody. */
  uint16_t flood_port = a.port;
  coretest::RelayDouble relay;
  if (GetParam() == Flood::RelayedContactRequests) {
    auto added = a.call("relay.add", Array({Text(relay.address())}));
    ASSERT_TRUE(added && appclient::at(*added, "data") == "true");
    ASSERT_TRUE(coretest::wait_until([&] { return !relay.registrations().empty(); }, 10000, 25)) << a.proc.log();
    flood_port = relay.port;
  }
  ASSERT_EQ(a.add_contact(b, to_b.port), "");
  ASSERT_EQ(b.add_contact(a, to_a.port), "");
  peerwire::Identity carol = peerwire::Identity::make("carol");
  bool contacts_key = GetParam() == Flood::OneContactsKey || GetParam() == Flood::OneContactsKeyStalled;
  if (contacts_key) {
    ASSERT_TRUE(a.add_contact(carol.uid, carol.name, carol.pk, peerwire::random_bytes(32), "vorn://127.0.0.1:1"));
  }

  FloodDouble flood(GetParam(), a, flood_port, carol);
  /* Strangers fill their share once the core makes room for a newcomer by closing one of them; the
   * share may be full only between two looks, as the handshake deadline frees slots all the time.
   * Under ASan on two loaded cores the relayed flood took 5 to 18 s to fill it (each look answered
   * in about a second), hence 30 s. A contact's key is not held to the strangers' share: its flood
   * has had its go once it asked for the whole pool. */
  ASSERT_TRUE(coretest::wait_until(
      [&] {
        return a.pool_size() >= VORN_POOL_SIZE - VORN_POOL_OWN_DIALS ||
               a.proc.log().find("Connection pool full: closing connection") != std::string::npos ||
               (contacts_key && flood.handshakes >= VORN_POOL_SIZE);
      },
      30000, 50))
      << a.pool_size() << "\n" << a.proc.log();

  /* The peer asks again each second, as a peer whose attempt was cut short would. */
  auto started = Clock::now();
  auto connect_b = [&] { return b.call("connection.connect", Array({Blob(b.uid), Blob(a.uid)})).has_value(); };
  auto asked = Clock::now();
  ASSERT_TRUE(connect_b());
  EXPECT_TRUE(coretest::wait_until(
      [&] {
        if (Clock::now() - asked > std::chrono::seconds(1)) asked = Clock::now(), connect_b();
        return b.running_with(a);
      },
      5000, 25))
      << "a real peer was locked out\n" << b.proc.log() << "\n----\n" << a.proc.log();
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));

  /* Closed by the flooded side, which must hold no link to dial again, once the peer's last
   * handshake message reached it; the other side hears it. The flooded core answers each look in
   * about a second on a loaded machine, so it has the test's 5 s, not two looks. */
  std::optional<uint64_t> link;
  ASSERT_TRUE(coretest::wait_until([&] { return (link = a.link_with(b)).has_value(); }, 5000, 25)) << a.proc.log();
  ASSERT_TRUE(a.call("connection.disconnect", Array({Uint(*link)})));
  ASSERT_TRUE(coretest::wait_until([&] { return b.connections().empty() && !a.link_with(b); }, 5000, 25));
  started = Clock::now();
  auto dialled = a.call("connection.connect", Array({Blob(a.uid), Blob(b.uid)}));
  ASSERT_TRUE(dialled);
  /* Told by the unflooded side, whose own maintenance dials only once a minute. */
  EXPECT_TRUE(coretest::wait_until([&] { return b.running_with(a); }, 5000, 25))
      << "the flooded core's own dial failed: " << appclient::diag(*dialled) << "\n" << a.proc.log();
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
  EXPECT_LE(a.pool_size(), VORN_POOL_SIZE);
  int carols = 0;
  for (const auto &c : a.connections()) carols += c[0] == "h'" + hexs(carol.uid) + "'";
  EXPECT_LE(carols, VORN_POOL_PER_IDENTITY);
}

INSTANTIATE_TEST_SUITE_P(Floods, PairUnderFlood,
                         ::testing::Values(Flood::Silent, Flood::PrecomputedDh, Flood::FinishedContactRequests,
                                           Flood::RelayedContactRequests, Flood::OneContactsKey,
                                           Flood::OneContactsKeyStalled),
                         flood_name);

/* ---- an independent peer against a core ---- */

struct Single : ::testing::Test {
  Node core;
  peerwire::Identity peer = peerwire::Identity::make("peer");
  Bytes peer_host = peerwire::random_bytes(32);
  void SetUp() override {
    ASSERT_TRUE(core.start()) << core.proc.log();
    ASSERT_TRUE(core.create_identity("carol")) << core.proc.log();
  }
  void import_peer(uint16_t port) {
    ASSERT_TRUE(core.add_contact(peer.uid, peer.name, peer.pk, peer_host, "vorn://127.0.0.1:" + std::to_string(port)))
        << core.proc.log();
  }
};

TEST_F(Single, IndependentClientAgreesOnKeysSignaturesAndFramesAndItsRedialReplacesTheLink) {
  ASSERT_NO_FATAL_FAILURE(import_peer(1));
  peerwire::Stream first = peerwire::Stream::connect_to(core.port);
  ASSERT_TRUE(first.ok());
  peerwire::Result r = peerwire::client_handshake(first, peer, core.uid, core.pk, peer_host);
  ASSERT_TRUE(r.ok()) << r.error << "\n" << core.proc.log();
  EXPECT_EQ(r.remote_signer, peerwire::sha256(core.pk));
  EXPECT_EQ(appclient::at(r.remote_handshake, "host"), "h'" + hexs(core.hid) + "'");
  EXPECT_EQ(appclient::at(r.remote_handshake, "max_frame_kb"), "4096");
  EXPECT_EQ(appclient::at(r.remote_handshake, "resume"), "true");
  /* The core's one relay server, the built-in default its new identity was given. */
  EXPECT_EQ(appclient::at(r.remote_handshake, "transports"), "[_ \"vorn://" VORN_DEFAULT_RELAY "\"]");

  auto ping_pong = [&](peerwire::Stream &s, peerwire::Session &k) -> std::string {
    if (!s.write(peerwire::long_frame(k.seal(peerwire::ping_message())))) return "write";
    uint8_t first_byte = 0;
    auto plain = peerwire::read_answer(s, k, 5000, &first_byte);
    if (!plain) return "no reply, or it does not open";
    if (first_byte != 0x20) return "header";
    return appclient::diag(*plain);
  };
  EXPECT_EQ(ping_pong(first, r.session), "{_ \"pong\":true}");
  EXPECT_EQ(ping_pong(first, r.session), "{_ \"pong\":true}") << "the second frame uses the next nonce on both sides";
  ASSERT_TRUE(coretest::wait_until([&] { return core.connections().size() == 1; }, 2000, 25));

  /* The same identity from the same host dials again: a peer dials only holding no link here, so
   * it gave the first up, however alive that looks from here. The new link stays, the first ends. */
  peerwire::Stream second = peerwire::Stream::connect_to(core.port);
  peerwire::Result r2 = peerwire::client_handshake(second, peer, core.uid, core.pk, peer_host);
  ASSERT_TRUE(r2.ok()) << r2.error;
  EXPECT_TRUE(first.closed_by_peer(3000));
  EXPECT_EQ(ping_pong(second, r2.session), "{_ \"pong\":true}");
  EXPECT_EQ(core.connections().size(), 1u);
}

/* A running session stands on the contact and the key that signed it: removing either closes it. */
TEST_F(Single, RemovingTheContactOrTheKeyThatSignedASessionClosesIt) {
  struct Case {
    const char *what;
    std::function<cbor_item_t *(const Single &)> op_args;
    const char *op;
  };
  const Case cases[] = {
      {"the key removed", [](const Single &t) { return Array({Blob(t.peer.uid), Blob(t.peer.signer_id)}); },
       "identity.signer.remove"},
      {"the contact removed", [](const Single &t) { return Array({Blob(t.peer.uid)}); }, "identity.remove"},
      {"this core's own key removed (last: the identity signs no more)",
       [](const Single &t) { return Array({Blob(t.core.uid), Blob(peerwire::sha256(t.core.pk))}); },
       "identity.signer.remove"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    peer = peerwire::Identity::make("peer");
    ASSERT_NO_FATAL_FAILURE(import_peer(1));
    peerwire::Stream s = peerwire::Stream::connect_to(core.port);
    peerwire::Result r = peerwire::client_handshake(s, peer, core.uid, core.pk, peer_host);
    ASSERT_TRUE(r.ok()) << r.error << "\n" << core.proc.log();
    ASSERT_TRUE(coretest::wait_until([&] { return core.connections().size() == 1; }, 5000, 25)) << core.proc.log();
    auto done = core.call(c.op, c.op_args(*this));
    ASSERT_TRUE(done);
    EXPECT_EQ(appclient::at(*done, "data"), "true") << appclient::diag(*done);
    EXPECT_TRUE(s.closed_by_peer(3000)) << core.proc.log();
    EXPECT_TRUE(core.connections().empty());
  }
}

/* Without the client's host the connection could never be told apart from a duplicate: the core
 * closes it instead of running it with an all-zero host. */
TEST_F(Single, CoreAsServerClosesOnAClientHandshakeWithoutAUsableHost) {
  struct Case {
    const char *name;
    Bytes message;
    const char *log; /* the line before the closing one */
  };
  const Case cases[] = {
      {"no host", peerwire::Cbor().map(2).text("transports").array(0).text("max_frame_kb").uint(4096).b,
       "We could not get the host field from client handshake\n"},
      {"host as text", peerwire::Cbor().map(2).text("host").text("x").text("max_frame_kb").uint(4096).b,
       "We could not get the host field from client handshake, invalid type\n"},
      {"host of 31 bytes", peerwire::Cbor().map(2).text("host").bytes(Bytes(31, 1)).text("max_frame_kb").uint(4096).b,
       "We could not get the host field from client handshake, invalid len. Expected 32, got 31\n"},
  };
  ASSERT_NO_FATAL_FAILURE(import_peer(1));
  for (const auto &c : cases) {
    peerwire::Stream s = peerwire::Stream::connect_to(core.port);
    ASSERT_TRUE(s.ok()) << c.name;
    peerwire::Result r = peerwire::client_handshake_sending(s, peer, core.uid, core.pk, c.message);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error << "\n" << core.proc.log();
    EXPECT_TRUE(s.closed_by_peer(2000)) << c.name << "\n" << core.proc.log();
    EXPECT_TRUE(core.proc.wait_log(std::string(c.log) + "Unusable host in client handshake, closing connection", 2000))
        << c.name << "\n" << core.proc.log();
    EXPECT_TRUE(core.connections().empty()) << c.name;
    EXPECT_TRUE(coretest::wait_until([&] { return core.pool_size() == 0; }, 2000, 25)) << c.name;
  }
}

TEST_F(Single, BadFramesEndTheConnectionAtOnce) {
  struct Case {
    const char *name;
    Bytes (*frame)(peerwire::Session &k);
    const char *log;
  };
  const Case cases[] = {
      {"announces more than the input ring", [](peerwire::Session &) { return Bytes{0x20, 0x00, 0x40, 0x00, 0x01}; },
       "is larger than the 4194304-byte input buffer"},
      {"one flipped byte",
       [](peerwire::Session &k) {
         Bytes f = peerwire::long_frame(k.seal(peerwire::ping_message()));
         f[8] ^= 0x10;
         return f;
       },
       "There was an error while decrypting Vorn message"},
  };
  ASSERT_NO_FATAL_FAILURE(import_peer(1));
  for (const auto &c : cases) {
    peerwire::Stream s = peerwire::Stream::connect_to(core.port);
    peerwire::Result r = peerwire::client_handshake(s, peer, core.uid, core.pk, peer_host);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error;
    ASSERT_TRUE(s.write(c.frame(r.session)));
    EXPECT_TRUE(s.closed_by_peer(2000)) << c.name;
    EXPECT_TRUE(core.proc.wait_log(c.log, 2000)) << c.name << "\n" << core.proc.log();
  }
}

TEST_F(Single, CoreAsClientTakesServerMessagesUpToTheLimitAndRefusesUnusableOnes) {
  peerwire::Listener server;
  ASSERT_NO_FATAL_FAILURE(import_peer(server.port));
  std::vector<std::string> many;
  for (int i = 0; i < 14; i++) many.push_back("vorn://100.100.100." + std::to_string(100 + i) + ":40000");
  auto without_key = [&](const char *drop) {
    peerwire::Cbor c;
    int n = 0;
    if (strcmp(drop, "host")) n++;
    if (strcmp(drop, "max_frame_kb")) n++;
    c.map((uint64_t)n);
    if (strcmp(drop, "host")) c.text("host").bytes(peer_host);
    if (strcmp(drop, "max_frame_kb")) c.text("max_frame_kb").uint(4096);
    return c.b;
  };
  struct Case {
    std::string name;
    Bytes message;
    bool kept;
  };
  std::vector<Case> cases = {
      {"plain", peerwire::handshake_message(peer_host), true},
      {"fourteen relays, over 256 bytes", peerwire::handshake_message(peer_host, many), true},
      {"no host", without_key("host"), false},
      {"host as text", peerwire::Cbor().map(2).text("host").text("x").text("max_frame_kb").uint(4096).b, false},
      {"host of 31 bytes",
       peerwire::Cbor().map(2).text("host").bytes(Bytes(31, 1)).text("max_frame_kb").uint(4096).b, false},
      {"no max_frame_kb", without_key("max_frame_kb"), false},
      {"banned",
       peerwire::Cbor().map(3).text("host").bytes(peer_host).text("max_frame_kb").uint(4096).text("banned").boolean(true).b,
       false},
  };
  ASSERT_GT(cases[1].message.size(), 256u);
  ASSERT_LE(cases[1].message.size(), 500u);
  for (const auto &c : cases) {
    auto r = core.call("connection.connect", Array({Blob(core.uid), Blob(peer.uid)}));
    ASSERT_TRUE(r) << c.name;
    ASSERT_EQ(appclient::at(*r, "data.attempts"), "1") << c.name;
    peerwire::Stream s = server.accept_one(5000);
    ASSERT_TRUE(s.ok()) << c.name;
    peerwire::Result hs = peerwire::server_handshake(s, peer, core.pk, c.message);
    ASSERT_TRUE(hs.ok()) << c.name << ": " << hs.error << "\n" << core.proc.log();
    EXPECT_EQ(Bytes(hs.hello.begin(), hs.hello.begin() + 3), (Bytes{'V', '.', 0x12})) << c.name;
    EXPECT_EQ(Bytes(hs.hello.begin() + 3, hs.hello.begin() + 35), peer.uid) << c.name;
    EXPECT_EQ(Bytes(hs.hello.begin() + 35, hs.hello.begin() + 67), peer_host) << c.name;
    EXPECT_EQ(Bytes(hs.hello.begin() + 67, hs.hello.begin() + 99), core.uid) << c.name;
    if (c.kept) {
      auto own = s.read_short_frame(3000);
      ASSERT_TRUE(own) << c.name;
      auto plain = hs.session.open(*own);
      ASSERT_TRUE(plain) << c.name;
      EXPECT_EQ(appclient::at(*plain, "host"), "h'" + hexs(core.hid) + "'") << c.name;
      EXPECT_TRUE(coretest::wait_until([&] { return core.connections().size() == 1; }, 2000, 25)) << c.name << core.proc.log();
      ASSERT_TRUE(core.call("connection.disconnectAll"));
      EXPECT_TRUE(s.closed_by_peer(2000)) << c.name;
    } else {
      EXPECT_TRUE(s.closed_by_peer(2000)) << c.name << "\n" << core.proc.log();
      EXPECT_TRUE(core.connections().empty()) << c.name;
    }
    EXPECT_TRUE(coretest::wait_until([&] { return core.pool_size() == 0; }, 2000, 25)) << c.name;
  }
}

/* The wire of a core built on one library, read by a peer built on another, in both roles: request
 * frames of megabytes sent in one go queue in the core's 4 MiB input buffer and run across its end,
 * and each is answered in order (with the refusal of an op the core does not serve). */
TEST_F(Single, IndependentPeerInEitherRoleExchangesLargeFramesWithTheCore) {
  peerwire::Listener server;
  ASSERT_NO_FATAL_FAILURE(import_peer(server.port));
  const size_t sizes[] = {3u << 20, 1536u << 10, 1536u << 10, 100, 3584u << 10};
  for (bool core_dials : {false, true}) {
    const char *role = core_dials ? "core as client" : "core as server";
    peerwire::Stream s;
    peerwire::Result r;
    if (core_dials) {
      auto dialled = core.call("connection.connect", Array({Blob(core.uid), Blob(peer.uid)}));
      ASSERT_TRUE(dialled) << role;
      s = server.accept_one(5000);
      ASSERT_TRUE(s.ok()) << role;
      r = peerwire::server_handshake(s, peer, core.pk, peerwire::handshake_message(peer_host));
      ASSERT_TRUE(r.ok()) << role << ": " << r.error << "\n" << core.proc.log();
      auto own = s.read_short_frame(3000);
      ASSERT_TRUE(own && r.session.open(*own)) << role << ": the core's handshake message";
    } else {
      s = peerwire::Stream::connect_to(core.port);
      r = peerwire::client_handshake(s, peer, core.uid, core.pk, peer_host);
      ASSERT_TRUE(r.ok()) << role << ": " << r.error << "\n" << core.proc.log();
    }
    Bytes wire;
    for (size_t i = 0; i < sizeof sizes / sizeof sizes[0]; i++) {
      peerwire::Cbor req;
      req.map(3).text("op").text("test.nothing").text("args").array(1).bytes(Bytes(sizes[i], (uint8_t)i));
      req.text("id").uint(i + 1);
      Bytes f = peerwire::long_frame(r.session.seal(peerwire::wrap("req", req.b)));
      wire.insert(wire.end(), f.begin(), f.end());
    }
    ASSERT_TRUE(s.write(wire)) << role;
    for (size_t i = 0; i < sizeof sizes / sizeof sizes[0]; i++) {
      auto plain = peerwire::read_answer(s, r.session, 20000);
      ASSERT_TRUE(plain) << role << ": no answer to request " << i + 1 << ", or it does not open\n" << core.proc.log();
      Bytes res = diag_bytes(appclient::at(*plain, "res"));
      EXPECT_EQ(appclient::at(res, "err"), std::to_string(i + 1)) << role << ": " << appclient::diag(res);
      EXPECT_EQ(appclient::at(res, "data.code"), "8") << role;
    }
    ASSERT_TRUE(s.write(peerwire::long_frame(r.session.seal(peerwire::ping_message()))));
    auto plain = peerwire::read_answer(s, r.session, 5000);
    ASSERT_TRUE(plain) << role;
    EXPECT_EQ(appclient::diag(*plain), "{_ \"pong\":true}") << role;
    ASSERT_TRUE(core.call("connection.disconnectAll"));
    EXPECT_TRUE(s.closed_by_peer(3000)) << role;
    ASSERT_TRUE(coretest::wait_until([&] { return core.pool_size() == 0; }, 3000, 25)) << role;
  }
}

/* A peer whose handshake does not say "resume" is an older core, whichever side dialled: however
 * many app frames it sends, it is never told a count it could not read. */
TEST_F(Single, APeerWhoseHandshakeLacksResumeIsToldNoCountInEitherRole) {
  peerwire::Listener server;
  ASSERT_NO_FATAL_FAILURE(import_peer(server.port));
  for (bool core_dials : {false, true}) {
    const char *role = core_dials ? "core as client" : "core as server";
    peerwire::Stream s;
    peerwire::Result r;
    if (core_dials) {
      ASSERT_TRUE(core.call("connection.connect", Array({Blob(core.uid), Blob(peer.uid)}))) << role;
      s = server.accept_one(5000);
      ASSERT_TRUE(s.ok()) << role;
      r = peerwire::server_handshake(s, peer, core.pk, peerwire::handshake_message(peer_host));
      ASSERT_TRUE(r.ok()) << role << ": " << r.error << "\n" << core.proc.log();
      auto own = s.read_short_frame(3000);
      ASSERT_TRUE(own && r.session.open(*own)) << role << ": the core's handshake message";
    } else {
      s = peerwire::Stream::connect_to(core.port);
      r = peerwire::client_handshake(s, peer, core.uid, core.pk, peer_host);
      ASSERT_TRUE(r.ok()) << role << ": " << r.error << "\n" << core.proc.log();
    }
    /* App frames as an older core sends them: "send" without an id; a resuming core tells its count
     * every 32. */
    Bytes wire;
    for (int i = 0; i < 40; i++) {
      peerwire::Cbor req;
      req.map(2).text("op").text("send").text("args").array(4);
      req.bytes(Bytes(32, 1)).bytes(Bytes(32, 2)).text("p").bytes(Bytes(16, (uint8_t)i));
      Bytes f = peerwire::long_frame(r.session.seal(peerwire::wrap("req", req.b)));
      wire.insert(wire.end(), f.begin(), f.end());
    }
    Bytes ping = peerwire::long_frame(r.session.seal(peerwire::ping_message()));
    wire.insert(wire.end(), ping.begin(), ping.end());
    ASSERT_TRUE(s.write(wire)) << role;
    for (;;) {
      auto plain = peerwire::read_answer(s, r.session, 5000);
      ASSERT_TRUE(plain) << role << ": no pong\n" << core.proc.log();
      std::string shown = appclient::diag(*plain);
      EXPECT_EQ(shown.find("taken"), std::string::npos) << role << ": " << shown;
      EXPECT_EQ(shown.find("resume"), std::string::npos) << role << ": " << shown;
      if (shown == "{_ \"pong\":true}") break;
    }
    ASSERT_TRUE(core.call("connection.disconnectAll"));
    EXPECT_TRUE(s.closed_by_peer(3000)) << role;
    ASSERT_TRUE(coretest::wait_until([&] { return core.pool_size() == 0; }, 3000, 25)) << role;
  }
}

size_t occurrences(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

/* Resident memory of a process, in KiB. */
long rss_kib(pid_t pid) {
  std::string status = coretest::read_file("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("VmRSS:");
  return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
}

/* Connections waiting in the kernel for the listener on `port` to take them (-1: none listens).
 * Asked of the kernel's socket diagnostics for listening sockets alone: a loaded machine answers
 * at once, where the whole table of every socket took a slice of its own. */
int accept_queue(uint16_t port) {
  int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return -1;
  struct {
    nlmsghdr head;
    inet_diag_req_v2 ask;
  } req{};
  req.head.nlmsg_len = sizeof req;
  req.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  req.head.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.ask.sdiag_family = AF_INET;
  req.ask.sdiag_protocol = IPPROTO_TCP;
  req.ask.idiag_states = 1u << TCP_LISTEN;
  int queued = -1;
  bool done = send(fd, &req, sizeof req, 0) != (ssize_t)sizeof req;
  alignas(nlmsghdr) char buf[16384];
  while (!done) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    for (nlmsghdr *m = (nlmsghdr *)buf; NLMSG_OK(m, (size_t)n); m = NLMSG_NEXT(m, n)) {
      if (m->nlmsg_type == NLMSG_DONE || m->nlmsg_type == NLMSG_ERROR) {
        done = true;
        break;
      }
      const inet_diag_msg *d = (const inet_diag_msg *)NLMSG_DATA(m);
      if (ntohs(d->id.idiag_sport) == port) queued = (int)d->idiag_rqueue;
    }
  }
  close(fd);
  return queued;
}

/* Connections that never finish their handshake hold at most the pool less the room kept for the
 * core's own dials; with that full, each new one closes one of those that showed least; a real
 * peer gets in at once; a key-exchange
 * frame no public value fits is refused at once; the rest, stalled before or after their hello, are
 * closed at the handshake deadline; memory stays flat. Each connection's deadline counts from its
 * own opening: on a loaded machine opening the share takes longer than a deadline, and those that
 * end meanwhile are replaced until the share is full at once. */
TEST_F(Single, HalfOpenPeersMakeRoomForARealPeerAndEndAtTheirDeadline) {
  ASSERT_NO_FATAL_FAILURE(import_peer(1));
  const int share = VORN_POOL_SIZE - VORN_POOL_OWN_DIALS;
  const auto deadline = std::chrono::seconds(VORN_HANDSHAKE_DEADLINE);
  struct Held {
    peerwire::Stream s;
    bool hello; /* sent a whole hello and had it answered */
    Clock::time_point opened, ended;
  };
  std::deque<Held> held;
  /* The listener's backlog is one: each connection is taken by the core before the next one, or
   * the kernel would drop the next one's first packet and it would come a second later. */
  auto open = [&](bool hello) {
    const Bytes first =
        hello ? peerwire::hello(0x12, core.uid, Bytes(32, 0), peer.uid, peer.signer_id) : Bytes{'V', '.'};
    held.push_back({peerwire::Stream::connect_to(core.port), hello, Clock::now(), {}});
    peerwire::Stream &s = held.back().s;
    if (!s.ok() || !s.write(first)) return false;
    if (hello) return s.read_short_frame(5000).has_value();
    return coretest::wait_until([&] { return accept_queue(core.port) == 0; }, 5000, 1);
  };
  /* Notes the end of each that ended since the last look; how many are still open. */
  auto open_now = [&] {
    int n = 0;
    for (Held &h : held) {
      if (!h.s.eof) {
        h.s.fill(0);
        h.s.in.clear();
        if (h.s.eof) h.ended = Clock::now();
      }
      n += !h.s.eof;
    }
    return n;
  };
  /* The share fills with connections that said "V." or, one in nine (each costs the core a key of
   * its own), a hello; any that reached its deadline meanwhile is replaced. */
  for (int i = 0; open_now() < share; i++) ASSERT_TRUE(open(i % 9 == 1)) << i << "\n" << core.proc.log();
  printf("the share filled with %zu connections in %.1f s\n", held.size(),
         std::chrono::duration<double>(Clock::now() - held.front().opened).count());
  const long warmed = rss_kib(core.proc.pid);
  /* Each new one past the share makes room: one that showed least ends, whether it said a hello or
   * not (a hello proves nothing once the time for the next message is past). */
  for (int i = 0; i < 20; i++) {
    ASSERT_TRUE(open(false)) << i;
    EXPECT_TRUE(coretest::wait_until([&] { return open_now() <= share; }, 5000, 10))
        << "no room made for new connection " << i << "\n" << core.proc.log();
  }
  EXPECT_TRUE(core.proc.wait_log("Connection pool full: closing connection", 2000));

  auto started = Clock::now();
  peerwire::Stream real = peerwire::Stream::connect_to(core.port);
  ASSERT_TRUE(real.ok());
  peerwire::Result r = peerwire::client_handshake(real, peer, core.uid, core.pk, peer_host);
  ASSERT_TRUE(r.ok()) << r.error << "\n" << core.proc.log();
  ASSERT_TRUE(coretest::wait_until([&] { return core.connections().size() == 1; }, 5000, 25)) << core.proc.log();
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(5)) << "a real peer waited for a half-open one";

  struct Case {
    const char *what;
    Bytes header;
  };
  const Case cases[] = {{"DH frame of length 0", {0, 0}}, {"DH frame of length 0xffff", {0xff, 0xff}}};
  for (const Case &c : cases) {
    peerwire::Stream s = peerwire::Stream::connect_to(core.port);
    ASSERT_TRUE(s.ok()) << c.what;
    ASSERT_TRUE(s.write(peerwire::hello(0x12, core.uid, Bytes(32, 0), peer.uid, peer.signer_id))) << c.what;
    auto dh = s.read_short_frame();
    ASSERT_TRUE(dh && dh->size() == 416) << c.what << "\n" << core.proc.log();
    ASSERT_TRUE(s.write(c.header)) << c.what;
    EXPECT_TRUE(s.closed_by_peer(1000)) << c.what << ": held\n" << core.proc.log();
  }
  EXPECT_TRUE(core.proc.wait_log("Handshake frame of 0 bytes cannot be what connection", 2000));
  EXPECT_TRUE(core.proc.wait_log("Handshake frame of 65535 bytes cannot be what connection", 2000));
  /* Nothing new comes now, so none of those still open makes room: each ends at its own deadline. */
  open_now();
  std::vector<bool> kept;
  for (const Held &h : held) kept.push_back(!h.s.eof);

  /* Slots taken again keep their storage: nothing grows with the connections served. */
  EXPECT_LT(rss_kib(core.proc.pid) - warmed, 16 * 1024) << "resident memory grew with half-open connections";

  int early = 0;
  for (size_t i = 0; i < held.size(); i++) {
    Held &h = held[i];
    const int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(
                         h.opened + deadline + std::chrono::seconds(3) - Clock::now())
                         .count();
    if (!h.s.eof && h.s.closed_by_peer(std::max(left, 1))) h.ended = Clock::now();
    EXPECT_TRUE(h.s.eof) << "half-open connection " << i << (h.hello ? ", stalled after its hello," : "")
                         << " outlived its deadline";
    if (!h.s.eof) continue;
    /* The core counts whole seconds of its loop, and stamps a connection with the second its pass
     * began: a loaded core's pass may end one up to a second and a pass early. */
    const bool before_deadline = h.ended - h.opened < deadline - std::chrono::seconds(2);
    EXPECT_FALSE(kept[i] && before_deadline)
        << "half-open connection " << i << " closed before its deadline, after "
        << std::chrono::duration<double>(h.ended - h.opened).count() << " s";
    early += before_deadline;
  }
  /* Those that ended early made room, each for one new connection. */
  const std::string log = core.proc.log();
  EXPECT_LE(early, (int)occurrences(log, "Connection pool full: closing connection")) << log;
  EXPECT_LE(occurrences(log, "Connection pool full: closing connection"), 23u) << "more made room than came";
  EXPECT_TRUE(core.proc.wait_log("Handshake not finished within 10 s, closing connection", 2000));
  EXPECT_EQ(core.connections().size(), 1u) << "the real peer stays";
  EXPECT_TRUE(coretest::wait_until([&] { return core.pool_size() == 1; }, 5000, 25)) << core.pool_size();
}

/* Reads until the other side ends the stream; true when it ended and sent nothing more. */
bool ends_silently(peerwire::Stream &s, int timeout_ms = 3000) {
  size_t before = s.in.size();
  auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!s.eof) {
    int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return false;
    s.fill(left);
  }
  return s.in.size() == before;
}

/* A peer whose hello and DH response name a real signer of the contact, but whose session signature
 * does not prove it: the core closes before it sends anything further, in either role, lists no
 * connection and tells its admins of none. The honest rows show the same path succeeding. */
TEST_F(Single, EitherRoleClosesOnASessionSignatureThatDoesNotProveTheNamedSigner) {
  using peerwire::Signing;
  peerwire::Listener server;
  ASSERT_NO_FATAL_FAILURE(import_peer(server.port));
  ASSERT_TRUE(core.subscribe());
  struct Case {
    const char *name;
    bool core_serves;
    Signing signing;
  };
  const Case cases[] = {
      {"core serves, honest peer", true, Signing::Honest},
      {"core serves, another key", true, Signing::OtherKey},
      {"core serves, 64 zero bytes", true, Signing::Zeros},
      {"core serves, the server's hash signed", true, Signing::OtherSidesHash},
      {"core dials, honest peer", false, Signing::Honest},
      {"core dials, another key", false, Signing::OtherKey},
      {"core dials, 64 zero bytes", false, Signing::Zeros},
      {"core dials, the client's hash signed", false, Signing::OtherSidesHash},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const char *refusal = c.core_serves ? "Client hash signature check fail" : "Server hash signature check fail";
    size_t refusals = occurrences(core.proc.log(), refusal);
    peerwire::Stream s;
    peerwire::Result r;
    if (c.core_serves) {
      s = peerwire::Stream::connect_to(core.port);
      ASSERT_TRUE(s.ok());
      r = peerwire::client_handshake_sending(s, peer, core.uid, core.pk, peerwire::handshake_message(peer_host),
                                             Bytes(32, 0), c.signing);
    } else {
      auto dialed = core.call("connection.connect", Array({Blob(core.uid), Blob(peer.uid)}));
      ASSERT_TRUE(dialed);
      s = server.accept_one(5000);
      ASSERT_TRUE(s.ok());
      r = peerwire::server_handshake(s, peer, core.pk, peerwire::handshake_message(peer_host), c.signing);
    }
    if (c.signing == Signing::Honest) {
      ASSERT_TRUE(r.ok()) << r.error << "\n" << core.proc.log();
      if (!c.core_serves) {
        auto own = s.read_short_frame(3000);
        ASSERT_TRUE(own) << "the dialing core answers an honest server with its handshake message";
      }
      EXPECT_TRUE(coretest::wait_until([&] { return core.connections().size() == 1; }, 3000, 25));
      EXPECT_TRUE(core.heard_connection(3000));
      ASSERT_TRUE(core.call("connection.disconnectAll"));
      EXPECT_TRUE(s.closed_by_peer(3000));
      EXPECT_TRUE(core.heard_connection(3000)) << "its end is heard too";
    } else {
      /* As server the core answers a bad signature with nothing: its handshake message never comes.
       * As client it sends its own signature in the step that checks the server's, and nothing after:
       * the test peer's handshake message goes unanswered. */
      if (c.core_serves)
        EXPECT_EQ(r.error, "server handshake frame");
      else
        EXPECT_TRUE(r.ok() || r.error == "server handshake") << r.error;
      EXPECT_TRUE(s.in.empty());
      EXPECT_TRUE(ends_silently(s)) << core.proc.log();
      EXPECT_TRUE(coretest::wait_until([&] { return occurrences(core.proc.log(), refusal) > refusals; }, 3000, 25))
          << core.proc.log();
      EXPECT_TRUE(core.connections().empty());
      EXPECT_FALSE(core.heard_connection(300)) << "admins hear of a connection that never was";
    }
    EXPECT_TRUE(coretest::wait_until([&] { return core.pool_size() == 0; }, 3000, 25));
  }
}

/* Every slot of the pool running at once is listed whole, well past what 16 KiB would hold: contacts
 * on as many hosts each as one identity may hold. */
TEST_F(Single, ConnectionListReportsAFullPoolOfRunningConnections) {
  ASSERT_NO_FATAL_FAILURE(import_peer(1));
  std::vector<peerwire::Identity> contacts{peer};
  while (contacts.size() * VORN_POOL_PER_IDENTITY < VORN_POOL_SIZE) {
    contacts.push_back(peerwire::Identity::make("peer " + std::to_string(contacts.size())));
    ASSERT_TRUE(core.add_contact(contacts.back().uid, contacts.back().name, contacts.back().pk,
                                 peerwire::random_bytes(32), "vorn://127.0.0.1:1"));
  }
  std::vector<peerwire::Stream> held;
  std::vector<peerwire::Session> sessions;
  std::vector<Bytes> hosts;
  for (int i = 0; i < 100; i++) {
    hosts.push_back(peerwire::random_bytes(32));
    held.push_back(peerwire::Stream::connect_to(core.port));
    peerwire::Result r = peerwire::client_handshake(held.back(), contacts[i / VORN_POOL_PER_IDENTITY], core.uid,
                                                    core.pk, hosts.back());
    ASSERT_TRUE(r.ok()) << i << ": " << r.error << "\n" << core.proc.log();
    sessions.push_back(r.session);
    // 100 handshakes can outlast the core's ping timeout on a loaded machine: keep the early ones talking.
    if (i % 10 == 9) {
      for (size_t k = 0; k < held.size(); k++)
        ASSERT_TRUE(held[k].write(peerwire::long_frame(sessions[k].seal(peerwire::ping_message()))));
    }
  }
  auto list = core.call("connection.list");
  ASSERT_TRUE(list);
  ASSERT_EQ(appclient::at(*list, "err"), "<none>") << appclient::diag(*list);
  ASSERT_TRUE(coretest::wait_until([&] { return core.connections().size() == 100; }, 5000, 50))
      << core.connections().size();
  list = core.call("connection.list");
  std::set<std::string> seen;
  for (int i = 0; i < 100; i++) {
    std::string p = "data." + std::to_string(i);
    EXPECT_EQ(appclient::at(*list, p + ".cid"), std::to_string(i));
    EXPECT_EQ(appclient::at(*list, p + ".ruid"), "h'" + hexs(contacts[i / VORN_POOL_PER_IDENTITY].uid) + "'");
    EXPECT_EQ(appclient::at(*list, p + ".protocolState"), "\"vorn_running\"");
    seen.insert(appclient::at(*list, p + ".rhid"));
  }
  std::set<std::string> expected;
  for (const Bytes &h : hosts) expected.insert("h'" + hexs(h) + "'");
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(core.pool_size(), 100);

  /* With every slot past its handshake nothing makes room: the next connection is closed at once. */
  peerwire::Stream extra = peerwire::Stream::connect_to(core.port);
  ASSERT_TRUE(extra.ok());
  EXPECT_TRUE(extra.closed_by_peer(10000));
  EXPECT_TRUE(core.proc.wait_log("No new Vorn connections can be accepted!", 10000));
  for (auto &s : held) EXPECT_FALSE(s.eof);
}

/* An index outside the pool is refused whatever its size: one cut to its low 32 bits would close
 * the connection whose slot those bits name. */
TEST_F(Single, DisconnectRefusesEveryIndexOutsideThePool) {
  ASSERT_NO_FATAL_FAILURE(import_peer(1));
  peerwire::Stream s = peerwire::Stream::connect_to(core.port);
  peerwire::Result r = peerwire::client_handshake(s, peer, core.uid, core.pk, peer_host);
  ASSERT_TRUE(r.ok()) << r.error << "\n" << core.proc.log();
  ASSERT_TRUE(coretest::wait_until([&] { return core.connections().size() == 1; }, 5000, 25));
  auto list = core.call("connection.list");
  ASSERT_TRUE(list);
  uint64_t cid = std::stoul(appclient::at(*list, "data.0.cid"));
  ASSERT_LT(cid, 100u);
  struct Case {
    const char *name;
    std::function<cbor_item_t *()> index;
  };
  const Case cases[] = {
      {"100", [] { return Uint(100); }},
      {"-1", [] { return cbor_build_negint8(0); }},
      {"2^32 + cid", [&] { return Uint((1ull << 32) + cid); }},
      {"2^40 + cid", [&] { return Uint((1ull << 40) + cid); }},
      {"2^64 - 2^32 + cid", [&] { return Uint(~0ull - 0xffffffffull + cid); }},
      {"-2^32 + cid", [&] { return cbor_build_negint64(0xffffffffull - cid); }},
      {"-2^64 + cid", [&] { return cbor_build_negint64(~0ull - cid); }},
  };
  for (const Case &c : cases) {
    auto reply = core.call("connection.disconnect", Array({c.index()}));
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(appclient::at(*reply, "data.code"), "344") << c.name << ": " << appclient::diag(*reply);
    EXPECT_EQ(appclient::at(*reply, "data.msg"), "\"Invalid connection index\"") << c.name;
    ASSERT_TRUE(s.write(peerwire::long_frame(r.session.seal(peerwire::ping_message())))) << c.name;
    auto pong = peerwire::read_answer(s, r.session, 5000);
    ASSERT_TRUE(pong) << c.name << ": the connection was closed\n" << core.proc.log();
  }
  EXPECT_EQ(core.connections().size(), 1u);
  auto closed = core.call("connection.disconnect", Array({Uint(cid)}));
  ASSERT_TRUE(closed);
  EXPECT_EQ(appclient::at(*closed, "data"), "true") << appclient::diag(*closed);
  EXPECT_TRUE(s.closed_by_peer(3000));
}

TEST_F(Single, NonAdminAppsAreRefusedEveryConnectionOp) {
  appclient::Conn plain = appclient::Conn::unix_path(core.sock);
  ASSERT_TRUE(plain.login("plain", false));
  uint64_t id = 1;
  for (const char *op : {"connection.list", "connection.pool", "connection.apps", "connection.disconnect",
                         "connection.connect", "connection.disconnectAll", "connection.check",
                         "identity.contact.import", "identity.contact.add"}) {
    auto r = plain.call(op, id, 5000, Array({Uint(1)}));
    ASSERT_TRUE(r) << op;
    EXPECT_EQ(appclient::at(*r, "data.code"), "403") << op;
  }
}

TEST_F(Single, ArgumentErrorsOfConnectionAndContactOps) {
  struct Case {
    const char *op;
    std::function<cbor_item_t *()> args;
    const char *code, *msg;
  };
  Bytes unknown(32, 0x77);
  std::vector<Case> cases = {
      {"connection.disconnect", [] { return Array({Uint(100)}); }, "344", "Invalid connection index"},
      {"connection.disconnect", [] { return Array({Text("1")}); }, "343", "Invalid argument. Int index required."},
      {"connection.connect", [] { return Array({Blob(Bytes(31, 1))}); }, "343",
       "Invalid argument. luid (Buffer of VORN_ID_LEN) required."},
      {"connection.connect", [&] { return Array({Blob(core.uid), Text("x")}); }, "343",
       "Invalid argument. ruid (Buffer of VORN_ID_LEN) required."},
      {"connection.connect", [&] { return Array({Blob(core.uid), Blob(unknown), Blob(Bytes(3, 0))}); }, "343",
       "Invalid argument. rhid must be Buffer of VORN_VHID_LEN."},
      {"connection.apps", [] { return Array({Text("x")}); }, "307", "Argument 0 not object."},
      {"connection.apps",
       [&] {
         return Array({appclient::Map({{"luid", Blob(core.uid)}, {"ruid", Blob(unknown)}, {"rhid", Blob(unknown)}})});
       },
       "39", "Connection not found."},
      {"connection.apps", [&] { return Array({appclient::Map({{"luid", Blob(core.uid)}, {"ruid", Text("x")}})}); },
       "307", "Argument ruid not Buffer."},
      {"identity.contact.add", [&] { return Array({Blob(core.uid), Blob(unknown)}); }, "404",
       "Remote identity not found in database. Import it first with identity.contact.import."},
      {"identity.contact.add", [&] { return Array({Blob(unknown), Blob(core.uid)}); }, "404", "Local identity not found."},
      {"identity.contact.import", [] { return Array({Text("x")}); }, "76", "Expected argument 1 to be Buffer"},
      {"identity.contact.import",
       [&] { return Array({Blob(peerwire::Cbor().map(2).text("uid").bytes(Bytes(32, 5)).text("name").text("n").b)}); },
       "76", "Identity has no signers"},
      {"identity.contact.import",
       [&] { return Array({Blob(peerwire::Cbor().map(1).text("uid").bytes(Bytes(31, 5)).b)}); }, "76",
       "Invalid uid field"},
      /* A document that was read but is no map has no { uid, name, signers } in it. */
      {"identity.contact.import", [] { return Array({Blob(peerwire::Cbor().array(2).uint(1).uint(2).b)}); }, "76",
       "Invalid import format - expected { uid, name, signers }"},
      {"identity.contact.import", [] { return Array({Blob(peerwire::Cbor().text("uid").b)}); }, "76",
       "Invalid import format - expected { uid, name, signers }"},
      {"identity.contact.import", [] { return Array({Blob({})}); }, "76",
       "Invalid import format - expected { uid, name, signers }"},
      {"identity.contact.import", [] { return Array({Blob({0xff, 0x00})}); }, "76",
       "Invalid import format - expected { uid, name, signers }"},
      {"identity.contact.import", [] { return Array({Blob(peerwire::Cbor().map(1).text("name").text("n").b)}); },
       "76", "Invalid import format - expected { uid, name, signers }"},
      /* The argument itself cannot be read in one piece. */
      {"identity.contact.import",
       [] {
         cbor_item_t *chunked = cbor_new_indefinite_bytestring();
         Bytes doc = peerwire::Cbor().map(1).text("uid").bytes(Bytes(32, 5)).b;
         cbor_bytestring_add_chunk(chunked, cbor_move(Blob(doc)));
         return Array({chunked});
       },
       "76", "Failed to read import data"},
  };
  for (const auto &c : cases) {
    auto r = core.call(c.op, c.args());
    ASSERT_TRUE(r) << c.op;
    EXPECT_EQ(appclient::at(*r, "data.code"), c.code) << c.op << " " << c.msg;
    EXPECT_EQ(appclient::at(*r, "data.msg"), std::string("\"") + c.msg + "\"") << c.op;
  }
  /* A text as rhid counts as absent; an identity imported twice is refused. */
  ASSERT_NO_FATAL_FAILURE(import_peer(1));
  auto connect = core.call("connection.connect", Array({Blob(core.uid), Blob(peer.uid), Text("any")}));
  ASSERT_TRUE(connect);
  EXPECT_EQ(appclient::at(*connect, "data.attempts"), "1");
  peerwire::Cbor doc;
  doc.map(3).text("uid").bytes(peer.uid).text("name").text("again").text("signers").array(1).map(1).text("pubkey").bytes(
      peer.pk);
  auto twice = core.call("identity.contact.import", Array({Blob(doc.b)}));
  ASSERT_TRUE(twice);
  EXPECT_EQ(appclient::at(*twice, "data.code"), "202");
}

/* The largest buffer the kernel gives a TCP socket, from a tcp_rmem or tcp_wmem file, in whole MiB. */
static uint32_t tcp_buffer_max_mib(const char *path) {
  unsigned long low = 0, dflt = 0, high = 0;
  FILE *f = fopen(path, "r");
  if (f && fscanf(f, "%lu %lu %lu", &low, &dflt, &high) != 3) high = 0;
  if (f) fclose(f);
  return (uint32_t)((high + (1u << 20) - 1) >> 20);
}

/* A contact floods an app that reads steadily but slowly (512 KiB a second) with 1 MiB payloads on
 * the core-to-core "send" for 30 s: the core stops reading the link while the app's output is
 * above the high mark, so the contact is pushed back on (its writes stall) and the app, which makes
 * progress throughout, is never closed; what it got is every payload, whole and in order. */
TEST_F(Single, AContactFloodingASlowReaderIsPushedBackOnAndTheReaderIsNeverCutOff) {
  ASSERT_NO_FATAL_FAILURE(import_peer(1));
  appclient::Conn reader = appclient::Conn::unix_path(core.sock);
  ASSERT_TRUE(reader.ok() && reader.login("slow-reader", true)) << core.proc.log();
  peerwire::Stream s = peerwire::Stream::connect_to(core.port);
  peerwire::Result r = peerwire::client_handshake(s, peer, core.uid, core.pk, peer_host);
  ASSERT_TRUE(r.ok()) << r.error << "\n" << core.proc.log();

  /* Payload n: its number, then its low byte repeated. */
  auto payload = [](uint32_t n) {
    Bytes b(1 << 20, (uint8_t)n);
    for (int i = 0; i < 4; i++) b[i] = (uint8_t)(n >> (24 - 8 * i));
    return b;
  };
  std::atomic<bool> flooding{true};
  std::atomic<uint32_t> written{0};
  std::thread flood([&] {
    timeval patience{0, 200000};
    setsockopt(s.fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
    const Bytes to = appclient::vsid_of("slow-reader");
    for (uint32_t n = 0; flooding; n++) {
      peerwire::Cbor send;
      send.map(2).text("op").text("send").text("args").array(4).bytes(peer_host).bytes(to).text("test");
      send.bytes(payload(n));
      Bytes frame = peerwire::long_frame(r.session.seal(peerwire::wrap("req", send.b)));
      size_t done = 0;
      while (done < frame.size()) {
        ssize_t k = ::send(s.fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
        if (k > 0) done += (size_t)k;
        else if (k < 0 && (errno == EAGAIN || errno == EINTR) && flooding) continue;
        else return;
      }
      written = n + 1;
    }
  });
  /* The core's pings and requests to the peer are read and dropped. */
  std::thread drain([&] {
    uint8_t buf[65536];
    while (flooding) {
      pollfd p{s.fd, POLLIN, 0};
      if (poll(&p, 1, 100) > 0 && recv(s.fd, buf, sizeof buf, 0) <= 0) break;
    }
  });
  uint32_t got = 0;
  bool in_order = true;
  const auto until = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < until) {
    /* Long enough for a loaded machine's first frame; a reader cut off ends it at once. */
    auto f = reader.read_frame(10000);
    if (!f) break;
    if (appclient::at(*f, "type") != "\"frame\"") continue;
    Bytes data = raw_value(*f, "data");
    in_order = in_order && data.size() == 5 + (1u << 20) && Bytes(data.begin() + 5, data.end()) == payload(got);
    got++;
    /* 512 KiB a second: the time it has read for should cover what it took. */
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  }
  flooding = false;
  flood.join();
  drain.join();
  std::printf("%u payloads of 1 MiB written, %u taken by the slow reader\n", written.load(), got);
  EXPECT_EQ(core.proc.log().find("stopped reading"), std::string::npos) << core.proc.log();
  EXPECT_FALSE(reader.closed_by_core(100)) << "the reader was cut off";
  EXPECT_TRUE(in_order) << "a payload came out of order or changed";
  EXPECT_GE(got, 5u) << "the reader was starved";
  /* What waits for the reader, one frame past the mark, the link's ring and the sockets' buffers:
   * the kernel grows the core's receive buffer up to the system's tcp_rmem limit (32 MiB on some
   * machines, 6 MiB on a stock one) and the contact's send buffer up to tcp_wmem's. */
  const uint32_t buffers = (uint32_t)((VORN_RING_SIZE + VORN_RING_SLACK) >> 20) + 2 +
                           tcp_buffer_max_mib("/proc/sys/net/ipv4/tcp_rmem") +
                           tcp_buffer_max_mib("/proc/sys/net/ipv4/tcp_wmem");
  EXPECT_LE(written.load(), got + (APP_OUT_HIGH >> 20) + std::max(24u, buffers)) << "the contact was not pushed back on";
}

}  // namespace

}  // namespace peer_link_test
