/* The DHT inside the core: its UDP socket, start, bootstrap and once-a-second work.
 * Only the entry points that the core's start-up and loop call exist so far. */
#pragma once

#include <stdint.h>
#include <sys/socket.h>

#include "core/core.h"

int dht_start(vorn_core *core, uint16_t port);
int dht_bootstrap_host(vorn_core *core, const char *host, uint16_t port);
int dht_socket(vorn_core *core);
void dht_receive(vorn_core *core, const uint8_t *data, int len, const struct sockaddr *from, socklen_t from_len);
void dht_glue_periodic(vorn_core *core);
/* Whether a datagram can be a DHT message: not empty and opening a bencoded dictionary. */
bool dht_looks_like_message(const uint8_t *data, int len);
