/* The stream layer's test harness: the test clock, recording peers, the header codec written from
 * the wire table, and the in-memory link with its damage table. */
#include "core/utp/tests/support/utp_harness.h"

#include <arpa/inet.h>
#include <string.h>

#include <algorithm>

namespace utptest {

// Runs endpoints against a simulated network in which only now_us tells the time. Callbacks of
// each endpoint go to dispatch, which finds the Peer through the endpoint's user pointer, records
// events and passes outgoing datagrams to the Link or, without one, to `sent`. Link::run then
// delivers what is due, runs the timers and moves the clock; a test without a link does this
// itself with advance_ms and pass. A Remote skips the link and feeds its headers straight to a
// Peer, once open_outgoing or open_incoming has set its id and sequence numbers.
uint64_t now_us = 5'000'000'000ull;

static void put32(std::vector<uint8_t> &b, uint32_t v) {
  for (int i = 3; i >= 0; i--) b.push_back((uint8_t)(v >> (8 * i)));
}
static uint32_t get32(const std::vector<uint8_t> &b, size_t at) {
  return (uint32_t)b[at] << 24 | (uint32_t)b[at + 1] << 16 | (uint32_t)b[at + 2] << 8 | b[at + 3];
}

std::vector<uint8_t> Header::encode() const {
  std::vector<uint8_t> b;
  b.push_back((uint8_t)(type << 4 | (version & 0x0f)));
  b.push_back((uint8_t)extension);
  b.push_back((uint8_t)(conn_id >> 8));
  b.push_back((uint8_t)conn_id);
  for (uint32_t v : {timestamp, timestamp_diff, window, seq, ack}) put32(b, v);
  b.insert(b.end(), extensions.begin(), extensions.end());
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

Header Header::decode(const std::vector<uint8_t> &b) {
  Header h;
  // Too short a datagram comes back as the default header, which reads as an empty DATA with
  // sequence number 0.
  if (b.size() < 24) return h;
  h.type = b[0] >> 4;
  h.version = b[0] & 0x0f;
  h.extension = b[1];
  h.conn_id = (uint16_t)(b[2] << 8 | b[3]);
  h.timestamp = get32(b, 4);
  h.timestamp_diff = get32(b, 8);
  h.window = get32(b, 12);
  h.seq = get32(b, 16);
  h.ack = get32(b, 20);
  size_t pos = 24;
  // An entry is the next entry's type, a length, then that many bytes. With extension 1 and bytes
  // {0, 4, four mask bytes}, pos goes from 24 to 30 and type 0 ends the walk.
  for (int ext = h.extension; ext != 0 && pos + 2 <= b.size();) {
    ext = b[pos];
    pos += 2 + b[pos + 1];
  }
  // A length byte may claim more than arrived; the clamp keeps both ranges inside the buffer and
  // leaves the payload empty.
  pos = std::min(pos, b.size());
  h.extensions.assign(b.begin() + 24, b.begin() + (long)pos);
  h.payload.assign(b.begin() + (long)pos, b.end());
  return h;
}

std::vector<uint8_t> Header::sack() const {
  size_t pos = 0;
  for (int ext = extension; ext != 0 && pos + 2 <= extensions.size();) {
    size_t len = extensions[pos + 1];
    if (ext == 1) return std::vector<uint8_t>(extensions.begin() + (long)pos + 2, extensions.begin() + (long)(pos + 2 + len));
    ext = extensions[pos];
    pos += 2 + len;
  }
  return {};
}

sockaddr_in ipv4(const char *dotted, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, dotted, &a.sin_addr);
  return a;
}

static bool same_address(const sockaddr_in &a, const sockaddr_in &b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

static uint64_t dispatch(utp_callback_args *a) {
  Peer *p = static_cast<Peer *>(utp_endpoint_user(a->endpoint));
  switch (a->index) {
    case UTP_CB_FIREWALL:
      return p->firewall;
    case UTP_CB_ACCEPT:
      p->accepted.push_back(a->conn);
      p->events.push_back({a->conn, UTP_CB_ACCEPT, 0});
      return 0;
    case UTP_CB_ERROR:
      p->events.push_back({a->conn, UTP_CB_ERROR, a->value});
      return 0;
    case UTP_CB_READ:
      if (p->keep_received) p->received[a->conn].append((const char *)a->data, a->length);
      if (p->on_read) p->on_read(a->conn, a->data, a->length);
      return 0;
    case UTP_CB_STATE_CHANGE:
      p->events.push_back({a->conn, UTP_CB_STATE_CHANGE, a->value});
      if (a->value == UTP_STATE_WRITABLE && p->on_writable) p->on_writable(a->conn);
      return 0;
    case UTP_CB_READ_BUFFER:
      return p->reader_holds;
    case UTP_CB_MTU:
      return p->mtu;
    case UTP_CB_MILLISECONDS:
      return now_us / 1000;
    case UTP_CB_MICROSECONDS:
      // A negative offset wraps when cast, and the wrapping sum still lands that far behind
      // now_us.
      return now_us + (uint64_t)p->clock_offset_us;
    case UTP_CB_RANDOM:
      return p->rng();
    case UTP_CB_SEND: {
      sockaddr_in to{};
      memcpy(&to, a->address, std::min<size_t>(sizeof to, a->address_length));
      if (p->link)
        p->link->send(p, a->data, a->length, to);
      else
        p->sent.push_back({std::vector<uint8_t>(a->data, a->data + a->length), to});
      return 0;
    }
    default:
      return 0;
  }
}

Peer::Peer(const char *dotted, uint16_t port, uint32_t seed) : address(ipv4(dotted, port)), rng(seed) {
  ep = utp_endpoint_create(2);
  // Set before the callbacks, because dispatch casts the user pointer to a Peer without checking
  // it.
  utp_endpoint_set_user(ep, this);
  for (int i : {UTP_CB_FIREWALL, UTP_CB_ACCEPT, UTP_CB_ERROR, UTP_CB_READ, UTP_CB_STATE_CHANGE, UTP_CB_READ_BUFFER,
                UTP_CB_MTU, UTP_CB_MILLISECONDS, UTP_CB_MICROSECONDS, UTP_CB_RANDOM, UTP_CB_SEND})
    utp_endpoint_set_callback(ep, i, dispatch);
}

Peer::~Peer() { utp_endpoint_destroy(ep); }

int Peer::receive(const std::vector<uint8_t> &bytes, const sockaddr_in &from) {
  int taken = utp_endpoint_receive(ep, bytes.data(), bytes.size(), (const sockaddr *)&from, sizeof from);
  // Flushing here gives one ack per datagram; otherwise acks wait for pass and one may cover
  // several datagrams.
  if (ack_each) utp_flush_acks(ep);
  return taken;
}

void Peer::pass() {
  utp_check_timeouts(ep);
  utp_flush_acks(ep);
}

std::vector<Header> Peer::take_sent() {
  std::vector<Header> out;
  for (const Datagram &d : sent) out.push_back(Header::decode(d.bytes));
  sent.clear();
  return out;
}

int Peer::count_events(int kind, int value) const {
  return (int)std::count_if(events.begin(), events.end(),
                            [&](const Event &e) { return e.kind == kind && e.value == value; });
}

// The order of the peers matters: a peer's index is what Fault::from and busy_until refer to.
Link::Link(std::vector<Peer *> ps, uint64_t delay, uint32_t seed) : peers(std::move(ps)), delay_us(delay), rng(seed) {
  for (Peer *p : peers) p->link = this;
}

void Link::send(Peer *from, const uint8_t *data, size_t length, const sockaddr_in &to) {
  int index = (int)(std::find(peers.begin(), peers.end(), from) - peers.begin());
  int type = length ? data[0] >> 4 : -1;
  uint64_t when = now_us + delay_us;
  int copies = 1;
  for (Fault &f : faults) {
    if ((f.from >= 0 && f.from != index) || (f.type >= 0 && f.type != type)) continue;
    // Only matching datagrams advance `seen`, so an nth rule fires on that one match. The draw is
    // below 1, so probability 1.0 hits every time.
    bool hit = f.nth ? ++f.seen == f.nth : (double)rng() / 4294967296.0 < f.probability;
    if (!hit) continue;
    if (f.action == Fault::DROP) {
      dropped++;
      // Later rules neither count nor draw for a dropped datagram, so the order of the fault table
      // changes the outcome.
      return;
    }
    if (f.action == Fault::DUPLICATE) {
      copies = 2;
      duplicated++;
    }
    if (f.action == Fault::DELAY) {
      when += f.extra_us;
      delayed++;
    }
  }
  if (bytes_per_us > 0) {
    uint64_t &busy = busy_until[index];
    uint64_t start = std::max(busy, now_us);
    // A datagram that would wait too long is dropped before `busy` moves, so it uses none of the
    // rate.
    if (start - now_us > queue_us) {
      overflowed++;
      return;
    }
    // At 1.2 bytes per microsecond, 1200 bytes take 1000 us; a second such datagram sent at the
    // same instant finishes at 2000 us, and the link delay comes on top.
    busy = start + (uint64_t)((double)length / bytes_per_us);
    when += busy - now_us;
  }
  if (jitter_us) when += rng() % (jitter_us + 1);
  carried++;
  // A duplicate arrives 1 us after the first copy and is not charged to the rate.
  for (int i = 0; i < copies; i++)
    queue.emplace(when + (uint64_t)i, InFlight{std::vector<uint8_t>(data, data + length), from->address, to});
}

bool Link::run(const std::function<bool()> &done, uint64_t limit_us, uint64_t tick_us) {
  uint64_t end = now_us + limit_us;
  for (;;) {
    while (!queue.empty() && queue.begin()->first <= now_us) {
      // Taken off the queue first, since receiving may send replies into it; with zero delay this
      // same loop delivers them.
      InFlight d = std::move(queue.begin()->second);
      queue.erase(queue.begin());
      for (Peer *p : peers)
        if (same_address(p->address, d.to)) p->receive(d.bytes, d.from);
    }
    for (Peer *p : peers) p->pass();
    // Tested before the limit, so a condition met at the last instant still counts.
    if (done()) return true;
    if (now_us >= end) return false;
    uint64_t next = now_us + tick_us;
    if (!queue.empty() && queue.begin()->first < next) next = queue.begin()->first;
    // Moves at least 1 us, or a datagram due now that pass has just queued would hold the clock
    // still. The step is not cut to `end`: a 2000 us limit with an empty queue and the default
    // tick advances 100000 us.
    now_us = std::max(next, now_us + 1);
  }
}

std::pair<utp_conn *, utp_conn *> connect_pair(Link &link, Peer &a, Peer &b) {
  utp_conn *c = utp_conn_create(a.ep);
  size_t before = b.accepted.size();
  if (utp_conn_connect(c, (const sockaddr *)&b.address, sizeof b.address) != 0) return {nullptr, nullptr};
  // Counts accepted connections from `before`, since b may hold earlier ones. The accepted end may
  // not be open yet: it opens on the first DATA.
  bool ok = link.run([&] { return utp_conn_state(c) == UTP_CS_OPEN && b.accepted.size() > before; }, 30'000'000);
  if (!ok) return {c, nullptr};
  return {c, b.accepted.back()};
}

Header Remote::make(int type, std::vector<uint8_t> payload) {
  Header h;
  h.type = type;
  h.conn_id = id;
  // Keeps the low 32 bits: the starting clock of 5,000,000,000 goes out as 705,032,704.
  h.timestamp = (uint32_t)now_us;
  h.window = window;
  h.ack = acked;
  h.seq = next_seq;
  // STATE and RESET show next_seq without using it up, so a STATE at 9000 is followed by a DATA
  // that is also 9000.
  if (type == DATA || type == FIN || type == SYN) next_seq++;
  h.payload = std::move(payload);
  return h;
}

int Remote::send(const Header &h) { return me.receive(h, address); }

utp_conn *open_outgoing(Peer &me, Remote &r, uint32_t remote_seq) {
  utp_conn *c = utp_conn_create(me.ep);
  if (utp_conn_connect(c, (const sockaddr *)&r.address, sizeof r.address) != 0) return nullptr;
  std::vector<Header> out = me.take_sent();
  if (out.size() != 1 || out[0].type != SYN) return nullptr;
  r.id = out[0].conn_id;
  // Acknowledges the SYN, so our first DATA has sequence number acked + 1.
  r.acked = out[0].seq;
  r.next_seq = remote_seq;
  Header state = r.make(STATE);
  r.send(state);
  // Discards any reply to the handshake, so the test starts with an empty `sent`.
  me.take_sent();
  return utp_conn_state(c) == UTP_CS_OPEN ? c : nullptr;
}

utp_conn *open_incoming(Peer &me, Remote &r, uint16_t remote_id, uint32_t remote_seq) {
  size_t before = me.accepted.size();
  r.id = remote_id;
  r.next_seq = remote_seq;
  r.send(r.make(SYN));
  std::vector<Header> out = me.take_sent();
  if (me.accepted.size() != before + 1 || out.size() != 1) return nullptr;
  // The SYN carries remote_id itself and later packets one more; the cast wraps 0xffff to 0.
  r.id = (uint16_t)(remote_id + 1);
  // The reply to the SYN shows a number our first DATA will still take, so the last one
  // acknowledged is one lower.
  r.acked = out[0].seq - 1;
  r.send_data({});
  me.pass();
  me.take_sent();
  utp_conn *c = me.accepted.back();
  return utp_conn_state(c) == UTP_CS_OPEN ? c : nullptr;
}

static const size_t kPeriod = 65521;

const uint8_t *pattern_at(uint64_t offset) {
  static const std::vector<uint8_t> table = [] {
    // The extra kPatternRun bytes let a run start at any offset in the period without wrapping:
    // from 65520 it ends at index 131055 of 131057 entries.
    std::vector<uint8_t> t(kPeriod + kPatternRun);
    uint32_t x = 2463534242u;
    for (size_t i = 0; i < kPeriod; i++) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      t[i] = (uint8_t)x;
    }
    // Must go upwards: the last entries copy from index 65521 on, which this loop has itself just
    // filled.
    for (size_t i = kPeriod; i < t.size(); i++) t[i] = t[i - kPeriod];
    return t;
  }();
  return table.data() + offset % kPeriod;
}

uint8_t pattern_byte(uint64_t offset) { return *pattern_at(offset); }

std::vector<uint8_t> pattern(uint64_t offset, size_t length) {
  std::vector<uint8_t> v(length);
  // Goes byte by byte, so `length` may exceed kPatternRun.
  for (size_t i = 0; i < length; i++) v[i] = pattern_byte(offset + i);
  return v;
}

}  // namespace utptest
