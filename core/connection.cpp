/* The pool of 100 peer connection contexts: allocation, lookups, input, TCP sockets, the encrypted
 * frames, the receive machine and the transport events that start and end a connection. */
#include "core/connection.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/app_transport.h"
#include "core/byte_order.h"
#include "core/c2c.h"
#include "core/peer_ops.h"
#include "core/cbor.h"
#include "core/connection_manager.h"
#include "core/handshake.h"
#include "core/hooks.h"
#include "core/ice.h"
#include "core/identity.h"
#include "core/net.h"
#include "core/services.h"
#include "core/timers.h"
#include "core/utp_connection.h"

/* One read takes at most this much, so the receive machine decrypts it while it is still in the
 * cache; a pass reads on while the socket has more, up to READ_ROUNDS chunks. 1 MiB a pass: a
 * connection streaming 4 MiB frames finishes at most one of them before the other sockets are
 * polled again. */
#define READ_CHUNK 262144
#define READ_ROUNDS 4
/* Input into an empty ring of a running connection is first taken into this much on the stack:
 * whole frames in it (pings, pongs, short requests and replies) are handled there, so a quiet
 * connection's ring, whose pages went back, is not faulted in again for them. */
#define SMALL_INPUT 16384

static unsigned stale_socket_count;
static unsigned closed_socket_count;

/* The pool's sockets, watched by one epoll set so that a pass costs the same however many quiet
 * connections are open; one per process, as the loop is. */
static int pool_epoll = -1;

/* ---- the pool ---- */

static int client_send(rpc_client_entry *entry, const uint8_t *bytes, size_t length) {
  return vorn_core_rpc_client_send(entry, bytes, length);
}

void context_pool(vorn_core *core) {
  core->pool = (vorn_context *)core_malloc(sizeof(vorn_context) * VORN_POOL_SIZE);
  if (!core->pool) {
    core_log_line("Could not allocate the connection pool");
    core_fatal(1);
  }
  memset(core->pool, 0, sizeof(vorn_context) * VORN_POOL_SIZE);
  core->next_connection_id = 1;
  if (pool_epoll < 0) pool_epoll = epoll_create1(EPOLL_CLOEXEC);
  if (pool_epoll < 0) {
    core_log_line("Could not create the connection pool's epoll set: %s", strerror(errno));
    core_fatal(1);
  }
  core_timer_add(core, [](vorn_core *c, void *) { connection_ping_check(c); }, nullptr, 1);
  core_timer_add(core, [](vorn_core *c, void *) { connection_handshake_deadline(c); }, nullptr, 1);
  core_timer_add(core, [](vorn_core *c, void *) { connection_give_back_idle(c); }, nullptr, 1);
  core_timer_add(core, [](vorn_core *c, void *) { pin_keeper(c); }, nullptr, 30);
}

vorn_context *connection_pool_get(vorn_core *core) { return core->pool; }

bool connection_in_pool(vorn_core *core, const vorn_context *context) {
  if (!core->pool || !context) return false;
  for (int i = 0; i < VORN_POOL_SIZE; i++)
    if (&core->pool[i] == context) return true;
  return false;
}

static vorn_context *take_slot(vorn_core *core, vorn_context *c, const uint8_t *luid, const uint8_t *ruid) {
  if (!c->ring_storage) {
    c->ring_storage = (uint8_t *)core_malloc_large(VORN_RING_SIZE + VORN_RING_SLACK);
    if (!c->ring_storage) {
      core_log_line("INIT: Failed to allocate %d bytes for ring buffer", VORN_RING_SIZE + VORN_RING_SLACK);
      return nullptr;
    }
    c->owns_ring = 1;
    /* The handshake and frames that arrive in pieces start at the ring's front: there they cost
     * the pages they touch, not a huge page each. A large frame reaching past it finds huge pages. */
    madvise(c->ring_storage, CORE_LARGE_ALIGN, MADV_NOHUGEPAGE);
  }
  uint8_t *storage = c->ring_storage;
  uint8_t owns = c->owns_ring;
  memset(c, 0, sizeof *c);
  c->ring_storage = storage;
  c->owns_ring = owns;
  ring_init(&c->ring, storage, VORN_RING_SIZE);

  c->state = CTX_IN_MAKING;
  c->core = core;
  c->created_tick = core->tick;
  c->last_input_tick = core->tick;
  c->last_busy_tick = core->tick;
  rpc_client_init(&c->client, nullptr, c, client_send);
  c->client_send = client_send;
  c->transport_kind = TRANSPORT_TCP;
  c->id = core->next_connection_id++;
  memcpy(c->luid, luid, VORN_ID_LEN);
  memcpy(c->ruid, ruid, VORN_ID_LEN);
  const identity_signer *signer = identity_local_signer(core, luid);
  if (signer) sha256_32(signer->pubkey, c->local_signer);
  c->transport_state = TS_INITIAL;
  c->protocol_state = PS_INITIAL;
  c->max_frame = VORN_MAX_FRAME;
  return c;
}

static vorn_context *idle_slot(vorn_core *core) {
  for (int i = 0; i < VORN_POOL_SIZE; i++)
    if (core->pool[i].state == CTX_IDLE) return &core->pool[i];
  return nullptr;
}

/* ---- admission: connections other cores open ---- */

/* A connection another core opened, a relay session included from its dial on, whose peer proved
 * no identity the user accepted: one in its server handshake, or a contact request whatever it
 * reached. What a stranger can open must not hold the slots real peers need. */
static bool unproven(const vorn_context *c) {
  if (c->state != CTX_IN_MAKING || !c->incoming) return false;
  return c->contact_request || c->protocol_state == PS_INITIAL || c->protocol_state >= PS_SERVER_DH;
}

/* What an unproven connection's peer proved by work this core can check. Whatever a stranger can
 * show before a signature (nothing yet, a hello, a DH value, a contact-request handshake finished
 * under a fresh key) vouches for nobody and costs it no more than it costs this core, and a flood
 * close by shows it sooner than a real peer whose first bytes are still on their way: it all ranks
 * alike. A hello this core found naming an identity the user accepted and one of its keys ranks
 * above, unless that identity's keys hold their share already; a listed contact request carries
 * signatures that verified. What a peer showed counts while its next message may still be on its
 * way; one that moved no further within VORN_PROOF_TICKS proved nothing. A flood is made of what
 * proves least, so that makes room first. EVICT_NEVER once a contact's key signed the session. */
enum { SHOWN_NOTHING, SHOWN_UNCHECKED, SHOWN_CONTACTS_HELLO, SHOWN_SIGNED_REQUEST, EVICT_NEVER = 99 };
#define VORN_PROOF_TICKS 2
static bool past_hello(const vorn_context *c) {
  return c->protocol_state != PS_INITIAL && c->protocol_state != PS_SERVER_DH &&
         c->protocol_state != PS_SERVER_VERIFY_CLIENT_HASH;
}

static int shown(vorn_core *core, const vorn_context *c) {
  if (past_hello(c) && !c->contact_request) return EVICT_NEVER;
  if (c->contact_request_listed) return SHOWN_SIGNED_REQUEST;
  if (core->tick - c->created_tick >= VORN_PROOF_TICKS) return SHOWN_NOTHING;
  bool contacts_hello = !c->contact_request && c->protocol_state != PS_INITIAL;
  return contacts_hello && !connection_identity_full(core, c) ? SHOWN_CONTACTS_HELLO : SHOWN_UNCHECKED;
}

/* Closes one unproven connection among those that proved least: of two drawn at random among them,
 * the one that has had longer to prove more. A flood cannot aim at a slot, and a peer whose next
 * message is still on its way is seldom the one to go. False when each has proved its peer. */
static bool evict_one(vorn_core *core) {
  vorn_context *least[VORN_POOL_SIZE];
  int count = 0, lowest = EVICT_NEVER;
  for (int i = 0; i < VORN_POOL_SIZE; i++) {
    vorn_context *c = &core->pool[i];
    if (!unproven(c)) continue;
    int rank = shown(core, c);
    if (rank == EVICT_NEVER || rank > lowest) continue;
    if (rank < lowest) lowest = rank, count = 0;
    least[count++] = c;
  }
  if (count == 0) return false;
  vorn_context *victim = least[core_random() % count], *other = least[core_random() % count];
  if (other->id < victim->id) victim = other; /* ids only grow */
  core_log_line("Connection pool full: closing connection %u, unproven for %u s, for a new one", victim->id,
                core->tick - victim->created_tick);
  connection_close(core, victim);
  return true;
}

vorn_context *connection_alloc(vorn_core *core, const uint8_t *luid, const uint8_t *ruid) {
  if (!core->pool) return nullptr;
  vorn_context *c = idle_slot(core);
  if (!c && evict_one(core)) c = idle_slot(core);
  if (!c) {
    core_log_line("No vacant vorn context found");
    return nullptr;
  }
  return take_slot(core, c, luid, ruid);
}

vorn_context *connection_alloc_incoming(vorn_core *core) {
  static const uint8_t zero[VORN_ID_LEN] = {0};
  if (!core->pool) return nullptr;
  int strangers = 0;
  for (int i = 0; i < VORN_POOL_SIZE; i++) strangers += unproven(&core->pool[i]);
  vorn_context *c = strangers < VORN_POOL_SIZE - VORN_POOL_OWN_DIALS ? idle_slot(core) : nullptr;
  if (!c && evict_one(core)) c = idle_slot(core);
  if (!c) {
    core_log_line("No vacant vorn context found");
    return nullptr;
  }
  c = take_slot(core, c, zero, zero);
  if (c) c->incoming = 1;
  return c;
}

void connection_handshake_deadline(vorn_core *core) {
  for (int i = 0; core->pool && i < VORN_POOL_SIZE; i++) {
    vorn_context *c = &core->pool[i];
    if (!unproven(c)) continue;
    uint32_t age = core->tick - c->created_tick;
    if (c->contact_request_listed) {
      if (age < VORN_CONTACT_REQUEST_WAIT) continue;
      core_log_line("Contact request unanswered within %d s, closing connection %u", VORN_CONTACT_REQUEST_WAIT, c->id);
    } else {
      if (age < VORN_HANDSHAKE_DEADLINE) continue;
      core_log_line("Handshake not finished within %d s, closing connection %u", VORN_HANDSHAKE_DEADLINE, c->id);
    }
    connection_close(core, c);
  }
}

/* A hello's uid proves nothing: only a connection whose key the handshake checked counts for it. */
bool connection_identity_full(vorn_core *core, const vorn_context *c) {
  int held = 0;
  for (int i = 0; i < VORN_POOL_SIZE; i++) {
    const vorn_context *o = &core->pool[i];
    if (o == c || o->contact_request || memcmp(o->ruid, c->ruid, VORN_ID_LEN) != 0) continue;
    held += o->state == CTX_CONNECTED || (o->state == CTX_IN_MAKING && o->incoming && past_hello(o));
  }
  return held >= VORN_POOL_PER_IDENTITY;
}

static bool waits_for_user(const vorn_context *c) { return unproven(c) && c->contact_request_listed; }

/* The one that loses its connection is the oldest of the address holding most within the network
 * holding most: fresh keys cost nothing, addresses do, so requests flooding from one network close
 * only their own. */
void connection_contact_request_listed(vorn_core *core, vorn_context *c) {
  c->contact_request_listed = 1;
  for (;;) {
    vorn_share_entry waiting[VORN_POOL_SIZE];
    vorn_context *holders[VORN_POOL_SIZE];
    int n = 0;
    for (int i = 0; i < VORN_POOL_SIZE; i++) {
      vorn_context *o = &core->pool[i];
      if (!waits_for_user(o)) continue;
      holders[n] = o;
      waiting[n++] = {&o->origin, o->id, o != c};
    }
    if (n <= VORN_CONTACT_REQUESTS_OPEN) return;
    int victim = vorn_share_victim(waiting, n, nullptr, nullptr);
    if (victim < 0) return;
    core_log_line("Contact requests waiting: closing connection %u, the oldest one's of the address holding most",
                  holders[victim]->id);
    connection_close(core, holders[victim]);
  }
}

static bool used(const vorn_context *c) { return c->state != CTX_IDLE; }

static bool triple_is(const vorn_context *c, const uint8_t *luid, const uint8_t *ruid, const uint8_t *rhid) {
  return memcmp(c->luid, luid, VORN_ID_LEN) == 0 && memcmp(c->ruid, ruid, VORN_ID_LEN) == 0 &&
         memcmp(c->rhid, rhid, VORN_ID_LEN) == 0;
}

vorn_context *connection_find(vorn_core *core, const uint8_t *luid, const uint8_t *ruid, const uint8_t *rhid) {
  for (int i = 0; core->pool && i < VORN_POOL_SIZE; i++) {
    vorn_context *c = &core->pool[i];
    if (used(c) && !c->contact_request && triple_is(c, luid, ruid, rhid)) return c;
  }
  return nullptr;
}

vorn_context *connection_find_best(vorn_core *core, const uint8_t *luid, const uint8_t *ruid, const uint8_t *rhid) {
  vorn_context *best = nullptr;
  for (int i = 0; core->pool && i < VORN_POOL_SIZE; i++) {
    vorn_context *c = &core->pool[i];
    if (c->state != CTX_CONNECTED || c->contact_request || !triple_is(c, luid, ruid, rhid)) continue;
    if (!best || c->last_input_tick >= best->last_input_tick) best = c;
  }
  return best;
}

bool connection_is_connected_or_connecting(vorn_core *core, const uint8_t *luid, const uint8_t *ruid) {
  for (int i = 0; core->pool && i < VORN_POOL_SIZE; i++) {
    vorn_context *c = &core->pool[i];
    if (!used(c) || c->contact_request) continue;
    if (memcmp(c->luid, luid, VORN_ID_LEN) != 0 || memcmp(c->ruid, ruid, VORN_ID_LEN) != 0) continue;
    if (c->state == CTX_CONNECTED) return true;
    if (c->state == CTX_IN_MAKING) {
      core_log_line("Already connecting");
      return true;
    }
    core_log_line("Found a connection which is closing down, continuing search..");
  }
  return false;
}

void connection_set_send(vorn_core *, vorn_context *context, vorn_send_fn send, void *transport) {
  context->send = send;
  context->transport = transport;
}

long connection_input_free(vorn_core *, vorn_context *context) { return (long)ring_free(&context->ring); }

static void took_input(vorn_core *core, vorn_context *c, uint32_t length) {
  c->bytes_in += length;
  c->last_input_tick = core->tick;
}

static void buffers_used(vorn_core *core, vorn_context *c) {
  c->last_busy_tick = core->tick;
  c->buffers_given_back = 0;
}

/* The ring's pages, with the slack after it, go back to the system; the storage stays the slot's
 * and the next bytes in fault fresh pages in. The ring must hold nothing. Both lie on page
 * boundaries: the storage is aligned for huge pages. */
static void ring_pages_give_back(vorn_context *c) {
  if (!c->ring_storage) return;
  ring_release(&c->ring);
  madvise(c->ring_storage + VORN_RING_SIZE, VORN_RING_SLACK, MADV_DONTNEED);
}

void connection_give_back_idle(vorn_core *core) {
  for (int i = 0; core->pool && i < VORN_POOL_SIZE; i++) {
    vorn_context *c = &core->pool[i];
    if (c->state != CTX_CONNECTED || c->buffers_given_back) continue;
    if (core->tick - c->last_busy_tick < VORN_IDLE_BUFFERS_TICKS) continue;
    /* Nothing in the ring (so nothing of a frame opened in place) and nothing waiting to leave. */
    if (ring_used(&c->ring) != 0 || c->pending.bytes || c->control.head || c->write_blocked) continue;
    ring_pages_give_back(c);
    core_free_large(c->out_buffer);
    c->out_buffer = nullptr;
    c->out_capacity = 0;
    c->buffers_given_back = 1;
  }
}

static bool gone(const vorn_context *c, uint32_t id) { return c->state == CTX_IDLE || c->id != id; }

static bool takes_input_beside_ring(const vorn_context *c) {
  return !connection_input_paused(c) && c->protocol_state == PS_VORN_RUNNING && c->transport_state == TS_WAIT_FRAME_LEN && !c->opening &&
         ring_used(&c->ring) == 0;
}

/* Handles the whole running frames at the start of bytes where they lie; the rest (a frame's start,
 * or what follows a change of state) goes into the ring for the receive machine. */
static void input_beside_ring(vorn_core *core, vorn_context *c, uint8_t *bytes, uint32_t length) {
  uint32_t id = c->id, at = 0;
  took_input(core, c, length);
  while (length - at >= 5 && takes_input_beside_ring(c)) {
    uint32_t frame = get_be32(bytes + at + 1);
    if (frame > length - at - 5) break;
    c->frame_flags = bytes[at] & 0x0f;
    c->expected_frame_length = frame;
    connection_handle_running_frame(core, c, bytes + at + 5, frame);
    at += 5 + frame;
    if (gone(c, id) || c->state == CTX_CLOSING) return;
  }
  if (at == length) return;
  ring_write(&c->ring, bytes + at, length - at);
  buffers_used(core, c);
  connection_process_input(core, c);
}

void connection_feed_input(vorn_core *core, vorn_context *context, const uint8_t *data, long length) {
  if (length < 0 || (uint64_t)length > ring_free(&context->ring)) {
    core_log_line(
        "No space in ring buffer, for message of len = %d. The ringbuffer currently has %u free bytes. "
        "Not going any further",
        (int)length, ring_free(&context->ring));
    connection_close(core, context);
    return;
  }
  if (length <= SMALL_INPUT && takes_input_beside_ring(context)) {
    uint8_t small[SMALL_INPUT];
    memcpy(small, data, (size_t)length);
    input_beside_ring(core, context, small, (uint32_t)length);
    return;
  }
  ring_write(&context->ring, data, (uint32_t)length);
  took_input(core, context, (uint32_t)length);
  buffers_used(core, context);
}

/* Closed on purpose: no link of the triple is awaited any longer (every triple when luid is none). */
static void wait_over(vorn_core *core, const uint8_t *luid, const uint8_t *ruid, const uint8_t *rhid) {
  ice_upgrade_wait_over(core, luid, ruid, rhid);
  link_resume_forget(core, luid, ruid, rhid);
}

void connection_close_all(vorn_core *core) {
  for (int i = 0; core->pool && i < VORN_POOL_SIZE; i++) {
    vorn_context *c = &core->pool[i];
    if (c->state == CTX_IN_MAKING || c->state == CTX_CONNECTED)
      connection_close_on_purpose(core, c);
    else if (c->state == CTX_CLOSING)
      core_log_line("Not closing connection which is already closing");
  }
  wait_over(core, nullptr, nullptr, nullptr);
}

void connection_close_standing_on(vorn_core *core, const uint8_t *uid, const uint8_t *signer_id) {
  for (int i = 0; core->pool && i < VORN_POOL_SIZE; i++) {
    vorn_context *c = &core->pool[i];
    if (c->state == CTX_IDLE || c->state == CTX_CLOSING) continue;
    bool local = memcmp(c->luid, uid, VORN_ID_LEN) == 0 &&
                 (!signer_id || memcmp(c->local_signer, signer_id, VORN_ID_LEN) == 0);
    bool remote = memcmp(c->ruid, uid, VORN_ID_LEN) == 0 &&
                  (!signer_id || memcmp(c->remote_signer, signer_id, VORN_ID_LEN) == 0);
    if (local || remote) connection_close(core, c);
  }
}

/* ---- sockets ---- */

static int socket_of(const vorn_context *c) {
  return c->transport_kind == TRANSPORT_TCP && c->transport ? ((const tcp_holder *)c->transport)->fd : -1;
}

/* Out of the epoll set first: a copy of the descriptor elsewhere would keep it registered. */
static void close_socket(tcp_holder *h) {
  if (h->watched) epoll_ctl(pool_epoll, EPOLL_CTL_DEL, h->fd, nullptr);
  if (h->fd >= 0) close(h->fd);
  core_free(h);
}

static void drop_socket(vorn_context *c) {
  if (c->transport_kind == TRANSPORT_TCP && c->transport) {
    close_socket((tcp_holder *)c->transport);
  } else if (c->transport_kind == TRANSPORT_UTP && c->transport) {
    connection_detach_utp((utp_slot *)c->transport, c->path_lost);
  }
  c->transport = nullptr;
}

long write_to_tcp(vorn_context *context, const uint8_t *data, size_t length) {
  if (context->write_blocked) return 0;
  int fd = socket_of(context);
  if (fd < 0) return -1;
  size_t done = 0;
  while (done < length) {
    ssize_t n = send(fd, data + done, length - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += (size_t)n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    /* Part of a frame already left under its nonce: report it as a short write, so the nonce
     * counts as used and the broken socket is found by the reader. */
    if (done > 0) break;
    return n < 0 ? -1 : 0;
  }
  return (long)done;
}

/* Every frame leaves in one write; holding small ones back for coalescing only adds a round trip
 * of delay to replies and pongs. Output the link has not taken yet waits here rather than in the
 * kernel, where control messages can still go ahead of it. */
static void no_delay(int fd) {
  int one = 1, unsent = VORN_TCP_UNSENT_MAX;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent, sizeof unsent);
}

void connection_accept_tcp(vorn_core *core, vorn_context *context, int fd) {
  tcp_holder *h = (tcp_holder *)core_malloc(sizeof *h);
  if (!h) {
    printf("Malloc fail\n");
    core_fatal(1);
  }
  h->fd = fd;
  h->watched = 0;
  no_delay(fd);
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  if (getpeername(fd, (sockaddr *)&peer, &len) == 0 && peer.sin_family == AF_INET) {
    memcpy(context->remote_ip, &peer.sin_addr.s_addr, 4);
    context->remote_port = ntohs(peer.sin_port);
    vorn_origin_ipv4(&context->origin, context->remote_ip);
  }
  connection_set_send(core, context, write_to_tcp, h);
  connection_transport_event(core, context, TE_ACCEPTED);
}

void core_tcp_connect(vorn_core *core, vorn_context *context, const uint8_t *ipv4, uint16_t port) {
  tcp_holder *h = (tcp_holder *)core_malloc(sizeof *h);
  if (!h) {
    printf("Malloc fail\n");
    core_fatal(1);
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    /* Out of descriptors: this attempt fails, the core serves on and the maintenance retries. */
    perror("socket() returns error:");
    core_free(h);
    connection_close(core, context);
    return;
  }
  socket_set_nonblocking(fd);
  no_delay(fd);
  h->fd = fd;
  h->watched = 0;
  connection_set_send(core, context, write_to_tcp, h);
  memcpy(context->remote_ip, ipv4, 4);
  context->remote_port = port;
  vorn_origin_ipv4(&context->origin, ipv4);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  memcpy(&to.sin_addr.s_addr, ipv4, 4);
  to.sin_port = htons(port);
  if (connect(fd, (sockaddr *)&to, sizeof to) == 0) {
    connection_transport_event(core, context, context->via_relay ? TE_RELAY_SESSION_CONNECTED : TE_CONNECTED);
  } else if (errno == EINPROGRESS) {
    context->transport_state = TS_CONNECTING;
  } else {
    perror("Unhandled connect() errno");
  }
}

void connection_close(vorn_core *core, vorn_context *context) {
  context->state = CTX_CLOSING;
  drop_socket(context);
  connection_transport_event(core, context, TE_CLOSED);
}

/* A relay ends a session when either side goes, so a peer that resumes takes an end it was not
 * told of for a dead path and makes the link again. The word crosses the relay before the end; it is
 * not said on a uTP stream, whose close already differs from a reset. */
static void say_closing(vorn_core *core, vorn_context *c) {
  uint8_t buf[16];
  cbor_writer w;
  cbor_writer_init(&w, buf, sizeof buf);
  cbor_writer_put_bool(&w, VORN_CLOSING_MESSAGE, 1);
  size_t n = cbor_writer_finish(&w);
  /* Output still waiting goes first, or the word would wait behind it and be dropped with it. */
  if (c->pending.bytes || c->write_blocked) connection_flush_pending(core, c);
  if (n == 0 || connection_send_control(core, c, buf, n) != SEND_OK)
    core_log_line("Connection %u: the peer was not told it closes on purpose", c->id);
}

void connection_close_on_purpose(vorn_core *core, vorn_context *context) {
  context->closed_on_purpose = 1;
  if (context->state == CTX_CONNECTED && context->via_relay && context->transport_kind == TRANSPORT_TCP &&
      !context->upgraded_utp && context->resume.supported)
    say_closing(core, context);
  connection_close(core, context);
}

void connection_move_to_utp(vorn_core *, vorn_context *c, utp_slot *slot) {
  if (c->transport_kind == TRANSPORT_TCP && c->transport) close_socket((tcp_holder *)c->transport);
  c->transport = slot;
  c->transport_kind = TRANSPORT_UTP;
  c->upgraded_utp = slot;
  c->relay = nullptr;
  c->via_relay = 0;
}

void connect_failed(vorn_context *context) {
  printf("Connect fail... \n");
  connection_transport_event(context->core, context, TE_CLOSED);
}

/* Where this pass put the epoll set in the poll set. */
static int pool_slot = -1;

static void log_closed_socket(int index, int fd, const vorn_context *c) {
  if (core_log_allowed(&closed_socket_count))
    core_log_line("connection pool[%d] sockfd=%d is closed (state=%d transport=%d) — skipping", index, fd,
                  (int)c->state, (int)c->transport_kind);
}

/* Registers the socket for `events`, tagged with its context's slot and id; -1 when the descriptor
 * is no longer open (or the set refused it), so the context is skipped this pass and tried again the
 * next. */
static int watch_socket(tcp_holder *h, int index, uint32_t id, short events) {
  if (events == 0) {
    epoll_ctl(pool_epoll, EPOLL_CTL_DEL, h->fd, nullptr);
    h->watched = 0;
    return 0;
  }
  struct epoll_event e{};
  e.events = ((events & POLLIN) ? EPOLLIN : 0u) | ((events & POLLOUT) ? EPOLLOUT : 0u) |
             ((events & POLLRDHUP) ? EPOLLRDHUP : 0u);
  e.data.u64 = (uint64_t)id << 32 | (uint32_t)index;
  if (epoll_ctl(pool_epoll, h->watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, h->fd, &e) != 0) {
    if (errno != EBADF) core_log_line("connection pool[%d] sockfd=%d not watched: %s", index, h->fd, strerror(errno));
    h->watched = 0;
    return -1;
  }
  h->watched = events;
  return 0;
}

void connection_loop_watch(vorn_core *core, core_pollset *set) {
  for (int i = 0; core->pool && i < VORN_POOL_SIZE; i++) {
    vorn_context *c = &core->pool[i];
    if (c->state == CTX_IDLE || c->state == CTX_CLOSING || c->transport_kind != TRANSPORT_TCP || !c->transport)
      continue;
    tcp_holder *h = (tcp_holder *)c->transport;
    if (h->fd < 3) {
      if (core_log_allowed(&stale_socket_count))
        core_log_line("connection pool[%d] has stale sockfd=%d (state=%d transport=%d) — skipping", i, h->fd,
                      (int)c->state, (int)c->transport_kind);
      continue;
    }
    /* A link whose input waits is not read, yet its peer's end or a reset still ends it now: the
     * end lies behind input never read, and would otherwise show only once the input is taken. */
    short events = connection_input_paused(c) ? POLLRDHUP : POLLIN;
    if (c->transport_state == TS_CONNECTING)
      events = POLLOUT;
    else if ((c->write_blocked || c->pending.bytes) && c->send == write_to_tcp)
      events |= POLLOUT; /* output moved to a uTP stream is flushed when the stream is writable */
    if (h->watched != events && watch_socket(h, i, c->id, events) != 0) log_closed_socket(i, h->fd, c);
  }
  pool_slot = core_pollset_add(set, pool_epoll, POLLIN);
}

/* The connection's own buffer stays with it for the next frame; any other is freed. */
static void pending_release(vorn_context *c) {
  if (c->pending.bytes != c->out_buffer) core_free(c->pending.bytes);
  c->pending.bytes = nullptr;
  c->pending.length = c->pending.offset = 0;
}

int connection_flush_pending(vorn_core *core, vorn_context *c) {
  if (!c->pending.bytes) {
    c->write_blocked = 0;
    return connection_control_drain(core, c);
  }
  c->write_blocked = 0;
  if (!c->send) {
    pending_release(c);
    peer_send_connection_lost(core, c);
    return -1;
  }
  uint32_t rest = c->pending.length - c->pending.offset;
  long n = c->send(c, c->pending.bytes + c->pending.offset, rest);
  if (n < 0) {
    c->write_blocked = 1;
    return -1;
  }
  if (n > 0) c->last_drain_tick = core->tick;
  if ((uint32_t)n < rest) {
    c->pending.offset += (uint32_t)n;
    c->bytes_out += (uint32_t)n;
    c->write_blocked = 1;
    return 1;
  }
  c->bytes_out += (uint32_t)n;
  pending_release(c);
  int rc = connection_control_drain(core, c);
  peer_send_drained(core, c);
  return rc;
}

/* The socket's bytes go straight into the input ring, the kernel's copy the only one; but for a
 * pass's first read into an empty ring, which small traffic takes whole on the stack. */
static void serve_readable(vorn_core *core, vorn_context *c) {
  uint32_t id = c->id;
  uint8_t small[SMALL_INPUT];
  for (int round = 0; round < READ_ROUNDS && !connection_input_paused(c); round++) {
    long space = connection_input_free(core, c);
    if (space == 0) return;
    if (space < 0) {
      printf("Error getting ring buffer free sz\n");
      core_fatal(1);
    }
    /* A pass's first read may be small traffic; a stream's later ones go straight into the ring. */
    bool beside = round == 0 && takes_input_beside_ring(c);
    uint8_t *at = small;
    uint32_t room = sizeof small;
    if (!beside) room = ring_space(&c->ring, &at);
    if (room > READ_CHUNK) room = READ_CHUNK;
    ssize_t n = read(socket_of(c), at, room);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n <= 0) {
      /* A relay session ends once both sides moved to their direct path, or as a dead path. */
      if (!ice_upgrade_relay_path_ended(core, c)) connection_close(core, c);
      return;
    }
    if (beside) {
      input_beside_ring(core, c, small, (uint32_t)n);
    } else {
      ring_commit(&c->ring, (uint32_t)n);
      took_input(core, c, (uint32_t)n);
      buffers_used(core, c);
      if (c->state == CTX_IDLE || c->state == CTX_CLOSING) return;
      connection_process_input(core, c);
    }
    /* The frames may have moved the connection off this socket (an ICE upgrade let go of its relay). */
    if (c->state == CTX_IDLE || c->state == CTX_CLOSING || c->id != id || !c->transport ||
        c->transport_kind != TRANSPORT_TCP)
      return;
    if ((uint32_t)n < room) return; /* the socket is drained */
  }
}

/* The peer of a link whose input waits ended its stream or reset it: the link ends as a read of
 * that end would end it. What the socket held unread was never counted taken in, so a peer that
 * resumes sends it again, and one that does not tells its apps it may be lost. */
static void hung_up_unread(vorn_core *core, vorn_context *c) {
  int unread = 0;
  if (ioctl(socket_of(c), FIONREAD, &unread) != 0) unread = 0;
  core_log_line("Connection %u: its peer hung up while its input waited (%d bytes unread, %u unhandled)", c->id,
                unread, (unsigned)ring_used(&c->ring));
  if (!ice_upgrade_relay_path_ended(core, c)) connection_close(core, c);
}

static void serve_writable(vorn_core *core, vorn_context *c) {
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(socket_of(c), SOL_SOCKET, SO_ERROR, &err, &len) < 0) {
    perror("Unexepected getsockopt error");
    core_fatal(1);
  }
  if (err != 0) {
    printf("vorn connection connect() failed: %s\n", strerror(err));
    c->state = CTX_CLOSING;
    drop_socket(c);
    connect_failed(c);
    return;
  }
  if (c->transport_state == TS_CONNECTING) {
    connection_transport_event(core, c, c->via_relay ? TE_RELAY_SESSION_CONNECTED : TE_CONNECTED);
    return;
  }
  if (!c->pending.bytes && !c->write_blocked) {
    printf("There is somekind of state inconsistency %i\n", (int)c->transport_state);
    core_fatal(1);
  }
  connection_flush_pending(core, c);
}

void connection_hold_input(vorn_core *core, vorn_context *c, uint32_t full) {
  if (!full || c->input_held) return;
  c->input_held = full;
  c->held_spell_holds++;
  if (c->held_spell) return;
  c->held_spell = 1;
  c->held_spell_tick = core->tick;
  c->held_spell_holds = 1;
  c->held_spell_bytes_in = c->bytes_in;
  core_log_line("Connection %u is held: an app it feeds is behind on what the link sent it", c->id);
}

/* The spell of holds ended: the link went unheld for a while. */
static void held_spell_over(vorn_core *core, vorn_context *c) {
  if (!c->held_spell || c->input_held || core->tick - c->held_released_tick < CONNECTION_HELD_QUIET) return;
  c->held_spell = 0;
  core_log_line("Connection %u is no longer held: %u holds in %u s, %u bytes read from it meanwhile", c->id,
                c->held_spell_holds, c->held_released_tick - c->held_spell_tick, c->bytes_in - c->held_spell_bytes_in);
}

/* Handles what the ring of a link that may take input again holds; a uTP stream's window opens to match. */
static void input_again(vorn_core *core, vorn_context *c) {
  if (c->state == CTX_IDLE || c->state == CTX_CLOSING) return;
  connection_process_input(core, c);
  if (c->state == CTX_CONNECTED && c->transport_kind == TRANSPORT_UTP && !c->upgraded_utp && c->transport)
    utp_slot_set_held((utp_slot *)c->transport, connection_input_paused(c) ? ring_used(&c->ring) : 0);
}

void connection_release_held(vorn_core *core) {
  for (int i = 0; core->pool && i < VORN_POOL_SIZE; i++) {
    vorn_context *c = &core->pool[i];
    if (c->input_waits_for_peer && !connection_input_paused(c)) {
      c->input_waits_for_peer = 0;
      input_again(core, c);
    }
    held_spell_over(core, c);
    const app_source from = {c->luid, c->ruid, c->rhid};
    if (!c->input_held || !app_output_link_room(c->input_held, &from)) continue;
    c->input_held = 0;
    c->held_released_tick = core->tick;
    /* What waited in the transport was the peer's all along: silence while held proves nothing. */
    c->last_input_tick = core->tick;
    input_again(core, c);
  }
}

/* Level-triggered: what a pass leaves unread is reported again the next. */
void connection_loop_serve(vorn_core *core, const core_pollset *set) {
  connection_release_held(core);
  if (!core->pool || !core_pollset_readable(set, pool_slot)) return;
  struct epoll_event ready[VORN_POOL_SIZE];
  int n = epoll_wait(pool_epoll, ready, VORN_POOL_SIZE, 0);
  uint32_t ready_events[VORN_POOL_SIZE] = {0};
  for (int k = 0; k < n; k++) {
    uint32_t index = (uint32_t)ready[k].data.u64;
    /* Its context ended and a new one took the slot since: the readiness was the old socket's. */
    if (index < VORN_POOL_SIZE && core->pool[index].id == (uint32_t)(ready[k].data.u64 >> 32))
      ready_events[index] = ready[k].events;
  }
  for (int i = 0; i < VORN_POOL_SIZE; i++) {
    vorn_context *c = &core->pool[i];
    if (!ready_events[i] || c->state == CTX_IDLE || c->transport_kind != TRANSPORT_TCP || !c->transport) continue;
    uint32_t id = c->id;
    short watched = ((tcp_holder *)c->transport)->watched;
    if ((watched & POLLIN) && (ready_events[i] & (EPOLLIN | EPOLLHUP | EPOLLERR))) serve_readable(core, c);
    else if ((watched & POLLRDHUP) && (ready_events[i] & (EPOLLRDHUP | EPOLLHUP | EPOLLERR))) hung_up_unread(core, c);
    if (c->state == CTX_IDLE || c->state == CTX_CLOSING || c->id != id || !c->transport ||
        c->transport_kind != TRANSPORT_TCP)
      continue;
    if ((watched & POLLOUT) && (ready_events[i] & (EPOLLOUT | EPOLLHUP | EPOLLERR))) serve_writable(core, c);
  }
}

/* ---- frames ---- */

void print_array(int level, const char *title, const uint8_t *data, int length) {
  if (level <= 7) return;
  core_log_line("%s: print_array len: %d:", title, length & 0xff);
  char line[3 * 16 + 1];
  for (int i = 0; i < length; i += 16) {
    int pos = 0;
    for (int j = i; j < length && j < i + 16; j++) pos += snprintf(line + pos, sizeof line - (size_t)pos, "%02x ", data[j]);
    core_log_line("%s", line);
  }
}

void frame_nonce_increment(uint8_t *iv) {
  for (int i = 11; i >= 4; i--)
    if (++iv[i] != 0) break;
}

/* Keeps the unsent rest of a frame whose bytes are already fixed (encrypted, or a raw handshake
 * message); the loop writes it when the socket takes more. */
static void keep_pending(vorn_context *c, uint8_t *frame, size_t total, long written) {
  if (c->pending.bytes) {
    core_log_line("Error there was stuff in output buffer when trying to set it..!");
    pending_release(c);
  }
  c->pending.bytes = frame;
  c->pending.length = (uint32_t)total;
  c->pending.offset = written > 0 ? (uint32_t)written : 0;
  c->write_blocked = 1;
  if (written > 0) c->bytes_out += (uint32_t)written;
}

/* The frame's header for a plaintext of `length` bytes; its size (5 once running, else 2). */
static size_t frame_header(const vorn_context *c, size_t length, uint8_t *frame) {
  uint32_t announced = (uint32_t)(length + VORN_GCM_TAG_LEN);
  if (c->protocol_state == PS_VORN_RUNNING) {
    frame[0] = 0x20;
    put_be32(frame + 1, announced);
    return 5;
  }
  frame[0] = (uint8_t)(announced >> 8);
  frame[1] = (uint8_t)announced;
  return 2;
}

/* Writes a sealed frame; what the transport does not take stays pending. A frame that is not the
 * connection's own buffer is freed once it is no longer needed. */
static int send_sealed(vorn_context *c, uint8_t *frame, size_t total) {
  bool own = frame == c->out_buffer;
  if (!c->send) {
    core_log_line("Can't send, the connection's send function is NULL");
    if (!own) core_free(frame);
    return SEND_REFUSED;
  }
  long n = c->send(c, frame, total);
  if (n < 0) {
    if (!own) core_free(frame);
    return SEND_FAILED;
  }
  /* From here the frame's bytes may be on the wire: its nonce is spent whatever follows. */
  frame_nonce_increment(c->send_iv);
  if ((size_t)n == total) {
    if (!own) core_free(frame);
    c->bytes_out += (uint32_t)n;
    return SEND_OK;
  }
  keep_pending(c, frame, total, n);
  return SEND_PARTIAL;
}

int connection_encrypt_send(vorn_context *c, const uint8_t *plaintext, size_t length) {
  size_t header = c->protocol_state == PS_VORN_RUNNING ? 5 : 2;
  size_t total = header + length + VORN_GCM_TAG_LEN;
  uint8_t *frame = (uint8_t *)core_malloc(total);
  if (!frame) {
    core_log_line("Memory allocation fail: %d", (int)total);
    return SEND_REFUSED;
  }
  /* Sealed straight into the frame: header, ciphertext and tag leave in one buffer. */
  if (vorn_gcm_seal(c->send_key, c->send_iv, plaintext, length, frame + header, frame + header + length) !=
      VORN_CRYPTO_OK) {
    core_log_line("Encryption fail");
    core_free(frame);
    return SEND_REFUSED;
  }
  frame_header(c, length, frame);
  return send_sealed(c, frame, total);
}

int connection_send(vorn_core *, vorn_context *c, const uint8_t *plaintext, size_t length) {
  if (c->state == CTX_IDLE) {
    core_log_line("Attempt to send data on a connection which is not connected");
    return SEND_REFUSED;
  }
  if (c->state == CTX_CLOSING) {
    core_log_line("Attempt to send data on a connection which is already closing down");
    return SEND_REFUSED;
  }
  /* Control messages waiting behind pending output go first. */
  if (c->write_blocked || c->pending.bytes || c->control.head) return SEND_BUSY;
  return connection_encrypt_send(c, plaintext, length);
}

int connection_send_pieces(vorn_core *core, vorn_context *c, const vorn_piece *pieces, int count) {
  if (c->state == CTX_IDLE || c->state == CTX_CLOSING) {
    core_log_line("Attempt to send data on a connection which is not connected");
    return SEND_REFUSED;
  }
  if (c->write_blocked || c->pending.bytes || c->control.head) return SEND_BUSY;
  size_t length = 0;
  for (int i = 0; i < count; i++) length += pieces[i].length;
  size_t total = 5 + length + VORN_GCM_TAG_LEN;
  if (c->out_capacity < total) {
    /* Nothing in it is kept: no pending output lies there now. */
    core_free_large(c->out_buffer);
    c->out_capacity = 0;
    c->out_buffer = (uint8_t *)core_malloc_large(total);
    if (!c->out_buffer) {
      core_log_line("Memory allocation fail: %d", (int)total);
      return SEND_REFUSED;
    }
    c->out_capacity = total;
  }
  buffers_used(core, c);
  uint8_t *frame = c->out_buffer;
  size_t header = frame_header(c, length, frame);
  uint8_t *plain = frame + header;
  for (int i = 0; i < count; i++) {
    if (pieces[i].length) memcpy(plain, pieces[i].bytes, pieces[i].length);
    plain += pieces[i].length;
  }
  if (vorn_gcm_seal(c->send_key, c->send_iv, frame + header, length, frame + header, frame + header + length) !=
      VORN_CRYPTO_OK) {
    core_log_line("Encryption fail");
    return SEND_REFUSED;
  }
  return send_sealed(c, frame, header + length + VORN_GCM_TAG_LEN);
}

int connection_send_raw(vorn_context *c, const uint8_t *data, size_t length) {
  if (!c->send) {
    core_log_line("Can't send, the connection's send function is NULL");
    return SEND_REFUSED;
  }
  if (c->write_blocked || c->pending.bytes) return SEND_BUSY;
  long n = c->send(c, data, length);
  if (n < 0) return SEND_FAILED;
  if ((size_t)n == length) {
    c->bytes_out += (uint32_t)n;
    return SEND_OK;
  }
  uint8_t *copy = (uint8_t *)core_malloc(length);
  if (!copy) return SEND_REFUSED;
  memcpy(copy, data, length);
  keep_pending(c, copy, length, n);
  return SEND_PARTIAL;
}

/* The receive side of connection_decrypt for ciphertext that may wrap around the input ring. */
static int open_frame(vorn_context *c, const vorn_crypto_pieces *ciphertext, const uint8_t *tag, size_t tag_length,
                      uint8_t *out, size_t out_capacity) {
  size_t length = ciphertext->first_length + ciphertext->second_length;
  if (length > out_capacity) {
    core_log_line("Would overwrite buffer bounds. Stop. cipherlen %i plainlen %i", (int)length, (int)out_capacity);
    return 1;
  }
  uint8_t given[VORN_GCM_TAG_LEN] = {0}, check[VORN_GCM_TAG_LEN] = {0};
  memcpy(given, tag, tag_length < sizeof given ? tag_length : sizeof given);
  int rc = vorn_gcm_open(c->receive_key, c->receive_iv, ciphertext, given, out, check);
  if (rc == VORN_CRYPTO_OK && tag_length != VORN_GCM_TAG_LEN) {
    /* A tag of another length never authenticates, even when its bytes happen to match. */
    memset(out, 0, length);
    rc = VORN_CRYPTO_TAG_MISMATCH;
  }
  if (rc == VORN_CRYPTO_FAILED) {
    core_log_line("Decrypting failed, ret=%x", (unsigned)-rc);
    c->protocol_state = PS_INITIAL;
    return 1;
  }
  if (rc != VORN_CRYPTO_OK) {
    print_array(9, "Auth tag check fail, auth", tag, (int)tag_length);
    print_array(9, "Auth tag check fail, check", check, VORN_GCM_TAG_LEN);
    c->protocol_state = PS_INITIAL;
    return 1;
  }
  frame_nonce_increment(c->receive_iv);
  return 0;
}

int connection_decrypt(vorn_core *, vorn_context *c, const uint8_t *ciphertext, size_t length, const uint8_t *tag,
                       size_t tag_length, uint8_t *out, size_t out_capacity) {
  vorn_crypto_pieces one = {ciphertext, length, nullptr, 0};
  return open_frame(c, &one, tag, tag_length, out, out_capacity);
}

/* After decryption: a LAST frame ends a relayed path, anything else non-empty is a wire message. */
static void running_plaintext(vorn_core *core, vorn_context *c, const uint8_t *plain, size_t length) {
  uint8_t flags = c->frame_flags;
  c->frame_flags = 0;
  if (flags & FRAME_FLAG_LAST) {
    core_log_line("LAST frame received on relay connection");
    ice_upgrade_last_frame_received(core, c);
  } else if (length > 0) {
    wire_message_dispatch(core, c, plain, length);
  }
}

/* Frames across the input ring's end are decrypted into this buffer, kept from one such frame to the
 * next: a fresh megabyte every time would pay its page faults on every frame. Only one frame is
 * handled at a time; a nested one would take a fresh buffer. */
static uint8_t *wrap_buffer;
static size_t wrap_capacity;
static bool wrap_in_use;

static uint8_t *wrap_take(size_t length) {
  if (wrap_in_use) return (uint8_t *)core_malloc(length ? length : 1);
  if (!wrap_buffer || wrap_capacity < length) {
    core_free_large(wrap_buffer);
    wrap_capacity = 0;
    wrap_buffer = (uint8_t *)core_malloc_large(length ? length : 1);
    if (!wrap_buffer) return nullptr;
    wrap_capacity = length;
  }
  wrap_in_use = true;
  return wrap_buffer;
}

static void wrap_give_back(uint8_t *buffer) {
  if (buffer == wrap_buffer)
    wrap_in_use = false;
  else
    core_free(buffer);
}

/* The last 16 bytes of a payload in pieces. */
static void payload_tag(const vorn_ring_pieces *payload, size_t plain_length, uint8_t *tag) {
  for (size_t i = 0; i < VORN_GCM_TAG_LEN; i++) {
    size_t at = plain_length + i;
    tag[i] = at < payload->first_length ? payload->first[at] : payload->second[at - payload->first_length];
  }
}

/* The part of a payload in pieces before its tag. */
static vorn_crypto_pieces payload_body(const vorn_ring_pieces *payload, size_t plain_length) {
  vorn_crypto_pieces body = {payload->first, plain_length, payload->second, 0};
  if (plain_length > payload->first_length) {
    body.first_length = payload->first_length;
    body.second_length = plain_length - payload->first_length;
  }
  return body;
}

/* Whether the plaintext of a running frame whose payload starts at start lies in one piece: before the
 * ring's end, or running on into the slack after it (its rest is decrypted there as it arrives). */
static bool plain_in_one_piece(const vorn_ring *ring, const uint8_t *start, size_t plain_length) {
  return ring->data && (size_t)(start - ring->data) + plain_length <= (size_t)ring->capacity + VORN_RING_SLACK;
}

static void refuse_running_frame(vorn_core *core, vorn_context *c) {
  core_log_line("There was an error while decrypting Vorn message");
  connection_close(core, c);
}

/* The end of a frame that was decrypted in place as it arrived: the tag decides, then the plaintext
 * is handed on where it lies (copied only when it wraps past the ring's end). */
static void running_frame_opened(vorn_core *core, vorn_context *c, const vorn_ring_pieces *payload, size_t plain_length) {
  vorn_gcm_opening *opening = c->opening;
  c->opening = nullptr;
  uint8_t tag[VORN_GCM_TAG_LEN], check[VORN_GCM_TAG_LEN] = {0};
  payload_tag(payload, plain_length, tag);
  vorn_crypto_pieces plain = payload_body(payload, plain_length);
  if (plain.second_length > 0 && plain_in_one_piece(&c->ring, plain.first, plain_length)) {
    plain.first_length = plain_length;
    plain.second_length = 0;
  }
  int rc = vorn_gcm_opening_end(opening, tag, &plain, check);
  if (rc != VORN_CRYPTO_OK) {
    if (rc == VORN_CRYPTO_FAILED) {
      core_log_line("Decrypting failed, ret=%x", (unsigned)-rc);
    } else {
      print_array(9, "Auth tag check fail, auth", tag, VORN_GCM_TAG_LEN);
      print_array(9, "Auth tag check fail, check", check, VORN_GCM_TAG_LEN);
    }
    memset(const_cast<uint8_t *>(plain.first), 0, plain.first_length);
    if (plain.second_length) memset(const_cast<uint8_t *>(plain.second), 0, plain.second_length);
    c->protocol_state = PS_INITIAL;
    return refuse_running_frame(core, c);
  }
  frame_nonce_increment(c->receive_iv);
  if (plain.second_length == 0) return running_plaintext(core, c, plain.first, plain_length);
  uint8_t *joined = wrap_take(plain_length);
  if (!joined) {
    core_log_line("Could not allocate memory");
    connection_close(core, c);
    return;
  }
  memcpy(joined, plain.first, plain.first_length);
  memcpy(joined + plain.first_length, plain.second, plain.second_length);
  running_plaintext(core, c, joined, plain_length);
  wrap_give_back(joined);
}

/* A running frame's payload (ciphertext, then the tag) in one or two pieces. A frame decrypted as it
 * arrived only has its tag checked; otherwise one piece is decrypted where it lies, and two (a frame
 * across the ring's end) into one contiguous buffer. */
static void running_frame(vorn_core *core, vorn_context *c, vorn_ring_pieces payload) {
  size_t length = (size_t)payload.first_length + payload.second_length;
  if (length < VORN_GCM_TAG_LEN) return refuse_running_frame(core, c);
  size_t plain_length = length - VORN_GCM_TAG_LEN;
  if (c->opening) return running_frame_opened(core, c, &payload, plain_length);
  uint8_t tag[VORN_GCM_TAG_LEN];
  payload_tag(&payload, plain_length, tag);
  vorn_crypto_pieces ciphertext = payload_body(&payload, plain_length);
  uint8_t *plain = const_cast<uint8_t *>(payload.first);
  uint8_t *fresh = nullptr;
  if (ciphertext.second_length > 0) {
    plain = fresh = wrap_take(plain_length);
    if (!fresh) {
      core_log_line("Could not allocate memory");
      connection_close(core, c);
      return;
    }
  }
  if (open_frame(c, &ciphertext, tag, sizeof tag, plain, plain_length) != 0) {
    if (fresh) wrap_give_back(fresh);
    return refuse_running_frame(core, c);
  }
  running_plaintext(core, c, plain, plain_length);
  if (fresh) wrap_give_back(fresh);
}

/* Decrypts, in place, the ciphertext of the running frame in progress that has arrived since the
 * last call: it is still in the cache the read left it in. false when the cipher failed (the
 * connection is closed). */
static bool open_arrived(vorn_core *core, vorn_context *c) {
  if (!c->opening) return true;
  uint32_t body = c->expected_frame_length - VORN_GCM_TAG_LEN;
  uint32_t have = ring_used(&c->ring) < body ? ring_used(&c->ring) : body;
  if (have <= c->opened) return true;
  vorn_ring_pieces fresh = ring_pieces_at(&c->ring, c->opened, have - c->opened);
  uint8_t *first = const_cast<uint8_t *>(fresh.first), *second = const_cast<uint8_t *>(fresh.second);
  uint8_t *first_out = first, *second_out = second;
  uint8_t *start = c->ring.data + c->ring.read;
  if (plain_in_one_piece(&c->ring, start, body)) {
    /* Past the ring's end the plaintext goes on in the slack: the same pass, no copy later. */
    first_out = start + c->opened;
    second_out = first_out + fresh.first_length;
  }
  if (vorn_gcm_opening_update(c->opening, first, fresh.first_length, first_out) != VORN_CRYPTO_OK ||
      vorn_gcm_opening_update(c->opening, second, fresh.second_length, second_out) != VORN_CRYPTO_OK) {
    vorn_gcm_opening_free(c->opening);
    c->opening = nullptr;
    core_log_line("Decrypting failed, ret=%x", (unsigned)-VORN_CRYPTO_FAILED);
    c->protocol_state = PS_INITIAL;
    refuse_running_frame(core, c);
    return false;
  }
  c->opened = have;
  return true;
}

void connection_handle_running_frame(vorn_core *core, vorn_context *c, const uint8_t *payload, size_t length) {
  vorn_ring_pieces one = {payload, (uint32_t)length, nullptr, 0};
  running_frame(core, c, one);
}

/* A running frame whose header was just read is decrypted as its bytes arrive. Without an opening
 * (the library refused one) the whole frame is decrypted at its end instead. */
static void start_opening(vorn_context *c) {
  vorn_gcm_opening_free(c->opening);
  c->opening = nullptr;
  c->opened = 0;
  if (c->protocol_state != PS_VORN_RUNNING || c->expected_frame_length < VORN_GCM_TAG_LEN) return;
  c->opening = vorn_gcm_opening_begin(c->receive_key, c->receive_iv);
}

/* Takes one whole frame off the ring and hands it on where it lies; false (nothing taken) when a
 * handshake frame across the ring's end finds no memory for its copy. The bytes are consumed before
 * the handler runs, since it may close or reuse the slot; they stay in place until the loop reads
 * again, which never happens while a frame is being handled. */
static bool take_frame(vorn_core *core, vorn_context *c, uint32_t length) {
  vorn_ring_pieces payload = ring_pieces(&c->ring, length);
  bool running = c->protocol_state == PS_VORN_RUNNING;
  uint8_t *copy = nullptr;
  if (!running && payload.second_length > 0) {
    copy = (uint8_t *)core_malloc(length);
    if (!copy) {
      core_log_line("Could not allocate memory for payload");
      return false;
    }
    memcpy(copy, payload.first, payload.first_length);
    memcpy(copy + payload.first_length, payload.second, payload.second_length);
  }
  if (!running && c->opening) {
    vorn_gcm_opening_free(c->opening);
    c->opening = nullptr;
  }
  ring_skip(&c->ring, length);
  c->transport_state = TS_WAIT_FRAME_LEN;
  if (running)
    running_frame(core, c, payload);
  else
    connection_handle_message(core, c, copy ? copy : payload.first, length);
  if (copy) core_free(copy);
  return true;
}

void connection_process_input(vorn_core *core, vorn_context *c) {
  uint32_t id = c->id;
  if (c->transport_state == TS_RELAY_CLIENT_SEND_SESSION_ID) {
    /* The relay pairs this socket with the waiting peer by the id; from here this core is the server. */
    uint8_t hello[3 + sizeof c->relay_session_id] = {'V', '.', 0x17};
    memcpy(hello + 3, c->relay_session_id, sizeof c->relay_session_id);
    c->transport_state = TS_SERVER_WAIT_INITIAL;
    int sent = connection_send_raw(c, hello, sizeof hello);
    if (sent == SEND_REFUSED || sent == SEND_FAILED) {
      core_log_line("Relay session hello could not be sent");
      connection_close(core, c);
      return;
    }
  }
  while (!gone(c, id) && c->state != CTX_CLOSING && !connection_input_paused(c) && ring_used(&c->ring) > 0) {
    switch (c->transport_state) {
      case TS_SERVER_WAIT_INITIAL: {
        if (ring_used(&c->ring) < PEER_HELLO_LEN) return;
        uint8_t hello[PEER_HELLO_LEN];
        ring_read(&c->ring, hello, PEER_HELLO_LEN);
        handshake_server_hello(core, c, hello);
        break;
      }
      case TS_WAIT_FRAME_LEN: {
        if (c->protocol_state == PS_VORN_RUNNING) {
          if (ring_used(&c->ring) < 5) return;
          uint8_t h[5];
          ring_read(&c->ring, h, 5);
          c->frame_flags = h[0] & 0x0f;
          c->expected_frame_length = get_be32(h + 1);
        } else {
          if (ring_used(&c->ring) < 2) return;
          uint8_t h[2];
          ring_read(&c->ring, h, 2);
          c->expected_frame_length = (uint32_t)h[0] << 8 | h[1];
          if (!handshake_frame_length_ok(core, c, c->expected_frame_length)) return;
        }
        /* The payload must fit the ring whole; a larger one would stall the connection until the
         * ping timeout, so it ends now. */
        if (c->expected_frame_length > c->ring.capacity) {
          core_log_line("Frame of %u bytes is larger than the %u-byte input buffer, closing connection %u",
                   c->expected_frame_length, c->ring.capacity, c->id);
          connection_close(core, c);
          return;
        }
        c->transport_state = TS_WAIT_PAYLOAD;
        start_opening(c);
        break;
      }
      case TS_WAIT_PAYLOAD: {
        uint32_t len = c->expected_frame_length;
        if (!open_arrived(core, c)) return;
        if (ring_used(&c->ring) < len || !take_frame(core, c, len)) return;
        if (gone(c, id)) return;
        c->last_input_tick = core->tick;
        break;
      }
      default:
        core_log_line("Impossible transport state reached %i", (int)c->transport_state);
        return;
    }
  }
  if (!gone(c, id) && !c->input_held && connection_replies_backed_up(c) && ring_used(&c->ring) > 0)
    c->input_waits_for_peer = 1;
}

void wire_message_dispatch(vorn_core *core, vorn_context *c, const uint8_t *plaintext, size_t length) {
  cbor_reader reader;
  cbor_value value;
  if (cbor_reader_find(&reader, plaintext, length, "req", &value) == 0) {
    size_t n = 0;
    const uint8_t *p = cbor_reader_type(&value) == VORN_CBOR_TYPE_BYTES ? cbor_reader_bytes_ptr(&value, &n) : nullptr;
    if (p) {
      link_resume_request_in(core, c, p, n);
      c2c_rpc_receive(core, c, p, n);
    } else
      c2c_rpc_receive(core, c, plaintext, 0);
    return;
  }
  if (cbor_reader_find(&reader, plaintext, length, "res", &value) == 0) {
    size_t n = 0;
    const uint8_t *p = cbor_reader_type(&value) == VORN_CBOR_TYPE_BYTES ? cbor_reader_bytes_ptr(&value, &n) : nullptr;
    if (p)
      c2c_rpc_response(core, c, p, n);
    else
      c2c_rpc_response(core, c, plaintext, 0);
    return;
  }
  int flag = 0;
  if (cbor_reader_find(&reader, plaintext, length, "ping", &value) == 0 && cbor_reader_get_bool(&value, &flag) == 0 &&
      flag) {
    send_pong(core, c);
    return;
  }
  if (cbor_reader_find(&reader, plaintext, length, "pong", &value) == 0 && cbor_reader_get_bool(&value, &flag) == 0 &&
      flag)
    return;
  /* Its end of stream follows. */
  if (cbor_reader_find(&reader, plaintext, length, VORN_CLOSING_MESSAGE, &value) == 0 &&
      cbor_reader_get_bool(&value, &flag) == 0 && flag) {
    c->closed_on_purpose = 1;
    return;
  }
  if (link_resume_message(core, c, plaintext, length)) return;
  uint8_t first[8] = {0};
  memcpy(first, plaintext, length < 8 ? length : 8);
  core_log_line("Unknown message on wire! First bytes: %02x %02x %02x %02x %02x %02x %02x %02x", first[0], first[1],
                first[2], first[3], first[4], first[5], first[6], first[7]);
}

void send_pong(vorn_core *core, vorn_context *c) {
  uint8_t buf[50];
  cbor_writer w;
  cbor_writer_init(&w, buf, sizeof buf);
  cbor_writer_put_bool(&w, "pong", 1);
  size_t n = cbor_writer_finish(&w);
  int rc = n ? connection_send_control(core, c, buf, n) : SEND_REFUSED;
  if (!connection_send_taken(rc)) core_log_line("Pong send failed (ret=%d), peer may timeout", rc);
}

static void release_slot(vorn_core *core, vorn_context *c) {
  /* A spell of holds the link's end cut short is told too: the log says how each spell ended. */
  if (c->held_spell)
    core_log_line("Connection %u closed %s: %u holds in %u s, %u bytes read from it meanwhile", c->id,
                  c->input_held ? "while held" : "in a spell of holds", c->held_spell_holds,
                  core->tick - c->held_spell_tick, c->bytes_in - c->held_spell_bytes_in);
  c2c_connection_closed(core, c);
  handshake_release(c);
  vorn_gcm_opening_free(c->opening);
  if (c->contact_request_data) core_free(c->contact_request_data);
  pending_release(c);
  core_free_large(c->out_buffer);
  connection_control_clear(c);
  link_resume_release(core, c);
  remote_services_clear(c);
  if (c->transport) drop_socket(c);
  uint8_t *storage = c->ring_storage;
  uint8_t owns = c->owns_ring;
  memset(c, 0, sizeof *c);
  c->ring_storage = storage;
  c->owns_ring = owns;
  ring_init(&c->ring, storage, storage ? VORN_RING_SIZE : 0);
  /* Kept for the slot's next connection, not resident until then. */
  ring_pages_give_back(c);
  c->state = CTX_IDLE;
  c->transport_state = TS_WAIT_FRAME_LEN;
  c->protocol_state = PS_INITIAL;
}

static bool other_connected_pair(vorn_core *core, const vorn_context *c) {
  for (int i = 0; core->pool && i < VORN_POOL_SIZE; i++) {
    const vorn_context *o = &core->pool[i];
    if (o != c && o->state == CTX_CONNECTED && memcmp(o->luid, c->luid, VORN_ID_LEN) == 0 &&
        memcmp(o->ruid, c->ruid, VORN_ID_LEN) == 0)
      return true;
  }
  return false;
}

void connection_transport_event(vorn_core *core, vorn_context *c, int event) {
  switch (event) {
    case TE_CONNECTED:
      handshake_client_start(core, c);
      break;
    case TE_ACCEPTED:
      c->outgoing = 0;
      c->transport_state = TS_SERVER_WAIT_INITIAL;
      break;
    case TE_RELAY_SESSION_CONNECTED:
      c->transport_state = TS_RELAY_CLIENT_SEND_SESSION_ID;
      connection_process_input(core, c);
      break;
    case TE_CLOSED: {
      /* Apps hear of connections they could have listed; a handshake that failed was never one. */
      int listed = c->protocol_state == PS_VORN_RUNNING;
      /* An app was sending on it: the side that dialled makes it again at once (a kept link is
       * already being made again), unless it was closed on purpose. */
      bool redial = listed && c->outgoing && c->waiting_request && !c->resume.kept && !c->closed_on_purpose;
      uint8_t luid[VORN_ID_LEN], ruid[VORN_ID_LEN], rhid[VORN_ID_LEN];
      memcpy(luid, c->luid, VORN_ID_LEN);
      memcpy(ruid, c->ruid, VORN_ID_LEN);
      memcpy(rhid, c->rhid, VORN_ID_LEN);
      if (c->closed_on_purpose) wait_over(core, luid, ruid, rhid);
      ice_upgrade_connection_gone(core, c);
      peer_send_connection_lost(core, c);
      /* A link kept for a resume is paused, not gone: its apps hear only if the resume fails. */
      if (!link_resume_closing(core, c) && c->remote_services && (c->path_lost || !other_connected_pair(core, c)))
        services_gone_notify(core, c->luid, c->ruid, c->rhid, &c->remote_services, link_resume_unconfirmed(c));
      release_slot(core, c);
      if (listed) core_signal_all(core, "connection");
      if (redial) connect_identity_to_contact(core, luid, ruid, rhid);
      break;
    }
    default:
      break;
  }
}
