/* Searches: the 14 nodes closest to a target, asked 4 at a time until the closest 8 live ones have
 * replied, then told the announcement; their slots, steps, events and expiry. */
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "core/dht/dht_internal.h"

static const time_t step_age = 5; /* the timer leaves younger steps alone */

// Matches the family as well as the number, and finds finished searches too, since done is not
// looked at.
search_record *search_find(uint16_t number, int family) {
  for (search_record *sr = dht_g.searches; sr; sr = sr->next)
    if (sr->number == number && sr->family == family) return sr;
  return nullptr;
}

// A negative kind matches a search of either kind; dht_search_start passes -1, so a target and
// family already being searched get a restart rather than a second slot. Finished searches match
// as well.
search_record *search_find_target(const uint8_t *target, int family, int kind) {
  for (search_record *sr = dht_g.searches; sr; sr = sr->next)
    if (sr->family == family && dht_id_is(sr->target, target) && (kind < 0 || sr->kind == kind)) return sr;
  return nullptr;
}

// The link is saved across the memset because the slot stays in the list; zeroing it would cut off
// the records behind it.
static void search_reuse(search_record *sr) {
  search_record *next = sr->next;
  memset(sr, 0, sizeof *sr);
  sr->next = next;
}

// Tries a finished slot unused for longer than DHT_SEARCH_LIFETIME, then a new one from the pool,
// then the oldest finished slot whatever its age. A running search is never taken over, so the
// result is null when no slot is finished and no new one can be had. The caller must follow with
// search_begin.
search_record *search_new_slot(void) {
  search_record *oldest = nullptr;
  for (search_record *sr = dht_g.searches; sr; sr = sr->next)
    if (sr->done && (!oldest || sr->last_step < oldest->last_step)) oldest = sr;
  if (oldest && oldest->last_step < dht_g.now - DHT_SEARCH_LIFETIME) {
    search_reuse(oldest);
    return oldest;
  }
  if (dht_g.search_count < DHT_MAX_SEARCHES) {
    search_record *sr;
    DHT_POOL_TAKE(dht_g.search_pool, sr);
    if (sr) {
      sr->next = dht_g.searches;
      dht_g.searches = sr;
      dht_g.search_count++;
      return sr;
    }
  }
  if (oldest) search_reuse(oldest);
  return oldest;
}

/* Sets up a fresh slot; the caller fills in what its kind needs. */
void search_begin(search_record *sr, const uint8_t *target, int family, int kind, int port) {
  sr->family = family;
  // Zero counts as long ago, so the first search_asking sends queries at once instead of waiting
  // out DHT_RETRY_AGE.
  sr->last_step = 0;
  sr->number = dht_g.next_search++;
  memcpy(sr->target, target, DHT_ID_LEN);
  sr->count = 0;
  sr->done = 0;
  sr->kind = kind;
  sr->port = (uint16_t)port;
}

// The pointer leads into the sorted array, so a later insertion or removal can leave another
// candidate under it.
search_candidate *search_candidate_of(search_record *sr, const uint8_t *id) {
  for (int i = 0; i < sr->count; i++)
    if (dht_id_is(sr->candidates[i].id, id)) return &sr->candidates[i];
  return nullptr;
}

// Keeps the candidates sorted by distance to the target, closest first, with no id twice. Null
// means the address was refused or the list is full of closer nodes. A known id keeps its place
// and its counters but takes the new address, and a reply makes it live again by clearing pinged.
search_candidate *search_add_candidate(const uint8_t *id, const struct sockaddr *sa, int len, search_record *sr,
                                       int replied, const uint8_t *token, int token_len) {
  if (sa->sa_family != sr->family) return nullptr;
  /* Nodes named in replies are not checked by anyone else: never aim queries at them. */
  if (node_is_martian(sa, len)) return nullptr;
  int i;
  search_candidate *c = nullptr;
  // Stops at the known id or at the first candidate farther than the new one, which is the place
  // to insert. The order makes one pass enough: an equal id has the same distance, so it comes
  // before anything farther.
  for (i = 0; i < sr->count; i++) {
    if (dht_id_is(sr->candidates[i].id, id)) {
      c = &sr->candidates[i];
      break;
    }
    if (dht_id_closer(id, sr->candidates[i].id, sr->target) < 0) break;
  }
  if (!c) {
    if (i == DHT_SEARCH_CANDIDATES) return nullptr;
    // A full list gives up its last, farthest candidate. With 14 stored and i = 3, kept is 13 and
    // the ten entries 3 to 12 move to 4 to 13, over the old last one; with 5 stored and i = 5,
    // nothing moves.
    int kept = sr->count < DHT_SEARCH_CANDIDATES ? sr->count : DHT_SEARCH_CANDIDATES - 1;
    memmove(&sr->candidates[i + 1], &sr->candidates[i], (size_t)(kept - i) * sizeof sr->candidates[0]);
    if (sr->count < DHT_SEARCH_CANDIDATES) sr->count++;
    c = &sr->candidates[i];
    memset(c, 0, sizeof *c);
    memcpy(c->id, id, DHT_ID_LEN);
  }
  dht_address_set(&c->address, sa, len);
  if (replied) {
    c->replied = 1;
    c->reply_time = dht_g.now;
    c->request_time = 0;
    c->pinged = 0;
  }
  // A token that does not fit is ignored, leaving the earlier one; a new candidate then has
  // token_len 0 and search_deliver passes it over.
  if (token && token_len > 0 && token_len < DHT_CANDIDATE_TOKEN) {
    memcpy(c->token, token, (size_t)token_len);
    c->token_len = token_len;
  }
  return c;
}

// The next candidate moves into index i, so a loop that removes must look at i again before going
// on.
static void search_remove_at(search_record *sr, int i) {
  memmove(&sr->candidates[i], &sr->candidates[i + 1], (size_t)(sr->count - i - 1) * sizeof sr->candidates[0]);
  sr->count--;
}

void search_remove_candidate_everywhere(const uint8_t *id) {
  for (search_record *sr = dht_g.searches; sr; sr = sr->next) {
    search_candidate *c = search_candidate_of(sr, id);
    if (c) search_remove_at(sr, (int)(c - sr->candidates));
  }
}

// Returns 1 if the search had finished, 0 if it was still running. Kept candidates must reply
// again and hand out a new token before anything is delivered to them. last_step stays as it was,
// so a restart soon after a step waits out DHT_RETRY_AGE before it queries.
int search_restart(search_record *sr, int port) {
  int result = sr->done ? 1 : 0;
  sr->done = 0;
  for (int i = 0; i < sr->count;) {
    search_candidate *c = &sr->candidates[i];
    // A candidate that never replied has reply_time 0 and goes too; search_gather_candidates may
    // bring it back with fresh counters.
    if (c->pinged >= 3 || c->reply_time < dht_g.now - DHT_GOOD_REPLY_AGE) {
      search_remove_at(sr, i);
      continue;
    }
    c->pinged = 0;
    c->token_len = 0;
    c->replied = 0;
    c->acknowledged = 0;
    i++;
  }
  sr->port = (uint16_t)port;
  return result;
}

/* A node that has queried us but never answered may be a client that serves nothing (a passing
 * lookup tool): as one of the closest it would hold a put or announce through three unanswered
 * rounds. A node only named in replies was vouched for by a node that heard it answer. */
static int node_only_queried(const dht_node *n) { return n->time != 0 && n->reply_time == 0; }

// Accepts a null bucket. Nodes enter as not replied, whatever the table knows of them, so they
// still have to answer this search.
static void add_bucket_nodes(search_record *sr, const dht_bucket *b) {
  for (const dht_node *n = b ? b->nodes : nullptr; n; n = n->next)
    if (!node_only_queried(n))
      search_add_candidate(n->id, (const struct sockaddr *)&n->address.sa, n->address.len, sr, 0, nullptr, 0);
}

// Widens from the target's own bucket to its two neighbours, then to the bucket around our id, as
// long as there is room. A node met twice does no harm, because search_add_candidate finds it by
// id.
void search_gather_candidates(search_record *sr) {
  dht_bucket *b = table_bucket_of(sr->family, sr->target);
  if (!b) return;
  add_bucket_nodes(sr, b);
  if (sr->count < DHT_SEARCH_CANDIDATES) {
    add_bucket_nodes(sr, b->next);
    // The list links forwards only, so the bucket before b is found by walking from the head; when
    // b is the head this ends at null.
    dht_bucket *previous = dht_g.tables[dht_family_index(sr->family)];
    while (previous && previous->next != b) previous = previous->next;
    add_bucket_nodes(sr, previous);
  }
  if (sr->count < DHT_SEARCH_CANDIDATES) add_bucket_nodes(sr, table_bucket_of(sr->family, dht_g.myid));
}

// Three queries without a reply make a candidate dead: it stays listed but no longer counts among
// the closest 8.
int search_is_live(const search_candidate *c) { return c->pinged <= 2; }

search_candidate *search_pick(search_record *sr, search_candidate *c) {
  if (!c) {
    for (int i = sr->count - 1; i >= 0 && !c; i--) {
      search_candidate *x = &sr->candidates[i];
      if (search_is_live(x) && !x->replied && x->request_time < dht_g.now - DHT_RETRY_AGE) c = x;
    }
    if (!c) return nullptr;
  }
  // Applies to a candidate the caller named: null means it is dead, has replied, or was asked too
  // recently.
  if (c->pinged >= 3 || c->replied || c->request_time >= dht_g.now - DHT_RETRY_AGE) return nullptr;
  return c;
}

// Must follow every query sent to a candidate: pinged is what eventually declares it dead, and
// request_time spaces out the retries.
void search_candidate_queried(search_record *sr, search_candidate *c) {
  c->pinged++;
  c->request_time = dht_g.now;
  dht_node *n = table_find_node(sr->family, c->id);
  if (n) table_node_queried(n);
}

// Returns the number of queries sent, 0 or 1, which search_asking adds up.
int search_query_peers(search_record *sr, search_candidate *c) {
  if (!(c = search_pick(sr, c))) return 0;
  query_get_peers((const struct sockaddr *)&c->address.sa, c->address.len, sr->number, sr->target,
                  c->reply_time >= dht_g.now - DHT_CONFIRM_SEARCH);
  search_candidate_queried(sr, c);
  return 1;
}

static int search_query(search_record *sr, search_candidate *c) {
  return sr->kind == SEARCH_ITEM ? search_query_item(sr, c) : search_query_peers(sr, c);
}

// Returns 1 while one of the closest 8 live candidates has yet to reply, 0 once they all have or
// none is left. Dead ones are stepped over, so with one dead among the first nine the window
// reaches index 8.
int search_asking(search_record *sr) {
  int seen = 0, waiting = 0;
  for (int i = 0; i < sr->count && seen < DHT_SEARCH_CLOSEST && !waiting; i++) {
    if (!search_is_live(&sr->candidates[i])) continue;
    seen++;
    waiting = !sr->candidates[i].replied;
  }
  if (!waiting) return 0;
  // Still asking, but the last round is too fresh for another.
  if (sr->last_step >= dht_g.now - DHT_RETRY_AGE) return 1;
  int sent = 0;
  // Goes through the whole list, not just the closest 8; candidates that replied, died or were
  // asked lately return 0 and use up none of the 4 sends.
  for (int i = 0; i < sr->count && sent < DHT_SEARCH_IN_FLIGHT; i++) sent += search_query(sr, &sr->candidates[i]);
  sr->last_step = dht_g.now;
  return 1;
}

// Sends to those of the closest 8 live candidates that gave a token and have not acknowledged; 0
// means nothing is left to deliver. Each send counts as a query, so a silent candidate dies after
// three and the next live one enters the window, where search_asking waits for its reply first.
int search_deliver(search_record *sr, void (*send)(search_record *sr, search_candidate *c)) {
  int seen = 0, sent = 0;
  for (int i = 0; i < sr->count && seen < DHT_SEARCH_CLOSEST; i++) {
    search_candidate *c = &sr->candidates[i];
    if (!search_is_live(c)) continue;
    seen++;
    if (c->token_len == 0 || c->acknowledged) continue; /* no token: it could never take it */
    send(sr, c);
    search_candidate_queried(sr, c);
    sent = 1;
  }
  if (sent) sr->last_step = dht_g.now;
  return sent;
}

// done is set before the event, so an event function that starts the same target again finds a
// finished search. The record stays listed with its candidates, and last_step starts the time
// until it expires.
void search_finish(search_record *sr, int event, const void *data, size_t length, dht_event_fn fn, void *closure) {
  sr->done = 1;
  if (fn) fn(closure, event, sr->target, data, length);
  sr->last_step = dht_g.now;
}

static void send_announce(search_record *sr, search_candidate *c) {
  query_announce_peer((const struct sockaddr *)&c->address.sa, c->address.len, sr->number, sr->target, sr->port,
                      c->token, c->token_len, c->reply_time >= dht_g.now - DHT_CONFIRM_ANNOUNCE);
}

// The order matters: announcing needs the tokens that come with the replies. Port 0 makes it a
// plain lookup that finishes as soon as the asking ends.
void search_advance(search_record *sr, dht_event_fn fn, void *closure) {
  if (search_asking(sr)) return;
  if (sr->port && search_deliver(sr, send_announce)) return;
  search_finish(sr, sr->family == AF_INET ? DHT_EVENT_SEARCH_DONE : DHT_EVENT_SEARCH_DONE6, nullptr, 0, fn, closure);
}

void search_step(search_record *sr, dht_event_fn fn, void *closure) {
  if (sr->kind == SEARCH_ITEM) mutable_search_advance(sr, fn, closure);
  else search_advance(sr, fn, closure);
}

// Gives a node to the searches of its family that still have room and queries it at once. If it
// was already a candidate, search_pick holds back a query that is not due.
void search_offer(const uint8_t *id, const struct sockaddr *sa, int len) {
  for (search_record *sr = dht_g.searches; sr; sr = sr->next) {
    if (sr->family != sa->sa_family || sr->count >= DHT_SEARCH_CANDIDATES) continue;
    search_candidate *c = search_add_candidate(id, sa, len, sr, 0, nullptr, 0);
    if (c) search_query(sr, c);
  }
}

/* Candidates, one step and the timer, shared by every kind of search start. */
void search_launch(search_record *sr, dht_event_fn fn, void *closure) {
  search_gather_candidates(sr);
  search_step(sr, fn, closure);
  dht_g.search_time = dht_g.now;
}

// Returns 1 for a new search or a finished one started again, 0 for one still running, and -1 with
// errno set when the family has no socket or no slot is free. Peers stored here are reported
// first, one event each, before any query goes out.
int dht_search_start(const uint8_t *target, int port, int family, dht_event_fn fn, void *closure) {
  if (dht_socket_of(dht_family_index(family)) < 0) {
    errno = EAFNOSUPPORT;
    return -1;
  }
  const announce_entry *e = fn ? peer_store_find(target) : nullptr;
  for (int i = 0; e && i < e->count; i++) {
    const announce_peer *p = &e->peers[i];
    uint8_t compact[18];
    memcpy(compact, p->ip, p->ip_len);
    // The port goes high byte first: 5000 is 0x1388 and is written as 0x13, 0x88. An IPv6 peer
    // fills all 18 bytes, 16 of address and 2 of port.
    compact[p->ip_len] = (uint8_t)(p->port >> 8);
    compact[p->ip_len + 1] = (uint8_t)p->port;
    fn(closure, p->ip_len == 4 ? DHT_EVENT_VALUES : DHT_EVENT_VALUES6, target, compact, (size_t)p->ip_len + 2);
  }
  int result;
  search_record *sr = search_find_target(target, family, -1);
  if (sr) {
    result = search_restart(sr, port);
  } else {
    if (!(sr = search_new_slot())) {
      errno = ENOSPC;
      return -1;
    }
    search_begin(sr, target, family, SEARCH_PEERS, port);
    result = 1;
  }
  search_launch(sr, fn, closure);
  return result;
}

void searches_run(dht_event_fn fn, void *closure) {
  // Zero means no timer is set. search_launch sets it to the current time, so the next run gets
  // past this line and works out the real due time.
  if (!dht_g.search_time || dht_g.now < dht_g.search_time) return;
  // Only one search need be due for the run; others whose last step is at least 6 s old are
  // stepped along with it.
  for (search_record *sr = dht_g.searches; sr; sr = sr->next)
    if (!sr->done && sr->last_step < dht_g.now - step_age) search_step(sr, fn, closure);
  // Worked out afresh after the steps, since they change last_step and may finish searches; it
  // stays 0 when none is running.
  dht_g.search_time = 0;
  for (search_record *sr = dht_g.searches; sr; sr = sr->next) {
    if (sr->done) continue;
    // Due 10 to 19 s after its last step; the random part spreads the searches out.
    time_t next = sr->last_step + 10 + random() % 10;
    if (!dht_g.search_time || next < dht_g.search_time) dht_g.search_time = next;
  }
}

// Age counts from the last step, for finished and running searches alike; a running one reports
// done here because it will never get to search_finish.
void searches_expire(dht_event_fn fn, void *closure) {
  // Points at the pointer that leads to the current record, so the head is unlinked like the rest.
  search_record **link = &dht_g.searches;
  while (*link) {
    search_record *sr = *link;
    if (sr->last_step >= dht_g.now - DHT_SEARCH_LIFETIME) {
      link = &sr->next;
      continue;
    }
    /* Unlinked before the event, so whatever the event function starts cannot land on it. */
    *link = sr->next;
    dht_g.search_count--;
    if (!sr->done && fn)
      fn(closure, sr->family == AF_INET ? DHT_EVENT_SEARCH_DONE : DHT_EVENT_SEARCH_DONE6, sr->target, nullptr, 0);
    // Given back only after the event, which was handed a pointer to sr->target.
    DHT_POOL_GIVE(dht_g.search_pool, sr);
    link = &dht_g.searches; /* the event function may have added searches at the head */
  }
}

// Drops running searches without a done event.
void searches_clear(void) {
  while (search_record *sr = dht_g.searches) {
    dht_g.searches = sr->next;
    DHT_POOL_GIVE(dht_g.search_pool, sr);
  }
  dht_g.search_count = 0;
  dht_g.search_time = 0;
}
