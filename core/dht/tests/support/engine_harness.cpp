/* The capturing hooks, addresses and canned messages behind EngineTest: nothing here opens a
 * socket, so every datagram the engine "sends" lands in World::sent. */
#include "core/dht/tests/support/engine_harness.h"

#include "core/dht/dht_internal.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <cstring>
#include <random>

namespace dhttest {

// Runs the engine against one process-wide World that the hooks fill and the tests read. start
// installs the hooks and initialises the engine; after that feed hands it a datagram, and advance
// moves the clock and runs its timers. What the engine sends meanwhile is queued by capture_send
// until take empties the queue, and its events reach the fixture through record. answer_all and
// play_until build on these to let a Player's nodes hold up their side of a search.
World &world() {
  static World w;
  return w;
}

namespace {

int capture_send(int socket, const void *data, size_t length, int flags, const sockaddr *to, socklen_t to_len) {
  Sent s;
  s.socket = socket;
  s.flags = flags;
  // sockaddr_storage has room for either family; to_len says how much of it is filled.
  std::memcpy(&s.address, to, to_len);
  s.address_len = to_len;
  s.data.assign((const char *)data, length);
  world().sent.push_back(s);
  // Reports the full length, so each send looks complete to the engine.
  return (int)length;
}

void hash_pairs(void *out, int out_size, const void *a, int a_len, const void *b, int b_len, const void *c,
                int c_len) {
  std::string all;
  // Absent or empty parts add nothing; the rest are joined in the order a, b, c and hashed as one
  // string.
  if (a && a_len > 0) all.append((const char *)a, (size_t)a_len);
  if (b && b_len > 0) all.append((const char *)b, (size_t)b_len);
  if (c && c_len > 0) all.append((const char *)c, (size_t)c_len);
  std::string digest = sha256(all);
  // A smaller out_size gets a prefix of the digest: 8 asks for its first 8 bytes.
  std::memcpy(out, digest.data(), (size_t)std::min(out_size, 32));
}

std::mt19937 random_bytes;

int fill_random(void *buffer, size_t length) {
  // Counted before the failure check, so refused calls are included.
  world().random_calls++;
  if (world().random_fails) return -1;
  for (size_t i = 0; i < length; i++) ((uint8_t *)buffer)[i] = (uint8_t)random_bytes();
  return 0;
}

int host_blocks(const sockaddr *sa, int) {
  for (const auto &b : world().host_blocked)
    if (b == address_text(sa)) return 1;
  return 0;
}

time_t clock_now() { return world().clock; }

}  // namespace

void install_hooks() {
  dht_engine_reset();
  // This also puts the clock back and clears random_fails and host_blocked, so a test must set
  // those after start, not before.
  world() = World{};
  // A fixed seed makes fill_random give the same sequence in each run.
  random_bytes.seed(12345);
  dht_engine_hooks hooks{capture_send, hash_pairs, fill_random, host_blocks, clock_now};
  dht_engine_set_hooks(&hooks);
}

std::string sha256(const std::string &bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return std::string((const char *)digest, length);
}

sockaddr_in ipv4(const std::string &ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

sockaddr_in6 ipv6(const std::string &ip, uint16_t port) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  inet_pton(AF_INET6, ip.c_str(), &a.sin6_addr);
  return a;
}

std::string address_text(const sockaddr *sa) {
  // An address of neither family comes out as "?:0".
  char text[INET6_ADDRSTRLEN] = "?";
  uint16_t port = 0;
  if (sa->sa_family == AF_INET) {
    sockaddr_in a;
    std::memcpy(&a, sa, sizeof a);
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    port = ntohs(a.sin_port);
  } else if (sa->sa_family == AF_INET6) {
    sockaddr_in6 a;
    std::memcpy(&a, sa, sizeof a);
    inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
    port = ntohs(a.sin6_port);
  }
  return std::string(text) + ":" + std::to_string(port);
}

std::string compact_peer(const std::string &ip, uint16_t port) {
  std::string out;
  // A colon marks IPv6: the result is 16 address bytes plus 2 port bytes, against 4 plus 2 for
  // IPv4.
  if (ip.find(':') != std::string::npos) {
    sockaddr_in6 a = ipv6(ip, port);
    out.assign((const char *)&a.sin6_addr, 16);
  } else {
    sockaddr_in a = ipv4(ip, port);
    out.assign((const char *)&a.sin_addr, 4);
  }
  // The port goes high byte first: 7001 is 0x1B59 and becomes 0x1B, 0x59.
  out += (char)(port >> 8);
  out += (char)(port & 0xFF);
  return out;
}

std::string compact_node(const Id &id, const std::string &ip, uint16_t port) { return id + compact_peer(ip, port); }

std::string token_for(const std::string &secret, const std::string &ip, uint16_t port) {
  return sha256(secret + compact_peer(ip, port)).substr(0, 8);
}

std::string tid_of(const char *letters, uint16_t number) {
  // The number goes low byte first, unlike a port: 0x0102 is stored as 0x02, 0x01. tid_number
  // reads it back the same way.
  return std::string(letters, 2) + (char)(number & 0xFF) + (char)(number >> 8);
}

uint16_t tid_number(const std::string &tid) {
  // A tid of another length gives 0, which looks the same as a real number 0.
  return tid.size() == 4 ? (uint16_t)((uint8_t)tid[2] | (uint8_t)tid[3] << 8) : 0;
}

Id id_with(const Id &base, std::vector<uint8_t> head) {
  Id out = base;
  // head must not be longer than base, since the bytes are overwritten in place.
  for (size_t i = 0; i < head.size(); i++) out[i] = (char)head[i];
  return out;
}

bool closer(const Id &a, const Id &b, const Id &target) {
  for (size_t i = 0; i < a.size(); i++) {
    // The first differing byte decides, compared unsigned. For a target byte 0x10, 0x12 is at
    // distance 0x02 and 0x20 at 0x30, so the first is closer. Equal ids give false.
    uint8_t da = (uint8_t)(a[i] ^ target[i]), db = (uint8_t)(b[i] ^ target[i]);
    if (da != db) return da < db;
  }
  return false;
}

std::string query(const std::string &name, std::vector<std::pair<std::string, Value>> args, const std::string &tid) {
  return encode(Value::dict_of({{"a", Value::dict_of(std::move(args))}, {"q", name}, {"t", tid}, {"y", "q"}}));
}

std::string reply(std::vector<std::pair<std::string, Value>> results, const std::string &tid) {
  return encode(Value::dict_of({{"r", Value::dict_of(std::move(results))}, {"t", tid}, {"y", "r"}}));
}

Node node_at(const Id &base, int i) {
  Node n;
  // XOR makes the first byte of the distance to base equal to i: base byte 0x40 and i = 3 give
  // 0x43. Number 0 has base itself as its id, and i must stay below 256 for ids to differ.
  n.id = id_with(base, {(uint8_t)(base[0] ^ i)});
  n.ip = "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
  n.port = (uint16_t)(7000 + i);
  return n;
}

std::string Sent::to() const { return address_text((const sockaddr *)&address); }

Value Sent::message() const {
  std::string why;
  auto v = decode(data, &why);
  if (!v) {
    // Marks the test failed but lets it run on; the empty dictionary makes later lookups return
    // nullptr.
    ADD_FAILURE() << "not canonical bencode (" << why << "): " << testing::PrintToString(data);
    return Value::dict_of({});
  }
  return *v;
}

std::string Sent::query_name() const {
  Value m = message();
  const Value *y = m.find("y");
  const Value *q = m.find("q");
  return y && y->bytes == "q" && q ? q->bytes : "";
}

std::string Sent::tid() const {
  Value m = message();
  const Value *t = m.find("t");
  return t ? t->bytes : "";
}

const Value *Sent::arg(const std::string &key) const {
  // Keeps the decoded message alive after the return. The next arg call on this thread overwrites
  // it, even for another Sent, so copy a value before asking for the next.
  static thread_local Value held;
  held = message();
  const Value *a = held.find("a");
  return a ? a->find(key) : nullptr;
}

void EngineTest::SetUp() { start(id_with(std::string(32, '\x11'), {0x40})); }

void EngineTest::TearDown() { dht_engine_reset(); }

void EngineTest::start(const Id &own_id, bool tag, bool ipv6_socket, unsigned seed) {
  install_hooks();
  srandom(seed);
  own = own_id;
  events.clear();
  static const uint8_t version[4] = {'V', 'Q', 0, 0};
  // The socket numbers serve as labels here: capture_send records them and never uses them as
  // descriptors. -1 means no IPv6 socket.
  ASSERT_EQ(dht_engine_init(4, ipv6_socket ? 6 : -1, (const uint8_t *)own.data(), tag ? version : nullptr), 1);
}

int EngineTest::feed(const std::string &datagram, const sockaddr *from, socklen_t from_len) {
  // Puts a zero byte just past the length that is reported to the engine.
  std::string buffer = datagram + '\0';
  time_t sleep = 0;
  return dht_engine_process((const uint8_t *)buffer.data(), datagram.size(), from, (int)from_len, &sleep, record,
                            this);
}

void EngineTest::advance(time_t seconds) {
  // The clock moves first, so the timers see the new time. A large step is still a single timer
  // pass, not one per second.
  world().clock += seconds;
  time_t sleep = 0;
  ASSERT_EQ(dht_engine_process(nullptr, 0, nullptr, 0, &sleep, record, this), 1);
}

std::vector<Sent> EngineTest::take() {
  std::vector<Sent> out;
  // The swap leaves the queue empty, so each datagram is handed out once.
  out.swap(world().sent);
  return out;
}

std::vector<Sent> EngineTest::take_queries(const std::string &name) {
  std::vector<Sent> out;
  // take empties the whole queue, so datagrams with other names are lost to later calls.
  for (const auto &s : take())
    if (s.query_name() == name) out.push_back(s);
  return out;
}

std::vector<Sent> EngineTest::take_answers() {
  std::vector<Sent> out;
  for (const auto &s : take()) {
    Value m = s.message();
    const Value *y = m.find("y");
    if (y && (y->bytes == "r" || y->bytes == "e")) out.push_back(s);
  }
  return out;
}

void EngineTest::asked(const sockaddr *to, socklen_t to_len, const std::string &tid) {
  // query_sent receives a bare pointer with no length, so the size is checked here.
  ASSERT_EQ(tid.size(), 4u);
  query_sent((const uint8_t *)tid.data(), to, (int)to_len);
}

void EngineTest::learn_good(const Node &n) {
  // The query must be registered before the reply is fed, and both must carry the same tid.
  asked(n, tid_of("pn", 0));
  feed(reply({{"id", n.id}}, tid_of("pn", 0)), n);
}

void EngineTest::answer(const Node &n, const Sent &q, std::vector<std::pair<std::string, Value>> results) {
  // results must not hold an "id" already, or the reply would carry the key twice. Its place at
  // the end does not matter, since encode sorts.
  results.emplace_back("id", n.id);
  feed(reply(std::move(results), q.tid()), n);
}

int Player::index_of(const Sent &s) const {
  for (size_t i = 0; i < nodes.size(); i++)
    if (s.to() == nodes[i].ip + ":" + std::to_string(nodes[i].port)) return (int)i;
  return -1;
}

std::vector<Sent> Player::received_named(const std::string &query) const {
  std::vector<Sent> out;
  for (const auto &s : received)
    if (s.query_name() == query) out.push_back(s);
  return out;
}

void EngineTest::answer_all(Player &p) {
  // An answer can trigger new queries, so batches are taken until one comes back empty. Datagrams
  // to addresses outside the player are dropped.
  for (auto sent = take(); !sent.empty(); sent = take()) {
    for (const auto &q : sent) {
      int i = p.index_of(q);
      if (i < 0) continue;
      // Recorded before the silent check, so received also shows what silent nodes were sent.
      p.received.push_back(q);
      if (p.silent.count(i)) continue;
      const Node &n = p.nodes[(size_t)i];
      std::string name = q.query_name();
      std::vector<std::pair<std::string, Value>> results;
      if (name == "get_peers" || name == "get_mutable") {
        if (!p.tokenless.count(i)) results.emplace_back("token", n.token());
        auto item = p.items.find(i);
        if (name == "get_mutable" && item != p.items.end()) {
          results.emplace_back("blob", item->second.second);
          results.emplace_back("seq", Value::number(item->second.first));
        }
      } else if (name != "announce_peer" && name != "put_mutable") {
        // Other datagrams stay recorded but get no answer.
        continue;
      }
      answer(n, q, results);
    }
  }
}

time_t EngineTest::play_until(Player &p, int kind, time_t limit) {
  // Answers and checks before each step, so an event raised in the third advance returns 3. One
  // already in events when the call starts returns 0, so clear events first to wait for a new one.
  for (time_t second = 0; second <= limit; second++) {
    answer_all(p);
    if (count_events(kind)) return second;
    advance(1);
  }
  return -1;
}

int EngineTest::good_nodes(int family) {
  int good = 0;
  dht_engine_node_counts(family, &good, nullptr, nullptr, nullptr);
  return good;
}

int EngineTest::dubious_nodes(int family) {
  int dubious = 0;
  dht_engine_node_counts(family, nullptr, &dubious, nullptr, nullptr);
  return dubious;
}

size_t EngineTest::count_events(int kind) const {
  size_t n = 0;
  for (const auto &e : events) n += e.kind == kind;
  return n;
}

void EngineTest::record(void *closure, int kind, const uint8_t *target, const void *data, size_t length) {
  // The callback is static, so the fixture travels as the closure that feed and advance pass in.
  auto *self = static_cast<EngineTest *>(closure);
  // Copies target, which must be 32 bytes, and data, which may be null. The size of sent places
  // the event among the datagrams captured since the last take.
  self->events.push_back({kind, std::string((const char *)target, 32),
                          data ? std::string((const char *)data, length) : std::string(), world().sent.size()});
}

}  // namespace dhttest
