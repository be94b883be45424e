/* A peer connection carried by a uTP slot: its send function, the accept callback that gives an
 * incoming stream a context, and the slot callbacks that feed the context's receive machine. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/connection.h"
#include "core/utp_sockets.h"

/* Bytes the slot took; a short count blocks further writes until the slot is writable again.
 * -1 when the context has no usable slot: the send function is then dropped. */
long write_to_utp(vorn_context *context, const uint8_t *data, size_t length);
/* The manager's accept function: a context with zero luid and ruid for a stream that came in. */
void utp_accept_callback(vorn_core *core, utp_slot *slot, void *user);
/* Makes the slot the context's transport: uTP kind, remote address, callbacks, write_to_utp. */
void connection_attach_utp(vorn_core *core, vorn_context *context, utp_slot *slot);
/* The context lets go of its slot: no callbacks reach it any more, and the stream is closed, or
 * reset where the link ends as a dead path (the peer then keeps its side for the resume too). */
void connection_detach_utp(utp_slot *slot, bool path_lost);

void utp_on_read(vorn_core *core, utp_slot *slot, const uint8_t *data, size_t length, void *context);
void utp_on_writable(vorn_core *core, utp_slot *slot, void *context);
void utp_on_eof(vorn_core *core, utp_slot *slot, void *context);
void utp_on_error(vorn_core *core, utp_slot *slot, int error, void *context);
