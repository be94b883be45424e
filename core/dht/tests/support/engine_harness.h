/* The engine driven in-process: hooks that capture every send, a clock the test steps, SHA-256
 * from libcrypto, and made-up 10.0.0.0/8 nodes whose datagrams go straight to dht_engine_process. */
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/dht/dht.h"
#include "core/dht/tests/support/bencode.h"

namespace dhttest {

using Id = std::string; /* 32 bytes */

struct Sent {
  int socket = -1;
  int flags = 0;
  sockaddr_storage address{};
  socklen_t address_len = 0;
  std::string data;
  std::string to() const; /* "ip:port" */
  /* The strictly decoded message; a test failure when it is not canonical bencode. */
  Value message() const;
  std::string query_name() const; /* "" for replies and errors */
  std::string tid() const;
  const Value *arg(const std::string &key) const; /* from "a" of a query */
};

struct Event {
  int kind;
  std::string target;
  std::string data;
  size_t sends_before; /* datagrams captured when the event came */
};

/* What the hooks see and do. Reset with every engine the harness starts. */
struct World {
  std::vector<Sent> sent;
  time_t clock = 1700000000;
  bool random_fails = false;
  int random_calls = 0;
  std::vector<std::string> host_blocked; /* "ip:port" the host refuses */
};
World &world();

/* Forgets the engine and the world and installs the capturing hooks. */
void install_hooks();

std::string sha256(const std::string &bytes);
sockaddr_in ipv4(const std::string &ip, uint16_t port);
sockaddr_in6 ipv6(const std::string &ip, uint16_t port);
std::string address_text(const sockaddr *sa);
std::string compact_peer(const std::string &ip, uint16_t port);
std::string compact_node(const Id &id, const std::string &ip, uint16_t port);
/* The token a node with this secret hands to ip:port. */
std::string token_for(const std::string &secret, const std::string &ip, uint16_t port);
std::string tid_of(const char *letters, uint16_t number);
uint16_t tid_number(const std::string &tid);
/* An id equal to base except for the given leading bytes. */
Id id_with(const Id &base, std::vector<uint8_t> head);
/* XOR distance order: true when a is closer to target than b. */
bool closer(const Id &a, const Id &b, const Id &target);

std::string query(const std::string &name, std::vector<std::pair<std::string, Value>> args, const std::string &tid);
std::string reply(std::vector<std::pair<std::string, Value>> results, const std::string &tid);

/* A node the test plays: its id, where it speaks from, and the token it hands out. */
struct Node {
  Id id;
  std::string ip;
  uint16_t port;
  sockaddr_in address() const { return ipv4(ip, port); }
  std::string token() const { return "tk" + id.substr(0, 6); }
  std::string compact() const { return compact_node(id, ip, port); }
};
/* Node number i, at 10.0.x.y; its id is base with byte 0 replaced by i, so nodes with smaller i
 * are closer to base. */
Node node_at(const Id &base, int i);

/* Nodes that answer the engine's search queries: get_peers and get_mutable with their token (and
 * an item where given), announce_peer and put_mutable with an ack. Silent nodes answer nothing. */
struct Player {
  std::vector<Node> nodes;
  std::set<int> silent, tokenless;
  std::map<int, std::pair<uint64_t, std::string>> items; /* node index: seq and blob it holds */
  std::vector<Sent> received;                             /* every datagram sent to a node, in order */
  int index_of(const Sent &s) const;                      /* -1 for other addresses */
  std::vector<Sent> received_named(const std::string &query) const;
};

class EngineTest : public ::testing::Test {
 protected:
  Id own;
  std::vector<Event> events;

  void SetUp() override;
  void TearDown() override;
  /* Starts a fresh engine; seed feeds random(). */
  void start(const Id &own_id, bool tag = true, bool ipv6_socket = false, unsigned seed = 1);
  int feed(const std::string &datagram, const sockaddr *from, socklen_t from_len);
  int feed(const std::string &datagram, const sockaddr_in &from) {
    return feed(datagram, (const sockaddr *)&from, sizeof from);
  }
  int feed(const std::string &datagram, const Node &from) { return feed(datagram, from.address()); }
  /* Steps the clock and runs the timers once. */
  void advance(time_t seconds);
  std::vector<Sent> take();
  std::vector<Sent> take_queries(const std::string &name);
  /* The replies and errors among the captured datagrams; the engine's own queries are dropped. */
  std::vector<Sent> take_answers();

  /* The engine counts a reply only to a query it sent: this one, to that address, as if sent. */
  void asked(const sockaddr *to, socklen_t to_len, const std::string &tid);
  void asked(const Node &n, const std::string &tid) {
    sockaddr_in a = n.address();
    asked((const sockaddr *)&a, sizeof a, tid);
  }
  /* The node answers a ping: the engine learns it as good. */
  void learn_good(const Node &n);
  /* Answers a captured query from n with results (the id is added). */
  void answer(const Node &n, const Sent &q, std::vector<std::pair<std::string, Value>> results);
  /* Answers what the engine sent to the player's nodes until it sends nothing more. */
  void answer_all(Player &p);
  /* Steps the clock a second at a time, answering as it goes, until an event of the kind comes;
   * returns the seconds that took, or -1 after limit seconds. */
  time_t play_until(Player &p, int kind, time_t limit = 300);
  int good_nodes(int family = AF_INET);
  int dubious_nodes(int family = AF_INET);
  size_t count_events(int kind) const;

  static void record(void *closure, int kind, const uint8_t *target, const void *data, size_t length);
};

}  // namespace dhttest
