/* The admin "connection." operations of the "core-from-app" server: list, pool, apps, connect,
 * disconnect, disconnect all and the maintenance on demand. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/rpc.h"

int connection_list_op_handler(rpc_server_request *req, const uint8_t *args, size_t args_length);
int connection_pool_op_handler(rpc_server_request *req, const uint8_t *args, size_t args_length);
int connection_apps_op_handler(rpc_server_request *req, const uint8_t *args, size_t args_length);
int connection_disconnect_op_handler(rpc_server_request *req, const uint8_t *args, size_t args_length);
int connection_connect_op_handler(rpc_server_request *req, const uint8_t *args, size_t args_length);
int connection_disconnect_all_op_handler(rpc_server_request *req, const uint8_t *args, size_t args_length);
int connection_check_op_handler(rpc_server_request *req, const uint8_t *args, size_t args_length);
