/* The records behind the stream layer's handles and the functions its files share; white-box
 * tests read them too. Nothing outside core/utp/ includes this. */
#pragma once

#include <uthash.h>

#include "core/utp/delay.h"
#include "core/utp/ring.h"
#include "core/utp/utp.h"

enum utp_packet_type { UTP_DATA = 0, UTP_FIN = 1, UTP_STATE = 2, UTP_RESET = 3, UTP_SYN = 4 };

/* Protocol limits and timings. Times in ms unless the name says otherwise. */
#define UTP_TARGET_DELAY_US 100000
#define UTP_BUFFER_SIZE 1048576
#define UTP_INITIAL_RTO 3000
#define UTP_INITIAL_RTT_VAR 800
#define UTP_MIN_RTO 250           /* a lost packet on a live path must not stall the stream for long */
#define UTP_MAX_RETRANSMITS 9         /* the timeout after the 10th resend fails the connection */
#define UTP_MAX_SYN_RETRANSMITS 1     /* ... after the 2nd SYN resend; an accept answers as often */
#define UTP_KEEPALIVE_INTERVAL 29000
#define UTP_ZERO_WINDOW_PROBE 5000  /* under the core's 10 s path silence: a live peer answers first */
#define UTP_PROBE_WINDOW 1435
#define UTP_INITIAL_PEER_WINDOW 365925
#define UTP_MAX_IN_FLIGHT 1023        /* packets; the window is full from here */
#define UTP_REORDER_WINDOW 1024       /* sequence numbers */
#define UTP_ACK_SLACK 3               /* acks this far before the oldest in flight still count */
#define UTP_DUP_ACKS_BEFORE_RESEND 3
#define UTP_MAX_RESENDS_PER_SACK 4    /* lost packets resent at once per ack; the window sends the rest */
#define UTP_SACK_BITS 30
#define UTP_MAX_REORDER_STEPS 3       /* the reordering allowance grows to a whole round trip */
#define UTP_DECAY_INTERVAL 100        /* the window halves at most once per this, and once per round trip */
#define UTP_MAX_CONNECTIONS 3000
#define UTP_RESET_MEMORY 10000
#define UTP_MAX_RESETS 1000
#define UTP_TIMEOUT_INTERVAL 50       /* fine enough for retransmit deadlines near the RTO floor */
#define UTP_CLOSE_LINGER_CAP 60
#define UTP_FUTURE_SEND_RTT_US 50000
#define UTP_NO_RTT 0xFFFFFFFFu

/* Datagram addresses are kept as IPv6 (IPv4 mapped), so one key form serves both families. */
typedef struct utp_address {
  uint8_t ip[16];
  uint16_t port;
} utp_address;

/* Hash key of the connection table; built zeroed so the padding never differs. */
typedef struct utp_conn_key {
  utp_address address;
  uint16_t receive_id;
} utp_conn_key;

/* A packet queued for sending: wire bytes (header, then payload) after the bookkeeping. */
typedef struct utp_packet {
  uint32_t payload_length;
  uint64_t sent_us;        /* time of the last transmission */
  uint32_t transmissions;
  uint64_t send_order;     /* the connection's transmission count at the last one */
  uint8_t resend;          /* lost by a timeout: its bytes left the in-flight count */
  uint8_t bytes[];
} utp_packet;

/* A payload that arrived ahead of the next expected one. */
typedef struct utp_held {
  uint32_t length;
  uint8_t data[];
} utp_held;

struct utp_conn {
  /* identity */
  utp_conn_key key;          /* remote address and receive id; the table's key */
  uint16_t send_id;
  uint16_t id_seed;
  int state;                 /* enum utp_conn_state */
  void *user;
  utp_endpoint *endpoint;
  uint8_t in_table;
  UT_hash_handle hh;
  utp_conn *all_prev, *all_next;    /* every connection of the endpoint, for the timers */
  utp_conn *ack_prev, *ack_next;    /* the deferred-ack list */
  uint8_t ack_deferred;

  /* sending */
  uint32_t next_seq;         /* sequence number of the next new packet */
  uint32_t in_flight;        /* packets from the oldest unacked to the newest queued */
  uint32_t bytes_in_flight;
  utp_ring send_queue;       /* utp_packet by sequence number */
  uint32_t mtu;
  uint32_t payload_size;     /* mtu - header */
  int64_t cwnd;              /* congestion window, bytes */
  uint8_t slow_start;
  int64_t ssthresh;
  uint32_t peer_window;
  uint64_t zero_window_deadline;
  uint32_t send_buffer, receive_buffer;
  uint32_t last_advertised_window;

  /* receiving */
  uint32_t ack;              /* last sequence number received in order */
  utp_ring reorder;          /* utp_held by sequence number */
  uint32_t held_count;
  uint32_t held_bytes;       /* payload held out of order, bounded by receive_buffer */
  uint8_t fin_seen;
  uint32_t fin_seq;
  uint32_t reply_delay_us;   /* our measurement of the peer's last packet, sent back */

  /* timing */
  uint32_t rtt, rtt_var, rto;
  uint32_t retransmit_timeout;
  uint64_t retransmit_deadline; /* 0: not armed */
  uint32_t retransmit_count;
  uint32_t duplicate_acks;
  uint32_t fast_resend_seq;
  uint8_t fast_timeout;
  uint64_t last_decay;
  uint32_t recovery_seq;     /* losses of packets before this were in a window already halved */
  /* Loss by time: a packet sent before one known delivered, and missing for that one's round
   * trip and a reordering allowance, is lost. */
  uint64_t transmissions;     /* datagrams of DATA, FIN and SYN sent */
  uint64_t delivered_order;   /* the latest-sent packet known delivered: its send order */
  uint32_t delivered_rtt_us;  /* and its round trip */
  uint8_t reordering_seen;    /* from then on every loss waits for the allowance */
  uint8_t probed;             /* the newest packet went again since the last ack */
  uint32_t min_rtt_us;        /* the smallest round trip of a packet sent once; 0 none yet */
  uint8_t reorder_steps;      /* needless resends seen: each widens the reordering allowance */
  int64_t undo_cwnd;          /* the window before the last halving; 0 when it cannot be taken back */
  int64_t undo_ssthresh;
  uint32_t episode_resends;   /* resends since that halving, */
  uint32_t episode_needless;  /* and those of them that were needless */
  uint64_t last_full;
  uint64_t last_sent;
  uint64_t last_received;
  uint64_t waiting_since;     /* when this side began to wait on the peer: the oldest packet still in
                                 flight was queued after none was, or the writer met a closed window */
  uint8_t window_probe;       /* the peer's closed window is taken as open for a probe; its answer ends it */
  uint64_t close_deadline;

  /* delay-based congestion control */
  int32_t target_delay_us;
  utp_delay_state delay;
};

typedef struct utp_reset_entry {
  utp_address address;
  uint16_t conn_id;
  uint32_t ack;
  uint64_t time;
} utp_reset_entry;

struct utp_endpoint {
  utp_conn *table;            /* uthash by key */
  utp_conn *all;              /* utlist, every connection */
  size_t count;
  utp_conn *last;             /* took the last datagram; tried first */
  utp_conn *deferred_acks;    /* utlist */
  utp_reset_entry *resets;
  size_t reset_count, reset_capacity;
  utp_callback callbacks[UTP_CB_COUNT];
  int32_t target_delay_us;
  uint32_t send_buffer, receive_buffer;
  void *user;
  uint64_t now;               /* ms, refreshed by the calls that need it */
  uint64_t last_timeout_check;
};

/* ---- endpoint services for the connection code ---- */
uint64_t utp_call(utp_endpoint *ep, int index, utp_conn *conn, const uint8_t *data, size_t length,
                  const utp_address *address, int value, int kind);
uint64_t utp_refresh_time(utp_endpoint *ep);
uint64_t utp_now_us(utp_endpoint *ep);
uint32_t utp_random32(utp_endpoint *ep);
void utp_send_datagram(utp_endpoint *ep, utp_conn *conn, const uint8_t *data, size_t length, const utp_address *to);
utp_conn *utp_table_find(utp_endpoint *ep, const utp_address *address, uint16_t receive_id);
void utp_table_add(utp_endpoint *ep, utp_conn *conn);
void utp_defer_ack(utp_conn *conn);
void utp_undefer_ack(utp_conn *conn);

/* ---- connection internals ---- */
/* Parses the extension chain; the payload follows it. 0, or -1 for a malformed chain. */
typedef struct utp_parsed {
  int type;
  uint16_t conn_id;
  uint32_t timestamp, timestamp_diff, window, seq, ack;
  const uint8_t *sack;
  uint32_t sack_length;
  const uint8_t *payload;
  uint32_t payload_length;
} utp_parsed;
int utp_parse(const uint8_t *data, size_t length, utp_parsed *out);

void utp_conn_init(utp_conn *conn, const utp_address *address, uint16_t receive_id, uint16_t send_id, uint16_t seed);
void utp_conn_receive(utp_conn *conn, const utp_parsed *p, int syn);
void utp_conn_timers(utp_conn *conn);
void utp_conn_free(utp_conn *conn);
void utp_conn_send_ack(utp_conn *conn);
int utp_conn_is_full(utp_conn *conn, int64_t bytes);
void utp_conn_flush(utp_conn *conn);
void utp_conn_fail(utp_conn *conn, int state, int error);

/* ---- addresses and modular order ---- */
int utp_address_from_sockaddr(const struct sockaddr *sa, socklen_t len, utp_address *out);
/* Back to a sockaddr_in (IPv4 mapped) or sockaddr_in6; returns its length. */
socklen_t utp_address_to_sockaddr(const utp_address *a, struct sockaddr_storage *out);
static inline int utp_before(uint32_t a, uint32_t b) { return (uint32_t)(b - a) < (uint32_t)(a - b); }
