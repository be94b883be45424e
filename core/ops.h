/* The operation table of the "core-from-app" server and the core information operations
 * ("methods", "version", "permissions"); also the admin check that admin-only handlers start with. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/core.h"

#define CORE_PROTOCOL_VERSION "332c"

/* Builds "core-from-app": every record of the table whose handler exists, in table order. */
void core_app_server_init(vorn_core *core);

/* 1 when the request comes from an admin service; otherwise answers 403 "Admin permission
 * required" (which ends the request) and returns 0. */
int ops_require_admin(rpc_server_request *req);

int methods(rpc_server_request *req, const uint8_t *args, size_t args_length);
int version_op_handler(rpc_server_request *req, const uint8_t *args, size_t args_length);
int permissions(rpc_server_request *req, const uint8_t *args, size_t args_length);
