/* The pool of 100 peer connection contexts: the record, lookups, input, the TCP socket functions,
 * and the encrypted frames with their receive machine and transport events. */
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <uthash.h>

#include "core/core.h"
#include "core/crypto.h"
#include "core/link_resume.h"
#include "core/ring.h"
#include "core/rpc.h"
#include "core/share.h"

#define VORN_POOL_SIZE 100
/* Seconds a connection that another core opened has to finish its handshake. */
#define VORN_HANDSHAKE_DEADLINE 10
/* Slots that connections other cores open cannot hold while in their handshake: room kept for this
 * core's own dials whatever floods it. */
#define VORN_POOL_OWN_DIALS 10
/* Contact requests other cores opened that wait for the user's answer keep their connection at most
 * this many at once (the oldest of the address holding most goes first) and for at most
 * VORN_CONTACT_REQUEST_WAIT seconds; the request stays listed after. */
#define VORN_CONTACT_REQUESTS_OPEN 16
/* The most connections one remote identity's keys hold at once, whichever hosts they name: a
 * contact, or whoever holds one of its keys, cannot take the slots the other peers need. */
#define VORN_POOL_PER_IDENTITY 16
#define VORN_CONTACT_REQUEST_WAIT 300
#define VORN_RING_SIZE 4194304
/* Storage past the ring's end that the plaintext of a frame arriving across the end runs on into,
 * so it lies in one piece without a copy; a frame whose rest is longer is copied as before. */
#define VORN_RING_SLACK 1048576
#define VORN_MAX_FRAME 4194304
/* Bytes of a TCP link's output the kernel may hold unsent; the rest waits in the core, behind
 * control messages. */
#define VORN_TCP_UNSENT_MAX 32768
#define VORN_KEY_LEN VORN_GCM_KEY_LEN
#define VORN_IV_LEN VORN_GCM_IV_LEN

enum vorn_context_state : uint32_t { CTX_IDLE = 0, CTX_IN_MAKING = 1, CTX_CONNECTED = 2, CTX_CLOSING = 3 };

/* The receive machine: what the connection's input ring waits for next. */
enum vorn_transport_state : uint32_t {
  TS_INITIAL = 0,
  TS_WAIT_FRAME_LEN = 1,
  TS_WAIT_PAYLOAD = 2,
  TS_SERVER_WAIT_INITIAL = 3,
  TS_RELAY_CLIENT_SEND_SESSION_ID = 4,
  TS_CONNECTING = 5,
};

/* The handshake's progress on each side; running once both hold the session keys. */
enum vorn_protocol_state : uint32_t {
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
enum vorn_transport_kind : uint32_t { TRANSPORT_TCP = 0, TRANSPORT_UTP = 1 };

#define FRAME_FLAG_LAST 0x01

struct vorn_context;
typedef long (*vorn_send_fn)(struct vorn_context *context, const uint8_t *data, size_t length);

/* A TCP connection's socket; uTP connections keep their slot in the same place. */
typedef struct tcp_holder {
  int fd;
  short watched; /* the poll events it is registered for in the pool's epoll set; 0: not in it */
} tcp_holder;

/* What names one service of the remote host: its rsid and its protocol, zero-padded so that the
 * pair hashes and compares as bytes. */
typedef struct remote_service_key {
  uint8_t rsid[VORN_ID_LEN];
  char protocol[11];
} remote_service_key;

/* One service of the remote host learnt over a connection. */
typedef struct remote_service {
  remote_service_key key;
  char name[33];
  UT_hash_handle hh; /* iteration follows arrival order */
} remote_service;

/* What one connection's peer may have listed at once. A host runs at most SERVICE_MAX services
 * of the same build; room beyond that serves other builds, never a flood of announcements. */
#define REMOTE_SERVICES_PER_LINK 64

/* Ticks a link goes unheld before its spell of holds counts as over. */
#define CONNECTION_HELD_QUIET 2

static inline const remote_service *remote_service_next(const remote_service *s) {
  return (const remote_service *)s->hh.next;
}

/* Output whose write fell short: kept whole, its rest written before anything else. */
typedef struct vorn_pending_output {
  uint8_t *bytes;  /* the whole frame (encrypted, or a raw handshake message); none when nothing waits */
  uint32_t length; /* its size */
  uint32_t offset; /* how much of it is written */
} vorn_pending_output;

/* A small control message (a core-to-core request or reply, a pong) that came while output was
 * pending: it leaves, in order, once that output is written. */
typedef struct vorn_control_message {
  struct vorn_control_message *next;
  uint8_t *bytes;  /* the plaintext, stored right after this record */
  uint32_t length;
} vorn_control_message;

/* A connection holds at most this many, and this many bytes of them; one more closes it, since a
 * dropped message would leave the two cores disagreeing about open requests and services. */
#define VORN_CONTROL_QUEUE_MESSAGES 256
#define VORN_CONTROL_QUEUE_BYTES 524288

typedef struct vorn_control_queue {
  vorn_control_message *head, *tail;
  uint32_t count; /* messages waiting */
  uint32_t bytes; /* their plaintext bytes */
} vorn_control_queue;

struct utp_slot;

/* A contact request dialled knows at most as many keys of the identity asked as an identity has signers. */
#define VORN_CONTACT_REQUEST_KEYS 16

/* One peer connection, whatever carries it. The pool reuses the record: releasing a slot zeroes
 * everything but the ring storage. */
typedef struct vorn_context {
  vorn_core *core;                      /* the core whose pool holds this slot */
  uint32_t id;                          /* connection id ("cid"): from the core's counter, never reused in a run */
  vorn_context_state state;             /* idle, in making, connected or closing */
  vorn_send_fn send;                    /* writes bytes on the transport; none until one is attached */
  void *transport;                      /* by transport_kind: the tcp_holder, or the uTP slot */
  struct utp_slot *upgraded_utp;        /* the uTP path that replaced a relayed path after an ICE upgrade */
  /* That path died with what it held: the apps hear of the loss even while another link of the
   * pair is up, since what it held reaches that link only where both sides kept it for a resume. */
  uint8_t path_lost;
  /* An app or the user closed it, here or at the peer (which said so first): no link of its triple
   * is made again in its place, and nothing an earlier link of it kept waits any longer. */
  uint8_t closed_on_purpose;
  /* The transport took less than it was given: nothing new is written until the loop finds it
   * writable again ("eagain" in reports). A uTP stream can be blocked with nothing pending. */
  uint8_t write_blocked;
  /* An app its payloads go to has more output waiting than APP_OUT_HIGH (app_output_full's answer):
   * nothing more is read from the link or taken off its ring until that app's output falls to
   * APP_OUT_LOW, so the peer's transport pushes back on it. */
  uint32_t input_held;
  /* Holds come and go many times a second while an app is behind: they are logged once as a spell
   * of them starts and once as it ends, CONNECTION_HELD_QUIET ticks after the last release. */
  uint8_t held_spell;
  uint32_t held_spell_tick, held_spell_holds, held_spell_bytes_in, held_released_tick;
  /* Its input stopped with frames in its ring while replies waited for the peer to take them
   * (connection_replies_backed_up): they are handled once the replies have left. */
  uint8_t input_waits_for_peer;
  vorn_pending_output pending;          /* a frame the transport has not taken whole */
  uint8_t *out_buffer;                  /* frames put together from pieces are sealed here, kept from one to the next */
  size_t out_capacity;                  /* its size */
  rpc_server_request *waiting_request;  /* an app request acked once pending output drains */
  vorn_control_queue control;           /* control messages waiting behind the pending output */
  vorn_transport_state transport_state; /* what the receive machine waits for */
  vorn_protocol_state protocol_state;   /* how far the handshake is */
  uint32_t expected_frame_length;       /* announced by the frame header being read */
  uint8_t luid[VORN_ID_LEN];            /* local identity */
  uint8_t ruid[VORN_ID_LEN];            /* remote identity */
  uint8_t rhid[VORN_ID_LEN];            /* remote host (its host_id); zero until the handshake tells it */
  uint8_t local_signer[VORN_ID_LEN];    /* the signer of luid this connection speaks with */
  uint8_t remote_signer[VORN_ID_LEN];   /* the signer of ruid the other side named */
  uint8_t receive_key[VORN_KEY_LEN];    /* AES-128-GCM session key for what the peer sends */
  uint8_t send_key[VORN_KEY_LEN];       /* and for what this core sends */
  uint8_t receive_iv[VORN_IV_LEN];      /* GCM nonce of the next frame in; bytes 4 to 11 count frames */
  uint8_t send_iv[VORN_IV_LEN];         /* GCM nonce of the next frame out */
  vorn_dh_key *dh;                      /* this side's private exponent during the handshake, none otherwise */
  vorn_ring ring;                       /* received bytes the receive machine has not consumed */
  uint8_t *ring_storage;                /* the ring's VORN_RING_SIZE bytes and the slack after them, kept across uses of the slot */
  uint8_t owns_ring;                    /* ring_storage was allocated for this slot */
  uint8_t buffers_given_back;           /* the ring's pages and the output buffer went back since they were last used */
  uint8_t client_hash[32];              /* the handshake's session hash the client side signs */
  uint8_t server_hash[32];              /* and the one the server side signs */
  uint32_t created_tick;                /* when the slot was taken ("age" in reports) */
  uint32_t last_input_tick;             /* when input last arrived; the slot's taking counts */
  uint32_t last_ping_tick;              /* when the last ping went out; 0 before the first */
  uint32_t last_drain_tick;             /* when the transport last took pending output: the peer reads */
  uint32_t last_busy_tick;              /* when bytes last went into the ring or out of the output buffer */
  uint8_t outgoing;                     /* this core opened the connection */
  uint8_t incoming;                     /* another core opened it: accepted, a relay session or a uTP stream */
  vorn_transport_kind transport_kind;   /* TCP or uTP: what transport points at */
  uint8_t via_relay;                    /* the connection runs through a relay server */
  uint8_t heard;                        /* dialled where local discovery heard the host: no key vouched for the address */
  struct relay_entry *relay;            /* the relay whose session this connection serves; cleared when it goes */
  uint8_t relay_session_id[10];         /* that relay's session id, sent once the session's socket is up */
  uint8_t contact_request;              /* opened for a contact request: the lookups never find it */
  uint8_t *contact_request_data;        /* that contact request, owned here */
  size_t contact_request_length;        /* its size */
  /* Opened here: the keys this core already holds for the identity asked (the dialled cert's
   * signers, or the key a nearby host announced); the other side must sign with one of them. */
  uint8_t contact_request_keys[VORN_CONTACT_REQUEST_KEYS][VORN_ID_LEN];
  uint8_t contact_request_key_count;    /* how many of them are set */
  /* Opened by the other side: its handshake signature, checked once its cert names the key. */
  uint8_t contact_request_proof[64];
  uint8_t contact_request_listed;       /* opened by the other side, its signed request waits for the user */
  remote_service *remote_services;      /* services of the remote host learnt over this connection, hashed */
  uint8_t remote_services_full;         /* the peer announced more than REMOTE_SERVICES_PER_LINK: said once */
  uint32_t max_frame;                   /* the peer's frame limit from its handshake, VORN_MAX_FRAME until then */
  uint8_t frame_flags;                  /* low four bits of the current frame header's first byte */
  vorn_gcm_opening *opening;            /* the running frame being received, decrypted in place as it arrives */
  uint32_t opened;                      /* its ciphertext bytes decrypted so far */
  uint32_t bytes_in;                    /* bytes received */
  uint32_t bytes_out;                   /* bytes written */
  rpc_client client;                    /* the connection's core-to-core RPC client; its context is this record */
  rpc_client_send_fn client_send;       /* how that client sends a request on this connection */
  uint8_t remote_ip[4];                 /* the peer's IPv4 address, network order */
  uint16_t remote_port;                 /* and its port */
  vorn_origin origin;                   /* where the peer's bytes come from, IPv6 paths included */
  vorn_resume_link resume;              /* app frames counted and kept for a link made again after its path died */
} vorn_context;

/* ---- the pool ---- */
void context_pool(vorn_core *core);
vorn_context *connection_alloc(vorn_core *core, const uint8_t *luid, const uint8_t *ruid);
/* Both take an idle slot, or close a connection another core opened whose peer proved least (the
 * older of two drawn at random among those, never one whose peer proved an identity the user
 * accepted) to make room; none when nothing can make room. A connection another core opened takes
 * no idle slot while VORN_POOL_SIZE - VORN_POOL_OWN_DIALS others are unproven. */
vorn_context *connection_alloc_incoming(vorn_core *core);
/* Closes the connections other cores opened whose peer proved no identity the user accepted once
 * their time is up: VORN_HANDSHAKE_DEADLINE seconds, or VORN_CONTACT_REQUEST_WAIT for a contact
 * request waiting for the user. */
void connection_handshake_deadline(vorn_core *core);
/* Whether connections c's remote identity proved with its keys already hold VORN_POOL_PER_IDENTITY
 * slots; c itself is not counted. */
bool connection_identity_full(vorn_core *core, const vorn_context *c);
/* The contact request on c waits for the user: others beyond VORN_CONTACT_REQUESTS_OPEN lose their
 * connection, the oldest of the address holding most within the network holding most first. */
void connection_contact_request_listed(vorn_core *core, vorn_context *c);
/* Gives the ring pages and output buffer of connections that have not used them for
 * VORN_IDLE_BUFFERS_TICKS seconds, with nothing buffered, back to the system; the next bytes that
 * need them fault fresh pages in. Pings and other small frames that arrive whole never do. */
void connection_give_back_idle(vorn_core *core);
vorn_context *connection_find(vorn_core *core, const uint8_t *luid, const uint8_t *ruid, const uint8_t *rhid);
vorn_context *connection_find_best(vorn_core *core, const uint8_t *luid, const uint8_t *ruid, const uint8_t *rhid);
bool connection_is_connected_or_connecting(vorn_core *core, const uint8_t *luid, const uint8_t *ruid);
bool connection_in_pool(vorn_core *core, const vorn_context *context);
vorn_context *connection_pool_get(vorn_core *core);
void connection_set_send(vorn_core *core, vorn_context *context, vorn_send_fn send, void *transport);
/* What this core sends a peer waits for it past half the control queue: the peer's own requests
 * are not taken until it has read more, so a peer that reads its replies slowly is pushed back on
 * rather than closed once the queue is full. */
static inline bool connection_replies_backed_up(const vorn_context *c) {
  return c->control.count >= VORN_CONTROL_QUEUE_MESSAGES / 2 || c->control.bytes >= VORN_CONTROL_QUEUE_BYTES / 2;
}
/* The link's input waits: held for an app that is behind, or for the peer to read its replies. */
static inline bool connection_input_paused(const vorn_context *c) {
  return c->input_held || connection_replies_backed_up(c);
}
/* Holds the link's input for an app whose output is full (app_output_full's answer; 0 holds nothing). */
void connection_hold_input(vorn_core *core, vorn_context *context, uint32_t full);
/* Links held for apps that caught up take input again: what their rings hold is handled at once and
 * their transports are read. Each loop pass. */
void connection_release_held(vorn_core *core);
void connection_feed_input(vorn_core *core, vorn_context *context, const uint8_t *data, long length);
long connection_input_free(vorn_core *core, vorn_context *context);
/* Closes every connection on purpose, and every link being made again stops being awaited. */
void connection_close_all(vorn_core *core);
/* Closes every connection whose local or remote identity is uid and, when signer_id is given, whose
 * session that signer of it signed: no session outlives the contact or key it stands on. */
void connection_close_standing_on(vorn_core *core, const uint8_t *uid, const uint8_t *signer_id);

/* ---- sockets ---- */
/* Gives an accepted socket to a taken context: socket holder, write_to_tcp, transport event accepted. */
void connection_accept_tcp(vorn_core *core, vorn_context *context, int fd);
void core_tcp_connect(vorn_core *core, vorn_context *context, const uint8_t *ipv4, uint16_t port);
void connection_close(vorn_core *core, vorn_context *context);
/* The message a peer that resumes gets before a relayed link closed on purpose ends: without it
 * the session's end is taken for a dead path. */
#define VORN_CLOSING_MESSAGE "bye"
/* An app or the user closes the link (see closed_on_purpose). */
void connection_close_on_purpose(vorn_core *core, vorn_context *context);
/* A relayed connection whose frames both ways now run on the uTP slot lets go of its relay
 * socket: the slot becomes its transport. */
void connection_move_to_utp(vorn_core *core, vorn_context *context, struct utp_slot *slot);
void connect_failed(vorn_context *context);
long write_to_tcp(vorn_context *context, const uint8_t *data, size_t length);
/* The loop pass over the pool: the live TCP contexts' sockets wait in one epoll set, which the watch
 * keeps up to date (a system call only when a socket's events change) and adds to the poll set as one
 * descriptor; a socket closed behind its context's back is logged and skipped. The serve handles the
 * ready ones in pool order. */
void connection_loop_watch(vorn_core *core, core_pollset *set);
void connection_loop_serve(vorn_core *core, const core_pollset *set);

/* ---- frames ---- */
/* What connection_send, connection_encrypt_send and connection_send_raw did with a frame. */
enum vorn_send_result {
  SEND_OK = 0,       /* written whole */
  SEND_REFUSED = 1,  /* not possible: no connection, no transport, no memory or the cipher failed */
  SEND_BUSY = -2,    /* an earlier frame is still pending: nothing sent, try again later */
  SEND_PARTIAL = -3, /* partly or not written: the rest is pending and the loop writes it */
  SEND_FAILED = -4,  /* the transport refused the frame; its nonce stays unused */
  SEND_QUEUED = -5,  /* a control message kept behind pending output; it leaves when that drains */
};
/* The frame went out, or will without being asked again (partly written, or a queued control message). */
bool connection_send_taken(int result);
int connection_send(vorn_core *core, vorn_context *context, const uint8_t *plaintext, size_t length);
/* One part of a plaintext given in pieces. */
typedef struct vorn_piece {
  const uint8_t *bytes;
  size_t length;
} vorn_piece;
/* connection_send for a plaintext in pieces: they are put together once, in the connection's own
 * buffer, and sealed where they lie. */
int connection_send_pieces(vorn_core *core, vorn_context *context, const vorn_piece *pieces, int count);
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
/* Clears write_blocked and writes the rest of the pending output, then the waiting control messages;
 * 0 drained, 1 still pending (blocked again), -1 refused. */
int connection_flush_pending(vorn_core *core, vorn_context *context);

/* ---- control messages ---- */
/* Core-to-core requests, replies and pongs are never dropped for pending output (app payloads are:
 * they answer busy). Sent at once when nothing waits, else queued: SEND_OK, SEND_PARTIAL,
 * SEND_QUEUED, or SEND_REFUSED / SEND_FAILED with a log line. Past the queue's bounds the
 * connection is set closing (closed at the next tick) and the message refused. */
int connection_send_control(vorn_core *core, vorn_context *context, const uint8_t *plaintext, size_t length);
/* Writes the waiting control messages in order until the transport takes no more; what
 * connection_flush_pending answers. */
int connection_control_drain(vorn_core *core, vorn_context *context);
/* Frees the waiting control messages (the connection's slot is released). */
void connection_control_clear(vorn_context *context);
void print_array(int level, const char *title, const uint8_t *data, int length);
