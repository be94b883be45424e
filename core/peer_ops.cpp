/* Pins and "peer.send": an app keeps a contact's host connected, and sends payloads to a service on
 * another host through its connection or straight to an app on this host. */
#include "core/peer_ops.h"

#include <string.h>

#include "core/app_transport.h"
#include "core/apps.h"
#include "core/cbor.h"
#include "core/connection.h"
#include "core/connection_manager.h"
#include "core/handshake.h"
#include "core/hooks.h"
#include "core/ice.h"
#include "core/identity.h"
#include "core/op_args.h"
#include "core/services.h"

#define PIN_ITEM_BYTES 192
#define PIN_LIST_BASE 64
/* Room for an item's bytes around the payload it carries: ids, a protocol name and the map keys. */
#define SPLIT_HEAD_MAX 256
#define SPLIT_TAIL_MAX 16
#define PEER_PROTOCOL_MAX 10

static vorn_core *core_of(rpc_server_request *req) { return (vorn_core *)req->server->context; }

static int granted(rpc_server_request *req, const uint8_t *uid) {
  const service_entry *s = (const service_entry *)req->context;
  if (!s) return 0;
  return s->admin || app_db_has_identity(core_of(req), s->vsid, uid);
}

static int ack_true(rpc_server_request *req) {
  static const uint8_t yes[1] = {0xf5};
  return rpc_server_send_ack(req, yes, sizeof yes);
}

/* ---- pins ---- */

struct id_arg_texts {
  const char *kind, *length;
};

static const id_arg_texts pin_id_texts[3] = {
    {"Argument 0 must be luid Buffer(32)", "luid must be 32 bytes"},
    {"Argument 1 must be ruid Buffer(32)", "ruid must be 32 bytes"},
    {"Argument 2 must be rhid Buffer(32)", "rhid must be 32 bytes"},
};

/* Argument `index` as a 32-byte id; answers 400 itself and returns -1 when it is not. */
static int pin_id(rpc_server_request *req, int index, uint8_t *out) {
  int rc = op_arg_id(req, index, out);
  if (rc == OP_ARG_OK) return 0;
  const id_arg_texts &t = pin_id_texts[index];
  vorn_rpc_server_error(req, RPC_ERR_BAD_REQUEST, rc == OP_ARG_WRONG_KIND ? t.kind : t.length);
  return -1;
}

/* The triple of "peer.pin" and "peer.unpin", the luid granted and, for a pin, ruid a contact. */
static int pin_triple(rpc_server_request *req, uint8_t *luid, uint8_t *ruid, uint8_t *rhid, int contact_check) {
  if (pin_id(req, 0, luid) != 0) return -1;
  if (!granted(req, luid)) {
    vorn_rpc_server_error(req, RPC_ERR_FORBIDDEN, "Identity not granted");
    return -1;
  }
  if (pin_id(req, 1, ruid) != 0) return -1;
  if (contact_check && memcmp(luid, ruid, VORN_ID_LEN) != 0 && !contact_exists(core_of(req), luid, ruid)) {
    vorn_rpc_server_error(req, RPC_ERR_BAD_REQUEST, "ruid must be a contact of luid or same identity");
    return -1;
  }
  return pin_id(req, 2, rhid);
}

int peer_pin_op(rpc_server_request *req, const uint8_t *, size_t) {
  vorn_core *core = core_of(req);
  const service_entry *s = (const service_entry *)req->context;
  uint8_t luid[VORN_ID_LEN], ruid[VORN_ID_LEN], rhid[VORN_ID_LEN];
  if (pin_triple(req, luid, ruid, rhid, 1) != 0) return 0;
  cbor_value v;
  char policy_text[8];
  if (op_arg(req, 3, &v) != 0 || cbor_reader_type(&v) != VORN_CBOR_TYPE_TEXT)
    return vorn_rpc_server_error(req, RPC_ERR_BAD_REQUEST, "Argument 3 must be policy string");
  if (op_arg_text(&v, policy_text, sizeof policy_text - 1, nullptr) != OP_ARG_OK) policy_text[0] = 0;
  uint8_t policy;
  if (strcmp(policy_text, "always") == 0)
    policy = APP_PIN_ALWAYS;
  else if (strcmp(policy_text, "eager") == 0)
    policy = APP_PIN_EAGER;
  else
    return vorn_rpc_server_error(req, RPC_ERR_BAD_REQUEST, "Policy must be 'always' or 'eager'");
  int64_t priority = 0;
  if (op_arg(req, 4, &v) != 0 || op_arg_int64(&v, &priority) != 0) priority = 0;
  priority = priority < 0 ? 0 : priority > 255 ? 255 : priority;
  if (app_pin_peer(core, s->vsid, luid, ruid, rhid, policy, (uint8_t)priority) != 0)
    return vorn_rpc_server_error(req, RPC_ERR_INTERNAL, "Failed to add pin");
  connection_maintenance(core);
  return ack_true(req);
}

int peer_unpin_op(rpc_server_request *req, const uint8_t *, size_t) {
  const service_entry *s = (const service_entry *)req->context;
  uint8_t luid[VORN_ID_LEN], ruid[VORN_ID_LEN], rhid[VORN_ID_LEN];
  if (pin_triple(req, luid, ruid, rhid, 0) != 0) return 0;
  int rc = app_unpin_peer(core_of(req), s->vsid, luid, ruid, rhid);
  if (rc == -1) return vorn_rpc_server_error(req, RPC_ERR_NOT_FOUND, "Pin not found");
  if (rc != 0) return vorn_rpc_server_error(req, RPC_ERR_INTERNAL, "Failed to remove pin");
  return ack_true(req);
}

int peer_pins_op(rpc_server_request *req, const uint8_t *, size_t) {
  const service_entry *s = (const service_entry *)req->context;
  const app_pin *pins = s ? app_pins(core_of(req), s->vsid) : nullptr;
  size_t count = 0;
  for (const app_pin *p = pins; p; p = p->next) count++;
  size_t size = PIN_ITEM_BYTES * count + PIN_LIST_BASE;
  uint8_t *buf = (uint8_t *)core_malloc(size);
  if (!buf) return vorn_rpc_server_error(req, RPC_ERR_INTERNAL, "Memory allocation failed");
  cbor_writer w;
  cbor_writer_init_empty(&w, buf, size);
  cbor_writer_root_array(&w);
  for (const app_pin *p = pins; p; p = p->next) {
    cbor_writer_open_map_item(&w);
    cbor_writer_put_bytes(&w, "luid", p->luid, VORN_ID_LEN);
    cbor_writer_put_bytes(&w, "ruid", p->ruid, VORN_ID_LEN);
    cbor_writer_put_bytes(&w, "rhid", p->rhid, VORN_ID_LEN);
    cbor_writer_put_string(&w, "policy", p->policy == APP_PIN_ALWAYS ? "always" : "eager");
    cbor_writer_put_int(&w, "priority", p->priority);
    cbor_writer_close(&w);
  }
  size_t n = cbor_writer_finish(&w);
  int rc = n ? rpc_server_send_ack(req, buf, n)
             : vorn_rpc_server_error(req, RPC_ERR_WRITE_FAILED, "Failed writing response.");
  core_free(buf);
  return rc;
}

/* ---- peer.send ---- */

static int send_error(rpc_server_request *req, int32_t code, const char *message) {
  return vorn_rpc_server_error(req, code, message);
}

/* One 32-byte field of the peer map, with its two texts. */
static int peer_field(rpc_server_request *req, const cbor_value *peer, const char *key, uint8_t *out,
                      const char *not_bytes, const char *bad_length) {
  cbor_value v;
  if (cbor_reader_map_get(peer, key, &v) != 0 || cbor_reader_type(&v) != VORN_CBOR_TYPE_BYTES) {
    send_error(req, PEER_SEND_BAD_ARG, not_bytes);
    return -1;
  }
  uint8_t scratch[VORN_ID_LEN];
  const uint8_t *p = nullptr;
  size_t n = 0;
  if (op_arg_bytes(&v, VORN_ID_LEN, VORN_ID_LEN, scratch, &p, &n) != OP_ARG_OK) {
    send_error(req, PEER_SEND_BAD_ARG, bad_length);
    return -1;
  }
  memcpy(out, p, VORN_ID_LEN);
  return 0;
}

/* An item written around one byte string whose content stays where it lies: the item's bytes up to
 * and with that string's head, and those after its content. */
typedef struct split_item {
  uint8_t head[SPLIT_HEAD_MAX];
  size_t head_length;
  uint8_t tail[SPLIT_TAIL_MAX];
  size_t tail_length;
} split_item;

static size_t put_bytes_head(uint8_t *out, size_t length) {
  if (length < 24) {
    out[0] = (uint8_t)(0x40 | length);
    return 1;
  }
  if (length <= 0xff) {
    out[0] = 0x58;
    out[1] = (uint8_t)length;
    return 2;
  }
  if (length <= 0xffff) {
    out[0] = 0x59;
    out[1] = (uint8_t)(length >> 8);
    out[2] = (uint8_t)length;
    return 3;
  }
  out[0] = 0x5a;
  for (int i = 0; i < 4; i++) out[1 + i] = (uint8_t)(length >> (24 - 8 * i));
  return 5;
}

/* The item written so far holds an empty byte string (one byte, 0x40) at `mark`: split it there
 * around a string of `length` bytes. -1 when the writer failed or the pieces do not fit. */
static int split_finish(cbor_writer *w, size_t mark, size_t length, split_item *out) {
  size_t n = cbor_writer_finish(w);
  if (n == 0 || mark >= n || w->buffer[mark] != 0x40 || mark + 5 > SPLIT_HEAD_MAX || n - mark - 1 > SPLIT_TAIL_MAX)
    return -1;
  memcpy(out->head, w->buffer, mark);
  out->head_length = mark + put_bytes_head(out->head + mark, length);
  out->tail_length = n - mark - 1;
  memcpy(out->tail, w->buffer + mark + 1, out->tail_length);
  return 0;
}

static size_t split_length(const split_item *item, size_t length) { return item->head_length + length + item->tail_length; }

/* {"type": "frame", "peer": {luid, ruid, rhid, rsid, protocol}, "data": payload}, the frame an app
 * receives for a payload of `length` bytes. */
static int peer_frame_split(const peer_frame_from *from, size_t length, split_item *out) {
  uint8_t buf[SPLIT_HEAD_MAX + SPLIT_TAIL_MAX];
  cbor_writer w;
  cbor_writer_init(&w, buf, sizeof buf);
  cbor_writer_put_string(&w, "type", "frame");
  cbor_writer_open_map(&w, "peer");
  cbor_writer_put_bytes(&w, "luid", from->luid, VORN_ID_LEN);
  cbor_writer_put_bytes(&w, "ruid", from->ruid, VORN_ID_LEN);
  cbor_writer_put_bytes(&w, "rhid", from->rhid, VORN_ID_LEN);
  cbor_writer_put_bytes(&w, "rsid", from->rsid, VORN_ID_LEN);
  cbor_writer_put_string(&w, "protocol", from->protocol);
  cbor_writer_close(&w);
  cbor_writer_put_bytes(&w, "data", (const uint8_t *)"", 0);
  return split_finish(&w, w.pos - 1, length, out);
}

int peer_frame_deliver(vorn_core *core, const uint8_t *to, const peer_frame_from *from, const uint8_t *payload,
                       size_t length) {
  split_item frame;
  if (peer_frame_split(from, length, &frame) != 0) return PEER_FRAME_UNWRITTEN;
  int rc = send_core_to_app_pieces(core, to, frame.head, frame.head_length, payload, length, frame.tail,
                                   frame.tail_length);
  return rc < 0 ? -1 : 0;
}

size_t peer_frame_size(const char *protocol, size_t length) {
  static const uint8_t zero_id[VORN_ID_LEN] = {0};
  peer_frame_from from = {zero_id, zero_id, zero_id, zero_id, protocol};
  split_item frame;
  if (peer_frame_split(&from, length, &frame) != 0) return SIZE_MAX;
  return split_length(&frame, length);
}

static int send_local(rpc_server_request *req, const service_entry *from, const uint8_t *luid, const uint8_t *ruid,
                      const uint8_t *rsid, const char *protocol, const uint8_t *payload, size_t length) {
  vorn_core *core = core_of(req);
  uint8_t host_id[VORN_ID_LEN];
  core_get_host_id(core, host_id);
  /* An app on this host is pushed back on as a link would be: its sends wait while the receiver's
   * output is full. */
  if (app_output_full(rsid)) return send_error(req, PEER_SEND_BUSY, "Out buffer full, try again later...");
  peer_frame_from seen = {ruid, luid, host_id, from->vsid, protocol};
  if (peer_frame_deliver(core, rsid, &seen, payload, length) == PEER_FRAME_UNWRITTEN) {
    core_log_line("Error creating frame to local service");
    return send_error(req, PEER_SEND_LOCAL_FRAME, "Error creating frame for local service");
  }
  return rpc_server_send_ack(req, nullptr, 0);
}

/* {"req": {"op": "send", "args": [sender, receiver, protocol, payload]}} without an id (the peer
 * never answers it), around the payload: sent as the wrapper's and the request's heads, the payload
 * where it lies, and their tails. */
static int send_request_pieces(const uint8_t *from, const uint8_t *rsid, const char *protocol, size_t length,
                               split_item *request, split_item *wrapper) {
  uint8_t buf[SPLIT_HEAD_MAX + SPLIT_TAIL_MAX];
  cbor_writer w;
  cbor_writer_init(&w, buf, sizeof buf);
  cbor_writer_put_string(&w, "op", "send");
  cbor_writer_open_array(&w, "args");
  cbor_writer_add_bytes(&w, from, VORN_ID_LEN);
  cbor_writer_add_bytes(&w, rsid, VORN_ID_LEN);
  cbor_writer_add_text(&w, protocol);
  cbor_writer_add_bytes(&w, (const uint8_t *)"", 0);
  size_t mark = w.pos - 1;
  cbor_writer_close_array(&w);
  if (split_finish(&w, mark, length, request) != 0) return -1;
  cbor_writer_init(&w, buf, sizeof buf);
  cbor_writer_put_bytes(&w, "req", (const uint8_t *)"", 0);
  return split_finish(&w, w.pos - 1, split_length(request, length), wrapper);
}

static vorn_context *parked_on(vorn_core *core, const rpc_server_request *req) {
  vorn_context *pool = connection_pool_get(core);
  for (int i = 0; pool && i < VORN_POOL_SIZE; i++)
    if (pool[i].waiting_request == req) return &pool[i];
  return nullptr;
}

/* The parked request is going away (its app left, or it was cancelled): the connection forgets it. */
static void parked_request_ended(rpc_server_request *req) {
  vorn_context *c = parked_on(core_of(req), req);
  if (c) c->waiting_request = nullptr;
}

static rpc_server_request *unpark(vorn_context *c) {
  rpc_server_request *req = c->waiting_request;
  if (!req) return nullptr;
  c->waiting_request = nullptr;
  req->on_end = nullptr;
  return req;
}

void peer_send_drained(vorn_core *core, vorn_context *c) {
  rpc_server_request *req = unpark(c);
  if (req) rpc_server_send_ack(req, nullptr, 0);
  link_resume_drain(core, c);
}

void peer_send_connection_lost(vorn_core *, vorn_context *c) {
  rpc_server_request *req = unpark(c);
  if (!req) return;
  /* Its frame is kept with the rest and goes out again on the next link. */
  if (c->resume.kept)
    rpc_server_send_ack(req, nullptr, 0);
  /* Its direct path died and the link is being made again, though the peer keeps nothing: send again. */
  else if (c->path_lost)
    send_error(req, PEER_SEND_BUSY, "Out buffer full, try again later...");
  else
    send_error(req, PEER_SEND_BAD_ARG, "No connection.");
}

int peer_send_op(rpc_server_request *req, const uint8_t *, size_t) {
  vorn_core *core = core_of(req);
  const service_entry *from = (const service_entry *)req->context;
  if (!from) return send_error(req, RPC_ERR_INTERNAL, "App context not available");
  cbor_value peer, v;
  if (op_arg(req, 0, &peer) != 0 || cbor_reader_type(&peer) != VORN_CBOR_TYPE_MAP)
    return send_error(req, PEER_SEND_BAD_ARG, "Invalid peer. (luid not Buffer)");
  uint8_t luid[VORN_ID_LEN], ruid[VORN_ID_LEN], rhid[VORN_ID_LEN], rsid[VORN_ID_LEN];
  if (peer_field(req, &peer, "luid", luid, "Invalid peer. (luid not Buffer)", "Invalid peer. (luid length)") != 0)
    return 0;
  if (!granted(req, luid)) return send_error(req, RPC_ERR_FORBIDDEN, "Identity not granted");
  if (peer_field(req, &peer, "ruid", ruid, "Invalid peer. (ruid not Buffer)", "Invalid peer. (ruid length)") != 0 ||
      peer_field(req, &peer, "rhid", rhid, "Invalid peer. (rhid not Buffer)", "Invalid peer. (rhid length)") != 0 ||
      peer_field(req, &peer, "rsid", rsid, "Invalid peer. (rsid not Buffer)", "Invalid peer. (rsid length)") != 0)
    return 0;
  char protocol[PEER_PROTOCOL_MAX + 1];
  if (cbor_reader_map_get(&peer, "protocol", &v) != 0 || cbor_reader_type(&v) != VORN_CBOR_TYPE_TEXT)
    return send_error(req, PEER_SEND_BAD_ARG, "Invalid peer. (protocol not String)");
  if (op_arg_text(&v, protocol, PEER_PROTOCOL_MAX, nullptr) != OP_ARG_OK)
    return send_error(req, PEER_SEND_BAD_ARG, "Invalid peer. (protocol name length)");
  if (op_arg(req, 1, &v) != 0 || cbor_reader_type(&v) != VORN_CBOR_TYPE_BYTES)
    return send_error(req, PEER_SEND_BAD_ARG, "Invalid payload.");
  size_t length = 0;
  const uint8_t *payload = cbor_reader_bytes_ptr(&v, &length);
  if (!payload) return send_error(req, PEER_SEND_BAD_ARG, "Invalid payload encoding.");
  if (peer_frame_size(protocol, length) > APP_FRAME_MAX)
    return send_error(req, PEER_SEND_BAD_ARG, "Payload too large.");

  uint8_t host_id[VORN_ID_LEN];
  core_get_host_id(core, host_id);
  if (memcmp(rhid, host_id, VORN_ID_LEN) == 0)
    return send_local(req, from, luid, ruid, rsid, protocol, payload, length);

  vorn_context *c = connection_find_best(core, luid, ruid, rhid);
  if (!c && ice_upgrade_link_returning(core, luid, ruid, rhid))
    return send_error(req, PEER_SEND_BUSY, "Out buffer full, try again later...");
  if (!c || c->state != CTX_CONNECTED) return send_error(req, PEER_SEND_BAD_ARG, "No connection.");
  if (c->pending.bytes || c->write_blocked || c->waiting_request || ice_upgrade_holds_output(core, c))
    return send_error(req, PEER_SEND_BUSY, "Out buffer full, try again later...");

  split_item request, wrapper;
  if (send_request_pieces(from->vsid, rsid, protocol, length, &request, &wrapper) != 0) {
    core_log_line("CBOR write error, args_buffer");
    return send_error(req, RPC_ERR_INTERNAL, "Failed to build the request");
  }
  /* Into the connection's buffer, sealed there; and kept until the peer says it took it in. */
  const vorn_piece pieces[5] = {{wrapper.head, wrapper.head_length},
                                {request.head, request.head_length},
                                {payload, length},
                                {request.tail, request.tail_length},
                                {wrapper.tail, wrapper.tail_length}};
  size_t total = 0;
  for (const vorn_piece &p : pieces) total += p.length;
  if (link_resume_holds_sends(c, total)) return send_error(req, PEER_SEND_BUSY, "Out buffer full, try again later...");
  int rc = connection_send_pieces(core, c, pieces, 5);
  if (rc == SEND_OK || rc == SEND_PARTIAL) link_resume_sent(core, c, pieces, 5);
  switch (rc) {
    case SEND_OK:
      return rpc_server_send_ack(req, nullptr, 0);
    case SEND_PARTIAL:
      /* Acked once the rest is written; if the connection goes first, answered 311, or 507 while
       * the link is being made again. */
      c->waiting_request = req;
      req->on_end = parked_request_ended;
      return 0;
    case SEND_REFUSED:
      return send_error(req, PEER_SEND_BAD_ARG, "No connection.");
    default:
      return send_error(req, PEER_SEND_BUSY, "Out buffer full, try again later...");
  }
}
