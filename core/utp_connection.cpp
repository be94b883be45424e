/* Peer connections over uTP slots: writing frames into a slot, taking accepted streams, and
 * feeding what a slot reads into the context's input ring and receive machine. */
#include "core/utp_connection.h"

#include <netinet/in.h>
#include <string.h>

#include "core/hooks.h"

static bool context_open(const vorn_context *c) { return c->state == CTX_IN_MAKING || c->state == CTX_CONNECTED; }

long write_to_utp(vorn_context *context, const uint8_t *data, size_t length) {
  utp_slot *slot = context->upgraded_utp;
  if (!slot && context->transport_kind == TRANSPORT_UTP) slot = (utp_slot *)context->transport;
  if (!slot) {
    core_log_line("write_to_utp: no utp_sock!");
    return -1;
  }
  if (slot->conn && slot->state != UTP_SLOT_ERROR && slot->state != UTP_SLOT_DESTROYED) {
    long n = utp_slot_write(slot, data, length);
    if (n >= 0 && (size_t)n < length) context->write_blocked = 1;
    return n;
  }
  core_log_line("write_to_utp: socket dead (luid=%02x%02x)", context->luid[0], context->luid[1]);
  context->send = nullptr;
  context->upgraded_utp = nullptr;
  return -1;
}

void connection_attach_utp(vorn_core *core, vorn_context *context, utp_slot *slot) {
  context->transport_kind = TRANSPORT_UTP;
  if (slot->remote.ss_family == AF_INET) {
    const struct sockaddr_in *in = (const struct sockaddr_in *)&slot->remote;
    memcpy(context->remote_ip, &in->sin_addr.s_addr, 4);
    context->remote_port = ntohs(in->sin_port);
    vorn_origin_ipv4(&context->origin, context->remote_ip);
  } else if (slot->remote.ss_family == AF_INET6) {
    const struct sockaddr_in6 *in6 = (const struct sockaddr_in6 *)&slot->remote;
    vorn_origin_ipv6(&context->origin, in6->sin6_addr.s6_addr);
  }
  utp_slot_set_callbacks(slot, nullptr, utp_on_read, utp_on_writable, utp_on_error, utp_on_eof, context);
  connection_set_send(core, context, write_to_utp, slot);
}

void connection_detach_utp(utp_slot *slot, bool path_lost) {
  utp_slot_set_callbacks(slot, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  if (path_lost)
    utp_slot_reset(slot);
  else
    utp_slot_close(slot);
}

void utp_accept_callback(vorn_core *core, utp_slot *slot, void *) {
  vorn_context *context = connection_alloc_incoming(core);
  if (!context) {
    core_log_line("uTP: No free connection slots, rejecting");
    utp_slot_close(slot);
    return;
  }
  connection_attach_utp(core, context, slot);
  connection_transport_event(core, context, TE_ACCEPTED);
}

/* A slot delivers whatever its packets carried; the ring takes at most its free space, so the
 * receive machine runs between pieces and frees room for the rest. */
void utp_on_read(vorn_core *core, utp_slot *slot, const uint8_t *data, size_t length, void *user) {
  vorn_context *c = (vorn_context *)user;
  while (length > 0 && context_open(c) && c->transport == slot) {
    long space = connection_input_free(core, c);
    /* No room even after the machine ran: the overflow that closes the connection. */
    size_t n = space > 0 && (size_t)space < length ? (size_t)space : length;
    connection_feed_input(core, c, data, (long)n);
    if (!context_open(c)) return;
    connection_process_input(core, c);
    data += n;
    length -= n;
  }
  /* A link held for an app that fell behind, or for the peer to read its replies, keeps what came in
   * its ring, and the window says so. */
  if (context_open(c) && c->transport == slot) utp_slot_set_held(slot, connection_input_paused(c) ? ring_used(&c->ring) : 0);
}

void utp_on_writable(vorn_core *core, utp_slot *slot, void *user) {
  vorn_context *c = (vorn_context *)user;
  if (c->transport != slot || (!c->pending.bytes && !c->write_blocked)) return;
  connection_flush_pending(core, c);
}

/* The stream is over: the context closes without touching the slot, which closes itself. */
static void slot_gone(vorn_core *core, utp_slot *slot, vorn_context *c) {
  if (c->transport != slot) return;
  utp_slot_set_callbacks(slot, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  c->state = CTX_CLOSING;
  c->transport = nullptr;
  connection_transport_event(core, c, TE_CLOSED);
}

void utp_on_eof(vorn_core *core, utp_slot *slot, void *user) { slot_gone(core, slot, (vorn_context *)user); }

void utp_on_error(vorn_core *core, utp_slot *slot, int, void *user) { slot_gone(core, slot, (vorn_context *)user); }
