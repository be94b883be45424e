/* A core's DHT node, each test in a private network namespace: the admin ops and their argument
 * errors, a taken port, the node id, the query table against an independent client, replies
 * nobody asked for, where a search goes first, and twelve cores turning ready together. */
#include <gtest/gtest.h>

#include <thread>

#include "core/tests/dht_helpers.h"

namespace dht_core_test {

namespace {

using namespace dhttest;

// Starts real cores as child processes inside the namespace, drives them through admin calls on
// their Unix sockets and compares the answers as CBOR diagnostic text. Where the wire itself
// matters, a KrpcClient child talks to the UDP port and prints key=value lines, which the tests
// read back or judge by its exit status. DHT state lags behind the calls that cause it, so a test
// polls the status or waits for a log line before it asserts. A search or an announce is refused
// until the state is "ready", so the search test bootstraps and waits first.
std::string port_text(uint16_t p) { return std::to_string(p); }

TEST_F(DhtTest, OpsWithoutADhtAndTheirArgumentErrors) {
  // Port 0 leaves out -d, so this core runs with no DHT at all until a dht.bootstrap call starts
  // one below.
  DhtCore core;
  ASSERT_TRUE(core.start(0));
  Conn admin = core.app();
  Conn plain = core.app("plain", false);

  EXPECT_EQ(status_of(admin), "\"uninit\" 0 0 0");
  EXPECT_EQ(error_of(call(admin, "dht.search", Array({Blob(Bytes(32, 7))}))), "500 \"DHT not initialized.\"");
  EXPECT_EQ(error_of(call(admin, "dht.announce")), "500 \"DHT not initialized.\"");
  // The list is the one op here that treats a missing DHT as an empty store instead of an error.
  EXPECT_EQ(at(call(admin, "dht.mutable.list"), "data"), "{_ \"count\":0,\"items\":[_ ]}");
  // The permission check comes before any look at the DHT or the arguments: without it these calls
  // would show 500, 307 or an empty list, as they do for the admin.
  for (const char *op : {"dht.bootstrap", "dht.status", "dht.announce", "dht.search", "dht.mutable.list"})
    EXPECT_EQ(error_of(call(plain, op)), "403 \"Admin permission required\"") << op;

  struct Case {
    const char *what;
    cbor_item_t *args;
    const char *error;
  } cases[] = {
      {"no args", Array({}), "307 \"Argument 0 (host) must be string.\""},
      {"host as bytes", Array({Blob({'1', '0'}), Uint(17001)}), "307 \"Argument 0 (host) must be string.\""},
      {"host of 256 characters", Array({Text(std::string(256, 'h')), Uint(17001)}),
       "307 \"Failed to read host string.\""},
      {"no port", Array({Text(netns_address())}), "307 \"Argument 1 (port) must be int.\""},
      {"port as text", Array({Text(netns_address()), Text("17001")}), "307 \"Argument 1 (port) must be int.\""},
      {"port beyond 64 bits signed", Array({Text(netns_address()), Uint(UINT64_MAX)}), "307 \"Failed to read port.\""},
      {"port 0", Array({Text(netns_address()), Uint(0)}), "307 \"Invalid port number.\""},
      {"port 70000", Array({Text(netns_address()), Uint(70000)}), "307 \"Invalid port number.\""},
      {"negative port", Array({Text(netns_address()), Neg(4)}), "307 \"Invalid port number.\""},
  };
  // Each row fails at its own stage: type, then reading the value, then range. UINT64_MAX is an
  // integer but does not fit a signed 64-bit one, so it fails at reading. 70000 reads well and
  // must fail the range check, since cut to 16 bits it would pass as port 4464.
  for (auto &c : cases) EXPECT_EQ(error_of(call(admin, "dht.bootstrap", c.args)), c.error) << c.what;
  // None of those started a DHT.
  EXPECT_EQ(status_of(admin), "\"uninit\" 0 0 0");

  // An unresolvable host still starts the DHT and answers false.
  Bytes r = bootstrap(admin, "no such host.invalid", 17001);
  EXPECT_EQ(at(r, "data"), "{_ \"success\":false}") << diag(r);
  EXPECT_EQ(status_of(admin), "\"bootstrapping\" 0 0 0");
  EXPECT_TRUE(core.proc.wait_log("Failed to resolve bootstrap host no such host.invalid"));
  // A reachable address: the ping goes out; nobody answers it.
  EXPECT_EQ(at(bootstrap(admin, netns_address(), 17001), "data"), "{_ \"success\":true}");
  // success:true says only that the ping was sent. Without an answer the node has no peers and
  // stays in bootstrapping.
  EXPECT_EQ(at(call(admin, "dht.status"), "data.state"), "\"bootstrapping\"");

  // Both search arguments are wrong, yet the answer is 500: readiness is checked before the
  // arguments. ASearchAsksTheNearestNodeFirstThenTheNodeItNames sends the same kinds of mistakes
  // to a ready node and gets 307.
  EXPECT_EQ(error_of(call(admin, "dht.search", Array({Blob(Bytes(16, 7))}))), "500 \"DHT not ready.\"");
  EXPECT_EQ(error_of(call(admin, "dht.search", Array({Text("x")}))), "500 \"DHT not ready.\"");
  EXPECT_EQ(error_of(call(admin, "dht.announce")), "500 \"DHT not ready.\"");
}

TEST_F(DhtTest, ASecondCoreOnATakenPortRunsWithoutDht) {
  DhtCore first, second;
  ASSERT_TRUE(first.start(17011));
  // Given as an extra option, so the helper does not wait for a start line that never comes.
  second.extra = {"-d", "17011"};
  ASSERT_TRUE(second.launch());
  // With dht_port left at 0, launch returns without waiting for the DHT, so the failure line must
  // be awaited before the status is asked.
  ASSERT_TRUE(second.proc.wait_log("Failed to initialize DHT on port 17011")) << second.proc.log();
  EXPECT_NE(second.proc.log().find("Failed to bind DHT socket: Address already in use"), std::string::npos)
      << second.proc.log();
  Conn admin = second.app();
  EXPECT_EQ(status_of(admin), "\"uninit\" 0 0 0");
  // The first keeps its port and its datagrams.
  std::string out = run_client({"ping", netns_address(), "17011"});
  EXPECT_EQ(first.proc.alive(), true);
  EXPECT_EQ(out.find("FAIL"), std::string::npos) << out;
}

TEST_F(DhtTest, TheBootstrapOptionPingsItsNodeAtStart) {
  DhtCore first, second, lost;
  ASSERT_TRUE(first.start(17061));
  ASSERT_TRUE(second.start(17062, {"-B", netns_address() + ":17061"}));
  EXPECT_TRUE(second.proc.wait_log("DHT bootstrap initiated from 10.77.0.1:17061")) << second.proc.log();
  Conn admin = second.app();
  // The one good node is the first core, learnt from its reply to the option's ping. One is not
  // enough to be ready, which the next check pins down.
  EXPECT_TRUE(coretest::wait_until([&] { return good_nodes(admin) == 1; }, 10000, 200)) << status_of(admin);
  EXPECT_EQ(at(call(admin, "dht.status"), "data.state"), "\"bootstrapping\"");

  // A bootstrap host that does not resolve is only logged: the DHT still initializes, so start
  // returns true.
  ASSERT_TRUE(lost.start(17063, {"-B", "no-such-host.invalid:17061"}));
  EXPECT_TRUE(lost.proc.wait_log("Failed to bootstrap DHT from no-such-host.invalid:17061")) << lost.proc.log();
  EXPECT_NE(lost.proc.log().find("Failed to resolve bootstrap host no-such-host.invalid"), std::string::npos);
}

/* A loopback bootstrap node is pinged but its answers are dropped like every loopback sender's: the
 * core says so once at start, and only then. */
TEST_F(DhtTest, ALoopbackBootstrapIsNamedOnceAtStart) {
  const std::string warning = "is a loopback address, whose answers the DHT drops";
  // A live node listens on the port that all the cases name, so they differ only in the address
  // used to reach it.
  DhtCore node;
  ASSERT_TRUE(node.start(17071));
  struct Case {
    const char *name;
    std::string bootstrap;
    bool warned;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1:17071", true},
      {"localhost", "localhost:17071", true},
      {"127.9.9.9", "127.9.9.9:17071", true},
      {"the namespace's address", netns_address() + ":17071", false},
  };
  // Each case starts its own core on a fresh port, 17072 to 17075.
  uint16_t port = 17072;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    DhtCore core;
    ASSERT_TRUE(core.start(port++, {"-B", c.bootstrap}));
    ASSERT_TRUE(core.proc.wait_log("DHT bootstrap initiated from " + c.bootstrap)) << core.proc.log();
    Conn admin = core.app();
    // The log is copied once, after the initiation line and the login, and all checks of the case
    // read that copy.
    std::string log = core.proc.log();
    size_t where = log.find(warning);
    EXPECT_EQ(where != std::string::npos, c.warned) << log;
    // The case with the namespace's address ends here; the checks below are for the three loopback
    // names.
    if (where == std::string::npos) continue;
    // Searching on from one past the first hit finds a second warning if there is one.
    EXPECT_EQ(log.find(warning, where + 1), std::string::npos) << "named once\n" << log;
    EXPECT_NE(log.find("until VORN_DEFAULT_DHT_BOOTSTRAP (or -B) names a reachable node"), std::string::npos) << log;
    EXPECT_EQ(at(call(admin, "dht.status"), "data.state"), "\"bootstrapping\"");
  }
}

TEST_F(DhtTest, TheNodeIdIsTheFirstLocalIdentityElseRandom) {
  DhtCore core;
  ASSERT_TRUE(core.start(17021));
  // Asks the node for its id over the wire, since dht.status is not used to show it. An answer
  // without an id gives "", which the size checks then catch.
  auto node_id = [] {
    KrpcClient c({"ping", netns_address(), "17021"});
    EXPECT_EQ(c.finish(), 0) << c.text;
    auto ids = c.values("id");
    return ids.empty() ? std::string() : ids[0];
  };
  std::string random1 = node_id();
  ASSERT_EQ(random1.size(), 64u);
  // restart kills the core and launches it again with the same directory and options, so an id
  // kept on disk would come back unchanged.
  ASSERT_TRUE(core.restart());
  std::string random2 = node_id();
  EXPECT_EQ(random2.size(), 64u);
  EXPECT_NE(random1, random2);

  Bytes uid;
  {
    // The inner scope ends the admin connection before the core is killed by the next restart.
    Conn admin = core.app();
    uid = create_identity(admin, "alice");
  }
  ASSERT_TRUE(core.restart());
  // The identity was made while the DHT was already running, so its uid is looked for as node id
  // only after a restart. This also shows that the identity survived the kill.
  EXPECT_EQ(node_id(), hexs(uid));
}

TEST_F(DhtTest, AnIndependentClientMeetsTheQueryTable) {
  DhtCore node, peers[2];
  ASSERT_TRUE(node.start(17031));
  ASSERT_TRUE(peers[0].start(17032));
  ASSERT_TRUE(peers[1].start(17033));
  Conn admin = node.app();
  for (uint16_t p : {17032, 17033}) EXPECT_EQ(at(bootstrap(admin, netns_address(), p), "data"), "{_ \"success\":true}");
  // The client is told both peer ports, so the node must hold both as good before the client
  // starts to ask.
  ASSERT_TRUE(coretest::wait_until([&] { return good_nodes(admin) >= 2; }, 10000, 200)) << status_of(admin);

  KrpcClient client({"wire", netns_address(), "17031", "17032,17033"});
  EXPECT_EQ(client.finish(), 0) << client.text;
  auto puts = client.values("put");
  ASSERT_EQ(puts.size(), 1u) << client.text;
  // The put line begins with the target as 64 hex digits, which is 32 bytes; what follows them is
  // cut off.
  std::string target = puts[0].substr(0, 64);

  Bytes list = call(admin, "dht.mutable.list");
  EXPECT_EQ(at(list, "data.count"), "1") << diag(list);
  EXPECT_EQ(at(list, "data.items.0.target"), "h'" + target + "'");
  EXPECT_EQ(at(list, "data.items.0.seq"), "6");
  EXPECT_EQ(at(list, "data.items.0.blobLen"), "6");
  // The time is in Unix seconds; a minute either way leaves room for a slow machine.
  long stored = std::stol(at(list, "data.items.0.time"));
  EXPECT_LE(std::labs(stored - (long)time(nullptr)), 60) << diag(list);
}

TEST_F(DhtTest, ThreeHundredPutsListAsThreeHundredItems) {
  DhtCore node;
  ASSERT_TRUE(node.start(17041));
  std::string out = run_client({"puts", netns_address(), "17041", "300"});
  EXPECT_NE(out.find("acked=300"), std::string::npos) << out;
  Conn admin = node.app();
  Bytes list = call(admin, "dht.mutable.list");
  ASSERT_EQ(at(list, "data.count"), "300") << error_of(list);
  // Index 299 is the last of 300 and index 300 must be absent, so the array is as long as the
  // count claims.
  EXPECT_EQ(bytes_at(list, "data.items.299.target").size(), 32u);
  EXPECT_EQ(at(list, "data.items.300"), "<none>");
}

TEST_F(DhtTest, ASearchAsksTheNearestNodeFirstThenTheNodeItNames) {
  DhtCore node;
  ASSERT_TRUE(node.start(17051));
  KrpcClient nodes({"nodes", netns_address(), "5", "40"});
  // values() looks only at text already read, so the ready line has to arrive before the ports and
  // the target are taken from it.
  ASSERT_TRUE(nodes.wait_line("ready")) << nodes.text;
  Conn admin = node.app();
  for (const auto &p : nodes.values("node"))
    EXPECT_EQ(at(bootstrap(admin, netns_address(), std::stoul(p)), "data"), "{_ \"success\":true}");
  // Until the state is ready, dht.search would answer 500 and neither the argument errors nor the
  // search below could be seen.
  ASSERT_TRUE(coretest::wait_until([&] { return is_ready(admin); }, 15000, 200)) << status_of(admin);

  auto target = nodes.values("target");
  ASSERT_EQ(target.size(), 1u);
  // hex_bytes reads the diagnostic form, so the bare hex digits are wrapped in h'...' first.
  Bytes id = hex_bytes("h'" + target[0] + "'");
  EXPECT_EQ(error_of(call(admin, "dht.search", Array({Blob(Bytes(16, 1))}))),
            "307 \"Argument 0 (signerId) must be Buffer(32).\"");
  EXPECT_EQ(error_of(call(admin, "dht.search", Array({Text("x")}))),
            "307 \"Argument 0 (signerId) must be Buffer.\"");
  Bytes r = call(admin, "dht.search", Array({Blob(id)}));
  EXPECT_EQ(at(r, "data"), "{_ \"success\":true}") << diag(r);
  // success:true says nothing about which node was asked first. The client plays the nodes, and
  // its exit status carries that verdict.
  EXPECT_EQ(nodes.finish(), 0) << nodes.text;
}

/* Replies count only as answers to the core's own queries, from where they went: four replies
 * nobody asked for, a node list in one of them, and a reply to the bootstrap ping from another
 * port teach nothing; the pinged node's own reply makes it the one good node. */
TEST_F(DhtTest, OnlyTheReplyToItsOwnPingFromThePingedNodeCounts) {
  DhtCore node;
  ASSERT_TRUE(node.start(17061));
  Conn admin = node.app();
  KrpcClient client({"unsolicited", netns_address(), "17061"});
  // wait_line needs the whole line, and the port in this one is not known beforehand, so the loop
  // reads on until a value shows up. End of output or ten silent seconds end it, and the assertion
  // below then fails.
  while (client.values("pinged").empty() && client.fill(10000)) {
  }
  ASSERT_EQ(client.values("pinged").size(), 1u) << client.text;
  EXPECT_EQ(at(bootstrap(admin, netns_address(), std::stoul(client.values("pinged")[0])), "data"),
            "{_ \"success\":true}");
  ASSERT_TRUE(client.wait_line("answered")) << client.text;
  EXPECT_EQ(client.finish(), 0) << client.text;
  ASSERT_TRUE(coretest::wait_until([&] { return good_nodes(admin) >= 1; }, 10000, 100)) << status_of(admin);
  /* The counts are taken once a second: two more runs see whatever else was learnt. */
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  // The match is exact: a node learnt from the unrequested replies would raise one of the three
  // counts.
  EXPECT_EQ(status_of(admin), "\"bootstrapping\" 1 0 0") << node.proc.log();
}

TEST_F(DhtTest, TwelveCoresTurnReadyWithinFifteenSeconds) {
  constexpr int kCores = 12;
  constexpr uint16_t kBase = 17100;
  DhtCore cores[kCores];
  // All cores listen before the first bootstrap, so no ping goes to a port that is not open yet.
  for (int i = 0; i < kCores; i++) ASSERT_TRUE(cores[i].start(kBase + i));
  std::vector<Conn> admins;
  for (auto &c : cores) admins.push_back(c.app());

  auto start = Clock::now();
  // Each core pings the next five round the ring. Core 10, for example, pings 11, 0, 1, 2 and 3,
  // on ports 17111 and 17100 to 17103, so each core is also pinged by five others.
  for (int i = 0; i < kCores; i++)
    for (int k = 1; k <= 5; k++) {
      Bytes r = bootstrap(admins[i], netns_address(), kBase + (i + k) % kCores);
      EXPECT_EQ(at(r, "data"), "{_ \"success\":true}") << diag(r);
    }
  // Ready alone is not enough: each core must also count four good nodes. The check stops at the
  // first core that falls short.
  bool all = coretest::wait_until(
      [&] {
        for (auto &a : admins)
          if (!is_ready(a) || good_nodes(a) < 4) return false;
        return true;
      },
      15000, 250);
  // The clock started before the 60 bootstrap calls, so this limit is tighter than that of
  // wait_until, which counts from its own start.
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  std::string report;
  for (int i = 0; i < kCores; i++) report += port_text(kBase + i) + ": " + status_of(admins[i]) + "\n";
  EXPECT_TRUE(all) << report;
  EXPECT_LE(took, 15000) << report;
}

}  // namespace

}  // namespace dht_core_test
