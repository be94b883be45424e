/* The endpoint: callbacks and clock, the connection table, incoming datagrams up to the
 * connection they belong to, resets for strangers, deferred acks and the timer sweep. */
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <utlist.h>

#include "core/utp/utp_internal.h"

/* ---- addresses ---- */

int utp_address_from_sockaddr(const struct sockaddr *sa, socklen_t len, utp_address *out) {
  // The struct starts cleared because the IPv4 branch writes only the last six bytes of ip, and
  // address_is_v4 recognises the result by its ten leading zero bytes. Addresses are later
  // compared with memcmp, so bytes nobody set must not differ.
  memset(out, 0, sizeof *out);
  if (!sa) return -1;
  if (sa->sa_family == AF_INET && len >= (socklen_t)sizeof(struct sockaddr_in)) {
    const struct sockaddr_in *in = (const struct sockaddr_in *)sa;
    out->ip[10] = 0xff;
    out->ip[11] = 0xff;
    memcpy(out->ip + 12, &in->sin_addr, 4);
    out->port = ntohs(in->sin_port);
    return 0;
  }
  if (sa->sa_family == AF_INET6 && len >= (socklen_t)sizeof(struct sockaddr_in6)) {
    const struct sockaddr_in6 *in6 = (const struct sockaddr_in6 *)sa;
    memcpy(out->ip, &in6->sin6_addr, 16);
    out->port = ntohs(in6->sin6_port);
    return 0;
  }
  return -1;
}

static int address_is_v4(const utp_address *a) {
  static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return memcmp(a->ip, mapped, sizeof mapped) == 0;
}

// Mapped addresses always come out as AF_INET, even when they arrived in an AF_INET6 sockaddr. The
// result is the length to pass along with out.
socklen_t utp_address_to_sockaddr(const utp_address *a, struct sockaddr_storage *out) {
  memset(out, 0, sizeof *out);
  if (address_is_v4(a)) {
    struct sockaddr_in *in = (struct sockaddr_in *)out;
    in->sin_family = AF_INET;
    in->sin_port = htons(a->port);
    memcpy(&in->sin_addr, a->ip + 12, 4);
    return sizeof *in;
  }
  struct sockaddr_in6 *in6 = (struct sockaddr_in6 *)out;
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(a->port);
  memcpy(&in6->sin6_addr, a->ip, 16);
  return sizeof *in6;
}

/* ---- callbacks and their defaults ---- */

static uint64_t monotonic_us() {
  struct timespec ts;
  // The monotonic clock keeps intervals and deadlines right when the wall clock is set.
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}

// A call without an address counts as not IPv4, so the defaults below then give the smaller packet
// size and the larger overhead.
static int args_v4(const utp_callback_args *a) { return a->address && a->address->sa_family == AF_INET; }
static uint64_t default_mtu(utp_callback_args *a) { return args_v4(a) ? 1402 : 1232; }
static uint64_t default_udp_overhead(utp_callback_args *a) { return args_v4(a) ? 28 : 76; }
static uint64_t default_milliseconds(utp_callback_args *) { return monotonic_us() / 1000; }
static uint64_t default_microseconds(utp_callback_args *) { return monotonic_us(); }
static uint64_t default_random(utp_callback_args *) { return (uint64_t)random(); }

uint64_t utp_call(utp_endpoint *ep, int index, utp_conn *conn, const uint8_t *data, size_t length,
                  const utp_address *address, int value, int kind) {
  utp_callback fn = ep->callbacks[index];
  // An unset callback yields 0, and callers rely on it: with no firewall callback, receive_syn
  // lets the SYN through.
  if (!fn) return 0;
  struct sockaddr_storage ss;
  utp_callback_args args = {};
  args.endpoint = ep;
  args.conn = conn;
  args.index = index;
  args.data = data;
  args.length = length;
  if (address) {
    // The sockaddr lives in this stack frame, so a callback that wants the address after it
    // returns must copy it.
    args.address_length = utp_address_to_sockaddr(address, &ss);
    args.address = (const struct sockaddr *)&ss;
  }
  args.value = value;
  args.kind = kind;
  return fn(&args);
}

uint64_t utp_refresh_time(utp_endpoint *ep) {
  // The time is cached in ep->now, in milliseconds, so one entry into the endpoint works with one
  // time; a public entry point has to refresh it before using it.
  ep->now = utp_call(ep, UTP_CB_MILLISECONDS, NULL, NULL, 0, NULL, 0, 0);
  return ep->now;
}

uint64_t utp_now_us(utp_endpoint *ep) { return utp_call(ep, UTP_CB_MICROSECONDS, NULL, NULL, 0, NULL, 0, 0); }
uint32_t utp_random32(utp_endpoint *ep) { return (uint32_t)utp_call(ep, UTP_CB_RANDOM, NULL, NULL, 0, NULL, 0, 0); }

void utp_send_datagram(utp_endpoint *ep, utp_conn *conn, const uint8_t *data, size_t length, const utp_address *to) {
  utp_call(ep, UTP_CB_SEND, conn, data, length, to, 0, 0);
}

/* ---- the endpoint ---- */

utp_endpoint *utp_endpoint_create(int version) {
  if (version != UTP_VERSION) return NULL;
  utp_endpoint *ep = (utp_endpoint *)calloc(1, sizeof *ep);
  if (!ep) return NULL;
  ep->target_delay_us = UTP_TARGET_DELAY_US;
  ep->send_buffer = UTP_BUFFER_SIZE;
  ep->receive_buffer = UTP_BUFFER_SIZE;
  ep->callbacks[UTP_CB_MTU] = default_mtu;
  ep->callbacks[UTP_CB_UDP_OVERHEAD] = default_udp_overhead;
  ep->callbacks[UTP_CB_MILLISECONDS] = default_milliseconds;
  ep->callbacks[UTP_CB_MICROSECONDS] = default_microseconds;
  ep->callbacks[UTP_CB_RANDOM] = default_random;
  return ep;
}

static void remove_connection(utp_endpoint *ep, utp_conn *conn) {
  // Every reference held by the endpoint goes before the memory does: the deferred-ack list, the
  // table, the list of all connections and the cached last receiver. A stale ep->last would be
  // read by the next utp_endpoint_receive.
  utp_undefer_ack(conn);
  if (conn->in_table) HASH_DEL(ep->table, conn);
  DL_DELETE2(ep->all, conn, all_prev, all_next);
  ep->count--;
  if (ep->last == conn) ep->last = NULL;
  utp_conn_free(conn);
}

void utp_endpoint_destroy(utp_endpoint *ep) {
  if (!ep) return;
  while (ep->all) remove_connection(ep, ep->all);
  free(ep->resets);
  free(ep);
}

void utp_endpoint_set_callback(utp_endpoint *ep, int index, utp_callback fn) {
  // Passing NULL also removes a built-in default, after which utp_call returns 0 for that index.
  if (ep && index >= 0 && index < UTP_CB_COUNT) ep->callbacks[index] = fn;
}

void utp_endpoint_set_user(utp_endpoint *ep, void *user) {
  if (ep) ep->user = user;
}

void *utp_endpoint_user(const utp_endpoint *ep) { return ep ? ep->user : NULL; }
size_t utp_endpoint_connection_count(const utp_endpoint *ep) { return ep ? ep->count : 0; }

utp_conn *utp_conn_create(utp_endpoint *ep) {
  if (!ep) return NULL;
  utp_conn *conn = (utp_conn *)calloc(1, sizeof *conn);
  if (!conn) return NULL;
  conn->endpoint = ep;
  conn->state = UTP_CS_NEW;
  conn->rto = UTP_INITIAL_RTO;
  conn->rtt_var = UTP_INITIAL_RTT_VAR;
  conn->retransmit_timeout = UTP_INITIAL_RTO;
  conn->peer_window = UTP_INITIAL_PEER_WINDOW;
  conn->slow_start = 1;
  // The limits are copied from the endpoint as they stand at creation.
  conn->send_buffer = ep->send_buffer;
  conn->receive_buffer = ep->receive_buffer;
  conn->ssthresh = ep->send_buffer;
  conn->target_delay_us = ep->target_delay_us;
  if (utp_ring_init(&conn->send_queue) != 0 || utp_ring_init(&conn->reorder) != 0) {
    // The connection is on no list yet, so it is freed directly; remove_connection would unlink it
    // and lower the count.
    utp_conn_free(conn);
    return NULL;
  }
  DL_APPEND2(ep->all, conn, all_prev, all_next);
  ep->count++;
  return conn;
}

/* ---- the connection table ---- */

static utp_conn_key make_key(const utp_address *address, uint16_t receive_id) {
  utp_conn_key k;
  // uthash hashes and compares the key as raw bytes, so padding has to be zero or equal keys would
  // not match.
  memset(&k, 0, sizeof k);
  k.address = *address;
  k.receive_id = receive_id;
  return k;
}

utp_conn *utp_table_find(utp_endpoint *ep, const utp_address *address, uint16_t receive_id) {
  utp_conn_key k = make_key(address, receive_id);
  utp_conn *conn = NULL;
  HASH_FIND(hh, ep->table, &k, sizeof k, conn);
  return conn;
}

void utp_table_add(utp_endpoint *ep, utp_conn *conn) {
  // The key must be filled in before this and stay unchanged while the connection is in the table,
  // since uthash files it under the hash of these bytes. HASH_ADD does not look for duplicates.
  HASH_ADD(hh, ep->table, key, sizeof conn->key, conn);
  conn->in_table = 1;
}

/* ---- deferred acks ---- */

void utp_defer_ack(utp_conn *conn) {
  // Appending a connection twice would corrupt the list links, so the flag mirrors membership and
  // a repeated call does nothing.
  if (conn->ack_deferred) return;
  DL_APPEND2(conn->endpoint->deferred_acks, conn, ack_prev, ack_next);
  conn->ack_deferred = 1;
}

void utp_undefer_ack(utp_conn *conn) {
  if (!conn->ack_deferred) return;
  DL_DELETE2(conn->endpoint->deferred_acks, conn, ack_prev, ack_next);
  conn->ack_deferred = 0;
}

void utp_flush_acks(utp_endpoint *ep) {
  if (!ep) return;
  utp_refresh_time(ep);
  /* Sending an ack takes the connection off the list. */
  while (ep->deferred_acks) utp_conn_send_ack(ep->deferred_acks);
}

/* ---- resets for datagrams that belong to no connection ---- */

static void expire_resets(utp_endpoint *ep) {
  size_t kept = 0;
  // Compacts the array in place: kept never passes i, so an entry is read before its slot can be
  // overwritten.
  for (size_t i = 0; i < ep->reset_count; i++)
    if (ep->now - ep->resets[i].time < UTP_RESET_MEMORY) ep->resets[kept++] = ep->resets[i];
  ep->reset_count = kept;
}

static void answer_stranger(utp_endpoint *ep, const utp_address *from, const utp_parsed *p) {
  for (size_t i = 0; i < ep->reset_count; i++) {
    utp_reset_entry *e = &ep->resets[i];
    // One reset is sent per address, connection id and sequence number while the entry is
    // remembered. A repeat only renews its time, so a peer resending the same packet gets no
    // further answers until it pauses long enough for expire_resets to drop the entry.
    if (e->conn_id == p->conn_id && e->ack == p->seq && memcmp(&e->address, from, sizeof *from) == 0) {
      e->time = ep->now;
      return;
    }
  }
  // With the memory full, new strangers go unanswered until the timer sweep makes room.
  if (ep->reset_count > UTP_MAX_RESETS) return;
  if (ep->reset_count == ep->reset_capacity) {
    size_t cap = ep->reset_capacity ? ep->reset_capacity * 2 : 16;
    utp_reset_entry *grown = (utp_reset_entry *)realloc(ep->resets, cap * sizeof *grown);
    // A failed realloc leaves the old array valid. No reset goes out then, because it could not be
    // remembered.
    if (!grown) return;
    ep->resets = grown;
    ep->reset_capacity = cap;
  }
  utp_reset_entry *e = &ep->resets[ep->reset_count++];
  e->address = *from;
  e->conn_id = p->conn_id;
  e->ack = p->seq;
  e->time = ep->now;

  uint8_t h[UTP_HEADER_SIZE];
  memset(h, 0, sizeof h);
  h[0] = (uint8_t)(UTP_RESET << 4 | UTP_VERSION);
  h[2] = (uint8_t)(p->conn_id >> 8);
  h[3] = (uint8_t)p->conn_id;
  uint32_t ts = (uint32_t)utp_now_us(ep), seq = utp_random32(ep);
  const uint32_t fields[] = {ts, 0, 0, seq, p->seq};
  // Writes the five fields big-endian from byte 4, the layout utp_parse reads: seq is field 3, so
  // it fills bytes 16 to 19, and the stranger's own sequence number goes back as the ack at 20.
  for (int f = 0; f < 5; f++)
    for (int b = 0; b < 4; b++) h[4 + 4 * f + b] = (uint8_t)(fields[f] >> (24 - 8 * b));
  utp_send_datagram(ep, NULL, h, sizeof h, from);
}

/* ---- incoming datagrams ---- */

static uint32_t be32(const uint8_t *b) {
  return (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3];
}

int utp_parse(const uint8_t *data, size_t length, utp_parsed *out) {
  memset(out, 0, sizeof *out);
  // Past this check the header fields are filled in even if a bad extension makes the result -1;
  // utp_endpoint_receive uses them for resets and strangers. The sack and payload pointers point
  // into data and last only as long as that buffer.
  if (length < UTP_HEADER_SIZE) return -1;
  out->type = data[0] >> 4;
  out->conn_id = (uint16_t)(data[2] << 8 | data[3]);
  out->timestamp = be32(data + 4);
  out->timestamp_diff = be32(data + 8);
  out->window = be32(data + 12);
  out->seq = be32(data + 16);
  out->ack = be32(data + 20);
  size_t pos = UTP_HEADER_SIZE;
  int ext = data[1];
  // Each extension starts with the type of the next one and its own length. For a length of 4 at
  // pos, the body starts at pos + 2 and the next item at pos + 6. Every round moves at least two
  // bytes, so the walk ends whatever types the chain names.
  while (ext != 0) {
    if (pos + 2 > length) return -1;
    int next = data[pos];
    size_t len = data[pos + 1];
    pos += 2;
    if (pos + len > length) return -1;
    if (ext == 1) {
      out->sack = data + pos;
      out->sack_length = (uint32_t)len;
    } else if (ext == 2 && len != 8) {
      return -1;
    }
    pos += len;
    ext = next;
  }
  out->payload = data + pos;
  out->payload_length = (uint32_t)(length - pos);
  return 0;
}

static void receive_reset(utp_endpoint *ep, const utp_address *from, uint16_t id) {
  // A reset may carry our receive id or, as answer_stranger builds it, the id we sent with. The
  // two are neighbours, so id + 1 and id - 1 are tried too, but count only if send_id matches. For
  // a connection accepted from SYN id 100, a reset with id 100 is found under 101. The casts wrap
  // 65535 to 0.
  utp_conn *conn = utp_table_find(ep, from, id);
  if (!conn) {
    conn = utp_table_find(ep, from, (uint16_t)(id + 1));
    if (conn && conn->send_id != id) conn = NULL;
  }
  if (!conn) {
    conn = utp_table_find(ep, from, (uint16_t)(id - 1));
    if (conn && conn->send_id != id) conn = NULL;
  }
  /* A connection that already failed heard the news once; a duplicate must not report again. */
  if (!conn || conn->state == UTP_CS_RESET || conn->state == UTP_CS_DESTROY) return;
  // The error depends on the state before the failure, so it is picked before utp_conn_fail is
  // called. A connection whose FIN was already sent goes straight to UTP_CS_DESTROY, which the
  // next sweep removes.
  int error = conn->state == UTP_CS_SYN_SENT ? UTP_ERROR_REFUSED : UTP_ERROR_RESET;
  utp_conn_fail(conn, conn->state == UTP_CS_FIN_SENT ? UTP_CS_DESTROY : UTP_CS_RESET, error);
}

static void receive_syn(utp_endpoint *ep, const utp_address *from, const utp_parsed *p, int chain_ok) {
  uint16_t id = p->conn_id;
  // An accepted connection receives on the SYN's id plus one, so that is where a repeated SYN
  // finds it.
  utp_conn *known = utp_table_find(ep, from, (uint16_t)(id + 1));
  if (known) {
    /* A resent SYN: our answer was lost. */
    if (known->state == UTP_CS_SYN_RECEIVED && known->ack == p->seq) utp_conn_send_ack(known);
    return;
  }
  if (!ep->callbacks[UTP_CB_ACCEPT] || ep->count > UTP_MAX_CONNECTIONS || !chain_ok) return;
  // The firewall callback is asked before anything is allocated; a nonzero answer drops the SYN
  // without a reply.
  if (utp_call(ep, UTP_CB_FIREWALL, NULL, NULL, 0, from, 0, 0) != 0) return;
  utp_conn *conn = utp_conn_create(ep);
  if (!conn) return;
  utp_conn_init(conn, from, (uint16_t)(id + 1), id, id);
  conn->ack = p->seq;
  conn->next_seq = utp_random32(ep);
  conn->fast_resend_seq = conn->next_seq;
  conn->recovery_seq = conn->next_seq;
  conn->state = UTP_CS_SYN_RECEIVED;
  /* The first DATA must come within one RTO, or the accept is given up. */
  conn->retransmit_deadline = ep->now + conn->retransmit_timeout;
  utp_conn_receive(conn, p, 1);
  // The answer goes out before the accept callback, so whatever the application does there comes
  // after it.
  utp_conn_send_ack(conn);
  utp_call(ep, UTP_CB_ACCEPT, conn, NULL, 0, from, 0, 0);
}

int utp_endpoint_receive(utp_endpoint *ep, const uint8_t *data, size_t length, const struct sockaddr *address,
                         socklen_t address_length) {
  if (!ep || !data || length < UTP_HEADER_SIZE) return 0;
  int type = data[0] >> 4, version = data[0] & 0x0f;
  // A result of 0 means the datagram is not ours, so the caller may offer it to another protocol;
  // 1 means it was consumed, even if it was then dropped.
  if (type > UTP_SYN || version != UTP_VERSION || data[1] > 2) return 0;
  utp_address from;
  if (utp_address_from_sockaddr(address, address_length, &from) != 0) return 0;
  utp_refresh_time(ep);
  utp_parsed p;
  int chain_ok = utp_parse(data, length, &p) == 0;

  if (type == UTP_RESET) {
    receive_reset(ep, &from, p.conn_id);
    return 1;
  }
  if (type == UTP_SYN) {
    receive_syn(ep, &from, &p, chain_ok);
    return 1;
  }
  // Packets tend to come in runs for one connection, so the last receiver is tried before the hash
  // lookup. Id and address must both match.
  utp_conn *conn = ep->last;
  if (!conn || conn->key.receive_id != p.conn_id || memcmp(&conn->key.address, &from, sizeof from) != 0)
    conn = utp_table_find(ep, &from, p.conn_id);
  if (!conn) {
    answer_stranger(ep, &from, &p);
    return 1;
  }
  ep->last = conn;
  if (chain_ok) utp_conn_receive(conn, &p, 0);
  return 1;
}

/* ---- timers ---- */

int utp_next_timeout_ms(utp_endpoint *ep) {
  // Without connections there is nothing to wake for, and -1 says so; 0 means a sweep is already
  // due.
  if (!ep || !ep->all) return -1;
  utp_refresh_time(ep);
  uint64_t due = ep->last_timeout_check + UTP_TIMEOUT_INTERVAL;
  return due > ep->now ? (int)(due - ep->now) : 0;
}

void utp_check_timeouts(utp_endpoint *ep) {
  if (!ep) return;
  utp_refresh_time(ep);
  // Calling more often than the interval is harmless, as early calls return here.
  if (ep->now - ep->last_timeout_check < UTP_TIMEOUT_INTERVAL) return;
  ep->last_timeout_check = ep->now;
  expire_resets(ep);
  /* Callbacks may open connections (appended, so timed too) or close others; only the second
   * pass deletes. */
  for (utp_conn *conn = ep->all; conn; conn = conn->all_next) utp_conn_timers(conn);
  utp_conn *conn, *next;
  DL_FOREACH_SAFE2(ep->all, conn, next, all_next) {
    if (conn->state != UTP_CS_DESTROY) continue;
    // The callback runs while the connection is still valid; its pointer must not be used after
    // this, since the next line frees it.
    utp_call(ep, UTP_CB_STATE_CHANGE, conn, NULL, 0, NULL, UTP_STATE_DESTROYING, 0);
    remove_connection(ep, conn);
  }
}
