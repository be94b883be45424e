/* The admin "connection." operations: reports of the pool and its running connections, and the
 * connect, disconnect and maintenance requests of admin apps. */
#include "core/connection_ops.h"

#include <stdio.h>
#include <string.h>

#include "core/cbor.h"
#include "core/connection.h"
#include "core/connection_manager.h"
#include "core/hooks.h"
#include "core/op_args.h"
#include "core/ops.h"

// Answers admin requests about the connection pool with CBOR replies. Each handler checks for
// admin rights first and returns 0 before it reads an argument or touches the pool when that check
// fails. The two pool reports share one loop, which is given a filter and a field writer; the
// services report walks the remote services of a single connection. The remaining handlers act
// through the connection and connection manager functions, then acknowledge. Successful replies go
// out through send_report. A slot's index, reported as "cid", is the number a disconnect request
// names.
#define REPORT_BUFFER 16384
/* The largest map one pool slot adds to "connection.list" or "connection.pool" (the running form
 * writes about 400 bytes at most): the pool reports are sized from the pool, never cut short. */
#define POOL_REPORT_ENTRY_MAX 512
// The 64 covers the array around the maps. With 10 slots this would be 64 + 10 * 512 = 5184 bytes.
// A field added to a pool report must keep one slot's map within the 512.
#define POOL_REPORT_BUFFER (64 + VORN_POOL_SIZE * POOL_REPORT_ENTRY_MAX)

/* The connection ops' own error codes. */
enum {
  CONNECTION_NOT_FOUND = 39,         /* connection.services: no running connection with that triple */
  CONNECTION_SERVICES_BAD_ARG = 307, /* connection.services: the argument is not a triple of ids */
  CONNECTION_BAD_ARG = 343,          /* connection.disconnect and connection.connect: a wrong argument */
  CONNECTION_OP_FAILED = 344,        /* connection.services, disconnect, connect, check: any other failure */
};

// The cast holds only for a server whose context pointer is the core, so these handlers must be
// registered on such a server.
static vorn_core *request_core(rpc_server_request *req) { return (vorn_core *)req->server->context; }

// The position in the table is the numeric state, so 2 gives "connected". A new state needs both
// its name at that position and a higher bound; a number past the end gives "unknown".
static const char *state_name(uint32_t s) {
  static const char *const names[] = {"idle", "in_making", "connected", "closing"};
  return s < 4 ? names[s] : "unknown";
}

static const char *transport_state_name(uint32_t s) {
  static const char *const names[] = {"initial", "wait_frame_len", "wait_payload", "server_wait_initial",
                                      "relay_client_send_session_id", "connecting"};
  return s < 6 ? names[s] : "unknown";
}

static const char *protocol_state_name(uint32_t s) {
  static const char *const names[] = {"initial", "dh", "id_verify_send_client_hash", "id_verify_server_hash",
                                      "vorn_handshake", "vorn_running", "server_dh", "server_verify_client_hash",
                                      "server_vorn_send_handshake", "server_vorn_handshake_read_reply"};
  return s < 10 ? names[s] : "unknown";
}

// A writer that finishes with 0 bytes has no usable report, so the app gets the given error
// instead of a partial one. The caller still owns the writer's buffer and frees it afterwards.
static int send_report(rpc_server_request *req, cbor_writer *w, int32_t code, const char *message) {
  size_t n = cbor_writer_finish(w);
  if (n == 0) return vorn_rpc_server_error(req, code, message);
  return rpc_server_send_ack(req, cbor_writer_buffer(w), n);
}

static int send_true(rpc_server_request *req, int32_t code, const char *message) {
  // CBOR encodes true in a single byte, so four are plenty.
  uint8_t buf[4];
  cbor_writer w;
  cbor_writer_init_empty(&w, buf, sizeof buf);
  cbor_writer_root_bool(&w, 1);
  return send_report(req, &w, code, message);
}

typedef bool (*context_listed)(const vorn_context *c);
// Called with the slot's map already open and "cid" written. It must close whatever it opens
// itself but leave that map open, because pool_report closes it.
typedef void (*context_fields)(cbor_writer *w, uint32_t now, const vorn_context *c);

/* The admin reports over the pool: one map per listed slot, its "cid" first, then its fields. */
static int pool_report(rpc_server_request *req, context_listed listed, context_fields fields) {
  if (!ops_require_admin(req)) return 0;
  vorn_core *core = request_core(req);
  uint8_t *buf = (uint8_t *)core_malloc(POOL_REPORT_BUFFER);
  if (!buf) return vorn_rpc_server_error(req, RPC_ERR_WRITE_FAILED, "Failed writing response.");
  cbor_writer w;
  cbor_writer_init_empty(&w, buf, POOL_REPORT_BUFFER);
  cbor_writer_root_array(&w);
  // Read once, so that the ages of all slots in one report are measured against the same moment.
  uint32_t now = core->tick;
  // Without a pool the loop doesn't run and the reply is an empty array, not an error.
  for (int i = 0; core->pool && i < VORN_POOL_SIZE; i++) {
    const vorn_context *c = &core->pool[i];
    if (!listed(c)) continue;
    cbor_writer_open_map_item(&w);
    cbor_writer_put_int(&w, "cid", i);
    fields(&w, now, c);
    cbor_writer_close(&w);
  }
  int rc = send_report(req, &w, RPC_ERR_WRITE_FAILED, "Failed writing response.");
  core_free(buf);
  return rc;
}

// Only idle slots are ruled out by state, so a closing one is still listed while its protocol
// state is PS_VORN_RUNNING.
static bool running(const vorn_context *c) { return c->state != CTX_IDLE && c->protocol_state == PS_VORN_RUNNING; }

static void running_fields(cbor_writer *w, uint32_t now, const vorn_context *c) {
  char address[32];
  snprintf(address, sizeof address, "%u.%u.%u.%u:%u", c->remote_ip[0], c->remote_ip[1], c->remote_ip[2],
           c->remote_ip[3], c->remote_port);
  // Signed on purpose: an offset past the length gives a negative number, which is reported as 0
  // below. Length 1000 with offset 400 reports 600 bytes still to be sent.
  long pending = (long)c->pending.length - (long)c->pending.offset;
  cbor_writer_put_bytes(w, "luid", c->luid, VORN_ID_LEN);
  cbor_writer_put_bytes(w, "ruid", c->ruid, VORN_ID_LEN);
  cbor_writer_put_bytes(w, "rhid", c->rhid, VORN_ID_LEN);
  cbor_writer_put_bool(w, "outgoing", c->outgoing);
  cbor_writer_put_bool(w, "relay", c->via_relay);
  // Any kind other than TRANSPORT_UTP is reported as "tcp".
  cbor_writer_put_string(w, "transport", c->transport_kind == TRANSPORT_UTP ? "utp" : "tcp");
  cbor_writer_put_string(w, "remoteAddress", address);
  cbor_writer_put_int(w, "age", (int32_t)(now - c->created_tick));
  cbor_writer_put_int(w, "bytesIn", (int32_t)c->bytes_in);
  cbor_writer_put_int(w, "bytesOut", (int32_t)c->bytes_out);
  cbor_writer_put_string(w, "transportState", transport_state_name(c->transport_state));
  cbor_writer_put_string(w, "protocolState", protocol_state_name(c->protocol_state));
  cbor_writer_put_bool(w, "eagain", c->write_blocked);
  cbor_writer_put_int(w, "outBufferPending", pending > 0 ? (int32_t)pending : 0);
  cbor_writer_put_bool(w, "sendNull", c->send == nullptr);
  cbor_writer_put_int(w, "idleInput", (int32_t)(now - c->last_input_tick));
  // A last ping tick of 0 means no ping is recorded; -1 tells that apart from a ping in the
  // current tick, which gives 0.
  cbor_writer_put_int(w, "ageSinceLastPing", c->last_ping_tick ? (int32_t)(now - c->last_ping_tick) : -1);
}

// Wider than running: connections still being made or closing are included.
static bool in_use(const vorn_context *c) { return c->state != CTX_IDLE; }

static void slot_fields(cbor_writer *w, uint32_t now, const vorn_context *c) {
  cbor_writer_put_string(w, "state", state_name(c->state));
  cbor_writer_put_bytes(w, "luid", c->luid, VORN_ID_LEN);
  cbor_writer_put_bytes(w, "ruid", c->ruid, VORN_ID_LEN);
  cbor_writer_put_bool(w, "outgoing", c->outgoing);
  cbor_writer_put_bool(w, "relay", c->via_relay);
  cbor_writer_put_int(w, "idle", (int32_t)(now - c->last_input_tick));
}

int connection_list_op_handler(rpc_server_request *req, const uint8_t *, size_t) {
  return pool_report(req, running, running_fields);
}

int connection_pool_op_handler(rpc_server_request *req, const uint8_t *, size_t) {
  return pool_report(req, in_use, slot_fields);
}

/* A 32-byte byte string at a key of a map; 0, -1 not bytes, -2 wrong length. */
static int id_in_map(const cbor_value *map, const char *key, uint8_t *out) {
  cbor_value v;
  // A missing key gives the same -1 as a value of another type.
  if (cbor_reader_map_get(map, key, &v) != 0 || cbor_reader_type(&v) != VORN_CBOR_TYPE_BYTES) return -1;
  size_t n = 0;
  // The output holds exactly VORN_ID_LEN bytes, so a longer value fails the read; a shorter one is
  // read but caught by its count, so 20 bytes give -2.
  if (cbor_reader_get_bytes(&v, out, VORN_ID_LEN, &n) != 0 || n != VORN_ID_LEN) return -2;
  return 0;
}

int connection_apps_op_handler(rpc_server_request *req, const uint8_t *args, size_t args_length) {
  if (!ops_require_admin(req)) return 0;
  vorn_core *core = request_core(req);
  cbor_reader reader;
  cbor_value host;
  if (cbor_reader_array_at(&reader, args, args_length, 0, &host) != 0 || cbor_reader_type(&host) != VORN_CBOR_TYPE_MAP)
    return vorn_rpc_server_error(req, CONNECTION_SERVICES_BAD_ARG, "Argument 0 not object.");
  uint8_t ids[3][VORN_ID_LEN];
  // The order matters: ids[0], ids[1] and ids[2] are passed below as luid, ruid and rhid.
  static const char *const keys[3] = {"luid", "ruid", "rhid"};
  for (int i = 0; i < 3; i++) {
    int rc = id_in_map(&host, keys[i], ids[i]);
    if (rc != 0) {
      char message[48];
      // For a short ruid this gives "Argument ruid not Buffer(32).", 29 characters, which fits the
      // 48.
      snprintf(message, sizeof message, rc == -1 ? "Argument %s not Buffer." : "Argument %s not Buffer(32).", keys[i]);
      return vorn_rpc_server_error(req, CONNECTION_SERVICES_BAD_ARG, message);
    }
  }
  vorn_context *c = connection_find_best(core, ids[0], ids[1], ids[2]);
  if (!c) return vorn_rpc_server_error(req, CONNECTION_NOT_FOUND, "Connection not found.");
  // The number of services isn't tied to the pool size, so this report has a fixed buffer. It must
  // be freed after send_report, whichever reply that sent.
  uint8_t *buf = (uint8_t *)core_malloc(REPORT_BUFFER);
  if (!buf) return vorn_rpc_server_error(req, CONNECTION_OP_FAILED, "Failed writing response.");
  cbor_writer w;
  cbor_writer_init_empty(&w, buf, REPORT_BUFFER);
  cbor_writer_root_array(&w);
  for (const remote_service *s = c->remote_services; s; s = remote_service_next(s)) {
    cbor_writer_open_map_item(&w);
    cbor_writer_put_string(&w, "name", s->name);
    cbor_writer_put_bytes(&w, "rsid", s->key.rsid, VORN_ID_LEN);
    // A service key holds one protocol, so this array has exactly one element. The first close
    // below ends the array, the second the service's map.
    cbor_writer_open_array(&w, "protocols");
    cbor_writer_add_text(&w, s->key.protocol);
    cbor_writer_close(&w);
    cbor_writer_close(&w);
  }
  int rc = send_report(req, &w, CONNECTION_OP_FAILED, "Failed writing response.");
  core_free(buf);
  return rc;
}

int connection_disconnect_op_handler(rpc_server_request *req, const uint8_t *args, size_t args_length) {
  if (!ops_require_admin(req)) return 0;
  vorn_core *core = request_core(req);
  cbor_reader reader;
  cbor_value v;
  if (cbor_reader_array_at(&reader, args, args_length, 0, &v) != 0 || cbor_reader_type(&v) != VORN_CBOR_TYPE_INTEGER)
    return vorn_rpc_server_error(req, CONNECTION_BAD_ARG, "Invalid argument. Int index required.");
  /* Read whole: an index cut to its low bits would close a connection nobody named. */
  int64_t index = -1;
  // A number that can't be read becomes -1 and so meets the same range error as a bad index. Cut
  // to 32 bits, 4294967299 would have passed as slot 3.
  if (op_arg_int64(&v, &index) != 0) index = -1;
  if (index < 0 || index >= VORN_POOL_SIZE || !core->pool)
    return vorn_rpc_server_error(req, CONNECTION_OP_FAILED, "Invalid connection index");
  // The slot's state isn't checked here, so the true reply confirms a valid index, not that a
  // connection was open.
  connection_close_on_purpose(core, &core->pool[index]);
  return send_true(req, CONNECTION_OP_FAILED, "Failed writing response.");
}

int connection_connect_op_handler(rpc_server_request *req, const uint8_t *args, size_t args_length) {
  if (!ops_require_admin(req)) return 0;
  vorn_core *core = request_core(req);
  uint8_t ids[3][VORN_ID_LEN];
  static const char *const errors[2] = {"Invalid argument. luid (Buffer of VORN_ID_LEN) required.",
                                        "Invalid argument. ruid (Buffer of VORN_ID_LEN) required."};
  for (int i = 0; i < 2; i++)
    if (op_arg_id(req, i, ids[i]) != OP_ARG_OK) return vorn_rpc_server_error(req, CONNECTION_BAD_ARG, errors[i]);
  cbor_reader reader;
  cbor_value v;
  // Stays null when the third argument is absent or not a byte string, which lets the connect try
  // any host. A byte string of the wrong length is refused rather than ignored.
  const uint8_t *rhid = nullptr;
  if (cbor_reader_array_at(&reader, args, args_length, 2, &v) == 0 && cbor_reader_type(&v) == VORN_CBOR_TYPE_BYTES) {
    size_t n = 0;
    if (cbor_reader_get_bytes(&v, ids[2], VORN_ID_LEN, &n) != 0 || n != VORN_ID_LEN)
      return vorn_rpc_server_error(req, CONNECTION_BAD_ARG, "Invalid argument. rhid must be Buffer of VORN_VHID_LEN.");
    // Points into the local ids array, so it is good only until this handler returns.
    rhid = ids[2];
  }
  int attempts = connect_identity_to_contact(core, ids[0], ids[1], rhid);
  uint8_t buf[32];
  cbor_writer w;
  // Unlike cbor_writer_init_empty, this starts with a map as the root, so the key can be written
  // at once. The key and one integer fit easily in 32 bytes.
  cbor_writer_init(&w, buf, sizeof buf);
  cbor_writer_put_int(&w, "attempts", attempts);
  return send_report(req, &w, CONNECTION_OP_FAILED, "Failed writing response.");
}

int connection_disconnect_all_op_handler(rpc_server_request *req, const uint8_t *, size_t) {
  if (!ops_require_admin(req)) return 0;
  connection_close_all(request_core(req));
  return send_true(req, CONNECTION_OP_FAILED, "Failed writing response.");
}

int connection_check_op_handler(rpc_server_request *req, const uint8_t *, size_t) {
  if (!ops_require_admin(req)) return 0;
  // Runs the maintenance within the request, so the app's reply is sent only after that call has
  // returned.
  connection_maintenance(request_core(req));
  return send_true(req, CONNECTION_OP_FAILED, "Failed writing response.");
}
