/* Local discovery: announcements over UDP broadcast and the table of nearby hosts.
 * Not built yet: these entry points are empty, so the core runs without this part. */
#include "core/nearby.h"

void nearby_init(vorn_core *core) {
  (void)core;
}

void nearby_receive(vorn_core *core, const uint8_t *address, const uint8_t *data, int len) {
  (void)core;
  (void)address;
  (void)data;
  (void)len;
}
