/* Mutable items: the local store's sequence rule, gets and puts against nodes the test plays, and
 * the put_mutable and get_mutable messages other nodes send. */
#include <errno.h>

#include "core/dht/dht_internal.h"
#include "core/dht/tests/support/engine_harness.h"

namespace dhttest {
namespace mutable_items_test {

namespace {

// Checks versioned blobs kept under 32-byte targets from three sides: direct calls to the local
// store, gets and puts started here against nodes the test plays, and queries fed in as if another
// node had sent them. Network tests fill the table through players(), start an operation, let
// play_until() move the clock until the wanted event, then compare the events, the messages the
// nodes received and the store. stored_items() is the view of the store that the checks share.
// What a start reports before it returns is already in events when the call comes back, so tests
// clear events between phases.
struct Stored {
  Id target;
  uint64_t seq;
  std::string blob;
  time_t stored;
};

// Copies the store out through the C-style walk. The lambda captures nothing so that it can
// convert to a plain function pointer, which is why the vector travels through the user pointer.
// The order is the walk's own, newest first.
std::vector<Stored> stored_items() {
  std::vector<Stored> out;
  dht_mutable_foreach(
      [](void *user, const uint8_t *target, uint64_t seq, const uint8_t *blob, int length, time_t stored) {
        static_cast<std::vector<Stored> *>(user)->push_back(
            {Id((const char *)target, 32), seq, std::string((const char *)blob, (size_t)length), stored});
        // Zero lets the walk go on; a nonzero result would end it after this item.
        return 0;
      },
      &out);
  return out;
}

class MutableItems : public EngineTest {
 protected:
  Id target;
  void SetUp() override {
    EngineTest::SetUp();
    target = id_with(own, {0x90, 0x33});
  }
  const uint8_t *t() const { return (const uint8_t *)target.data(); }
  // Returns the engine's verdict: 1 when the blob was stored, 0 when it was refused.
  int store(uint64_t seq, const std::string &blob) {
    return dht_store_mutable(t(), seq, (const uint8_t *)blob.data(), (int)blob.size());
  }
  // Node i is made i + 1 steps from the target, so an index into p.nodes is also its rank by
  // closeness. The expected index sets below rely on that.
  Player players(int count) {
    Player p;
    for (int i = 0; i < count; i++) {
      p.nodes.push_back(node_at(target, i + 1));
      learn_good(p.nodes.back());
    }
    // Drops whatever learning the nodes made the engine send, so that later captures hold just the
    // traffic of the operation under test.
    take();
    return p;
  }
};

// The steps build on each other and must keep their order. After 7 is stored, a second 7 and a 6
// are refused, 8 replaces it, and UINT64_MAX replaces 8. The last step needs an unsigned
// comparison: read as signed, that value would be -1 and lose.
TEST_F(MutableItems, AStoredItemIsReplacedOnlyByAGreaterSeq) {
  struct Step {
    uint64_t seq;
    const char *blob;
    int result;
    uint64_t kept_seq;
    const char *kept_blob;
  } steps[] = {
      {7, "seven", 1, 7, "seven"},
      {7, "again", 0, 7, "seven"},
      {6, "older", 0, 7, "seven"},
      {8, "eight", 1, 8, "eight"},
      {UINT64_MAX, "last", 1, UINT64_MAX, "last"},
  };
  for (const auto &s : steps) {
    SCOPED_TRACE(s.blob);
    // Gives each step its own clock value. Without it the stored time would match even if a
    // replacement kept the old stamp.
    advance(10);
    EXPECT_EQ(store(s.seq, s.blob), s.result);
    auto items = stored_items();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].seq, s.kept_seq);
    EXPECT_EQ(items[0].blob, s.kept_blob);
    if (s.result == 1) {
      EXPECT_EQ(items[0].stored, world().clock) << "a replacement is stored anew";
    }
  }
}

// The two entry points refuse differently: the put returns -1 and sets EINVAL, while the direct
// store just returns 0. Clearing errno first proves that the value comes from this call.
TEST_F(MutableItems, PutsOfEmptyOrOversizedBlobsFailAndStoreNothing) {
  std::string too_long(1153, 'x');
  struct Case {
    const char *what;
    const std::string blob;
  } cases[] = {{"empty", ""}, {"1153 bytes", too_long}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    errno = 0;
    EXPECT_EQ(dht_put_mutable(t(), 1, (const uint8_t *)c.blob.data(), (int)c.blob.size(), record, this), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(store(1, c.blob), 0);
  }
  EXPECT_EQ(dht_mutable_count(), 0);
  // A refused put must not run the callback at all, not even with a done event.
  EXPECT_TRUE(events.empty());
}

// With no node to ask there is nothing to wait for, so the callback runs before the start call
// returns. A caller must have its callback data ready by then. The parts use separate targets, so
// the item stored for one cannot show up in another.
TEST_F(MutableItems, OnAnEmptyTableGetsAndPutsEndInsideTheirStart) {
  ASSERT_EQ(dht_get_mutable(t(), AF_INET, record, this), 1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, DHT_EVENT_SEARCH_DONE);

  events.clear();
  Id held = id_with(target, {0x92});
  ASSERT_EQ(dht_store_mutable((const uint8_t *)held.data(), 4, (const uint8_t *)"four", 4), 1);
  EXPECT_EQ(dht_get_mutable((const uint8_t *)held.data(), AF_INET, record, this), 1);
  // A get that has an item to report ends with that item and sends no separate done event.
  ASSERT_EQ(events.size(), 2u) << "the local item at once, then again as the search's result";
  for (const auto &e : events) {
    EXPECT_EQ(e.kind, DHT_EVENT_ITEM);
    EXPECT_EQ(e.target, held);
    EXPECT_EQ(e.data, "four");
  }

  events.clear();
  Id other = id_with(target, {0x91});
  ASSERT_EQ(dht_put_mutable((const uint8_t *)other.data(), 1, (const uint8_t *)"x", 1, record, this), 1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, DHT_EVENT_PUT_DONE);
  EXPECT_TRUE(take().empty());

  errno = 0;
  // The fixture's default engine has no IPv6 socket, so this valid family is refused; AF_UNIX
  // below is refused as well.
  EXPECT_EQ(dht_get_mutable(t(), AF_INET6, record, this), -1);
  EXPECT_EQ(errno, EAFNOSUPPORT);
  EXPECT_EQ(dht_get_mutable(t(), AF_UNIX, record, this), -1);
}

TEST_F(MutableItems, AGetReportsTheLocalItemAtOnceAndStillAsksTheNetwork) {
  Player p = players(3);
  ASSERT_EQ(store(4, "four"), 1);
  ASSERT_EQ(dht_get_mutable(t(), AF_INET, record, this), 1);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].kind, DHT_EVENT_ITEM);
  EXPECT_EQ(events[0].data, "four");
  // No packet had been sent when the event fired, so the local item does not wait for the network.
  EXPECT_EQ(events[0].sends_before, 0u);
  // The number is read from the search record and then looked for in the queries' transaction ids,
  // which ties each query to this search.
  uint16_t number = search_find_target(t(), AF_INET, SEARCH_ITEM)->number;
  auto asked = take_queries("get_mutable");
  ASSERT_EQ(asked.size(), 3u);
  for (const auto &q : asked) {
    EXPECT_EQ(q.arg("target")->bytes, target);
    EXPECT_EQ(q.tid(), tid_of("gm", number));
  }
}

// The local item competes with what the nodes hold. Local 4 against 5 and 3 gives 5; local 4
// against a rival 4 and a 3 keeps the local blob, since a tie does not displace it; with nothing
// stored, the 2 found is taken.
TEST_F(MutableItems, AGetKeepsTheGreatestSeqFoundAndStoresItLocally) {
  struct Case {
    const char *what;
    uint64_t local_seq; /* 0: nothing stored here */
    std::map<int, std::pair<uint64_t, std::string>> held;
    uint64_t seq;
    std::string blob;
  } cases[] = {
      {"a greater seq wins over the local one", 4, {{0, {5, "five"}}, {1, {3, "three"}}}, 5, "five"},
      {"an equal seq does not displace the local one", 4, {{0, {4, "rival"}}, {1, {3, "three"}}}, 4, "four"},
      {"found where nothing was stored", 0, {{1, {2, "two"}}}, 2, "two"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs an empty store: a 5 left by the first would make the second case's store of
    // 4 fail.
    start(own);
    Player p = players(3);
    p.items = c.held;
    if (c.local_seq) {
      ASSERT_EQ(store(c.local_seq, "four"), 1);
    }
    ASSERT_EQ(dht_get_mutable(t(), AF_INET, record, this), 1);
    // Drops the immediate report of the local item, so the single event counted below is the
    // search's final result.
    events.clear();
    ASSERT_GE(play_until(p, DHT_EVENT_ITEM), 10);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].data, c.blob);
    auto items = stored_items();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].seq, c.seq);
    EXPECT_EQ(items[0].blob, c.blob);
    EXPECT_TRUE(p.received_named("put_mutable").empty()) << "a get puts nothing";
  }
}

TEST_F(MutableItems, AGetThatFindsNothingEndsWithTheDoneEvent) {
  Player p = players(2);
  ASSERT_EQ(dht_get_mutable(t(), AF_INET, record, this), 1);
  ASSERT_GE(play_until(p, DHT_EVENT_SEARCH_DONE), 10);
  EXPECT_EQ(count_events(DHT_EVENT_ITEM), 0u);
}

// Nodes 0 to 7 are the first eight that reply. Node 3 gave no token, so it cannot be sent a put,
// yet it still uses up one of the eight places: seven puts go out and node 8 does not step in.
TEST_F(MutableItems, APutGoesToTheFirstEightLiveCandidatesThatRepliedWithTheirOwnTokens) {
  Player p = players(10);
  p.tokenless = {3};
  std::string blob = "presence";
  ASSERT_EQ(dht_put_mutable(t(), 9, (const uint8_t *)blob.data(), (int)blob.size(), record, this), 1);
  EXPECT_EQ(stored_items().at(0).seq, 9u) << "stored locally first";
  uint16_t number = search_find_target(t(), AF_INET, SEARCH_ITEM)->number;
  ASSERT_GE(play_until(p, DHT_EVENT_PUT_DONE), 10);
  EXPECT_EQ(count_events(DHT_EVENT_PUT_DONE), 1u);
  std::set<int> to;
  for (const auto &q : p.received_named("put_mutable")) {
    int i = p.index_of(q);
    to.insert(i);
    // Each node must get back the token it handed out itself; another node's token would fail
    // here.
    EXPECT_EQ(q.arg("token")->bytes, p.nodes[(size_t)i].token());
    EXPECT_EQ(q.arg("blob")->bytes, blob);
    EXPECT_EQ(q.arg("seq")->integer, 9u);
    EXPECT_EQ(q.arg("target")->bytes, target);
    EXPECT_EQ(q.tid(), tid_of("pm", number));
  }
  EXPECT_EQ(to, (std::set<int>{0, 1, 2, 4, 5, 6, 7}));
}

TEST_F(MutableItems, APutMutableWithAValidTokenStoresOnlyNewerVersions) {
  Node a = node_at(own, 200);
  // A put needs a token, and a get_mutable reply carries one. The same node sends both messages,
  // and its one token serves all four steps.
  feed(query("get_mutable", {{"id", a.id}, {"target", target}}, "gm"), a);
  Value got = take_answers().at(0).message();
  std::string token = got.find("r")->find("token")->bytes;
  struct Step {
    uint64_t seq;
    const char *blob;
    uint64_t kept_seq;
    const char *kept_blob;
  } steps[] = {{5, "five", 5, "five"}, {5, "other", 5, "five"}, {4, "four", 5, "five"}, {6, "six", 6, "six"}};
  for (const auto &s : steps) {
    SCOPED_TRACE(s.blob);
    feed(query("put_mutable",
               {{"blob", s.blob}, {"id", a.id}, {"seq", Value::number(s.seq)}, {"target", target}, {"token", token}},
               "pm"),
         a);
    auto sent = take_answers();
    ASSERT_EQ(sent.size(), 1u);
    Value m = sent[0].message();
    EXPECT_EQ(m.find("y")->bytes, "r") << "acknowledged whatever the outcome";
    auto items = stored_items();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].seq, s.kept_seq);
    EXPECT_EQ(items[0].blob, s.kept_blob);
  }
}

TEST_F(MutableItems, AGetMutableReplyTeachesEveryWholeNodeItLists) {
  Player p = players(1);
  ASSERT_EQ(dht_get_mutable(t(), AF_INET, record, this), 1);
  auto asked = take_queries("get_mutable");
  ASSERT_EQ(asked.size(), 1u);
  Node listed = node_at(target, 9);
  // A compact IPv4 node is 38 bytes: 32 of id, 4 of address, 2 of port. The extra byte makes 39,
  // so one entry is read and the leftover is ignored.
  answer(p.nodes[0], asked[0], {{"nodes", listed.compact() + "x"}, {"token", "tok"}});
  auto next = take_queries("get_mutable");
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].to(), listed.ip + ":" + std::to_string(listed.port)) << "and asks it next";
  EXPECT_EQ(good_nodes(), 1);
  EXPECT_EQ(dubious_nodes(), 1) << "the one whole entry";
  EXPECT_TRUE(search_candidate_of(search_find_target(t(), AF_INET, SEARCH_ITEM), (const uint8_t *)listed.id.data()));
  // A blocklisted sender's queries get no answer, so one answer shows that the odd length was not
  // held against it.
  feed(query("ping", {{"id", p.nodes[0].id}}, "aa"), p.nodes[0]);
  EXPECT_EQ(take_answers().size(), 1u) << "the sender is not blocklisted";
}

// The clock is not moved between the three stores, so the order expected, 3 down to 1, is that of
// storing and not of the time stamps.
TEST_F(MutableItems, ForeachVisitsNewestFirstAndStopsWhenAsked) {
  for (uint8_t i = 1; i <= 3; i++) {
    Id id = id_with(target, {i});
    dht_store_mutable((const uint8_t *)id.data(), i, (const uint8_t *)"b", 1);
  }
  auto items = stored_items();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].seq, 3u);
  EXPECT_EQ(items[2].seq, 1u);
  // Without a callback the walk just counts.
  EXPECT_EQ(dht_mutable_foreach(nullptr, nullptr), 3);
  EXPECT_EQ(dht_mutable_count(), 3);
  int seen = 0;
  // The callback returns 1 on its second visit. The walk hands back that 1 instead of the item
  // count, and the third item is not visited.
  EXPECT_EQ(dht_mutable_foreach([](void *user, const uint8_t *, uint64_t, const uint8_t *, int,
                                   time_t) { return ++*static_cast<int *>(user) == 2 ? 1 : 0; },
                                &seen),
            1);
  EXPECT_EQ(seen, 2);
}

}  // namespace
}  // namespace mutable_items_test
}  // namespace dhttest
