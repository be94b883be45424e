/* The admin app's DHT operations: start and bootstrap the DHT, read its state, publish the presence
 * records now, start a search and list the stored mutable items. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/rpc.h"

int dht_bootstrap_op_handler(rpc_server_request *req, const uint8_t *args, size_t args_length);
int dht_status_op_handler(rpc_server_request *req, const uint8_t *args, size_t args_length);
int dht_announce_op_handler(rpc_server_request *req, const uint8_t *args, size_t args_length);
int dht_search_op_handler(rpc_server_request *req, const uint8_t *args, size_t args_length);
int dht_mutable_list_op_handler(rpc_server_request *req, const uint8_t *args, size_t args_length);
