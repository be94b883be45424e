/* The engine's bounds: the query rate limit, values per reply, search slots, store sizes, and the
 * lifetimes of items, announced peers and searches. */
#include <errno.h>

#include <set>

#include "core/dht/dht_internal.h"
#include "core/dht/tests/support/engine_harness.h"

namespace dhttest {
namespace limits_test {

namespace {

class Limits : public EngineTest {
 protected:
  // Does not move the clock itself, so the result shows what the limit lets through at the current
  // time.
  int pings_answered(const Node &from, int count) {
    int answered = 0;
    for (int i = 0; i < count; i++) {
      feed(query("ping", {{"id", from.id}}, "aa"), from);
      answered += (int)take_answers().size();
    }
    return answered;
  }
  /* Announces ip:port for hash the way a well-behaved node does: token first. */
  void announce(const Id &hash, const std::string &ip, uint16_t port) {
    sockaddr_in from = ipv4(ip, port);
    // Derived from ip and port, so an address always announces under the same id and different
    // addresses get different ones.
    Id id = sha256(ip + std::to_string(port));
    feed(query("get_peers", {{"id", id}, {"info_hash", hash}}, "gp"), from);
    // at() throws when get_peers got no answer, so a dropped query cannot pass for a completed
    // announce.
    Value m = take_answers().at(0).message();
    feed(query("announce_peer",
               {{"id", id}, {"info_hash", hash}, {"port", Value::number(port)},
                {"token", m.find("r")->find("token")->bytes}},
               "ap"),
         from);
    // Discards the answer to the announce, so the next take_answers sees only its own.
    take();
  }
  // Gives an empty list both when the query went unanswered and when the reply had no values, so a
  // size of 0 does not tell the two apart.
  std::vector<std::string> values_for(const Id &hash) {
    Node asker = node_at(own, 250);
    feed(query("get_peers", {{"id", asker.id}, {"info_hash", hash}}, "gp"), asker);
    auto sent = take_answers();
    std::vector<std::string> out;
    if (sent.empty()) return out;
    Value m = sent[0].message();
    const Value *values = m.find("r")->find("values");
    for (const auto &v : values ? values->list : std::vector<Value>{}) out.push_back(v.bytes);
    return out;
  }
};

TEST_F(Limits, FourHundredQueriesPassInABurstThenAHundredASecond) {
  Node a = node_at(own, 1);
  EXPECT_EQ(pings_answered(a, 401), 400);
  // Waits in seconds since the previous case, which used up the allowance: 3 s bring 300 back,
  // while 10 s would bring 1000 but stop at the burst size of 400.
  struct Case {
    time_t wait;
    int passing;
  } cases[] = {{0, 0}, {1, 100}, {2, 200}, {3, 300}, {10, 400}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.wait);
    world().clock += c.wait;
    // One ping more than should pass checks the limit from both sides and leaves nothing over for
    // the next case.
    EXPECT_EQ(pings_answered(a, c.passing + 1), c.passing);
  }
  /* A query over the limit is dropped before its sender is learned. */
  Node b = node_at(own, 2);
  // The last case used up the allowance and the clock has not moved since, so even a first ping
  // from a new node is dropped.
  EXPECT_EQ(pings_answered(b, 1), 0);
  EXPECT_FALSE(table_find_node(AF_INET, (const uint8_t *)b.id.data()));
}

TEST_F(Limits, GetPeersOverSixtyStoredPeersReturnsFiftyInARunFromARandomStart) {
  Id hash = id_with(own, {0x99});
  std::vector<std::string> order;
  std::set<size_t> starts;
  // Several seeds are needed because one run cannot show that the start varies.
  for (unsigned seed = 1; seed <= 6; seed++) {
    SCOPED_TRACE(seed);
    // A fresh engine for each seed; the 60 announces cost 120 queries and the lookup one more,
    // well inside the burst of 400.
    start(own, true, false, seed);
    order.clear();
    for (int i = 0; i < 60; i++) {
      std::string ip = "10.6.0." + std::to_string(i + 1);
      announce(hash, ip, (uint16_t)(5000 + i));
      // Same order as in the store, because peer_store_add appends.
      order.push_back(compact_peer(ip, (uint16_t)(5000 + i)));
    }
    auto values = values_for(hash);
    ASSERT_EQ(values.size(), 50u);
    // An unknown first value gives 60, the size of order, and the assertion below stops the test
    // there.
    size_t first = std::find(order.begin(), order.end(), values[0]) - order.begin();
    ASSERT_LT(first, order.size());
    for (size_t i = 0; i < values.size(); i++) {
      // The run wraps round the end: with first = 55, values[5] must be order[0], as 60 % 60 is 0.
      EXPECT_EQ(values[i], order[(first + i) % order.size()]) << i;
    }
    starts.insert(first);
  }
  EXPECT_GT(starts.size(), 1u) << "the start is drawn, not fixed";
}

TEST_F(Limits, The1025thSearchFailsWithNoSpace) {
  // With no node known, a search has no candidates and finishes inside its start. search_new_slot
  // would then reuse finished slots and the 1025th start would succeed.
  learn_good(node_at(own, 1)); /* so that searches keep running */
  for (int i = 0; i < 1024; i++) {
    Id target = sha256("target" + std::to_string(i));
    ASSERT_EQ(dht_search_start((const uint8_t *)target.data(), 0, AF_INET, nullptr, nullptr), 1) << i;
  }
  Id one_more = sha256("one more");
  errno = 0;
  EXPECT_EQ(dht_search_start((const uint8_t *)one_more.data(), 0, AF_INET, nullptr, nullptr), -1);
  EXPECT_EQ(errno, ENOSPC);
  errno = 0;
  // Reading an item needs a search slot as well, so it fails the same way.
  EXPECT_EQ(dht_get_mutable((const uint8_t *)one_more.data(), AF_INET, nullptr, nullptr), -1);
  EXPECT_EQ(errno, ENOSPC);
  Id existing = sha256("target7");
  // search_find_target finds the running search, so no slot is needed; 0 says it had not finished.
  EXPECT_EQ(dht_search_start((const uint8_t *)existing.data(), 0, AF_INET, nullptr, nullptr), 0)
      << "a running search still restarts";
  /* A put without a slot still stores locally and reports the put done. */
  EXPECT_EQ(dht_put_mutable((const uint8_t *)one_more.data(), 1, (const uint8_t *)"x", 1, record, this), 1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, DHT_EVENT_PUT_DONE);
  EXPECT_EQ(dht_mutable_count(), 1);
}

TEST_F(Limits, The4097thItemTargetIsRefusedWhileStoredOnesAreStillReplaced) {
  for (int i = 0; i < 4096; i++) {
    Id target = sha256("item" + std::to_string(i));
    ASSERT_EQ(dht_store_mutable((const uint8_t *)target.data(), 1, (const uint8_t *)"x", 1), 1) << i;
  }
  Id extra = sha256("item extra");
  EXPECT_EQ(dht_store_mutable((const uint8_t *)extra.data(), 1, (const uint8_t *)"x", 1), -1);
  errno = 0;
  // Here the put fails outright, because the item cannot be stored locally; lacking only a search
  // slot, it would succeed.
  EXPECT_EQ(dht_put_mutable((const uint8_t *)extra.data(), 1, (const uint8_t *)"x", 1, record, this), -1);
  EXPECT_EQ(errno, ENOSPC);
  Id stored = sha256("item100");
  // Replacing an item takes no new entry, so it works in a full store and the count below stays at
  // 4096.
  EXPECT_EQ(dht_store_mutable((const uint8_t *)stored.data(), 2, (const uint8_t *)"y", 1), 1);
  EXPECT_EQ(dht_mutable_count(), 4096);
}

TEST_F(Limits, ThePeerStoreKeepsAtMost2048PeersPerHashAnd16384Hashes) {
  Id hash = id_with(own, {0x99});
  uint8_t ip[4] = {10, 0, 0, 1};
  // Same address, different ports: each port makes a separate peer. Ports 1 to 2048 are kept and
  // the last 52 are dropped. Calling the store directly keeps the query rate limit out of it.
  for (int i = 0; i < 2100; i++) peer_store_add((const uint8_t *)hash.data(), ip, 4, (uint16_t)(1 + i));
  EXPECT_EQ(peer_store_find((const uint8_t *)hash.data())->count, 2048);
  peer_store_add((const uint8_t *)hash.data(), ip, 4, 1); /* a known peer is only refreshed */
  EXPECT_EQ(peer_store_find((const uint8_t *)hash.data())->count, 2048);
  // Starts at 1 because the hash above already holds an entry. 16399 more make 16400, so the last
  // 16, hash16384 to hash16399, find the store full.
  for (int i = 1; i < 16400; i++) {
    Id h = sha256("hash" + std::to_string(i));
    peer_store_add((const uint8_t *)h.data(), ip, 4, 1);
  }
  EXPECT_EQ(dht_g.announce_count, 16384);
  Id late = sha256("hash16399");
  EXPECT_FALSE(peer_store_find((const uint8_t *)late.data()));
}

/* Each case starts a fresh engine, creates the thing at its start time and jumps the clock once:
 * the expiry timer is due by then, so the jump's own timer run decides. */
TEST_F(Limits, ItemsPeersAndSearchesVanishAfterTheirLifetimes) {
  Id hash = id_with(own, {0x99});
  // Each pair sits on both sides of a limit. The comparison is strict: a peer announced at t is
  // dropped when t < now - 1920, which is false at t + 1920 and true one second later.
  struct Case {
    const char *what;
    time_t jump;
    bool kept;
  } items[] = {{"item at 7200 s", 7200, true}, {"item at 7201 s", 7201, false}},
    peers[] = {{"peer at 1920 s", 1920, true}, {"peer at 1921 s", 1921, false}},
    searches[] = {{"search at 3720 s", 3720, true}, {"search at 3721 s", 3721, false}};
  for (const auto &c : items) {
    SCOPED_TRACE(c.what);
    start(own);
    ASSERT_EQ(dht_store_mutable((const uint8_t *)hash.data(), 1, (const uint8_t *)"x", 1), 1);
    advance(c.jump);
    EXPECT_EQ(dht_mutable_count(), c.kept ? 1 : 0);
  }
  for (const auto &c : peers) {
    SCOPED_TRACE(c.what);
    start(own);
    announce(hash, "10.6.0.1", 5000);
    advance(c.jump);
    EXPECT_EQ(values_for(hash).size(), c.kept ? 1u : 0u);
  }
  for (const auto &c : searches) {
    SCOPED_TRACE(c.what);
    start(own);
    learn_good(node_at(own, 1)); /* it never answers the search */
    ASSERT_EQ(dht_search_start((const uint8_t *)hash.data(), 0, AF_INET, record, this), 1);
    events.clear();
    // A step on the way would renew last_step and with it the search's lifetime, so the clock has
    // to jump in one go.
    advance(c.jump);
    EXPECT_EQ(dht_g.search_count, c.kept ? 1 : 0);
    ASSERT_EQ(events.size(), c.kept ? 0u : 1u) << "an unfinished search reports done as it goes";
    if (!c.kept) {
      EXPECT_EQ(events[0].kind, DHT_EVENT_SEARCH_DONE);
      EXPECT_EQ(events[0].target, hash);
    }
  }
  /* A finished search goes without a second done event. */
  start(own);
  // No node is known after the fresh start, so the search has nobody to ask and reports done
  // before the call returns.
  ASSERT_EQ(dht_search_start((const uint8_t *)hash.data(), 0, AF_INET, record, this), 1);
  ASSERT_EQ(count_events(DHT_EVENT_SEARCH_DONE), 1u);
  advance(3721);
  EXPECT_EQ(dht_g.search_count, 0);
  // searches_expire reports done only for searches that had not finished, so the count stays at
  // one.
  EXPECT_EQ(count_events(DHT_EVENT_SEARCH_DONE), 1u);
}

TEST_F(Limits, TheSleepHintPointsAtTheNextTimer) {
  time_t sleep = -1;
  ASSERT_EQ(dht_engine_process(nullptr, 0, nullptr, 0, &sleep, nullptr, nullptr), 1);
  // No search has started yet, so maintenance alone sets the sleep.
  EXPECT_EQ(sleep, dht_g.maintenance_time - dht_g.now);
  EXPECT_GE(sleep, 0);
  EXPECT_LE(sleep, 179);
  learn_good(node_at(own, 1));
  ASSERT_EQ(dht_search_start((const uint8_t *)own.data(), 0, AF_INET, nullptr, nullptr), 1);
  // The start left search_time at its own second, so this call finds it due and replaces it with a
  // real time.
  world().clock += 1;
  ASSERT_EQ(dht_engine_process(nullptr, 0, nullptr, 0, &sleep, nullptr, nullptr), 1);
  // The search stepped one second ago and is next due 10 to 19 s after that step, which is at
  // least 9 s from now.
  EXPECT_GE(dht_g.search_time, dht_g.now + 9);
  EXPECT_EQ(sleep, std::min(dht_g.maintenance_time, dht_g.search_time) - dht_g.now);
}

}  // namespace
}  // namespace limits_test
}  // namespace dhttest
