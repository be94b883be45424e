/* The DHT inside the core: its UDP socket, start, bootstrap and once-a-second work.
 * Not built yet: apart from the message test, these entry points are empty, so the core runs without a DHT. */
#include "core/dht_glue.h"

int dht_start(vorn_core *core, uint16_t port) {
  (void)core;
  (void)port;
  return -1;
}

int dht_bootstrap_host(vorn_core *core, const char *host, uint16_t port) {
  (void)core;
  (void)host;
  (void)port;
  return -1;
}

int dht_socket(vorn_core *core) {
  (void)core;
  return -1;
}

void dht_receive(vorn_core *core, const uint8_t *data, int len, const struct sockaddr *from, socklen_t from_len) {
  (void)core;
  (void)data;
  (void)len;
  (void)from;
  (void)from_len;
}

void dht_glue_periodic(vorn_core *core) {
  (void)core;
}

bool dht_looks_like_message(const uint8_t *data, int len) { return len > 0 && data[0] == 'd'; }
