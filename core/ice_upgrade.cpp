/* The ICE upgrade of relayed connections: eight slots that each open a direct path with ICE, run a
 * uTP stream over it and move one connection's frames from the relay to that stream, in order. */
#include <stdint.h>
#include <string.h>

#include "core/byte_order.h"
#include "core/cbor.h"
#include "core/connection.h"
#include "core/connection_manager.h"
#include "core/crypto.h"
#include "core/handshake.h"
#include "core/hooks.h"
#include "core/ice.h"
#include "core/op_args.h"
#include "core/ops.h"
#include "core/timers.h"
#include "core/utp_connection.h"
#include "core/utp_sockets.h"

#define ICE_RETRY_RECORDS (2 * ICE_UPGRADE_SLOTS)
#define ICE_LIST_BUFFER 16384
/* An offer's reply context: this tag, the slot index and the relayed connection's id, so that a
 * reply that never comes, or comes after the slot moved on, leaves nothing behind. */
#define ICE_OFFER_TAG 0x1ceu

/* A retry waiting for its timer: the pair and the connection it was for. */
typedef struct ice_retry {
  uint8_t used;
  uint8_t luid[VORN_ID_LEN], ruid[VORN_ID_LEN];
  ice_conn_ref relay;
  int count;
} ice_retry;

/* A link whose direct path died, being made again until `until`. */
typedef struct ice_return {
  uint8_t used;
  uint8_t luid[VORN_ID_LEN], ruid[VORN_ID_LEN], rhid[VORN_ID_LEN];
  uint32_t until;
  uint8_t dial;       /* this side dialled the link: it dials again while no link of the triple is up */
  uint32_t next_dial; /* tick of the next attempt, one a second */
} ice_return;

typedef struct ice_upgrade_state {
  ice_upgrade_slot slots[ICE_UPGRADE_SLOTS];
  ice_retry retries[ICE_RETRY_RECORDS];
  ice_return returns[VORN_POOL_SIZE]; /* one a link: any link of the pool may die at once */
} ice_upgrade_state;

static ice_upgrade_state *state_of(vorn_core *core) { return core ? core->ice_upgrade : nullptr; }

static const char *const state_names[] = {"IDLE",  "GATHERING", "POLLING_ANSWER", "CONNECTING",
                                          "CONNECTED", "READY", "FAILED", "CLOSED"};
static const char *const swap_names[] = {"none", "sent_upgrade", "sent_last", "complete"};

/* ---- connections the slots refer to ---- */

static vorn_context *ref_get(vorn_core *core, const ice_conn_ref *r) {
  vorn_context *c = r->context;
  if (!c || !connection_in_pool(core, c) || c->state == CTX_IDLE || c->id != r->id) return nullptr;
  return c;
}

static vorn_context *ref_connected(vorn_core *core, const ice_conn_ref *r) {
  vorn_context *c = ref_get(core, r);
  return c && c->state == CTX_CONNECTED ? c : nullptr;
}

/* An offer can come, and its answer be ready, before this side's event of the handshake's end has
 * marked the connection connected. */
static vorn_context *ref_open(vorn_core *core, const ice_conn_ref *r) {
  vorn_context *c = ref_get(core, r);
  return c && (c->state == CTX_CONNECTED || c->state == CTX_IN_MAKING) ? c : nullptr;
}

static void ref_set(ice_conn_ref *r, vorn_context *c) {
  r->context = c;
  r->id = c ? c->id : 0;
}

static bool relay_path_idle(const vorn_context *c) { return !c->pending.bytes && !c->write_blocked; }

/* The slot's stream, unless the uTP layer has let it go (or given it to another path). */
static utp_slot *slot_utp(ice_upgrade_slot *s) {
  utp_slot *u = s->utp;
  return u && u->in_use && u->ice == s ? u : nullptr;
}

/* ---- wire values ---- */

void ice_upgrade_token(const vorn_context *c, uint8_t *token) {
  uint8_t mix[VORN_KEY_LEN], digest[32];
  for (int i = 0; i < VORN_KEY_LEN; i++) mix[i] = c->send_key[i] ^ c->receive_key[i];
  vorn_sha256(mix, sizeof mix, digest);
  memcpy(token, digest, ICE_TOKEN_LEN);
}

int ice_upgrade_last_frame(const vorn_context *c, uint8_t *frame) {
  static const uint8_t nothing[1] = {0};
  frame[0] = 0x20 | FRAME_FLAG_LAST;
  put_be32(frame + 1, VORN_GCM_TAG_LEN);
  uint8_t unused[1];
  return vorn_gcm_seal(c->send_key, c->send_iv, nothing, 0, unused, frame + 5) == VORN_CRYPTO_OK ? 0 : -1;
}

/* ---- roles ---- */

/* Who opens the stream and wins a crossing offer: the greater luid, or for two hosts of one
 * identity the greater host id; without the relayed connection's host id this side is lower. */
static bool higher_side(vorn_core *core, const uint8_t *luid, const uint8_t *ruid, const vorn_context *relay) {
  int order = memcmp(luid, ruid, VORN_ID_LEN);
  if (order != 0) return order > 0;
  if (!relay) return false;
  uint8_t own[VORN_ID_LEN];
  core_get_host_id(core, own);
  return memcmp(own, relay->rhid, VORN_ID_LEN) > 0;
}

static void fail(ice_upgrade_slot *s, const char *why) {
  if (s->state == ICE_FAILED || s->state == ICE_CLOSED) return;
  core_log_line("ICE UPGRADE: slot %d failed: %s", s->index, why);
  s->state = ICE_FAILED;
}

/* ---- slots ---- */

static void offer_request_ended(rpc_server_request *req);

static void forget_offer(ice_upgrade_slot *s) {
  if (!s->offer_request) return;
  s->offer_request->on_end = nullptr;
  s->offer_request = nullptr;
}

/* Connections whose frames leave through the slot's stream lose their path with it. Where this side
 * gives the stream up, or it failed (`keep`), each ends as one whose direct path died. */
static void close_stream_users(vorn_core *core, ice_upgrade_slot *s, utp_slot *u, bool keep) {
  for (int i = 0; core->pool && u && i < VORN_POOL_SIZE; i++) {
    vorn_context *c = &core->pool[i];
    if (c->state == CTX_IDLE || c->state == CTX_CLOSING) continue;
    if (c->upgraded_utp == u || (c->transport_kind == TRANSPORT_UTP && c->transport == u)) {
      core_log_line("ICE UPGRADE: connection %u loses its uTP path (slot %d)", c->id, s->index);
      if (keep)
        ice_upgrade_path_died(core, c);
      else
        connection_close(core, c);
    }
  }
}

/* From the swap request on, either side may have sent frames on the stream that the other never
 * takes in unless the link comes back and resumes. */
static bool swap_under_way(const ice_upgrade_slot *s) {
  return s->swap_state == ICE_SWAP_SENT_UPGRADE || s->swap_state == ICE_SWAP_SENT_LAST;
}

/* Frees the slot; `keep`: this side gives the attempt up, and a link whose frames were on the move
 * (on the stream, or the one whose swap is under way) ends as a dead path, kept for the link made
 * again. The peer then hears a reset rather than an end of stream, and keeps its side too. */
static void slot_clear(vorn_core *core, ice_upgrade_slot *s, bool keep) {
  utp_slot *u = slot_utp(s);
  s->utp = nullptr;
  vorn_context *moving = keep && swap_under_way(s) ? ref_connected(core, &s->swap) : nullptr;
  if (moving) ice_upgrade_path_died(core, moving);
  close_stream_users(core, s, u, keep);
  if (u) {
    utp_slot_set_callbacks(u, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (s->link_kept)
      utp_slot_reset(u);
    else
      utp_slot_close(u);
  }
  utp_transport_unbind_ice(core, s);
  if (s->agent) vorn_ice_destroy_agent(s->agent);
  if (s->offer_request) {
    rpc_server_request *req = s->offer_request;
    forget_offer(s);
    rpc_server_delete_request(req);
  }
  core_free(s->pre_swap);
  int index = s->index;
  memset(s, 0, sizeof *s);
  s->index = index;
  s->state = ICE_CLOSED;
}

static void slot_release(vorn_core *core, ice_upgrade_slot *s) { slot_clear(core, s, true); }

static void retry_fire(vorn_core *core, void *data);

/* Only the offering side retries: a slot that answered the peer's offer leaves the next attempt to
 * the peer, so a pair makes two attempts in all, not two more per failure on each side. */
static void release_with_retry(vorn_core *core, ice_upgrade_slot *s) {
  ice_upgrade_state *st = state_of(core);
  if (s->retry_count == 0 && s->initiator && st) {
    ice_retry *r = nullptr;
    for (ice_retry &x : st->retries)
      if (!x.used && !r) r = &x;
    if (!r) {
      core_log_line("ICE UPGRADE: no room to schedule a retry");
    } else {
      r->used = 1;
      memcpy(r->luid, s->luid, VORN_ID_LEN);
      memcpy(r->ruid, s->ruid, VORN_ID_LEN);
      r->relay = s->relay;
      r->count = s->retry_count;
      if (core_timer_add_oneshot(core, retry_fire, r, ICE_RETRY_DELAY) != 0) r->used = 0;
    }
  }
  slot_release(core, s);
}

static bool pair_is(const ice_upgrade_slot *s, const uint8_t *luid, const uint8_t *ruid) {
  return memcmp(s->luid, luid, VORN_ID_LEN) == 0 && memcmp(s->ruid, ruid, VORN_ID_LEN) == 0;
}

ice_upgrade_slot *ice_slot_find(vorn_core *core, const uint8_t *luid, const uint8_t *ruid) {
  ice_upgrade_state *st = state_of(core);
  if (!st) return nullptr;
  for (ice_upgrade_slot &s : st->slots) {
    if (!s.active || !pair_is(&s, luid, ruid)) continue;
    if (s.state == ICE_FAILED || s.state == ICE_CLOSED || s.pending_close ||
        (s.moved.context && !ref_connected(core, &s.moved))) {
      release_with_retry(core, &s);
      continue;
    }
    return &s;
  }
  return nullptr;
}

static ice_upgrade_slot *free_slot(vorn_core *core) {
  ice_upgrade_state *st = state_of(core);
  for (int i = 0; st && i < ICE_UPGRADE_SLOTS; i++)
    if (!st->slots[i].active) return &st->slots[i];
  core_log_line("ICE UPGRADE: no free slot");
  return nullptr;
}

static void slot_fill(vorn_core *core, ice_upgrade_slot *s, vorn_context *relay, int initiator) {
  int index = s->index;
  memset(s, 0, sizeof *s);
  s->index = index;
  s->active = 1;
  s->state = ICE_IDLE;
  memcpy(s->luid, relay->luid, VORN_ID_LEN);
  memcpy(s->ruid, relay->ruid, VORN_ID_LEN);
  ref_set(&s->relay, relay);
  s->initiator = (uint8_t)initiator;
  s->higher = higher_side(core, relay->luid, relay->ruid, relay);
  s->start_tick = core->tick;
}

/* ---- the agent's callbacks ---- */

static void on_agent_state(vorn_ice_agent *agent, int state, void *user);
static void on_gathering_done(vorn_ice_agent *agent, void *user);
static void on_agent_recv(vorn_ice_agent *agent, const uint8_t *data, size_t length, void *user);

static int start_agent(vorn_core *core, ice_upgrade_slot *s, const char *remote_sdp) {
  s->agent = vorn_ice_create_agent(core, s->luid, s->ruid, s->initiator);
  if (!s->agent) return -1;
  if (remote_sdp && vorn_ice_set_remote_sdp(s->agent, remote_sdp) != 0) return -1;
  vorn_ice_set_callbacks(s->agent, on_agent_state, nullptr, on_gathering_done, on_agent_recv, s);
  s->state = ICE_GATHERING;
  return vorn_ice_start_gathering(s->agent);
}

static ice_upgrade_slot *live_slot(vorn_ice_agent *agent, void *user) {
  ice_upgrade_slot *s = (ice_upgrade_slot *)user;
  if (!s || !s->active || s->agent != agent || s->state == ICE_FAILED || s->state == ICE_CLOSED) return nullptr;
  return s;
}

static void offer_reply(rpc_client_entry *entry, vorn_context *connection, const uint8_t *reply, size_t length);

/* The local description to the peer: the offer, or the answer to its offer. Like every control
 * message it goes ahead of payloads waiting behind the relay path's output. */
static void send_description(vorn_core *core, ice_upgrade_slot *s) {
  if (!s->description_owed) return;
  vorn_context *c = ref_open(core, &s->relay);
  if (!c) return fail(s, "relayed connection gone before the description left");
  s->description_owed = 0;
  const char *sdp = s->agent->local_sdp;
  size_t room = strlen(sdp) + 16;
  uint8_t *buf = (uint8_t *)core_malloc(room);
  if (!buf) return fail(s, "out of memory");
  cbor_writer w;
  cbor_writer_init_empty(&w, buf, room);
  if (s->initiator) {
    cbor_writer_root_array(&w);
    cbor_writer_add_text(&w, sdp);
    cbor_writer_close_array(&w);
  } else {
    cbor_writer_root_text(&w, sdp);
  }
  size_t n = cbor_writer_finish(&w);
  if (n == 0) {
    core_free(buf);
    return fail(s, "description does not encode");
  }
  if (s->initiator) {
    uintptr_t context = (uintptr_t)ICE_OFFER_TAG << 40 | (uintptr_t)s->index << 32 | c->id;
    if (rpc_client_request(&c->client, "iceOffer", buf, n, offer_reply, (void *)context))
      s->state = ICE_POLLING_ANSWER;
    else
      fail(s, "offer not sent");
  } else if (s->offer_request) {
    rpc_server_request *req = s->offer_request;
    forget_offer(s);
    rpc_server_send_ack(req, buf, n);
    s->state = ICE_CONNECTING;
  }
  core_free(buf);
}

static void on_gathering_done(vorn_ice_agent *agent, void *user) {
  ice_upgrade_slot *s = live_slot(agent, user);
  if (!s) return;
  vorn_core *core = agent->core;
  char sdp[VORN_ICE_SDP_SIZE];
  if (vorn_ice_get_local_sdp(agent, sdp, sizeof sdp) != 0) return fail(s, "no local description");
  if (!s->initiator && !s->offer_request) return;
  s->description_owed = 1;
  send_description(core, s);
}

static void offer_reply(rpc_client_entry *entry, vorn_context *connection, const uint8_t *reply, size_t length) {
  uintptr_t context = (uintptr_t)entry->context;
  if (context >> 40 != ICE_OFFER_TAG || !connection) return;
  vorn_core *core = connection->core;
  ice_upgrade_state *st = state_of(core);
  unsigned index = (unsigned)(context >> 32 & 0xff);
  if (!st || index >= ICE_UPGRADE_SLOTS) return;
  ice_upgrade_slot *s = &st->slots[index];
  /* A slot since released, refilled for another pair, or now answering the peer's own offer. */
  if (!s->active || !s->agent || !s->initiator || s->relay.id != (uint32_t)context || s->state != ICE_POLLING_ANSWER)
    return;
  cbor_reader reader;
  cbor_value v;
  if (!entry->err) {
    char sdp[VORN_ICE_SDP_SIZE];
    if (cbor_reader_find(&reader, reply, length, "data", &v) != 0 ||
        op_arg_text(&v, sdp, VORN_ICE_SDP_SIZE - 1, nullptr) != OP_ARG_OK)
      return fail(s, "answer is not a description");
    if (vorn_ice_set_remote_sdp(s->agent, sdp) != 0) return fail(s, "answer refused by the agent");
    s->state = ICE_CONNECTING;
    return;
  }
  char msg[128] = "";
  if (cbor_reader_find(&reader, reply, length, "data.msg", &v) == 0) op_arg_text_cut(&v, msg, sizeof msg, nullptr);
  /* The lower side's slot now answers the higher side's offer: this refusal is expected. */
  if (strstr(msg, "already in progress") && !s->higher) return;
  fail(s, "offer refused");
}

static void on_utp_connect(vorn_core *core, utp_slot *u, void *user);
static void on_utp_read(vorn_core *core, utp_slot *u, const uint8_t *data, size_t length, void *user);
static void on_utp_writable(vorn_core *core, utp_slot *u, void *user);
static void on_utp_error(vorn_core *core, utp_slot *u, int error, void *user);
static void on_utp_eof(vorn_core *core, utp_slot *u, void *user);

static void adopt_stream(ice_upgrade_slot *s, utp_slot *u) {
  s->utp = u;
  utp_slot_set_callbacks(u, on_utp_connect, on_utp_read, on_utp_writable, on_utp_error, on_utp_eof, s);
}

static void on_agent_state(vorn_ice_agent *agent, int state, void *user) {
  ice_upgrade_slot *s = live_slot(agent, user);
  if (!s) return;
  if (state == VORN_ICE_FAILED) {
    /* The answering side checks from its answer on, the offering side only once that answer has
     * crossed the relay, which a slow relay makes take longer than checks last. Until the peer's
     * own checks come, the end of this side's is no failure: theirs revive the pairs. */
    if (s->initiator || agent->peer_checking) return fail(s, "no ICE path");
    if (!s->awaiting_peer_checks)
      core_log_line("ICE UPGRADE: slot %d's checks ended before the peer's began, waiting for them", s->index);
    s->awaiting_peer_checks = 1;
    return;
  }
  if (state != VORN_ICE_CONNECTED && state != VORN_ICE_COMPLETED) return;
  s->awaiting_peer_checks = 0;
  if (s->state < ICE_CONNECTED) {
    s->state = ICE_CONNECTED;
    s->swap_start_tick = agent->core->tick; /* the stream's wait starts */
  }
  if (s->utp || s->awaiting_utp_accept) return;
  if (!s->higher) {
    s->awaiting_utp_accept = 1;
    return;
  }
  utp_slot *u = utp_transport_connect(agent->core, s);
  if (!u) return fail(s, "no uTP socket");
  adopt_stream(s, u);
}

static void stream_open(vorn_core *core, ice_upgrade_slot *s);

static void on_agent_recv(vorn_ice_agent *agent, const uint8_t *data, size_t length, void *user) {
  ice_upgrade_slot *s = live_slot(agent, user);
  if (!s) return;
  vorn_core *core = agent->core;
  utp_slot *u = slot_utp(s);
  if (u) return utp_transport_input(core, u, data, length);
  /* The lower side takes the stream the higher side opens; its first datagram may come before this
   * side's agent reports the path. */
  if (s->higher || s->utp) return;
  u = utp_transport_input_ice(core, s, data, length);
  if (!u) return;
  s->awaiting_utp_accept = 0;
  adopt_stream(s, u);
  stream_open(core, s);
}

/* ---- the swap ---- */

static void stream_open(vorn_core *core, ice_upgrade_slot *s) {
  vorn_context *c = ref_connected(core, &s->relay);
  if (!c) return fail(s, "relayed connection gone before the stream opened");
  ice_upgrade_token(c, s->token);
  ref_set(&s->swap, c);
  s->swap_start_tick = core->tick;
  s->stream_opened = 1;
  if (!s->higher) {
    s->swap_state = ICE_SWAP_NONE;
    s->swap_request_count = 0;
    return;
  }
  uint8_t request[ICE_SWAP_REQUEST_LEN] = {'V', '.', 0x14};
  memcpy(request + 3, s->token, ICE_TOKEN_LEN);
  long n = utp_slot_write(slot_utp(s), request, sizeof request);
  if (n < (long)sizeof request) return fail(s, "swap request not written");
  s->swap_state = ICE_SWAP_SENT_UPGRADE;
}

static void on_utp_connect(vorn_core *core, utp_slot *, void *user) {
  ice_upgrade_slot *s = (ice_upgrade_slot *)user;
  if (s->active && s->state != ICE_FAILED && s->state != ICE_CLOSED) stream_open(core, s);
}

static void log_pair(const char *what, const ice_upgrade_slot *s) {
  core_log_line("ICE UPGRADE: %s relay→uTP (luid=%02x%02x ruid=%02x%02x)", what, s->luid[0], s->luid[1], s->ruid[0],
                s->ruid[1]);
}

/* Both halves moved: the relay session has nothing left to carry and is let go. */
static void maybe_ready(vorn_core *core, ice_upgrade_slot *s) {
  if (!s->outgoing_swapped || !s->incoming_swapped) return;
  s->state = ICE_READY;
  s->swap_state = ICE_SWAP_COMPLETE;
  ref_set(&s->swap, nullptr);
  vorn_context *c = ref_get(core, &s->moved);
  utp_slot *u = slot_utp(s);
  if (c && u) connection_move_to_utp(core, c, u);
}

static void outgoing_swap(vorn_core *core, ice_upgrade_slot *s, vorn_context *c) {
  log_pair("outgoing-swap", s);
  c->via_relay = 0;
  c->upgraded_utp = slot_utp(s);
  c->send = write_to_utp;
  s->outgoing_swapped = 1;
  maybe_ready(core, s);
}

static void incoming_swap(vorn_core *core, ice_upgrade_slot *s, vorn_context *c) {
  log_pair("incoming-swap", s);
  ref_set(&s->moved, c);
  s->incoming_swapped = 1;
  maybe_ready(core, s);
}

/* The outgoing half in order: earlier relay output drains, the last frame follows it, and only
 * once that has drained too do frames go to the stream. Runs on every pass until done. */
static void outgoing_progress(vorn_core *core, ice_upgrade_slot *s) {
  if (!s->last_owed && !s->last_sent) return;
  if (s->outgoing_swapped) return;
  vorn_context *c = ref_connected(core, &s->swap);
  if (!c) {
    s->swap_state = ICE_SWAP_NONE;
    s->last_owed = s->last_sent = 0;
    return;
  }
  if (!relay_path_idle(c)) {
    if (s->last_owed && !s->last_waited) {
      s->last_waited = 1;
      core_log_line("ICE UPGRADE: last frame waits for %u bytes pending on the relay path",
                    c->pending.length - c->pending.offset);
    }
    return;
  }
  if (s->last_owed) {
    uint8_t frame[ICE_LAST_FRAME_LEN];
    if (ice_upgrade_last_frame(c, frame) != 0) return fail(s, "last frame not sealed");
    int rc = connection_send_raw(c, frame, sizeof frame);
    if (rc == SEND_BUSY) return;
    if (rc != SEND_OK && rc != SEND_PARTIAL) {
      ref_set(&s->swap, nullptr);
      return fail(s, "last frame not sent");
    }
    frame_nonce_increment(c->send_iv);
    s->last_owed = 0;
    s->last_sent = 1;
    if (rc == SEND_PARTIAL) return;
  }
  if (!slot_utp(s)) return fail(s, "stream gone before the swap");
  outgoing_swap(core, s, c);
}

static vorn_context *swap_candidate(vorn_core *core, const ice_upgrade_slot *s, const uint8_t *token) {
  for (int i = 0; core->pool && i < VORN_POOL_SIZE; i++) {
    vorn_context *c = &core->pool[i];
    if (c->state != CTX_CONNECTED || !c->via_relay || !pair_is(s, c->luid, c->ruid)) continue;
    uint8_t mine[ICE_TOKEN_LEN];
    ice_upgrade_token(c, mine);
    if (memcmp(mine, token, ICE_TOKEN_LEN) == 0) return c;
  }
  return nullptr;
}

/* The swap request of the higher side; false when it failed the slot. */
static bool take_swap_request(vorn_core *core, ice_upgrade_slot *s, const uint8_t **data, size_t *length) {
  size_t take = ICE_SWAP_REQUEST_LEN - (size_t)s->swap_request_count;
  if (take > *length) take = *length;
  memcpy(s->swap_request + s->swap_request_count, *data, take);
  s->swap_request_count += (int)take;
  *data += take;
  *length -= take;
  if (s->swap_request_count < ICE_SWAP_REQUEST_LEN) return true;
  if (s->swap_request[0] != 'V' || s->swap_request[1] != '.' || s->swap_request[2] != 0x14)
    return fail(s, "not a swap request"), false;
  vorn_context *c = swap_candidate(core, s, s->swap_request + 3);
  if (!c) return fail(s, "swap request matches no relayed connection"), false;
  ref_set(&s->swap, c);
  s->swap_start_tick = core->tick;
  s->swap_state = ICE_SWAP_SENT_LAST;
  s->last_owed = 1;
  outgoing_progress(core, s);
  return s->state != ICE_FAILED;
}

static int pre_swap_append(ice_upgrade_slot *s, const uint8_t *data, size_t length) {
  if (length == 0) return 0;
  size_t need = s->pre_swap_length + length;
  if (need > ICE_PRE_SWAP_MAX) {
    core_log_line("ICE UPGRADE: pre-swap uTP data over %u bytes, giving up", ICE_PRE_SWAP_MAX);
    return -1;
  }
  if (need > s->pre_swap_capacity) {
    size_t capacity = s->pre_swap_capacity ? s->pre_swap_capacity : 4096;
    while (capacity < need) capacity *= 2;
    if (capacity > ICE_PRE_SWAP_MAX) capacity = ICE_PRE_SWAP_MAX;
    uint8_t *grown = (uint8_t *)core_realloc(s->pre_swap, capacity);
    if (!grown) {
      core_log_line("ICE UPGRADE: out of memory buffering pre-swap uTP data");
      return -1;
    }
    s->pre_swap = grown;
    s->pre_swap_capacity = capacity;
  }
  memcpy(s->pre_swap + s->pre_swap_length, data, length);
  s->pre_swap_length += length;
  utp_slot_set_held(slot_utp(s), s->pre_swap_length);
  return 0;
}

/* Held uTP bytes go to the moved connection in pieces its ring can take, the receive machine
 * running between them. */
static void feed_moved(vorn_core *core, ice_upgrade_slot *s) {
  size_t done = 0;
  for (;;) {
    vorn_context *c = ref_get(core, &s->moved);
    if (!c || c->state != CTX_CONNECTED || done == s->pre_swap_length) break;
    long space = connection_input_free(core, c);
    if (space <= 0) break;
    size_t n = s->pre_swap_length - done;
    if ((size_t)space < n) n = (size_t)space;
    connection_feed_input(core, c, s->pre_swap + done, (long)n);
    done += n;
    if (ref_connected(core, &s->moved) != c) break;
    connection_process_input(core, c);
  }
  if (!s->active || done == 0) return;
  memmove(s->pre_swap, s->pre_swap + done, s->pre_swap_length - done);
  s->pre_swap_length -= done;
  utp_slot_set_held(slot_utp(s), s->pre_swap_length);
}

static void on_utp_read(vorn_core *core, utp_slot *, const uint8_t *data, size_t length, void *user) {
  ice_upgrade_stream_input(core, (ice_upgrade_slot *)user, data, length);
}

void ice_upgrade_stream_input(vorn_core *core, ice_upgrade_slot *s, const uint8_t *data, size_t length) {
  if (!s->active || s->state == ICE_FAILED || s->state == ICE_CLOSED) return;
  if (!s->incoming_swapped && s->swap_state == ICE_SWAP_NONE && !s->higher &&
      !take_swap_request(core, s, &data, &length))
    return;
  if (pre_swap_append(s, data, length) != 0) return fail(s, "pre-swap data");
  if (s->incoming_swapped) feed_moved(core, s);
}

/* The connection whose frames leave through this stream, if any. */
static vorn_context *stream_sender(vorn_core *core, ice_upgrade_slot *s, utp_slot *u) {
  vorn_context *c = ref_get(core, &s->moved);
  if (c && c->upgraded_utp == u) return c;
  c = ref_get(core, &s->swap);
  return c && c->upgraded_utp == u ? c : nullptr;
}

static void on_utp_writable(vorn_core *core, utp_slot *u, void *user) {
  ice_upgrade_slot *s = (ice_upgrade_slot *)user;
  if (!s->active) return;
  vorn_context *c = stream_sender(core, s, u);
  if (c && c->send == write_to_utp && (c->pending.bytes || c->write_blocked)) connection_flush_pending(core, c);
}

static const char *utp_error_name(int error) {
  static const char *const names[] = {"ECONNREFUSED", "ECONNRESET", "ETIMEDOUT"};
  return error >= 0 && error < 3 ? names[error] : "UNKNOWN";
}

/* A stream that fails (a reset, or no answer) takes its links' path with it: they end as dead paths,
 * and so does a link whose swap was under way, when the slot is released. A stream the peer ended
 * (it closed the link, or gave the attempt up keeping nothing) ends its links as the peer did, and
 * a link still on the relay stays there. */
static void stream_ended(vorn_core *core, ice_upgrade_slot *s, utp_slot *u, int state, bool failed) {
  if (!s->active) return;
  s->utp = nullptr;
  if (!failed) ref_set(&s->swap, nullptr);
  close_stream_users(core, s, u, failed);
  ref_set(&s->moved, nullptr);
  if (s->state != ICE_FAILED && s->state != ICE_CLOSED) s->state = state;
  s->pending_close = 1;
}

static void on_utp_error(vorn_core *core, utp_slot *u, int error, void *user) {
  ice_upgrade_slot *s = (ice_upgrade_slot *)user;
  core_log_line("ICE uTP: ERROR callback, error=%d (%s) luid=%02x%02x ruid=%02x%02x", error, utp_error_name(error),
                s->luid[0], s->luid[1], s->ruid[0], s->ruid[1]);
  stream_ended(core, s, u, ICE_FAILED, true);
}

static void on_utp_eof(vorn_core *core, utp_slot *u, void *user) {
  ice_upgrade_slot *s = (ice_upgrade_slot *)user;
  core_log_line("ICE uTP: CLOSE callback luid=%02x%02x ruid=%02x%02x", s->luid[0], s->luid[1], s->ruid[0], s->ruid[1]);
  stream_ended(core, s, u, ICE_CLOSED, false);
}

/* ---- a direct path that dies ---- */

static ice_return *return_of(ice_upgrade_state *st, const uint8_t *luid, const uint8_t *ruid, const uint8_t *rhid) {
  for (ice_return &r : st->returns)
    if (r.used && memcmp(r.luid, luid, VORN_ID_LEN) == 0 && memcmp(r.ruid, ruid, VORN_ID_LEN) == 0 &&
        memcmp(r.rhid, rhid, VORN_ID_LEN) == 0)
      return &r;
  return nullptr;
}

bool ice_upgrade_link_returning(vorn_core *core, const uint8_t *luid, const uint8_t *ruid, const uint8_t *rhid) {
  ice_upgrade_state *st = state_of(core);
  ice_return *r = st ? return_of(st, luid, ruid, rhid) : nullptr;
  if (r && (int32_t)(core->tick - r->until) > 0) r->used = 0;
  return r && r->used;
}

void ice_upgrade_wait_over(vorn_core *core, const uint8_t *luid, const uint8_t *ruid, const uint8_t *rhid) {
  ice_upgrade_state *st = state_of(core);
  if (!st) return;
  if (!luid) {
    for (ice_return &r : st->returns) r.used = 0;
    return;
  }
  ice_return *r = return_of(st, luid, ruid, rhid);
  if (r) r->used = 0;
}

void ice_upgrade_path_died(vorn_core *core, vorn_context *c) {
  ice_upgrade_state *st = state_of(core);
  c->path_lost = 1;
  ice_return *r = st ? return_of(st, c->luid, c->ruid, c->rhid) : nullptr;
  for (int i = 0; st && !r && i < VORN_POOL_SIZE; i++)
    if (!st->returns[i].used || (int32_t)(core->tick - st->returns[i].until) > 0) r = &st->returns[i];
  if (r) {
    r->used = 1;
    memcpy(r->luid, c->luid, VORN_ID_LEN);
    memcpy(r->ruid, c->ruid, VORN_ID_LEN);
    memcpy(r->rhid, c->rhid, VORN_ID_LEN);
    r->until = core->tick + ICE_RETURN_WAIT;
    r->dial = c->outgoing;
  }
  link_resume_save(core, c, core->tick + ICE_RETURN_WAIT);
  connection_close(core, c);
  /* At once, not on the next pass: the link is made again through the relay while both sides wait. */
  if (r && r->dial) {
    r->next_dial = core->tick + 1;
    connect_identity_to_contact(core, r->luid, r->ruid, r->rhid);
  }
}

/* Every attempt of a link being made again that ends is followed by the next, a second later, while
 * the record lasts: the peer may be back any moment (a core restarted, a blackout over). */
static void redial_returns(vorn_core *core, ice_upgrade_state *st) {
  for (ice_return &r : st->returns) {
    if (!r.used || !r.dial || (int32_t)(core->tick - r.next_dial) < 0) continue;
    if ((int32_t)(core->tick - r.until) > 0) {
      r.used = 0;
      continue;
    }
    r.next_dial = core->tick + 1;
    connect_identity_to_contact(core, r.luid, r.ruid, r.rhid);
  }
}

/* The moved connection's direct path left what it sent unanswered for ICE_PATH_SILENT seconds. The
 * connection cannot take its frames elsewhere, so it ends, keeping what it held for the next link
 * (its apps are told the peer went), and the side that dialled it dials again at once, through the
 * relay when that is the way there; meanwhile both sides' sends wait for the new link. */
static void path_dead(vorn_core *core, ice_upgrade_slot *s) {
  core_log_line("ICE UPGRADE: slot %d's direct path unanswered for %d s, the link is made again", s->index,
                ICE_PATH_SILENT);
  slot_release(core, s);
}

/* ---- entry points ---- */

int ice_upgrade_init(vorn_core *core) {
  if (core->ice_upgrade) return 0;
  ice_upgrade_state *st = (ice_upgrade_state *)core_malloc(sizeof *st);
  if (!st) {
    core_log_line("ICE UPGRADE: cannot allocate the slots");
    return -1;
  }
  memset(st, 0, sizeof *st);
  for (int i = 0; i < ICE_UPGRADE_SLOTS; i++) st->slots[i].index = i;
  core->ice_upgrade = st;
  return 0;
}

ice_upgrade_slot *ice_upgrade_slots(vorn_core *core) {
  ice_upgrade_state *st = state_of(core);
  return st ? st->slots : nullptr;
}

void ice_upgrade_free(vorn_core *core) {
  ice_upgrade_state *st = state_of(core);
  if (!st) return;
  for (ice_upgrade_slot &s : st->slots)
    if (s.active) slot_clear(core, &s, false);
  core->ice_upgrade = nullptr;
  core_free(st);
}

int ice_slot_send(vorn_core *, ice_upgrade_slot *slot, const uint8_t *data, size_t length) {
  if (!slot || !slot->active || !slot->agent) return -1;
  return vorn_ice_send(slot->agent, data, length);
}

int ice_upgrade_start(vorn_core *core, vorn_context *c) {
  if (!core->ice || !state_of(core)) return -1;
  if (ice_slot_find(core, c->luid, c->ruid)) return 0;
  ice_upgrade_slot *s = free_slot(core);
  if (!s) return -1;
  slot_fill(core, s, c, 1);
  if (start_agent(core, s, nullptr) != 0) {
    slot_release(core, s);
    return -1;
  }
  return 0;
}

static void retry_fire(vorn_core *core, void *data) {
  ice_retry *r = (ice_retry *)data;
  r->used = 0;
  vorn_context *c = ref_connected(core, &r->relay);
  if (!c || !c->via_relay || memcmp(c->luid, r->luid, VORN_ID_LEN) != 0 || memcmp(c->ruid, r->ruid, VORN_ID_LEN) != 0)
    return;
  if (ice_slot_find(core, r->luid, r->ruid)) return;
  for (int i = 0; i < VORN_POOL_SIZE; i++) {
    vorn_context *o = &core->pool[i];
    if (o->state == CTX_CONNECTED && !o->via_relay && memcmp(o->luid, r->luid, VORN_ID_LEN) == 0 &&
        memcmp(o->ruid, r->ruid, VORN_ID_LEN) == 0)
      return;
  }
  if (ice_upgrade_start(core, c) != 0) return;
  ice_upgrade_slot *s = ice_slot_find(core, r->luid, r->ruid);
  if (s) s->retry_count = r->count + 1;
}

void ice_upgrade_last_frame_received(vorn_core *core, vorn_context *c) {
  ice_upgrade_state *st = state_of(core);
  for (int i = 0; st && i < ICE_UPGRADE_SLOTS; i++) {
    ice_upgrade_slot *s = &st->slots[i];
    if (!s->active || ref_get(core, &s->swap) != c) continue;
    if (s->swap_state == ICE_SWAP_SENT_UPGRADE) {
      s->swap_state = ICE_SWAP_SENT_LAST;
      s->last_owed = 1;
      outgoing_progress(core, s);
      if (s->state == ICE_FAILED) return;
    } else if (s->swap_state != ICE_SWAP_SENT_LAST) {
      continue;
    }
    if (!s->incoming_swapped) incoming_swap(core, s, c);
    return;
  }
  core_log_line("ICE UPGRADE: last frame on connection %u, which no upgrade is moving", c->id);
}

void ice_upgrade_connection_gone(vorn_core *core, vorn_context *c) {
  ice_upgrade_state *st = state_of(core);
  for (int i = 0; st && i < ICE_UPGRADE_SLOTS; i++) {
    ice_upgrade_slot *s = &st->slots[i];
    if (!s->active) continue;
    if (ref_get(core, &s->relay) == c) {
      ref_set(&s->relay, nullptr);
      if (s->state == ICE_IDLE || s->state == ICE_GATHERING || s->state == ICE_POLLING_ANSWER ||
          s->awaiting_peer_checks)
        fail(s, "relayed connection closed");
    }
    /* The link it was moving is gone: nothing is left to move, and the pair's next link moves anew. */
    if (ref_get(core, &s->swap) == c || ref_get(core, &s->moved) == c) {
      ref_set(&s->swap, nullptr);
      ref_set(&s->moved, nullptr);
      if (c->path_lost) s->link_kept = 1;
      s->pending_close = 1;
    }
  }
}

static bool other_link_up(vorn_core *core, const vorn_context *c) {
  for (int i = 0; core->pool && i < VORN_POOL_SIZE; i++) {
    const vorn_context *o = &core->pool[i];
    if (o != c && o->state == CTX_CONNECTED && memcmp(o->luid, c->luid, VORN_ID_LEN) == 0 &&
        memcmp(o->ruid, c->ruid, VORN_ID_LEN) == 0 && memcmp(o->rhid, c->rhid, VORN_ID_LEN) == 0)
      return true;
  }
  return false;
}

int ice_upgrade_relay_path_ended(vorn_core *core, vorn_context *c) {
  if (c->transport_kind != TRANSPORT_TCP) return 0;
  ice_upgrade_state *st = state_of(core);
  for (int i = 0; st && i < ICE_UPGRADE_SLOTS; i++) {
    ice_upgrade_slot *s = &st->slots[i];
    if (!s->active) continue;
    bool moved = s->incoming_swapped && ref_get(core, &s->moved) == c;
    if (!moved && !(swap_under_way(s) && ref_get(core, &s->swap) == c)) continue;
    /* The peer ends the session once it has this side's last frame: the swap may only be waiting
     * for this pass's turn. */
    if (moved) outgoing_progress(core, s);
    if (c->transport_kind == TRANSPORT_UTP) return 1;
    if (c->closed_on_purpose) return 0;
    /* The relay went before both last frames crossed it: what either side sent on the relay or the
     * stream may never have been taken in. */
    core_log_line("ICE UPGRADE: connection %u lost its relay during the move (slot %d)", c->id, s->index);
    ice_upgrade_path_died(core, c);
    return 1;
  }
  /* Outside a move the same holds: a relay ends the session when either side goes, the side whose
   * pings went unanswered among them, so an end the peer did not announce is a dead path. A
   * duplicate the peer let go leaves the pair's other link up. */
  if (c->state != CTX_CONNECTED || !c->via_relay || !c->resume.supported || c->closed_on_purpose ||
      other_link_up(core, c))
    return 0;
  core_log_line("Connection %u: its relay session ended unannounced, the path is dead", c->id);
  ice_upgrade_path_died(core, c);
  return 1;
}

void ice_upgrade_fail_pending_answers(vorn_core *core) {
  ice_upgrade_state *st = state_of(core);
  for (int i = 0; st && i < ICE_UPGRADE_SLOTS; i++) {
    ice_upgrade_slot *s = &st->slots[i];
    if (!s->active || !s->offer_request) continue;
    rpc_server_request *req = s->offer_request;
    forget_offer(s);
    rpc_server_delete_request(req);
    fail(s, "relay failed before the answer");
  }
}

static void offer_request_ended(rpc_server_request *req) {
  ice_upgrade_state *st = state_of((vorn_core *)req->server->context);
  for (int i = 0; st && i < ICE_UPGRADE_SLOTS; i++) {
    ice_upgrade_slot *s = &st->slots[i];
    if (!s->active || s->offer_request != req) continue;
    s->offer_request = nullptr;
    fail(s, "offer request ended before the answer");
  }
}

/* A swap waits for the old path to drain: frames the peer sent on it before its last frame, and
 * this side's own output before its last frame. While either still moves, the swap is not stuck,
 * however slow the relay; giving up would cost what both sides hold. */
static uint32_t swap_progress_tick(vorn_core *core, const ice_upgrade_slot *s) {
  uint32_t tick = s->swap_start_tick;
  const vorn_context *c = ref_connected(core, &s->swap);
  if (!c) return tick;
  if ((int32_t)(c->last_input_tick - tick) > 0) tick = c->last_input_tick;
  if ((int32_t)(c->last_drain_tick - tick) > 0) tick = c->last_drain_tick;
  return tick;
}

bool ice_upgrade_holds_output(vorn_core *core, const vorn_context *c) {
  ice_upgrade_state *st = state_of(core);
  for (int i = 0; st && i < ICE_UPGRADE_SLOTS; i++) {
    ice_upgrade_slot *s = &st->slots[i];
    if (s->active && s->last_owed && ref_get(core, &s->swap) == c) return true;
  }
  return false;
}

void ice_upgrade_periodic(vorn_core *core) {
  ice_upgrade_state *st = state_of(core);
  if (!st) return;
  redial_returns(core, st);
  uint32_t now = core->tick;
  for (ice_upgrade_slot &slot : st->slots) {
    ice_upgrade_slot *s = &slot;
    if (!s->active) continue;
    /* A stream that failed or closed is a failed attempt like any other. */
    if (s->pending_close) {
      release_with_retry(core, s);
      continue;
    }
    if (s->state != ICE_READY && now - s->start_tick > ICE_SLOT_TIMEOUT) {
      core_log_line("ICE UPGRADE: slot %d not ready after %d s", s->index, ICE_SLOT_TIMEOUT);
      release_with_retry(core, s);
      continue;
    }
    if (swap_under_way(s) && now - swap_progress_tick(core, s) > ICE_SWAP_TIMEOUT) {
      core_log_line("ICE UPGRADE: slot %d swap not done after %d s", s->index, ICE_SWAP_TIMEOUT);
      s->state = ICE_FAILED;
      release_with_retry(core, s);
      continue;
    }
    if (s->state == ICE_CONNECTED && s->swap_state == ICE_SWAP_NONE && now - s->swap_start_tick > ICE_STREAM_WAIT) {
      fail(s, "no stream on the path");
      release_with_retry(core, s);
      continue;
    }
    if (s->state == ICE_GATHERING && now - s->start_tick > ICE_GATHER_TIMEOUT) {
      core_log_line("ICE UPGRADE: slot %d still gathering after %d s", s->index, ICE_GATHER_TIMEOUT);
      release_with_retry(core, s);
      continue;
    }
    if (s->state == ICE_FAILED || s->state == ICE_CLOSED) {
      release_with_retry(core, s);
      continue;
    }
    if (s->state == ICE_READY && utp_slot_unanswered_ms(slot_utp(s)) > ICE_PATH_SILENT * 1000u) {
      path_dead(core, s);
      continue;
    }
    send_description(core, s);
    outgoing_progress(core, s);
    if (s->incoming_swapped && s->pre_swap_length > 0) feed_moved(core, s);
  }
}

/* ---- the core-to-core op ---- */

int ice_offer_op_handler(rpc_server_request *req, const uint8_t *, size_t) {
  vorn_core *core = (vorn_core *)req->server->context;
  vorn_context *c = req->connection;
  if (!core->ice || !state_of(core) || !c) return vorn_rpc_server_error(req, RPC_ERR_INTERNAL, "ICE not available");
  /* An offer on the very link a slot was moving: the peer still runs it over the relay, and so does
   * this side, so releasing that slot does not end it. */
  ice_upgrade_state *st = state_of(core);
  for (ice_upgrade_slot &x : st->slots)
    if (x.active && ref_get(core, &x.swap) == c) ref_set(&x.swap, nullptr);
  ice_upgrade_slot *s = ice_slot_find(core, c->luid, c->ruid);
  if (s) {
    if (s->moved.context && s->state == ICE_READY) return vorn_rpc_server_error(req, 409, "ICE already connected");
    /* Only an offer of this side's own crosses the peer's; a slot answering an earlier offer
     * belongs to an attempt the peer let go before offering again. */
    if (s->initiator && higher_side(core, c->luid, c->ruid, c))
      return vorn_rpc_server_error(req, 409, "ICE already in progress");
    slot_release(core, s);
  }
  cbor_value v;
  char *sdp = (char *)core_malloc(VORN_ICE_SDP_SIZE);
  if (!sdp) return vorn_rpc_server_error(req, RPC_ERR_INTERNAL, "Failed to start ICE");
  if (op_arg(req, 0, &v) != 0 || op_arg_text(&v, sdp, VORN_ICE_SDP_SIZE - 1, nullptr) != OP_ARG_OK) {
    core_free(sdp);
    return vorn_rpc_server_error(req, RPC_ERR_BAD_REQUEST, "Missing offer SDP");
  }
  s = free_slot(core);
  int rc = -1;
  if (s) {
    slot_fill(core, s, c, 0);
    s->offer_request = req;
    req->on_end = offer_request_ended;
    rc = start_agent(core, s, sdp);
  }
  core_free(sdp);
  if (rc == 0) return 0; /* answered when gathering is done */
  if (s) {
    forget_offer(s);
    slot_release(core, s);
  }
  return vorn_rpc_server_error(req, RPC_ERR_INTERNAL, "Failed to start ICE");
}

/* ---- "ice.list" ---- */

static void list_slot(vorn_core *core, cbor_writer *w, const ice_upgrade_slot *s) {
  uint32_t now = core->tick;
  cbor_writer_open_map_item(w);
  cbor_writer_put_int(w, "slot", s->index);
  cbor_writer_put_string(w, "state", s->state >= 0 && s->state <= ICE_CLOSED ? state_names[s->state] : "UNKNOWN");
  cbor_writer_put_string(w, "upgradeState",
                         s->swap_state >= 0 && s->swap_state <= ICE_SWAP_COMPLETE ? swap_names[s->swap_state] : "unknown");
  cbor_writer_put_bytes(w, "luid", s->luid, VORN_ID_LEN);
  cbor_writer_put_bytes(w, "ruid", s->ruid, VORN_ID_LEN);
  cbor_writer_put_bool(w, "initiator", s->initiator);
  cbor_writer_put_bool(w, "outgoingSwapped", s->outgoing_swapped);
  cbor_writer_put_bool(w, "incomingSwapped", s->incoming_swapped);
  cbor_writer_put_bool(w, "hasUtpSocket", s->utp != nullptr);
  cbor_writer_put_bool(w, "hasRelayConn", s->relay.context != nullptr);
  cbor_writer_put_bool(w, "awaitingUtpAccept", s->awaiting_utp_accept);
  cbor_writer_put_bool(w, "pendingClose", s->pending_close);
  cbor_writer_put_int(w, "retryCount", s->retry_count);
  cbor_writer_put_int(w, "age", (int32_t)(now - s->start_tick));
  cbor_writer_put_int(w, "upgradeAge", s->stream_opened ? (int32_t)(now - s->swap_start_tick) : -1);
  cbor_writer_put_int(w, "pendingUtpBytes", (int32_t)s->pre_swap_length);
  cbor_writer_close(w);
}

int ice_list_op_handler(rpc_server_request *req, const uint8_t *, size_t) {
  if (!ops_require_admin(req)) return 0;
  vorn_core *core = (vorn_core *)req->server->context;
  ice_upgrade_state *st = state_of(core);
  uint8_t *buf = (uint8_t *)core_malloc(ICE_LIST_BUFFER);
  if (!buf) return vorn_rpc_server_error(req, RPC_ERR_WRITE_FAILED, "Failed writing response.");
  cbor_writer w;
  cbor_writer_init_empty(&w, buf, ICE_LIST_BUFFER);
  cbor_writer_root_array(&w);
  for (int i = 0; st && i < ICE_UPGRADE_SLOTS; i++)
    if (st->slots[i].active) list_slot(core, &w, &st->slots[i]);
  cbor_writer_close_array(&w);
  size_t n = cbor_writer_finish(&w);
  int rc = n == 0 ? vorn_rpc_server_error(req, RPC_ERR_WRITE_FAILED, "Failed writing response.")
                  : rpc_server_send_ack(req, buf, n);
  core_free(buf);
  return rc;
}
