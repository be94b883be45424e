/* Messages on the wire: exact query bytes, the answers and errors to every query, how each field
 * is found (accepted, absent or unparseable), replies that get their sender blocklisted, and sends
 * that are refused rather than cut. */
#include <errno.h>

#include <cstring>

#include "core/dht/dht_internal.h"
#include "core/dht/tests/support/engine_harness.h"

namespace dhttest {
namespace wire_test {

namespace {

using Args = std::vector<std::pair<std::string, Value>>;

// Each test feeds the engine datagrams as if from a given address, then takes what it tried to
// send and compares it as raw bytes or decoded fields. The engine runs in the test's own process
// and keeps its state between the rows of a table, so row order matters unless the loop calls
// start again. Replies are accepted only after a matching query, which the tests create with a
// real ping or record through asked. Tokens are tied to an address, so the node that fetched one
// must also be the one that uses it.
class Wire : public EngineTest {
 protected:
  // Gives the same node on each call, so a token fetched for one copy is good for the next.
  Node asker() { return node_at(own, 200); }
  /* The token the engine hands asker, from a get_peers answer. */
  std::string token_of(const Node &n) {
    feed(query("get_peers", {{"id", n.id}, {"info_hash", own}}, "tk"), n);
    auto sent = take_answers();
    EXPECT_EQ(sent.size(), 1u);
    // The EXPECT above does not end the function, so this return keeps an empty list from being
    // indexed.
    if (sent.empty()) return "";
    Value m = sent[0].message();
    const Value *r = m.find("r");
    return r && r->find("token") ? r->find("token")->bytes : "";
  }
};

TEST_F(Wire, PingIsExactBytesWithAndWithoutTheVersionTag) {
  // Built with a count, because a plain literal would end at its first zero byte.
  const std::string zeros(2, '\0');
  struct Case {
    bool tag;
    // Starts with the 'e' that closes the "a" dictionary, right after the 32 id bytes.
    std::string expected_tail;
  } cases[] = {
      {true, "e1:q4:ping1:t4:pn" + zeros + "1:v4:VQ" + zeros + "1:y1:qe"},
      {false, "e1:q4:ping1:t4:pn" + zeros + "1:y1:qe"},
  };
  for (const auto &c : cases) {
    // Starts the engine afresh for each row, once with the version tag and once without.
    start(own, c.tag);
    sockaddr_in to = ipv4("10.1.2.3", 6881);
    ASSERT_GT(dht_engine_ping((const sockaddr *)&to, sizeof to), 0);
    auto sent = take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].data, "d1:ad2:id32:" + own + c.expected_tail) << "tag " << c.tag;
    EXPECT_EQ(sent[0].to(), "10.1.2.3:6881");
    EXPECT_EQ(sent[0].socket, 4);
    EXPECT_EQ(sent[0].flags, 0);
  }
}

TEST_F(Wire, EveryQueryIsAnsweredWithItsTidSortedKeysAndTheVersion) {
  // These three nodes are what the "nodes" fields below must hold.
  for (int i = 1; i <= 3; i++) learn_good(node_at(own, i));
  Node a = asker();
  std::string token = token_of(a);
  ASSERT_EQ(token.size(), 8u);
  // Three separate targets: hash receives the announce, item receives the put, and unknown stays
  // empty, so that get_mutable on it yields nodes but no blob.
  Id hash = id_with(own, {0x99}), item = id_with(own, {0x77}), unknown = id_with(own, {0x55});

  /* A sequence: the announce fills the peer store for the second get_peers, the put the item. */
  struct Case {
    // The tids run from 1 to 15 bytes, and one holds a zero and a 0xff byte, to show that they are
    // echoed as raw bytes and not as text.
    std::string name, tid;
    Args args;
    std::vector<std::string> keys;
  } cases[] = {
      {"ping", "a", {{"id", a.id}}, {"id"}},
      {"find_node", "abcd", {{"id", a.id}, {"target", hash}}, {"id", "nodes"}},
      {"get_peers", "fifteen bytes!!", {{"id", a.id}, {"info_hash", hash}}, {"id", "nodes", "token"}},
      {"announce_peer",
       std::string("\0\xff", 2),
       {{"id", a.id}, {"info_hash", hash}, {"port", Value::number(6881)}, {"token", token}},
       {"id"}},
      {"get_peers", "gp2", {{"id", a.id}, {"info_hash", hash}}, {"id", "nodes", "token", "values"}},
      {"get_mutable", "gm", {{"id", a.id}, {"target", unknown}}, {"id", "nodes", "token"}},
      {"put_mutable",
       "pm",
       {{"blob", "hello"}, {"id", a.id}, {"seq", Value::number(3)}, {"target", item}, {"token", token}},
       {"id"}},
      {"get_mutable", "gm2", {{"id", a.id}, {"target", item}}, {"blob", "id", "nodes", "seq", "token"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name + " " + testing::PrintToString(c.tid));
    feed(query(c.name, c.args, c.tid), a);
    auto sent = take_answers();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].to(), a.ip + ":" + std::to_string(a.port));
    EXPECT_EQ(sent[0].flags, 0);
    Value m = sent[0].message();
    // Keys are compared in the order they were written, which checks the sorting as well as the
    // set.
    EXPECT_EQ(m.keys(), (std::vector<std::string>{"r", "t", "v", "y"}));
    EXPECT_EQ(m.find("t")->bytes, c.tid);
    EXPECT_EQ(m.find("v")->bytes, std::string("VQ\0\0", 4));
    EXPECT_EQ(m.find("y")->bytes, "r");
    const Value *r = m.find("r");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->keys(), c.keys);
    EXPECT_EQ(r->find("id")->bytes, own);
    if (r->find("token")) {
      // The same token each time: the asker's address does not change and no time passes that
      // could rotate the secret.
      EXPECT_EQ(r->find("token")->bytes, token);
    }
    if (r->find("nodes")) {
      // Three entries of 38 bytes make 114; the asker's own queries do not add it as a fourth.
      EXPECT_EQ(r->find("nodes")->bytes.size(), 3u * 38);
    }
    if (r->find("values")) {
      ASSERT_EQ(r->find("values")->list.size(), 1u);
      // The peer is the asker's IP with the port it announced, 6881, not the port its datagrams
      // came from.
      EXPECT_EQ(r->find("values")->list[0].bytes, compact_peer(a.ip, 6881));
    }
    if (r->find("blob")) {
      EXPECT_EQ(r->find("blob")->bytes, "hello");
      EXPECT_EQ(r->find("seq")->integer, 3u);
    }
  }
}

TEST_F(Wire, ErrorsCarryCode203TheirTextAndTheTid) {
  Node a = asker();
  std::string token = token_of(a);
  Id hash = id_with(own, {0x99});
  // One byte over the largest blob accepted, 1152, which the next test sends.
  std::string too_long(1153, 'b');
  struct Case {
    std::string name;
    Args args;
    // Each row spoils a single field and keeps the others valid, so the text shows which check
    // refused it. The token is tried both cut to 7 bytes and with the right length but wrong
    // content.
    std::string text;
  } cases[] = {
      {"get_peers", {{"id", a.id}}, "Get_peers with no info_hash"},
      {"announce_peer", {{"id", a.id}, {"port", Value::number(1)}, {"token", token}}, "Announce_peer with no info_hash"},
      {"announce_peer",
       {{"id", a.id}, {"info_hash", hash}, {"port", Value::number(1)}, {"token", token.substr(0, 7)}},
       "Announce_peer with wrong token"},
      {"announce_peer",
       {{"id", a.id}, {"info_hash", hash}, {"port", Value::number(1)}, {"token", "12345678"}},
       "Announce_peer with wrong token"},
      {"announce_peer", {{"id", a.id}, {"info_hash", hash}, {"token", token}}, "Announce_peer with forbidden port number"},
      {"announce_peer",
       {{"id", a.id}, {"info_hash", hash}, {"port", Value::number(0)}, {"token", token}},
       "Announce_peer with forbidden port number"},
      {"get_mutable", {{"id", a.id}}, "Get_mutable with no target"},
      {"put_mutable",
       {{"blob", "x"}, {"id", a.id}, {"seq", Value::number(1)}, {"token", token}},
       "Put_mutable with no target"},
      {"put_mutable", {{"blob", "x"}, {"id", a.id}, {"target", hash}, {"token", token}}, "Put_mutable with no seq"},
      {"put_mutable",
       {{"id", a.id}, {"seq", Value::number(1)}, {"target", hash}, {"token", token}},
       "Put_mutable with invalid blob size"},
      {"put_mutable",
       {{"blob", ""}, {"id", a.id}, {"seq", Value::number(1)}, {"target", hash}, {"token", token}},
       "Put_mutable with invalid blob size"},
      {"put_mutable",
       {{"blob", too_long}, {"id", a.id}, {"seq", Value::number(1)}, {"target", hash}, {"token", token}},
       "Put_mutable with invalid blob size"},
      {"put_mutable",
       {{"blob", "x"}, {"id", a.id}, {"seq", Value::number(1)}, {"target", hash}, {"token", "abcdefgh"}},
       "Put_mutable with wrong token"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    feed(query(c.name, c.args, "er"), a);
    auto sent = take_answers();
    ASSERT_EQ(sent.size(), 1u);
    Value m = sent[0].message();
    EXPECT_EQ(m.keys(), (std::vector<std::string>{"e", "t", "v", "y"}));
    EXPECT_EQ(m.find("y")->bytes, "e");
    EXPECT_EQ(m.find("t")->bytes, "er");
    const Value *e = m.find("e");
    ASSERT_EQ(e->kind, Value::List);
    // An error is a list of the code and then the text.
    ASSERT_EQ(e->list.size(), 2u);
    EXPECT_EQ(e->list[0].integer, 203u);
    EXPECT_EQ(e->list[1].bytes, c.text);
  }
  // No refused put may have left an item in the store.
  EXPECT_EQ(dht_mutable_count(), 0);
}

/* Fields are found by their key anywhere in the datagram, with every length checked. */
TEST_F(Wire, FieldsAreAcceptedAbsentOrMakeTheMessageUnparseable) {
  Node a = asker();
  std::string token = token_of(a);
  Id hash = id_with(own, {0x99});
  // A marker of its own is needed, because an empty tid is a real expectation: a query whose tid
  // counts as absent is still answered, with an empty "t".
  const std::string none = "<none>";
  auto ping = [&](const std::string &tid) { return query("ping", {{"id", a.id}}, tid); };
  // Written by hand because query() would encode the port properly. The caller passes the whole
  // bencoded number, so announce("i6881") yields "i68815:token", where the digits run into the
  // next key's length and end at ':' instead of 'e'.
  auto announce = [&](const std::string &port) {
    return "d1:ad2:id32:" + a.id + "9:info_hash32:" + hash + "4:port" + port + "5:token8:" + token +
           "e1:q13:announce_peer1:t2:ap1:y1:qe";
  };
  // Takes raw bencode for the same reason: put("i7", "1:x") yields "i76:target", a number that is
  // not closed by 'e'.
  auto put = [&](const std::string &seq, const std::string &blob) {
    return "d1:ad4:blob" + blob + "2:id32:" + a.id + "3:seq" + seq + "6:target32:" + hash + "5:token8:" + token +
           "e1:q11:put_mutable1:t2:pm1:y1:qe";
  };
  // Three outcomes are told apart: no answer at all, an error with its text, and a normal reply.
  // An absent field gives an error only when the query needs it, while a length running past the
  // end drops the whole message.
  struct Case {
    std::string what, datagram;
    std::string tid;  /* the answer's tid, or none for no answer */
    std::string text; /* the error text, empty for a reply */
  } cases[] = {
      {"tid of 15 bytes", ping("123456789012345"), "123456789012345", ""},
      {"tid of 16 bytes is absent", ping("1234567890123456"), "", ""},
      {"tid of 0 bytes is absent", ping(""), "", ""},
      {"tid running past the end", "d1:ad2:id32:" + a.id + "e1:q4:ping1:y1:q1:t99:abe", none, ""},
      {"tid length of 25 digits", "d1:ad2:id32:" + a.id + "e1:q4:ping1:y1:q1:t9999999999999999999999999:x", none,
       ""},
      {"id cut short", "d1:q4:ping1:t2:aa1:y1:q1:ad2:id32:" + a.id.substr(0, 20), none, ""},
      {"no id", query("ping", {{"di", a.id}}, "aa"), none, ""},
      {"all-zero id", query("ping", {{"id", std::string(32, '\0')}}, "aa"), none, ""},
      {"our own id", query("ping", {{"id", own}}, "aa"), none, ""},
      {"\"1:y1:r\" anywhere makes it a reply", query("ping", {{"id", a.id}, {"x", "1:y1:r"}}, tid_of("zz", 0)), none,
       ""},
      {"unknown query name", query("hello", {{"id", a.id}}, "aa"), none, ""},
      {"no message type", "d1:ad2:id32:" + a.id + "e1:q4:ping1:t2:aae", none, ""},
      {"an error message", "d1:eli201e4:oopse2:id32:" + a.id + "1:t2:aa1:y1:ee", none, ""},
      {"target cut short", "d1:q9:find_node1:t2:aa1:y1:q1:ad2:id32:" + a.id + "6:target32:abc", none, ""},
      {"info_hash cut short", "d1:q9:get_peers1:t2:aa1:y1:q1:ad2:id32:" + a.id + "9:info_hash32:abc", none, ""},
      {"token of 128 bytes is absent",
       query("announce_peer",
             {{"id", a.id}, {"info_hash", hash}, {"port", Value::number(1)}, {"token", std::string(128, 't')}}, "ap"),
       "ap", "Announce_peer with wrong token"},
      {"token running past the end", "d1:ad2:id32:" + a.id + "e1:q4:ping1:t2:aa1:y1:q5:token50:xx", none, ""},
      {"port 65535", announce("i65535e"), "ap", ""},
      {"port 65536 is absent", announce("i65536e"), "ap", "Announce_peer with forbidden port number"},
      {"negative port is absent", announce("i-1e"), "ap", "Announce_peer with forbidden port number"},
      {"port without its 'e' is absent", announce("i6881"), "ap", "Announce_peer with forbidden port number"},
      {"seq 2^64-1", put("i18446744073709551615e", "1:x"), "pm", ""},
      {"seq above 2^64-1 is absent", put("i18446744073709551616e", "1:x"), "pm", "Put_mutable with no seq"},
      {"seq of 40 digits is absent", put(std::string("i").append(40, '9').append("e"), "1:x"), "pm", "Put_mutable with no seq"},
      {"seq without its 'e' is absent", put("i7", "1:x"), "pm", "Put_mutable with no seq"},
      {"blob of 1152 bytes", put("i1e", std::string("1152:").append(1152, 'b')), "pm", ""},
      {"blob running past the end", "d1:ad2:id32:" + a.id + "e1:q4:ping1:t2:aa1:y1:q4:blob9:abc", none, ""},
      {"nodes running past the end", "d1:ad2:id32:" + a.id + "5:nodes38:abce1:q4:ping1:t2:aa1:y1:qe", none, ""},
      {"nodes6 of 20 digits", "d1:ad2:id32:" + a.id + "6:nodes699999999999999999999:e1:q4:ping1:t2:aa1:y1:qe", none,
       ""},
      {"a peer of values running past the end",
       "d1:ad2:id32:" + a.id + "e1:q4:ping1:t2:aa1:y1:q6:valuesl6:abcdef6:abc", none, ""},
  };
  // The rows share one engine: the put with seq 1 and 1152 bytes comes after seq 2^64-1 was
  // accepted for the same target, and is still answered with a reply and not an error.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // The call returns 1 for ignored datagrams too; only the missing answer shows that one was
    // dropped.
    ASSERT_EQ(feed(c.datagram, a), 1);
    auto sent = take_answers();
    if (c.tid == none) {
      EXPECT_TRUE(sent.empty()) << testing::PrintToString(sent.empty() ? "" : sent[0].data);
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    Value m = sent[0].message();
    // For the tids of 16 and 0 bytes this compares with an empty string, so the key is present but
    // holds nothing.
    EXPECT_EQ(m.find("t")->bytes, c.tid);
    if (c.text.empty()) {
      EXPECT_EQ(m.find("y")->bytes, "r");
    } else {
      ASSERT_TRUE(m.find("e"));
      EXPECT_EQ(m.find("e")->list[1].bytes, c.text);
    }
  }
  /* None of the odd datagrams got the asker blocklisted. */
  feed(ping("ok"), a);
  EXPECT_EQ(take_answers().size(), 1u);
}

TEST_F(Wire, AnnounceWithImpliedPortStoresTheSourcePort) {
  Node a = asker();
  std::string token = token_of(a);
  Id hash = id_with(own, {0x99});
  // The message carries both implied_port and port 9999; the stored peer must have the source
  // port, so 9999 has to lose.
  feed(query("announce_peer",
             {{"id", a.id}, {"implied_port", Value::number(1)}, {"info_hash", hash}, {"port", Value::number(9999)},
              {"token", token}},
             "ap"),
       a);
  ASSERT_EQ(take_answers().size(), 1u);
  // The peer store is checked from outside, through the "values" of a later get_peers.
  feed(query("get_peers", {{"id", a.id}, {"info_hash", hash}}, "gp"), a);
  auto sent = take_answers();
  ASSERT_EQ(sent.size(), 1u);
  Value m = sent[0].message();
  const Value *values = m.find("r")->find("values");
  ASSERT_TRUE(values);
  ASSERT_EQ(values->list.size(), 1u);
  EXPECT_EQ(values->list[0].bytes, compact_peer(a.ip, a.port));
}

TEST_F(Wire, FindNodeAnswersTheFamiliesItWasAskedFor) {
  // Restarts with a second socket, as the default engine refuses IPv6 addresses.
  start(own, true, /*ipv6_socket=*/true);
  for (int i = 1; i <= 2; i++) {
    learn_good(node_at(own, i));
    sockaddr_in6 six = ipv6("2001:db8::" + std::to_string(i), 7000);
    // The ping is recorded as sent before its reply is fed, since an unasked reply would teach the
    // engine nothing.
    asked((const sockaddr *)&six, sizeof six, tid_of("pn", 0));
    feed(reply({{"id", id_with(own, {(uint8_t)(0x60 + i)})}}, tid_of("pn", 0)), (const sockaddr *)&six, sizeof six);
  }
  // The lengths checked below rest on exactly two IPv6 nodes, so the test stops here if they were
  // not learned.
  ASSERT_EQ(good_nodes(AF_INET6), 2);
  sockaddr_in6 asker6 = ipv6("2001:db8::99", 6881);
  struct Case {
    const char *what;
    bool from_ipv6;
    // An empty list leaves the key out of the query. The engine then answers with the family the
    // query came over, and does the same when it knows none of the words.
    std::vector<Value> want;
    std::vector<std::string> keys;
  } cases[] = {
      {"IPv4, no want", false, {}, {"id", "nodes"}},
      {"IPv4, want n6", false, {"n6"}, {"id", "nodes6"}},
      {"IPv4, want n4 and n6", false, {"n4", "n6"}, {"id", "nodes", "nodes6"}},
      {"IPv4, only unknown words", false, {"n5", "xyz"}, {"id", "nodes"}},
      {"IPv6, no want", true, {}, {"id", "nodes6"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Args args = {{"id", asker().id}, {"target", own}};
    if (!c.want.empty()) args.emplace_back("want", Value::list_of(c.want));
    std::string q = query("find_node", args, "fn");
    if (c.from_ipv6) feed(q, (const sockaddr *)&asker6, sizeof asker6);
    else feed(q, asker());
    auto sent = take_answers();
    ASSERT_EQ(sent.size(), 1u);
    Value m = sent[0].message();
    const Value *r = m.find("r");
    EXPECT_EQ(r->keys(), c.keys);
    if (r->find("nodes6")) {
      // An IPv6 entry is 32 bytes of id, 16 of address and 2 of port, so two nodes take 100 bytes.
      EXPECT_EQ(r->find("nodes6")->bytes.size(), 2u * 50);
    }
  }
}

// Broken lists are one byte off a whole entry: 39 is 38 plus one, 49 is 50 less one. Being
// blocklisted shows in three ways: nothing is learned, the sender's queries get no answer, and
// pings to it fail with EPERM.
TEST_F(Wire, RepliesWithBadTidsOrBrokenNodeListsBlocklistTheirSender) {
  Node b = node_at(own, 5);
  struct Case {
    const char *what;
    std::string datagram;
  } cases[] = {
      {"2-byte tid", reply({{"id", b.id}}, "pn")},
      {"5-byte tid", reply({{"id", b.id}}, "pn\0\0\0")},
      {"find_node reply with 39 bytes of nodes",
       reply({{"id", b.id}, {"nodes", compact_node(id_with(own, {1}), "10.9.9.9", 7) + "x"}}, tid_of("fn", 0))},
      {"find_node reply with 49 bytes of nodes6", reply({{"id", b.id}, {"nodes6", std::string(49, 'n')}}, tid_of("fn", 0))},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh engine per row, or the blocklisting from the row before would hide what this one
    // does.
    start(own);
    // Records a find_node query to b, so that a reply with the matching tid is an expected one and
    // its node list gets read.
    asked(b, tid_of("fn", 0));
    feed(c.datagram, b);
    EXPECT_EQ(good_nodes() + dubious_nodes(), 0) << "nothing is learned from it";
    feed(query("ping", {{"id", b.id}}, "aa"), b);
    EXPECT_TRUE(take_answers().empty()) << "its queries go unanswered";
    sockaddr_in to = b.address();
    errno = 0;
    EXPECT_EQ(dht_engine_ping((const sockaddr *)&to, sizeof to), -1);
    EXPECT_EQ(errno, EPERM);
  }
  /* A well-formed find_node reply teaches the sender and every listed node. */
  start(own);
  asked(b, tid_of("fn", 0));
  feed(reply({{"id", b.id}, {"nodes", compact_node(id_with(own, {1}), "10.9.9.9", 7)}}, tid_of("fn", 0)), b);
  // The sender is good because it answered; the node it listed is only dubious, as it has not been
  // heard from itself.
  EXPECT_EQ(good_nodes(), 1);
  EXPECT_EQ(dubious_nodes(), 1);
}

/* Anyone can send a reply in any node's name: it counts only as the answer to a query this node
 * sent to that address with that tid, and only once. */
TEST_F(Wire, AReplyCountsOnlyAsTheOneAnswerToAQuerySentToItsSender) {
  Node n = node_at(own, 1);
  Node other_port = n, other_host = node_at(own, 2);
  // Same id and same IP as n, so only the port can make the engine turn its reply down.
  other_port.port = (uint16_t)(n.port + 1);
  struct Case {
    const char *what;
    bool pinged;
    const Node &from;
    std::string tid;
    int learned;
  };
  // Each row but the last breaks one condition: no query, wrong port, wrong host or wrong tid.
  const Case cases[] = {
      {"nobody asked", false, n, tid_of("pn", 0), 0},
      {"asked another port", true, other_port, tid_of("pn", 0), 0},
      {"asked another host", true, other_host, tid_of("pn", 0), 0},
      {"asked with another tid", true, n, tid_of("fn", 0), 0},
      {"the answer", true, n, tid_of("pn", 0), 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    start(own);
    sockaddr_in to = n.address();
    if (c.pinged) {
      ASSERT_GE(dht_engine_ping((const sockaddr *)&to, sizeof to), 0);
      // Takes the ping off the list of sent messages and proves that it went out before the reply
      // is fed.
      ASSERT_EQ(take_queries("ping").size(), 1u);
    }
    // The reply also lists a node that a ping did not ask for. The accepted row expects one node
    // learned, not two, so that list must be ignored.
    feed(reply({{"id", c.from.id}, {"nodes", node_at(own, 9).compact()}}, c.tid), c.from);
    EXPECT_EQ(good_nodes() + dubious_nodes(), c.learned);
  }
  // The engine of the last row is still running, and its table holds the node that answered.
  dht_node *answered = table_find_node(AF_INET, (const uint8_t *)n.id.data());
  ASSERT_TRUE(answered);
  // A value set by hand as a marker: if the second copy were counted as an answer, this field
  // would be expected to change.
  answered->pinged = 2;
  feed(reply({{"id", n.id}}, tid_of("pn", 0)), n);
  EXPECT_EQ(answered->pinged, 2) << "a second copy of the answer answers nothing";
}

TEST_F(Wire, SendsThatCannotGoOutAreRefusedWithTheirReason) {
  // Makes the host's own blocked hook refuse this address, which is separate from the engine's
  // blocklist for bad replies.
  world().host_blocked.push_back("10.4.4.4:6881");
  sockaddr_in blocked = ipv4("10.4.4.4", 6881);
  sockaddr_in6 six = ipv6("2001:db8::1", 6881);
  sockaddr_in fine = ipv4("10.4.4.5", 6881);
  // A valid address inside the larger storage type, so that the length of 129 is the only thing
  // wrong with it.
  sockaddr_storage wide{};
  std::memcpy(&wide, &fine, sizeof fine);
  struct Case {
    const char *what;
    const sockaddr *to;
    int length;
    int error;
  } cases[] = {
      {"host blocks it", (const sockaddr *)&blocked, (int)sizeof blocked, EPERM},
      {"no IPv6 socket", (const sockaddr *)&six, (int)sizeof six, EAFNOSUPPORT},
      {"empty address", (const sockaddr *)&fine, 0, EINVAL},
      {"address longer than 128 bytes", (const sockaddr *)&wide, 129, EINVAL},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    errno = 0;
    EXPECT_EQ(dht_engine_ping(c.to, c.length), -1);
    EXPECT_EQ(errno, c.error);
  }
  // None of the refusals reached the send hook, and the valid address still works afterwards, so
  // each failure came from its own arguments.
  EXPECT_TRUE(take().empty());
  EXPECT_GT(dht_engine_ping((const sockaddr *)&fine, sizeof fine), 0);
}

/* The writer never sends a message cut to its buffer. */
TEST_F(Wire, AMessageThatDoesNotFitIsNotSent) {
  sockaddr_in to = ipv4("10.1.1.1", 6881);
  struct Case {
    int capacity;
    // The message is 1 + 10 + 1 = 12 bytes, so 12 is an exact fit, 11 lacks room for the closing
    // "e" and 0 has room for nothing.
    bool fits;
  } cases[] = {{12, true}, {11, false}, {0, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.capacity);
    // Larger than any capacity in the table, so the limit under test is the writer's and not the
    // array's.
    uint8_t buffer[16] = {0};
    dht_writer w = {buffer, c.capacity, 0, 0};
    writer_raw(&w, "d", 1);
    writer_string(&w, "abcdefgh", 8); /* "8:abcdefgh" */
    writer_raw(&w, "e", 1);
    errno = 0;
    // The writes before this return nothing the test looks at; a message that outgrew its buffer
    // is reported here, with ENOSPC, and nothing is sent.
    int sent = writer_send(&w, 0, (const sockaddr *)&to, sizeof to);
    if (c.fits) {
      EXPECT_EQ(sent, 12);
      auto out = take();
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(out[0].data, "d8:abcdefghe");
    } else {
      EXPECT_EQ(sent, -1);
      EXPECT_EQ(errno, ENOSPC);
      EXPECT_TRUE(take().empty());
    }
  }
}

TEST_F(Wire, ProcessRefusesADatagramWithoutItsZeroByteUnlessTheSenderIsUnusable) {
  Node a = asker();
  std::string q = query("ping", {{"id", a.id}}, "aa") + "X"; /* the byte after the datagram is 'X' */
  sockaddr_in from = a.address();
  time_t sleep;
  errno = 0;
  // The length leaves out the 'X', so the engine finds a nonzero byte where the terminator has to
  // be and refuses the call.
  EXPECT_EQ(dht_engine_process((const uint8_t *)q.data(), q.size() - 1, (const sockaddr *)&from, sizeof from, &sleep,
                               nullptr, nullptr),
            -1);
  EXPECT_EQ(errno, EINVAL);
  sockaddr_in loopback = ipv4("127.0.0.1", 6881);
  // The same bytes from a loopback address return 1: such a sender is dropped before the
  // terminator is checked.
  EXPECT_EQ(dht_engine_process((const uint8_t *)q.data(), q.size() - 1, (const sockaddr *)&loopback,
                               sizeof loopback, &sleep, nullptr, nullptr),
            1);
  // Neither call may produce an answer, whichever way the datagram was turned away.
  EXPECT_TRUE(take().empty());
}

}  // namespace
}  // namespace wire_test
}  // namespace dhttest
