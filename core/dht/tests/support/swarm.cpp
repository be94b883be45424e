/* The swarm's node processes: the engine on its own socket with a once-a-second timer, the hooks a
 * core gives it, the command channel, and the reply parsing that measures a lookup's hops. */
#include "core/dht/tests/support/swarm.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <random>
#include <sstream>

#include "core/dht/dht.h"
#include "core/dht/tests/support/bencode.h"
#include "core/dht/tests/support/netns.h"

namespace dhttest {

// Forks one process per node and drives each over its own socket pair, where one message is one
// command or one answer. In a child, node_main polls the UDP socket and the control socket, and
// run_command turns a command line into engine calls. Commands that end later leave a record in
// self.p, which event_hook or watch_reply completes with an answer, while send_hook adds the
// queries a lookup sends. There is one such record per process, so a new put, get, lookup or rtt
// overwrites the one in flight. The parent's Swarm methods write commands, read answers and
// finally end the processes.
std::string to_hex(const std::string &bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // The loop variable is unsigned so that a byte like 0xff shifts to 15; as a negative char it
  // would index before the table.
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string from_hex(const std::string &hex) {
  std::string out;
  // An odd last digit is dropped: "abc" gives the single byte 0xab. A pair that does not start
  // with a hex digit makes stoi throw.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += (char)std::stoi(hex.substr(i, 2), nullptr, 16);
  return out;
}

namespace {

using Clock = std::chrono::steady_clock;

int64_t micros_since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t).count();
}

/* ---- the node process ---- */

int send_hook(int socket, const void *data, size_t length, int flags, const struct sockaddr *to, socklen_t to_len);

// SHA-256 over the parts that are present, joined without separators, so ("ab", "c") and ("a",
// "bc") hash alike. A caller asking for fewer than 32 bytes gets the front of the digest; one
// asking for more has only its first 32 bytes written.
void hash_hook(void *out, int out_size, const void *a, int a_len, const void *b, int b_len, const void *c, int c_len) {
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  if (a && a_len > 0) EVP_DigestUpdate(ctx, a, (size_t)a_len);
  if (b && b_len > 0) EVP_DigestUpdate(ctx, b, (size_t)b_len);
  if (c && c_len > 0) EVP_DigestUpdate(ctx, c, (size_t)c_len);
  EVP_DigestFinal_ex(ctx, digest, &length);
  EVP_MD_CTX_free(ctx);
  if (out_size > 0) memcpy(out, digest, (size_t)std::min(out_size, 32));
}

int random_hook(void *buffer, size_t length) {
  // A short read counts as a failure too, so a caller never takes a half-filled buffer for
  // success.
  return getrandom(buffer, length, 0) == (ssize_t)length ? 0 : -1;
}
int blocked_hook(const struct sockaddr *, int) { return 0; }
time_t now_hook(void) { return time(nullptr); }

std::string address_key(const sockaddr_in &a) {
  return std::string((const char *)&a.sin_addr, 4) + std::string((const char *)&a.sin_port, 2);
}

/* What one node process knows of the command it is working on. */
struct Pending {
  enum Kind { NONE, PUT, GET, LOOKUP, RTT } kind = NONE;
  std::string target;
  bool starting = false; /* inside dht_get_mutable: its local item is not the network's answer */
  // For a lookup the start of the whole command, for rtt the start of the ping now in flight.
  Clock::time_point began;
  int queries = 0;
  std::map<std::string, int> depth; /* compact address -> reply-chain depth */
  std::set<std::string> tids;        /* of the get_mutable queries this lookup sent */
  std::vector<int64_t> rtts;
  int rtt_left = 0;
  sockaddr_in rtt_to{};
};

struct NodeProcess {
  int udp = -1;
  int control = -1;
  uint8_t id[DHT_ID_LEN];
  Pending p;
};
// The send hook gets no user pointer, so the state has to be global. Fork gives each node its own
// copy, and the parent's copy stays unused.
NodeProcess self;

// MSG_NOSIGNAL turns a write to a closed parent into an ignored error instead of SIGPIPE; the main
// loop notices the hangup itself.
void answer(const std::string &line) { (void)!send(self.control, line.data(), line.size(), MSG_NOSIGNAL); }

std::string stored_line(const std::string &target) {
  struct Found {
    std::string target, line = "-";
  } found{target};
  // The callback is a plain function without captures, so the result travels through the user
  // pointer; with no match the line stays "-".
  dht_mutable_foreach(
      [](void *user, const uint8_t *t, uint64_t seq, const uint8_t *blob, int length, time_t) {
        Found *f = static_cast<Found *>(user);
        if (memcmp(t, f->target.data(), DHT_ID_LEN) != 0) return 0;
        f->line = std::to_string(seq) + " " + to_hex(std::string((const char *)blob, (size_t)length));
        return 1;
      },
      &found);
  return found.line;
}

void event_hook(void *, int event, const uint8_t *target, const void *, size_t) {
  Pending &p = self.p;
  // This check must come before the memcmp: with no command, or during rtt, p.target can be empty
  // and has no DHT_ID_LEN bytes to compare.
  if (p.starting || p.kind == Pending::NONE || p.kind == Pending::RTT) return;
  if (memcmp(target, p.target.data(), DHT_ID_LEN) != 0) return;
  if (p.kind == Pending::PUT) {
    if (event != DHT_EVENT_PUT_DONE) return;
    answer("done");
    p.kind = Pending::NONE;
    return;
  }
  if (event != DHT_EVENT_ITEM && event != DHT_EVENT_SEARCH_DONE) return;
  if (p.kind == Pending::GET) {
    std::string line = stored_line(p.target);
    // The item is read back from the node's store, not from the event's data. A search that ends
    // without an item event answers "none" whatever the store holds.
    answer(event == DHT_EVENT_ITEM && line != "-" ? "item " + line : "none");
  } else {
    // watch_reply sees each datagram before the engine and clears the kind when it finds the blob,
    // so a lookup that gets here had no such reply.
    answer("none " + std::to_string(p.queries));
  }
  // Later events for the same target must not answer again: the parent would take the extra line
  // for the answer to its next command.
  p.kind = Pending::NONE;
}

int send_hook(int socket, const void *data, size_t length, int flags, const struct sockaddr *to, socklen_t to_len) {
  Pending &p = self.p;
  // The starting flag is not looked at here, so queries sent from inside dht_get_mutable count as
  // well.
  if (p.kind == Pending::LOOKUP && to->sa_family == AF_INET) {
    auto m = decode(std::string((const char *)data, length));
    const Value *q = m ? m->find("q") : nullptr;
    const Value *a = m ? m->find("a") : nullptr, *target = a ? a->find("target") : nullptr, *t = m ? m->find("t") : nullptr;
    if (q && q->bytes == "get_mutable" && target && target->bytes == p.target && t) {
      p.queries++;
      p.tids.insert(t->bytes);
      // emplace leaves a known depth alone: a node that a reply named at depth 2 stays at 2 when
      // it is queried, and only one that no reply has named gets 1.
      p.depth.emplace(address_key(*(const sockaddr_in *)to), 1);
    }
  }
  return (int)sendto(socket, data, length, flags, to, to_len);
}

/* Reads a reply to the lookup in flight before the engine does: who named whom, and the first
 * reply carrying the blob. */
void watch_reply(const std::string &datagram, const sockaddr_in &from) {
  Pending &p = self.p;
  auto m = decode(datagram);
  if (!m) return;
  const Value *t = m->find("t"), *r = m->find("r");
  if (p.kind == Pending::RTT) {
    if (!t || t->bytes.compare(0, 2, "pn") != 0 || address_key(from) != address_key(p.rtt_to)) return;
    p.rtts.push_back(micros_since(p.began));
    // The next ping leaves only after the reply to the last, so each sample times a single ping.
    if (--p.rtt_left > 0) {
      p.began = Clock::now();
      dht_engine_ping((const sockaddr *)&p.rtt_to, sizeof p.rtt_to);
      return;
    }
    std::sort(p.rtts.begin(), p.rtts.end());
    // With 5 samples this takes index 2, the middle one; with 4 it also takes index 2, the upper
    // of the two middle ones.
    answer(std::to_string(p.rtts[p.rtts.size() / 2]));
    p.kind = Pending::NONE;
    return;
  }
  if (p.kind != Pending::LOOKUP || !t || !r || !p.tids.count(t->bytes)) return;
  auto known = p.depth.find(address_key(from));
  int depth = known == p.depth.end() ? 1 : known->second;
  if (const Value *nodes = r->find("nodes")) {
    // An entry is 32 bytes of id, 4 of address and 2 of port. A tail shorter than 38 bytes is
    // ignored.
    for (size_t at = 0; at + 38 <= nodes->bytes.size(); at += 38) {
      std::string key = nodes->bytes.substr(at + 32, 6);
      auto d = p.depth.find(key);
      if (d == p.depth.end()) p.depth.emplace(key, depth + 1);
      else d->second = std::min(d->second, depth + 1);
    }
  }
  const Value *blob = r->find("blob"), *seq = r->find("seq");
  if (blob && seq) {
    answer("found " + std::to_string(seq->integer) + " " + std::to_string(depth) + " " + std::to_string(p.queries) +
           " " + std::to_string(micros_since(p.began)));
    p.kind = Pending::NONE;
  }
}

void run_command(const std::string &line) {
  std::istringstream in(line);
  std::string verb, a, b, c;
  in >> verb >> a >> b >> c;
  Pending &p = self.p;
  if (verb == "ping" || verb == "rtt") {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    inet_pton(AF_INET, coretest::kNetnsAddress, &to.sin_addr);
    to.sin_port = htons((uint16_t)std::stoi(a));
    if (verb == "rtt") {
      p = Pending{};
      p.kind = Pending::RTT;
      p.rtt_to = to;
      // At least one sample, since the median indexes into the list.
      p.rtt_left = std::max(1, std::stoi(b));
      p.began = Clock::now();
    }
    dht_engine_ping((const sockaddr *)&to, sizeof to);
    // "ok" means only that the ping was handed to the engine; rtt is answered later, by
    // watch_reply.
    if (verb == "ping") answer("ok");
  } else if (verb == "status") {
    int good = 0, dubious = 0;
    dht_engine_node_counts(AF_INET, &good, &dubious, nullptr, nullptr);
    answer(std::to_string(good) + " " + std::to_string(dubious));
  } else if (verb == "search-own") {
    dht_search_start(self.id, 0, AF_INET, event_hook, nullptr);
    answer("ok");
  } else if (verb == "put") {
    p = Pending{};
    p.kind = Pending::PUT;
    p.target = from_hex(a);
    std::string blob = from_hex(c);
    // Kind and target are set before the engine call, because the hooks can run inside it and read
    // them.
    p.starting = true;
    int rc = dht_put_mutable((const uint8_t *)p.target.data(), std::stoull(b), (const uint8_t *)blob.data(),
                             (int)blob.size(), event_hook, nullptr);
    p.starting = false;
    if (rc < 0) {
      answer("failed");
      p.kind = Pending::NONE;
    }
  } else if (verb == "stored") {
    answer(stored_line(from_hex(a)));
  } else if (verb == "get" || verb == "lookup") {
    p = Pending{};
    p.kind = verb == "get" ? Pending::GET : Pending::LOOKUP;
    p.target = from_hex(a);
    p.began = Clock::now();
    p.starting = true;
    int rc = dht_get_mutable((const uint8_t *)p.target.data(), AF_INET, event_hook, nullptr);
    p.starting = false;
    if (rc < 0) {
      answer("none 0");
      p.kind = Pending::NONE;
    }
  } else {
    answer("unknown " + verb);
  }
}

// Must not return: the child holds a copy of the parent's Swarm, whose destructor would kill the
// sibling nodes. _exit skips destructors for the same reason.
[[noreturn]] void node_main(int control, uint16_t port, const uint8_t *id) {
  // The kernel kills the node when its parent dies, even if stop() never ran.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  self.control = control;
  memcpy(self.id, id, DHT_ID_LEN);
  // Non-blocking, because the receive loop below drains the socket until recvfrom fails.
  self.udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(port);
  if (self.udp < 0 || bind(self.udp, (const sockaddr *)&any, sizeof any) != 0) {
    answer(std::string("bind failed: ") + strerror(errno));
    _exit(1);
  }
  dht_engine_hooks hooks{send_hook, hash_hook, random_hook, blocked_hook, now_hook};
  dht_engine_set_hooks(&hooks);
  uint32_t seed;
  random_hook(&seed, sizeof seed);
  srandom(seed);
  static const uint8_t tag[DHT_VERSION_LEN] = {'S', 'W', 0, 0};
  if (dht_engine_init(self.udp, -1, id, tag) < 0) {
    answer("engine refused to start");
    _exit(1);
  }
  // Sent only after the bind and the engine's start succeeded, so the parent can use the port as
  // soon as it reads this.
  answer("ready");
  time_t last_tick = 0;
  for (;;) {
    pollfd fds[2] = {{self.udp, POLLIN, 0}, {control, POLLIN, 0}};
    if (poll(fds, 2, 200) < 0 && errno != EINTR) _exit(1);
    if (fds[0].revents & POLLIN) {
      uint8_t buffer[2048];
      sockaddr_storage from{};
      socklen_t from_len = sizeof from;
      ssize_t n;
      // One byte is kept free for the zero that the engine requires after a datagram.
      while ((n = recvfrom(self.udp, buffer, sizeof buffer - 1, 0, (sockaddr *)&from, &from_len)) > 0) {
        buffer[n] = 0;
        // The measurement goes first: processing the reply may fire event_hook, which would end
        // the lookup as "none".
        if (from.ss_family == AF_INET && self.p.kind != Pending::NONE)
          watch_reply(std::string((const char *)buffer, (size_t)n), *(const sockaddr_in *)&from);
        time_t sleep = 0;
        dht_engine_process(buffer, (size_t)n, (const sockaddr *)&from, (int)from_len, &sleep, event_hook, nullptr);
        // recvfrom overwrites the length with the size of the address it stored.
        from_len = sizeof from;
      }
    }
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      char line[4096];
      ssize_t n = recv(control, line, sizeof line, 0);
      if (n <= 0) _exit(0);
      run_command(std::string(line, (size_t)n));
    }
    time_t now = time(nullptr);
    // Runs the engine's timers at most once per clock second; the 200 ms poll timeout bounds how
    // late an idle node notices the change.
    if (now != last_tick) {
      last_tick = now;
      time_t sleep = 0;
      dht_engine_process(nullptr, 0, nullptr, 0, &sleep, event_hook, nullptr);
    }
  }
}

}  // namespace

/* ---- the driving side ---- */

std::string Swarm::start(int count, uint16_t base_port) {
  std::string why = coretest::enter_private_netns();
  // swarm_test.cpp matches this prefix to skip instead of fail, so the wording must stay in step
  // with it.
  if (!why.empty()) return "no private network namespace: " + why;
  if (!coretest::netns_only_lo()) return "the namespace shows interfaces beside lo";
  for (int i = 0; i < count; i++) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return "socketpair failed";
    uint8_t id[DHT_ID_LEN];
    random_hook(id, sizeof id);
    Node n;
    n.port = (uint16_t)(base_port + i);
    n.pid = fork();
    if (n.pid == 0) {
      close(pair[0]);
      // Without this, later children would hold the parent's ends of earlier pairs open, and those
      // nodes would not see the hangup when the parent closes its own.
      for (const Node &other : nodes_) close(other.control);
      node_main(pair[1], n.port, id);
    }
    close(pair[1]);
    n.control = pair[0];
    if (n.pid < 0) {
      close(n.control);
      return "fork failed";
    }
    // Added before hear, which indexes nodes_, and so that stop() also reaps a child that failed
    // to start.
    nodes_.push_back(n);
    std::string hello = hear(i, 10000);
    if (hello != "ready") return "node " + std::to_string(i) + ": " + hello;
  }
  return "";
}

std::string Swarm::ask(int node, const std::string &command, int timeout_ms) {
  if (!tell(node, command)) return "send failed";
  return hear(node, timeout_ms);
}

// Answers carry no tag and are read in order, so each tell needs its hear before the next command
// to the same node.
bool Swarm::tell(int node, const std::string &command) {
  const Node &n = nodes_[(size_t)node];
  return send(n.control, command.data(), command.size(), MSG_NOSIGNAL) == (ssize_t)command.size();
}

std::string Swarm::hear(int node, int timeout_ms) {
  const Node &n = nodes_[(size_t)node];
  pollfd p{n.control, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return "timeout";
  char line[4096];
  ssize_t got = recv(n.control, line, sizeof line, 0);
  return got > 0 ? std::string(line, (size_t)got) : "gone";
}

bool Swarm::join(int pings, int timeout_ms) {
  // The fixed seed gives the same ping graph on each run.
  std::mt19937 pick(7);
  int count = size();
  std::vector<std::vector<int>> targets((size_t)count);
  for (int i = 0; i < count; i++)
    for (int k = 1; k <= pings && k < count; k++) {
      // The first two targets are the next nodes on a ring (of 32 nodes, node 31 pings 0 and 1);
      // the rest are random, may repeat, and are dropped when they hit the node itself.
      int other = k <= 2 ? (i + k) % count : (int)(pick() % (unsigned)count);
      if (other != i) targets[(size_t)i].push_back(other);
    }
  auto ping_all = [&](int i) {
    for (int other : targets[(size_t)i]) ask(i, "ping " + std::to_string(port(other)));
  };
  for (int i = 0; i < count; i++) ping_all(i);
  /* A ping lost on a loaded machine is not retried by the engine for many minutes, so a node
   * still short of good nodes pings its targets again. */
  auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (int i = 0; i < count; i++) {
    for (int waited = 1;; waited++) {
      std::string status = ask(i, "status");
      // atoi reads the leading GOOD count, so "5 2" passes; "timeout" or "gone" reads as 0 and the
      // wait goes on.
      if (std::atoi(status.c_str()) >= 4) break;
      if (Clock::now() > end) return false;
      // Twenty rounds of 100 ms, so roughly every two seconds.
      if (waited % 20 == 0) ping_all(i);
      usleep(100 * 1000);
    }
  }
  for (int i = 0; i < count; i++) ask(i, "search-own");
  return true;
}

void Swarm::stop() {
  // All are killed before the first wait, so that they die side by side. Clearing the list makes a
  // second stop(), such as the destructor's, do nothing.
  for (Node &n : nodes_) {
    if (n.control >= 0) close(n.control);
    if (n.pid > 0) kill(n.pid, SIGKILL);
  }
  for (Node &n : nodes_)
    if (n.pid > 0) waitpid(n.pid, nullptr, 0);
  nodes_.clear();
}

Swarm::~Swarm() { stop(); }

}  // namespace dhttest
