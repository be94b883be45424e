/* The admin app's DHT operations: start and bootstrap the DHT, read its state, publish the presence
 * records now, start a search and list the stored mutable items. */
#include "core/dht_ops.h"

#include "core/cbor.h"
#include "core/dht/dht.h"
#include "core/dht_glue.h"
#include "core/dht_presence.h"
#include "core/hooks.h"
#include "core/op_args.h"
#include "core/ops.h"

// Each handler runs to the end within its call: it asks ops_require_admin first, reads its
// arguments from the request, calls the glue, the presence code or the engine, and answers with
// one CBOR map through send_map or with an error code. Bootstrap is the one operation here that
// starts the DHT. Announce and search refuse to run until the glue's state is ready, so a client
// bootstraps first and polls the status. The replies are built in small stack buffers, except the
// item list, whose heap buffer grows with the store.
#define DHT_REPLY_BUFFER 16384
#define DHT_HOST_MAX 255
/* The longest item map of "dht.mutable.list": open and break 2, "target" 7 + 34, "seq" 4 + 9,
 * "blobLen" 8 + 3, "time" 5 + 9. */
#define DHT_LIST_ITEM_MAX 81
// The outer map needs 21 bytes counted the same way: open and break 2, "count" 6 + 5, "items" 6,
// the array's open and break 2. A longer key or a new field here must still fit in 32.
#define DHT_LIST_HEAD_MAX 32

/* The DHT ops' own error code. */
enum {
  DHT_OP_BAD_ARG = 307, /* an argument of the wrong kind, length or range */
};

// The cast is unchecked, so these handlers may only be registered on a server whose context is a
// vorn_core.
static vorn_core *request_core(rpc_server_request *req) { return (vorn_core *)req->server->context; }

// A length of 0 stands for a failed write, which is why the handlers leave their put calls
// unchecked: a reply that could not be encoded becomes an error here.
static int send_map(rpc_server_request *req, cbor_writer *w) {
  size_t n = cbor_writer_finish(w);
  if (n == 0) return vorn_rpc_server_error(req, RPC_ERR_WRITE_FAILED, "Failed writing response.");
  return rpc_server_send_ack(req, cbor_writer_buffer(w), n);
}

int dht_bootstrap_op_handler(rpc_server_request *req, const uint8_t *, size_t) {
  if (!ops_require_admin(req)) return 0;
  vorn_core *core = request_core(req);
  cbor_value v;
  if (op_arg(req, 0, &v) != 0 || cbor_reader_type(&v) != VORN_CBOR_TYPE_TEXT)
    return vorn_rpc_server_error(req, DHT_OP_BAD_ARG, "Argument 0 (host) must be string.");
  char host[DHT_HOST_MAX + 1];
  size_t host_len = 0;
  if (op_arg_text(&v, host, DHT_HOST_MAX, &host_len) != OP_ARG_OK)
    return vorn_rpc_server_error(req, DHT_OP_BAD_ARG, "Failed to read host string.");
  if (op_arg(req, 1, &v) != 0 || cbor_reader_type(&v) != VORN_CBOR_TYPE_INTEGER)
    return vorn_rpc_server_error(req, DHT_OP_BAD_ARG, "Argument 1 (port) must be int.");
  int64_t port = 0;
  if (op_arg_int64(&v, &port) != 0) return vorn_rpc_server_error(req, DHT_OP_BAD_ARG, "Failed to read port.");
  // The range is checked on the 64-bit value, before the cast to uint16_t below: 65616 would
  // otherwise turn into port 80.
  if (port < 1 || port > 65535) return vorn_rpc_server_error(req, DHT_OP_BAD_ARG, "Invalid port number.");

  // dht_start refuses a DHT that already runs, so it is called only without a context. It gets 0
  // because the port argument belongs to the remote node.
  if (!core->dht && dht_start(core, 0) != 0)
    return vorn_rpc_server_error(req, RPC_ERR_INTERNAL, "Failed to initialize DHT.");
  // A host that does not resolve gives success false, not an RPC error. True means only that the
  // ping went out, not that the node answered.
  int ok = dht_bootstrap_host(core, host, (uint16_t)port) == 0;
  uint8_t buf[64];
  cbor_writer w;
  cbor_writer_init(&w, buf, sizeof buf);
  cbor_writer_put_bool(&w, "success", ok);
  return send_map(req, &w);
}

int dht_status_op_handler(rpc_server_request *req, const uint8_t *, size_t) {
  if (!ops_require_admin(req)) return 0;
  vorn_core *core = request_core(req);
  int good, dubious, cached;
  // This works before the DHT is started too: the counts are then zeros and the state reads
  // DHT_STATE_UNINIT.
  dht_node_counts(core, &good, &dubious, &cached);
  uint8_t buf[128];
  cbor_writer w;
  cbor_writer_init(&w, buf, sizeof buf);
  cbor_writer_put_string(&w, "state", dht_state_name(dht_state(core)));
  cbor_writer_put_int(&w, "goodNodes", good);
  cbor_writer_put_int(&w, "dubiousNodes", dubious);
  cbor_writer_put_int(&w, "cachedNodes", cached);
  return send_map(req, &w);
}

int dht_announce_op_handler(rpc_server_request *req, const uint8_t *, size_t) {
  if (!ops_require_admin(req)) return 0;
  vorn_core *core = request_core(req);
  // The ready test alone would also stop a core without a context; the separate test gives the
  // client a distinct message.
  if (!core->dht) return vorn_rpc_server_error(req, RPC_ERR_INTERNAL, "DHT not initialized.");
  if (dht_state(core) != DHT_STATE_READY) return vorn_rpc_server_error(req, RPC_ERR_INTERNAL, "DHT not ready.");
  int n = dht_presence_publish_all(core);
  uint8_t buf[64];
  cbor_writer w;
  cbor_writer_init(&w, buf, sizeof buf);
  // Both -1 (not ready) and 0 (no record put) become success false with announced 0; three records
  // put give true and 3.
  cbor_writer_put_bool(&w, "success", n > 0);
  cbor_writer_put_int(&w, "announced", n > 0 ? n : 0);
  return send_map(req, &w);
}

int dht_search_op_handler(rpc_server_request *req, const uint8_t *, size_t) {
  if (!ops_require_admin(req)) return 0;
  vorn_core *core = request_core(req);
  if (!core->dht) return vorn_rpc_server_error(req, RPC_ERR_INTERNAL, "DHT not initialized.");
  if (dht_state(core) != DHT_STATE_READY) return vorn_rpc_server_error(req, RPC_ERR_INTERNAL, "DHT not ready.");
  uint8_t id[VORN_ID_LEN];
  int rc = op_arg_id(req, 0, id);
  if (rc == OP_ARG_WRONG_KIND)
    return vorn_rpc_server_error(req, DHT_OP_BAD_ARG, "Argument 0 (signerId) must be Buffer.");
  if (rc != OP_ARG_OK) return vorn_rpc_server_error(req, DHT_OP_BAD_ARG, "Argument 0 (signerId) must be Buffer(32).");
  // The reply tells whether the search started; peers it finds are not part of it.
  int ok = dht_search_signer(core, id) == 0;
  uint8_t buf[64];
  cbor_writer w;
  cbor_writer_init(&w, buf, sizeof buf);
  cbor_writer_put_bool(&w, "success", ok);
  return send_map(req, &w);
}

/* seq is unsigned 64-bit on the wire; the writer's integers are signed, so it goes in as a raw head. */
static void put_uint64(cbor_writer *w, const char *key, uint64_t value) {
  uint8_t head[9];
  size_t n;
  if (value < 24) {
    head[0] = (uint8_t)value;
    n = 1;
  } else {
    // The shortest head is chosen and its bytes go out highest first: 23 is the single byte 0x17,
    // 500 becomes 0x19 0x01 0xF4.
    int bytes = value <= 0xFF ? 1 : value <= 0xFFFF ? 2 : value <= 0xFFFFFFFFu ? 4 : 8;
    head[0] = (uint8_t)(bytes == 1 ? 24 : bytes == 2 ? 25 : bytes == 4 ? 26 : 27);
    for (int i = 0; i < bytes; i++) head[1 + i] = (uint8_t)(value >> (8 * (bytes - 1 - i)));
    n = 1 + (size_t)bytes;
  }
  cbor_writer_put_raw(w, key, head, n);
}

// Only the blob's length is listed, not its bytes, which keeps an item within DHT_LIST_ITEM_MAX.
static int dht_mutable_list_item(void *user, const uint8_t *target, uint64_t seq, const uint8_t *, int length,
                                 time_t stored) {
  cbor_writer *w = (cbor_writer *)user;
  cbor_writer_open_map_item(w);
  cbor_writer_put_bytes(w, "target", target, DHT_ID_LEN);
  put_uint64(w, "seq", seq);
  cbor_writer_put_int(w, "blobLen", length);
  cbor_writer_put_int64(w, "time", (int64_t)stored);
  cbor_writer_close(w);
  return w->error ? 1 : 0;
}

int dht_mutable_list_op_handler(rpc_server_request *req, const uint8_t *, size_t) {
  if (!ops_require_admin(req)) return 0;
  /* Sized from the store: it holds thousands of items any token holder may put. */
  int count = dht_mutable_count();
  // For 1000 items this gives 32 + 81000 = 81032 bytes; up to 201 items the minimum of 16384
  // applies. The walk below must meet no more items than were counted here.
  size_t size = DHT_LIST_HEAD_MAX + (size_t)(count > 0 ? count : 0) * DHT_LIST_ITEM_MAX;
  if (size < DHT_REPLY_BUFFER) size = DHT_REPLY_BUFFER;
  uint8_t *buf = (uint8_t *)core_malloc(size);
  if (!buf) return vorn_rpc_server_error(req, RPC_ERR_WRITE_FAILED, "Failed writing response.");
  cbor_writer w;
  cbor_writer_init(&w, buf, size);
  cbor_writer_put_int(&w, "count", count);
  cbor_writer_open_array(&w, "items");
  dht_mutable_foreach(dht_mutable_list_item, &w);
  cbor_writer_close_array(&w);
  // The writer's bytes lie in buf, so the reply is sent before buf is freed.
  int rc = send_map(req, &w);
  core_free(buf);
  return rc;
}
