/* Fuzz target for the stream layer: arbitrary datagrams, clock steps and owner calls against an
 * endpoint holding one outgoing and one accepted open connection; memory held must stay bounded. */
#include <netinet/in.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "core/utp/utp_internal.h"

namespace {

uint64_t clock_us;
uint32_t rng_state;
uint8_t sink[65536];

uint64_t callbacks(utp_callback_args *a) {
  switch (a->index) {
    case UTP_CB_MILLISECONDS:
      return clock_us / 1000;
    case UTP_CB_MICROSECONDS:
      return clock_us;
    case UTP_CB_RANDOM:
      rng_state = rng_state * 1103515245u + 12345u;
      return rng_state;
    case UTP_CB_MTU:
      return 1200;
    case UTP_CB_READ:
      /* Touch what is read, so a bad pointer or length shows. */
      if (a->length) memcpy(sink, a->data, a->length < sizeof sink ? a->length : sizeof sink);
      return 0;
    case UTP_CB_SEND:
      if (a->length) memcpy(sink, a->data, a->length < sizeof sink ? a->length : sizeof sink);
      return 0;
    default:
      return 0;
  }
}

sockaddr_in address(uint8_t last, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(0x7f000000u | last);
  return a;
}

void put32(uint8_t *b, uint32_t v) {
  for (int i = 0; i < 4; i++) b[i] = (uint8_t)(v >> (24 - 8 * i));
}

void header(uint8_t *h, int type, uint16_t id, uint32_t seq, uint32_t ack) {
  memset(h, 0, 24);
  h[0] = (uint8_t)(type << 4 | 2);
  h[2] = (uint8_t)(id >> 8);
  h[3] = (uint8_t)id;
  put32(h + 4, (uint32_t)clock_us);
  put32(h + 12, 1 << 20);
  put32(h + 16, seq);
  put32(h + 20, ack);
}

void check_bounds(utp_endpoint *ep) {
  if (ep->count > UTP_MAX_CONNECTIONS + 1 || ep->reset_count > UTP_MAX_RESETS + 1) abort();
  for (utp_conn *c = ep->all; c; c = c->all_next) {
    if (c->held_bytes > c->receive_buffer || c->held_count > UTP_REORDER_WINDOW) abort();
    if (utp_ring_size(&c->reorder) > 2 * UTP_REORDER_WINDOW || utp_ring_size(&c->send_queue) > 2 * UTP_REORDER_WINDOW)
      abort();
  }
}

}  // namespace

/* Input: records of [flags][length hi][length lo][bytes]. Flags pick the source (the outgoing
 * connection's peer, the accepted one's, or a stranger), may put the connection's own id, next
 * sequence number and a valid ack into the datagram, step the clock, write, drain or close. */
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  clock_us = 1'000'000'000ull;
  rng_state = 1;
  utp_endpoint *ep = utp_endpoint_create(2);
  for (int i = 0; i < UTP_CB_COUNT; i++)
    if (i != UTP_CB_FIREWALL && i != UTP_CB_CONNECT && i != UTP_CB_READ_BUFFER) utp_endpoint_set_callback(ep, i, callbacks);

  const sockaddr_in peers[3] = {address(2, 5000), address(3, 5001), address(4, 5002)};
  uint8_t h[24];
  utp_conn *out = utp_conn_create(ep);
  utp_conn_connect(out, (const sockaddr *)&peers[0], sizeof peers[0]);
  header(h, 2, out->key.receive_id, 5000, out->next_seq - 1);
  utp_endpoint_receive(ep, h, sizeof h, (const sockaddr *)&peers[0], sizeof peers[0]);
  header(h, 4, 0x7000, 800, 0);
  utp_endpoint_receive(ep, h, sizeof h, (const sockaddr *)&peers[1], sizeof peers[1]);
  utp_address in_address;
  utp_address_from_sockaddr((const sockaddr *)&peers[1], sizeof peers[1], &in_address);
  utp_conn *in = utp_table_find(ep, &in_address, 0x7001);
  if (in) {
    header(h, 0, 0x7001, 801, in->next_seq - 1);
    utp_endpoint_receive(ep, h, sizeof h, (const sockaddr *)&peers[1], sizeof peers[1]);
  }
  utp_conn *conns[2] = {out, in};

  uint8_t dgram[65536 + 24];
  size_t pos = 0;
  while (pos + 3 <= size) {
    uint8_t flags = data[pos];
    size_t len = (size_t)data[pos + 1] << 8 | data[pos + 2];
    pos += 3;
    if (len > size - pos) len = size - pos;
    memcpy(dgram, data + pos, len);
    pos += len;
    int source = (flags & 3) % 3;
    utp_conn *c = source < 2 ? conns[source] : nullptr;
    if (c && len >= 24 && c->state != UTP_CS_DESTROY) {
      if (flags & 0x04) {
        dgram[2] = (uint8_t)(c->key.receive_id >> 8);
        dgram[3] = (uint8_t)c->key.receive_id;
      }
      if (flags & 0x08) put32(dgram + 16, c->ack + 1 + (dgram[19] & 0x0f));
      if (flags & 0x10) put32(dgram + 20, c->next_seq - 1 - (dgram[23] & 0x03));
    }
    utp_endpoint_receive(ep, dgram, len, (const sockaddr *)&peers[source], sizeof peers[source]);
    if (flags & 0x20) {
      clock_us += (uint64_t)(len ? dgram[len - 1] : 1) * 100000;
      utp_check_timeouts(ep);
      /* Connections the timers destroyed are gone; forget them. */
      for (utp_conn *&k : conns) {
        bool alive = false;
        for (utp_conn *x = ep->all; x; x = x->all_next) alive |= x == k;
        if (!alive) k = nullptr;
      }
      c = source < 2 ? conns[source] : nullptr;
    }
    if (c && (flags & 0x40)) {
      if (len & 1)
        utp_conn_write(c, dgram, len ? len : 1);
      else
        utp_conn_read_drained(c);
    }
    if (c && (flags & 0xc0) == 0x80 && len == 1) utp_conn_close(c);
    utp_flush_acks(ep);
    check_bounds(ep);
  }
  utp_endpoint_destroy(ep);
  return 0;
}
