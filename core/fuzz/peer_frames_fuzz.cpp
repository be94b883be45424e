/* Fuzz target for what a peer can send after the key exchange: raw bytes into the receive machine,
 * sealed wire messages, and the handshake messages of either side, on a context with known keys. */
#include <stddef.h>
#include <stdint.h>
#include <stdarg.h>
#include <string.h>

#include "core/c2c.h"
#include "core/connection.h"
#include "core/crypto.h"
#include "core/dispatch.h"
#include "core/hooks.h"
#include "core/timers.h"

namespace {

vorn_core the_core;

int quiet(const char *, va_list) { return 0; }
long discard(vorn_context *, const uint8_t *, size_t length) { return (long)length; }

void setup() {
  static bool done = false;
  if (done) return;
  done = true;
  vorn_hooks_install_defaults();
  vorn_set_log_hook(quiet);
  memset(the_core.host_id, 3, sizeof the_core.host_id);
  context_pool(&the_core);
  c2c_servers_init(&the_core);
}

/* A context whose keys are all 0x11 (receive) and 0x22 (send), in the given protocol state. */
vorn_context *context_in(vorn_protocol_state protocol_state, bool outgoing) {
  uint8_t zero[32] = {0};
  vorn_context *c = connection_alloc(&the_core, zero, zero);
  if (!c) return nullptr;
  connection_set_send(&the_core, c, discard, nullptr);
  memset(c->receive_key, 0x11, sizeof c->receive_key);
  memset(c->send_key, 0x22, sizeof c->send_key);
  c->outgoing = outgoing;
  c->protocol_state = protocol_state;
  c->transport_state = TS_WAIT_FRAME_LEN;
  return c;
}

/* Seals the plaintext as the peer would and frames it for the context's current header form. */
size_t seal(const vorn_context *c, const uint8_t *plain, size_t length, uint8_t *out) {
  size_t header = c->protocol_state == PS_VORN_RUNNING ? 5 : 2;
  uint32_t n = (uint32_t)length + 16;
  if (header == 5) {
    out[0] = 0x20;
    out[1] = (uint8_t)(n >> 24);
    out[2] = (uint8_t)(n >> 16);
    out[3] = (uint8_t)(n >> 8);
    out[4] = (uint8_t)n;
  } else {
    out[0] = (uint8_t)(n >> 8);
    out[1] = (uint8_t)n;
  }
  vorn_gcm_seal(c->receive_key, c->receive_iv, plain, length, out + header, out + header + length);
  return header + length + 16;
}

void feed(vorn_context *c, const uint8_t *data, size_t size) {
  uint32_t id = c->id;
  connection_feed_input(&the_core, c, data, (long)size);
  if (c->state != CTX_IDLE && c->id == id) connection_process_input(&the_core, c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  setup();
  if (size < 1 || size > 60000) return 0;
  uint8_t mode = data[0] % 5;
  data++;
  size--;
  static uint8_t framed[60000 + 32];
  vorn_context *c = nullptr;
  switch (mode) {
    case 0: /* raw bytes on a running connection: headers, lengths, tags */
      c = context_in(PS_VORN_RUNNING, true);
      if (c) feed(c, data, size);
      break;
    case 1: /* a sealed wire message */
      c = context_in(PS_VORN_RUNNING, true);
      if (c) feed(c, framed, seal(c, data, size, framed));
      break;
    case 2: /* the server's handshake message, read by a client */
      c = context_in(PS_VORN_HANDSHAKE, true);
      if (c && size <= 600) feed(c, framed, seal(c, data, size, framed));
      break;
    case 3: /* the client's handshake message, read by a server */
      c = context_in(PS_SERVER_VORN_HANDSHAKE_READ_REPLY, false);
      if (c) feed(c, framed, seal(c, data, size, framed));
      break;
    case 4: /* a hello and whatever follows it */
      c = context_in(PS_INITIAL, false);
      if (c) {
        c->transport_state = TS_SERVER_WAIT_INITIAL;
        feed(c, data, size);
      }
      break;
  }
  core_event *e;
  while ((e = core_event_pop()) != nullptr) core_event_dispatch(&the_core, e);
  for (int i = 0; i < VORN_POOL_SIZE; i++)
    if (the_core.pool[i].state != CTX_IDLE) connection_close(&the_core, &the_core.pool[i]);
  return 0;
}
