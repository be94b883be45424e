/* Host configuration: the host id, host name and relay list kept in "vorn.conf", and the four
 * admin "host." operations of the "core-from-app" server. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/core.h"

#define CONFIG_FILE "vorn.conf"
#define CONFIG_MAX_SIZE 4096
#define CONFIG_VERSION "332c"
/* Servers a save names at most; a load keeps the first VORN_CONFIG_RELAYS. */
#define CONFIG_RELAYS_WRITTEN 32

/* 0; -1 cannot open; -2 the file was empty and has been written fresh; -3 too large. */
int config_load(vorn_core *core);
/* Bytes written; -1 cannot open; -3 write failed. The old file stays until the new one is complete. */
int config_save(vorn_core *core);
/* The file's content for the current settings; its length, or 0 when it does not fit. */
size_t config_encode(vorn_core *core, uint8_t *buf, size_t size);
/* The 500 answer of an operation whose change the file could not take; the change is undone. */
#define CONFIG_NOT_SAVED_TEXT "Failed to save configuration"

int host_config_op(rpc_server_request *req, const uint8_t *args, size_t args_length);
int host_get_op(rpc_server_request *req, const uint8_t *args, size_t args_length);
int host_set_name_op(rpc_server_request *req, const uint8_t *args, size_t args_length);
int host_skip_connection_acl_op(rpc_server_request *req, const uint8_t *args, size_t args_length);
