/* The signed Diffie-Hellman handshake between cores and this host's id.
 * Not built yet: these entry points are empty, so the core runs without this part. */
#include "core/handshake.h"

void core_get_host_id(vorn_core *core, uint8_t *out) {
  (void)core;
  (void)out;
}
