/* Peers that other nodes announced to this one, by info hash: kept for the get_peers answers and
 * for the searches that start on a target stored here, and dropped 1920 s after their last announce. */
#include <stdlib.h>
#include <string.h>

#include "core/dht/dht_internal.h"

announce_entry *peer_store_find(const uint8_t *info_hash) {
  for (int i = 0; i < dht_g.announce_count; i++)
    if (dht_id_is(dht_g.announce[i].info_hash, info_hash)) return &dht_g.announce[i];
  return nullptr;
}

/* Grows the array to double its capacity (2 for none) up to DHT_MAX_PEERS; 0 when it has room. */
static int entry_make_room(announce_entry *e) {
  if (e->count < e->capacity) return 0;
  if (e->capacity >= DHT_MAX_PEERS) return -1;
  int capacity = e->capacity ? 2 * e->capacity : 2;
  if (capacity > DHT_MAX_PEERS) capacity = DHT_MAX_PEERS;
  announce_peer *peers = (announce_peer *)realloc(e->peers, (size_t)capacity * sizeof *peers);
  if (!peers) return -1;
  e->peers = peers;
  e->capacity = capacity;
  return 0;
}

void peer_store_add(const uint8_t *info_hash, const uint8_t *ip, int ip_len, uint16_t port) {
  announce_entry *e = peer_store_find(info_hash);
  if (!e) {
    if (dht_g.announce_count >= DHT_MAX_PEER_ENTRIES) return;
    e = &dht_g.announce[dht_g.announce_count++];
    memset(e, 0, sizeof *e);
    memcpy(e->info_hash, info_hash, DHT_ID_LEN);
  }
  for (int i = 0; i < e->count; i++) {
    announce_peer *p = &e->peers[i];
    if (p->ip_len == ip_len && p->port == port && memcmp(p->ip, ip, (size_t)ip_len) == 0) {
      p->time = dht_g.now;
      return;
    }
  }
  if (entry_make_room(e) != 0) return;
  announce_peer *p = &e->peers[e->count++];
  memset(p, 0, sizeof *p);
  p->time = dht_g.now;
  memcpy(p->ip, ip, (size_t)ip_len);
  p->ip_len = (uint8_t)ip_len;
  p->port = port;
}

static void entry_remove(int index) {
  free(dht_g.announce[index].peers);
  dht_g.announce[index] = dht_g.announce[--dht_g.announce_count];
}

void peer_store_expire(void) {
  for (int i = 0; i < dht_g.announce_count;) {
    announce_entry *e = &dht_g.announce[i];
    for (int j = 0; j < e->count;) {
      if (e->peers[j].time < dht_g.now - DHT_PEER_LIFETIME) e->peers[j] = e->peers[--e->count];
      else j++;
    }
    if (e->count == 0) entry_remove(i);
    else i++;
  }
}

void peer_store_clear(void) {
  while (dht_g.announce_count > 0) entry_remove(dht_g.announce_count - 1);
}
