/* RPC servers and clients of the core: request parsing, dispatch, the four reply forms,
 * cancels, and routing of replies to client callbacks. */
#include "core/rpc.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "core/cbor.h"
#include "core/hooks.h"

namespace {

const uint8_t EMPTY_ARRAY[1] = {0x80};
const size_t ERROR_REPLY_SIZE = 384;

/* Reply and request buffers are sized from the data; small ones stay on the stack and only
 * large ones (up to a whole frame) come from the allocator, so no thread's stack is risked. */
struct message_buffer {
  uint8_t local[2048];
  uint8_t *data;
  size_t size;
  explicit message_buffer(size_t want) : data(local), size(want) {
    if (want > sizeof local) data = (uint8_t *)core_malloc(want);
  }
  ~message_buffer() {
    if (data && data != local) core_free(data);
  }
  message_buffer(const message_buffer &) = delete;
  message_buffer &operator=(const message_buffer &) = delete;
};

int is_listed(const rpc_server_request *req) {
  for (rpc_server_request *r = req->server->requests; r; r = r->next)
    if (r == req) return 1;
  return 0;
}

void unlink_request(rpc_server_request *req) {
  rpc_server_request **pp = &req->server->requests;
  while (*pp && *pp != req) pp = &(*pp)->next;
  if (*pp) *pp = req->next;
}

/* Cuts a text to at most max bytes without splitting a UTF-8 sequence. */
size_t utf8_cut(const char *text, size_t length, size_t max) {
  if (length <= max) return length;
  size_t n = max;
  while (n > 0 && ((uint8_t)text[n] & 0xc0) == 0x80) n--;
  return n;
}

int send_error_reply(rpc_server_request *req, int32_t code, const char *message, int final);

/* A record with room for args_length bytes of args after it: the server's spare when it is large
 * enough, else a fresh one (large ones marked for huge pages). */
rpc_server_request *request_take(rpc_server *server, size_t args_length) {
  rpc_server_request *spare = server->spare;
  if (args_length >= RPC_ARGS_KEEP_MIN && spare && spare->capacity >= args_length) {
    server->spare = NULL;
    return spare;
  }
  size_t size = sizeof(rpc_server_request) + args_length;
  void *block = args_length >= RPC_ARGS_KEEP_MIN ? core_malloc_large(size) : core_malloc(size);
  if (block) ((rpc_server_request *)block)->capacity = args_length;
  return (rpc_server_request *)block;
}

void request_block_free(rpc_server_request *req) {
  if (req && req->capacity >= RPC_ARGS_KEEP_MIN)
    core_free_large(req);
  else
    core_free(req);
}

/* An ended request's record: kept as the spare when it is large and larger than the spare. */
void request_free(rpc_server_request *req) {
  rpc_server *server = req->server;
  if (req->capacity < RPC_ARGS_KEEP_MIN || (server->spare && server->spare->capacity >= req->capacity)) {
    request_block_free(req);
    return;
  }
  request_block_free(server->spare);
  server->spare = req;
}

/* Hands one reply to the send function. A send may end the request itself (its connection
 * went away), so the record is freed only once the send has returned. A reply too large for the
 * channel (-EMSGSIZE) ends the request with an error instead, so the caller is not left waiting. */
void send_reply(rpc_server_request *req, const uint8_t *bytes, size_t length, int final) {
  req->sending = 1;
  int rc = req->server->send(req, bytes, length);
  req->sending = 0;
  if (req->removed) {
    request_free(req);
    return;
  }
  if (rc == -EMSGSIZE && length > ERROR_REPLY_SIZE) { /* an error reply always fits */
    send_error_reply(req, RPC_ERR_INTERNAL, "Reply too large", 1);
    return;
  }
  if (final) rpc_server_delete_request(req);
}

/* Writes the err form and sends it; with final the request is removed afterwards. */
int send_error_reply(rpc_server_request *req, int32_t code, const char *message, int final) {
  if (!message) message = "";
  size_t length = strlen(message);
  char cut[RPC_ERROR_MSG_MAX + 1];
  if (length > RPC_ERROR_MSG_MAX) {
    /* Refusing would leave the request open and its caller waiting forever. */
    core_log_line("Error message too long in vorn_rpc_server_error (%zu bytes), cut to fit", length);
    length = utf8_cut(message, length, RPC_ERROR_MSG_MAX);
    memcpy(cut, message, length);
    cut[length] = 0;
    message = cut;
  }
  uint8_t buffer[ERROR_REPLY_SIZE];
  cbor_writer w;
  cbor_writer_init(&w, buffer, sizeof buffer);
  cbor_writer_open_map(&w, "data");
  cbor_writer_put_int(&w, "code", code);
  cbor_writer_put_string(&w, "msg", message);
  cbor_writer_close(&w);
  cbor_writer_put_int(&w, "err", req->id);
  size_t n = cbor_writer_finish(&w);
  if (n == 0) {
    core_log_line("CBOR error in rpc_server_error_msg");
    return 1;
  }
  if (final)
    send_reply(req, buffer, n, 1);
  else
    req->server->send(req, buffer, n);
  return 0;
}

rpc_op_record *find_op(rpc_server *server, const char *op) {
  for (rpc_op_record *rec = server->ops; rec; rec = rec->next)
    if (rec->op && strncmp(rec->op, op, RPC_OP_MAX) == 0) return rec;
  return NULL;
}

void acl_continue(rpc_server_request *req, int allowed) {
  if (!allowed) {
    vorn_rpc_server_error(req, RPC_ERR_PERMISSION_DENIED, "Permission denied.");
    return;
  }
  rpc_op_record *rec = find_op(req->server, req->op);
  if (!rec || !rec->handler) {
    vorn_rpc_server_error(req, RPC_ERR_UNKNOWN_OP, "Command not found or permission denied.");
    return;
  }
  rec->handler(req, req->args, req->args_length);
}

}  // namespace

/* ---------------------------------------------------------------- server */

rpc_server *rpc_server_create(void *context, rpc_server_send_fn send) {
  rpc_server *server = (rpc_server *)core_malloc(sizeof *server);
  if (!server) {
    core_log_line("rpc_server_create: out of memory");
    return NULL;
  }
  memset(server, 0, sizeof *server);
  server->context = context;
  server->send = send;
  return server;
}

void rpc_server_destroy(rpc_server *server) {
  if (!server) return;
  while (server->requests) {
    rpc_server_request *req = server->requests;
    server->requests = req->next;
    request_block_free(req);
  }
  request_block_free(server->spare);
  core_free(server);
}

void rpc_server_set_name(rpc_server *server, const char *name) {
  memset(server->name, 0, sizeof server->name);
  if (name) memcpy(server->name, name, strnlen(name, sizeof server->name));
}

void rpc_server_set_acl(rpc_server *server, rpc_acl_hook hook) { server->acl = hook; }

void rpc_server_add_op(rpc_server *server, rpc_op_record *record) {
  record->next = NULL;
  rpc_op_record **pp = &server->ops;
  while (*pp) pp = &(*pp)->next;
  *pp = record;
}

int vorn_rpc_server_receive(rpc_server *server, struct vorn_context *connection, void *context,
                            const uint8_t *bytes, size_t length) {
  cbor_reader reader;
  cbor_value value;
  if (cbor_reader_find(&reader, bytes, length, "op", &value) != 0 || cbor_reader_type(&value) != VORN_CBOR_TYPE_TEXT) {
    cbor_value end;
    int32_t end_id;
    if (cbor_reader_find(&reader, bytes, length, "end", &end) == 0 && cbor_reader_get_int(&end, &end_id) == 0) {
      rpc_server_end_request(server, connection, context, end_id);
      return 0;
    }
    core_log_line("rpc_server_receive: %.16s (no op or end)", server->name);
    return -1;
  }

  /* The message is well-formed (the reader checked it), so a text that does not fit the buffer is
   * simply longer than any op: it is answered like one of exactly RPC_OP_MAX bytes. */
  char op[RPC_OP_MAX + 1];
  size_t op_length = 0;
  if (cbor_reader_get_text(&value, op, RPC_OP_MAX, &op_length) != 0) op_length = RPC_OP_MAX;
  op[op_length] = 0;

  const uint8_t *args = EMPTY_ARRAY;
  size_t args_length = sizeof EMPTY_ARRAY;
  if (cbor_reader_find(&reader, bytes, length, "args", &value) == 0 && cbor_reader_type(&value) == VORN_CBOR_TYPE_ARRAY) {
    size_t n = cbor_encoded_length(value.ptr, (size_t)(value.end - value.ptr));
    if (n > 0) {
      args = value.ptr;
      args_length = n;
    }
  }

  int32_t id = 0;
  if (cbor_reader_find(&reader, bytes, length, "id", &value) != 0 || cbor_reader_get_int(&value, &id) != 0) id = 0;

  /* Refusals answer from a record on the stack: a request that is never listed costs no copy of
   * its args, however large they are. */
  rpc_server_request refused;
  memset(&refused, 0, sizeof refused);
  refused.server = server;
  refused.id = id;
  refused.connection = connection;
  refused.context = context;
  if (op_length >= RPC_OP_MAX) {
    send_error_reply(&refused, RPC_ERR_REQUEST_REFUSED, "Op string is too long.", 0);
    return -1;
  }
  uint32_t local = ++server->counter;
  rpc_op_record *rec = find_op(server, op);
  if (!rec) {
    core_log_line("RPC server %.16s does not contain op: %s.", server->name, op);
    /* Never listed, so a later {"end": id} reaches the request it names. */
    send_error_reply(&refused, RPC_ERR_UNKNOWN_OP, "Command not found or permission denied.", 0);
    return -1;
  }

  rpc_server_request *req = request_take(server, args_length);
  if (!req) {
    char message[256];
    snprintf(message, sizeof message, "rpc-server request memory full: %.16s", server->name);
    send_error_reply(&refused, RPC_ERR_REQUEST_REFUSED, message, 0);
    return -1;
  }
  size_t capacity = req->capacity;
  memset(req, 0, sizeof *req);
  req->capacity = capacity;
  uint8_t *args_copy = (uint8_t *)(req + 1);
  memcpy(args_copy, args, args_length);
  req->server = server;
  req->id = id;
  req->connection = connection;
  req->context = context;
  req->args = args_copy;
  req->args_length = args_length;
  req->local = local;

  rpc_server_request **tail = &server->requests;
  while (*tail) tail = &(*tail)->next;
  *tail = req;

  req->op = rec->op;
  if (server->acl) {
    server->acl(req, req->op, "call", NULL, acl_continue);
    return 0;
  }
  if (rec->handler) {
    rec->handler(req, req->args, req->args_length);
  } else {
    vorn_rpc_server_error(req, RPC_ERR_UNKNOWN_OP, "Command not found or permission denied.");
  }
  return 0;
}

int rpc_server_send_raw(rpc_server_request *req, const uint8_t *data, size_t length, const char *key, int final) {
  if (req->id == 0 && final) {
    rpc_server_delete_request(req);
    return 0;
  }
  int with_data = data && length > 0;
  message_buffer buffer((with_data ? length : 0) + 64);
  if (!buffer.data) {
    core_log_line("CBOR error in rpc_server_send_raw");
    return 1;
  }
  cbor_writer w;
  cbor_writer_init(&w, buffer.data, buffer.size);
  if (with_data) cbor_writer_put_raw(&w, "data", data, length);
  cbor_writer_put_int(&w, key, req->id);
  size_t n = cbor_writer_finish(&w);
  if (n == 0) {
    core_log_line("CBOR error in rpc_server_send_raw");
    return 1;
  }
  send_reply(req, buffer.data, n, final);
  return 0;
}

int rpc_server_send_ack(rpc_server_request *req, const uint8_t *data, size_t length) {
  return rpc_server_send_raw(req, data, length, "ack", 1);
}

int rpc_server_send_sig(rpc_server_request *req, const uint8_t *data, size_t length) {
  return rpc_server_send_raw(req, data, length, "sig", 0);
}

int rpc_server_send(rpc_server_request *req) {
  if (req->id == 0) {
    rpc_server_delete_request(req);
    return 0;
  }
  uint8_t buffer[512];
  cbor_writer w;
  cbor_writer_init(&w, buffer, sizeof buffer);
  cbor_writer_put_int(&w, "fin", req->id);
  size_t n = cbor_writer_finish(&w);
  if (n == 0) {
    core_log_line("CBOR error in rpc_server_send");
    return 1;
  }
  send_reply(req, buffer, n, 1);
  return 0;
}

int vorn_rpc_server_error(rpc_server_request *req, int32_t code, const char *message) {
  return send_error_reply(req, code, message, 1);
}

void rpc_server_emit_sig(rpc_server *server, const char *op, const uint8_t *data, size_t length) {
  /* A send may remove requests (a peer that goes away), so the walk resumes by arrival
   * number instead of following a link that may be gone. */
  uint32_t last = 0;
  int started = 0;
  for (;;) {
    rpc_server_request *next = NULL;
    for (rpc_server_request *r = server->requests; r; r = r->next) {
      if (started && r->local <= last) continue;
      if (r->op && strncmp(r->op, op, RPC_OP_MAX) == 0) {
        next = r;
        break;
      }
    }
    if (!next) return;
    started = 1;
    last = next->local;
    rpc_server_send_sig(next, data, length);
  }
}

void rpc_server_end_request(rpc_server *server, struct vorn_context *connection, void *context, int32_t id) {
  for (rpc_server_request *r = server->requests; r; r = r->next) {
    if (r->id == id && r->connection == connection && r->context == context) {
      rpc_server_send(r);
      return;
    }
  }
}

void rpc_server_delete_request(rpc_server_request *req) {
  if (!req) return;
  if (!req->op) {
    core_log_line("delete null req, is not a good idea.");
    return;
  }
  if (!is_listed(req)) return;
  if (req->on_end) {
    rpc_request_end_fn fn = req->on_end;
    req->on_end = NULL;
    fn(req);
    /* The callback may already have removed it. */
    if (!is_listed(req)) return;
  }
  unlink_request(req);
  if (req->sending)
    req->removed = 1;
  else
    request_free(req);
}

/* ---------------------------------------------------------------- client */

void rpc_client_init(rpc_client *client, const char *name, void *context, rpc_client_send_fn send) {
  memset(client, 0, sizeof *client);
  client->name = name;
  client->context = context;
  client->next_id = 1;
  client->send = send;
}

namespace {

void unlink_entry(rpc_client *client, rpc_client_entry *entry) {
  rpc_client_entry **pp = &client->entries;
  while (*pp && *pp != entry) pp = &(*pp)->next;
  if (*pp) *pp = entry->next;
}

}  // namespace

rpc_client_entry *rpc_client_request(rpc_client *client, const char *op, const uint8_t *args, size_t args_length,
                                     rpc_client_callback callback, void *context) {
  if (!callback) {
    core_log_line("rpc_client_request: cb == NULL");
    return NULL;
  }
  if (!op) {
    core_log_line("rpc_client_request: op == NULL");
    return NULL;
  }
  if (!client->send) {
    core_log_line("rpc_client_request: client->send == NULL");
    return NULL;
  }
  rpc_client_entry *entry = (rpc_client_entry *)core_malloc(sizeof *entry);
  if (!entry) {
    core_log_line("malloc fail");
    return NULL;
  }
  memset(entry, 0, sizeof *entry);
  entry->client = client;
  entry->id = client->next_id == 0 ? 1 : client->next_id;
  client->next_id = entry->id + 1;
  entry->callback = callback;
  entry->context = context;
  rpc_client_entry **tail = &client->entries;
  while (*tail) tail = &(*tail)->next;
  *tail = entry;

  if (!args || args_length == 0) {
    args = EMPTY_ARRAY;
    args_length = sizeof EMPTY_ARRAY;
  }
  size_t op_length = strlen(op);
  message_buffer buffer(op_length + args_length + 64);
  size_t n = 0;
  if (buffer.data) {
    cbor_writer w;
    cbor_writer_init(&w, buffer.data, buffer.size);
    cbor_writer_put_string(&w, "op", op);
    cbor_writer_put_raw(&w, "args", args, args_length);
    cbor_writer_put_int64(&w, "id", entry->id);
    n = cbor_writer_finish(&w);
  }
  if (n == 0) {
    core_log_line("rpc_client_request: failed to build request");
    unlink_entry(client, entry);
    core_free(entry);
    return NULL;
  }
  client->send(entry, buffer.data, n);
  return entry;
}

rpc_client_entry *rpc_client_find(rpc_client *client, uint32_t id) {
  for (rpc_client_entry *e = client->entries; e; e = e->next)
    if (e->id == id && !e->cancelled) return e;
  return NULL;
}

void rpc_client_cancel_context(rpc_client *client, void *context) {
  rpc_client_entry **pp = &client->entries;
  while (*pp) {
    rpc_client_entry *e = *pp;
    if (e->context != context) {
      pp = &e->next;
      continue;
    }
    *pp = e->next;
    /* An entry whose callback is running is freed when that callback returns. */
    if (e->in_callback)
      e->cancelled = 1;
    else
      core_free(e);
  }
}

int rpc_client_receive(rpc_client *client, struct vorn_context *connection, const uint8_t *bytes, size_t length) {
  static const char *const keys[] = {"ack", "sig", "err", "fin"};
  cbor_reader reader;
  cbor_value value;
  int form = -1;
  int32_t raw_id = 0;
  for (int i = 0; i < 4; i++) {
    if (cbor_reader_find(&reader, bytes, length, keys[i], &value) == 0 &&
        cbor_reader_get_int(&value, &raw_id) == 0) {
      form = i;
      break;
    }
  }
  if (form < 0) {
    core_log_line("RPC error: no ack, sig, err or fin");
    return -1;
  }
  rpc_client_entry *entry = rpc_client_find(client, (uint32_t)raw_id);
  if (!entry) {
    if (form == 3) return 1;
    core_log_line("No RPC entry for id %d %s", raw_id, client->name ? client->name : "");
    return 1;
  }
  entry->err = form == 2;
  entry->sig = form == 1;
  entry->fin = form == 3;
  int final = form != 1;
  if (!entry->callback) {
    core_log_line("RPC callback is null! (id %d)", raw_id);
  } else {
    entry->in_callback = 1;
    entry->callback(entry, connection, bytes, length);
    entry->in_callback = 0;
  }
  if (entry->cancelled) {
    core_free(entry);
    return 0;
  }
  if (final) {
    unlink_entry(client, entry);
    core_free(entry);
  }
  return 0;
}
