/* Cores with -b -l on 127.0.0.1 and the relay double: one core reached by another through the relay,
 * the "relay." operations and what survives a restart, and which identities register. */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "core/connection.h"
#include "core/tests/ops_helpers.h"
#include "core/tests/support/loopback.h"
#include "core/tests/support/relay_double.h"

namespace relay_net_test {

namespace {

using namespace opstest;
using coretest::RelayDouble;
using cbordiag::raw_value;

std::string h(const Bytes &b) { return "h'" + hexs(b) + "'"; }

/* The "relay.list" map of the entry serving uid at host, or "<none>". */
std::string relay_entry_of(Conn &admin, const std::string &host, const Bytes &uid) {
  Bytes l = call(admin, "relay.list");
  for (int i = 0;; i++) {
    std::string p = "data." + std::to_string(i);
    if (at(l, p) == "<none>") return "<none>";
    if (at(l, p + ".host") == "\"" + host + "\"" && at(l, p + ".uid") == h(uid)) return at(l, p);
  }
}
/* host and uid of every entry, in list order: what the list is, whatever its states. */
std::vector<std::string> relay_hosts(Conn &admin) {
  Bytes l = call(admin, "relay.list");
  std::vector<std::string> out;
  for (int i = 0; at(l, "data." + std::to_string(i)) != "<none>"; i++)
    out.push_back(at(l, "data." + std::to_string(i) + ".host") + " " + at(l, "data." + std::to_string(i) + ".uid"));
  return out;
}
/* The settings file once a save has written it (the reply of an op goes out before its save). */
Bytes saved_settings(const std::string &path) {
  std::string text;
  coretest::wait_until([&] {
    text = coretest::read_file(path);
    return !text.empty();
  }, 5000);
  return Bytes(text.begin(), text.end());
}
int relay_entries(Conn &admin) {
  Bytes l = call(admin, "relay.list");
  int n = 0;
  while (at(l, "data." + std::to_string(n)) != "<none>") n++;
  return n;
}
std::string connected_entry(const std::string &host, const Bytes &uid) {
  return "{_ \"host\":\"" + host + "\",\"connected\":true,\"state\":\"connected\",\"uid\":" + h(uid) + "}";
}
int registrations_of(RelayDouble &relay, const Bytes &uid) {
  int n = 0;
  for (auto &r : relay.registrations()) n += r.uid == uid;
  return n;
}
/* "relay" of the only running connection, or what the list holds instead. */
std::string relayed(Conn &admin) {
  Bytes l = call(admin, "connection.list");
  if (at(l, "data.1") != "<none>") return "several: " + diag(l);
  return at(l, "data.0.relay");
}

TEST(RelayNet, ACoreKnownOnlyByItsRelayIsReached) {
  RelayDouble relay;
  ASSERT_NE(relay.port, 0);
  OpsCore a, b;
  Conn aa = a.app("admin", true), ba = b.app("admin", true);
  Bytes alice = create_identity(aa, "alice"), bob = create_identity(ba, "bob");
  Bytes hid = bytes_at(call(aa, "host.get"), "data.hid");
  ASSERT_EQ(hid.size(), 32u);

  EXPECT_EQ(at(call(aa, "relay.add", Array({Text(relay.address())})), "data"), "true");
  EXPECT_TRUE(coretest::wait_until([&] { return relay_entry_of(aa, relay.address(), alice) == connected_entry(relay.address(), alice); }, 5000))
      << relay_entry_of(aa, relay.address(), alice) << a.proc.log();
  auto regs = relay.registrations();
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_EQ(regs[0].hello.size(), 67u);
  EXPECT_EQ(regs[0].uid, alice);
  EXPECT_EQ(regs[0].hid, hid);

  Bytes exported = call(aa, "identity.export", Array({Blob(alice)}));
  EXPECT_NE(diag(exported).find("\"relay://" + relay.address() + "\""), std::string::npos) << diag(exported);
  Bytes doc = raw_value(exported, "data");
  ASSERT_FALSE(doc.empty()) << diag(exported);
  EXPECT_EQ(at(call(ba, "identity.contact.import", Array({Blob(doc)})), "data.uid"), h(alice));
  EXPECT_EQ(at(call(ba, "identity.contact.add", Array({Blob(bob), Blob(alice)})), "data"), "true");
  Bytes bob_doc = raw_value(call(ba, "identity.export", Array({Blob(bob)})), "data");
  EXPECT_EQ(at(call(aa, "identity.contact.import", Array({Blob(bob_doc)})), "data.uid"), h(bob));

  Bytes r = call(ba, "connection.connect", Array({Blob(bob), Blob(alice)}));
  EXPECT_EQ(at(r, "data.attempts"), "1") << diag(r);
  EXPECT_TRUE(coretest::wait_until([&] { return relayed(aa) == "true" && relayed(ba) == "true"; }, 5000))
      << relayed(aa) << " / " << relayed(ba) << "\n" << a.proc.log() << b.proc.log();
  EXPECT_EQ(relay.sessions(), 1) << "one session, paired by alice's id";
  auto started = Clock::now();

  /* The control connection drops: a new id, and the relayed connection carries on. */
  relay.drop_controls();
  EXPECT_TRUE(coretest::wait_until([&] { return registrations_of(relay, alice) == 2 && relay.controls_of(alice) == 1; }, 20000))
      << a.proc.log();
  auto regs2 = relay.registrations();
  EXPECT_NE(regs2.back().id, regs[0].id);

  /* The link lives on: moved to a direct path, which let the relay session go, with no new one. */
  EXPECT_TRUE(coretest::wait_until([&] { return relayed(aa) == "false" && relayed(ba) == "false"; },
                                   (int)std::chrono::duration_cast<std::chrono::milliseconds>(
                                       started + std::chrono::seconds(60) - Clock::now()).count(), 200))
      << relayed(aa) << " / " << relayed(ba) << "\n" << a.proc.log() << b.proc.log();
  EXPECT_EQ(relay.sessions(), 1);
}

/* Peers that reach the core through its relay with a contact request's hello and then stall:
 * each makes the core open a session, and the sessions in their handshake never hold more than the
 * pool leaves them, however many peers wait. */
TEST(RelayNet, StalledPeersAtTheRelayHoldNoMoreSessionsThanThePoolAllows) {
  RelayDouble relay;
  ASSERT_NE(relay.port, 0);
  OpsCore a;
  Conn aa = a.app("admin", true);
  Bytes alice = create_identity(aa, "alice");
  Bytes hid = bytes_at(call(aa, "host.get"), "data.hid");
  ASSERT_EQ(hid.size(), 32u);
  EXPECT_EQ(at(call(aa, "relay.add", Array({Text(relay.address())})), "data"), "true");
  ASSERT_TRUE(coretest::wait_until([&] { return relay_entry_of(aa, relay.address(), alice) == connected_entry(relay.address(), alice); }, 5000))
      << a.proc.log();

  std::vector<int> peers;
  int most = 0;
  auto sample = [&] { most = std::max(most, relay.open_sessions()); };
  for (int i = 0; i < 150; i++) {
    int fd = coretest::connect_loopback(relay.port);
    ASSERT_GE(fd, 0);
    peers.push_back(fd);
    Bytes hello{'V', '.', 0x13};
    hello.insert(hello.end(), alice.begin(), alice.end());
    hello.insert(hello.end(), hid.begin(), hid.end());
    for (int k = 0; k < 64; k++) hello.push_back((uint8_t)(i * 7 + k)); /* a stranger's uid and signer */
    ASSERT_EQ(send(fd, hello.data(), hello.size(), MSG_NOSIGNAL), (ssize_t)hello.size());
    sample();
  }
  /* Looked at until the core has served one more than the pool leaves strangers (closing stalled
   * ones to make room), however long a loaded machine takes: a fixed look of 3 s ended before the
   * first session on a loaded machine. A core that let strangers past their share holds it too. */
  EXPECT_TRUE(coretest::wait_until(
      [&] {
        sample();
        return relay.sessions() > VORN_POOL_SIZE - VORN_POOL_OWN_DIALS;
      },
      60000, 20))
      << "the core served " << relay.sessions() << " of the waiting peers, the relay refused "
      << relay.sessions_refused() << "\n"
      << a.proc.log();
  sample();
  for (int fd : peers) close(fd);
  EXPECT_LE(most, VORN_POOL_SIZE - VORN_POOL_OWN_DIALS) << a.proc.log();
}

TEST(RelayNet, OperationsRefuseBadAddressesAndSaveEachServerOnce) {
  RelayDouble relay;
  OpsCore core;
  Conn admin = core.app("admin", true), user = core.app("user", false);
  Bytes a = create_identity(admin, "a"), b = create_identity(admin, "b");
  const std::string fallback = "127.0.0.1:40000"; /* the built-in default, refused on loopback */
  EXPECT_EQ(relay_entries(admin), 2) << "the default serves each identity";
  EXPECT_EQ(at(call(admin, "relay.add", Array({Text(relay.address())})), "data"), "true");
  EXPECT_EQ(relay_entries(admin), 4);
  std::vector<std::string> listed = relay_hosts(admin);

  const std::string expecting = "306 \"Could not add relay. Expecting string parameter host: 192.0.2.1:40000.\"";
  const std::string expecting_remove = "306 \"Could not remove relay. Expecting string parameter host: 192.0.2.1:40000.\"";
  struct Case {
    const char *op;
    std::function<cbor_item_t *()> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"relay.add", [] { return Array({}); }, "306 \"Could not add relay. Missing parameter 0.\""},
      {"relay.add", [] { return Array({Uint(40000)}); }, expecting},
      {"relay.add", [] { return Array({Text(std::string(256, '1'))}); }, "306 \"Could not read relay address string.\""},
      {"relay.add", [] { return Array({Text("relay.example:40000")}); }, expecting},
      {"relay.add", [] { return Array({Text("192.0.2.1")}); }, expecting},
      {"relay.add", [] { return Array({Text("192.0.2.1:0")}); }, expecting},
      {"relay.remove", [] { return Array({}); }, "306 \"Could not remove relay. Missing parameter 0.\""},
      {"relay.remove", [] { return Array({Blob(Bytes(4, 1))}); }, expecting_remove},
      {"relay.remove", [] { return Array({Text(std::string(300, '1'))}); }, "306 \"Could not read relay address string.\""},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(error_of(call(admin, c.op, c.args())), c.error) << c.op;
    EXPECT_EQ(relay_hosts(admin), listed) << c.op << ": nothing changed";
  }
  for (const char *op : {"relay.list", "relay.add", "relay.remove"})
    EXPECT_EQ(error_of(call(user, op, Array({Text(relay.address())}))), "403 \"Admin permission required\"") << op;
  EXPECT_EQ(relay_hosts(admin), listed);

  /* An unknown server: false, and the settings are written all the same. */
  std::string conf = core.dir.file("vorn.conf");
  ASSERT_EQ(unlink(conf.c_str()), 0);
  EXPECT_EQ(at(call(admin, "relay.remove", Array({Text("192.0.2.7:1")})), "data"), "false");
  Bytes saved = saved_settings(conf);
  EXPECT_EQ(at(saved, "relay"), "[_ \"" + fallback + "\",\"" + relay.address() + "\"]") << diag(saved);

  /* A restart rebuilds one entry per server and identity from the file. */
  core.restart();
  Conn again = core.app("admin", true);
  EXPECT_EQ(relay_entries(again), 4) << diag(call(again, "relay.list"));
  for (const Bytes *uid : {&a, &b})
    EXPECT_TRUE(coretest::wait_until([&] { return relay_entry_of(again, relay.address(), *uid) == connected_entry(relay.address(), *uid); }, 5000))
        << relay_entry_of(again, relay.address(), *uid);

  ASSERT_EQ(unlink(conf.c_str()), 0);
  EXPECT_EQ(at(call(again, "relay.remove", Array({Text(relay.address())})), "data"), "true");
  EXPECT_EQ(relay_entries(again), 2);
  EXPECT_TRUE(coretest::wait_until([&] { return relay.controls() == 0; }, 5000));
  Bytes after = saved_settings(conf);
  EXPECT_EQ(at(after, "relay"), "[_ \"" + fallback + "\"]") << diag(after);
}

TEST(RelayNet, ThreeIdentitiesRegisterAndOnlyTheChangedOneRestarts) {
  RelayDouble relay;
  OpsCore core;
  Conn admin = core.app("admin", true);
  /* Added before any identity: it is the server each new identity then uses, instead of the default. */
  EXPECT_EQ(at(call(admin, "relay.add", Array({Text(relay.address())})), "data"), "true");
  std::vector<Bytes> ids;
  for (int i = 0; i < 4; i++) ids.push_back(create_identity(admin, "id" + std::to_string(i)));
  EXPECT_TRUE(coretest::wait_until([&] {
    return registrations_of(relay, ids[0]) == 1 && registrations_of(relay, ids[1]) == 1 && registrations_of(relay, ids[2]) == 1;
  }, 5000)) << core.proc.log();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(registrations_of(relay, ids[3]), 0) << "a fourth local identity does not register";
  EXPECT_EQ(relay_entries(admin), 3);

  Bytes r = call(admin, "identity.signer.create", Array({Blob(ids[0])}));
  ASSERT_EQ(at(r, "err"), "<none>") << diag(r);
  EXPECT_TRUE(coretest::wait_until([&] { return registrations_of(relay, ids[0]) == 2 && relay.controls_of(ids[0]) == 1; }, 5000));
  for (int i : {1, 2}) {
    EXPECT_EQ(registrations_of(relay, ids[i]), 1) << i << " keeps its registration";
    EXPECT_EQ(relay.controls_of(ids[i]), 1) << i;
  }

  r = call(admin, "identity.remove", Array({Blob(ids[2])}));
  EXPECT_EQ(at(r, "data"), "true") << diag(r);
  EXPECT_TRUE(coretest::wait_until([&] { return relay.controls_of(ids[2]) == 0; }, 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(relay.controls_of(ids[2]), 0) << "a removed identity does not come back";
  EXPECT_EQ(registrations_of(relay, ids[2]), 1);
}

}  // namespace

}  // namespace relay_net_test
