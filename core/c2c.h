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
/* Asks the peer for its services once a connection is established. */
void vorn_core_send_peers_rpc_req(vorn_core *core, struct vorn_context *connection);
/* Forgets the connection's client entries (without calling them) and its open requests. */
void c2c_connection_closed(vorn_core *core, struct vorn_context *connection);
