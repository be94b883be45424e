/* Peer searches against nodes the test plays: queries in flight, the 14 candidates, the announce
 * to the 8 closest live nodes with their own tokens, events, restarts and the timer that ends them. */
#include <algorithm>

#include "core/dht/dht_internal.h"
#include "core/dht/tests/support/engine_harness.h"

namespace dhttest {
namespace searches_test {

namespace {

// Runs whole peer searches: a test starts one, captures its get_peers queries, plays the nodes'
// replies, and checks the candidate list, the pacing of queries, the events and the final
// announces. Some tests reply by hand with take_queries() and answer(); others give a Player to
// play_until() or answer_all(), which reply for its nodes. players() creates nodes in order of
// closeness, so an index in p.nodes is a rank, and the expected lists are written in those ranks.
// Replies alone do not finish a search; its timer step does, so a test must move the clock to see
// the end, except on an empty table.
class Searches : public EngineTest {
 protected:
  Id target;
  void SetUp() override {
    EngineTest::SetUp();
    target = id_with(own, {0x90, 0x22});
  }
  /* count nodes, node i + 1 steps from the target, all known good. */
  Player players(int count) {
    Player p;
    for (int i = 0; i < count; i++) {
      p.nodes.push_back(node_at(target, i + 1));
      learn_good(p.nodes.back());
    }
    // Drops what learning the nodes caused to be sent, so the first captured packets belong to the
    // search.
    take();
    return p;
  }
  // Writes the address in the form Sent::to() returns, so that the two can be compared.
  static std::string where(const Node &n) { return n.ip + ":" + std::to_string(n.port); }
  // Returns the engine's live record, so a field such as count shows the state at the moment it is
  // read.
  search_record *search() { return search_find_target((const uint8_t *)target.data(), AF_INET, -1); }
};

// Of 20 known nodes the search takes 14: four are asked at once, and the replies release the other
// ten one at a time. The replies carry a token but name no nodes, so the candidate list stays
// fixed throughout.
TEST_F(Searches, AtMostFourQueriesAreInFlightAndEachReplyLetsOneMoreGo) {
  Player p = players(20);
  ASSERT_EQ(dht_search_start((const uint8_t *)target.data(), 6881, AF_INET, record, this), 1);
  auto first = take_queries("get_peers");
  ASSERT_EQ(first.size(), 4u);
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(first[i].to(), where(p.nodes[i])) << "the closest go first";
    EXPECT_EQ(first[i].arg("info_hash")->bytes, target);
    EXPECT_EQ(first[i].tid().substr(0, 2), "gp");
    // No flags means the first queries do not confirm the route, unlike an announce sent soon
    // after a reply.
    EXPECT_EQ(first[i].flags, 0);
  }
  uint16_t number = tid_number(first[0].tid());

  std::vector<Sent> outstanding = first;
  std::set<std::string> asked;
  for (const auto &q : first) asked.insert(q.to());
  // Replies in the order the queries went out. The loop ends because, once all candidates have
  // been asked, a reply releases nothing more and the queue drains.
  while (!outstanding.empty()) {
    Sent q = outstanding.front();
    outstanding.erase(outstanding.begin());
    answer(p.nodes[(size_t)p.index_of(q)], q, {{"token", "tok"}});
    auto next = take_queries("get_peers");
    ASSERT_LE(next.size(), 1u) << "one reply, at most one more query";
    for (const auto &n : next) {
      EXPECT_EQ(tid_number(n.tid()), number);
      // Inserting fails for an address already present, so a repeated query is caught here.
      EXPECT_TRUE(asked.insert(n.to()).second) << "each candidate is asked once";
      outstanding.push_back(n);
    }
    ASSERT_LE(outstanding.size(), 4u);
  }
  EXPECT_EQ(asked.size(), 14u) << "the 14 closest, no more";
  for (int i = 0; i < 14; i++) {
    EXPECT_TRUE(asked.count(where(p.nodes[i]))) << i;
  }
  EXPECT_TRUE(events.empty()) << "nothing ends before the search's timer step";
}

// The table knows steps 2 to 16, which is 15 nodes, so the list starts as steps 2 to 15 and leaves
// 16 out. After the reply it is 1 to 14: step 1 goes in at the front and pushes 15 out, and step
// 200 finds no room.
TEST_F(Searches, CandidatesAreTheFourteenClosestKnown) {
  std::vector<Node> nodes;
  for (int i = 2; i <= 16; i++) {
    nodes.push_back(node_at(target, i));
    learn_good(nodes.back());
  }
  take();
  ASSERT_EQ(dht_search_start((const uint8_t *)target.data(), 0, AF_INET, record, this), 1);
  search_record *sr = search();
  ASSERT_TRUE(sr);
  ASSERT_EQ(sr->count, 14);
  for (int i = 0; i < 14; i++) {
    EXPECT_EQ(Id((const char *)sr->candidates[i].id, 32), node_at(target, i + 2).id);
  }

  /* A reply names one node closer than all and one farther than all 14. */
  auto asked = take_queries("get_peers");
  Node closest = node_at(target, 1), far = node_at(target, 200);
  answer(nodes[0], asked[0], {{"nodes", closest.compact() + far.compact()}, {"token", "tok"}});
  ASSERT_EQ(sr->count, 14);
  EXPECT_EQ(Id((const char *)sr->candidates[0].id, 32), closest.id);
  EXPECT_EQ(Id((const char *)sr->candidates[13].id, 32), node_at(target, 14).id) << "node 15 fell out";
  EXPECT_FALSE(search_candidate_of(sr, (const uint8_t *)far.id.data()));
  auto next = take_queries("get_peers");
  ASSERT_EQ(next.size(), 1u);
  // Steps 2 to 5 were asked at the start and step 2 has answered, so 1 and 6 to 14 are waiting.
  // The freed place goes to 14, the far end, and not to the new closest node.
  EXPECT_EQ(next[0].to(), where(node_at(target, 14))) << "the farthest waiting candidate is asked next";
}

// The eight places go by rank among the nodes that replied. Silent node 1 is passed over, so node
// 8 moves up. Node 4 replied without a token, so it keeps its place but gets no announce, which
// leaves seven and does not bring in node 8. Port 0 makes the search a plain lookup.
TEST_F(Searches, TheAnnounceGoesToTheFirstEightLiveCandidatesThatRepliedWithTheirOwnTokens) {
  struct Case {
    const char *what;
    int port;
    std::set<int> silent, tokenless;
    std::vector<int> announced;
  } cases[] = {
      {"all answer", 6881, {}, {}, {0, 1, 2, 3, 4, 5, 6, 7}},
      {"the second never answers", 6881, {1}, {}, {0, 2, 3, 4, 5, 6, 7, 8}},
      {"the fifth hands out no token", 6881, {}, {4}, {0, 1, 2, 3, 5, 6, 7}},
      {"port 0 announces nothing", 0, {}, {}, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    start(own);
    events.clear();
    Player p = players(12);
    p.silent = c.silent;
    p.tokenless = c.tokenless;
    ASSERT_EQ(dht_search_start((const uint8_t *)target.data(), c.port, AF_INET, record, this), 1);
    uint16_t number = search()->number;
    time_t took = play_until(p, DHT_EVENT_SEARCH_DONE);
    ASSERT_GE(took, 10) << "a search ends only at a timer step";
    EXPECT_EQ(count_events(DHT_EVENT_SEARCH_DONE), 1u);
    EXPECT_EQ(events.back().target, target);

    auto announces = p.received_named("announce_peer");
    std::vector<int> to;
    for (const auto &a : announces) to.push_back(p.index_of(a));
    // The order of sending is not part of the check, but a node announced to twice would still
    // show up in the sorted list.
    std::sort(to.begin(), to.end());
    EXPECT_EQ(to, c.announced);
    for (const auto &a : announces) {
      const Node &n = p.nodes[(size_t)p.index_of(a)];
      // Tokens differ from node to node, so sending one node's token to another would fail here.
      EXPECT_EQ(a.arg("token")->bytes, n.token());
      EXPECT_EQ(a.arg("port")->integer, (uint64_t)c.port);
      EXPECT_EQ(a.arg("info_hash")->bytes, target);
      EXPECT_EQ(a.tid(), tid_of("ap", number));
    }
    if (c.silent.count(1)) {
      // The other 11 nodes are asked once each, and the silent one is given up after its third
      // query.
      EXPECT_EQ(p.received_named("get_peers").size(), 11u + 3) << "the silent one is asked 3 times";
    }
  }
}

/* The node closest to the target never answers a query; how the table came to know it decides
 * whether a search waits on it. */
TEST_F(Searches, ANodeThatOnlyQueriedUsNeverHoldsUpASearch) {
  // The three ways the table can come to know the quiet node. Only a node that has been heard from
  // but has never answered is kept out of the search. One merely named by another node still gets
  // its chance, since nothing is known against it yet.
  enum How { QUERIED, NAMED, ANSWERED_THEN_QUERIED };
  struct Case {
    const char *what;
    How how;
    bool asked;
  } cases[] = {
      {"it only sent us a query, as a passing lookup client does", QUERIED, false},
      {"a node that answered named it", NAMED, true},
      {"it answered a ping before it queried", ANSWERED_THEN_QUERIED, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    start(own);
    events.clear();
    Player p;
    p.nodes.push_back(node_at(target, 1));
    p.silent = {0};
    for (int i = 2; i <= 11; i++) {
      p.nodes.push_back(node_at(target, i));
      learn_good(p.nodes.back());
    }
    const Node &quiet = p.nodes[0];
    // nodes[1] is already good, so its reply is a fair source for the quiet node's address.
    if (c.how == NAMED) asked(p.nodes[1], tid_of("fn", 0));
    if (c.how == NAMED) feed(reply({{"id", p.nodes[1].id}, {"nodes", quiet.compact()}}, tid_of("fn", 0)), p.nodes[1]);
    if (c.how == ANSWERED_THEN_QUERIED) learn_good(quiet);
    if (c.how != NAMED) feed(query("ping", {{"id", quiet.id}}, "aa"), quiet);
    take();
    // Without this check the first row could pass simply because the table had lost the node.
    ASSERT_TRUE(table_find_node(AF_INET, (const uint8_t *)quiet.id.data())) << "the table knows it either way";

    ASSERT_EQ(dht_search_start((const uint8_t *)target.data(), 6881, AF_INET, record, this), 1);
    time_t took = play_until(p, DHT_EVENT_SEARCH_DONE);
    ASSERT_GE(took, 0);
    // From here on the name asked means this counter and hides the harness function called above.
    size_t asked = 0;
    // Index 0 is the quiet node; each match adds one.
    for (const auto &q : p.received_named("get_peers")) asked += p.index_of(q) == 0;
    EXPECT_EQ(asked, c.asked ? 3u : 0u);
    /* Waiting out three unanswered rounds takes past 30 s; without it, two timer steps do. */
    if (!c.asked) EXPECT_LT(took, 40);
    else EXPECT_GT(took, 30);
    // Ten other nodes answer, so the eight places are filled whether or not the quiet node was
    // waited for.
    EXPECT_EQ(p.received_named("announce_peer").size(), 8u);
  }
}

// The nodes answer within the second they are asked, so the timer alone sets the delay. The step
// comes at a random moment 10 to 19 s after the start, hence the seeds.
TEST_F(Searches, TheAnnouncePhaseWaitsForTheTimerHoweverFastRepliesCame) {
  for (unsigned seed = 1; seed <= 6; seed++) {
    SCOPED_TRACE(seed);
    start(own, true, false, seed);
    Player p = players(8);
    time_t started = world().clock;
    ASSERT_EQ(dht_search_start((const uint8_t *)target.data(), 6881, AF_INET, record, this), 1);
    time_t first_announce = -1;
    // If no announce comes within 40 s, first_announce stays -1 and the lower bound below fails.
    for (int second = 0; second < 40 && first_announce < 0; second++) {
      answer_all(p);
      if (!p.received_named("announce_peer").empty()) first_announce = world().clock - started;
      else advance(1);
    }
    EXPECT_GE(first_announce, 10);
    EXPECT_LE(first_announce, 19);
    // The replies arrived at second 0, so an announce at second 15 still confirms the route and
    // one at second 16 does not. Either outcome can occur, depending on the seed.
    for (const auto &a : p.received_named("announce_peer"))
      EXPECT_EQ(a.flags, first_announce <= 15 ? MSG_CONFIRM : 0) << "confirmed within 15 s of the reply";
  }
}

/* The timer steps only searches whose last step is over 5 s old: another search's step never
 * finishes one that started just before it, however fast its nodes answered. The earlier search
 * waits on a silent node that the later one does not hold, so its steps keep coming. */
TEST_F(Searches, AnotherSearchsStepLeavesAFreshSearchAlone) {
  // The two targets differ in the top bit, so the nodes near one are far from the other.
  Id later_target = id_with(own, {0x05, 0x22});
  for (unsigned seed = 1; seed <= 6; seed++) {
    SCOPED_TRACE(seed);
    start(own, true, false, seed);
    events.clear();
    Player p;
    // Fourteen nodes close to the later target fill its candidate list completely. That keeps the
    // silent node, close to the first target, out of the later search.
    for (int i = 0; i < 14; i++) p.nodes.push_back(node_at(later_target, i + 1));
    p.nodes.push_back(node_at(target, 1));
    p.silent = {14};
    for (const auto &n : p.nodes) learn_good(n);
    take();
    ASSERT_EQ(dht_search_start((const uint8_t *)target.data(), 0, AF_INET, record, this), 1);
    answer_all(p);
    // Nine seconds in, the earlier search is about to reach its own step, so that step falls just
    // after the later search starts.
    for (int second = 0; second < 9; second++) advance(1);
    time_t later_start = world().clock;
    ASSERT_EQ(dht_search_start((const uint8_t *)later_target.data(), 0, AF_INET, record, this), 1);
    // The later search now has its replies and lacks only its timer step, which is the state in
    // which a foreign step could end it too early.
    answer_all(p);
    time_t later_end = -1;
    for (int second = 0; second < 30 && later_end < 0; second++) {
      advance(1);
      answer_all(p);
      // Both searches report into the same list, so the target has to be compared as well as the
      // kind.
      for (const auto &e : events)
        if (e.kind == DHT_EVENT_SEARCH_DONE && e.target == later_target) later_end = world().clock;
    }
    ASSERT_GE(later_end, 0);
    EXPECT_GT(later_end - later_start, 5);
  }
}

// There is no node to wait for or to announce to, so the done event fires before the call returns,
// even with a port given. IPv6 has no socket here, so that start fails and sets errno.
TEST_F(Searches, OnAnEmptyTableTheSearchEndsInsideTheStart) {
  ASSERT_EQ(dht_search_start((const uint8_t *)target.data(), 6881, AF_INET, record, this), 1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, DHT_EVENT_SEARCH_DONE);
  EXPECT_EQ(events[0].target, target);
  EXPECT_TRUE(events[0].data.empty());
  EXPECT_TRUE(take().empty());
  errno = 0;
  EXPECT_EQ(dht_search_start((const uint8_t *)target.data(), 6881, AF_INET6, record, this), -1);
  EXPECT_EQ(errno, EAFNOSUPPORT);
}

// The result tells a new run (1) from one already under way (0). In both cases the record for the
// target is used again, so the count stays at 1 and the number in the transaction ids does not
// change.
TEST_F(Searches, ARestartReturnsZeroWhileRunningAndKeepsItsNumber) {
  Player p = players(3);
  ASSERT_EQ(dht_search_start((const uint8_t *)target.data(), 0, AF_INET, record, this), 1);
  uint16_t number = tid_number(take_queries("get_peers").at(0).tid());
  EXPECT_EQ(dht_search_start((const uint8_t *)target.data(), 0, AF_INET, record, this), 0);
  EXPECT_EQ(dht_g.search_count, 1);
  ASSERT_GE(play_until(p, DHT_EVENT_SEARCH_DONE), 0);
  events.clear();
  advance(11);
  /* Finished: a restart counts as new, and asks again under the same number. */
  EXPECT_EQ(dht_search_start((const uint8_t *)target.data(), 0, AF_INET, record, this), 1);
  auto again = take_queries("get_peers");
  ASSERT_FALSE(again.empty());
  for (const auto &q : again) {
    EXPECT_EQ(tid_number(q.tid()), number);
  }
  EXPECT_EQ(dht_g.search_count, 1);
}

// Peers get in through the full exchange: get_peers for a token, then announce_peer with it from
// the same address. The first round announces with made-up tokens and must leave the store empty.
// The IPv6 socket is there for the third announcer.
TEST_F(Searches, StoredPeersAreReportedAtTheStartBeforeAnyQuery) {
  start(own, true, /*ipv6_socket=*/true);
  Player p = players(2);
  std::vector<std::pair<std::string, uint16_t>> announcers = {{"10.0.9.1", 5001}, {"10.0.9.2", 5002}};
  for (const auto &[ip, port] : announcers) {
    sockaddr_in a = ipv4(ip, port);
    Id id = id_with(own, {0x33, (uint8_t)port});
    feed(query("announce_peer",
               {{"id", id}, {"info_hash", target}, {"port", Value::number(port)},
                {"token", token_for(std::string(8, '?'), ip, port)}},
               "ap"),
         a);
  }
  /* Those tokens were guesses: only a token the engine handed out lets a peer in. */
  take();
  EXPECT_EQ(peer_store_find((const uint8_t *)target.data()), nullptr);
  for (const auto &[ip, port] : announcers) {
    sockaddr_in a = ipv4(ip, port);
    Id id = id_with(own, {0x33, (uint8_t)port});
    // Each announcer asks for itself, as a token belongs to the address it was given to.
    feed(query("get_peers", {{"id", id}, {"info_hash", target}}, "gp"), a);
    Value m = take_answers().at(0).message();
    std::string token = m.find("r")->find("token")->bytes;
    feed(query("announce_peer",
               {{"id", id}, {"info_hash", target}, {"port", Value::number(port + 1000)}, {"token", token}}, "ap"),
         a);
    take();
  }
  sockaddr_in6 six = ipv6("2001:db8::7", 5003);
  Id id6 = id_with(own, {0x34});
  feed(query("get_peers", {{"id", id6}, {"info_hash", target}}, "gp"), (const sockaddr *)&six, sizeof six);
  Value m6 = take_answers().at(0).message();
  feed(query("announce_peer",
             {{"id", id6}, {"info_hash", target}, {"port", Value::number(6003)}, {"token", m6.find("r")->find("token")->bytes}},
             "ap"),
       (const sockaddr *)&six, sizeof six);
  take();

  ASSERT_EQ(dht_search_start((const uint8_t *)target.data(), 0, AF_INET, record, this), 1);
  // An IPv4 search still reports stored peers of both families, and each stored peer gets an event
  // of its own.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].kind, DHT_EVENT_VALUES);
  // Port 6001 is the one named in the message, not the source port 5001, so the store keeps what
  // the peer announced.
  EXPECT_EQ(events[0].data, compact_peer("10.0.9.1", 6001));
  EXPECT_EQ(events[1].kind, DHT_EVENT_VALUES);
  EXPECT_EQ(events[1].data, compact_peer("10.0.9.2", 6002));
  EXPECT_EQ(events[2].kind, DHT_EVENT_VALUES6);
  EXPECT_EQ(events[2].data, compact_peer("2001:db8::7", 6003));
  for (const auto &e : events) {
    EXPECT_EQ(e.sends_before, 0u) << "reported before any query";
  }
  EXPECT_EQ(take_queries("get_peers").size(), 2u) << "the played nodes; the announcers only ever queried us";
}

// A reply's peers are gathered into one event per family, unlike stored peers, which are reported
// one by one. The 5-byte string is neither an IPv4 peer of 6 bytes nor an IPv6 peer of 18, and is
// skipped without spoiling its neighbours. At most 341 IPv4 peers are kept, 2046 bytes, and the
// surplus is dropped from the end.
TEST_F(Searches, PeersInAGetPeersReplyBecomeOneEventPerFamily) {
  start(own, true, /*ipv6_socket=*/true);
  Player p = players(1);
  std::vector<Value> many;
  for (int i = 0; i < 342; i++) many.push_back(compact_peer("10.8.0." + std::to_string(i % 250 + 1), (uint16_t)(1000 + i)));
  std::string all_but_last;
  for (int i = 0; i < 341; i++) all_but_last += many[(size_t)i].bytes;
  struct Case {
    const char *what;
    std::vector<Value> values;
    std::string ipv4, ipv6;
  } cases[] = {
      {"both families, and a 5-byte string skipped",
       {compact_peer("10.8.0.1", 1), "12345", compact_peer("2001:db8::1", 2), compact_peer("10.8.0.2", 3)},
       compact_peer("10.8.0.1", 1) + compact_peer("10.8.0.2", 3),
       compact_peer("2001:db8::1", 2)},
      {"342 IPv4 peers keep the first 341", many, all_but_last, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    events.clear();
    // The result is not checked because it differs between rows: the first starts a new search,
    // and the second may find it still running.
    dht_search_start((const uint8_t *)target.data(), 0, AF_INET, record, this);
    auto q = take_queries("get_peers");
    if (q.empty()) { /* a restart waits for its step: let it come */
      advance(20);
      q = take_queries("get_peers");
    }
    ASSERT_FALSE(q.empty());
    // Clears anything the start or the wait reported, so that what follows comes from this one
    // reply.
    events.clear();
    answer(p.nodes[0], q[0], {{"token", "tok"}, {"values", Value::list_of(c.values)}});
    std::string got4, got6;
    for (const auto &e : events) {
      EXPECT_EQ(e.target, target);
      if (e.kind == DHT_EVENT_VALUES) got4 += e.data;
      if (e.kind == DHT_EVENT_VALUES6) got6 += e.data;
    }
    EXPECT_EQ(count_events(DHT_EVENT_VALUES), c.ipv4.empty() ? 0u : 1u);
    EXPECT_EQ(got4, c.ipv4);
    EXPECT_EQ(got6, c.ipv6);
  }
}

/* Nodes named in replies are checked by no one else: the search never aims a query at one that
 * could not be a node (loopback, multicast, zero network, port 0). */
TEST_F(Searches, NodesAtUnusableAddressesNamedInRepliesAreNeverQueried) {
  // Four of the five named nodes have an unusable address or port. Only the one at step 6 may
  // join, so the count becomes 2 with the node that replied.
  Player p = players(1);
  ASSERT_EQ(dht_search_start((const uint8_t *)target.data(), 0, AF_INET, record, this), 1);
  auto q = take_queries("get_peers");
  ASSERT_EQ(q.size(), 1u);
  std::string named = compact_node(node_at(target, 2).id, "127.0.0.1", 6881) +
                      compact_node(node_at(target, 3).id, "224.0.0.1", 6881) +
                      compact_node(node_at(target, 4).id, "0.1.2.3", 6881) +
                      compact_node(node_at(target, 5).id, "10.5.5.5", 0) + node_at(target, 6).compact();
  answer(p.nodes[0], q[0], {{"nodes", named}, {"token", "tok"}});
  EXPECT_EQ(search()->count, 2);
  // Nothing is answered during these 60 s, so queries repeated by the timer are covered as well.
  // Each captured packet is checked, whatever its kind.
  for (int second = 0; second < 60; second++) {
    for (const auto &s : take()) {
      // Finding the prefix at position 0 means the address starts with it, and none of the four
      // unusable addresses does.
      EXPECT_EQ(s.to().rfind("10.0.0.", 0), 0u) << s.to();
    }
    advance(1);
  }
}

// The short transaction id gets its sender blocklisted. The running search loses that candidate
// while the reply is being handled, without waiting for a timer step.
TEST_F(Searches, ABlocklistedNodeLeavesEverySearch) {
  Player p = players(3);
  ASSERT_EQ(dht_search_start((const uint8_t *)target.data(), 0, AF_INET, record, this), 1);
  ASSERT_EQ(search()->count, 3);
  feed(reply({{"id", p.nodes[1].id}}, "xx"), p.nodes[1]);
  EXPECT_EQ(search()->count, 2);
  EXPECT_FALSE(search_candidate_of(search(), (const uint8_t *)p.nodes[1].id.data()));
}

}  // namespace
}  // namespace searches_test
}  // namespace dhttest
