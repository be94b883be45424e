/* ICE agents, the ICE upgrade of relayed connections and the own STUN server.
 * Only the entry points that the core's start-up and loop call exist so far. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/core.h"

/* An ICE upgrade slot. The upgrade is not built yet: only the index, which names the synthetic
 * address of a uTP connection arriving over the slot's path, exists so far. */
typedef struct ice_upgrade_slot {
  int index; /* 0..7 */
} ice_upgrade_slot;

/* Sends one datagram on the slot's ICE path; -1 while there are no ICE paths. */
int ice_slot_send(vorn_core *core, ice_upgrade_slot *slot, const uint8_t *data, size_t length);

int vorn_ice_init(vorn_core *core, const char *stun_host, uint16_t stun_port);
int ice_upgrade_init(vorn_core *core);
int vorn_ice_get_poll_fds(vorn_core *core, struct pollfd *fds, int max, int *timeout_ms);
void vorn_ice_process(vorn_core *core, int *timeout_ms);
void ice_upgrade_periodic(vorn_core *core);
int stun_server_start(vorn_core *core, uint16_t port);
uint16_t stun_server_port(vorn_core *core);
