/* The service registry, the app message handler (login, ready, RPC) and the core's signals.
 * A logged-in app is a service; its admin flag is copied from the app permission database at login. */
#include "core/services.h"

#include <string.h>

#include "core/app_news.h"
#include "core/app_transport.h"
#include "core/app_admin.h"
#include "core/apps.h"
#include "core/c2c.h"
#include "core/cbor.h"
#include "core/connection.h"
#include "core/handshake.h"
#include "core/hooks.h"
#include "core/identity.h"

// Caps how far a login or "ready" frame is searched, and a login is parsed from this cut prefix
// alone. An RPC frame of 10000 bytes is searched in its first 4096 bytes and then passed on at its
// full length.
#define LOGIN_LOOKUP_LIMIT 4096
#define SIGNAL_BUFFER 1024

// The slots never move, so a slot's address can serve as the context of its app's RPC requests and
// be compared as a pointer. Emptying a slot does not remove those requests; service_unregister
// does that as a separate step.
static service_entry registry[SERVICE_MAX];

// Zeroed names mark all the slots free. This must run before service_register, which indexes
// core->services directly.
void service_registry_init(vorn_core *core) {
  memset(registry, 0, sizeof registry);
  core->services = registry;
}

static int in_use(const service_entry *s) { return s->name[0] != 0; }

// The result points into the table itself and describes this app until service_unregister clears
// the slot, after which another login may fill it.
service_entry *service_find(vorn_core *core, const uint8_t *vsid) {
  if (!core->services || !vsid) return nullptr;
  for (int i = 0; i < SERVICE_MAX; i++) {
    service_entry *s = &core->services[i];
    if (in_use(s) && memcmp(s->vsid, vsid, VORN_ID_LEN) == 0) return s;
  }
  return nullptr;
}

// An app that is not logged in gets 0 even if the database holds a grant for it. The admin flag is
// the copy taken at login, so a later change of the stored flag has no effect here until the app
// logs in anew.
int app_has_identity(vorn_core *core, const uint8_t *vsid, const uint8_t *uid) {
  service_entry *s = service_find(core, vsid);
  if (!s) return 0;
  if (s->admin) return 1;
  return app_db_has_identity(core, vsid, uid);
}

// `login` is the encoded login message, read here for the protocols and the wanted admin flag. For
// a vsid that is already registered it returns 0 and leaves the slot alone: the new name,
// protocols and flag are ignored.
int service_register(vorn_core *core, const uint8_t *vsid, const char *name, const uint8_t *login, size_t length) {
  service_entry *existing = service_find(core, vsid);
  if (existing) {
    core_log_line("Service was already registered %.32s", existing->name);
    return 0;
  }
  size_t name_len = strnlen(name, SERVICE_NAME_SIZE);
  if (name_len == 0) return -2; /* an empty name would leave the slot looking free */
  service_entry *s = nullptr;
  for (int i = 0; i < SERVICE_MAX && !s; i++)
    if (!in_use(&core->services[i])) s = &core->services[i];
  if (!s) return -1;

  // Protocol fields that the login does not fill must read as empty strings, since
  // same_first_protocol compares them as they stand.
  memset(s, 0, sizeof *s);
  memcpy(s->vsid, vsid, VORN_ID_LEN);
  memcpy(s->name, name, name_len);

  cbor_reader reader;
  cbor_value v, it;
  if (cbor_reader_find(&reader, login, length, "protocols", &v) == 0 && cbor_reader_enter_array(&v, &it) == 0) {
    int kept = 0;
    // The index moves on only after a text was read, so an item that fails is skipped and the next
    // one takes its place. The reader is offered 10 of the 11 bytes, which leaves room for the
    // terminator at index 10.
    for (; !cbor_reader_at_end(&it) && kept < SERVICE_PROTOCOLS; cbor_reader_next(&it)) {
      size_t n = 0;
      if (cbor_reader_get_text(&it, s->protocols[kept], SERVICE_PROTOCOL_SIZE - 1, &n) == 0) {
        s->protocols[kept][n] = 0;
        kept++;
      }
    }
  }
  int admin = 0;
  // A flag that is missing or not a boolean counts as not asking for admin; admin is set back
  // because the failed read may have touched it.
  if (cbor_reader_find(&reader, login, length, "permissions.admin", &v) != 0 || cbor_reader_get_bool(&v, &admin) != 0)
    admin = 0;

  // A 32-byte name fills s->name without a terminator, so the database and the log get a copy of
  // 33 bytes that has one.
  char db_name[SERVICE_NAME_SIZE + 1];
  memcpy(db_name, s->name, name_len);
  db_name[name_len] = 0;
  app_permission_entry *entry = app_db_get_or_create(core, vsid, db_name, admin);
  if (entry) {
    // The database entry decides, not the flag the login asked for. Without an entry the app is
    // still registered, but as a plain app.
    s->admin = entry->admin;
  } else {
    s->admin = 0;
    core_log_line("Service %s: failed to create app permission entry", db_name);
  }
  return 0;
}

// Requests are matched by the address of the slot, whose contents are not read, so this also works
// on a slot that has just been cleared. A request left behind would seem to belong to the next app
// that gets the slot.
void app_requests_drop(vorn_core *core, service_entry *service) {
  rpc_server *server = core->app_rpc_server;
  if (!server) return;
  /* Deleting runs end callbacks that may remove other requests: start over after each one. */
  for (;;) {
    rpc_server_request *found = nullptr;
    for (rpc_server_request *r = server->requests; r && !found; r = r->next)
      if (r->context == service) found = r;
    if (!found) return;
    if (!found->op) {
      /* Never handed to a handler: unlink it by hand, delete refuses such records. */
      rpc_server_request **pp = &server->requests;
      while (*pp != found) pp = &(*pp)->next;
      *pp = found->next;
      core_free(found);
      continue;
    }
    rpc_server_delete_request(found);
  }
}

// Only the first protocol pairs two apps; a second one is stored but not compared. Two apps that
// both have none compare as equal.
static int same_first_protocol(const service_entry *a, const service_entry *b) {
  return strncmp(a->protocols[0], b->protocols[0], SERVICE_PROTOCOL_SIZE) == 0;
}

// The frame goes to `to` and describes `about`: luid is an identity of the receiver, ruid one of
// the other app. Both apps run on this host, so the remote host id is the host's own.
static void send_local_peer(vorn_core *core, const service_entry *to, const service_entry *about, const uint8_t *luid,
                            const uint8_t *ruid, int online) {
  uint8_t host_id[VORN_ID_LEN];
  core_get_host_id(core, host_id);
  uint8_t buf[512];
  cbor_writer w;
  cbor_writer_init(&w, buf, sizeof buf);
  cbor_writer_put_string(&w, "type", "peer");
  cbor_writer_open_map(&w, "peer");
  cbor_writer_put_bytes(&w, "luid", luid, VORN_ID_LEN);
  cbor_writer_put_bytes(&w, "ruid", ruid, VORN_ID_LEN);
  cbor_writer_put_bytes(&w, "rsid", about->vsid, VORN_ID_LEN);
  cbor_writer_put_bytes(&w, "rhid", host_id, VORN_ID_LEN);
  cbor_writer_put_string(&w, "protocol", about->protocols[0]);
  // This key sits inside the "peer" map and does not clash with the outer "type", which names the
  // kind of frame.
  cbor_writer_put_string(&w, "type", "N");
  cbor_writer_put_bool(&w, "online", online);
  cbor_writer_close(&w);
  size_t n = cbor_writer_finish(&w);
  if (n) send_core_to_app(core, to->vsid, buf, n);
}

// Works in one direction, so a caller that wants both apps told calls it twice. If a may use 2
// local identities and b may use 3, a gets 2 * 3 = 6 frames, among them pairs where both sides are
// the same identity.
void local_peers_notify(vorn_core *core, const service_entry *a, const service_entry *b, int online) {
  if (memcmp(a->vsid, b->vsid, VORN_ID_LEN) == 0) return;
  int count = local_identity_count(core);
  if (count <= 0) return;
  uint8_t(*uids)[VORN_ID_LEN] = (uint8_t(*)[VORN_ID_LEN])core_malloc((size_t)count * VORN_ID_LEN);
  if (!uids) return;
  count = local_identity_uids(core, uids, count);
  for (int i = 0; i < count; i++) {
    if (!app_has_identity(core, a->vsid, uids[i])) continue;
    for (int j = 0; j < count; j++)
      if (app_has_identity(core, b->vsid, uids[j])) send_local_peer(core, a, b, uids[i], uids[j], online);
  }
  core_free(uids);
}

// The notifications come first because they read the slot and look the app up by its vsid. Only
// then is the slot cleared, and its requests are dropped last.
void service_unregister(vorn_core *core, const uint8_t *vsid) {
  service_entry *s = service_find(core, vsid);
  if (!s) {
    core_log_line("Error: Could not find a service entry with the specified vsid");
    return;
  }
  core_signal_all(core, "app");
  service_online_notify(core, s, 0);
  for (int i = 0; i < SERVICE_MAX; i++) {
    service_entry *other = &core->services[i];
    if (other != s && in_use(other) && same_first_protocol(other, s)) local_peers_notify(core, other, s, 0);
  }
  admin_requests_app_gone(core, s->vsid);
  app_news_forget(core, s->vsid);
  // Dropping requests runs callbacks. With the name gone, from_admin and from_app reject requests
  // that still point at this slot, so a signal sent meanwhile does not go to the departed app.
  memset(s, 0, sizeof *s);
  app_requests_drop(core, s);
}

/* ---- signals ---- */

static size_t encode_signal(const char *name, uint8_t *buf, size_t size) {
  cbor_writer w;
  cbor_writer_init_empty(&w, buf, size);
  cbor_writer_root_array(&w);
  cbor_writer_add_text(&w, name);
  return cbor_writer_finish(&w);
}

typedef int (*signal_filter)(const rpc_server_request *req, const void *arg);

/* Sends one sig to every open "signals" request that the filter accepts (all when none), at most
 * `limit` of them. A send can remove requests, so the walk resumes by arrival number. */
static int send_to_subscribers(rpc_server *server, const uint8_t *data, size_t length, signal_filter filter,
                               const void *arg, int limit) {
  if (!server) return 0;
  uint32_t last = 0;
  // `started` keeps the first round from comparing against last = 0, which would skip a request
  // numbered 0.
  int started = 0, sent = 0;
  while (limit <= 0 || sent < limit) {
    rpc_server_request *next = nullptr;
    for (rpc_server_request *r = server->requests; r && !next; r = r->next) {
      // Relies on the list being in ascending order of `local`. With requests 3, 7 and 9, if the
      // send to 3 removes 7, the next round starts from the head again and finds 9.
      if (started && r->local <= last) continue;
      if (!r->op || strncmp(r->op, "signals", RPC_OP_MAX) != 0) continue;
      if (filter && !filter(r, arg)) continue;
      next = r;
    }
    if (!next) return sent;
    started = 1;
    // Saved before the send, since the request may no longer exist afterwards.
    last = next->local;
    rpc_server_send_sig(next, data, length);
    sent++;
  }
  return sent;
}

static int from_admin(const rpc_server_request *req, const void *) {
  const service_entry *s = (const service_entry *)req->context;
  return s && in_use(s) && s->admin;
}

// Here `arg` is the vsid of the wanted app, handed through send_to_subscribers unchanged.
static int from_app(const rpc_server_request *req, const void *vsid) {
  const service_entry *s = (const service_entry *)req->context;
  return s && in_use(s) && memcmp(s->vsid, vsid, VORN_ID_LEN) == 0;
}

// On the app side only admin apps hear it; on the c2c side no filter applies, so each open
// "signals" request there gets it. A server that is not set up counts as having no subscribers.
void core_signal_all(vorn_core *core, const char *name) {
  uint8_t buf[SIGNAL_BUFFER];
  size_t n = encode_signal(name, buf, sizeof buf);
  if (n == 0) {
    core_log_line("core_signal_all: signal name too long");
    return;
  }
  send_to_subscribers(core->app_rpc_server, buf, n, from_admin, nullptr, 0);
  send_to_subscribers(core->c2c_rpc_server, buf, n, nullptr, nullptr, 0);
}

int core_signal_admins_data(vorn_core *core, const uint8_t *data, size_t length) {
  return send_to_subscribers(core->app_rpc_server, data, length, from_admin, nullptr, 0);
}

// The limit of 1 means that an app with several open "signals" requests gets the data once, on the
// first in the list.
int core_signal_app_data(vorn_core *core, const uint8_t *vsid, const uint8_t *data, size_t length) {
  return send_to_subscribers(core->app_rpc_server, data, length, from_app, vsid, 1);
}

void core_signal_app(vorn_core *core, const uint8_t *vsid, const char *name) {
  uint8_t buf[SIGNAL_BUFFER];
  size_t n = encode_signal(name, buf, sizeof buf);
  if (n == 0) {
    core_log_line("core_signal_app: signal name too long");
    return;
  }
  send_to_subscribers(core->app_rpc_server, buf, n, from_app, vsid, 1);
}

// The request is not ended here, so it stays in the server's list under the op "signals", which is
// what send_to_subscribers looks for.
int signals_op_handler(rpc_server_request *req, const uint8_t *, size_t) {
  uint8_t buf[16];
  size_t n = encode_signal("ok", buf, sizeof buf);
  return rpc_server_send_sig(req, buf, n);
}

/* ---- messages from apps ---- */

void app_rpc_receive(vorn_core *core, const uint8_t *vsid, const uint8_t *payload, size_t length) {
  // Finding the vsid in the registry is not enough: another connection may have registered it, so
  // the delivering connection must itself be logged in.
  if (!app_delivering_logged_in()) return;
  service_entry *s = service_find(core, vsid);
  if (!s || !core->app_rpc_server) return;
  // The slot passed as context is what the signal filters and app_requests_drop later read from
  // the request.
  vorn_rpc_server_receive(core->app_rpc_server, nullptr, s, payload, length);
}

static void send_ready(vorn_core *core, const uint8_t *vsid) {
  uint8_t buf[64];
  cbor_writer w;
  cbor_writer_init(&w, buf, sizeof buf);
  cbor_writer_put_string(&w, "type", "signal");
  cbor_writer_put_string(&w, "signal", "ready");
  size_t n = cbor_writer_finish(&w);
  if (n) send_core_to_app(core, vsid, buf, n);
}

/* Every peer lists its services again for the apps of this host. */
static void ask_peers_again(vorn_core *core) {
  vorn_context *pool = connection_pool_get(core);
  for (int i = 0; pool && i < VORN_POOL_SIZE; i++)
    if (pool[i].state != CTX_IDLE && pool[i].protocol_state == PS_VORN_RUNNING && !pool[i].contact_request)
      vorn_core_send_peers_rpc_req(core, &pool[i]);
}

/* A login that cannot be served ends its connection: left open it would wait for "ready" for
 * ever, and nothing it sends afterwards may count as the app whose vsid it claimed. */
static int refuse_login(const char *line) {
  core_log_line("%s", line);
  return -1;
}

// The login's form is checked before anything is registered, so a malformed one leaves no slot
// behind. The vsid inside must equal the one the connection is known by.
static int handle_login(vorn_core *core, const uint8_t *vsid, const uint8_t *payload, size_t length,
                        const cbor_value *vsid_value) {
  size_t n = 0;
  const uint8_t *given = cbor_reader_bytes_ptr(vsid_value, &n);
  if (!given) return refuse_login("Failed to extract VSID");
  if (n != VORN_ID_LEN) return refuse_login("VSID format fail");
  if (memcmp(given, vsid, VORN_ID_LEN) != 0) return refuse_login("VSID mismatch");
  cbor_reader reader;
  cbor_value v;
  if (cbor_reader_find(&reader, payload, length, "name", &v) != 0 || cbor_reader_type(&v) != VORN_CBOR_TYPE_TEXT)
    return refuse_login("Cannot get service name");
  // Up to 33 bytes are read, one more than allowed, so that a 33-byte name is seen as too long and
  // refused, not cut to 32. The last byte is for the terminator.
  char name[SERVICE_NAME_SIZE + 2];
  size_t name_len = 0;
  if (cbor_reader_get_text(&v, name, SERVICE_NAME_SIZE + 1, &name_len) != 0)
    return refuse_login("Failed to extract service name");
  if (name_len > SERVICE_NAME_SIZE) return refuse_login("Service name too long");
  name[name_len] = 0;
  if (cbor_reader_find(&reader, payload, length, "protocols", &v) != 0 ||
      cbor_reader_type(&v) != VORN_CBOR_TYPE_ARRAY)
    return refuse_login("Cannot get protocols array");
  /* An app that got "ready" without a service would see every later request vanish unanswered;
   * it is told by its connection closing instead. */
  int rc = service_register(core, vsid, name, payload, length);
  ask_peers_again(core);
  if (rc == -1) {
    core_log_line("Service registry full (%d services): closing the connection of app %s", SERVICE_MAX, name);
    return -1;
  }
  if (rc == -2) return refuse_login("Service name empty: closing the app's connection");
  app_login_accepted();
  send_ready(core, vsid);
  return 0;
}

// The second step of a login: the app says it is ready, and only now are the others told of it and
// it of them.
static void handle_ready(vorn_core *core, const uint8_t *vsid) {
  service_entry *s = app_delivering_logged_in() ? service_find(core, vsid) : nullptr;
  if (!s) {
    core_log_line("Error getting service entry");
    return;
  }
  core_signal_all(core, "app");
  service_online_notify(core, s, 1);
  /* The other apps heard of each remote service when it arrived; only this one is new. */
  vorn_context *pool = connection_pool_get(core);
  for (int i = 0; pool && i < VORN_POOL_SIZE; i++)
    if (pool[i].state == CTX_CONNECTED) connection_services_notify(core, &pool[i], s);
  for (int i = 0; i < SERVICE_MAX; i++) {
    service_entry *other = &core->services[i];
    if (other == s || !in_use(other) || !same_first_protocol(other, s)) continue;
    // Both directions are needed: the new app learns of the one already here, and that one learns
    // of the new app.
    local_peers_notify(core, s, other, 1);
    local_peers_notify(core, other, s, 1);
  }
}

// The order of the tests decides what a frame is: a byte string "vsid" makes it a login, then any
// "ready" key makes it a ready message, and the rest goes to the RPC server. Only a refused login
// returns -1.
int app_message_handler(vorn_core *core, const uint8_t *vsid, const uint8_t *payload, size_t length) {
  size_t look = length < LOGIN_LOOKUP_LIMIT ? length : LOGIN_LOOKUP_LIMIT;
  cbor_reader reader;
  cbor_value v;
  if (cbor_reader_find(&reader, payload, look, "vsid", &v) == 0 && cbor_reader_type(&v) == VORN_CBOR_TYPE_BYTES)
    return handle_login(core, vsid, payload, look, &v);
  if (cbor_reader_find(&reader, payload, look, "ready", &v) == 0) {
    int ready = 0;
    if (cbor_reader_get_bool(&v, &ready) == 0 && ready)
      handle_ready(core, vsid);
    else
      core_log_line("'ready: false' from service, what does that mean?!");
    return 0;
  }
  app_rpc_receive(core, vsid, payload, length);
  return 0;
}
