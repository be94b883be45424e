/* Making contacts out of exported identities: "identity.contact.import" and "identity.contact.add",
 * and the entry through which an opened contact-request connection sends its request. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/core.h"
#include "core/rpc.h"

struct vorn_context;

int identity_contact_import_op_handler(rpc_server_request *req, const uint8_t *args, size_t args_length);
int identity_contact_add_op_handler(rpc_server_request *req, const uint8_t *args, size_t args_length);
/* Called when a contact-request connection this core opened has finished its handshake. */
void vorn_core_send_contact_request(vorn_core *core, struct vorn_context *connection);
