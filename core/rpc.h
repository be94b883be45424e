/* The core's RPC layer: servers that dispatch named ops and answer in the four reply forms,
 * and clients that send requests to peers and route their replies to callbacks. */
#pragma once

#include <stddef.h>
#include <stdint.h>

struct vorn_context; /* a peer connection; none for requests that come from apps */

#define RPC_SERVER_NAME_LEN 16
#define RPC_OP_MAX 48
#define RPC_ERROR_MSG_MAX 255 /* longer error messages are cut to fit the reply */
/* A request whose args take this much or more keeps its record as the server's spare when it
 * ends, for the next large one: megabytes of fresh memory per request pay their page faults. */
#define RPC_ARGS_KEEP_MIN 65536

/* Error codes that many ops answer with; the codes one group of ops gives alone are named beside it. */
enum rpc_error_code : int32_t {
  RPC_ERR_UNKNOWN_OP = 8,          /* no such op: "Command not found or permission denied." */
  RPC_ERR_REQUEST_REFUSED = 63,    /* the server could not take the request: op name too long, no memory */
  RPC_ERR_PERMISSION_DENIED = 200, /* the server's ACL refused the call: "Permission denied." */
  RPC_ERR_WRITE_FAILED = 303,      /* the reply did not fit its buffer: "Failed writing response." */
  RPC_ERR_BAD_REQUEST = 400,       /* a wrong argument, or a request that cannot be met as asked */
  RPC_ERR_FORBIDDEN = 403,         /* the caller lacks the admin right or grant the op needs */
  RPC_ERR_NOT_FOUND = 404,         /* what the arguments name does not exist */
  RPC_ERR_INTERNAL = 500,          /* the core failed: memory, encoding, storage, a reply too large */
};

typedef struct rpc_server rpc_server;
typedef struct rpc_server_request rpc_server_request;
typedef struct rpc_op_record rpc_op_record;
typedef struct rpc_client rpc_client;
typedef struct rpc_client_entry rpc_client_entry;

/* Returns what the transport did; -EMSGSIZE (a reply too large to carry) ends the request with
 * error 500 "Reply too large" instead. */
typedef int (*rpc_server_send_fn)(rpc_server_request *req, const uint8_t *bytes, size_t length);
/* The handler owns the request: it ends it with exactly one ack, error or fin, or keeps it
 * open for sig items. */
typedef int (*rpc_op_handler)(rpc_server_request *req, const uint8_t *args, size_t args_length);
typedef void (*rpc_acl_continuation)(rpc_server_request *req, int allowed);
/* Decides at once or later; either way it calls the continuation exactly once. */
typedef void (*rpc_acl_hook)(rpc_server_request *req, const char *op, const char *permission, const void *extra,
                             rpc_acl_continuation continuation);
typedef void (*rpc_request_end_fn)(rpc_server_request *req);

struct rpc_op_record {
  const char *op;
  const char *doc;       /* may be NULL */
  const char *signature; /* may be NULL */
  rpc_op_handler handler;
  rpc_op_record *next;
};

struct rpc_server {
  char name[RPC_SERVER_NAME_LEN]; /* not terminated when the name has 16 characters */
  rpc_op_record *ops;             /* registration order */
  uint32_t counter;
  void *context;
  rpc_server_send_fn send;
  rpc_server_request *requests; /* open requests, arrival order */
  rpc_acl_hook acl;
  rpc_server_request *spare;    /* the record of an ended large request, none when no such request ended */
};

struct rpc_server_request {
  rpc_server *server;
  const char *op; /* the record's own name; NULL until the op is found */
  const uint8_t *args;
  size_t args_length;
  int32_t id;
  uint32_t local; /* 1 for the server's first request */
  struct vorn_context *connection;
  void *context;
  rpc_request_end_fn on_end; /* runs when the request is removed */
  rpc_server_request *next;
  uint8_t sending; /* a reply is in the send function: removal waits for it to return */
  uint8_t removed;
  size_t capacity; /* room for args after the record */
  /* The request's own copy of its args follows the record, so a handler that answers
   * later still reads them after the frame they came in is gone. */
};

rpc_server *rpc_server_create(void *context, rpc_server_send_fn send);
/* Removes every open request without reply and frees the server (the records are static). */
void rpc_server_destroy(rpc_server *server);
void rpc_server_set_name(rpc_server *server, const char *name);
void rpc_server_set_acl(rpc_server *server, rpc_acl_hook hook);
void rpc_server_add_op(rpc_server *server, rpc_op_record *record);
int vorn_rpc_server_receive(rpc_server *server, struct vorn_context *connection, void *context,
                            const uint8_t *bytes, size_t length);
int rpc_server_send_ack(rpc_server_request *req, const uint8_t *data, size_t length);
int rpc_server_send_sig(rpc_server_request *req, const uint8_t *data, size_t length);
int rpc_server_send_raw(rpc_server_request *req, const uint8_t *data, size_t length, const char *key, int final);
int rpc_server_send(rpc_server_request *req);
int vorn_rpc_server_error(rpc_server_request *req, int32_t code, const char *message);
void rpc_server_emit_sig(rpc_server *server, const char *op, const uint8_t *data, size_t length);
/* Ends the sender's oldest open request with that id: a cancel never reaches another app's
 * or peer's request that happens to share the id. */
void rpc_server_end_request(rpc_server *server, struct vorn_context *connection, void *context, int32_t id);
void rpc_server_delete_request(rpc_server_request *req);

/* The callback reads the reply's "data" itself; the entry's flags say which form arrived. */
typedef void (*rpc_client_callback)(rpc_client_entry *entry, struct vorn_context *connection,
                                    const uint8_t *reply, size_t length);
typedef int (*rpc_client_send_fn)(rpc_client_entry *entry, const uint8_t *bytes, size_t length);

struct rpc_client_entry {
  rpc_client *client;
  uint32_t id;
  rpc_client_callback callback;
  void *context;
  rpc_client_entry *next;
  uint8_t err, sig, fin;
  uint8_t in_callback; /* freed by rpc_client_receive once the callback returns */
  uint8_t cancelled;
};

/* A zeroed record with context and send set is ready to use (a next id of 0 counts as 1). */
struct rpc_client {
  const char *name; /* NULL for the clients of peer connections */
  void *context;
  uint32_t next_id;
  rpc_client_entry *entries;
  rpc_client_send_fn send;
};

void rpc_client_init(rpc_client *client, const char *name, void *context, rpc_client_send_fn send);
rpc_client_entry *rpc_client_request(rpc_client *client, const char *op, const uint8_t *args, size_t args_length,
                                     rpc_client_callback callback, void *context);
int rpc_client_receive(rpc_client *client, struct vorn_context *connection, const uint8_t *bytes, size_t length);
rpc_client_entry *rpc_client_find(rpc_client *client, uint32_t id);
void rpc_client_cancel_context(rpc_client *client, void *context);
