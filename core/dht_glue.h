/* The DHT inside the core: its UDP socket and context, start, bootstrap, the received datagrams,
 * the once-a-second work with its ready state, and the hooks the engine calls. */
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <time.h>

#include "core/core.h"

/* What "dht.status" names; a core without a context reads DHT_STATE_UNINIT. */
enum dht_glue_state : int32_t {
  DHT_STATE_UNINIT = 0,
  DHT_STATE_STARTING = 1,      /* while dht_start opens the socket */
  DHT_STATE_BOOTSTRAPPING = 2, /* running, too few good nodes yet (or none left) */
  DHT_STATE_READY = 3,         /* searches are allowed */
  DHT_STATE_ERROR = 4,         /* named only; nothing enters it */
};

#define DHT_READY_GOOD_NODES 4
#define DHT_PUBLISH_INTERVAL 900

typedef struct dht_context {
  uint8_t running;
  int32_t state; /* a dht_glue_state */
  uint8_t node_id[VORN_ID_LEN];
  int socket;
  uint16_t port; /* as bound, host order */
  /* IPv4 table counts as of the last periodic run */
  int32_t good, dubious, cached;
  time_t last_publish;
  time_t publish_interval;
} dht_context;

/* 0, or -1 with one log line: already running, no memory, socket or bind failed, engine refused. */
int dht_start(vorn_core *core, uint16_t port);
/* Resolves host as IPv4 and pings it; 0 when the ping went out. */
int dht_bootstrap_host(vorn_core *core, const char *host, uint16_t port);
/* Whether host resolves to a 127/8 address: the engine drops such senders, so that node never
 * counts. */
bool dht_bootstrap_is_loopback(const char *host, uint16_t port);
int dht_socket(vorn_core *core);
/* data must be followed by a zero byte, as the engine requires. */
void dht_receive(vorn_core *core, const uint8_t *data, int len, const struct sockaddr *from, socklen_t from_len);
void dht_glue_periodic(vorn_core *core);
/* Whether a datagram can be a DHT message: not empty and opening a bencoded dictionary. */
bool dht_looks_like_message(const uint8_t *data, int len);

int32_t dht_state(vorn_core *core);
const char *dht_state_name(int32_t state);
/* The counts of the last periodic run; any pointer may be NULL; zeros without a DHT. */
void dht_node_counts(vorn_core *core, int *good, int *dubious, int *cached);
/* A search for peers under id that announces nothing; only when ready. 0, or -1. */
int dht_search_signer(vorn_core *core, const uint8_t *id);
/* The event function of every engine call the glue makes, except a presence lookup's own. */
void dht_ignore_event(void *closure, int event, const uint8_t *target, const void *data, size_t length);
