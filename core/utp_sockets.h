/* The core's uTP sockets: one stream endpoint, 32 slots named by synthetic loopback addresses,
 * datagrams routed to and from ICE paths, and each slot's events handed to its owner. */
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#include "core/core.h"
#include "core/ice.h"
#include "core/utp/utp.h"

#define UTP_SLOT_COUNT 32
#define UTP_SLOT_MTU VORN_ICE_PACKET_SIZE /* datagrams on ICE paths; 1176 bytes of payload per packet */

enum utp_slot_state {
  UTP_SLOT_CONNECTING = 1,
  UTP_SLOT_OPEN = 2,
  UTP_SLOT_CLOSING = 3,   /* end of stream, or closed by its owner */
  UTP_SLOT_DESTROYED = 4, /* free again */
  UTP_SLOT_ERROR = 5,
};

struct ice_upgrade_slot;
typedef struct utp_slot utp_slot;

typedef void (*utp_slot_event_fn)(vorn_core *core, utp_slot *slot, void *user);
typedef void (*utp_slot_read_fn)(vorn_core *core, utp_slot *slot, const uint8_t *data, size_t length, void *user);
typedef void (*utp_slot_error_fn)(vorn_core *core, utp_slot *slot, int error, void *user);
/* Sends one datagram along an ICE path; ice_slot_send unless a test installs its own path. */
typedef int (*utp_path_send_fn)(vorn_core *core, struct ice_upgrade_slot *ice, const uint8_t *data, size_t length);
/* Monotonic microseconds; CLOCK_MONOTONIC unless a test installs its own clock. */
typedef uint64_t (*utp_clock_fn)(void);

struct utp_slot {
  uint8_t in_use;
  int32_t index;                 /* 0..31 */
  utp_conn *conn;                /* none once the layer destroyed it */
  int32_t state;                 /* enum utp_slot_state */
  struct sockaddr_storage remote; /* the synthetic address naming the connection */
  socklen_t remote_length;
  struct ice_upgrade_slot *ice;  /* the path carrying its datagrams; none when not bound */
  uint8_t path_released;         /* it was bound to a path that has gone: it sends nothing more */
  utp_slot_event_fn on_connect;
  utp_slot_read_fn on_read;
  utp_slot_event_fn on_writable;
  utp_slot_error_fn on_error;
  utp_slot_event_fn on_eof;
  void *user;                    /* passed back to the owner's callbacks */
  size_t held;                   /* bytes read that the owner still keeps: the window leaves them out */
  uint64_t bytes_sent, bytes_received;
};

typedef struct utp_manager {
  uint8_t initialised;
  utp_endpoint *endpoint;
  utp_slot slots[UTP_SLOT_COUNT];
  utp_slot_event_fn accept;      /* a connection accepted outside an ICE input */
  void *accept_user;
  utp_path_send_fn path_send;
} utp_manager;

/* Creates the manager and the endpoint; 0, or -1 (logged). */
int utp_transport_init(vorn_core *core);
/* Frees the manager, its endpoint and every connection without calling back. The core never
 * stops; tests that start the manager end it here. */
void utp_transport_free(vorn_core *core);
void utp_transport_set_accept(vorn_core *core, utp_slot_event_fn accept, void *user);
/* Replaces the ICE send function; none restores ice_slot_send. */
void utp_transport_set_path(vorn_core *core, utp_path_send_fn send);
/* Replaces the clock of every manager; none restores CLOCK_MONOTONIC. */
void utp_transport_set_clock(utp_clock_fn clock);
void utp_slot_set_callbacks(utp_slot *slot, utp_slot_event_fn on_connect, utp_slot_read_fn on_read,
                            utp_slot_event_fn on_writable, utp_slot_error_fn on_error, utp_slot_event_fn on_eof,
                            void *user);
/* Bytes taken; -1 without a slot or connection, or unless the slot is open. */
long utp_slot_write(utp_slot *slot, const uint8_t *data, size_t length);
/* The owner now keeps `held` bytes it read; a window that grew again is advertised. */
void utp_slot_set_held(utp_slot *slot, size_t held);
/* How long the peer has left the slot's stream unanswered (utp_conn_unanswered_ms); 0 without one. */
uint64_t utp_slot_unanswered_ms(utp_slot *slot);
/* Closes the slot's connection once: only a connecting or open slot is closed. */
void utp_slot_close(utp_slot *slot);
/* The same, but the peer hears a reset (an error), not an end of stream. */
void utp_slot_reset(utp_slot *slot);
/* How long the loop may wait before the streams' timers are due; -1 when no stream needs them. */
int utp_transport_wait_ms(vorn_core *core);
/* Timers and deferred acks; every loop pass. */
void utp_transport_periodic(vorn_core *core);
/* Opens a connection over an ICE path; its slot, or none. */
utp_slot *utp_transport_connect(vorn_core *core, struct ice_upgrade_slot *ice);
/* A datagram from the path of a slot that exists. */
void utp_transport_input(vorn_core *core, utp_slot *slot, const uint8_t *data, size_t length);
/* A datagram from an ICE path without a slot yet; the slot of a connection it opened, or none. */
utp_slot *utp_transport_input_ice(vorn_core *core, struct ice_upgrade_slot *ice, const uint8_t *data, size_t length);
/* The path is released: its slots, even those still closing, send on it no more. */
void utp_transport_unbind_ice(vorn_core *core, struct ice_upgrade_slot *ice);
