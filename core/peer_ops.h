/* The app operations on peers: pins that keep a contact's host connected, and "peer.send", which
 * carries an app's payload to a service on another host (or this one) with 507 as back-pressure. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/core.h"

/* "peer.send" argument and delivery errors. */
enum {
  PEER_SEND_BAD_ARG = 311,     /* a field of the peer map or the payload, and "No connection." */
  PEER_SEND_LOCAL_FRAME = 312, /* the frame for a service on this host could not be written */
  PEER_SEND_BUSY = 507,        /* the connection's output has not drained: try again later */
};

/* Who a delivered payload is from, as the receiving app sees it. */
typedef struct peer_frame_from {
  const uint8_t *luid, *ruid, *rhid, *rsid; /* VORN_ID_LEN bytes each */
  const char *protocol;
} peer_frame_from;

/* Sends the app `to` the frame {"type": "frame", "peer": {luid, ruid, rhid, rsid, protocol}, "data":
 * payload}, the payload taken where it lies. 0 sent (or waiting for the app), -1 the app is gone or
 * was closed, PEER_FRAME_UNWRITTEN when the frame's head could not be written. */
#define PEER_FRAME_UNWRITTEN (-2)
int peer_frame_deliver(vorn_core *core, const uint8_t *to, const peer_frame_from *from, const uint8_t *payload,
                       size_t length);
/* The length of that frame without writing it: a sender refuses a payload whose delivery would
 * exceed the app frame limit, since the receiving core could only drop it. */
size_t peer_frame_size(const char *protocol, size_t length);

int peer_pin_op(rpc_server_request *req, const uint8_t *args, size_t args_length);
int peer_unpin_op(rpc_server_request *req, const uint8_t *args, size_t args_length);
int peer_pins_op(rpc_server_request *req, const uint8_t *args, size_t args_length);
int peer_send_op(rpc_server_request *req, const uint8_t *args, size_t args_length);

/* The connection's pending output was written whole: its parked send is acked. */
void peer_send_drained(vorn_core *core, struct vorn_context *connection);
/* The connection is closing or lost its transport: its parked send is acknowledged when the link
 * kept its frame for the next one, answered 507 when the link is being made again without it, else
 * 311 "No connection.". */
void peer_send_connection_lost(vorn_core *core, struct vorn_context *connection);
