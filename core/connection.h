/* The pool of 100 peer connection contexts: the record, lookups, input rings, the TCP socket
 * functions, and the encrypted frames with their receive machine and transport events. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/core.h"
#include "core/rpc.h"

#define VORN_POOL_SIZE 100
#define VORN_RING_SIZE 4194304
#define VORN_MAX_FRAME 4194304
#define VORN_GCM_TAG_LEN 16
#define VORN_KEY_LEN 16
#define VORN_IV_LEN 12

enum vorn_context_state { CTX_IDLE = 0, CTX_IN_MAKING = 1, CTX_CONNECTED = 2, CTX_CLOSING = 3 };

enum vorn_transport_state {
  TS_INITIAL = 0,
  TS_WAIT_FRAME_LEN = 1,
  TS_WAIT_PAYLOAD = 2,
  TS_SERVER_WAIT_INITIAL = 3,
  TS_RELAY_CLIENT_SEND_SESSION_ID = 4,
  TS_CONNECTING = 5,
};

enum vorn_protocol_state {
  PS_INITIAL = 0,
  PS_DH = 1,
  PS_ID_VERIFY_SEND_CLIENT_HASH = 2,
  PS_ID_VERIFY_SERVER_HASH = 3,
  PS_VORN_HANDSHAKE = 4,
  PS_VORN_RUNNING = 5,
  PS_SERVER_DH = 6,
  PS_SERVER_VERIFY_CLIENT_HASH = 7,
  PS_SERVER_VORN_SEND_HANDSHAKE = 8,
  PS_SERVER_VORN_HANDSHAKE_READ_REPLY = 9,
};

enum vorn_transport_event { TE_CONNECTED = 0, TE_CLOSED = 1, TE_ACCEPTED = 2, TE_RELAY_SESSION_CONNECTED = 4 };
enum vorn_transport_kind { TRANSPORT_TCP = 0, TRANSPORT_UTP = 1 };

#define FRAME_FLAG_LAST 0x01

struct vorn_context;
typedef long (*vorn_send_fn)(struct vorn_context *context, const uint8_t *data, size_t length);

typedef struct vorn_ring {
  uint8_t *data;
  uint32_t capacity;
  uint32_t read;
  uint32_t used;
} vorn_ring;

/* A TCP connection's socket; uTP connections keep their slot in the same place. */
typedef struct tcp_holder {
  int fd;
} tcp_holder;

typedef struct remote_service {
  char name[33];
  uint8_t rsid[VORN_ID_LEN];
  char protocol[11];
  struct remote_service *next;
} remote_service;

typedef struct vorn_context {
  vorn_core *core;
  uint32_t id;
  uint32_t state;
  vorn_send_fn send;
  void *transport;
  void *upgraded_utp;
  uint8_t pending_flag;
  uint8_t *pending;
  uint32_t pending_length;
  uint32_t pending_offset;
  void *waiting_request;
  uint32_t transport_state;
  uint32_t protocol_state;
  uint32_t expected_frame_length;
  uint8_t luid[VORN_ID_LEN];
  uint8_t ruid[VORN_ID_LEN];
  uint8_t rhid[VORN_ID_LEN];
  uint8_t local_signer[VORN_ID_LEN];
  uint8_t remote_signer[VORN_ID_LEN];
  uint8_t receive_key[VORN_KEY_LEN];
  uint8_t send_key[VORN_KEY_LEN];
  uint8_t receive_iv[VORN_IV_LEN];
  uint8_t send_iv[VORN_IV_LEN];
  void *dh;
  vorn_ring ring;
  uint8_t *ring_storage;
  uint8_t owns_ring;
  uint8_t client_hash[32];
  uint8_t server_hash[32];
  uint32_t created_tick;
  uint32_t last_input_tick;
  uint32_t last_ping_tick;
  uint8_t outgoing;
  uint32_t transport_kind;
  uint8_t via_relay;
  struct relay_entry *relay;
  uint8_t contact_request;
  uint8_t *contact_request_data;
  size_t contact_request_length;
  remote_service *remote_services;
  uint32_t max_frame;
  uint8_t frame_flags;
  uint32_t bytes_in;
  uint32_t bytes_out;
  rpc_client client;
  rpc_client_send_fn client_send;
  uint8_t remote_ip[4];
  uint16_t remote_port;
} vorn_context;

/* ---- the pool ---- */
void context_pool(vorn_core *core);
vorn_context *connection_alloc(vorn_core *core, const uint8_t *luid, const uint8_t *ruid);
vorn_context *connection_find(vorn_core *core, const uint8_t *luid, const uint8_t *ruid, const uint8_t *rhid);
vorn_context *connection_find_best(vorn_core *core, const uint8_t *luid, const uint8_t *ruid, const uint8_t *rhid);
bool connection_is_connected_or_connecting(vorn_core *core, const uint8_t *luid, const uint8_t *ruid);
bool connection_in_pool(vorn_core *core, const vorn_context *context);
vorn_context *connection_pool_get(vorn_core *core);
void connection_set_send(vorn_core *core, vorn_context *context, vorn_send_fn send, void *transport);
void connection_feed_input(vorn_core *core, vorn_context *context, const uint8_t *data, long length);
long connection_input_free(vorn_core *core, vorn_context *context);
void connection_close_all(vorn_core *core);

/* ---- the input ring ---- */
void ring_init(vorn_ring *ring, uint8_t *storage, uint32_t capacity);
uint32_t ring_used(const vorn_ring *ring);
uint32_t ring_free(const vorn_ring *ring);
uint32_t ring_write(vorn_ring *ring, const uint8_t *data, uint32_t length);
uint32_t ring_read(vorn_ring *ring, uint8_t *out, uint32_t length);
uint32_t ring_skip(vorn_ring *ring, uint32_t length);

/* ---- sockets ---- */
/* Gives an accepted socket to a taken context: socket holder, write_to_tcp, transport event accepted. */
void connection_accept_tcp(vorn_core *core, vorn_context *context, int fd);
void core_tcp_connect(vorn_core *core, vorn_context *context, const uint8_t *ipv4, uint16_t port);
void connection_close(vorn_core *core, vorn_context *context);
void connect_failed(vorn_context *context);
long write_to_tcp(vorn_context *context, const uint8_t *data, size_t length);
/* The loop pass over the pool: add live TCP contexts to the set, then serve them in pool order. */
void connection_loop_watch(vorn_core *core, core_pollset *set);
void connection_loop_serve(vorn_core *core, const core_pollset *set);

/* ---- frames ---- */
int connection_send(vorn_core *core, vorn_context *context, const uint8_t *plaintext, size_t length);
int connection_encrypt_send(vorn_context *context, const uint8_t *plaintext, size_t length);
int connection_decrypt(vorn_core *core, vorn_context *context, const uint8_t *ciphertext, size_t length,
                       const uint8_t *tag, size_t tag_length, uint8_t *out, size_t out_capacity);
void frame_nonce_increment(uint8_t *iv);
/* A handshake message sent without encryption (hello, DH values); the unsent rest stays pending. */
int connection_send_raw(vorn_context *context, const uint8_t *data, size_t length);
/* One frame of a running connection: decrypt, then a wire message (or the end of a relayed path). */
void connection_handle_running_frame(vorn_core *core, vorn_context *context, const uint8_t *payload, size_t length);
void connection_process_input(vorn_core *core, vorn_context *context);
void connection_transport_event(vorn_core *core, vorn_context *context, int event);
void wire_message_dispatch(vorn_core *core, vorn_context *context, const uint8_t *plaintext, size_t length);
void send_pong(vorn_core *core, vorn_context *context);
/* Writes the rest of a frame that waited for the transport; 0 drained, 1 still pending, -1 refused. */
int connection_flush_pending(vorn_core *core, vorn_context *context);
void print_array(int level, const char *title, const uint8_t *data, int length);
