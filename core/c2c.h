/* Core-to-core requests: the two peer RPC servers, the RPC client of each connection, and how
 * requests and replies are wrapped into encrypted frames. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/core.h"
#include "core/rpc.h"

#define C2C_WRAP_BUFFER 16384
#define C2C_MESSAGE_MAX 16352

void c2c_servers_init(vorn_core *core);
/* A "req" from the peer: "c2c insecure" on a contact-request connection, else "core-to-core". */
void c2c_rpc_receive(vorn_core *core, struct vorn_context *connection, const uint8_t *bytes, size_t length);
/* A "res" from the peer, for the connection's RPC client. */
void c2c_rpc_response(vorn_core *core, struct vorn_context *connection, const uint8_t *bytes, size_t length);
int vorn_core_connection_send(rpc_server_request *req, const uint8_t *bytes, size_t length);
int vorn_core_rpc_client_send(rpc_client_entry *entry, const uint8_t *bytes, size_t length);
struct service_entry;

/* Asks the peer for its services: once a connection is established, and again when an app registers. */
void vorn_core_send_peers_rpc_req(vorn_core *core, struct vorn_context *connection);
/* "peers": one item per local service the connection's pair may see; the request stays open for updates. */
int peers_op_handler(rpc_server_request *req, const uint8_t *args, size_t args_length);
/* "send": a payload from an app on the peer's host for one of this host's apps. */
int send_op_handler(rpc_server_request *req, const uint8_t *args, size_t args_length);
/* A local service came (online) or went: an update item to every peer subscribed by "peers". */
void service_online_notify(vorn_core *core, const struct service_entry *service, int online);
/* "peer" frames, online, for the connection's remote services to the apps that speak their protocol
 * (first or second), or to `only` when given. */
void connection_services_notify(vorn_core *core, struct vorn_context *connection, const struct service_entry *only);
/* The link to the pair's host ended for good: its apps hear each service of *list offline, with
 * "lost" saying whether payloads they were told were sent may not have reached the peer; the list
 * is freed. */
void services_gone_notify(vorn_core *core, const uint8_t *luid, const uint8_t *ruid, const uint8_t *rhid,
                          struct remote_service **list, bool lost);
/* The services of *list that *into lacks are moved to its end while it has room for them
 * (REMOTE_SERVICES_PER_LINK); the others are freed. */
void remote_services_merge(struct remote_service **into, struct remote_service **list);
/* After a grant or a change of contact settings: the app hears of the remote services on uid's
 * connections and of the same-host apps of its first protocol, and they of it. */
void app_peers_refresh(vorn_core *core, const uint8_t *vsid, const uint8_t *uid);
/* Forgets the connection's remote services (or a list of them kept elsewhere), telling no app. */
void remote_services_clear(struct vorn_context *connection);
void remote_services_free(struct remote_service **list);
/* Forgets the connection's client entries (without calling them) and its open requests. */
void c2c_connection_closed(vorn_core *core, struct vorn_context *connection);
