/* ICE agents driven by the core's own poll loop (no thread), and the entry points of the ICE upgrade
 * of relayed connections. Each agent runs on a private GLib context that only the loop iterates. */
#pragma once

#include <poll.h>
#include <stddef.h>
#include <stdint.h>

#include "core/core.h"

#define VORN_ICE_AGENT_MAX 16
#define VORN_ICE_SDP_SIZE 4096      /* descriptions hold at most 4,095 characters */
#define VORN_ICE_CANDIDATE_SIZE 256 /* one candidate line */
#define VORN_ICE_ADDRESS_SIZE 64    /* "address:port" of a selected candidate */
#define VORN_ICE_STUN_HOST_SIZE 128
#define VORN_ICE_LOCAL_ADDRESS_MAX 7
/* Descriptors one agent's context may ask for: its wakeup descriptor and one socket per local address. */
#define VORN_ICE_AGENT_FDS (1 + VORN_ICE_LOCAL_ADDRESS_MAX)
#define VORN_ICE_POLL_MAX (VORN_ICE_AGENT_MAX * VORN_ICE_AGENT_FDS)
#define VORN_ICE_IDLE_TIMEOUT_MS 60000 /* what the loop is told when nothing is due */
/* Datagrams of the uTP streams that ride on ICE paths. */
#define VORN_ICE_PACKET_SIZE 1200

/* Test-only: a comma-separated list of numeric addresses that agents gather on instead of the
 * machine's interfaces, so tests never touch a real network. Read once by vorn_ice_init. */
#define VORN_ICE_LOCAL_ADDRESSES_ENV "VORN_ICE_LOCAL_ADDRESSES"

enum vorn_ice_agent_state {
  VORN_ICE_NEW = 0, /* created, not gathering yet */
  VORN_ICE_GATHERING = 1,
  VORN_ICE_CONNECTING = 2,
  VORN_ICE_CONNECTED = 3,
  VORN_ICE_COMPLETED = 4,
  VORN_ICE_FAILED = 5,
  VORN_ICE_DISCONNECTED = 6,
};

enum vorn_ice_candidate_type {
  VORN_ICE_CANDIDATE_HOST = 0,
  VORN_ICE_CANDIDATE_SRFLX = 1,
  VORN_ICE_CANDIDATE_PRFLX = 2,
  VORN_ICE_CANDIDATE_RELAY = 3,
};

struct _NiceAgent;
struct _GMainContext;
typedef struct vorn_ice_agent vorn_ice_agent;

/* The agent's owner hears of it through these; every one runs inside vorn_ice_process. */
typedef void (*vorn_ice_state_fn)(vorn_ice_agent *agent, int state, void *user);
typedef void (*vorn_ice_candidate_fn)(vorn_ice_agent *agent, const char *candidate_line, void *user);
typedef void (*vorn_ice_gathering_done_fn)(vorn_ice_agent *agent, void *user);
typedef void (*vorn_ice_recv_fn)(vorn_ice_agent *agent, const uint8_t *data, size_t length, void *user);

struct vorn_ice_agent {
  uint8_t used;
  int index; /* 0..15 */
  vorn_core *core;
  uint8_t luid[VORN_ID_LEN], ruid[VORN_ID_LEN];
  uint8_t initiator;          /* the controlling side */
  struct _NiceAgent *nice;    /* the library agent */
  struct _GMainContext *context; /* private to this agent, acquired by the core thread */
  unsigned stream_id;         /* one stream of one component */
  char local_sdp[VORN_ICE_SDP_SIZE];  /* the last description taken, kept for inspection */
  char remote_sdp[VORN_ICE_SDP_SIZE];
  int state; /* enum vorn_ice_agent_state */
  uint8_t peer_checking; /* the peer's first connectivity check has come */
  /* The selected pair, once there is one. */
  char selected_local[VORN_ICE_CANDIDATE_SIZE], selected_remote[VORN_ICE_CANDIDATE_SIZE];
  int selected_local_type, selected_remote_type; /* enum vorn_ice_candidate_type */
  char selected_local_address[VORN_ICE_ADDRESS_SIZE], selected_remote_address[VORN_ICE_ADDRESS_SIZE];
  vorn_ice_state_fn on_state;
  vorn_ice_candidate_fn on_candidate;
  vorn_ice_gathering_done_fn on_gathering_done;
  vorn_ice_recv_fn on_recv;
  void *user; /* passed back to the callbacks */
  /* One loop pass: what vorn_ice_get_poll_fds asked the context for, for vorn_ice_process. */
  uint8_t prepared;
  int max_priority;
  int poll_offset, poll_count; /* this agent's part of the context's descriptor array */
  uint8_t destroy_pending;     /* destroyed from inside its own callbacks: torn down after dispatch */
};

struct vorn_ice_resolver;

/* The ICE context: the STUN server every new agent uses and the 16 agent records. */
typedef struct vorn_ice_state {
  char stun_host[VORN_ICE_STUN_HOST_SIZE]; /* as given; empty: no STUN server */
  uint16_t stun_port;
  char stun_address[VORN_ICE_STUN_HOST_SIZE]; /* numeric form; empty until known */
  struct vorn_ice_resolver *resolver;       /* a name being resolved off the loop */
  struct {                                  /* nothing fills it: agents use the STUN server only */
    char host[VORN_ICE_STUN_HOST_SIZE];
    uint16_t port;
    char user[64], password[64];
  } turn;
  char local_addresses[VORN_ICE_LOCAL_ADDRESS_MAX][VORN_ICE_ADDRESS_SIZE]; /* from the test variable */
  int local_address_count;
  vorn_ice_agent agents[VORN_ICE_AGENT_MAX];
  struct pollfd poll_fds[VORN_ICE_POLL_MAX]; /* the prepared contexts' descriptors, in agent order */
  int poll_count;
  int dispatching; /* index of the agent whose context is being dispatched; -1 when none */
  int stun_probe;   /* a socket connected to the STUN server, asking it before each agent; -1 when none */
  uint8_t stun_refused; /* the last probe was refused: agents gather without the server */
} vorn_ice_state;

/* Creates the ICE context once (port 0 means 3478); a STUN host that is a name is resolved on a
 * short thread and agents created before it is known gather without STUN. 0, or -1 (logged). */
int vorn_ice_init(vorn_core *core, const char *stun_host, uint16_t stun_port);
/* Destroys every agent and the context. The core never stops; tests end what they started here. */
void vorn_ice_free(vorn_core *core);

/* The first free of the 16 agents, or none (logged). */
vorn_ice_agent *vorn_ice_create_agent(vorn_core *core, const uint8_t *luid, const uint8_t *ruid, int initiator);
void vorn_ice_set_callbacks(vorn_ice_agent *agent, vorn_ice_state_fn on_state, vorn_ice_candidate_fn on_candidate,
                            vorn_ice_gathering_done_fn on_gathering_done, vorn_ice_recv_fn on_recv, void *user);
int vorn_ice_start_gathering(vorn_ice_agent *agent);
/* Copies the local description (its candidates once gathering is done) into buffer; 0 or -1. */
int vorn_ice_get_local_sdp(vorn_ice_agent *agent, char *buffer, size_t size);
int vorn_ice_set_remote_sdp(vorn_ice_agent *agent, const char *sdp);
/* One datagram on the selected pair; 0, or -1 unless the agent is connected or completed. */
int vorn_ice_send(vorn_ice_agent *agent, const uint8_t *data, size_t length);
/* Frees the record at once, or after the dispatch it is called from. */
void vorn_ice_destroy_agent(vorn_ice_agent *agent);

/* Prepares every agent's context and copies their descriptors (events as each asks) into fds; the
 * count, and in *timeout_ms the time until the earliest context wants to run (60,000 when none). */
int vorn_ice_get_poll_fds(vorn_core *core, struct pollfd *fds, int max, int *timeout_ms);
/* Polls the prepared descriptors without waiting, then checks and dispatches the contexts prepared
 * by the last vorn_ice_get_poll_fds; the callbacks run here. *timeout_ms as above. */
void vorn_ice_process(vorn_core *core, int *timeout_ms);

/* What the uTP layer over ICE paths takes from the ICE side. */
uint32_t vorn_ice_random32(void);     /* 4 bytes from core_random_bytes */
uint64_t vorn_ice_monotonic_us(void); /* CLOCK_MONOTONIC */
uint64_t vorn_ice_monotonic_ms(void);

/* ---- the ICE upgrade of relayed connections ---- */

#define ICE_UPGRADE_SLOTS 8
#define ICE_SWAP_REQUEST_LEN 11 /* 'V' '.' 0x14, then the 8-byte token */
#define ICE_TOKEN_LEN 8
#define ICE_LAST_FRAME_LEN 21   /* 0x21, length 16, the tag of an empty plaintext */
#define ICE_PRE_SWAP_MAX (8u << 20) /* uTP bytes held before the incoming swap at most */
#define ICE_GATHER_TIMEOUT 10
#define ICE_SWAP_TIMEOUT 10
#define ICE_SLOT_TIMEOUT 300
#define ICE_RETRY_DELAY 5
/* Seconds a moved connection's direct path may leave what it sent unanswered before the link is
 * made again, and how long sends then wait for the new link rather than finding none. */
#define ICE_PATH_SILENT 10
#define ICE_RETURN_WAIT 30
/* Seconds a slot whose path connected waits for its uTP stream to open and carry the swap request:
 * past the stream's own connect attempts (21 s), so this ends only the side that waits to accept. */
#define ICE_STREAM_WAIT 25

enum ice_slot_state {
  ICE_IDLE = 0,
  ICE_GATHERING = 1,
  ICE_POLLING_ANSWER = 2,
  ICE_CONNECTING = 3,
  ICE_CONNECTED = 4,
  ICE_READY = 5,
  ICE_FAILED = 6,
  ICE_CLOSED = 7,
};

enum ice_swap_state { ICE_SWAP_NONE = 0, ICE_SWAP_SENT_UPGRADE = 1, ICE_SWAP_SENT_LAST = 2, ICE_SWAP_COMPLETE = 3 };

struct vorn_context;
struct utp_slot;
struct rpc_server_request;

/* A connection this slot refers to: the pointer holds only while the pooled record keeps the id. */
typedef struct ice_conn_ref {
  struct vorn_context *context;
  uint32_t id;
} ice_conn_ref;

/* One upgrade: the ICE agent, the uTP stream over its path and the swap of one relayed connection. */
typedef struct ice_upgrade_slot {
  int index; /* 0..7; names the synthetic address of a uTP connection arriving over this path */
  uint8_t active;
  int state; /* enum ice_slot_state */
  uint8_t luid[VORN_ID_LEN], ruid[VORN_ID_LEN];
  vorn_ice_agent *agent;
  struct utp_slot *utp;
  uint8_t initiator;
  uint8_t higher;           /* this side opens the stream and wins crossing offers */
  uint32_t start_tick;
  uint8_t description_owed; /* the offer or answer waits for the relay path to be free */
  struct rpc_server_request *offer_request; /* the peer's offer still to be answered */
  uint8_t awaiting_utp_accept;
  uint8_t awaiting_peer_checks; /* the answering side's checks ended before the peer's began */
  uint8_t pending_close;
  int retry_count;
  int swap_state; /* enum ice_swap_state */
  uint8_t outgoing_swapped, incoming_swapped;
  /* The outgoing swap waits for the relay path: the last frame leaves once earlier output has
   * drained, and the send function moves once the last frame has. */
  uint8_t last_owed, last_sent;
  uint8_t last_waited; /* the wait was logged */
  uint8_t *pre_swap; /* uTP bytes not yet fed to the connection */
  size_t pre_swap_length, pre_swap_capacity;
  uint8_t token[ICE_TOKEN_LEN];
  ice_conn_ref relay; /* the relayed connection being upgraded */
  ice_conn_ref swap;  /* the connection matched for the swap */
  ice_conn_ref moved; /* the connection whose input now comes from uTP */
  uint8_t stream_opened;
  uint8_t link_kept; /* a link it moved ended kept for a resume: its stream ends with a reset */
  uint32_t swap_start_tick; /* when the stream opened */
  uint8_t swap_request[ICE_SWAP_REQUEST_LEN];
  int swap_request_count;
} ice_upgrade_slot;

/* The ICE_UPGRADE_SLOTS slots in order, active or not; none before ice_upgrade_init. */
ice_upgrade_slot *ice_upgrade_slots(vorn_core *core);
/* Releases every slot and frees the table. The core never stops; tests end what they started. */
void ice_upgrade_free(vorn_core *core);
/* Bytes the slot's uTP stream read, in order: the swap request, pre-swap input, then the moved
 * connection's frames. The stream's read callback; tests hand bytes in here directly. */
void ice_upgrade_stream_input(vorn_core *core, ice_upgrade_slot *slot, const uint8_t *data, size_t length);
/* The connection's last frame on the relay waits for its output to drain: payloads wait too. */
bool ice_upgrade_holds_output(vorn_core *core, const struct vorn_context *c);
/* A link of the triple lost its direct path within ICE_RETURN_WAIT seconds and is being made
 * again: sends wait for it (507) rather than finding no link (311). */
bool ice_upgrade_link_returning(vorn_core *core, const uint8_t *luid, const uint8_t *ruid, const uint8_t *rhid);
/* The link of the triple is up again, or was closed on purpose: it is no longer awaited, so sends
 * find it or no link, and the side that dialled stops dialling. Every triple when luid is none. */
void ice_upgrade_wait_over(vorn_core *core, const uint8_t *luid, const uint8_t *ruid, const uint8_t *rhid);
/* The link's path died (its direct path went silent, the peer dialled around it, pings went
 * unanswered): it is closed, what it held is kept for the link made again within ICE_RETURN_WAIT
 * seconds, and the side that dialled it dials again at once and then each second while none is up. */
void ice_upgrade_path_died(vorn_core *core, struct vorn_context *c);
/* Sends one datagram on the slot's ICE path; -1 without a connected agent. */
int ice_slot_send(vorn_core *core, ice_upgrade_slot *slot, const uint8_t *data, size_t length);
/* Allocates the slots once. */
int ice_upgrade_init(vorn_core *core);
/* Every loop pass: timeouts, releases, the outgoing swap's wait for the relay path, pre-swap input. */
void ice_upgrade_periodic(vorn_core *core);
/* The active slot for the pair, releasing dead ones on the way; none. */
ice_upgrade_slot *ice_slot_find(vorn_core *core, const uint8_t *luid, const uint8_t *ruid);
/* Starts an upgrade of an established relayed connection as the offering side; 0 or -1. */
int ice_upgrade_start(vorn_core *core, struct vorn_context *connection);
/* A frame with the LAST flag arrived on the connection's relay path. */
void ice_upgrade_last_frame_received(vorn_core *core, struct vorn_context *connection);
/* The connection is closing: no slot keeps it. */
void ice_upgrade_connection_gone(vorn_core *core, struct vorn_context *connection);
/* The relay path of the connection ended (end of stream or error). 1 when the connection no longer
 * needs it (both halves moved to uTP) and it was let go, or when it ended as a dead path: the peer
 * did not say it closes on purpose, and no other link of the triple is up; 0 when the connection
 * must close. */
int ice_upgrade_relay_path_ended(vorn_core *core, struct vorn_context *connection);
/* A relay control connection failed: every offer still owed an answer is dropped, its slot FAILED. */
void ice_upgrade_fail_pending_answers(vorn_core *core);
int ice_offer_op_handler(struct rpc_server_request *req, const uint8_t *args, size_t args_length);
int ice_list_op_handler(struct rpc_server_request *req, const uint8_t *args, size_t args_length);

/* The swap's wire values of a connection, from its keys and send IV. */
void ice_upgrade_token(const struct vorn_context *connection, uint8_t *token);
/* The last frame under the current send IV (which this does not advance). */
int ice_upgrade_last_frame(const struct vorn_context *connection, uint8_t *frame);
