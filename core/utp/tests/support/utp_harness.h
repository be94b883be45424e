/* Test harness for the stream layer: one test clock, endpoints whose callbacks record what they
 * see, the test's own header codec, and an in-memory link that delays and damages by a table. */
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/utp/utp.h"

namespace utptest {

/* The one clock of a test, in microseconds; it moves only when the test moves it. */
extern uint64_t now_us;
inline void advance_ms(uint64_t ms) { now_us += ms * 1000; }

enum Type { DATA = 0, FIN = 1, STATE = 2, RESET = 3, SYN = 4 };

/* A datagram's header as the wire table lays it out, written and read here byte by byte so
 * that the layer's own codec is not what checks it. */
struct Header {
  int type = DATA;
  int version = 2;
  int extension = 0;
  uint16_t conn_id = 0;
  uint32_t timestamp = 0, timestamp_diff = 0, window = 0, seq = 0, ack = 0;
  std::vector<uint8_t> extensions; /* raw chain after the header */
  std::vector<uint8_t> payload;

  std::vector<uint8_t> encode() const;
  /* Parses the 24-byte header; the rest (extension chain and payload) goes to `extensions` when
   * the first extension type is non-zero, else to `payload`. */
  static Header decode(const std::vector<uint8_t> &bytes);
  /* The selective-ack mask of a decoded reply (empty when none). */
  std::vector<uint8_t> sack() const;
};

sockaddr_in ipv4(const char *dotted, uint16_t port);

struct Datagram {
  std::vector<uint8_t> bytes;
  sockaddr_in to;
};

/* What a connection told its owner, in order. */
struct Event {
  utp_conn *conn;
  int kind; /* UTP_CB_ERROR, UTP_CB_STATE_CHANGE, UTP_CB_ACCEPT, UTP_CB_CONNECT */
  int value;
};

struct Link;
struct Peer;

/* The far end of one connection played by hand: it builds the datagrams a peer would send. */
struct Remote {
  Remote(Peer &me, const char *dotted, uint16_t port) : me(me), address(ipv4(dotted, port)) {}
  Peer &me;
  sockaddr_in address;
  uint16_t id = 0;        /* what its packets carry: our receive id */
  uint32_t next_seq = 0;  /* the sequence number its next DATA or FIN takes */
  uint32_t acked = 0;     /* the last of our packets it acknowledges */
  uint32_t window = 1048576;

  /* A packet of this connection; DATA and FIN take a sequence number. */
  Header make(int type, std::vector<uint8_t> payload = {});
  int send(const Header &h);
  int send_data(std::vector<uint8_t> payload) { return send(make(DATA, std::move(payload))); }
};

/* We connect and the remote answers the SYN: the connection is open. */
utp_conn *open_outgoing(Peer &me, Remote &r, uint32_t remote_seq = 9000);
/* The remote connects and sends one empty DATA: our accepted connection is open. */
utp_conn *open_incoming(Peer &me, Remote &r, uint16_t remote_id = 0x4242, uint32_t remote_seq = 700);

/* One endpoint with recording callbacks. Without a link, what it sends stays in `sent`. */
struct Peer {
  explicit Peer(const char *dotted, uint16_t port, uint32_t seed = 1);
  ~Peer();
  Peer(const Peer &) = delete;
  Peer &operator=(const Peer &) = delete;

  utp_endpoint *ep;
  sockaddr_in address;
  std::mt19937 rng;
  Link *link = nullptr;
  uint32_t mtu = 1200;
  int64_t clock_offset_us = 0; /* this side's microsecond clock runs ahead by this much */
  uint64_t reader_holds = 0;   /* answer of the read-buffer callback */
  bool firewall = false;       /* refuse incoming SYNs */
  std::vector<Datagram> sent;
  std::map<utp_conn *, std::string> received;
  std::vector<Event> events;
  std::vector<utp_conn *> accepted;
  std::function<void(utp_conn *)> on_writable;
  std::function<void(utp_conn *, const uint8_t *, size_t)> on_read;
  bool keep_received = true;   /* append reads to `received` */
  bool ack_each = false;       /* acks every datagram as it arrives, as the core does */

  int receive(const std::vector<uint8_t> &bytes, const sockaddr_in &from);
  int receive(const Header &h, const sockaddr_in &from) { return receive(h.encode(), from); }
  /* Runs the timers and sends deferred acks, as the owner's loop does every pass. */
  void pass();
  /* Sent datagrams decoded, and cleared. */
  std::vector<Header> take_sent();
  int count_events(int kind, int value) const;
};

/* One rule of the link's damage table. A datagram matches when its direction and type do and
 * either it is the nth match of the rule (nth > 0) or a seeded draw falls under the probability. */
struct Fault {
  enum Action { DROP, DUPLICATE, DELAY };
  Action action;
  int from = -1;  /* index of the sending peer, -1 any */
  int type = -1;  /* packet type, -1 any */
  uint32_t nth = 0;
  double probability = 0;
  uint64_t extra_us = 0; /* DELAY: added to the link delay, so later datagrams overtake */
  uint32_t seen = 0;
};

/* Carries datagrams between peers after a fixed delay, applying the fault table. A link with a
 * rate queues each sender's datagrams behind one another (dropping what would wait longer than
 * `queue_us`), and jitter adds a seeded extra delay to each, so datagrams sent close together
 * may arrive in another order. */
struct Link {
  explicit Link(std::vector<Peer *> peers, uint64_t delay_us = 1000, uint32_t seed = 7);
  std::vector<Peer *> peers;
  uint64_t delay_us;
  uint64_t jitter_us = 0;        /* each datagram: up to this much more, drawn evenly */
  double bytes_per_us = 0;       /* each direction's rate; 0 is unlimited */
  uint64_t queue_us = 200000;    /* the longest a datagram waits for the rate */
  std::vector<Fault> faults;
  std::mt19937 rng;
  uint64_t carried = 0, dropped = 0, duplicated = 0, delayed = 0, overflowed = 0;
  std::map<int, uint64_t> busy_until; /* by sender: when its queue has gone out */
  struct InFlight {
    std::vector<uint8_t> bytes;
    sockaddr_in from, to;
  };
  std::multimap<uint64_t, InFlight> queue; /* by delivery time; equal times in sending order */

  void send(Peer *from, const uint8_t *data, size_t length, const sockaddr_in &to);
  /* Delivers, runs every peer's pass and moves the clock, until `done` or the time limit. Returns
   * whether `done` became true. The clock moves to the next delivery or by `tick_us`. */
  bool run(const std::function<bool()> &done, uint64_t limit_us, uint64_t tick_us = 100000);
};

/* Opens a connection from a to b across the link and returns both ends (b's is the accepted). */
std::pair<utp_conn *, utp_conn *> connect_pair(Link &link, Peer &a, Peer &b);

/* A stream of bytes whose period (a prime, 65521) no packet size divides, so order and content
 * can be checked at any offset. */
uint8_t pattern_byte(uint64_t offset);
std::vector<uint8_t> pattern(uint64_t offset, size_t length);
/* The pattern from `offset`, readable for kPatternRun bytes without copying. */
constexpr size_t kPatternRun = 65536;
const uint8_t *pattern_at(uint64_t offset);

}  // namespace utptest
