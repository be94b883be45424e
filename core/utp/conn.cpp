/* One connection: the handshake, queueing and sending within the windows, acknowledgements with
 * selective acks and resends, in-order delivery with a bounded reorder buffer, timers and close. */
#include <stdlib.h>
#include <string.h>

#include "core/utp/utp_internal.h"

static void put_be16(uint8_t *b, uint16_t v) {
  b[0] = (uint8_t)(v >> 8);
  b[1] = (uint8_t)v;
}

static void put_be32(uint8_t *b, uint32_t v) {
  b[0] = (uint8_t)(v >> 24);
  b[1] = (uint8_t)(v >> 16);
  b[2] = (uint8_t)(v >> 8);
  b[3] = (uint8_t)v;
}

static int packet_type(const utp_packet *pkt) { return pkt->bytes[0] >> 4; }
static uint32_t oldest_in_flight(const utp_conn *conn) { return conn->next_seq - conn->in_flight; }
static utp_packet *queued(const utp_conn *conn, uint32_t seq) {
  return (utp_packet *)utp_ring_get(&conn->send_queue, seq);
}

void utp_conn_free(utp_conn *conn) {
  utp_ring_free_all(&conn->send_queue);
  utp_ring_free_all(&conn->reorder);
  free(conn);
}

void utp_conn_set_user(utp_conn *conn, void *user) {
  if (conn) conn->user = user;
}

void *utp_conn_user(const utp_conn *conn) { return conn ? conn->user : NULL; }
int utp_conn_state(const utp_conn *conn) { return conn ? conn->state : -1; }

uint64_t utp_conn_unanswered_ms(utp_conn *conn) {
  /* A writer held by the peer's window waits on the peer as much as a packet past its timeout. */
  if (!conn || (conn->retransmit_count == 0 && conn->state != UTP_CS_OPEN_FULL)) return 0;
  uint64_t now = utp_refresh_time(conn->endpoint);
  uint64_t since = conn->last_received > conn->waiting_since ? conn->last_received : conn->waiting_since;
  return now > since ? now - since : 0;
}

void utp_conn_fail(utp_conn *conn, int state, int error) {
  conn->state = state;
  utp_call(conn->endpoint, UTP_CB_ERROR, conn, NULL, 0, NULL, error, 0);
}

void utp_conn_init(utp_conn *conn, const utp_address *address, uint16_t receive_id, uint16_t send_id, uint16_t seed) {
  utp_endpoint *ep = conn->endpoint;
  conn->state = UTP_CS_IDLE;
  memset(&conn->key, 0, sizeof conn->key);
  conn->key.address = *address;
  conn->key.receive_id = receive_id;
  conn->send_id = send_id;
  conn->id_seed = seed;
  conn->last_sent = ep->now;
  conn->last_received = ep->now;
  conn->last_decay = ep->now - UTP_DECAY_INTERVAL;
  utp_delay_init(&conn->delay, ep->now);
  conn->mtu = (uint32_t)utp_call(ep, UTP_CB_MTU, conn, NULL, 0, address, 0, 0);
  if (conn->mtu <= UTP_HEADER_SIZE) conn->mtu = 1232; /* no usable answer: the IPv6 minimum */
  conn->payload_size = conn->mtu - UTP_HEADER_SIZE;
  conn->cwnd = conn->payload_size;
  utp_table_add(ep, conn);
}

/* This side begins to wait on the peer, unless it already does: for packets in flight, or with a
 * probe into a closed window it has been held by since before. */
static void start_waiting(utp_conn *conn) {
  if (conn->in_flight == 0 && !conn->window_probe) conn->waiting_since = conn->endpoint->now;
}

/* A window that cannot take a whole packet holds the writer as one of 0 does. */
static int window_closed(const utp_conn *conn) { return conn->peer_window < conn->payload_size; }

static uint32_t receive_window(utp_conn *conn) {
  uint64_t held = utp_call(conn->endpoint, UTP_CB_READ_BUFFER, conn, NULL, 0, NULL, 0, 0);
  return held < conn->receive_buffer ? (uint32_t)(conn->receive_buffer - held) : 0;
}

/* Every datagram of a connection leaves here: stamped with our clock, the peer's last delay and
 * our window; it carries the ack, so a deferred one is no longer owed. */
static void send_stamped(utp_conn *conn, uint8_t *bytes, size_t length, int kind, uint32_t payload) {
  utp_endpoint *ep = conn->endpoint;
  put_be32(bytes + 4, (uint32_t)utp_now_us(ep));
  put_be32(bytes + 8, conn->reply_delay_us);
  conn->last_advertised_window = receive_window(conn);
  put_be32(bytes + 12, conn->last_advertised_window);
  conn->last_sent = ep->now;
  utp_send_datagram(ep, conn, bytes, length, &conn->key.address);
  utp_undefer_ack(conn);
  if (ep->callbacks[UTP_CB_OVERHEAD]) {
    uint64_t below = utp_call(ep, UTP_CB_UDP_OVERHEAD, NULL, NULL, 0, &conn->key.address, 0, 0);
    size_t counted = kind == UTP_OVERHEAD_RETRANSMIT ? length : length - payload;
    utp_call(ep, UTP_CB_OVERHEAD, conn, NULL, counted + below, NULL, 1, kind);
  }
}

static void send_packet(utp_conn *conn, utp_packet *pkt) {
  if (pkt->transmissions == 0 || pkt->resend) conn->bytes_in_flight += pkt->payload_length;
  pkt->resend = 0;
  put_be32(pkt->bytes + 20, conn->ack);
  pkt->sent_us = utp_now_us(conn->endpoint);
  pkt->send_order = ++conn->transmissions;
  pkt->transmissions++;
  int type = packet_type(pkt);
  int kind = type == UTP_SYN                ? UTP_OVERHEAD_CONNECT
             : type == UTP_FIN              ? UTP_OVERHEAD_CLOSE
             : pkt->transmissions > 1       ? UTP_OVERHEAD_RETRANSMIT
                                            : UTP_OVERHEAD_HEADER;
  send_stamped(conn, pkt->bytes, UTP_HEADER_SIZE + pkt->payload_length, kind, pkt->payload_length);
}

void utp_conn_send_ack(utp_conn *conn) {
  uint8_t b[UTP_HEADER_SIZE + 6];
  memset(b, 0, sizeof b);
  b[0] = (uint8_t)(UTP_STATE << 4 | UTP_VERSION);
  put_be16(b + 2, conn->send_id);
  put_be32(b + 16, conn->next_seq);
  put_be32(b + 20, conn->ack);
  size_t length = UTP_HEADER_SIZE;
  if (conn->held_count > 0 && conn->state < UTP_CS_GOT_FIN) {
    b[1] = 1;
    b[UTP_HEADER_SIZE] = 0;
    b[UTP_HEADER_SIZE + 1] = 4;
    uint32_t bits = utp_ring_size(&conn->reorder) < UTP_SACK_BITS ? utp_ring_size(&conn->reorder) : UTP_SACK_BITS;
    for (uint32_t i = 0; i < bits; i++)
      if (utp_ring_get(&conn->reorder, conn->ack + 2 + i)) b[UTP_HEADER_SIZE + 2 + i / 8] |= (uint8_t)(1u << (i % 8));
    length += 6;
  }
  send_stamped(conn, b, length, UTP_OVERHEAD_ACK, 0);
}

/* ---- sending ---- */

int utp_conn_is_full(utp_conn *conn, int64_t bytes) {
  int full = conn->in_flight >= UTP_MAX_IN_FLIGHT;
  if (!full) {
    if (bytes < 0 || bytes > conn->payload_size) bytes = conn->payload_size;
    int64_t limit = conn->cwnd;
    if (conn->send_buffer < limit) limit = conn->send_buffer;
    if (conn->peer_window < limit) limit = conn->peer_window;
    full = (int64_t)conn->bytes_in_flight + bytes > limit;
  }
  if (full) conn->last_full = conn->endpoint->now;
  return full;
}

void utp_conn_flush(utp_conn *conn) {
  for (uint32_t i = 0; i < conn->in_flight; i++) {
    utp_packet *pkt = queued(conn, oldest_in_flight(conn) + i);
    if (!pkt || (pkt->transmissions > 0 && !pkt->resend)) continue;
    if (utp_conn_is_full(conn, pkt->payload_length)) break;
    /* A short newest packet waits to fill up while others are out (a FIN waits for the data). */
    if (i == conn->in_flight - 1 && conn->in_flight > 1 && pkt->payload_length < conn->payload_size) break;
    send_packet(conn, pkt);
  }
}

static utp_packet *new_packet(utp_conn *conn, int type, const uint8_t *data, uint32_t length) {
  if (utp_ring_reserve(&conn->send_queue, oldest_in_flight(conn), conn->in_flight + 1) != 0) return NULL;
  utp_packet *pkt = (utp_packet *)malloc(sizeof *pkt + UTP_HEADER_SIZE + length);
  if (!pkt) return NULL;
  memset(pkt, 0, sizeof *pkt + UTP_HEADER_SIZE);
  pkt->payload_length = length;
  uint8_t *h = pkt->bytes;
  h[0] = (uint8_t)(type << 4 | UTP_VERSION);
  put_be16(h + 2, type == UTP_SYN ? conn->key.receive_id : conn->send_id);
  put_be32(h + 12, receive_window(conn));
  put_be32(h + 16, conn->next_seq);
  put_be32(h + 20, conn->ack);
  if (length) memcpy(h + UTP_HEADER_SIZE, data, length);
  utp_ring_put(&conn->send_queue, conn->next_seq, pkt);
  conn->next_seq++;
  conn->in_flight++;
  return pkt;
}

/* Queues a packet (or fills the newest unsent DATA first); returns the bytes queued. */
static size_t queue_packet(utp_conn *conn, int type, const uint8_t *data, size_t length) {
  utp_endpoint *ep = conn->endpoint;
  if (conn->in_flight == 0) {
    conn->retransmit_timeout = conn->rto;
    conn->retransmit_deadline = ep->now + conn->rto;
    start_waiting(conn);
  }
  size_t done = 0;
  if (type == UTP_DATA && conn->in_flight > 0) {
    uint32_t seq = conn->next_seq - 1;
    utp_packet *last = queued(conn, seq);
    if (last && last->transmissions == 0 && packet_type(last) == UTP_DATA && last->payload_length < conn->payload_size) {
      size_t n = conn->payload_size - last->payload_length;
      if (n > length) n = length;
      utp_packet *grown = (utp_packet *)realloc(last, sizeof *last + UTP_HEADER_SIZE + last->payload_length + n);
      if (grown) {
        memcpy(grown->bytes + UTP_HEADER_SIZE + grown->payload_length, data, n);
        grown->payload_length += (uint32_t)n;
        utp_ring_put(&conn->send_queue, seq, grown);
        done = n;
      }
    }
  }
  if (type != UTP_DATA) {
    if (new_packet(conn, type, NULL, 0)) done = length;
  }
  while (done < length) {
    size_t n = length - done < conn->payload_size ? length - done : conn->payload_size;
    if (!new_packet(conn, type, data + done, (uint32_t)n)) break;
    done += n;
  }
  utp_conn_flush(conn);
  return done;
}

long utp_conn_write(utp_conn *conn, const uint8_t *data, size_t length) {
  if (!conn || !data || length == 0) return -1;
  if (conn->state != UTP_CS_OPEN) return 0;
  utp_refresh_time(conn->endpoint);
  size_t done = 0;
  while (done < length) {
    size_t n = length - done < conn->payload_size ? length - done : conn->payload_size;
    if (utp_conn_is_full(conn, (int64_t)n)) {
      start_waiting(conn);
      conn->state = UTP_CS_OPEN_FULL;
      break;
    }
    size_t q = queue_packet(conn, UTP_DATA, data + done, n);
    done += q;
    if (q < n) break;
  }
  return (long)done;
}

int utp_conn_connect(utp_conn *conn, const struct sockaddr *address, socklen_t address_length) {
  if (!conn) return -1;
  utp_address to;
  if (conn->state != UTP_CS_NEW || utp_address_from_sockaddr(address, address_length, &to) != 0) {
    conn->state = UTP_CS_DESTROY;
    return -1;
  }
  utp_endpoint *ep = conn->endpoint;
  utp_refresh_time(ep);
  uint16_t seed;
  do {
    seed = (uint16_t)utp_random32(ep);
  } while (utp_table_find(ep, &to, seed));
  utp_conn_init(conn, &to, seed, (uint16_t)(seed + 1), seed);
  conn->state = UTP_CS_SYN_SENT;
  conn->last_advertised_window = receive_window(conn);
  conn->next_seq = utp_random32(ep);
  conn->fast_resend_seq = conn->next_seq;
  conn->recovery_seq = conn->next_seq;
  queue_packet(conn, UTP_SYN, NULL, 0);
  return 0;
}

void utp_conn_close(utp_conn *conn) {
  if (!conn) return;
  utp_endpoint *ep = conn->endpoint;
  utp_refresh_time(ep);
  switch (conn->state) {
    case UTP_CS_SYN_SENT: {
      uint64_t linger = 2ull * conn->rto;
      conn->state = UTP_CS_DESTROY_DELAY;
      conn->close_deadline = ep->now + (linger < UTP_CLOSE_LINGER_CAP ? linger : UTP_CLOSE_LINGER_CAP);
      break;
    }
    case UTP_CS_OPEN:
    case UTP_CS_OPEN_FULL:
      conn->state = UTP_CS_FIN_SENT;
      queue_packet(conn, UTP_FIN, NULL, 0);
      break;
    case UTP_CS_GOT_FIN:
      conn->state = UTP_CS_DESTROY_DELAY;
      break;
    default:
      conn->state = UTP_CS_DESTROY;
      break;
  }
}

void utp_conn_reset(utp_conn *conn) {
  if (!conn) return;
  if (conn->state != UTP_CS_SYN_RECEIVED && conn->state != UTP_CS_OPEN && conn->state != UTP_CS_OPEN_FULL &&
      conn->state != UTP_CS_GOT_FIN && conn->state != UTP_CS_FIN_SENT)
    return utp_conn_close(conn);
  utp_refresh_time(conn->endpoint);
  uint8_t b[UTP_HEADER_SIZE];
  memset(b, 0, sizeof b);
  b[0] = (uint8_t)(UTP_RESET << 4 | UTP_VERSION);
  put_be16(b + 2, conn->send_id);
  put_be32(b + 16, conn->next_seq);
  put_be32(b + 20, conn->ack);
  send_stamped(conn, b, sizeof b, UTP_OVERHEAD_CLOSE, 0);
  conn->state = UTP_CS_DESTROY;
}

void utp_conn_read_drained(utp_conn *conn) {
  if (!conn || conn->state == UTP_CS_NEW || conn->state == UTP_CS_DESTROY) return;
  uint32_t window = receive_window(conn);
  if (window <= conn->last_advertised_window) return;
  /* A peer that saw a closed window waits for this ack; others learn of it with the next one. */
  if (conn->last_advertised_window == 0)
    utp_conn_send_ack(conn);
  else
    utp_defer_ack(conn);
}

/* ---- acknowledgements ---- */

/* A packet sent once and acknowledged after a later one shows the path reorders. */
static void note_delivered(utp_conn *conn, const utp_packet *pkt, uint64_t rtt_us) {
  if (pkt->send_order < conn->delivered_order) {
    if (pkt->transmissions == 1) conn->reordering_seen = 1;
    return;
  }
  conn->delivered_order = pkt->send_order;
  conn->delivered_rtt_us = (uint32_t)rtt_us;
}

/* An ack quicker than any round trip answers an earlier copy: the packet was not lost but late.
 * Later losses wait longer, and a halving made only for such packets is taken back. */
static void on_needless_resend(utp_conn *conn) {
  if (conn->reorder_steps < UTP_MAX_REORDER_STEPS) conn->reorder_steps++;
  conn->episode_needless++;
  if (conn->undo_cwnd && conn->episode_needless >= conn->episode_resends) {
    if (conn->cwnd < conn->undo_cwnd) conn->cwnd = conn->undo_cwnd;
    conn->ssthresh = conn->undo_ssthresh;
    conn->undo_cwnd = 0;
  }
}

/* 0 acked, 1 not queued (already acked), 2 never sent. */
static int ack_packet(utp_conn *conn, uint32_t seq, uint64_t now_us) {
  utp_packet *pkt = queued(conn, seq);
  if (!pkt) return 1;
  if (pkt->transmissions == 0) return 2;
  utp_ring_put(&conn->send_queue, seq, NULL);
  uint64_t rtt_us = now_us > pkt->sent_us ? now_us - pkt->sent_us : 0;
  if (pkt->transmissions == 1 && (conn->min_rtt_us == 0 || rtt_us < conn->min_rtt_us)) conn->min_rtt_us = (uint32_t)rtt_us;
  if (pkt->transmissions > 1 && !pkt->resend && rtt_us < conn->min_rtt_us) on_needless_resend(conn);
  /* The ack of a resent packet may answer an earlier copy; one that took half a round trip or
   * more answers the last. */
  if (pkt->transmissions == 1 || rtt_us * 2 >= (uint64_t)conn->rtt * 1000) note_delivered(conn, pkt, rtt_us);
  /* Only a packet sent once tells which transmission the ack answers; before any sample (a SYN
   * resent after its answer was lost) the last one is the likely one, and far nearer than the
   * initial timeout that would otherwise stay. */
  if (pkt->transmissions == 1 || conn->rtt == 0) {
    int64_t s = (int64_t)(rtt_us / 1000);
    if (conn->rtt == 0) {
      conn->rtt = (uint32_t)s;
      conn->rtt_var = (uint32_t)(s / 2);
    } else {
      int64_t delta = (int64_t)conn->rtt - s;
      if (delta < 0) delta = -delta;
      conn->rtt_var = (uint32_t)((int64_t)conn->rtt_var + (delta - (int64_t)conn->rtt_var) / 4);
      conn->rtt = (uint32_t)((int64_t)conn->rtt - conn->rtt / 8 + s / 8);
    }
    uint32_t rto = conn->rtt + 4 * conn->rtt_var;
    conn->rto = rto > UTP_MIN_RTO ? rto : UTP_MIN_RTO;
  }
  conn->retransmit_timeout = conn->rto;
  conn->retransmit_deadline = conn->endpoint->now + conn->rto;
  conn->probed = 0;
  if (!pkt->resend) conn->bytes_in_flight -= pkt->payload_length;
  conn->retransmit_count = 0;
  free(pkt);
  return 0;
}

static int in_flight_and_sent(const utp_conn *conn, uint32_t seq) {
  if ((uint32_t)(seq - oldest_in_flight(conn)) >= conn->in_flight) return 0;
  const utp_packet *pkt = queued(conn, seq);
  return pkt && pkt->transmissions > 0;
}

static int sack_bit(const uint8_t *mask, uint32_t i) { return (mask[i / 8] >> (i % 8)) & 1; }

/* Acks what the mask names; the packets it leaves out are judged by find_losses. */
static void selective_ack(utp_conn *conn, uint32_t base, const uint8_t *mask, uint32_t mask_bytes, uint64_t now_us) {
  if (conn->in_flight == 0) return;
  uint32_t seen = 0;
  for (uint32_t i = 0; i < mask_bytes * 8; i++) {
    if (!sack_bit(mask, i)) continue;
    seen++;
    if (in_flight_and_sent(conn, base + i)) ack_packet(conn, base + i, now_us);
  }
  conn->duplicate_acks = seen;
}

/* The window halves once for the losses of one round trip: those of packets sent before the
 * last halving were already counted in it. */
static void on_loss(utp_conn *conn, uint32_t seq) {
  utp_endpoint *ep = conn->endpoint;
  if (utp_before(seq, conn->recovery_seq) || ep->now - conn->last_decay < UTP_DECAY_INTERVAL) return;
  conn->undo_cwnd = conn->cwnd;
  conn->undo_ssthresh = conn->ssthresh;
  conn->episode_resends = 0;
  conn->episode_needless = 0;
  conn->cwnd = conn->cwnd / 2 > UTP_MIN_WINDOW ? conn->cwnd / 2 : UTP_MIN_WINDOW;
  conn->ssthresh = conn->cwnd;
  conn->slow_start = 0;
  conn->last_decay = ep->now;
  conn->recovery_seq = conn->next_seq;
}

/* A lost packet leaves the bytes in flight and goes out again, at once while few went this ack,
 * else when the window has room. */
static void resend_lost(utp_conn *conn, uint32_t seq, utp_packet *pkt, int *resent) {
  pkt->resend = 1;
  conn->bytes_in_flight -= pkt->payload_length;
  on_loss(conn, seq);
  conn->episode_resends++;
  if (*resent >= UTP_MAX_RESENDS_PER_SACK) return;
  send_packet(conn, pkt);
  conn->fast_resend_seq = seq + 1;
  ++*resent;
}

/* How much later than a packet sent after it a packet may be acknowledged before it counts as
 * lost: what the round trip varies by, so reordering within the path's jitter is not read as
 * loss, from a quarter round trip, a quarter more for each needless resend, up to a whole one. */
static uint64_t reorder_allowance_us(const utp_conn *conn) {
  uint32_t ms = 4 * conn->rtt_var;
  uint32_t least = conn->rtt / 4 * (1 + conn->reorder_steps);
  if (ms < least) ms = least;
  if (ms > conn->rtt) ms = conn->rtt;
  return (uint64_t)(ms + 1) * 1000;
}

/* A packet sent before one the peer has is lost once it stays unacknowledged for that one's round
 * trip and the reordering allowance; on a path not seen to reorder, three packets acknowledged
 * above it say so at once. Timing finds a resent packet lost again, and losses with fewer than
 * three packets after them, without waiting for the retransmit timeout. `held_above` says the
 * ack at hand shows the peer holding packets past the oldest: the oldest is then lost once a
 * round trip and the allowance passed since it went, also when the selective ack cannot name
 * what came after it. */
static void find_losses(utp_conn *conn, uint64_t now_us, int held_above) {
  if (conn->in_flight == 0) return;
  /* The smoothed round trip, not only the delivered packet's: one that drew little jitter does
   * not shorten the wait for the others. */
  uint64_t rtt_us = (uint64_t)conn->rtt * 1000;
  if (rtt_us < conn->delivered_rtt_us) rtt_us = conn->delivered_rtt_us;
  uint64_t wait_us = rtt_us + reorder_allowance_us(conn);
  int resent = 0;
  if (held_above) {
    utp_packet *oldest = queued(conn, oldest_in_flight(conn));
    if (oldest && oldest->transmissions > 0 && !oldest->resend && now_us >= oldest->sent_us + wait_us)
      resend_lost(conn, oldest_in_flight(conn), oldest, &resent);
  }
  if (conn->delivered_order == 0) return;
  uint32_t acked_above = 0;
  /* From the newest down, counting what selective acks took off the queue above each packet;
   * resent from the oldest up. */
  uint32_t lost[UTP_MAX_IN_FLIGHT];
  uint32_t lost_count = 0;
  for (uint32_t i = conn->in_flight; i-- > 0;) {
    uint32_t seq = oldest_in_flight(conn) + i;
    utp_packet *pkt = queued(conn, seq);
    if (!pkt) {
      acked_above++;
      continue;
    }
    if (pkt->transmissions == 0 || pkt->resend) continue;
    if (pkt->send_order > conn->delivered_order) continue;
    int counted = !conn->reordering_seen && acked_above >= UTP_DUP_ACKS_BEFORE_RESEND;
    if (now_us >= pkt->sent_us + (counted ? conn->delivered_rtt_us : wait_us)) lost[lost_count++] = seq;
  }
  while (lost_count > 0) {
    uint32_t seq = lost[--lost_count];
    resend_lost(conn, seq, queued(conn, seq), &resent);
  }
}

/* ---- receiving ---- */

static void deliver(utp_conn *conn, const uint8_t *data, uint32_t length) {
  if (length > 0 && conn->state != UTP_CS_FIN_SENT)
    utp_call(conn->endpoint, UTP_CB_READ, conn, data, length, NULL, 0, 0);
}

static void drop_held(utp_conn *conn) {
  for (uint32_t i = 0; i <= conn->reorder.mask; i++) {
    free(conn->reorder.items[i]);
    conn->reorder.items[i] = NULL;
  }
  conn->held_count = 0;
  conn->held_bytes = 0;
}

static void receive_in_order(utp_conn *conn, const utp_parsed *p) {
  utp_endpoint *ep = conn->endpoint;
  deliver(conn, p->payload, p->payload_length);
  conn->ack++;
  for (;;) {
    if (conn->fin_seen && conn->ack == conn->fin_seq) {
      if (conn->state != UTP_CS_FIN_SENT) {
        uint64_t linger = 3ull * conn->rto;
        conn->state = UTP_CS_GOT_FIN;
        conn->close_deadline = ep->now + (linger < UTP_CLOSE_LINGER_CAP ? linger : UTP_CLOSE_LINGER_CAP);
        utp_call(ep, UTP_CB_STATE_CHANGE, conn, NULL, 0, NULL, UTP_STATE_EOF, 0);
      }
      utp_conn_send_ack(conn);
      drop_held(conn);
      return;
    }
    if (conn->held_count == 0) break;
    utp_held *h = (utp_held *)utp_ring_get(&conn->reorder, conn->ack + 1);
    if (!h) break;
    utp_ring_put(&conn->reorder, conn->ack + 1, NULL);
    conn->held_count--;
    conn->held_bytes -= h->length;
    deliver(conn, h->data, h->length);
    free(h);
    conn->ack++;
  }
  utp_defer_ack(conn);
}

/* Holds a packet that came ahead of the next expected one. Payload held this way is bounded by
 * the receive buffer we advertise: a peer sending large datagrams ahead cannot pin more, and
 * what is dropped here the sender resends. */
static void receive_ahead(utp_conn *conn, const utp_parsed *p, uint32_t distance) {
  if (conn->fin_seen && utp_before(conn->fin_seq, p->seq)) return;
  if (utp_ring_reserve(&conn->reorder, conn->ack + 1, distance + 1) != 0) return;
  if (utp_ring_get(&conn->reorder, p->seq)) return;
  if ((uint64_t)conn->held_bytes + p->payload_length > conn->receive_buffer) return;
  utp_held *h = (utp_held *)malloc(sizeof *h + p->payload_length);
  if (!h) return;
  h->length = p->payload_length;
  if (p->payload_length) memcpy(h->data, p->payload, p->payload_length);
  utp_ring_put(&conn->reorder, p->seq, h);
  conn->held_count++;
  conn->held_bytes += p->payload_length;
  utp_defer_ack(conn);
}

void utp_conn_receive(utp_conn *conn, const utp_parsed *p, int syn) {
  utp_endpoint *ep = conn->endpoint;
  utp_refresh_time(ep);
  if (!(syn && conn->state == UTP_CS_SYN_RECEIVED)) {
    /* An ack must name something we sent: at most a little before the oldest in flight. */
    if ((uint32_t)(conn->next_seq - 1 - p->ack) > conn->in_flight + UTP_ACK_SLACK) return;
  }
  if (conn->state == UTP_CS_SYN_SENT) conn->ack = p->seq - 1;
  conn->last_received = ep->now;
  conn->window_probe = 0;
  if (syn) return;

  uint32_t distance = p->seq - conn->ack - 1;
  if (distance >= UTP_REORDER_WINDOW) {
    /* Something we already have: the peer missed our ack. */
    if (p->type != UTP_STATE && distance >= (uint32_t)0 - UTP_REORDER_WINDOW) utp_defer_ack(conn);
    return;
  }

  /* What this packet acknowledges, and the smallest round trip among those packets. */
  uint64_t now_us = utp_now_us(ep);
  uint32_t before_oldest = oldest_in_flight(conn) - 1;
  uint32_t acked_count = p->ack - before_oldest;
  if (acked_count > conn->in_flight) acked_count = 0;
  if (conn->in_flight > 0) {
    if (p->type == UTP_STATE && p->ack == before_oldest)
      conn->duplicate_acks++;
    else
      conn->duplicate_acks = 0;
  }
  uint32_t acked_bytes = 0, min_rtt = UTP_NO_RTT;
  auto count_acked = [&](uint32_t seq) {
    const utp_packet *pkt = queued(conn, seq);
    if (!pkt || pkt->transmissions == 0) return;
    acked_bytes += pkt->payload_length;
    uint64_t rtt = now_us >= pkt->sent_us ? now_us - pkt->sent_us : UTP_FUTURE_SEND_RTT_US;
    if (rtt < min_rtt) min_rtt = (uint32_t)rtt;
  };
  for (uint32_t i = 1; i <= acked_count; i++) count_acked(before_oldest + i);
  if (p->sack && conn->in_flight > 0)
    for (uint32_t i = 0; i < p->sack_length * 8; i++)
      if (sack_bit(p->sack, i) && in_flight_and_sent(conn, p->ack + 2 + i)) count_acked(p->ack + 2 + i);

  utp_conn_measure_delay(conn, p->timestamp, p->timestamp_diff, min_rtt, acked_bytes);

  conn->peer_window = p->window;
  if (window_closed(conn)) conn->zero_window_deadline = ep->now + UTP_ZERO_WINDOW_PROBE;
  int connected = 0;
  if (p->type == UTP_STATE && conn->state == UTP_CS_SYN_SENT && acked_count > 0) {
    conn->state = UTP_CS_OPEN;
    connected = 1;
  }
  if (conn->state == UTP_CS_FIN_SENT && acked_count == conn->in_flight) conn->state = UTP_CS_DESTROY;
  if (p->type == UTP_DATA && conn->state == UTP_CS_SYN_RECEIVED) conn->state = UTP_CS_OPEN;
  if (utp_before(conn->fast_resend_seq, p->ack + 1)) conn->fast_resend_seq = p->ack + 1;

  for (uint32_t i = 0; i < acked_count; i++) {
    if (ack_packet(conn, oldest_in_flight(conn), now_us) == 2) break;
    conn->in_flight--;
  }
  while (conn->in_flight > 0 && !queued(conn, oldest_in_flight(conn))) conn->in_flight--;
  if (conn->in_flight == 1) {
    utp_packet *only = queued(conn, oldest_in_flight(conn));
    if (only && only->transmissions == 0) send_packet(conn, only);
  }
  if (conn->fast_timeout) {
    /* After a timeout, resend one packet per ack from the oldest until acks move past it. */
    if (conn->in_flight == 0 || conn->fast_resend_seq != oldest_in_flight(conn)) {
      conn->fast_timeout = 0;
    } else {
      utp_packet *oldest = queued(conn, oldest_in_flight(conn));
      if (oldest && oldest->resend) send_packet(conn, oldest);
      conn->fast_resend_seq++;
    }
  }
  if (connected) {
    if (ep->callbacks[UTP_CB_CONNECT])
      utp_call(ep, UTP_CB_CONNECT, conn, NULL, 0, NULL, 0, 0);
    else
      utp_call(ep, UTP_CB_STATE_CHANGE, conn, NULL, 0, NULL, UTP_STATE_CONNECT, 0);
  }

  if (p->sack) {
    selective_ack(conn, p->ack + 2, p->sack, p->sack_length, now_us);
  } else if (conn->duplicate_acks >= UTP_DUP_ACKS_BEFORE_RESEND && conn->in_flight > 0 &&
             conn->fast_resend_seq == oldest_in_flight(conn)) {
    /* A peer that holds later packets without naming them: the oldest is missing. */
    utp_packet *oldest = queued(conn, oldest_in_flight(conn));
    int resent = 0;
    if (oldest && oldest->transmissions > 0 && !oldest->resend)
      resend_lost(conn, oldest_in_flight(conn), oldest, &resent);
  }
  find_losses(conn, now_us, p->ack == oldest_in_flight(conn) - 1 && (p->sack || p->type == UTP_STATE));
  /* Lost packets the window had no room for go as it opens. */
  utp_conn_flush(conn);

  if (conn->state == UTP_CS_OPEN_FULL && !utp_conn_is_full(conn, -1)) {
    conn->state = UTP_CS_OPEN;
    utp_call(ep, UTP_CB_STATE_CHANGE, conn, NULL, 0, NULL, UTP_STATE_WRITABLE, 0);
  }

  if (p->type == UTP_STATE) return;
  if (conn->state != UTP_CS_OPEN && conn->state != UTP_CS_OPEN_FULL && conn->state != UTP_CS_FIN_SENT) return;
  if (p->type == UTP_FIN && !conn->fin_seen) {
    conn->fin_seen = 1;
    conn->fin_seq = p->seq;
  }
  if (distance == 0)
    receive_in_order(conn, p);
  else
    receive_ahead(conn, p, distance);
}

/* ---- timers ---- */

/* No ack for two round trips while packets are out: the newest sent goes again, window and
 * timeout untouched, so that the ack it draws shows what was lost before the timeout has to. A
 * lost last packet or a lost ack otherwise costs a whole retransmit timeout. */
static void probe_tail(utp_conn *conn) {
  utp_endpoint *ep = conn->endpoint;
  if (conn->probed || conn->in_flight == 0 || conn->rtt == 0 || !conn->retransmit_deadline) return;
  uint64_t wait = 2ull * conn->rtt + reorder_allowance_us(conn) / 1000;
  if (wait >= conn->retransmit_timeout || ep->now < conn->retransmit_deadline - conn->retransmit_timeout + wait) return;
  for (uint32_t i = conn->in_flight; i-- > 0;) {
    utp_packet *pkt = queued(conn, oldest_in_flight(conn) + i);
    if (!pkt || pkt->transmissions == 0 || pkt->resend) continue;
    send_packet(conn, pkt);
    conn->probed = 1;
    return;
  }
}

static void send_keepalive(utp_conn *conn) {
  conn->ack--;
  utp_conn_send_ack(conn);
  conn->ack++;
}

static void on_retransmit_timeout(utp_conn *conn) {
  utp_endpoint *ep = conn->endpoint;
  if (conn->state == UTP_CS_SYN_RECEIVED) {
    /* No first DATA yet: our answer to the SYN may be what was lost. Given up as late as the
     * connecting side gives up on its SYN. */
    if (conn->retransmit_count > UTP_MAX_SYN_RETRANSMITS) {
      utp_conn_fail(conn, UTP_CS_DESTROY, UTP_ERROR_TIMED_OUT);
      return;
    }
    conn->retransmit_count++;
    conn->retransmit_timeout *= 2;
    conn->retransmit_deadline = ep->now + conn->retransmit_timeout;
    utp_conn_send_ack(conn);
    return;
  }
  if (conn->retransmit_count > UTP_MAX_RETRANSMITS) {
    utp_conn_fail(conn, conn->state == UTP_CS_FIN_SENT ? UTP_CS_DESTROY : UTP_CS_RESET, UTP_ERROR_TIMED_OUT);
    return;
  }
  if (conn->state == UTP_CS_SYN_SENT && conn->retransmit_count > UTP_MAX_SYN_RETRANSMITS) {
    utp_conn_fail(conn, UTP_CS_RESET, UTP_ERROR_TIMED_OUT);
    return;
  }
  conn->duplicate_acks = 0;
  conn->retransmit_timeout *= 2;
  conn->retransmit_deadline = ep->now + conn->retransmit_timeout;
  if (conn->in_flight > 0) {
    /* Everything out is taken as lost: start again from two packets, so that one more lost
     * packet or ack on a lossy path still leaves an ack to find it by. */
    conn->cwnd = 2 * conn->payload_size;
    conn->slow_start = 1;
    for (uint32_t i = 0; i < conn->in_flight; i++) {
      utp_packet *pkt = queued(conn, oldest_in_flight(conn) + i);
      if (!pkt || pkt->transmissions == 0 || pkt->resend) continue;
      pkt->resend = 1;
      conn->bytes_in_flight -= pkt->payload_length;
    }
    conn->retransmit_count++;
    conn->recovery_seq = conn->next_seq;
    conn->undo_cwnd = 0;
    conn->fast_timeout = 1;
    conn->fast_resend_seq = oldest_in_flight(conn);
    utp_packet *oldest = queued(conn, oldest_in_flight(conn));
    if (oldest) send_packet(conn, oldest);
    utp_conn_flush(conn);
  } else if (conn->cwnd > conn->payload_size) {
    int64_t decayed = conn->cwnd * 2 / 3;
    conn->cwnd = decayed > conn->payload_size ? decayed : conn->payload_size;
  } else {
    conn->cwnd = conn->payload_size;
    conn->slow_start = 1;
  }
}

void utp_conn_timers(utp_conn *conn) {
  utp_endpoint *ep = conn->endpoint;
  if (conn->state == UTP_CS_DESTROY) return;
  utp_conn_flush(conn);
  switch (conn->state) {
    case UTP_CS_SYN_SENT:
    case UTP_CS_SYN_RECEIVED:
    case UTP_CS_OPEN:
    case UTP_CS_OPEN_FULL:
    case UTP_CS_FIN_SENT:
      if (window_closed(conn) && ep->now >= conn->zero_window_deadline) {
        conn->peer_window = conn->payload_size > UTP_PROBE_WINDOW ? conn->payload_size : UTP_PROBE_WINDOW;
        conn->window_probe = conn->state == UTP_CS_OPEN_FULL;
      }
      find_losses(conn, utp_now_us(ep), 0);
      if (conn->state != UTP_CS_SYN_SENT) probe_tail(conn);
      if (conn->retransmit_deadline && ep->now >= conn->retransmit_deadline) {
        on_retransmit_timeout(conn);
        if (conn->state == UTP_CS_DESTROY || conn->state == UTP_CS_RESET) return;
      }
      if (conn->state == UTP_CS_OPEN_FULL && !utp_conn_is_full(conn, -1)) {
        conn->state = UTP_CS_OPEN;
        utp_call(ep, UTP_CB_STATE_CHANGE, conn, NULL, 0, NULL, UTP_STATE_WRITABLE, 0);
      }
      if ((conn->state == UTP_CS_OPEN || conn->state == UTP_CS_OPEN_FULL) &&
          ep->now - conn->last_sent >= UTP_KEEPALIVE_INTERVAL)
        send_keepalive(conn);
      break;
    case UTP_CS_GOT_FIN:
    case UTP_CS_DESTROY_DELAY:
      if (ep->now < conn->close_deadline) break;
      if (conn->state == UTP_CS_DESTROY_DELAY)
        conn->state = UTP_CS_DESTROY;
      else if (conn->in_flight > 0)
        utp_conn_fail(conn, UTP_CS_RESET, UTP_ERROR_RESET);
      else
        conn->state = UTP_CS_RESET;
      break;
    default:
      break;
  }
}
