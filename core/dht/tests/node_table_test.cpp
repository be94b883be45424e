/* The routing table: node quality, learning at each level, the split of the first bucket, unusable
 * and blocklisted addresses, refresh ages, the neighbourhood probe and the nodes replies name. */
#include <algorithm>

#include "core/dht/dht_internal.h"
#include "core/dht/tests/support/engine_harness.h"

namespace dhttest {
namespace node_table_test {

namespace {

// Tests the routing table from two sides: by calling its learn, expire, refresh and probe
// functions directly, and by feeding the engine messages as if nodes had sent them. The outcome is
// read from node and bucket fields, from the good and dubious counts, and from the packets
// captured. The helpers reach into the engine's global state, so a test can set ages, counters and
// capacities by hand instead of waiting for them. Case tables call start(own) for each row, and
// node pointers are looked up again after it. Hand-set ages count back from dht_g.now, which
// set_now keeps equal to the test clock.
class NodeTable : public EngineTest {
 protected:
  // Null means the id is not in the table, which many tests use as their check for removal.
  dht_node *node(const Id &id, int family = AF_INET) { return table_find_node(family, (const uint8_t *)id.data()); }
  /* Moves the engine's clock without running its timers. */
  void set_now(time_t t) { world().clock = dht_g.now = t; }
  // The level says how the node was heard of: 0 when another node named it, 1 when it sent us a
  // query, 2 when it replied to us.
  dht_node *learn(const Id &id, const sockaddr_in &a, int level) {
    return table_learn_node((const uint8_t *)id.data(), (const sockaddr *)&a, sizeof a, level);
  }
  // Returns the engine's own buckets in list order, lowest range first, not copies, so tests may
  // change their fields. Index 0 is the IPv4 table.
  std::vector<dht_bucket *> buckets(int fi = 0) {
    std::vector<dht_bucket *> out;
    for (dht_bucket *b = dht_g.tables[fi]; b; b = b->next) out.push_back(b);
    return out;
  }
};

// The rows sit on both sides of each limit. A good node has fewer than 3 unanswered queries, a
// reply at most 7200 s old and a message at most 900 s old. Bad takes 3 unanswered and a last ping
// over 15 s ago; dead takes 4 unanswered whatever the ping's age. So four unanswered with a ping
// just now is dead but not yet bad: a newcomer does not replace it, but expiry removes it.
TEST_F(NodeTable, QualityFollowsUnansweredQueriesAndTheAgesOfReplyAndMessage) {
  struct Case {
    const char *what;
    int pinged;
    time_t reply_age, heard_age, ping_age;
    bool good, bad, dead;
  } cases[] = {
      {"just replied", 0, 0, 0, 0, true, false, false},
      {"two queries unanswered", 2, 0, 0, 0, true, false, false},
      {"three unanswered, the last 15 s ago", 3, 0, 0, 15, false, false, false},
      {"three unanswered, the last 16 s ago", 3, 0, 0, 16, false, true, false},
      {"replied 7200 s ago", 0, 7200, 0, 0, true, false, false},
      {"replied 7201 s ago", 0, 7201, 0, 0, false, false, false},
      {"heard 900 s ago", 0, 0, 900, 0, true, false, false},
      {"heard 901 s ago", 0, 0, 901, 0, false, false, false},
      {"four unanswered, the last just now", 4, 0, 0, 0, false, false, true},
      {"four unanswered, the last 16 s ago", 4, 0, 0, 16, false, true, true},
  };
  Node n = node_at(own, 1), newcomer = node_at(own, 2);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Runs before each of the three checks, because learning and expiry change the table. It
    // returns nothing, as ASSERT_TRUE requires of the function around it.
    auto setup = [&] {
      start(own);
      learn_good(n);
      dht_node *x = node(n.id);
      ASSERT_TRUE(x);
      x->pinged = c.pinged;
      x->reply_time = dht_g.now - c.reply_age;
      x->time = dht_g.now - c.heard_age;
      x->ping_time = dht_g.now - c.ping_age;
    };
    setup();
    EXPECT_EQ(good_nodes(), c.good ? 1 : 0);
    // Whatever is not good is counted as dubious, including bad and dead nodes that are still in
    // the table.
    EXPECT_EQ(dubious_nodes(), c.good ? 0 : 1);

    /* A bad node gives its place to the next new node of its bucket, full or not. */
    setup();
    learn(newcomer.id, newcomer.address(), 0);
    EXPECT_EQ(node(n.id) == nullptr, c.bad);
    // A bad node is replaced, which leaves one; otherwise the newcomer joins it, which makes two.
    EXPECT_EQ(good_nodes() + dubious_nodes(), c.bad ? 1 : 2);

    /* A dead node goes at the next expiry. */
    setup();
    table_expire(AF_INET);
    EXPECT_EQ(node(n.id) == nullptr, c.dead);
  }
}

// Being named by another node is weak evidence: it moves a known node's address only after more
// than 900 s of silence, and does not refresh its times. A query updates the address and the
// last-heard time. Only a reply also updates the reply time and clears the unanswered count, which
// makes the node good again.
TEST_F(NodeTable, LearningAKnownNodeDependsOnHowItWasHeardOf) {
  struct Case {
    const char *what;
    int level;
    time_t silent;
    bool new_address, time_now, reply_now, good;
  } cases[] = {
      {"named by another node", 0, 10, false, false, false, false},
      {"named by another after 901 s of silence", 0, 901, true, false, false, false},
      {"sent us a query", 1, 10, true, true, false, false},
      {"replied to us", 2, 10, true, true, true, true},
  };
  Node n = node_at(own, 1);
  sockaddr_in moved = ipv4("10.7.7.7", 7777);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    start(own);
    learn_good(n);
    time_t t0 = dht_g.now;
    dht_node *x = node(n.id);
    x->pinged = 3; /* dubious until it replies */
    x->ping_time = t0;
    set_now(t0 + c.silent);
    // The same pointer comes back, so a known node is updated in place and not entered twice.
    EXPECT_EQ(learn(n.id, moved, c.level), x);
    EXPECT_EQ(address_text((const sockaddr *)&x->address.sa), c.new_address ? "10.7.7.7:7777" : n.ip + ":7001");
    EXPECT_EQ(x->time, c.time_now ? dht_g.now : t0);
    EXPECT_EQ(x->reply_time, c.reply_now ? dht_g.now : t0);
    EXPECT_EQ(x->pinged, c.good ? 0 : 3);
    EXPECT_EQ(good_nodes(), c.good ? 1 : 0);
  }
}

// Level 0 leaves both times at zero, level 1 sets the last-heard time, level 2 sets both. Since
// good needs a recent reply, only level 2 gives a good node.
TEST_F(NodeTable, ANewNodeIsGoodOnlyWhenItReplied) {
  for (int level = 0; level <= 2; level++) {
    SCOPED_TRACE(level);
    start(own);
    Node n = node_at(own, 1);
    dht_node *x = learn(n.id, n.address(), level);
    ASSERT_TRUE(x);
    EXPECT_EQ(x->time, level >= 1 ? dht_g.now : 0);
    EXPECT_EQ(x->reply_time, level == 2 ? dht_g.now : 0);
    EXPECT_EQ(good_nodes(), level == 2 ? 1 : 0);
  }
}

/* 128 nodes fill the first bucket; the 129th splits it when none of them is dubious. */
TEST_F(NodeTable, The129thNodeSplitsTheFirstBucketOnlyWhenNoNodeIsDubious) {
  // The 129 nodes fall 100 into the half without the own id and 29 into the half with it. After
  // the split the own half has capacity 64 and the other keeps 128. An own id at 0x40 puts the own
  // half first, giving {64, 128} and {29, 100}; 0xC0 swaps both pairs.
  struct Case {
    uint8_t own_head;
    bool one_dubious;
    int buckets;
    std::vector<int> capacities, counts;
  } cases[] = {
      {0x40, false, 2, {64, 128}, {29, 100}},
      {0xC0, false, 2, {128, 64}, {100, 29}},
      {0x40, true, 1, {128}, {128}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "own id starts " << (int)c.own_head << (c.one_dubious ? ", one dubious" : ""));
    start(id_with(own, {c.own_head}));
    // The top bit of the first byte decides the half: 0xC0 gives 0x80 for the own half and 0 for
    // the other.
    int own_half = c.own_head & 0x80, other_half = own_half ^ 0x80;
    std::vector<Node> nodes;
    for (int i = 0; i < 100; i++) nodes.push_back(node_at(own, 200 + i));
    for (int i = 0; i < 28; i++) nodes.push_back(node_at(own, 400 + i));
    // Only the first byte changes. Offsets stay below 100, so they cannot carry a node into the
    // other half.
    for (int i = 0; i < 100; i++) nodes[i].id[0] = (char)(other_half + i);
    for (int i = 0; i < 28; i++) nodes[100 + i].id[0] = (char)(own_half + i);
    for (const auto &n : nodes) learn_good(n);
    ASSERT_EQ(good_nodes(), 128);
    ASSERT_EQ(buckets().size(), 1u);
    if (c.one_dubious) node(nodes[5].id)->time = dht_g.now - 1000; /* silent: dubious, not bad */
    take();

    Node last = node_at(own, 500);
    // Offset 0x30 is 48, above the 0 to 27 already used in this half, so the id is new.
    last.id[0] = (char)(own_half + 0x30);
    learn_good(last);

    auto bs = buckets();
    ASSERT_EQ((int)bs.size(), c.buckets);
    for (int i = 0; i < c.buckets; i++) {
      EXPECT_EQ(bs[i]->capacity, c.capacities[i]) << "bucket " << i;
      EXPECT_EQ(bs[i]->count, c.counts[i]) << "bucket " << i;
    }
    if (c.buckets == 2) {
      EXPECT_EQ((uint8_t)bs[1]->first[0], 0x80);
    }
    int cached = 0;
    dht_engine_node_counts(AF_INET, nullptr, nullptr, &cached, nullptr);
    EXPECT_EQ(cached, c.one_dubious ? 1 : 0) << "the 129th waits as the bucket's candidate";
    if (c.one_dubious) {
      // The ping is what settles whether the dubious node keeps its place or the waiting candidate
      // can have it.
      auto pings = take_queries("ping");
      ASSERT_EQ(pings.size(), 1u) << "the dubious node is pinged";
      EXPECT_EQ(pings[0].to(), nodes[5].ip + ":" + std::to_string(nodes[5].port));
    }
  }
}

// Each address is tried twice, as a reply's sender and as a node listed by a usable sender, since
// both routes must filter alike. febf::1 and fec0::1 sit on either side of the end of the
// link-local range fe80::/10, so the first is refused and the second learned.
TEST_F(NodeTable, UnusableAddressesAreNeverLearnedPrivateOnesAre) {
  struct Case {
    std::string ip;
    uint16_t port;
    bool learned;
  } cases[] = {
      {"127.0.0.1", 6881, false},    {"0.1.2.3", 6881, false},      {"224.0.0.1", 6881, false},
      {"239.9.9.9", 6881, false},    {"255.255.255.255", 6881, false}, {"10.1.2.3", 0, false},
      {"10.1.2.3", 6881, true},      {"192.168.1.20", 6881, true},  {"172.16.5.4", 6881, true},
      {"::1", 6881, false},          {"::", 6881, false},           {"fe80::1", 6881, false},
      {"febf::1", 6881, false},      {"ff02::1", 6881, false},      {"::ffff:10.0.0.1", 6881, false},
      {"2001:db8::5", 0, false},     {"2001:db8::5", 6881, true},   {"fec0::1", 6881, true},
  };
  Node b = node_at(own, 3);
  Id id = id_with(own, {0x77});
  for (const auto &c : cases) {
    bool v6 = c.ip.find(':') != std::string::npos;
    int family = v6 ? AF_INET6 : AF_INET;
    SCOPED_TRACE(c.ip + " port " + std::to_string(c.port));
    /* As the sender of a reply. */
    start(own, true, v6);
    sockaddr_in a4 = ipv4(c.ip, c.port);
    sockaddr_in6 a6 = ipv6(c.ip, c.port);
    std::string pong = reply({{"id", id}}, tid_of("pn", 0));
    // The query is registered first, with the same address and transaction id, so that the reply
    // counts as an answer and the address alone decides the outcome.
    if (v6) asked((const sockaddr *)&a6, sizeof a6, tid_of("pn", 0));
    else asked((const sockaddr *)&a4, sizeof a4, tid_of("pn", 0));
    if (v6) feed(pong, (const sockaddr *)&a6, sizeof a6);
    else feed(pong, a4);
    EXPECT_EQ(good_nodes(family), c.learned ? 1 : 0);
    /* As a node listed in a find_node reply from a usable sender. */
    std::string listed = compact_node(id, c.ip, c.port);
    asked(b, tid_of("fn", 0));
    feed(reply({{"id", b.id}, {v6 ? "nodes6" : "nodes", listed}}, tid_of("fn", 0)), b);
    // The listing node b has an IPv4 address, so it adds to the IPv4 count only. A learned id is
    // one node however often it was heard of: 1 + 1 for IPv4, 0 + 1 for IPv6.
    int sender = v6 ? 0 : 1;
    EXPECT_EQ(good_nodes(family) + dubious_nodes(family), sender + (c.learned ? 1 : 0));
  }
  /* Our own id, listed by another node, never enters the table. */
  start(own);
  asked(b, tid_of("fn", 0));
  feed(reply({{"id", b.id}, {"nodes", compact_node(own, "10.3.3.3", 6881)}}, tid_of("fn", 0)), b);
  EXPECT_EQ(good_nodes() + dubious_nodes(), 1);
  EXPECT_FALSE(node(own));
}

// The blocklist holds ten addresses. A reply with a transaction id of only 2 bytes puts its sender
// on the list, and the eleventh entry takes the place of the first. So liar 0 is answered again
// while liars 1 to 10 stay ignored.
TEST_F(NodeTable, TheEleventhBlocklistedAddressEvictsTheFirst) {
  std::vector<Node> liars;
  for (int i = 0; i < 11; i++) {
    liars.push_back(node_at(own, 10 + i));
    feed(reply({{"id", liars[i].id}}, "pn"), liars[i]); /* 2-byte tid */
  }
  for (int i = 0; i < 11; i++) {
    SCOPED_TRACE(i);
    feed(query("ping", {{"id", liars[i].id}}, "aa"), liars[i]);
    EXPECT_EQ(take_answers().size(), i == 0 ? 1u : 0u);
  }
}

// Blocklisting has effects at two moments. At once, the node's unanswered count becomes 4, which
// makes it dead, and the candidate waiting for its bucket is pinged; the node itself leaves the
// table only at the next expiry.
TEST_F(NodeTable, ABlocklistedNodeIsDeadAndItsBucketsCandidateIsPinged) {
  start(own);
  std::vector<Node> nodes;
  for (int i = 0; i < 128; i++) {
    nodes.push_back(node_at(own, 200 + i));
    nodes[i].id[0] = (char)(0x80 + i); /* all in the half without the own id */
    learn_good(nodes[i]);
  }
  node(nodes[0].id)->time = dht_g.now - 1000; /* dubious: the next one is cached, not split in */
  Node waiting = node_at(own, 600);
  waiting.id = id_with(own, {0xF0, 0x99});
  learn_good(waiting);
  // Drops the ping to the dubious node, so the one found below was caused by the blocklisting.
  take();
  feed(reply({{"id", nodes[1].id}}, "pn"), nodes[1]);
  EXPECT_EQ(node(nodes[1].id)->pinged, 4);
  auto pings = take_queries("ping");
  ASSERT_EQ(pings.size(), 1u);
  EXPECT_EQ(pings[0].to(), waiting.ip + ":" + std::to_string(waiting.port));
  table_expire(AF_INET);
  EXPECT_FALSE(node(nodes[1].id));
}

// The rows agree with a limit of 4800 / capacity in whole seconds, which the quiet time must
// exceed: 128 gives 37, 64 gives 75, 16 gives 300 and 8 gives 600. Small buckets, near the own id,
// are thus refreshed less often.
TEST_F(NodeTable, ABucketIsRefreshedWhenItHasHadNoReplyForItsAge) {
  struct Case {
    int capacity;
    time_t quiet;
    bool refreshed;
  } cases[] = {{128, 37, false}, {128, 38, true}, {64, 75, false}, {64, 76, true},
               {16, 300, false}, {8, 600, false}, {8, 601, true}};
  Node n = node_at(own, 1);
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "capacity " << c.capacity << ", quiet " << c.quiet << " s");
    start(own);
    learn_good(n);
    take();
    node(n.id)->pinged = 0; /* whatever the first maintenance asked it */
    // Setting the capacity by hand tests the small sizes without having to fill and split the
    // table.
    dht_g.tables[0]->capacity = c.capacity;
    // Uses set_now and not advance, since running timers could refresh the bucket before the call
    // below does.
    set_now(dht_g.now + c.quiet);
    EXPECT_EQ(table_refresh(AF_INET), c.refreshed ? 1 : 0);
    auto asked = take();
    ASSERT_EQ(asked.size(), c.refreshed ? 1u : 0u);
    if (c.refreshed) {
      EXPECT_EQ(asked[0].query_name(), "find_node");
      EXPECT_EQ(asked[0].tid(), tid_of("fn", 0));
      EXPECT_FALSE(asked[0].arg("want")) << "one socket asks for no family";
      EXPECT_EQ(node(n.id)->pinged, 1);
    }
  }
}

// The target is random, so one run could land in the right half by luck; eight seeds make that
// unlikely.
TEST_F(NodeTable, ARefreshTargetLiesInTheStaleBucketsRange) {
  for (unsigned seed = 1; seed <= 8; seed++) {
    SCOPED_TRACE(seed);
    start(own, true, false, seed);
    /* Split once: [0, 0x80) holds the own id, [0x80, end) the rest. */
    for (int i = 0; i < 128; i++) {
      Node n = node_at(own, 200 + i);
      n.id[0] = (char)(i < 100 ? 0x80 + i : i - 100);
      learn_good(n);
    }
    Node last = node_at(own, 400);
    last.id[0] = 0x30;
    learn_good(last);
    ASSERT_EQ(buckets().size(), 2u);
    take();
    // 40 s is past the 37 s allowed for the upper bucket's capacity of 128.
    set_now(dht_g.now + 40);
    buckets()[0]->time = dht_g.now; /* only the upper bucket is stale */
    ASSERT_EQ(table_refresh(AF_INET), 1);
    auto asked = take();
    ASSERT_EQ(asked.size(), 1u);
    const Value *target = asked[0].arg("target");
    ASSERT_TRUE(target);
    EXPECT_GE((uint8_t)target->bytes[0], 0x80);
  }
}

// The random byte may happen to equal the own one, so a single seed proves nothing about it. The
// loop therefore checks the other 31 bytes for each seed and asks only that byte 19 moved at least
// once over the ten.
TEST_F(NodeTable, TheNeighbourhoodTargetDiffersFromTheOwnIdInByte19Only) {
  bool byte19_moved = false;
  for (unsigned seed = 1; seed <= 10; seed++) {
    SCOPED_TRACE(seed);
    start(own, true, false, seed);
    learn_good(node_at(own, 1));
    take();
    EXPECT_EQ(table_probe_neighbourhood(AF_INET), 1);
    auto asked = take_queries("find_node");
    ASSERT_EQ(asked.size(), 1u);
    std::string target = asked[0].arg("target")->bytes;
    ASSERT_EQ(target.size(), 32u);
    for (int i = 0; i < 32; i++)
      if (i != 19) {
        EXPECT_EQ(target[i], own[i]) << "byte " << i;
      }
    byte19_moved |= target[19] != own[19];
  }
  EXPECT_TRUE(byte19_moved);
}

// The result tells whether there is a table to probe, not whether a packet went out: an empty IPv4
// table still gives 1.
TEST_F(NodeTable, AnEmptyNeighbourhoodIsProbedWithoutSending) {
  EXPECT_EQ(table_probe_neighbourhood(AF_INET), 1);
  EXPECT_EQ(table_probe_neighbourhood(AF_INET6), 0) << "no IPv6 table";
  EXPECT_TRUE(take().empty());
}

// Node b is good in both rows, since it replies either way. With 3 good and 5 dubious the answer
// names 4 nodes, 152 bytes, although the dubious ones are closer. With 12 good there are 13 to
// choose from, cut to the closest 8, 304 bytes.
TEST_F(NodeTable, RepliesNameTheEightClosestGoodNodesInDistanceOrder) {
  Node b = node_at(own, 250);
  Id target = id_with(own, {0x5A, 0x01});
  struct Case {
    int good, dubious;
  } cases[] = {{3, 5}, {12, 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.good << " good, " << c.dubious << " dubious");
    start(own);
    std::vector<Id> good_ids;
    for (int i = 0; i < c.good; i++) {
      Node n = node_at(target, 20 + 17 * i);
      learn_good(n);
      good_ids.push_back(n.id);
    }
    std::string listed;
    for (int i = 0; i < c.dubious; i++) listed += node_at(target, 1 + i).compact(); /* closer, but never replied */
    if (!listed.empty()) asked(b, tid_of("fn", 0));
    if (!listed.empty()) feed(reply({{"id", b.id}, {"nodes", listed}}, tid_of("fn", 0)), b);
    good_ids.push_back(b.id);
    if (listed.empty()) learn_good(b);
    take();

    std::sort(good_ids.begin(), good_ids.end(), [&](const Id &x, const Id &y) { return closer(x, y, target); });
    if (good_ids.size() > 8) good_ids.resize(8);
    // The asker has only sent a query, so it is not good and must not appear in its own answer.
    feed(query("find_node", {{"id", node_at(own, 300).id}, {"target", target}}, "fn"), node_at(own, 300));
    auto sent = take_answers();
    ASSERT_EQ(sent.size(), 1u);
    Value m = sent[0].message();
    std::string nodes = m.find("r")->find("nodes")->bytes;
    ASSERT_EQ(nodes.size(), good_ids.size() * 38);
    for (size_t i = 0; i < good_ids.size(); i++) {
      EXPECT_EQ(nodes.substr(i * 38, 32), good_ids[i]) << "entry " << i;
    }
  }
}

TEST_F(NodeTable, CountsTellGoodDubiousCachedAndIncoming) {
  Node a = node_at(own, 1), b = node_at(own, 2);
  learn_good(a);
  learn_good(b);
  asked(a, tid_of("fn", 0));
  feed(reply({{"id", a.id}, {"nodes", node_at(own, 3).compact()}}, tid_of("fn", 0)), a);
  int good, dubious, cached, incoming;
  // The return value is good plus dubious, here 2 + 1.
  EXPECT_EQ(dht_engine_node_counts(AF_INET, &good, &dubious, &cached, &incoming), 3);
  EXPECT_EQ(good, 2);
  EXPECT_EQ(dubious, 1);
  EXPECT_EQ(cached, 0);
  EXPECT_EQ(incoming, 0);
  // Incoming counts good nodes whose last message is newer than their last reply. Without this
  // step both times would be equal and b would not count.
  world().clock += 5;
  feed(query("ping", {{"id", b.id}}, "aa"), b); /* heard from after its last reply */
  dht_engine_node_counts(AF_INET, &good, &dubious, &cached, &incoming);
  EXPECT_EQ(incoming, 1);
  // Null may be passed for counts that are not wanted. A family without a table still writes its
  // zeros.
  EXPECT_EQ(dht_engine_node_counts(AF_INET6, &good, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(good, 0);
}

}  // namespace
}  // namespace node_table_test
}  // namespace dhttest
