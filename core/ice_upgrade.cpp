/* The ICE upgrade of relayed connections: its slots and the path their uTP datagrams take.
 * Not built yet: the slots do not exist, so every relayed connection stays on its relay. */
#include "core/ice.h"

/* Nothing to allocate until the slots exist. */
int ice_upgrade_init(vorn_core *core) {
  (void)core;
  return 0;
}

void ice_upgrade_periodic(vorn_core *core) {
  (void)core;
}

int ice_slot_send(vorn_core *core, ice_upgrade_slot *slot, const uint8_t *data, size_t length) {
  (void)core;
  (void)slot;
  (void)data;
  (void)length;
  return -1;
}
