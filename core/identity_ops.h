/* The identity operations of the app server: export, signers, signing and verifying (with the
 * verification bridge to admin apps), listing, reading, updating and removing identities. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/core.h"

#define IDENTITY_SIGN_DATA_MAX 16384
#define IDENTITY_OP_CLAIM_MIN 5
#define IDENTITY_OP_CLAIM_MAX 512
#define IDENTITY_GENESIS_DATA_MAX 4096
#define IDENTITY_LIST_MAX 64
/* Verifications one app may have waiting for an admin's answer at a time. */
#define IDENTITY_VERIFY_PENDING_PER_APP 64

int identity_export_op(rpc_server_request *req, const uint8_t *args, size_t args_length);
int identity_signer_create_op(rpc_server_request *req, const uint8_t *args, size_t args_length);
int identity_signer_add_op(rpc_server_request *req, const uint8_t *args, size_t args_length);
int identity_signer_remove_op(rpc_server_request *req, const uint8_t *args, size_t args_length);
int identity_sign_op(rpc_server_request *req, const uint8_t *args, size_t args_length);
int identity_verify_op(rpc_server_request *req, const uint8_t *args, size_t args_length);
int identity_verify_genesis_op(rpc_server_request *req, const uint8_t *args, size_t args_length);
int identity_verify_raw_op(rpc_server_request *req, const uint8_t *args, size_t args_length);
int identity_verify_response_op(rpc_server_request *req, const uint8_t *args, size_t args_length);
int identity_list_all(rpc_server_request *req, const uint8_t *args, size_t args_length);
int identity_get_full(rpc_server_request *req, const uint8_t *args, size_t args_length);
int identity_contact_list(rpc_server_request *req, const uint8_t *args, size_t args_length);
int identity_update_op(rpc_server_request *req, const uint8_t *args, size_t args_length);
int identity_remove_op(rpc_server_request *req, const uint8_t *args, size_t args_length);

/* Number of verifications waiting for an admin app's answer. */
int identity_verify_pending(void);
