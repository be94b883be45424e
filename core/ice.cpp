/* ICE agents, the ICE upgrade of relayed connections and the own STUN server.
 * Not built yet: these entry points are empty, so the core runs without this part. */
#include "core/ice.h"

int vorn_ice_init(vorn_core *core, const char *stun_host, uint16_t stun_port) {
  (void)core;
  (void)stun_host;
  (void)stun_port;
  return -1;
}

int ice_upgrade_init(vorn_core *core) {
  (void)core;
  return -1;
}

int vorn_ice_get_poll_fds(vorn_core *core, struct pollfd *fds, int max, int *timeout_ms) {
  (void)core;
  (void)fds;
  (void)max;
  (void)timeout_ms;
  return 0;
}

void vorn_ice_process(vorn_core *core, int *timeout_ms) {
  (void)core;
  (void)timeout_ms;
}

void ice_upgrade_periodic(vorn_core *core) {
  (void)core;
}

int stun_server_start(vorn_core *core, uint16_t port) {
  (void)core;
  (void)port;
  return -1;
}

uint16_t stun_server_port(vorn_core *core) {
  (void)core;
  return 0;
}

int ice_slot_send(vorn_core *core, ice_upgrade_slot *slot, const uint8_t *data, size_t length) {
  (void)core;
  (void)slot;
  (void)data;
  (void)length;
  return -1;
}
