/* Reliable ordered byte streams over datagrams: one endpoint, its connections and the calls and
 * callbacks through which the owner feeds datagrams, reads bytes and supplies time and output. */
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#define UTP_VERSION 2
#define UTP_HEADER_SIZE 24

typedef struct utp_endpoint utp_endpoint;
typedef struct utp_conn utp_conn;

/* Callback slots. The layer makes no system calls of its own: time, randomness and every
 * outgoing datagram come through these. */
enum utp_callback_index {
  UTP_CB_FIREWALL = 0,       /* address; non-zero refuses an incoming SYN */
  UTP_CB_ACCEPT = 1,         /* conn, address; without it no SYN is accepted */
  UTP_CB_CONNECT = 2,        /* conn; without it the state change gets UTP_STATE_CONNECT */
  UTP_CB_ERROR = 3,          /* conn, value = enum utp_error */
  UTP_CB_READ = 4,           /* conn, data, length */
  UTP_CB_OVERHEAD = 5,       /* conn, value = direction (1 out), length = bytes, kind */
  UTP_CB_STATE_CHANGE = 6,   /* conn, value = enum utp_state_event */
  UTP_CB_READ_BUFFER = 7,    /* conn; bytes the reader still holds */
  UTP_CB_DELAY_SAMPLE = 8,   /* conn, value = our one-way queueing delay in ms */
  UTP_CB_MTU = 9,            /* conn, address; datagram size */
  UTP_CB_UDP_OVERHEAD = 10,  /* address; bytes below the datagram, statistics only */
  UTP_CB_MILLISECONDS = 11,  /* monotonic clock */
  UTP_CB_MICROSECONDS = 12,  /* monotonic clock */
  UTP_CB_RANDOM = 13,        /* any 32 random bits */
  UTP_CB_LOG = 14,           /* data = text; the layer keeps its log off */
  UTP_CB_SEND = 15,          /* data, length, address; the conn whose datagram it is, none for a reset */
  UTP_CB_COUNT = 16,
};

enum utp_error { UTP_ERROR_REFUSED = 0, UTP_ERROR_RESET = 1, UTP_ERROR_TIMED_OUT = 2 };

enum utp_state_event {
  UTP_STATE_CONNECT = 1,
  UTP_STATE_WRITABLE = 2,
  UTP_STATE_EOF = 3,
  UTP_STATE_DESTROYING = 4,
};

enum utp_overhead_kind {
  UTP_OVERHEAD_HEADER = 0,     /* header of a first DATA transmission */
  UTP_OVERHEAD_ACK = 1,        /* STATE */
  UTP_OVERHEAD_RETRANSMIT = 2, /* a DATA sent again, payload included */
  UTP_OVERHEAD_CONNECT = 3,    /* SYN */
  UTP_OVERHEAD_CLOSE = 4,      /* FIN, RESET */
};

/* Connection states, in the order a connection passes through them. */
enum utp_conn_state {
  UTP_CS_NEW = 0,
  UTP_CS_IDLE = 1,
  UTP_CS_SYN_SENT = 2,
  UTP_CS_SYN_RECEIVED = 3,
  UTP_CS_OPEN = 4,
  UTP_CS_OPEN_FULL = 5,
  UTP_CS_GOT_FIN = 6,
  UTP_CS_DESTROY_DELAY = 7,
  UTP_CS_FIN_SENT = 8,
  UTP_CS_RESET = 9,
  UTP_CS_DESTROY = 10,
};

typedef struct utp_callback_args {
  utp_endpoint *endpoint;
  utp_conn *conn; /* none for endpoint-wide callbacks */
  int index;      /* enum utp_callback_index */
  const uint8_t *data;
  size_t length;
  const struct sockaddr *address;
  socklen_t address_length;
  int value;
  int kind;
} utp_callback_args;

/* One signature for every slot; the result is used by the slots that answer something. */
typedef uint64_t (*utp_callback)(utp_callback_args *args);

/* An endpoint for protocol version 2 (none for any other version), with the default clock,
 * random, MTU and UDP-overhead callbacks and every other slot empty. */
utp_endpoint *utp_endpoint_create(int version);
/* Frees the endpoint and every connection without calling back; for owners that end. */
void utp_endpoint_destroy(utp_endpoint *ep);
void utp_endpoint_set_callback(utp_endpoint *ep, int index, utp_callback fn);
void utp_endpoint_set_user(utp_endpoint *ep, void *user);
void *utp_endpoint_user(const utp_endpoint *ep);
/* 1 when the datagram was taken as ours, 0 when it is too short or of a bad type, version or
 * first extension. */
int utp_endpoint_receive(utp_endpoint *ep, const uint8_t *data, size_t length, const struct sockaddr *address,
                         socklen_t address_length);
/* Runs the timers; does nothing until 50 ms have passed since the last run. */
void utp_check_timeouts(utp_endpoint *ep);
/* Milliseconds until utp_check_timeouts has timers to run, 0 when due; -1 without connections. */
int utp_next_timeout_ms(utp_endpoint *ep);
/* Sends the acks deferred since the last call. */
void utp_flush_acks(utp_endpoint *ep);
/* Connections the endpoint holds, whatever their state. */
size_t utp_endpoint_connection_count(const utp_endpoint *ep);

utp_conn *utp_conn_create(utp_endpoint *ep);
void utp_conn_set_user(utp_conn *conn, void *user);
void *utp_conn_user(const utp_conn *conn);
int utp_conn_state(const utp_conn *conn);
/* Milliseconds the peer has sent nothing while this side waits on it (a timeout has passed on what
 * it has not acknowledged, or the writer is held by the window), counted from the later of its last
 * packet and the start of the wait; 0 while nothing waits. */
uint64_t utp_conn_unanswered_ms(utp_conn *conn);
/* 0, or -1 when the connection is missing or not new (a used one is set to destroy). */
int utp_conn_connect(utp_conn *conn, const struct sockaddr *address, socklen_t address_length);
/* Bytes queued: -1 without a connection or data; 0 unless open. Fewer than asked means the
 * window is full; UTP_STATE_WRITABLE tells when to write again. */
long utp_conn_write(utp_conn *conn, const uint8_t *data, size_t length);
/* Finishes the stream (FIN) or drops the connection, by state; the layer frees it later, after
 * the state change UTP_STATE_DESTROYING. */
void utp_conn_close(utp_conn *conn);
/* Drops an open connection at once and tells the peer with a RESET, which it reports as an error
 * rather than an end of stream; any other is closed as above. */
void utp_conn_reset(utp_conn *conn);
/* The reader freed some of what UTP_CB_READ_BUFFER reports; a grown window is advertised. */
void utp_conn_read_drained(utp_conn *conn);
