/* The core's uTP sockets: the manager, its slots and its periodic work.
 * Not built yet: these entry points are empty, so the core runs without this part. */
#include "core/utp_sockets.h"

int utp_transport_init(vorn_core *core) {
  (void)core;
  return -1;
}

void utp_transport_periodic(vorn_core *core) {
  (void)core;
}
