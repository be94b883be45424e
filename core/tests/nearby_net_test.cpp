/* Local discovery between running cores inside a network namespace this test makes (a veth pair
 * and a default route): what is broadcast, what is listed, the connects, forged announcements, the ops. */
#include <gtest/gtest.h>

#include <sched.h>

#include <map>
#include <memory>
#include <set>
#include <thread>

#include "core/tests/app_client.h"
#include "core/nearby.h"
#include "core/tests/peer_wire.h"
#include "core/tests/support/app_reads.h"
#include "core/tests/support/shaping_proxy.h"

namespace nearby_net_test {

namespace {

using appclient::Array;
using appclient::at;
using appclient::Blob;
using appclient::Bytes;
using appclient::diag;
using appclient::Text;
using Clock = std::chrono::steady_clock;

// This is the address given to vn0, the device of the default route, so a broadcast from a socket
// bound to no address leaves with it. The expected transports are built from it, so it must stay
// equal to the first "ip addr add" step below.
const char *kAddress = "10.44.0.1";

std::string hexs(const Bytes &b) { return cbordiag::hex(b.data(), b.size()); }
// Writes bytes as the diagnostic notation of a byte string, so the two bytes 0a 1b become h'0a1b'.
// What at() returns is text, and the tests compare it with this text instead of decoding each
// field.
std::string h(const Bytes &b) { return "h'" + hexs(b) + "'"; }
Bytes diag_bytes(const std::string &d) {
  Bytes b;
  if (d.size() < 3 || d.compare(0, 2, "h'") != 0) return b;
  for (size_t i = 2; i + 1 < d.size() && d[i] != '\''; i += 2) b.push_back((uint8_t)std::stoi(d.substr(i, 2), nullptr, 16));
  return b;
}

/* Why the namespace could not be made, or "" once this process runs inside its own. Every socket
 * and core of these tests lives there and goes with the process. */
std::string enter_namespace() {
  // A function-local static runs this once per process, at the first test that asks. A second
  // unshare would move the process into another, empty namespace without the links made here. A
  // failure is kept as well, so later tests skip with the same reason. Threads and child processes
  // started afterwards inherit the namespace.
  static std::string why = [] {
    if (unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET): ") + strerror(errno);
    const char *steps[] = {
        "ip link set lo up",
        "ip link add vn0 type veth peer name vn1",
        "ip addr add 10.44.0.1/24 dev vn0",
        "ip addr add 10.44.0.2/24 dev vn1",
        "ip link set vn0 up",
        "ip link set vn1 up",
        "ip route add default dev vn0",
    };
    for (const char *s : steps)
      if (system((std::string(s) + " 2>/dev/null").c_str()) != 0) return std::string("failed: ") + s;
    return std::string();
  }();
  return why;
}

// This is a macro because GTEST_SKIP returns from the function it stands in; inside a helper
// function it would leave only the helper and the test would run on. Used in SetUp, it also keeps
// the test body from running.
#define NEED_NAMESPACE()                                                          \
  do {                                                                            \
    std::string why = enter_namespace();                                          \
    if (!why.empty()) GTEST_SKIP() << "no network namespace of our own: " << why; \
  } while (0)

/* A UDP socket on 9090 beside the cores: it hears every broadcast, and forges some. */
struct Radio {
  int fd = -1;
  Radio() {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    // This has to be set before bind: the cores listen on 9090 too, and Linux lets UDP sockets
    // share a port only if each of them has asked for it. A broadcast is then delivered to each
    // socket bound there, so listening here takes nothing from the cores.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Without this option the kernel refuses a send to the broadcast address with EACCES.
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(9090);
    if (bind(fd, (sockaddr *)&a, sizeof a) != 0) ADD_FAILURE() << "bind 9090: " << strerror(errno);
  }
  /* A sender only, bound to `from`: what it broadcasts comes from that address. */
  explicit Radio(const char *from) {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    // The port stays 0, so the kernel picks one and this sender does not compete for 9090. Being
    // bound to a unicast address, it also receives no broadcasts, so next() and drain() are of no
    // use on it.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, from, &a.sin_addr);
    if (bind(fd, (sockaddr *)&a, sizeof a) != 0) ADD_FAILURE() << "bind " << from << ": " << strerror(errno);
  }
  ~Radio() { close(fd); }
  void send(const Bytes &datagram) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9090);
    to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    // A failed assertion here leaves only send(); the calling test is marked as failed but goes
    // on.
    ASSERT_EQ(sendto(fd, datagram.data(), datagram.size(), 0, (sockaddr *)&to, sizeof to), (ssize_t)datagram.size())
        << strerror(errno);
  }
  /* The next datagram within the time, or none. */
  std::optional<Bytes> next(int timeout_ms) {
    // A timeout and a socket error both come back as no datagram, so a caller cannot tell them
    // apart. One recv takes exactly one datagram, and what has queued in the socket since it was
    // bound is returned first, without waiting.
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return std::nullopt;
    uint8_t buf[2048];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return Bytes(buf, buf + n);
  }
  /* Everything heard within the time. */
  std::vector<Bytes> drain(int timeout_ms) {
    std::vector<Bytes> out;
    // The end is fixed before the loop and each wait gets only what is left of it. Passing the
    // full timeout to each next() would let steady traffic hold the call for ever.
    auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) return out;
      if (auto d = next(left)) out.push_back(*d);
    }
  }
};

/* The CBOR of an announcement, or empty when it does not start with "V.". */
Bytes body_of(const Bytes &datagram) {
  // A datagram of just "V." counts as empty as well, since there is no CBOR behind the two
  // letters.
  if (datagram.size() < 3 || datagram[0] != 'V' || datagram[1] != '.') return {};
  return Bytes(datagram.begin() + 2, datagram.end());
}

using cbordiag::raw_value;

struct Forged {
  // These initializers run for each object, so two Forged values are two different hosts under
  // different uids, also as elements of a vector made with a size. To announce the same host
  // again, a test changes a field of one object and calls bytes() once more.
  Bytes uid = peerwire::random_bytes(32), signer = peerwire::random_bytes(32), host = peerwire::random_bytes(32),
        pubkey = peerwire::random_bytes(32);
  std::string name = "forged";
  std::string transport = std::string("vorn://") + kAddress + ":4567";
  bool with_uid = true, with_host = true, with_pubkey = true, with_name = true;
  std::string product;
  Bytes bytes() const {
    peerwire::Cbor body;
    // Counts the pairs of the map, whose header comes first on the wire but is known only once the
    // body is built. It starts at 2 for signerId and transports, which are written
    // unconditionally. With the defaults it ends at 6, and a product makes it 7. The comma puts
    // the increment under the same if as the field.
    size_t n = 2;
    if (with_name) body.text("name").text(name), n++;
    if (with_uid) body.text("uid").bytes(uid), n++;
    body.text("signerId").bytes(signer);
    if (with_host) body.text("vhid").bytes(host), n++;
    if (with_pubkey) body.text("pubkey").bytes(pubkey), n++;
    body.text("transports").array(1).text(transport);
    if (!product.empty()) body.text("meta").map(1).text("product").text(product), n++;
    peerwire::Cbor d;
    d.raw({'V', '.'}).map(n).raw(body.b);
    return d.b;
  }
};

struct Node {
  // Members are destroyed in reverse order: the admin connection first, then the process, and last
  // the directory that holds its socket and data.
  appclient::TempDir dir;
  appclient::CoreProc proc;
  uint16_t port = 0;
  std::string sock;
  std::unique_ptr<appclient::Conn> admin;
  uint64_t next_id = 10;

  bool start(std::vector<std::string> extra) {
    sock = dir.file("app.sock");
    // The port is free when it is looked up, but something else may take it before the core binds
    // it. A core that exits early, or does not listen within 20 s, is therefore killed and started
    // again on a new port, up to five times.
    for (int attempt = 0; attempt < 5; attempt++) {
      port = appclient::free_tcp_port();
      std::vector<std::string> args = extra;
      for (const std::string &a : {std::string("-p"), std::to_string(port), std::string("-t"), "unix:" + sock})
        args.push_back(a);
      proc.start(dir.path, args);
      // The wait also ends when the process dies, so that a lost port costs milliseconds instead
      // of 20 s. A true result alone thus does not mean that the core is listening, and the next
      // line asks again whether it is alive.
      bool up = coretest::wait_until(
          [&] { return coretest::unix_listening(sock) || !proc.alive(); },
          20000, 25);
      if (up && proc.alive()) break;
      proc.kill9();
    }
    if (!proc.alive()) return false;
    admin = std::make_unique<appclient::Conn>(appclient::Conn::unix_path(sock));
    return admin->ok() && admin->login("admin", true);
  }
  Bytes call(const std::string &op, cbor_item_t *args = nullptr) {
    // No reply within 10 s comes back as empty bytes instead of failing here; the caller's check
    // of a field in the reply is what fails. Each call takes a new request id.
    auto r = admin->call(op, next_id++, 10000, args);
    return r ? *r : Bytes{};
  }
  Bytes create(const std::string &name) { return diag_bytes(at(call("identity.create", Array({Text(name)})), "data.uid")); }
  /* identity.create, with the new identity's signer key. */
  Bytes create(const std::string &name, Bytes *pubkey) {
    // The key lies two layers deep: data.data is a byte string whose content is itself CBOR, the
    // identity's document. It is therefore turned from text into bytes first and then searched for
    // the first signer's key.
    Bytes created = call("identity.create", Array({Text(name)}));
    *pubkey = diag_bytes(at(diag_bytes(at(created, "data.data")), "signers.0.pubkey"));
    return diag_bytes(at(created, "data.uid"));
  }
  /* Imports an identity with one signer key and one host, and makes it a contact of luid. */
  bool add_contact(const Bytes &luid, const Bytes &uid, const std::string &name, const Bytes &pubkey, const Bytes &host,
                   const std::string &transport) {
    peerwire::Cbor doc;
    // The four is the number of keys that follow: uid, name, signers and hosts. Like the inner
    // counts, it has to change with the fields, or the document no longer parses as one map.
    doc.map(4).text("uid").bytes(uid).text("name").text(name);
    doc.text("signers").array(1).map(1).text("pubkey").bytes(pubkey);
    doc.text("hosts").array(1).map(2).text("host_id").bytes(host).text("transports").array(1).text(transport);
    // The import runs first, because the second call names the contact only by its uid. When the
    // import does not return the expected uid, && skips the second call and the result is false.
    return at(call("identity.contact.import", Array({Blob(doc.b)})), "data.uid") == h(uid) &&
           at(call("identity.contact.add", Array({Blob(luid), Blob(uid)})), "data") == "true";
  }
  Bytes host_id() { return diag_bytes(at(call("host.get"), "data.hid")); }
  /* "nearby.list" as its entries' diagnostic texts. */
  std::vector<std::string> listed() {
    // The whole list is read from one reply, so its entries belong to the same moment. The index
    // grows until at() finds nothing, so an empty list, or no reply at all, gives an empty vector.
    Bytes r = call("nearby.list");
    std::vector<std::string> out;
    for (int i = 0; at(r, "data." + std::to_string(i)) != "<none>"; i++) out.push_back(at(r, "data." + std::to_string(i)));
    return out;
  }
  bool lists(const Bytes &uid, int timeout_ms = 8000) {
    // Announcements arrive on their own time, so the list is fetched again every 50 ms until the
    // uid turns up. The default of 8 s leaves room for a periodic announcement when the first one
    // was missed.
    return coretest::wait_until(
        [&] {
          for (const auto &e : listed())
            if (e.find("\"ruid\":" + h(uid)) != std::string::npos) return true;
          return false;
        },
        timeout_ms, 50);
  }
  std::string entry(const Bytes &uid) {
    // Looks once, without waiting, and gives "" for a uid that is not listed. Call it after
    // lists() or a signal when the entry must be there, or directly to show that an entry has
    // gone.
    for (const auto &e : listed())
      if (e.find("\"ruid\":" + h(uid)) != std::string::npos) return e;
    return "";
  }
};

TEST(NearbyNet, TwoCoresAnnounceListAndConnectDirectly) {
  NEED_NAMESPACE();
  // The radio is opened before the cores start, so the announcement sent while alice is created is
  // already queued when the test comes to read it.
  Radio radio;
  Node a, b;
  ASSERT_TRUE(a.start({})) << a.proc.log();
  ASSERT_TRUE(b.start({})) << b.proc.log();
  Bytes alice = a.create("alice");
  ASSERT_EQ(alice.size(), 32u) << a.proc.log();

  /* The announcement made at creation, decoded by libcbor. */
  Bytes body;
  std::string seen;
  // Each datagram gets its own 10 s, and the loop ends at alice's announcement or at silence. What
  // was heard on the way is kept for the failure message.
  for (auto d = radio.next(10000); d; d = radio.next(10000)) {
    body = body_of(*d);
    seen += diag(*d) + " ";
    if (at(body, "uid") == h(alice)) break;
  }
  ASSERT_EQ(at(body, "uid"), h(alice)) << "no announcement of alice; heard " << seen << a.proc.log();
  std::vector<std::string> keys;
  // The list asks for "claim" too, and the expected keys lack it: the check shows both that the
  // seven fields are there and that this one is not.
  for (const char *k : {"name", "uid", "signerId", "vuid", "vhid", "pubkey", "transports", "claim"})
    if (at(body, k) != "<none>") keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "uid", "signerId", "vuid", "vhid", "pubkey", "transports"}));
  // rfind with position 0 matches only at the start, so this fixes the order of the first two
  // keys. The "{_" is the notation for a map of indefinite length.
  EXPECT_EQ(diag(body).rfind("{_ \"name\":\"alice\",\"uid\":", 0), 0u) << diag(body);
  Bytes pubkey = diag_bytes(at(body, "pubkey"));
  EXPECT_EQ(at(body, "signerId"), h(peerwire::sha256(pubkey)));
  EXPECT_EQ(at(body, "vuid"), at(body, "signerId"));
  Bytes document = raw_value(a.call("identity.export", Array({Blob(alice)})), "data");
  EXPECT_EQ(at(document, "signers.0.signerId"), at(body, "signerId")) << diag(document);
  EXPECT_EQ(at(body, "vhid"), h(a.host_id()));
  EXPECT_EQ(at(body, "transports"), "[_ \"vorn://" + std::string(kAddress) + ":" + std::to_string(a.port) + "\"]");

  /* And again with the timer. */
  auto again = radio.next(7000);
  ASSERT_TRUE(again) << "no periodic announcement";
  // The comparison is byte for byte. It can take the very next datagram because alice is still the
  // only identity on either core; bob is created only after this point, as his announcements would
  // get in between.
  EXPECT_EQ(body_of(*again), body);

  ASSERT_TRUE(b.lists(alice)) << b.proc.log();
  EXPECT_EQ(b.entry(alice), "{_ \"type\":\"local\",\"name\":\"alice\",\"ruid\":" + h(alice) + ",\"rhid\":" +
                                h(a.host_id()) + ",\"pubkey\":" + h(pubkey) + ",\"transports\":[_ \"vorn://" +
                                kAddress + ":" + std::to_string(a.port) + "\"]}");
  EXPECT_TRUE(a.listed().empty()) << "a core does not list itself";

  /* B takes alice as a contact; A knows bob. The next announcement brings B to A directly. */
  Bytes bob = b.create("bob");
  ASSERT_EQ(bob.size(), 32u);
  // Copies the document out of the export reply as raw bytes, without decoding and encoding it
  // again, and gives it to the other core. It is used both ways, since each side must know the
  // other's identity before the contacts are added.
  auto import_into = [](Node &into, Node &from, const Bytes &uid) {
    Bytes exported = from.call("identity.export", Array({Blob(uid)}));
    Bytes doc = raw_value(exported, "data");
    return at(into.call("identity.contact.import", Array({Blob(doc)})), "data.uid") == h(uid);
  };
  ASSERT_TRUE(import_into(b, a, alice)) << b.proc.log();
  ASSERT_TRUE(import_into(a, b, bob)) << a.proc.log();
  ASSERT_EQ(at(b.call("identity.contact.add", Array({Blob(bob), Blob(alice)})), "data"), "true");
  ASSERT_EQ(at(a.call("identity.contact.add", Array({Blob(alice), Blob(bob)})), "data"), "true");
  // No connect op is sent in this test, so a connection can only come from what the cores do by
  // themselves after hearing each other. The 12 s leave room for more than one announcement. Relay
  // false with transport tcp shows that it is the direct way, and vorn_running that the handshake
  // is over.
  bool connected = coretest::wait_until(
      [&] {
        Bytes r = b.call("connection.list");
        return at(r, "data.0.ruid") == h(alice) && at(r, "data.0.relay") == "false" &&
               at(r, "data.0.transport") == "\"tcp\"" && at(r, "data.0.protocolState") == "\"vorn_running\"";
      },
      12000, 100);
  EXPECT_TRUE(connected) << diag(b.call("connection.list")) << "\n" << b.proc.log() << "\n" << a.proc.log();
}

/* What became of the contact request a core sent, from the signals an admin app of it hears. */
std::string request_outcome(appclient::Conn &signals, int timeout_ms = 10000) {
  auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // A time of zero or less never reaches read_frame; it ends the loop as "no answer", just as a
    // timeout or a closed connection does. Other signals, such as those for nearby hosts, are read
    // and dropped without extending the deadline.
    int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    auto f = left > 0 ? signals.read_frame(left) : std::nullopt;
    if (!f) return "no answer";
    for (const char *name : {"contactRequestAccepted", "contactRequest.rejected"})
      if (at(*f, "sig") == "1" && at(*f, "data") == std::string("[_ \"") + name + "\"]") return name;
  }
}

/* A host heard on the network is asked for a contact, and by a second device to join its identity;
 * accepted there, the asking core ends each accepted and holds what it asked for. */
TEST(NearbyNet, AcceptedContactAndJoinRequestsToAHeardHostEndAccepted) {
  NEED_NAMESPACE();
  Node a, b;
  ASSERT_TRUE(a.start({})) << a.proc.log();
  ASSERT_TRUE(b.start({})) << b.proc.log();
  // The watcher subscribes before any request is made. The outcome is a signal and not a reply, so
  // a later subscription could miss it.
  appclient::Conn signals = appclient::Conn::unix_path(b.sock);
  ASSERT_TRUE(signals.login("watcher", true));
  ASSERT_TRUE(signals.send_frame(appclient::request("signals", 1)));
  auto ok = signals.read_frame(5000);
  ASSERT_TRUE(ok && at(*ok, "data") == "[_ \"ok\"]");
  Bytes alice = a.create("alice"), a_host = a.host_id();
  ASSERT_EQ(alice.size(), 32u) << a.proc.log();
  ASSERT_TRUE(b.lists(alice)) << b.proc.log();
  ASSERT_EQ(at(a.call("identity.join.enable", Array({Blob(alice)})), "err"), "<none>");

  for (bool join : {false, true}) {
    SCOPED_TRACE(join ? "join" : "contact");
    Bytes asking = b.create(join ? "_join_temp" : "bob");
    ASSERT_EQ(asking.size(), 32u);
    cbor_item_t *args = Array({Blob(asking), Blob(alice), Blob(a_host)});
    // The optional fourth argument is a byte string holding a small CBOR map, {"type":
    // "join-identity"}. It is all that tells the join request from the plain contact request of
    // the first round.
    if (join) args = Array({Blob(asking), Blob(alice), Blob(a_host), Blob(peerwire::Cbor().map(1).text("type").text("join-identity").b)});
    ASSERT_EQ(at(b.call("nearby.contactRequest", args), "data"), "true") << b.proc.log();
    // The accept below needs the request to have arrived at the other core. In the second round
    // index 0 must show the new asking identity, so the request accepted in the first round must
    // no longer stand there.
    ASSERT_TRUE(coretest::wait_until(
        [&] { return at(a.call("identity.contact.request.list"), "data.0.ruid") == h(asking); }, 10000, 25))
        << a.proc.log() << "\n----\n" << b.proc.log();
    Bytes accepted = a.call("identity.contact.request.accept", Array({Blob(alice), Blob(asking)}));
    ASSERT_EQ(at(accepted, "data"), "true") << diag(accepted);
    // Both rounds end with the same signal, so it cannot show what was gained. That is checked
    // below: joining must leave alice's private key on the asking core and remove the temporary
    // identity, while a contact request must put alice in bob's list.
    EXPECT_EQ(request_outcome(signals), "contactRequestAccepted") << b.proc.log();
    if (join) {
      Bytes held = b.call("identity.get", Array({Blob(alice)}));
      EXPECT_EQ(at(held, "data.privkey"), "true") << diag(held);
      EXPECT_EQ(at(b.call("identity.get", Array({Blob(asking)})), "data.code"), "404") << "the temporary identity went";
    } else {
      EXPECT_EQ(at(b.call("identity.contact.list", Array({Blob(asking)})), "data.0.uid"), h(alice)) << b.proc.log();
    }
  }
}

/* One listening, silent core and an admin subscribed to its signals. */
struct Forging : ::testing::Test {
  Node c;
  std::unique_ptr<Radio> radio;
  std::unique_ptr<appclient::Conn> watcher;
  void SetUp() override {
    NEED_NAMESPACE();
    // The fixture is built anew for each test, so each one starts with an empty table. The radio
    // comes before the core, so anything the core sent from its start on would be queued here.
    radio = std::make_unique<Radio>();
    ASSERT_TRUE(c.start({"-b"})) << c.proc.log();
    watcher = std::make_unique<appclient::Conn>(appclient::Conn::unix_path(c.sock));
    ASSERT_TRUE(watcher->login("watcher", true));
    ASSERT_TRUE(watcher->send_frame(appclient::request("signals", 1)));
    auto ok = watcher->read_frame(5000);
    ASSERT_TRUE(ok && at(*ok, "data") == "[_ \"ok\"]");
  }
  bool heard_nearby(int timeout_ms = 3000) {
    // Reads up to the first "nearby" signal and leaves later ones queued, so one call answers for
    // one signal. Other frames are skipped within the same deadline.
    auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) return false;
      auto f = watcher->read_frame(left);
      if (!f) return false;
      if (at(*f, "sig") == "1" && at(*f, "data") == "[_ \"nearby\"]") return true;
    }
  }
};

TEST_F(Forging, NewHostsAndNewPortsSignalAndAreListedAsHeard) {
  Forged f;
  radio->send(f.bytes());
  EXPECT_TRUE(heard_nearby());
  ASSERT_TRUE(c.lists(f.uid));
  EXPECT_NE(c.entry(f.uid).find("\"transports\":[_ \"vorn://10.44.0.1:4567\"]"), std::string::npos) << c.entry(f.uid);

  /* The host came back on another port: it is dialled there from now on. */
  f.transport = std::string("vorn://") + kAddress + ":4600";
  radio->send(f.bytes());
  EXPECT_TRUE(heard_nearby());
  EXPECT_NE(c.entry(f.uid).find("\"transports\":[_ \"vorn://10.44.0.1:4600\"]"), std::string::npos) << c.entry(f.uid);
  // Still one entry: the second announcement has the same uid and host with a new port, so it must
  // replace the address and not add a second host.
  EXPECT_EQ(c.listed().size(), 1u);

  Forged no_uid;
  no_uid.with_uid = false;
  radio->send(no_uid.bytes());
  EXPECT_TRUE(c.lists(no_uid.signer)) << "listed under its signer id";

  Forged other;
  // A transport with another scheme does not get the announcement dropped. The address in it is
  // ignored, and the entry shows where the datagram came from; port 0 stands for a port that was
  // not learned.
  other.transport = "udp://1.2.3.4:9";
  radio->send(other.bytes());
  ASSERT_TRUE(c.lists(other.uid));
  EXPECT_NE(c.entry(other.uid).find("\"transports\":[_ \"vorn://10.44.0.1:0\"]"), std::string::npos)
      << "the sender's address, port 0: " << c.entry(other.uid);
}

TEST_F(Forging, MalformedAnnouncementsAreNotListedAndTheCoreServesOn) {
  std::vector<std::pair<const char *, Bytes>> bad;
  Forged f;
  // Each line breaks one thing, encodes the datagram and repairs the object again, so each
  // datagram has a single defect and a rejection can be put down to it.
  f.with_host = false, bad.push_back({"no vhid", f.bytes()}), f.with_host = true;
  f.with_name = false, bad.push_back({"no name", f.bytes()}), f.with_name = true;
  f.with_pubkey = false, bad.push_back({"no pubkey", f.bytes()}), f.with_pubkey = true;
  f.transport = "vorn://10.44.0.300:4567", bad.push_back({"bad IP", f.bytes()});
  f.transport = "vorn://10.44.0.1:4567";
  Bytes magic = f.bytes();
  magic[0] = 'X';
  bad.push_back({"bad magic", magic});
  bad.push_back({"two bytes", Bytes{'V', '.'}});
  Bytes broken = f.bytes();
  // The transports pair takes the last 34 bytes: 11 for the key, 1 for the array head and 22 for
  // the 21-character address. Cutting 40 removes it and the last 6 bytes of the public key, while
  // the map header still promises six pairs.
  broken.resize(broken.size() - 40);
  bad.push_back({"broken CBOR", broken});
  for (auto &b : bad) radio->send(b.second);
  /* Datagrams on one socket are read in order: once this one is listed, the others were read. */
  Forged sentinel;
  radio->send(sentinel.bytes());
  ASSERT_TRUE(c.lists(sentinel.uid)) << c.proc.log();
  EXPECT_EQ(c.listed().size(), 1u) << c.listed()[0];
  EXPECT_TRUE(c.proc.alive());
}

/* A name or product in bytes that are not UTF-8 is listed with '?' for each bad byte, and the list
 * stays one an app can read. */
TEST_F(Forging, ANameOrProductNoAppCouldReadIsListedMended) {
  Forged f;
  // The bytes ff and fe occur nowhere in UTF-8, and c0 could only begin an overlong form. In the
  // product, ed a0 80 has the shape of a three-byte character but encodes a surrogate, which UTF-8
  // forbids, so it counts as three bad bytes and gives three question marks.
  f.name = std::string(44, 'n') + "\xff\xfe\xc0";
  f.product = "p\xed\xa0\x80";
  radio->send(f.bytes());
  ASSERT_TRUE(c.lists(f.uid)) << c.proc.log();
  Bytes list = c.call("nearby.list");
  EXPECT_TRUE(coretest::app_reads(list)) << diag(list);
  EXPECT_NE(c.entry(f.uid).find("\"name\":\"" + std::string(44, 'n') + "???\""), std::string::npos) << c.entry(f.uid);
  EXPECT_NE(c.entry(f.uid).find("\"class\":\"p???\""), std::string::npos) << c.entry(f.uid);
}

TEST_F(Forging, AFullTableOfLongProductsListsWholeAndTheNextTakesItsSendersOldestSlot) {
  // These come from one address and fill the 64 slots exactly. Names of 47 bytes and products of
  // 255 make the list reply long, so this also checks that it is neither cut nor unreadable.
  std::vector<Forged> hosts(64);
  for (size_t i = 0; i < hosts.size(); i++) {
    hosts[i].name = std::string(47, (char)('a' + i % 26));
    hosts[i].product = std::string(255, (char)('A' + i % 26));
    radio->send(hosts[i].bytes());
  }
  ASSERT_TRUE(coretest::wait_until([&] { return c.listed().size() == 64; }, 8000, 50))
      << c.listed().size() << "\n" << diag(c.call("nearby.list")).substr(0, 200);
  EXPECT_TRUE(coretest::app_reads(c.call("nearby.list")));
  Forged late;
  radio->send(late.bytes());
  ASSERT_TRUE(c.lists(late.uid)) << c.proc.log();
  EXPECT_EQ(c.listed().size(), 64u);
  // All the hosts came from the same sender, so the newcomer has to take the place of the first
  // one sent. An entry in the middle must keep its whole product.
  EXPECT_EQ(c.entry(hosts[0].uid), "");
  EXPECT_NE(c.entry(hosts[5].uid).find("\"class\":\"" + hosts[5].product + "\""), std::string::npos);

  ASSERT_EQ(at(c.call("nearby.clear"), "data"), "true");
  EXPECT_TRUE(c.listed().empty());
}

/* One address announces 64 new hosts every round, as a neighbour holding the whole table would. A
 * real host on the same network is listed all the same, stays listed through the next round, and a
 * contact request to it reaches it. */
TEST_F(Forging, NewHostsAnnouncedFromOneAddressLeaveARealHostListedAndReachable) {
  Radio flooder("10.44.0.2");
  // Sends 64 hosts never seen before and returns the uid of the last. Since they are read in
  // order, waiting for that one is enough to know that the whole round has been handled.
  auto round = [&] {
    std::vector<Forged> hosts(64);
    for (Forged &f : hosts) flooder.send(f.bytes());
    return hosts.back().uid;
  };
  ASSERT_TRUE(c.lists(round())) << c.proc.log();
  ASSERT_EQ(c.listed().size(), 64u);

  // The real core starts only once the table is full, so its first announcement has to win a slot
  // from the flooding address. Started earlier, it would have had a free one.
  Node real;
  ASSERT_TRUE(real.start({})) << real.proc.log();
  Bytes real_uid = real.create("rita"), real_host = real.host_id();
  ASSERT_EQ(real_uid.size(), 32u);
  ASSERT_TRUE(c.lists(real_uid, 15000)) << "a full table kept a real host out\n" << c.proc.log();
  ASSERT_TRUE(c.lists(round())) << c.proc.log();
  EXPECT_NE(c.entry(real_uid), "") << "pushed out by the next round";

  Bytes luid = c.create("carol");
  Bytes asked = c.call("nearby.contactRequest", Array({Blob(luid), Blob(real_uid), Blob(real_host)}));
  ASSERT_EQ(at(asked, "data"), "true") << diag(asked);
  EXPECT_TRUE(coretest::wait_until(
      [&] { return at(real.call("identity.contact.request.list"), "data.0.ruid") == h(luid); }, 10000, 50))
      << diag(real.call("identity.contact.request.list")) << "\n" << real.proc.log() << "\n----\n" << c.proc.log();
}

/* A real host has been heard again and again when new hosts start coming from 70 /24 networks, one
 * each, more networks than the table has slots. The real host stays listed through every round and
 * a contact request to it reaches it. */
TEST_F(Forging, HostsHeardOnceFromSeventyNetworksLeaveAHostHeardAllAlongListedAndReachable) {
  constexpr int kNetworks = 70;
  struct Addresses {
    // The namespace is shared by the tests of this process, so the addresses must go again, also
    // when an assertion leaves the test early. The object is declared before the senders and so
    // outlives them: their sockets are closed before the addresses are removed. The empty if uses
    // the result of system(), which may be missing for an address never added.
    ~Addresses() {
      for (int n = 0; n < kNetworks; n++)
        if (system(("ip addr del 10.60." + std::to_string(n) + ".2/24 dev vn1 2>/dev/null").c_str()) != 0) {
        }
    }
  } addresses;
  std::vector<std::unique_ptr<Radio>> senders;
  // The networks run from 10.60.0 to 10.60.69, each with its own sender. The address has to be on
  // the device before a socket can be bound to it.
  for (int n = 0; n < kNetworks; n++) {
    std::string address = "10.60." + std::to_string(n) + ".2";
    ASSERT_EQ(system(("ip addr add " + address + "/24 dev vn1 2>/dev/null").c_str()), 0) << address;
    senders.push_back(std::make_unique<Radio>(address.c_str()));
  }
  Node real;
  ASSERT_TRUE(real.start({})) << real.proc.log();
  Bytes real_uid = real.create("rita"), real_host = real.host_id();
  ASSERT_EQ(real_uid.size(), 32u);
  ASSERT_TRUE(c.lists(real_uid)) << c.proc.log();
  /* Heard on and on, as over a minute of its announcements. */
  for (int i = 0; i < 12; i++) ASSERT_EQ(at(real.call("nearby.announce"), "data"), "true");

  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    Bytes last;
    for (auto &sender : senders) {
      // Made anew for each sender and round, so no forged host is ever heard twice; only the real
      // one has a history. With 70 of them for fewer slots, each round has to push entries out.
      Forged f;
      sender->send(f.bytes());
      last = f.uid;
    }
    ASSERT_TRUE(c.lists(last)) << c.proc.log();
    EXPECT_EQ(c.listed().size(), (size_t)NEARBY_SLOTS);
    EXPECT_NE(c.entry(real_uid), "") << "pushed out by hosts heard once";
  }

  Bytes luid = c.create("carol");
  Bytes asked = c.call("nearby.contactRequest", Array({Blob(luid), Blob(real_uid), Blob(real_host)}));
  ASSERT_EQ(at(asked, "data"), "true") << diag(asked);
  EXPECT_TRUE(coretest::wait_until(
      [&] { return at(real.call("identity.contact.request.list"), "data.0.ruid") == h(luid); }, 10000, 50))
      << diag(real.call("identity.contact.request.list")) << "\n" << real.proc.log() << "\n----\n" << c.proc.log();
}

TEST_F(Forging, ContactRequestOpensAContactRequestHelloToTheListedHost) {
  Bytes luid = c.create("carol");
  ASSERT_EQ(luid.size(), 32u);
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in la{};
  la.sin_family = AF_INET;
  inet_pton(AF_INET, kAddress, &la.sin_addr);
  ASSERT_EQ(bind(listener, (sockaddr *)&la, sizeof la), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  // The listener was bound with port 0, so the kernel chose the port and it has to be read back
  // before it can be announced.
  socklen_t len = sizeof la;
  getsockname(listener, (sockaddr *)&la, &len);
  Forged f;
  f.transport = std::string("vorn://") + kAddress + ":" + std::to_string(ntohs(la.sin_port));
  radio->send(f.bytes());
  ASSERT_TRUE(c.lists(f.uid));

  Bytes id31(31, 7), unknown = peerwire::random_bytes(32);
  // The arguments are functions, so each array is built just before its own call. Each case
  // departs from a valid request in one point, so its error belongs to that point. The 513 bytes
  // of meta are one more than the 512 that the valid request below gets through with.
  struct Case {
    const char *what;
    std::function<cbor_item_t *()> args;
    std::string error;
  } cases[] = {
      {"luid not bytes", [&] { return Array({Text("x"), Blob(f.uid), Blob(f.host)}); }, "307 \"Argument 1 not Buffer.\""},
      {"short luid", [&] { return Array({Blob(id31), Blob(f.uid), Blob(f.host)}); }, "307 \"Argument 1 not Buffer(32).\""},
      {"short ruid", [&] { return Array({Blob(luid), Blob(id31), Blob(f.host)}); }, "307 \"Argument 2 not Buffer(32).\""},
      {"rhid missing", [&] { return Array({Blob(luid), Blob(f.uid)}); }, "307 \"Argument 3 not Buffer.\""},
      {"short rhid", [&] { return Array({Blob(luid), Blob(f.uid), Blob(id31)}); }, "307 \"Argument 3 not Buffer(32).\""},
      {"unknown host", [&] { return Array({Blob(luid), Blob(f.uid), Blob(unknown)}); }, "304 \"Nearby entry not found.\""},
      {"meta of 513", [&] { return Array({Blob(luid), Blob(f.uid), Blob(f.host), Blob(Bytes(513, 1))}); }, "340 \"Argument 4 too big\""},
  };
  for (auto &cs : cases) {
    Bytes r = c.call("nearby.contactRequest", cs.args());
    EXPECT_EQ(at(r, "data.code") + " " + at(r, "data.msg"), cs.error) << cs.what << ": " << diag(r);
  }
  // This runs before the valid request, while a connection waiting at the listener could only have
  // come from one of the refused ones.
  pollfd p{listener, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 300), 0) << "a refused request opens nothing";

  Bytes r = c.call("nearby.contactRequest", Array({Blob(luid), Blob(f.uid), Blob(f.host), Blob(Bytes(512, 2))}));
  ASSERT_EQ(at(r, "data"), "true") << diag(r);
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  int fd = accept(listener, nullptr, nullptr);
  ASSERT_GE(fd, 0);
  Bytes hello(131);
  size_t got = 0;
  pollfd q{fd, POLLIN, 0};
  // TCP may deliver the hello in pieces, so reading goes on until 131 bytes are there, the peer
  // closes or 5 s pass in silence.
  while (got < hello.size() && poll(&q, 1, 5000) == 1) {
    ssize_t n = recv(fd, hello.data() + got, hello.size() - got, 0);
    if (n <= 0) break;
    got += (size_t)n;
  }
  ASSERT_EQ(got, hello.size());
  Bytes expected{'V', '.', 0x13};
  for (const Bytes *part : {&f.uid, &f.host, &luid}) expected.insert(expected.end(), part->begin(), part->end());
  // The compared part is 3 leading bytes and three ids of 32, which makes 99: the uid asked for,
  // its host, then the asking identity. The remaining 32 bytes are only required to be there.
  EXPECT_EQ(hexs(Bytes(hello.begin(), hello.begin() + 99)), hexs(expected));
  close(fd);
  close(listener);
}

/* A listener at the namespace's address that only notes who dials it. */
struct Dialled : peerwire::Listener {
  Dialled() : Listener(kAddress) {}
  std::string transport() const { return std::string("vorn://") + kAddress + ":" + std::to_string(port); }
};

/* Dora is carol's contact, stored with her key and one host reached at its own address. Forged
 * announcements of her host at another address, or of her uid under another key, neither draw the
 * dials meant for her nor let another key answer for her, and what is stored of her stays. */
TEST_F(Forging, AnnouncementsInAContactsNameNeitherRedirectNorRewriteHer) {
  Bytes luid = c.create("carol");
  ASSERT_EQ(luid.size(), 32u);
  peerwire::Identity dora = peerwire::Identity::make("dora"), mallory = peerwire::Identity::make("mallory");
  Bytes host = peerwire::random_bytes(32);
  Dialled hers, forger;
  peerwire::Cbor doc;
  doc.map(4).text("uid").bytes(dora.uid).text("name").text("dora");
  doc.text("signers").array(1).map(1).text("pubkey").bytes(dora.pk);
  doc.text("hosts").array(1).map(2).text("host_id").bytes(host).text("transports").array(1).text(hers.transport());
  ASSERT_EQ(at(c.call("identity.contact.import", Array({Blob(doc.b)})), "data.uid"), h(dora.uid));
  ASSERT_EQ(at(c.call("identity.contact.add", Array({Blob(luid), Blob(dora.uid)})), "data"), "true");
  // The stored identity is kept as text here and compared at the very end, after both forgeries
  // have been listed and used.
  const std::string stored = at(c.call("identity.get", Array({Blob(dora.uid)})), "data");

  Forged redirect;
  // Everything but the address is truly dora's, so the announcement matches what is stored of her
  // and only the place to dial differs.
  redirect.uid = dora.uid, redirect.signer = dora.signer_id, redirect.pubkey = dora.pk, redirect.host = host;
  redirect.transport = forger.transport();
  radio->send(redirect.bytes());
  ASSERT_TRUE(c.lists(dora.uid)) << c.proc.log();
  EXPECT_EQ(at(c.call("connection.connect", Array({Blob(luid), Blob(dora.uid)})), "err"), "<none>");
  EXPECT_TRUE(hers.accept_one(5000).ok()) << "her stored address was not dialled\n" << c.proc.log();
  EXPECT_FALSE(forger.accept_one(300).ok()) << "the forged address was dialled";

  Forged other_key = redirect;
  // The new host id makes this a second entry beside the first, hence the wait for two. It keeps
  // the forger's address from the copy, and naming this host in the contact request sends the dial
  // there.
  other_key.signer = mallory.signer_id, other_key.pubkey = mallory.pk, other_key.host = peerwire::random_bytes(32);
  radio->send(other_key.bytes());
  ASSERT_TRUE(coretest::wait_until([&] { return c.listed().size() == 2; }, 8000, 50)) << c.proc.log();
  Bytes asked = c.call("nearby.contactRequest", Array({Blob(luid), Blob(dora.uid), Blob(other_key.host)}));
  ASSERT_EQ(at(asked, "data"), "true") << diag(asked);
  peerwire::Stream s = forger.accept_one(5000);
  ASSERT_TRUE(s.ok()) << c.proc.log();
  // Mallory's keys under dora's uid: the double answers as her with a key that the core does not
  // hold for her. Any error other than the one expected below would mean that the core had gone
  // past that step.
  peerwire::Identity as_her = mallory;
  as_her.uid = dora.uid;
  /* The core names no key of carol's here: past the DH reply the double would fail on its own. */
  peerwire::Result r =
      peerwire::server_handshake(s, as_her, Bytes(32, 0), peerwire::handshake_message(peerwire::random_bytes(32)));
  EXPECT_EQ(r.error, "dh reply") << "a key never stored for her was let answer for her\n" << c.proc.log();
  EXPECT_EQ(at(c.call("identity.get", Array({Blob(dora.uid)})), "data"), stored);
}

/* Announcements that name a contact at addresses that never answer, sent on and on, each cause no
 * more than a few dials at a time: the pool keeps room, the core's own dial gets out, and a real
 * contact whose every byte takes 100 ms each way gets in within 5 s. */
TEST_F(Forging, ForgedAnnouncementsCauseOnlyAFewDialsAtATime) {
  Bytes carol_pk;
  Bytes luid = c.create("carol", &carol_pk);
  peerwire::Identity dora = peerwire::Identity::make("dora"), erin = peerwire::Identity::make("erin");
  Dialled erins;
  ASSERT_TRUE(c.add_contact(luid, dora.uid, dora.name, dora.pk, peerwire::random_bytes(32), "relay://127.0.0.1:1"));
  ASSERT_TRUE(c.add_contact(luid, erin.uid, erin.name, erin.pk, peerwire::random_bytes(32), erins.transport()));
  Node b;
  ASSERT_TRUE(b.start({"-b", "-l"})) << b.proc.log();
  Bytes bob_pk;
  Bytes bob = b.create("bob", &bob_pk);
  // Bob's stored address for carol is this proxy, so his dial crosses it in both directions and
  // the handshake takes several slow round trips, while the flood keeps arriving at the core
  // without delay.
  coretest::ShapingProxy to_c(c.port, 100);
  /* Carol cannot dial him: only his dial through the slow link can join them. */
  ASSERT_TRUE(c.add_contact(luid, bob, "bob", bob_pk, b.host_id(), "vorn://127.0.0.1:1"));
  ASSERT_TRUE(b.add_contact(bob, luid, "carol", carol_pk, c.host_id(), "vorn://127.0.0.1:" + std::to_string(to_c.port)));

  /* An address on the link that nobody holds: a SYN there is never answered. 120 in 1.3 s, then on. */
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    for (int i = 0; !stop; i++) {
      Forged f;
      f.uid = dora.uid, f.signer = dora.signer_id, f.pubkey = dora.pk;
      // Each announcement has a new host and a new port, so none repeats an earlier one. The ports
      // run from 2000 to 61999 and then start over, which keeps them within the valid range
      // however long the loop runs.
      f.transport = "vorn://10.44.0.77:" + std::to_string(2000 + i % 60000);
      radio->send(f.bytes());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  // Stops and joins the thread on every way out, failed assertions included; destroying a
  // std::thread that was not joined ends the process. It is declared after the thread and the
  // flag, so it is destroyed before them.
  struct Join {
    std::atomic<bool> &stop;
    std::thread &t;
    ~Join() { stop = true, t.join(); }
  } join{stop, flood};
  ASSERT_TRUE(coretest::wait_until([&] { return c.listed().size() >= 60; }, 8000, 50)) << c.listed().size();
  // Counts the pool's entries at a moment when at least 60 forged hosts are listed. No real peer
  // is being dialled yet, so a dial for each announcement would show here as a count far above the
  // limit.
  int held = 0;
  Bytes pool = c.call("connection.pool");
  while (at(pool, "data." + std::to_string(held)) != "<none>") held++;
  EXPECT_LE(held, NEARBY_DIALS_MAX) << diag(pool).substr(0, 300);
  EXPECT_EQ(at(c.call("connection.connect", Array({Blob(luid), Blob(erin.uid)})), "err"), "<none>");
  EXPECT_TRUE(erins.accept_one(5000).ok()) << "the core's own dial did not get out\n" << c.proc.log();

  /* Bob asks again each second, as a peer whose attempt was cut short would. */
  auto started = Clock::now(), asked = started - std::chrono::seconds(1);
  EXPECT_TRUE(coretest::wait_until(
      [&] {
        if (Clock::now() - asked >= std::chrono::seconds(1))
          asked = Clock::now(), b.call("connection.connect", Array({Blob(bob), Blob(luid)}));
        Bytes list = b.call("connection.list");
        return at(list, "data.0.ruid") == h(luid) && at(list, "data.0.protocolState") == "\"vorn_running\"";
      },
      5000, 25))
      << "a real contact was locked out\n" << b.proc.log() << "\n----\n" << c.proc.log();
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
}

TEST_F(Forging, NonAdminAppsAreRefusedEveryNearbyOp) {
  appclient::Conn app = appclient::Conn::unix_path(c.sock);
  ASSERT_TRUE(app.login("plain", false));
  uint64_t id = 500;
  for (const char *op : {"nearby.list", "nearby.clear", "nearby.announce", "nearby.contactRequest"}) {
    // The arguments are left empty even for the contact request, which would need three. The
    // expected 403 therefore also shows that the permission is checked before the arguments.
    auto r = app.call(op, id++, 10000, Array({}));
    ASSERT_TRUE(r) << op;
    EXPECT_EQ(at(*r, "data.code") + " " + at(*r, "data.msg"), "403 \"Admin permission required\"") << op;
  }
}

TEST_F(Forging, ACoreToldToKeepSilentSendsNoDatagramOnAnyPath) {
  Bytes uid = c.create("quiet");
  ASSERT_EQ(uid.size(), 32u);
  EXPECT_EQ(at(c.call("nearby.announce"), "data"), "true");
  EXPECT_EQ(at(c.call("identity.signer.create", Array({Blob(uid)})), "err"), "<none>");
  EXPECT_EQ(at(c.call("identity.signer.add", Array({Blob(uid), Blob(peerwire::random_bytes(32))})), "data.added"), "true");
  // Returns what has queued since before the core started, so the ops above are covered as well as
  // the wait itself.
  auto heard = radio->drain(6000);  // past one timer period
  // The message is evaluated only when the check fails, so heard[0] is not touched while the
  // vector is empty.
  EXPECT_TRUE(heard.empty()) << diag(body_of(heard[0]));
}

TEST(NearbyNet, ElevenIdentitiesAreAnnouncedOnlyAsTheyAreMade) {
  NEED_NAMESPACE();
  Radio radio;
  Node a;
  ASSERT_TRUE(a.start({"-l"})) << a.proc.log();
  std::set<std::string> made;
  for (int i = 0; i < 11; i++) made.insert(h(a.create("id" + std::to_string(i))));
  std::set<std::string> heard;
  for (auto &d : radio.drain(1500)) heard.insert(at(body_of(d), "uid"));
  // Equal sets mean that each of the eleven was announced and that no other uid was heard. Repeats
  // do not matter, as a set keeps one of each.
  EXPECT_EQ(heard, made);
  EXPECT_EQ(at(a.call("nearby.announce"), "data"), "true");
  // The earlier datagrams were taken out by the first drain, so anything heard now comes from the
  // op or the timer. With eleven identities held, the op still answers true but neither of them
  // may send.
  auto later = radio.drain(6000);
  EXPECT_TRUE(later.empty()) << later.size() << " datagrams after the eleventh identity";
}

}  // namespace

}  // namespace nearby_net_test
