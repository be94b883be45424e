/* App administration ("app.*") and the admin request relay ("admin.request", "admin.response").
 * Pending admin requests live in memory only, in creation order, and leave with their app. */
#include "core/app_admin.h"

#include <string.h>

#include "core/app_transport.h"
#include "core/apps.h"
#include "core/c2c.h"
#include "core/cbor.h"
#include "core/connection.h"
#include "core/hooks.h"
#include "core/op_args.h"
#include "core/ops.h"
#include "core/rpc.h"
#include "core/services.h"

// Handles admin requests about apps and relays messages between apps and admins. An app's
// admin.request becomes an entry in pending_requests and a signal to the admins; an admin's
// admin.response finds the entry by id, signals the app that asked and frees the entry. The other
// handlers check that the caller is an admin, read their arguments, then read or change the app
// database and the running services, and several signal apps about the change. Where a helper has
// already sent an error, the handler returns 0 without a second reply.
#define APP_LIST_BYTES_PER_APP 426
#define APP_LIST_BYTES_BASE 128
#define APP_PEERS_BUFFER 16384
#define ADMIN_SIGNAL_BUFFER 1024
#define CONTACT_MODE_TEXT_MAX 15

// One request awaiting an admin's answer. The list owns it: allocated in admin_request_op, freed
// when it is answered or its app goes.
typedef struct admin_request {
  uint32_t id;
  uint8_t vsid[VORN_ID_LEN];
  char type[ADMIN_REQUEST_TYPE_KEPT + 1];
  struct admin_request *next;
} admin_request;

// Nothing here locks the list or the counter, so the calls that touch them must not overlap.
static admin_request *pending_requests;
static uint32_t admin_request_counter = 1;

static vorn_core *core_of(rpc_server_request *req) { return (vorn_core *)req->server->context; }

static int ack_bool(rpc_server_request *req, int flag) {
  uint8_t b = flag ? 0xf5 : 0xf4;
  return rpc_server_send_ack(req, &b, 1);
}

// A length of 0 means the encoding failed; the caller then gets an internal error instead of a
// partial reply. The buffer stays the caller's to free.
static int ack_written(rpc_server_request *req, cbor_writer *w, const char *what) {
  size_t n = cbor_writer_finish(w);
  if (n == 0) {
    core_log_line("CBOR error in %s", what);
    return vorn_rpc_server_error(req, RPC_ERR_INTERNAL, "Internal error");
  }
  return rpc_server_send_ack(req, cbor_writer_buffer(w), n);
}

/* The service's name field may fill all 32 bytes without a terminator. */
static void service_name(const service_entry *s, char *out) {
  // out needs SERVICE_NAME_SIZE + 1 bytes: a name that fills all 32 puts the terminator at
  // out[32].
  size_t n = strnlen(s->name, SERVICE_NAME_SIZE);
  memcpy(out, s->name, n);
  out[n] = 0;
}

/* ---- admin requests ---- */

int admin_requests_pending(void) {
  int n = 0;
  for (const admin_request *r = pending_requests; r; r = r->next) n++;
  return n;
}

void admin_requests_app_gone(vorn_core *, const uint8_t *vsid) {
  admin_request **pp = &pending_requests;
  while (*pp) {
    admin_request *r = *pp;
    if (memcmp(r->vsid, vsid, VORN_ID_LEN) == 0) {
      *pp = r->next;
      core_free(r);
    } else {
      // Moves on only when nothing was removed: after a removal *pp already is the next entry, so
      // two neighbours of the same app both go.
      pp = &r->next;
    }
  }
}

/* A text argument of at most ADMIN_REQUEST_TEXT_MAX bytes, or none when the element is absent or
 * not a text. -1 when it is a longer text: the signal could not carry it whole. */
static int optional_text(rpc_server_request *req, int index, char *out, size_t *length) {
  cbor_value v;
  out[0] = 0;
  *length = 0;
  // Leaves out empty and the length 0, which the callers read as no text given. out must hold
  // ADMIN_REQUEST_TEXT_MAX + 1 bytes.
  if (op_arg(req, index, &v) != 0 || cbor_reader_type(&v) != VORN_CBOR_TYPE_TEXT) return 0;
  return op_arg_text(&v, out, ADMIN_REQUEST_TEXT_MAX, length) == OP_ARG_OK ? 0 : -1;
}

/* Starts the signal [name, {"id": ...}] in buf (ADMIN_SIGNAL_BUFFER bytes); the caller adds the rest. */
static void open_signal(cbor_writer *w, uint8_t *buf, const char *name, const admin_request *entry) {
  // The array and the map stay open; callers add their fields and go straight to
  // cbor_writer_finish without closing either.
  cbor_writer_init_empty(w, buf, ADMIN_SIGNAL_BUFFER);
  cbor_writer_root_array(w);
  cbor_writer_add_text(w, name);
  cbor_writer_open_map_item(w);
  cbor_writer_put_int64(w, "id", entry->id);
}

// Has no admin check, since this is how an app without that right asks for something. The
// arguments and the app's limit are checked before the entry is allocated, so a refused request
// leaves nothing in the list.
int admin_request_op(rpc_server_request *req, const uint8_t *, size_t) {
  vorn_core *core = core_of(req);
  const service_entry *service = (const service_entry *)req->context;
  if (!service) return vorn_rpc_server_error(req, RPC_ERR_INTERNAL, "App context not found");

  cbor_value v;
  if (op_arg(req, 0, &v) != 0 || cbor_reader_type(&v) != VORN_CBOR_TYPE_TEXT)
    return vorn_rpc_server_error(req, RPC_ERR_BAD_REQUEST, "Argument 0 (type) must be string");
  char type[ADMIN_REQUEST_TYPE_MAX + 1];
  size_t type_length = 0;
  if (op_arg_text(&v, type, ADMIN_REQUEST_TYPE_MAX, &type_length) != OP_ARG_OK || type_length == 0)
    return vorn_rpc_server_error(req, RPC_ERR_BAD_REQUEST, "Invalid type length");
  char reason[ADMIN_REQUEST_TEXT_MAX + 1];
  size_t reason_length = 0;
  if (optional_text(req, 1, reason, &reason_length) != 0)
    return vorn_rpc_server_error(req, RPC_ERR_BAD_REQUEST, "Argument 1 (reason) must be at most 255 bytes");

  // Counted by vsid, so all connections of one app share one allowance, and an app at its limit
  // does not block the others.
  int open = 0;
  for (const admin_request *r = pending_requests; r; r = r->next)
    if (memcmp(r->vsid, service->vsid, VORN_ID_LEN) == 0) open++;
  if (open >= ADMIN_REQUESTS_PER_APP)
    return vorn_rpc_server_error(req, RPC_ERR_BAD_REQUEST, "Too many pending admin requests");

  admin_request *entry = (admin_request *)core_malloc(sizeof *entry);
  if (!entry) return vorn_rpc_server_error(req, RPC_ERR_INTERNAL, "Memory allocation failed");
  memset(entry, 0, sizeof *entry);
  // After id 4294967295 the 32-bit counter wraps to 0; this moves it on to 1, so 0 is never handed
  // out.
  if (admin_request_counter == 0) admin_request_counter = 1;
  entry->id = admin_request_counter++;
  memcpy(entry->vsid, service->vsid, VORN_ID_LEN);
  // The type is accepted at one length and kept at another: the entry, and so both signals, carry
  // the cut form, with room left for the terminator.
  size_t kept = op_utf8_cut(type, type_length, ADMIN_REQUEST_TYPE_KEPT);
  memcpy(entry->type, type, kept);
  entry->type[kept] = 0;
  // tail ends at the last entry's next field, or at pending_requests itself when the list is
  // empty, so one assignment serves both cases.
  admin_request **tail = &pending_requests;
  while (*tail) tail = &(*tail)->next;
  *tail = entry;

  char name[SERVICE_NAME_SIZE + 1];
  service_name(service, name);
  uint8_t buf[ADMIN_SIGNAL_BUFFER];
  cbor_writer w;
  open_signal(&w, buf, "admin.request", entry);
  cbor_writer_put_bytes(&w, "appId", entry->vsid, VORN_ID_LEN);
  cbor_writer_put_string(&w, "requestType", entry->type);
  cbor_writer_put_string(&w, "appName", name);
  if (reason_length) cbor_writer_put_string(&w, "reason", reason);
  size_t n = cbor_writer_finish(&w);
  if (n)
    core_signal_admins_data(core, buf, n);
  else
    core_log_line("CBOR error in admin.request signal");

  uint8_t reply[32];
  cbor_writer_init(&w, reply, sizeof reply);
  cbor_writer_put_int64(&w, "id", entry->id);
  return ack_written(req, &w, "admin.request");
}

// Any admin may answer. The first answer takes the entry out of the list, so a second one with the
// same id gets "Request not found".
int admin_response_op(rpc_server_request *req, const uint8_t *, size_t) {
  if (!ops_require_admin(req)) return 0;
  vorn_core *core = core_of(req);
  cbor_value v;
  int64_t id = -1;
  if (op_arg(req, 0, &v) != 0 || cbor_reader_type(&v) != VORN_CBOR_TYPE_INTEGER)
    return vorn_rpc_server_error(req, RPC_ERR_BAD_REQUEST, "Argument 0 (id) must be int");
  if (op_arg_int64(&v, &id) != 0) id = -1; /* beyond any id: not found */
  int success = 0;
  if (op_arg(req, 1, &v) != 0 || cbor_reader_get_bool(&v, &success) != 0)
    return vorn_rpc_server_error(req, RPC_ERR_BAD_REQUEST, "Argument 1 (success) must be bool");
  char message[ADMIN_REQUEST_TEXT_MAX + 1];
  size_t message_length = 0;
  if (optional_text(req, 2, message, &message_length) != 0)
    return vorn_rpc_server_error(req, RPC_ERR_BAD_REQUEST, "Argument 2 (message) must be at most 255 bytes");

  // Compared in 64 bits: cutting the argument down to 32 would let 4294967297 match request 1.
  admin_request **pp = &pending_requests;
  while (*pp && (int64_t)(*pp)->id != id) pp = &(*pp)->next;
  if (!*pp) return vorn_rpc_server_error(req, RPC_ERR_NOT_FOUND, "Request not found");
  admin_request *entry = *pp;

  uint8_t buf[ADMIN_SIGNAL_BUFFER];
  cbor_writer w;
  open_signal(&w, buf, "admin.response", entry);
  cbor_writer_put_string(&w, "requestType", entry->type);
  cbor_writer_put_bool(&w, "success", success);
  if (message_length) cbor_writer_put_string(&w, "message", message);
  size_t n = cbor_writer_finish(&w);
  if (n)
    core_signal_app_data(core, entry->vsid, buf, n);
  else
    core_log_line("CBOR error in admin.response signal");

  /* The sends above never free anything, so the link is still where it was found. */
  *pp = entry->next;
  core_free(entry);
  return ack_bool(req, 1);
}

/* ---- app list and removal ---- */

int app_list_op(rpc_server_request *req, const uint8_t *, size_t) {
  if (!ops_require_admin(req)) return 0;
  vorn_core *core = core_of(req);
  size_t count = HASH_COUNT(core->apps);
  // Grows with the number of apps: three give 426 * 3 + 128 = 1406 bytes. If the encoding fails,
  // ack_written answers with an error.
  size_t size = APP_LIST_BYTES_PER_APP * count + APP_LIST_BYTES_BASE;
  uint8_t *buf = (uint8_t *)core_malloc(size);
  if (!buf) return vorn_rpc_server_error(req, RPC_ERR_INTERNAL, "Out of memory");
  cbor_writer w;
  cbor_writer_init_empty(&w, buf, size);
  cbor_writer_root_array(&w);
  for (const app_permission_entry *e = core->apps; e; e = (const app_permission_entry *)e->hh.next) {
    const service_entry *s = service_find(core, e->vsid);
    cbor_writer_open_map_item(&w);
    cbor_writer_put_bytes(&w, "vsid", e->vsid, VORN_ID_LEN);
    cbor_writer_put_string(&w, "name", e->name);
    cbor_writer_put_bool(&w, "admin", e->admin);
    cbor_writer_put_bool(&w, "online", s != nullptr);
    if (s && s->protocols[0][0]) cbor_writer_put_string(&w, "protocol", s->protocols[0]);
    cbor_writer_open_array(&w, "identities");
    for (int i = 0; i < e->identity_count; i++) cbor_writer_add_bytes(&w, e->identities[i], VORN_ID_LEN);
    cbor_writer_close(&w);
    cbor_writer_close(&w);
  }
  int rc = ack_written(req, &w, "app.list");
  core_free(buf);
  return rc;
}

/* Checks argument 0 as an app's vsid; answers the error itself and returns -1 when it is not. */
static int vsid_arg(rpc_server_request *req, uint8_t *vsid) {
  if (op_arg_id(req, 0, vsid) == OP_ARG_OK) return 0;
  vorn_rpc_server_error(req, RPC_ERR_BAD_REQUEST, "Argument 0 must be vsid Buffer(32)");
  return -1;
}

// Same contract as vsid_arg, for argument 1. Callers join the two with ||, so a bad vsid stops
// before this check and only one error goes out.
static int uid_arg(rpc_server_request *req, uint8_t *uid) {
  if (op_arg_id(req, 1, uid) == OP_ARG_OK) return 0;
  vorn_rpc_server_error(req, RPC_ERR_BAD_REQUEST, "Argument 1 must be uid Buffer(32)");
  return -1;
}

int app_remove_op(rpc_server_request *req, const uint8_t *, size_t) {
  if (!ops_require_admin(req)) return 0;
  vorn_core *core = core_of(req);
  uint8_t vsid[VORN_ID_LEN];
  if (vsid_arg(req, vsid) != 0) return 0;
  const service_entry *caller = (const service_entry *)req->context;
  // Checked before anything is changed: an admin removing itself would have its own service and
  // connections closed while this request is still being answered.
  if (memcmp(caller->vsid, vsid, VORN_ID_LEN) == 0)
    return vorn_rpc_server_error(req, RPC_ERR_BAD_REQUEST, "Cannot remove yourself");
  if (!app_db_find(core, vsid)) return vorn_rpc_server_error(req, RPC_ERR_NOT_FOUND, "App not found");
  if (service_find(core, vsid)) service_unregister(core, vsid);
  /* A connection left open would keep speaking for an app that no longer exists. */
  app_connections_close(vsid);
  int rc = app_db_remove(core, vsid);
  core_signal_all(core, "app");
  return ack_bool(req, rc == 0);
}

/* ---- grants ---- */

static int grant_or_revoke(rpc_server_request *req, int grant) {
  if (!ops_require_admin(req)) return 0;
  vorn_core *core = core_of(req);
  uint8_t vsid[VORN_ID_LEN], uid[VORN_ID_LEN];
  if (vsid_arg(req, vsid) != 0 || uid_arg(req, uid) != 0) return 0;
  // Both calls return 0 on success. Any other result sends no signals and comes back as an ack of
  // false, not as an error.
  int rc = grant ? app_permission_grant_identity(core, vsid, uid) : app_permission_revoke_identity(core, vsid, uid);
  if (rc == 0) {
    core_signal_app(core, vsid, "identity");
    core_signal_all(core, "app");
    if (grant) app_peers_refresh(core, vsid, uid);
  }
  return ack_bool(req, rc == 0);
}

int app_grant_identity_op(rpc_server_request *req, const uint8_t *, size_t) { return grant_or_revoke(req, 1); }
int app_revoke_identity_op(rpc_server_request *req, const uint8_t *, size_t) { return grant_or_revoke(req, 0); }

int app_set_admin_op(rpc_server_request *req, const uint8_t *, size_t) {
  if (!ops_require_admin(req)) return 0;
  vorn_core *core = core_of(req);
  uint8_t vsid[VORN_ID_LEN];
  if (vsid_arg(req, vsid) != 0) return 0;
  cbor_value v;
  int admin = 0;
  if (op_arg(req, 1, &v) != 0 || cbor_reader_get_bool(&v, &admin) != 0)
    return vorn_rpc_server_error(req, RPC_ERR_BAD_REQUEST, "Argument 1 must be boolean");
  const app_permission_entry *e = app_db_find(core, vsid);
  // With a single admin app, clearing its flag is refused, while clearing the flag of an app that
  // is not an admin passes. Without this no app might be left that passes ops_require_admin.
  if (!admin && e && e->admin && app_db_admin_count(core) <= 1)
    return vorn_rpc_server_error(req, RPC_ERR_BAD_REQUEST, "Cannot remove admin from the last admin app");
  return ack_bool(req, app_db_set_admin(core, vsid, admin) == 0);
}

/* ---- peers and contact filters ---- */

int app_peers_op(rpc_server_request *req, const uint8_t *, size_t) {
  if (!ops_require_admin(req)) return 0;
  vorn_core *core = core_of(req);
  uint8_t vsid[VORN_ID_LEN];
  if (vsid_arg(req, vsid) != 0) return 0;
  // Null when the app is not running; the loop below then never starts and the reply is an empty
  // array, not an error.
  const service_entry *app = service_find(core, vsid);
  uint8_t *buf = (uint8_t *)core_malloc(APP_PEERS_BUFFER);
  if (!buf) return vorn_rpc_server_error(req, RPC_ERR_INTERNAL, "Out of memory");
  cbor_writer w;
  cbor_writer_init_empty(&w, buf, APP_PEERS_BUFFER);
  cbor_writer_root_array(&w);
  const vorn_context *pool = connection_pool_get(core);
  for (int i = 0; app && app->protocols[0][0] && pool && i < VORN_POOL_SIZE; i++) {
    const vorn_context *c = &pool[i];
    if (c->state == CTX_IDLE || c->protocol_state != PS_VORN_RUNNING) continue;
    // Only the app's first protocol is compared. The walk stops at the first match, so a
    // connection gives at most one row however many services its peer has.
    const remote_service *rs = c->remote_services;
    while (rs && strncmp(rs->key.protocol, app->protocols[0], SERVICE_PROTOCOL_SIZE) != 0) rs = remote_service_next(rs);
    if (!rs) continue;
    cbor_writer_open_map_item(&w);
    cbor_writer_put_bytes(&w, "ruid", c->ruid, VORN_ID_LEN);
    cbor_writer_put_bytes(&w, "rhid", c->rhid, VORN_ID_LEN);
    cbor_writer_put_int64(&w, "bytesIn", c->bytes_in);
    cbor_writer_put_int64(&w, "bytesOut", c->bytes_out);
    cbor_writer_put_string(&w, "transport", c->transport_kind == TRANSPORT_UTP ? "utp" : "tcp");
    cbor_writer_close(&w);
  }
  size_t n = cbor_writer_finish(&w);
  int rc = n ? rpc_server_send_ack(req, buf, n)
             : vorn_rpc_server_error(req, RPC_ERR_WRITE_FAILED, "Failed writing response.");
  core_free(buf);
  return rc;
}

// The position is the mode's number: app_set_contacts_op stores the index found here and
// app_get_contacts_op indexes with the stored mode, so the order must follow the APP_CONTACTS_
// constants.
static const char *const contact_mode_names[] = {"none", "all", "allow", "deny"};

// "deny" gives 3. An unknown text, one in another letter case such as "Deny", or one that is too
// long gives none rather than an error.
static int32_t contact_mode_from_text(const cbor_value *v) {
  char text[CONTACT_MODE_TEXT_MAX + 1];
  if (op_arg_text(v, text, CONTACT_MODE_TEXT_MAX, nullptr) != OP_ARG_OK) return APP_CONTACTS_NONE;
  for (int32_t i = 0; i < 4; i++)
    if (strcmp(text, contact_mode_names[i]) == 0) return i;
  return APP_CONTACTS_NONE;
}

// The settings are checked and gathered first and stored in one call; the signal, the refresh and
// the online notice follow only when that call returned 0.
int app_set_contacts_op(rpc_server_request *req, const uint8_t *, size_t) {
  if (!ops_require_admin(req)) return 0;
  vorn_core *core = core_of(req);
  uint8_t vsid[VORN_ID_LEN], uid[VORN_ID_LEN];
  if (vsid_arg(req, vsid) != 0 || uid_arg(req, uid) != 0) return 0;
  cbor_value settings, mode_value, list;
  if (op_arg(req, 2, &settings) != 0 || cbor_reader_type(&settings) != VORN_CBOR_TYPE_MAP)
    return vorn_rpc_server_error(req, RPC_ERR_BAD_REQUEST, "Argument 2 must be settings object");
  if (cbor_reader_map_get(&settings, "mode", &mode_value) != 0 ||
      cbor_reader_type(&mode_value) != VORN_CBOR_TYPE_TEXT)
    return vorn_rpc_server_error(req, RPC_ERR_BAD_REQUEST, "settings.mode must be string");
  int32_t mode = contact_mode_from_text(&mode_value);

  uint8_t contacts[APP_MAX_CONTACTS][VORN_ID_LEN];
  int count = 0;
  cbor_value it;
  // A missing contacts key, or a value that is not an array, leaves count at 0 and is not an
  // error.
  if (cbor_reader_map_get(&settings, "contacts", &list) == 0 && cbor_reader_enter_array(&list, &it) == 0) {
    for (; !cbor_reader_at_end(&it) && count < APP_MAX_CONTACTS; cbor_reader_next(&it)) {
      const uint8_t *p = nullptr;
      size_t n = 0;
      // An item that is not exactly VORN_ID_LEN bytes is skipped. count stays put, so the next
      // good item takes the same slot and the array has no gaps.
      if (op_arg_bytes(&it, VORN_ID_LEN, VORN_ID_LEN, contacts[count], &p, &n) != OP_ARG_OK) continue;
      // The bytes may be handed back from elsewhere than the slot offered, and only then need
      // copying; memcpy must not be given the same area twice.
      if (p != contacts[count]) memcpy(contacts[count], p, VORN_ID_LEN);
      count++;
    }
  }
  int rc = app_db_set_contacts(core, vsid, uid, mode, contacts, count);
  if (rc == -1) return vorn_rpc_server_error(req, RPC_ERR_NOT_FOUND, "App not found");
  if (rc == -2) return vorn_rpc_server_error(req, RPC_ERR_BAD_REQUEST, "Identity not granted to app");
  if (rc != 0) return vorn_rpc_server_error(req, RPC_ERR_INTERNAL, "Failed to set contact settings");
  core_signal_app(core, vsid, "identity");
  app_peers_refresh(core, vsid, uid);
  const service_entry *app = service_find(core, vsid);
  if (app) service_online_notify(core, app, 1);
  return ack_bool(req, 1);
}

int app_get_contacts_op(rpc_server_request *req, const uint8_t *, size_t) {
  if (!ops_require_admin(req)) return 0;
  vorn_core *core = core_of(req);
  uint8_t vsid[VORN_ID_LEN], uid[VORN_ID_LEN];
  if (vsid_arg(req, vsid) != 0 || uid_arg(req, uid) != 0) return 0;
  // The grant is looked up first; only when it is missing does a second lookup tell an unknown app
  // from an identity not granted.
  if (!app_db_has_identity(core, vsid, uid)) {
    if (!app_db_find(core, vsid)) return vorn_rpc_server_error(req, RPC_ERR_NOT_FOUND, "App not found");
    return vorn_rpc_server_error(req, RPC_ERR_BAD_REQUEST, "Identity not granted to app");
  }
  const app_contact_settings *s = app_db_find_contact_settings(core, vsid, uid);
  int32_t mode = s ? s->mode : APP_CONTACTS_NONE;
  // Keeps the index into contact_mode_names within 0 to 3, whatever number was stored.
  if (mode < APP_CONTACTS_ALL || mode > APP_CONTACTS_DENY) mode = APP_CONTACTS_NONE;
  // A 32-byte contact takes 34 bytes in CBOR, two of them its head, so ten would take 340; the 64
  // cover the keys, the mode and the array's head.
  uint8_t buf[64 + APP_MAX_CONTACTS * (VORN_ID_LEN + 2)];
  cbor_writer w;
  cbor_writer_init(&w, buf, sizeof buf);
  cbor_writer_put_string(&w, "mode", contact_mode_names[mode]);
  cbor_writer_open_array(&w, "contacts");
  for (int i = 0; s && i < s->contact_count && i < APP_MAX_CONTACTS; i++)
    cbor_writer_add_bytes(&w, s->contacts[i], VORN_ID_LEN);
  cbor_writer_close(&w);
  return ack_written(req, &w, "app.getContacts");
}
