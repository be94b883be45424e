/* The DHT engine: a Kademlia node with 32-byte ids that answers and sends bencoded queries,
 * searches for peers and keeps mutable items. One instance per process, driven from one thread. */
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <time.h>

#define DHT_ID_LEN 32
#define DHT_BLOB_MAX 1152 /* mutable items hold 1..DHT_BLOB_MAX bytes */
#define DHT_VERSION_LEN 4

/* What an event function hears. Peers come as compact address and port, 6 or 18 bytes each. */
enum dht_event_kind {
  DHT_EVENT_VALUES = 1,       /* IPv4 peers found */
  DHT_EVENT_VALUES6 = 2,      /* IPv6 peers found */
  DHT_EVENT_SEARCH_DONE = 3,  /* an IPv4 search ended; a get ended without an item */
  DHT_EVENT_SEARCH_DONE6 = 4, /* the same for IPv6 */
  DHT_EVENT_ITEM = 5,         /* a get of an IPv4 search found the blob it carries */
  DHT_EVENT_ITEM6 = 6,        /* the same for IPv6 */
  DHT_EVENT_PUT_DONE = 7,     /* a put ended */
};

/* Receives the events raised inside the engine call it was given to; the engine keeps none. */
typedef void (*dht_event_fn)(void *closure, int event, const uint8_t *target, const void *data, size_t length);

/* Everything the engine needs from its host. All five must be set before dht_engine_init. */
typedef struct dht_engine_hooks {
  /* sendto with exactly these arguments; returns what sendto returns */
  int (*send)(int socket, const void *data, size_t length, int flags, const struct sockaddr *to, socklen_t to_len);
  /* SHA-256 over the pairs with a buffer and a length above 0, in order; writes min(out_size, 32) bytes */
  void (*hash)(void *out, int out_size, const void *a, int a_len, const void *b, int b_len, const void *c, int c_len);
  /* fills the buffer with unpredictable bytes; 0 on success */
  int (*random)(void *buffer, size_t length);
  /* non-zero for an address the host refuses to talk to */
  int (*is_blocked)(const struct sockaddr *address, int length);
  /* wall-clock seconds */
  time_t (*now)(void);
} dht_engine_hooks;

/* Copies the hooks; the engine calls them from then on. */
void dht_engine_set_hooks(const dht_engine_hooks *hooks);

/* Starts the engine on the given sockets (-1 for a family it does not serve) with its own id and an
 * optional 4-byte version tag written into every message. 1 on success; -1 with errno EBUSY when
 * already started, EINVAL when a hook is missing or no socket is given, EIO when the random hook
 * fails, ENOMEM when no table can be made. */
int dht_engine_init(int socket4, int socket6, const uint8_t *id, const uint8_t *version);

/* Handles one received datagram (or none: data NULL or length 0), then runs the engine's timers.
 * The byte after the datagram must be zero. Sets *sleep to the seconds until the timers next want
 * to run. 1, or -1 with errno EINVAL (no zero byte, bad sender, engine not started). */
int dht_engine_process(const uint8_t *data, size_t length, const struct sockaddr *from, int from_length,
                       time_t *sleep, dht_event_fn fn, void *closure);

/* Pings an address; the node that answers enters the routing table. The send's result. */
int dht_engine_ping(const struct sockaddr *address, int length);

/* Nodes of a family's table: good ones, dubious ones, buckets with a cached candidate, and good
 * nodes heard from since their last reply. Returns good + dubious; any out pointer may be NULL. */
int dht_engine_node_counts(int family, int *good, int *dubious, int *cached, int *incoming);

/* Searches for peers stored under target, then announces port to the closest nodes (0: no
 * announcement). 1 for a new or finished-and-restarted search, 0 for a running one restarted,
 * -1 with errno EAFNOSUPPORT (no table for family) or ENOSPC (no search slot). */
int dht_search_start(const uint8_t *target, int port, int family, dht_event_fn fn, void *closure);

/* The local item store: 1 stored, 0 refused (seq not newer), -1 store full. */
int dht_store_mutable(const uint8_t *target, uint64_t seq, const uint8_t *blob, int length);
/* Searches the network for the newest item under target. Results as dht_search_start. */
int dht_get_mutable(const uint8_t *target, int family, dht_event_fn fn, void *closure);
/* Stores the item locally, then puts it on the closest IPv4 nodes. As dht_get_mutable, or the local
 * store's result when no search could be made; -1 with EINVAL (length not 1..DHT_BLOB_MAX) or
 * ENOSPC (local store full). */
int dht_put_mutable(const uint8_t *target, uint64_t seq, const uint8_t *blob, int length, dht_event_fn fn,
                    void *closure);
/* Calls fn for each stored item, newest first, until it returns non-zero; returns how many calls
 * returned 0, or the item count when fn is NULL. */
typedef int (*dht_mutable_visit_fn)(void *user, const uint8_t *target, uint64_t seq, const uint8_t *blob,
                                    int length, time_t stored);
int dht_mutable_foreach(dht_mutable_visit_fn fn, void *user);
int dht_mutable_count(void);

/* Tests only: forgets everything, hooks included, as if the process had just started. */
void dht_engine_reset(void);
