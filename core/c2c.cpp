/* Core-to-core requests: the two peer RPC servers, the connections' RPC clients and the
 * {"req"} / {"res"} wrapping of RPC messages into encrypted frames. */
#include "core/c2c.h"

#include <string.h>

#include "core/cbor.h"
#include "core/connection.h"
#include "core/hooks.h"
#include "core/services.h"

static rpc_op_record c2c_ops[] = {
    {"signals", nullptr, nullptr, signals_op_handler, nullptr},
};

static void c2c_acl_check(rpc_server_request *req, const char *op, const char *permission, const void *,
                          rpc_acl_continuation continuation) {
  if (strcmp(permission, "call") == 0) {
    static const char *const allowed[] = {"send", "peers", "signals", "iceOffer"};
    for (const char *name : allowed)
      if (strcmp(op, name) == 0) return continuation(req, 1);
    return continuation(req, 0);
  }
  core_log_line("core2core ACL check for op %s, test for illegal permission %s", op, permission);
  continuation(req, 0);
}

void c2c_servers_init(vorn_core *core) {
  core->c2c_rpc_server = rpc_server_create(core, vorn_core_connection_send);
  if (core->c2c_rpc_server) {
    rpc_server_set_name(core->c2c_rpc_server, "core-to-core");
    rpc_server_set_acl(core->c2c_rpc_server, c2c_acl_check);
    for (auto &op : c2c_ops) rpc_server_add_op(core->c2c_rpc_server, &op);
  }
  core->c2c_insecure_server = rpc_server_create(core, vorn_core_connection_send);
  if (core->c2c_insecure_server) rpc_server_set_name(core->c2c_insecure_server, "c2c insecure");
}

void c2c_rpc_receive(vorn_core *core, vorn_context *c, const uint8_t *bytes, size_t length) {
  rpc_server *server = c->contact_request ? core->c2c_insecure_server : core->c2c_rpc_server;
  if (server) vorn_rpc_server_receive(server, c, nullptr, bytes, length);
}

void c2c_rpc_response(vorn_core *, vorn_context *c, const uint8_t *bytes, size_t length) {
  rpc_client_receive(&c->client, c, bytes, length);
}

/* {key: message} into one frame; a message too large to wrap is logged and dropped. */
static int send_wrapped(vorn_context *c, const char *key, const uint8_t *bytes, size_t length, const char *too_large,
                        const char *writer_error) {
  if (length > C2C_MESSAGE_MAX) {
    core_log_line("%s", too_large);
    return -1;
  }
  uint8_t *buf = (uint8_t *)core_malloc(C2C_WRAP_BUFFER);
  if (!buf) return -1;
  cbor_writer w;
  cbor_writer_init(&w, buf, C2C_WRAP_BUFFER);
  cbor_writer_put_bytes(&w, key, bytes, length);
  size_t n = cbor_writer_finish(&w);
  int rc = -1;
  if (n == 0)
    core_log_line("%s", writer_error);
  else
    rc = connection_send(c->core, c, buf, n);
  core_free(buf);
  return rc;
}

int vorn_core_connection_send(rpc_server_request *req, const uint8_t *bytes, size_t length) {
  vorn_core *core = (vorn_core *)req->server->context;
  vorn_context *c = req->connection;
  if (!c || !connection_in_pool(core, c) || c->state == CTX_IDLE) {
    core_log_line("vorn_core_connection_send: The connection is null, bailing.");
    return -1;
  }
  return send_wrapped(c, "res", bytes, length, "vorn_core_connection_send: response too large",
                      "vorn_core_connection_send: CBOR error");
}

int vorn_core_rpc_client_send(rpc_client_entry *entry, const uint8_t *bytes, size_t length) {
  if (!entry) return core_log_line("vorn_core_rpc_client_send: req is NULL"), -1;
  if (!entry->client) return core_log_line("vorn_core_rpc_client_send: req->client is NULL"), -1;
  vorn_context *c = (vorn_context *)entry->client->context;
  if (!c) return core_log_line("vorn_core_rpc_client_send: req->client->context is NULL"), -1;
  if (!c->core) return core_log_line("vorn_core_rpc_client_send: connection->core is NULL"), -1;
  if (!connection_in_pool(c->core, c)) return core_log_line("vorn_core_rpc_client_send: connection is invalid"), -1;
  return send_wrapped(c, "req", bytes, length, "vorn_core_rpc_client_send: request too large",
                      "vorn_core_rpc_client_send: CBOR error");
}

void vorn_core_send_peers_rpc_req(vorn_core *, vorn_context *) {
  /* The service exchange ("peers") is not served by this core yet; nothing is asked. */
}

void c2c_connection_closed(vorn_core *core, vorn_context *c) {
  rpc_client *client = &c->client;
  rpc_client_entry *e = client->entries;
  client->entries = nullptr;
  while (e) {
    rpc_client_entry *next = e->next;
    if (e->in_callback)
      e->cancelled = 1;
    else
      core_free(e);
    e = next;
  }
  rpc_server *server = core->c2c_rpc_server;
  if (!server) return;
  for (;;) {
    rpc_server_request *found = nullptr;
    for (rpc_server_request *r = server->requests; r && !found; r = r->next)
      if (r->connection == c) found = r;
    if (!found) break;
    rpc_server_delete_request(found);
  }
}
