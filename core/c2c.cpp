/* Core-to-core requests: the two peer RPC servers, the connections' RPC clients and the
 * {"req"} / {"res"} wrapping of RPC messages into encrypted frames. */
#include "core/hooks.h"

/* A table that cannot grow only costs its lookups more; one that cannot start is a refused add. */
#define HASH_NONFATAL_OOM 1
#define uthash_malloc(size) core_malloc(size)
#define uthash_free(ptr, size) core_free(ptr)

#include "core/c2c.h"

#include <string.h>

#include "core/app_news.h"
#include "core/apps.h"
#include "core/app_transport.h"
#include "core/cbor.h"
#include "core/connection.h"
#include "core/contact_ops.h"
#include "core/handshake.h"
#include "core/hooks.h"
#include "core/ice.h"
#include "core/link_resume.h"
#include "core/op_args.h"
#include "core/peer_ops.h"
#include "core/services.h"

#define PEER_ITEM_BUFFER 256
#define SEND_ARG_ERROR 41

static int c2c_signals_op_handler(rpc_server_request *req, const uint8_t *args, size_t args_length);

static rpc_op_record c2c_ops[] = {
    {"peers", nullptr, nullptr, peers_op_handler, nullptr},
    {"signals", nullptr, nullptr, c2c_signals_op_handler, nullptr},
    {"send", nullptr, nullptr, send_op_handler, nullptr},
    {"iceOffer", nullptr, nullptr, ice_offer_op_handler, nullptr},
};

/* What a contact-request connection may ask: it carries no identity checks. */
static rpc_op_record c2c_insecure_ops[] = {
    {"contactRequest", nullptr, nullptr, contact_request_op_handler, nullptr},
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
  if (core->c2c_insecure_server) {
    rpc_server_set_name(core->c2c_insecure_server, "c2c insecure");
    for (auto &op : c2c_insecure_ops) rpc_server_add_op(core->c2c_insecure_server, &op);
  }
}

void c2c_rpc_receive(vorn_core *core, vorn_context *c, const uint8_t *bytes, size_t length) {
  rpc_server *server = c->contact_request ? core->c2c_insecure_server : core->c2c_rpc_server;
  if (server) vorn_rpc_server_receive(server, c, nullptr, bytes, length);
}

void c2c_rpc_response(vorn_core *, vorn_context *c, const uint8_t *bytes, size_t length) {
  /* A "send" carries no id, so its refusal comes back as {"err": 0} that no entry waits for. */
  cbor_reader reader;
  cbor_value v;
  int32_t id = -1;
  if (cbor_reader_find(&reader, bytes, length, "err", &v) == 0 && cbor_reader_get_int(&v, &id) == 0 && id == 0) {
    int32_t code = 0;
    char msg[128] = "";
    if (cbor_reader_find(&reader, bytes, length, "data.code", &v) == 0) cbor_reader_get_int(&v, &code);
    if (cbor_reader_find(&reader, bytes, length, "data.msg", &v) == 0) op_arg_text_cut(&v, msg, sizeof msg, nullptr);
    core_log_line("Peer refused a send on connection %u: %d %s", c->id, (int)code, msg);
    return;
  }
  rpc_client_receive(&c->client, c, bytes, length);
}

/* {key: message} into one frame; a message too large to wrap is logged and dropped. Pending output
 * never drops one: it waits in the connection's control queue. 0 when it went out or waits. */
static int send_wrapped(vorn_context *c, const char *key, const uint8_t *bytes, size_t length, const char *too_large,
                        const char *writer_error) {
  if (length > C2C_MESSAGE_MAX) {
    core_log_line("%s", too_large);
    return -1;
  }
  uint8_t *buf = (uint8_t *)core_malloc(C2C_WRAP_BUFFER);
  if (!buf) {
    core_log_line("Connection %u: no memory to wrap a core-to-core message", c->id);
    return -1;
  }
  cbor_writer w;
  cbor_writer_init(&w, buf, C2C_WRAP_BUFFER);
  cbor_writer_put_bytes(&w, key, bytes, length);
  size_t n = cbor_writer_finish(&w);
  int rc = -1;
  if (n == 0)
    core_log_line("%s", writer_error);
  else if (connection_send_taken(connection_send_control(c->core, c, buf, n)))
    rc = 0;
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

/* ---- one open "peers" and "signals" per connection ---- */

/* A peer asking again replaces what it asked before: the older request ends with {"fin"}, so
 * every update reaches a connection once and nothing piles up. */
static void end_older_requests(rpc_server_request *req) {
  for (;;) {
    rpc_server_request *older = nullptr;
    for (rpc_server_request *r = req->server->requests; r && !older; r = r->next)
      if (r != req && r->connection == req->connection && r->op && strcmp(r->op, req->op) == 0) older = r;
    if (!older) return;
    rpc_server_send(older);
  }
}

static int c2c_signals_op_handler(rpc_server_request *req, const uint8_t *args, size_t args_length) {
  end_older_requests(req);
  return signals_op_handler(req, args, args_length);
}

/* ---- who sees what ---- */

static int service_in_use(const service_entry *s) { return s->name[0] != 0; }

static int same_first_protocol(const service_entry *a, const service_entry *b) {
  return strncmp(a->protocols[0], b->protocols[0], SERVICE_PROTOCOL_SIZE) == 0;
}

static int speaks(const service_entry *s, const char *protocol, int protocols) {
  for (int i = 0; i < protocols; i++)
    if (s->protocols[i][0] && strncmp(s->protocols[i], protocol, SERVICE_PROTOCOL_SIZE) == 0) return 1;
  return 0;
}

/* The pair and host a "peer" frame names, with "lost" told on a link's end (-1: not said): whether
 * payloads apps were told were sent may not have reached the peer. */
typedef struct peer_news {
  const uint8_t *luid, *ruid, *rhid;
  int online, lost;
} peer_news;

static peer_news news_of(const vorn_context *c, int online) { return {c->luid, c->ruid, c->rhid, online, -1}; }

/* What a link makes the core write to an app waits behind what its pair and host sent before; past
 * that source's share of a full app's backlog the link is not read until the app catches up, so its
 * peer is pushed back on and no other. */
static_assert(APP_OUT_QUEUES > VORN_POOL_SIZE + 2, "every link of the pool can have its own queue on an app");
static app_source source_of(const vorn_context *c) { return {c->luid, c->ruid, c->rhid}; }

static void deliver_from(vorn_core *, vorn_context *c) {
  if (!c) return app_output_source(nullptr);
  const app_source from = source_of(c);
  app_output_source(&from);
}

static void hold_for(vorn_core *core, vorn_context *c, const uint8_t *vsid) {
  app_output_source(nullptr);
  const app_source from = source_of(c);
  connection_hold_input(core, c, app_output_over_share(vsid, &from));
}

/* Tells the apps that speak the service's protocol (as first, or with `protocols` 2 also as second
 * protocol) and may see the pair; `only`, when given, is the one app told. The link `from`, when
 * given, carried the news: what is written at once counts as what that link sent the app, but an
 * app that is behind keeps only the newest state of each service, so the link never waits for its
 * news, unless the app's room for news is full. */
static void tell_apps(vorn_core *core, const peer_news *p, const remote_service *rs, int protocols,
                      const service_entry *only, vorn_context *from) {
  const app_news news = {p->luid, p->ruid, p->rhid, rs->key.rsid, rs->key.protocol, p->online, p->lost};
  for (int i = 0; core->services && i < SERVICE_MAX; i++) {
    const service_entry *app = &core->services[i];
    if (!service_in_use(app) || (only && app != only) || !speaks(app, rs->key.protocol, protocols)) continue;
    if (!app_peer_allowed(core, app->vsid, p->luid, p->ruid)) continue;
    deliver_from(core, from);
    if (app_news_tell(core, app, &news) == APP_NEWS_QUEUED && from)
      hold_for(core, from, app->vsid);
    else
      app_output_source(nullptr);
  }
}

/* ---- the service exchange ---- */

/* {"rsid", "name", "protocol", "online": true} on the first answer, {"rsid", "protocol", "online"} later. */
static size_t service_item(const service_entry *s, int with_name, int online, uint8_t *buf, size_t size) {
  char name[SERVICE_NAME_SIZE + 1];
  core_copy_text(name, sizeof name, s->name, strnlen(s->name, SERVICE_NAME_SIZE));
  cbor_writer w;
  cbor_writer_init(&w, buf, size);
  cbor_writer_put_bytes(&w, "rsid", s->vsid, VORN_ID_LEN);
  if (with_name) cbor_writer_put_string(&w, "name", name);
  cbor_writer_put_string(&w, "protocol", s->protocols[0]);
  cbor_writer_put_bool(&w, "online", online);
  return cbor_writer_finish(&w);
}

int peers_op_handler(rpc_server_request *req, const uint8_t *, size_t) {
  vorn_core *core = (vorn_core *)req->server->context;
  end_older_requests(req);
  vorn_context *c = req->connection;
  uint32_t id = c ? c->id : 0;
  for (int i = 0; c && core->services && i < SERVICE_MAX; i++) {
    const service_entry *s = &core->services[i];
    if (!service_in_use(s) || !s->protocols[0][0] || !app_peer_allowed(core, s->vsid, c->luid, c->ruid)) continue;
    uint8_t buf[PEER_ITEM_BUFFER];
    size_t n = service_item(s, 1, 1, buf, sizeof buf);
    if (n) rpc_server_send_sig(req, buf, n);
    if (c->id != id || c->state == CTX_IDLE) break;
  }
  return 0; /* stays open for the updates */
}

void service_online_notify(vorn_core *core, const service_entry *s, int online) {
  rpc_server *server = core->c2c_rpc_server;
  if (!server || !service_in_use(s) || !s->protocols[0][0]) return;
  uint8_t buf[PEER_ITEM_BUFFER];
  size_t n = service_item(s, 0, online, buf, sizeof buf);
  if (n == 0) return;
  /* A send can remove requests, so the walk resumes by arrival number. */
  uint32_t last = 0;
  for (;;) {
    rpc_server_request *next = nullptr;
    for (rpc_server_request *r = server->requests; r && !next; r = r->next) {
      if (r->local <= last || !r->op || strcmp(r->op, "peers") != 0 || !r->connection) continue;
      next = r;
    }
    if (!next) return;
    last = next->local;
    const vorn_context *c = next->connection;
    if (app_peer_allowed(core, s->vsid, c->luid, c->ruid)) rpc_server_send_sig(next, buf, n);
  }
}

static remote_service_key remote_service_key_of(const uint8_t *rsid, const char *protocol) {
  remote_service_key key;
  memset(&key, 0, sizeof key);
  memcpy(key.rsid, rsid, VORN_ID_LEN);
  core_copy_text(key.protocol, sizeof key.protocol, protocol, strlen(protocol));
  return key;
}

static remote_service *remote_service_find(remote_service *list, const remote_service_key *key) {
  remote_service *found = nullptr;
  HASH_FIND(hh, list, key, sizeof *key, found);
  return found;
}

/* What one update brings is added only while the peer's list has room: past that a peer only
 * spends its own link's updates. */
static remote_service *remote_service_add(vorn_context *c, const uint8_t *rsid, const char *protocol,
                                          const char *name) {
  if (HASH_COUNT(c->remote_services) >= REMOTE_SERVICES_PER_LINK) {
    if (!c->remote_services_full)
      core_log_line("Connection %u: the peer lists more than %d services; the others are not listed", c->id,
                    REMOTE_SERVICES_PER_LINK);
    c->remote_services_full = 1;
    return nullptr;
  }
  remote_service *rs = (remote_service *)core_malloc(sizeof *rs);
  if (!rs) return core_log_line("Out of memory when adding context peer!"), nullptr;
  memset(rs, 0, sizeof *rs);
  rs->key = remote_service_key_of(rsid, protocol);
  if (name) core_copy_text(rs->name, sizeof rs->name, name, strlen(name));
  unsigned before = HASH_COUNT(c->remote_services);
  HASH_ADD(hh, c->remote_services, key, sizeof rs->key, rs);
  if (HASH_COUNT(c->remote_services) == before) {
    core_free(rs);
    return core_log_line("Out of memory when adding context peer!"), nullptr;
  }
  return rs;
}

static void remote_service_drop(remote_service **list, remote_service *gone) {
  HASH_DEL(*list, gone);
  core_free(gone);
}

void remote_services_free(remote_service **list) {
  remote_service *rs, *next;
  HASH_ITER(hh, *list, rs, next) {
    HASH_DEL(*list, rs);
    core_free(rs);
  }
}

void remote_services_clear(vorn_context *c) {
  remote_services_free(&c->remote_services);
  c->remote_services_full = 0;
}

#define PEERS_REQUEST_MARK ((void *)&c2c_ops[0])

/* A reply on a newer "peers" request shows the peer took it; older ones it has not ended itself
 * would only bring every update twice. */
static void end_older_peers_requests(vorn_context *c, const rpc_client_entry *newer) {
  rpc_client_entry **at = &c->client.entries;
  while (*at && *at != newer) {
    rpc_client_entry *e = *at;
    if (e->context != PEERS_REQUEST_MARK || e->in_callback) {
      at = &e->next;
      continue;
    }
    *at = e->next;
    core_free(e);
  }
}

static void peers_callback(rpc_client_entry *entry, vorn_context *c, const uint8_t *reply, size_t length) {
  if (entry->fin || !c) return;
  end_older_peers_requests(c, entry);
  vorn_core *core = c->core;
  if (entry->err) {
    core_log_line("peers_callback: the peer refused \"peers\"");
    return;
  }
  cbor_reader reader;
  cbor_value v;
  char protocol[SERVICE_PROTOCOL_SIZE], name[SERVICE_NAME_SIZE + 1];
  uint8_t rsid[VORN_ID_LEN];
  if (cbor_reader_find(&reader, reply, length, "data.protocol", &v) != 0 ||
      op_arg_text_cut(&v, protocol, sizeof protocol, nullptr) != OP_ARG_OK)
    return core_log_line("No data.protocol in peers_callback!"), (void)0;
  const uint8_t *p = nullptr;
  size_t n = 0;
  if (cbor_reader_find(&reader, reply, length, "data.rsid", &v) != 0 ||
      op_arg_bytes(&v, VORN_ID_LEN, VORN_ID_LEN, rsid, &p, &n) != OP_ARG_OK)
    return core_log_line("No data.rsid in peers_callback!"), (void)0;
  if (p != rsid) memcpy(rsid, p, VORN_ID_LEN);
  int has_name = cbor_reader_find(&reader, reply, length, "data.name", &v) == 0 &&
                 op_arg_text_cut(&v, name, sizeof name, nullptr) == OP_ARG_OK;
  int online = 0;
  if (cbor_reader_find(&reader, reply, length, "data.online", &v) != 0 || cbor_reader_get_bool(&v, &online) != 0)
    return core_log_line("No data.online in peers_callback!"), (void)0;
  const remote_service_key key = remote_service_key_of(rsid, protocol);
  remote_service *rs = remote_service_find(c->remote_services, &key);
  /* A link made again may hear the peer's list before its resume is settled: what the earlier
   * link knew, its apps heard of there. */
  remote_service **kept_list = link_resume_kept_services(core, c);
  remote_service *kept = kept_list ? remote_service_find(*kept_list, &key) : nullptr;
  peer_news news = news_of(c, online);
  if (!online) {
    /* Apps heard only of listed services; one that went away is forgotten, so apps that look
     * later do not find it online and its room is free again. */
    if (!rs && !kept) return;
    tell_apps(core, &news, rs ? rs : kept, 1, nullptr, c);
    if (rs) remote_service_drop(&c->remote_services, rs);
    if (kept) remote_service_drop(kept_list, kept);
    return;
  }
  /* Apps hear of a service once while it stays: the peer lists its services again on each
   * "peers" request, and on a link that resumed. */
  const bool known = rs || kept;
  if (!rs) rs = remote_service_add(c, rsid, protocol, has_name ? name : nullptr);
  if (rs && !known) tell_apps(core, &news, rs, 1, nullptr, c);
}

void vorn_core_send_peers_rpc_req(vorn_core *, vorn_context *c) {
  /* The older request stays open here: the peer ends it with a fin as it takes this one, and an
   * update it sends on the older one before that must still land. */
  rpc_client_request(&c->client, "peers", nullptr, 0, peers_callback, PEERS_REQUEST_MARK);
}

void connection_services_notify(vorn_core *core, vorn_context *c, const service_entry *only) {
  peer_news news = news_of(c, 1);
  for (const remote_service *rs = c->remote_services; rs; rs = remote_service_next(rs))
    if (rs->key.protocol[0]) tell_apps(core, &news, rs, 2, only, nullptr);
}

void services_gone_notify(vorn_core *core, const uint8_t *luid, const uint8_t *ruid, const uint8_t *rhid,
                          remote_service **list, bool lost) {
  peer_news news = {luid, ruid, rhid, 0, lost};
  remote_service *rs, *next;
  HASH_ITER(hh, *list, rs, next) {
    if (rs->key.protocol[0]) tell_apps(core, &news, rs, 2, nullptr, nullptr);
    HASH_DEL(*list, rs);
    core_free(rs);
  }
}

void remote_services_merge(remote_service **into, remote_service **list) {
  remote_service *rs, *next;
  HASH_ITER(hh, *list, rs, next) {
    HASH_DEL(*list, rs);
    remote_service *found = nullptr;
    HASH_FIND(hh, *into, &rs->key, sizeof rs->key, found);
    const unsigned before = HASH_COUNT(*into);
    if (!found && before < REMOTE_SERVICES_PER_LINK) HASH_ADD(hh, *into, key, sizeof rs->key, rs);
    if (HASH_COUNT(*into) == before) core_free(rs);
  }
}

void app_peers_refresh(vorn_core *core, const uint8_t *vsid, const uint8_t *uid) {
  service_entry *app = service_find(core, vsid);
  if (!app) return;
  vorn_context *pool = connection_pool_get(core);
  for (int i = 0; pool && i < VORN_POOL_SIZE; i++) {
    vorn_context *c = &pool[i];
    if (c->state != CTX_CONNECTED || memcmp(c->luid, uid, VORN_ID_LEN) != 0) continue;
    peer_news news = news_of(c, 1);
    for (const remote_service *rs = c->remote_services; rs; rs = remote_service_next(rs))
      if (rs->key.protocol[0]) tell_apps(core, &news, rs, 2, app, nullptr);
  }
  for (int i = 0; i < SERVICE_MAX; i++) {
    service_entry *other = &core->services[i];
    if (other == app || !service_in_use(other) || !same_first_protocol(other, app)) continue;
    local_peers_notify(core, app, other, 1);
    local_peers_notify(core, other, app, 1);
  }
}

/* ---- "send": a payload for one of this host's apps ---- */

static int send_arg_error(rpc_server_request *req, const char *message) {
  core_log_line("send_op_handler: %s", message);
  return vorn_rpc_server_error(req, SEND_ARG_ERROR, message);
}

static int send_arg_id(rpc_server_request *req, int index, uint8_t *out, const char *not_bytes, const char *bad_length) {
  int rc = op_arg_id(req, index, out);
  if (rc == OP_ARG_WRONG_KIND) return send_arg_error(req, not_bytes), -1;
  if (rc != OP_ARG_OK) return send_arg_error(req, bad_length), -1;
  return 0;
}

int send_op_handler(rpc_server_request *req, const uint8_t *, size_t) {
  vorn_core *core = (vorn_core *)req->server->context;
  vorn_context *c = req->connection;
  uint8_t from[VORN_ID_LEN], to[VORN_ID_LEN];
  if (send_arg_id(req, 0, from, "rsid not Buffer.", "rsid not Buffer(32).") != 0 ||
      send_arg_id(req, 1, to, "lsid not Buffer.", "lsid not Buffer(32).") != 0)
    return 0;
  cbor_value v;
  char protocol[SERVICE_PROTOCOL_SIZE];
  if (op_arg(req, 2, &v) != 0 || op_arg_text_cut(&v, protocol, sizeof protocol, nullptr) != OP_ARG_OK)
    return send_arg_error(req, "Protocol not string.");
  if (op_arg(req, 3, &v) != 0 || cbor_reader_type(&v) != VORN_CBOR_TYPE_BYTES)
    return send_arg_error(req, "payload not Buffer.");
  size_t length = 0;
  const uint8_t *payload = cbor_reader_bytes_ptr(&v, &length);
  if (!payload) return send_arg_error(req, "Invalid payload encoding.");
  if (!c) return rpc_server_send_ack(req, nullptr, 0);
  /* The payload goes to the app from where it was decrypted. */
  if (app_peer_allowed(core, to, c->luid, c->ruid)) {
    peer_frame_from seen = {c->luid, c->ruid, c->rhid, from, protocol};
    deliver_from(core, c);
    app_news_before_frame(core, to, c->luid, c->ruid, c->rhid, from, protocol);
    if (peer_frame_deliver(core, to, &seen, payload, length) == PEER_FRAME_UNWRITTEN)
      core_log_line("send_op_handler: frame for the app could not be written");
    hold_for(core, c, to);
  }
  return rpc_server_send_ack(req, nullptr, 0);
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
  /* Requests on both servers end with their connection: a later answer would reach whatever
   * connection takes the slot next. */
  rpc_server *servers[2] = {core->c2c_rpc_server, core->c2c_insecure_server};
  for (rpc_server *server : servers) {
    for (;;) {
      rpc_server_request *found = nullptr;
      for (rpc_server_request *r = server ? server->requests : nullptr; r && !found; r = r->next)
        if (r->connection == c) found = r;
      if (!found) break;
      rpc_server_delete_request(found);
    }
  }
}
