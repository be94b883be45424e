/* The "core-from-app" server: the one table of the core's app operations (name, doc, signature,
 * handler) and the three operations that describe the core to an app. */
#include "core/ops.h"

#include <string.h>

#include "core/app_admin.h"
#include "core/app_transport.h"
#include "core/apps.h"
#include "core/cbor.h"
#include "core/connection_ops.h"
#include "core/contact_ops.h"
#include "core/dht_ops.h"
#include "core/hooks.h"
#include "core/host_config.h"
#include "core/ice.h"
#include "core/identity_cert.h"
#include "core/identity_ops.h"
#include "core/nearby.h"
#include "core/peer_ops.h"
#include "core/relay.h"
#include "core/services.h"

// Connects the app-facing RPC server to the handlers that answer it, and answers a few descriptive
// requests itself. core_app_server_init passes the table's rows to a new server whose context is
// the core. Each request carries the asking app's service entry as its own context, and from it
// the admin check reads the admin flag and app_rpc_send the address for the reply. A handler
// builds its reply with a CBOR writer in a stack buffer and passes it to rpc_server_send_ack, or
// answers with an error; either way it answers once and then returns.
#define METHODS_BUFFER 8192
// Bounds the number of identities one "permissions" reply can carry. A 32-byte id takes 34 bytes
// as a CBOR byte string, so ten take 340 and fit beside the two keys and the flag. Eleven would
// take 374, and with at least 18 more bytes for the keys and the flag they pass 384, so the app
// would get the internal error instead. Raise this if an entry is to hold more identities.
#define PERMISSIONS_BUFFER 384

/* Every app operation in the order "methods" reports them. A record without a handler is not
 * served yet and is left out of the server; its texts wait here for it. Records marked admin
 * answer 403 to non-admin apps before looking at their arguments. */
static rpc_op_record app_ops[] = {
    {"methods", nullptr, "(void): string", methods, nullptr}, /* admin */
    {"signals", nullptr, "(filter?: string): Signal", signals_op_handler, nullptr},
    {"version", "Returns core version.", "(void): string", version_op_handler, nullptr},
    {"permissions", "Get this app's granted permissions.", "(void): Permissions", permissions, nullptr},
    {"peer.send", "Send payload to peer.", "(peer: Peer, payload: Buffer): bool", peer_send_op, nullptr},
    {"peer.pin", "Pin a peer — keep connected.", "(luid: Uid, ruid: Uid, rhid: Hid, policy: string, priority?: int): bool", peer_pin_op, nullptr},
    {"peer.unpin", "Remove a peer pin.", "(luid: Uid, ruid: Uid, rhid: Hid): bool", peer_unpin_op, nullptr},
    {"peer.pins", "List this app's peer pins.", "(void): Pin[]", peer_pins_op, nullptr},
    {"identity.signer.create", "Create new signer for existing identity", "(identityUid: Uid, name?: string): { signerId, pubkey }", identity_signer_create_op, nullptr}, /* admin */
    {"identity.signer.add", "Add remote signer (no privkey) to identity. Idempotent.", "(identityUid: Uid, pubkey: Buffer(32), name?: string): { added: bool }", identity_signer_add_op, nullptr}, /* admin */
    {"identity.export", nullptr, "(uid: Uid): Document", identity_export_op, nullptr}, /* admin */
    {"identity.signer.remove", "Remove signer from identity (signer is destroyed)", "(identityUid: Uid, signerId: Uid): bool", identity_signer_remove_op, nullptr}, /* admin */
    {"identity.sign", nullptr, "(uid: Uid, document: Document, claim: Buffer): Document", identity_sign_op, nullptr},
    {"identity.verify", nullptr, "(document: Document): Document", identity_verify_op, nullptr},
    {"identity.verifyGenesis", "Verify identity genesis using embedded pubkey.", "(data: Buffer, sign: Buffer, claim: Buffer): bool", identity_verify_genesis_op, nullptr},
    {"identity.verifyRaw", "Verify signature with explicit pubkey. Admin only.", "(pubkey: Buffer(32), hash: Buffer(32), sign: Buffer(64), claim: Buffer): bool", identity_verify_raw_op, nullptr}, /* admin */
    {"identity.verify.response", "Respond to verify bridge request. Admin only.", "(id: int, result: bool): bool", identity_verify_response_op, nullptr}, /* admin */
    {"identity.create", "Create new identity. Returns genesis CBOR for ds.inject.", "(name: string): { uid, data, signed }", identity_create, nullptr}, /* admin */
    {"identity.list", "List all identities (own + contacts).", "(void): Identity[]", identity_list_all, nullptr},
    {"identity.get", "Get identity with signers and contacts.", "(uid: Uid): Identity", identity_get_full, nullptr},
    {"identity.update", "Update identity metadata or host list.", "(uid: Uid, { name?, hosts? }): { success: bool }", identity_update_op, nullptr}, /* admin */
    {"identity.remove", "Remove identity and close all its connections.", "(uid: Uid): bool", identity_remove_op, nullptr}, /* admin */
    {"identity.contact.list", "List contacts of an identity.", "(uid: Uid): Contact[]", identity_contact_list, nullptr}, /* admin */
    {"identity.contact.import", nullptr, "(document: Document): Contact", identity_contact_import_op_handler, nullptr}, /* admin */
    {"identity.contact.request.send", nullptr, "(luid: Uid, contact: Contact): bool", identity_contact_request_send_op_handler, nullptr}, /* admin */
    {"identity.contact.request.list", nullptr, "(void): ContactRequest[]", identity_contact_request_list_op_handler, nullptr}, /* admin */
    {"identity.contact.request.accept", nullptr, "(luid: Uid, ruid: Uid): bool", identity_contact_request_accept_op_handler, nullptr}, /* admin */
    {"identity.contact.request.decline", nullptr, "(luid: Uid, ruid: Uid): bool", identity_contact_request_decline_op_handler, nullptr}, /* admin */
    {"identity.contact.add", "Directly add a contact (bypasses contact request flow).", "(luid: Uid, ruid: Uid): bool", identity_contact_add_op_handler, nullptr}, /* admin */
    {"identity.join.enable", "Enable join mode — allow other signers to join this identity.", "(uid: Uid): void", identity_join_enable_op_handler, nullptr}, /* admin */
    {"identity.join.disable", "Disable join mode — reject join-identity requests.", "(uid: Uid): void", identity_join_disable_op_handler, nullptr}, /* admin */
    {"connection.list", nullptr, "(void): Connection[]", connection_list_op_handler, nullptr}, /* admin */
    {"connection.pool", nullptr, "(void): PoolEntry[]", connection_pool_op_handler, nullptr}, /* admin */
    {"connection.apps", nullptr, "(host: Host): App[]", connection_apps_op_handler, nullptr}, /* admin */
    {"connection.disconnect", nullptr, "(id: number): bool", connection_disconnect_op_handler, nullptr}, /* admin */
    {"connection.connect", "Targeted connect attempt to a host. Counterpart of connection.disconnect.", "(luid: Buffer, ruid: Buffer, rhid?: Buffer): { attempts: number }", connection_connect_op_handler, nullptr}, /* admin */
    {"connection.disconnectAll", nullptr, "(): bool", connection_disconnect_all_op_handler, nullptr}, /* admin */
    {"connection.check", nullptr, "(id: number): bool", connection_check_op_handler, nullptr}, /* admin */
    {"ice.list", "List ICE connection pool slots — state, role, swap progress, peer UIDs. Admin only.", "(void): IceConn[]", ice_list_op_handler, nullptr}, /* admin */
    {"relay.list", nullptr, "(void): Relay[]", relay_list_op_handler, nullptr}, /* admin */
    {"relay.add", nullptr, "(relay: string): bool", relay_add_op_handler, nullptr}, /* admin */
    {"relay.remove", nullptr, "(relay: string): bool", relay_remove_op_handler, nullptr}, /* admin */
    {"nearby.list", nullptr, "(void): Identity[]", nearby_list_op, nullptr}, /* admin */
    {"nearby.clear", nullptr, "(void): bool", nearby_clear_op, nullptr}, /* admin */
    {"nearby.announce", nullptr, "(void): bool", nearby_announce_op, nullptr}, /* admin */
    {"nearby.contactRequest", nullptr, "(luid: Uid, ruid: Uid, rhid: Hid, meta?: Buffer): bool", nearby_contact_request_op, nullptr}, /* admin */
    {"dht.bootstrap", nullptr, "(host: string, port: int): { success: bool }", dht_bootstrap_op_handler, nullptr}, /* admin */
    {"dht.status", nullptr, "(void): { state: string, goodNodes: int, ... }", dht_status_op_handler, nullptr}, /* admin */
    {"dht.announce", nullptr, "(void): { success: bool, announced: int }", dht_announce_op_handler, nullptr}, /* admin */
    {"dht.search", nullptr, "(signerId: Buffer): { success: bool }", dht_search_op_handler, nullptr}, /* admin */
    {"dht.mutable.list", nullptr, "(void): { count: int, items: [...] }", dht_mutable_list_op_handler, nullptr}, /* admin */
    {"host.config", nullptr, nullptr, host_config_op, nullptr}, /* admin */
    {"host.get", "Get host ID and name.", "(void): { hid, name? }", host_get_op, nullptr}, /* admin */
    {"host.setName", "Set this host's display name.", "(name: string): { success: bool }", host_set_name_op, nullptr}, /* admin */
    {"host.skipConnectionAcl", nullptr, "(bool): string", host_skip_connection_acl_op, nullptr}, /* admin */
    {"app.list", nullptr, "(void): App[]", app_list_op, nullptr}, /* admin */
    {"app.remove", "Remove app and its permissions.", "(vsid: Buffer): bool", app_remove_op, nullptr}, /* admin */
    {"app.grantIdentity", nullptr, "(vsid: Buffer, uid: Buffer): bool", app_grant_identity_op, nullptr}, /* admin */
    {"app.revokeIdentity", nullptr, "(vsid: Buffer, uid: Buffer): bool", app_revoke_identity_op, nullptr}, /* admin */
    {"app.setAdmin", nullptr, "(vsid: Buffer, admin: bool): bool", app_set_admin_op, nullptr}, /* admin */
    {"app.peers", nullptr, "(vsid: Buffer): Peer[]", app_peers_op, nullptr}, /* admin */
    {"app.setContacts", nullptr, "(vsid: Buffer, uid: Buffer, settings: { mode: string, contacts?: Buffer[] }): bool", app_set_contacts_op, nullptr}, /* admin */
    {"app.getContacts", nullptr, "(vsid: Buffer, uid: Buffer): { mode: string, contacts: Buffer[] }", app_get_contacts_op, nullptr}, /* admin */
    {"admin.request", "Request something from admin app.", "(type: string, reason?: string): { id: int }", admin_request_op, nullptr},
    {"admin.response", "Respond to an admin request (admin only).", "(id: int, success: bool, message?: string): bool", admin_response_op, nullptr}, /* admin */
};

// The send callback given to rpc_server_create. It takes the core from the server's context and
// the receiver from the request's context, so one server can serve many apps and still send each
// reply to the app that asked.
static int app_rpc_send(rpc_server_request *req, const uint8_t *bytes, size_t length) {
  const service_entry *service = (const service_entry *)req->context;
  // Without a service entry there is no vsid to send to, so the bytes are dropped and the caller
  // gets -1.
  if (!service) return -1;
  return send_core_to_app((vorn_core *)req->server->context, service->vsid, bytes, length);
}

// Needs a core that outlives the server, because the server keeps it as its context and the
// handlers cast that context back to vorn_core.
void core_app_server_init(vorn_core *core) {
  rpc_server *server = rpc_server_create(core, app_rpc_send);
  // Nothing is reported from here: when creation fails, core->app_rpc_server keeps the value it
  // had before the call.
  if (!server) return;
  rpc_server_set_name(server, "core-from-app");
  // The count is worked out from the array itself, so a new operation needs only its row in the
  // table. The server is given the address of the static row, which stays valid for the life of
  // the process.
  for (size_t i = 0; i < sizeof app_ops / sizeof app_ops[0]; i++)
    if (app_ops[i].handler) rpc_server_add_op(server, &app_ops[i]);
  // Stored last, so whoever finds the server through the core finds it with its name and all its
  // operations in place.
  core->app_rpc_server = server;
}

// Decides by the admin flag in the service entry of the request, not by the stored permission
// entry that "permissions" reports, so the two can disagree for a while. A request without a
// service entry counts as not admin. On 0 the request has already been answered, so the caller
// must return at once without sending anything more.
int ops_require_admin(rpc_server_request *req) {
  const service_entry *service = (const service_entry *)req->context;
  if (service && service->admin) return 1;
  vorn_rpc_server_error(req, RPC_ERR_FORBIDDEN, "Admin permission required");
  return 0;
}

// Replies with one map keyed by operation name, each value being a small map of the texts that
// exist. For example, "version" becomes {"version": {"args": "(void): string", "doc": "Returns
// core version."}}.
int methods(rpc_server_request *req, const uint8_t *, size_t) {
  // Returns 0 because the 403 has already gone out; a second answer here would be sent for a
  // finished request.
  if (!ops_require_admin(req)) return 0;
  // The whole listing has to fit in this one buffer, so longer texts or more rows in the table use
  // up its room.
  uint8_t buf[METHODS_BUFFER];
  cbor_writer w;
  cbor_writer_init(&w, buf, sizeof buf);
  // Walks the server's own list rather than the table, so the reply shows what is really served.
  for (const rpc_op_record *rec = req->server->ops; rec; rec = rec->next) {
    cbor_writer_open_map(&w, rec->op);
    // Either text may be null and its key is then left out: "signals" has no "doc", and
    // "host.config" has neither text, so it appears as an empty map.
    if (rec->signature) cbor_writer_put_string(&w, "args", rec->signature);
    if (rec->doc) cbor_writer_put_string(&w, "doc", rec->doc);
    // Ends this operation's map; without it the next operation would be written inside this one.
    cbor_writer_close(&w);
  }
  // The results of the single writes are not looked at; a failure in one of them shows up here as
  // a length of 0. That is why this one check is enough, and why it must come before the buffer is
  // sent.
  size_t n = cbor_writer_finish(&w);
  if (n == 0) {
    core_log_line("methods: CBOR buffer overflow (buf=%zu)", sizeof buf);
    return vorn_rpc_server_error(req, RPC_ERR_INTERNAL, "methods response too large");
  }
  return rpc_server_send_ack(req, buf, n);
}

// Open to non-admin apps too, as it makes no admin check. The reply is a bare text: "332c" takes
// one head byte and four characters, 5 of the 16 bytes. A version of up to 15 characters would
// still fit.
int version_op_handler(rpc_server_request *req, const uint8_t *, size_t) {
  uint8_t buf[16];
  cbor_writer w;
  // The empty start is needed because the root is a text here; cbor_writer_init, used by the other
  // two operations, begins a root map that expects keys.
  cbor_writer_init_empty(&w, buf, sizeof buf);
  cbor_writer_root_text(&w, CORE_PROTOCOL_VERSION);
  size_t n = cbor_writer_finish(&w);
  return rpc_server_send_ack(req, buf, n);
}

// Tells an app about itself only: the entry is looked up by the vsid of the asking service and the
// arguments are ignored, so no admin check is needed.
int permissions(rpc_server_request *req, const uint8_t *, size_t) {
  const service_entry *service = (const service_entry *)req->context;
  // The vsid is needed for the lookup, so a missing service entry is answered as an internal
  // error, not as a refusal.
  if (!service) return vorn_rpc_server_error(req, RPC_ERR_INTERNAL, "App context not available");
  /* The stored flag, which may differ from the one the service copied at its login. */
  const app_permission_entry *entry = app_db_find((vorn_core *)req->server->context, service->vsid);
  uint8_t buf[PERMISSIONS_BUFFER];
  cbor_writer w;
  cbor_writer_init(&w, buf, sizeof buf);
  // An app with no stored entry still gets a complete reply, with admin false and an empty
  // identities array, so it need not handle a missing key.
  cbor_writer_put_bool(&w, "admin", entry ? entry->admin : 0);
  cbor_writer_open_array(&w, "identities");
  // Testing entry in the loop condition keeps the null case from reading identity_count.
  for (int i = 0; entry && i < entry->identity_count; i++)
    cbor_writer_add_bytes(&w, entry->identities[i], VORN_ID_LEN);
  // Closes the array only; the root map is completed by cbor_writer_finish.
  cbor_writer_close(&w);
  size_t n = cbor_writer_finish(&w);
  // A length of 0 means the writer failed, for instance because the identities did not fit, so no
  // partial list is ever sent.
  if (n == 0) {
    core_log_line("CBOR error in permissions");
    return vorn_rpc_server_error(req, RPC_ERR_INTERNAL, "Internal error");
  }
  return rpc_server_send_ack(req, buf, n);
}
