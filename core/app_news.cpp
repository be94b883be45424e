/* Service news for apps: the "peer" frames about remote services, written at once while an app
 * keeps up and, while its output is full, kept as the newest state per service in a fixed pool. */
#include "core/hooks.h"

/* A table that cannot grow only costs its lookups more; one that cannot start is news written at once. */
#define HASH_NONFATAL_OOM 1
#define uthash_malloc(size) core_malloc(size)
#define uthash_free(ptr, size) core_free(ptr)

#include "core/app_news.h"

#include <string.h>

#include "core/app_transport.h"
#include "core/cbor.h"
#include "core/connection.h"
#include "core/services.h"
#include <uthash.h>

static_assert(APP_NEWS_PER_PEER >= REMOTE_SERVICES_PER_LINK, "a peer's part holds one link's whole list");

#define NEWS_FRAME_BUFFER 512
#define NEWS_NONE (-1)

/* One service of one app: the app by its registry index, the pair, the host and the service. */
typedef struct news_key {
  uint8_t app;
  uint8_t luid[VORN_ID_LEN], ruid[VORN_ID_LEN], rhid[VORN_ID_LEN], rsid[VORN_ID_LEN];
  char protocol[SERVICE_PROTOCOL_SIZE];
} news_key;

/* One peer of one app: the app by its registry index and the pair. */
typedef struct news_peer_key {
  uint8_t app;
  uint8_t luid[VORN_ID_LEN], ruid[VORN_ID_LEN];
} news_peer_key;

/* How many services of a peer have news kept for the app. */
typedef struct news_peer {
  news_peer_key key;
  uint32_t count;
  int32_t next_free;
  UT_hash_handle hh;
} news_peer;

/* What the app has yet to hear of a service: an "offline" it must hear first when the service
 * went and came back (gap), then the newest state. */
typedef struct news_entry {
  news_key key;
  int8_t online, lost;
  int8_t gap, gap_lost;
  int32_t prev, next; /* in the app's order of first news; next also links the free entries */
  news_peer *peer;
  UT_hash_handle hh;
} news_entry;

typedef struct news_queue {
  int32_t head, tail;
  uint32_t count;
} news_queue;

/* Entries past `pool_used` were never taken, so their pages cost nothing until a flood needs them. */
static news_entry pool[APP_NEWS_MAX];
static int32_t pool_used;
static int32_t free_head = NEWS_NONE;
static news_entry *table;
static news_queue queues[SERVICE_MAX];
static int queues_ready;
static uint32_t kept;
/* A peer record per peer with news kept: never more than the entries. */
static news_peer peers[APP_NEWS_MAX];
static int32_t peers_used;
static int32_t peers_free = NEWS_NONE;
static news_peer *peer_table;

/* The peer's record, taken when it has none; none when its part is full or no record is left. */
static news_peer *peer_room(const news_key *k) {
  news_peer_key key;
  memset(&key, 0, sizeof key);
  key.app = k->app;
  memcpy(key.luid, k->luid, VORN_ID_LEN);
  memcpy(key.ruid, k->ruid, VORN_ID_LEN);
  news_peer *p = nullptr;
  HASH_FIND(hh, peer_table, &key, sizeof key, p);
  if (p) return p->count < APP_NEWS_PER_PEER ? p : nullptr;
  const bool reused = peers_free != NEWS_NONE;
  if (!reused && peers_used >= APP_NEWS_MAX) return nullptr;
  p = &peers[reused ? peers_free : peers_used];
  const int32_t next_free = reused ? p->next_free : NEWS_NONE;
  p->key = key;
  p->count = 0;
  const unsigned before = HASH_COUNT(peer_table);
  HASH_ADD(hh, peer_table, key, sizeof p->key, p);
  if (HASH_COUNT(peer_table) == before) return nullptr;
  if (reused)
    peers_free = next_free;
  else
    peers_used++;
  return p;
}

static void peer_forget(news_peer *p) {
  HASH_DEL(peer_table, p);
  p->next_free = peers_free;
  peers_free = (int32_t)(p - peers);
}

static void peer_release(news_peer *p) {
  if (--p->count == 0) peer_forget(p);
}

/* "lost" said true by any report wins; false by any, when none said true; else not said. */
static int8_t lost_merge(int a, int b) { return (int8_t)(a > b ? a : b); }

static news_key key_of(int app, const app_news *n) {
  news_key key;
  memset(&key, 0, sizeof key);
  key.app = (uint8_t)app;
  memcpy(key.luid, n->luid, VORN_ID_LEN);
  memcpy(key.ruid, n->ruid, VORN_ID_LEN);
  memcpy(key.rhid, n->rhid, VORN_ID_LEN);
  memcpy(key.rsid, n->rsid, VORN_ID_LEN);
  core_copy_text(key.protocol, sizeof key.protocol, n->protocol, strnlen(n->protocol, SERVICE_PROTOCOL_SIZE - 1));
  return key;
}

static size_t news_frame(const news_key *k, int online, int lost, uint8_t *buf, size_t size) {
  cbor_writer w;
  cbor_writer_init(&w, buf, size);
  cbor_writer_put_string(&w, "type", "peer");
  cbor_writer_open_map(&w, "peer");
  cbor_writer_put_bytes(&w, "luid", k->luid, VORN_ID_LEN);
  cbor_writer_put_bytes(&w, "ruid", k->ruid, VORN_ID_LEN);
  cbor_writer_put_bytes(&w, "rhid", k->rhid, VORN_ID_LEN);
  cbor_writer_put_bytes(&w, "rsid", k->rsid, VORN_ID_LEN);
  cbor_writer_put_string(&w, "protocol", k->protocol);
  cbor_writer_put_bool(&w, "online", online);
  if (lost >= 0) cbor_writer_put_bool(&w, "lost", lost);
  cbor_writer_close(&w);
  return cbor_writer_finish(&w);
}

static int write_news(vorn_core *core, const uint8_t *vsid, const news_key *k, int online, int lost) {
  uint8_t buf[NEWS_FRAME_BUFFER];
  size_t n = news_frame(k, online, lost, buf, sizeof buf);
  if (n == 0) return -1;
  /* News of a service waits behind what its pair and host sent before, payloads before an "offline". */
  const app_source from = {k->luid, k->ruid, k->rhid};
  return send_core_to_app_from(core, vsid, &from, buf, n);
}

static void entry_release(news_entry *e) {
  news_queue *q = &queues[e->key.app];
  int32_t at = (int32_t)(e - pool);
  if (e->prev != NEWS_NONE)
    pool[e->prev].next = e->next;
  else
    q->head = e->next;
  if (e->next != NEWS_NONE)
    pool[e->next].prev = e->prev;
  else
    q->tail = e->prev;
  q->count--;
  kept--;
  peer_release(e->peer);
  HASH_DEL(table, e);
  e->next = free_head;
  free_head = at;
}

/* A new entry at the end of the app's order; none when the pool, the app's part of it or the peer's
 * part of that is full. */
static news_entry *entry_take(const news_key *key) {
  news_queue *q = &queues[key->app];
  if (q->count >= APP_NEWS_PER_APP) return nullptr;
  const bool reused = free_head != NEWS_NONE;
  if (!reused && pool_used >= APP_NEWS_MAX) return nullptr;
  news_peer *peer = peer_room(key);
  if (!peer) return nullptr;
  int32_t at = reused ? free_head : pool_used;
  news_entry *e = &pool[at];
  const int32_t next_free = reused ? e->next : NEWS_NONE;
  e->key = *key;
  const unsigned before = HASH_COUNT(table);
  HASH_ADD(hh, table, key, sizeof e->key, e);
  if (HASH_COUNT(table) == before) {
    if (peer->count == 0) peer_forget(peer);
    return nullptr;
  }
  e->peer = peer;
  peer->count++;
  if (reused)
    free_head = next_free;
  else
    pool_used++;
  e->prev = q->tail;
  e->next = NEWS_NONE;
  if (q->tail != NEWS_NONE)
    pool[q->tail].next = at;
  else
    q->head = at;
  q->tail = at;
  q->count++;
  kept++;
  return e;
}

/* The app hears what is kept, in the order it happened. */
static void entry_write(vorn_core *core, const uint8_t *vsid, news_entry *e) {
  if (e->gap) write_news(core, vsid, &e->key, 0, e->gap_lost);
  write_news(core, vsid, &e->key, e->online, e->lost);
  entry_release(e);
}

/* A later report of a kept service. Two "offline"s in a row are one (and "lost" if either said so);
 * an "online" the app never heard between them goes. An "offline" before the newest "online" is
 * kept: the app must learn that the service went, and whether payloads may be lost, before it hears
 * that it is back, as its sessions with the service ended there. An "offline" is never dropped:
 * whether the app heard the "online" before it is not known here (another link of the pair may have
 * told it). */
static void fold(news_entry *e, const app_news *n) {
  if (n->online) {
    if (e->online) return;
    e->gap_lost = e->gap ? lost_merge(e->gap_lost, e->lost) : e->lost;
    e->gap = 1;
    e->online = 1;
    e->lost = -1;
    return;
  }
  if (!e->online) {
    e->lost = lost_merge(e->lost, n->lost);
    return;
  }
  if (e->gap) { /* it went, came back unheard and went again: once gone is enough */
    e->online = 0;
    e->lost = lost_merge(e->gap_lost, n->lost);
    e->gap = 0;
    e->gap_lost = -1;
    return;
  }
  e->online = 0;
  e->lost = (int8_t)n->lost;
}

int app_news_tell(vorn_core *core, const service_entry *app, const app_news *news) {
  if (!queues_ready) {
    for (news_queue &q : queues) q = {NEWS_NONE, NEWS_NONE, 0};
    queues_ready = 1;
  }
  const int index = (int)(app - core->services);
  if (index < 0 || index >= SERVICE_MAX) return APP_NEWS_UNWRITTEN;
  const news_key key = key_of(index, news);
  news_entry *e = nullptr;
  HASH_FIND(hh, table, &key, sizeof key, e);
  if (e) {
    fold(e, news);
    return APP_NEWS_TOLD;
  }
  const bool behind = app_output_full(app->vsid) != 0;
  if (behind && (e = entry_take(&key)) != nullptr) {
    e->online = (int8_t)(news->online != 0);
    e->lost = (int8_t)news->lost;
    e->gap = 0;
    e->gap_lost = -1;
    return APP_NEWS_TOLD;
  }
  if (write_news(core, app->vsid, &key, news->online, news->lost) < 0) return APP_NEWS_UNWRITTEN;
  return behind ? APP_NEWS_QUEUED : APP_NEWS_TOLD;
}

void app_news_before_frame(vorn_core *core, const uint8_t *to, const uint8_t *luid, const uint8_t *ruid,
                           const uint8_t *rhid, const uint8_t *rsid, const char *protocol) {
  if (kept == 0) return;
  const service_entry *app = service_find(core, to);
  if (!app) return;
  const app_news n = {luid, ruid, rhid, rsid, protocol, 0, -1};
  const news_key key = key_of((int)(app - core->services), &n);
  news_entry *e = nullptr;
  HASH_FIND(hh, table, &key, sizeof key, e);
  if (e) entry_write(core, app->vsid, e);
}

void app_news_drain(vorn_core *core) {
  if (kept == 0 || !core->services) return;
  for (int i = 0; i < SERVICE_MAX && kept > 0; i++) {
    const service_entry *app = &core->services[i];
    while (queues[i].head != NEWS_NONE && !app_output_full(app->vsid))
      entry_write(core, app->vsid, &pool[queues[i].head]);
  }
}

void app_news_forget(vorn_core *core, const uint8_t *vsid) {
  if (kept == 0) return;
  const service_entry *app = service_find(core, vsid);
  if (!app) return;
  news_queue *q = &queues[app - core->services];
  while (q->head != NEWS_NONE) entry_release(&pool[q->head]);
}
