/* The signed Diffie-Hellman handshake between cores (hello, DH exchange, signed session hashes,
 * handshake messages) and this host's id. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/core.h"

#define PEER_HELLO_LEN 131
#define DH_PUBLIC_LEN 384
#define DH_RESPONSE_LEN (VORN_ID_LEN + DH_PUBLIC_LEN)
#define HANDSHAKE_MESSAGE_MAX 500
#define PEER_HELLO_NORMAL 0x12
#define PEER_HELLO_CONTACT_REQUEST 0x13

struct vorn_context;

void core_get_host_id(vorn_core *core, uint8_t *out);

/* Client side once the transport is up: marks the context outgoing and sends the hello. */
void handshake_client_start(vorn_core *core, struct vorn_context *context);
/* Server side: the 131 hello bytes, answered with the DH response. */
void handshake_server_hello(vorn_core *core, struct vorn_context *context, const uint8_t *hello);
void connection_handle_message(vorn_core *core, struct vorn_context *context, const uint8_t *payload, size_t length);
/* Whether a handshake frame of this length can be what the context waits for; when it cannot,
 * the connection is closed at once instead of waiting for bytes that would never make it whole. */
bool handshake_frame_length_ok(vorn_core *core, struct vorn_context *context, uint32_t length);
/* This core's handshake message; its length, or 0 when it does not fit. */
size_t handshake_build(vorn_core *core, struct vorn_context *context, uint8_t *buffer, size_t size);
/* The client's handling of the server's message; 0, or -1 when the connection was closed. */
int handshake_parse(vorn_core *core, struct vorn_context *context, const uint8_t *plaintext, size_t length);
void connection_derive_hashes(struct vorn_context *context, const uint8_t *secret);
/* Sets keys, IVs and session hashes from the 384-byte shared secret for this side of the connection. */
void connection_set_keys(struct vorn_context *context, const uint8_t *secret);
/* Frees the DH state of a context that closes mid-handshake. */
void handshake_release(struct vorn_context *context);
/* Whether the next handshake's key pair is yet to be made: none waits, and this core holds an
 * identity it can answer for. */
bool handshake_key_wanted(vorn_core *core);
/* Whether a handshake is under way, whose next message would wait behind making a key pair. */
bool handshake_under_way(vorn_core *core);
/* Makes the next handshake's key pair from the OS generator, for the loop's idle time; false when
 * the group failed (a handshake then makes its own). */
bool handshake_make_key(vorn_core *core);
