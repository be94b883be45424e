/* The app and admin operations: admin apps manage other apps' permissions, contact filters and
 * admin flags, and any app may ask the admin apps for something through a relayed admin request. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/core.h"

#define ADMIN_REQUEST_TYPE_MAX 32   /* longer types are refused */
#define ADMIN_REQUEST_TYPE_KEPT 31  /* stored and relayed cut to this */
#define ADMIN_REQUEST_TEXT_MAX 255  /* reason and message */
#define ADMIN_REQUESTS_PER_APP 64   /* open requests one app may have waiting for an admin */

int admin_request_op(rpc_server_request *req, const uint8_t *args, size_t args_length);
int admin_response_op(rpc_server_request *req, const uint8_t *args, size_t args_length);
int app_list_op(rpc_server_request *req, const uint8_t *args, size_t args_length);
int app_remove_op(rpc_server_request *req, const uint8_t *args, size_t args_length);
int app_grant_identity_op(rpc_server_request *req, const uint8_t *args, size_t args_length);
int app_revoke_identity_op(rpc_server_request *req, const uint8_t *args, size_t args_length);
int app_set_admin_op(rpc_server_request *req, const uint8_t *args, size_t args_length);
int app_peers_op(rpc_server_request *req, const uint8_t *args, size_t args_length);
int app_set_contacts_op(rpc_server_request *req, const uint8_t *args, size_t args_length);
int app_get_contacts_op(rpc_server_request *req, const uint8_t *args, size_t args_length);

/* The app with this vsid is leaving: its pending admin requests are forgotten with it. */
void admin_requests_app_gone(vorn_core *core, const uint8_t *vsid);
/* Number of pending admin requests (all apps). */
int admin_requests_pending(void);
