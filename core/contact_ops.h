/* Making contacts: import and direct adding of identity documents, the contact request exchange
 * between two cores with its pending list, and join mode through which a second device joins. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/core.h"
#include "core/identity.h"
#include "core/rpc.h"
#include "core/share.h"

struct vorn_context;

/* Unauthenticated peers fill the pending list, so it is bounded. */
#define CONTACT_REQUESTS_MAX 64
#define CONTACT_REQUEST_META_MAX 512
#define CONTACT_REQUEST_DATA_MAX 2048
#define CONTACT_REQUEST_CERT_MAX 3072

/* One request received and not yet answered. */
typedef struct pending_contact_request {
  uint8_t luid[VORN_ID_LEN];     /* the local identity asked */
  vorn_identity requester;       /* built from the requester's document; owns its hosts */
  uint8_t *meta;                 /* owned; none without meta */
  size_t meta_length;
  rpc_server_request *request;   /* the open "contactRequest"; none once it ended */
  uint32_t connection_id;        /* the request's own connection, by its never reused id */
  uint8_t signer[VORN_ID_LEN];   /* the requester's key that signed its connection and its cert */
  vorn_origin source;            /* where it came from (a relay, for a relayed session) */
  struct pending_contact_request *next;
} pending_contact_request;

int identity_contact_import_op_handler(rpc_server_request *req, const uint8_t *args, size_t args_length);
int identity_contact_add_op_handler(rpc_server_request *req, const uint8_t *args, size_t args_length);
int identity_contact_request_send_op_handler(rpc_server_request *req, const uint8_t *args, size_t args_length);
int identity_contact_request_list_op_handler(rpc_server_request *req, const uint8_t *args, size_t args_length);
int identity_contact_request_accept_op_handler(rpc_server_request *req, const uint8_t *args, size_t args_length);
int identity_contact_request_decline_op_handler(rpc_server_request *req, const uint8_t *args, size_t args_length);
int identity_join_enable_op_handler(rpc_server_request *req, const uint8_t *args, size_t args_length);
int identity_join_disable_op_handler(rpc_server_request *req, const uint8_t *args, size_t args_length);

/* "contactRequest" on the "c2c insecure" server: the receiving side. */
int contact_request_op_handler(rpc_server_request *req, const uint8_t *args, size_t args_length);
/* Called when a contact-request connection this core opened has finished its handshake. */
void vorn_core_send_contact_request(vorn_core *core, struct vorn_context *connection);
/* The requester's callback for the other core's answer. */
void contact_request_response(rpc_client_entry *entry, struct vorn_context *connection, const uint8_t *reply,
                              size_t length);
/* A contact request this core dials may be answered only by a key it already holds for the
 * identity asked: one more such key (ignored once VORN_CONTACT_REQUEST_KEYS are held). */
void contact_request_hold_key(struct vorn_context *connection, const uint8_t *pubkey);
/* For an identity this core stores, its stored signer keys are the ones held, whatever a cert or an
 * announcement lists: only her own key may answer for her. False when uid is not stored. */
bool contact_request_hold_stored_keys(vorn_core *core, struct vorn_context *connection, const uint8_t *uid);
/* The held key whose signer id this is, or none. */
const uint8_t *contact_request_held_key(const struct vorn_context *connection, const uint8_t *signer_id);
/* Appends a record to the pending list, taking over its hosts and meta; the stored entry, or none. */
pending_contact_request *pending_contact_request_add(vorn_core *core, pending_contact_request *record);
/* Drops, without answer, every pending request addressed to a local identity. */
void contact_requests_drop_for(vorn_core *core, const uint8_t *luid);
