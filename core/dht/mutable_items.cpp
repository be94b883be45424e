/* Mutable items: the local store of versioned blobs by target, and the get and put searches that
 * find the newest version on the network and store one on the closest nodes. */
#include <errno.h>
#include <string.h>

#include "core/dht/dht_internal.h"

// Items live in a linked list in dht_g, drawn from a pool and capped at DHT_MAX_ITEMS; a stored
// version gives way only to a higher one. A get or put reuses the running search for its target or
// starts one, then launches it. Replies raise the search's best version while it runs, and
// mutable_search_advance ends it once no candidate is left to ask, a put first delivering its
// blob. items_expire drops items that have not been stored anew for too long.
mutable_item *item_find(const uint8_t *target) {
  for (mutable_item *it = dht_g.items; it; it = it->next)
    if (dht_id_is(it->target, target)) return it;
  return nullptr;
}

// Returns 1 when stored, 0 when the version is not newer or the length is out of range (errno is
// set only for the length), and -1 when there is no room.
int dht_store_mutable(const uint8_t *target, uint64_t seq, const uint8_t *blob, int length) {
  if (length < 1 || length > DHT_BLOB_MAX) {
    errno = EINVAL;
    return 0;
  }
  mutable_item *it = item_find(target);
  if (it && seq <= it->seq) return 0;
  // Only a new target needs room; an existing item is overwritten in place even when the store is
  // full.
  if (!it) {
    if (dht_g.item_count >= DHT_MAX_ITEMS) return -1;
    DHT_POOL_TAKE(dht_g.item_pool, it);
    if (!it) return -1;
    memcpy(it->target, target, DHT_ID_LEN);
    it->next = dht_g.items;
    dht_g.items = it;
    dht_g.item_count++;
  }
  it->seq = seq;
  memcpy(it->blob, blob, (size_t)length);
  it->length = length;
  it->stored = dht_g.now;
  return 1;
}

/* Sets up a new item search, starting from the local version when there is one. */
static void item_search_begin(search_record *sr, const uint8_t *target, int family, const mutable_item *local) {
  search_begin(sr, target, family, SEARCH_ITEM, 0);
  sr->put = 0;
  // The local version is the one to beat: replies replace it only with a higher number, and
  // without any it is what the search reports.
  sr->best_seq = local ? local->seq : 0;
  sr->best_len = local ? local->length : 0;
  if (local) memcpy(sr->best_blob, local->blob, (size_t)local->length);
}

int dht_get_mutable(const uint8_t *target, int family, dht_event_fn fn, void *closure) {
  if (dht_socket_of(dht_family_index(family)) < 0) {
    errno = EAFNOSUPPORT;
    return -1;
  }
  const int found = family == AF_INET ? DHT_EVENT_ITEM : DHT_EVENT_ITEM6;
  const mutable_item *local = item_find(target);
  // The local copy is reported at once, so the callback can run here and again when the search
  // finishes.
  if (local && fn) fn(closure, found, target, local->blob, (size_t)local->length);
  int result;
  search_record *sr = search_find_target(target, family, SEARCH_ITEM);
  if (sr) {
    result = search_restart(sr, 0);
  } else {
    if (!(sr = search_new_slot())) {
      errno = ENOSPC;
      return -1;
    }
    // Looked up again instead of using local, because the callback above may have changed the
    // store.
    item_search_begin(sr, target, family, item_find(target));
    result = 1;
  }
  search_launch(sr, fn, closure);
  return result;
}

int dht_put_mutable(const uint8_t *target, uint64_t seq, const uint8_t *blob, int length, dht_event_fn fn,
                    void *closure) {
  if (length < 1 || length > DHT_BLOB_MAX) {
    errno = EINVAL;
    return -1;
  }
  // The length was checked above, so a negative result can only mean no room. A result of 0, not
  // newer than the stored version, does not stop the put.
  int stored = dht_store_mutable(target, seq, blob, length);
  if (stored < 0) {
    errno = ENOSPC;
    return -1;
  }
  // Index 0 is IPv4, the only family puts use. Without that socket the put ends here, and the
  // caller gets the outcome of the local store.
  if (dht_socket_of(0) < 0) {
    if (fn) fn(closure, DHT_EVENT_PUT_DONE, target, nullptr, 0);
    return stored;
  }
  int result;
  search_record *sr = search_find_target(target, AF_INET, SEARCH_ITEM);
  if (sr) {
    result = search_restart(sr, 0);
  } else {
    if (!(sr = search_new_slot())) {
      if (fn) fn(closure, DHT_EVENT_PUT_DONE, target, nullptr, 0);
      return stored;
    }
    item_search_begin(sr, target, AF_INET, nullptr);
    result = 1;
  }
  // Set for reused searches too, so a running get for this target turns into a put.
  sr->put = 1;
  sr->port = 0;
  sr->put_seq = seq;
  memcpy(sr->put_blob, blob, (size_t)length);
  sr->put_len = length;
  search_launch(sr, fn, closure);
  return result;
}

// Returns 0 when no candidate can be asked. The last argument of the query tells whether the
// candidate replied recently.
int search_query_item(search_record *sr, search_candidate *c) {
  if (!(c = search_pick(sr, c))) return 0;
  query_get_mutable((const struct sockaddr *)&c->address.sa, c->address.len, sr->number, sr->target,
                    c->reply_time >= dht_g.now - DHT_CONFIRM_SEARCH);
  search_candidate_queried(sr, c);
  return 1;
}

// Handed to search_deliver. Each candidate gets back the token it issued itself, since a node
// checks tokens against its own secrets.
static void send_put(search_record *sr, search_candidate *c) {
  query_put_mutable((const struct sockaddr *)&c->address.sa, c->address.len, sr->number, sr->target, sr->put_seq,
                    sr->put_blob, sr->put_len, c->token, c->token_len, c->reply_time >= dht_g.now - DHT_CONFIRM_SEARCH);
}

// Asking comes first, then delivery for a put, and only then the final event. A get reports the
// best blob, which may be the local one, or a plain end of search when it has none.
void mutable_search_advance(search_record *sr, dht_event_fn fn, void *closure) {
  if (search_asking(sr)) return;
  if (sr->put) {
    if (search_deliver(sr, send_put)) return;
    search_finish(sr, DHT_EVENT_PUT_DONE, nullptr, 0, fn, closure);
    return;
  }
  int v4 = sr->family == AF_INET;
  if (sr->best_len > 0)
    search_finish(sr, v4 ? DHT_EVENT_ITEM : DHT_EVENT_ITEM6, sr->best_blob, (size_t)sr->best_len, fn, closure);
  else
    search_finish(sr, v4 ? DHT_EVENT_SEARCH_DONE : DHT_EVENT_SEARCH_DONE6, nullptr, 0, fn, closure);
}

// The item on which the callback stops is not counted: stopping at the third returns 2. The
// callback must not remove the current item, whose next pointer is read afterwards.
int dht_mutable_foreach(dht_mutable_visit_fn fn, void *user) {
  if (!fn) return dht_g.item_count;
  int visited = 0;
  for (mutable_item *it = dht_g.items; it; it = it->next) {
    if (fn(user, it->target, it->seq, it->blob, it->length, it->stored) != 0) break;
    visited++;
  }
  return visited;
}

int dht_mutable_count(void) { return dht_g.item_count; }

void items_expire(void) {
  mutable_item **link = &dht_g.items;
  while (*link) {
    // link points at the pointer that leads to the item, so the head needs no special case; after
    // a removal it stays put, as it already leads to the following item.
    mutable_item *it = *link;
    if (it->stored < dht_g.now - DHT_ITEM_LIFETIME) {
      *link = it->next;
      dht_g.item_count--;
      DHT_POOL_GIVE(dht_g.item_pool, it);
    } else {
      link = &it->next;
    }
  }
}

// Each item is unlinked before it goes back to the pool, so its next pointer is never read
// afterwards.
void items_clear(void) {
  while (mutable_item *it = dht_g.items) {
    dht_g.items = it->next;
    DHT_POOL_GIVE(dht_g.item_pool, it);
  }
  dht_g.item_count = 0;
}
