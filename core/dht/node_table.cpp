/* The routing table: buckets of nodes ordered by id, learning, splitting, expiry, refresh, the
 * closest nodes for replies, and the filters that keep unusable and blocklisted addresses out. */
#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

#include "core/dht/dht_internal.h"

// Each family has a list of buckets sorted by their first id, and an id belongs to the last bucket
// whose first id is not above it. Nodes enter through table_learn_node, which fills free or bad
// slots, pings doubtful nodes, splits the bucket around our own id, or keeps one spare address in
// the bucket's cache. table_expire removes nodes that stopped answering, while table_refresh and
// table_probe_neighbourhood send find_node queries whose replies bring new ones. Ages are measured
// against dht_g.now, so it must be current before any of this runs.
int dht_family_index(int family) {
  if (family == AF_INET) return 0;
  if (family == AF_INET6) return 1;
  return -1;
}

// Gives -1 for an unknown family and for one that has no table.
int dht_socket_of(int family_index) {
  return family_index >= 0 && dht_g.tables[family_index] ? dht_g.sockets[family_index] : -1;
}

int dht_id_is(const uint8_t *a, const uint8_t *b) { return memcmp(a, b, DHT_ID_LEN) == 0; }

// Compares XOR distances to the target: -1 when a is closer, 1 when b is. The first differing byte
// decides, as equal bytes are equally far: for target 0x22, a = 0x20 and b = 0x30 are 0x02 and
// 0x12 away, so a is closer. The result is 0 only for equal ids.
int dht_id_closer(const uint8_t *a, const uint8_t *b, const uint8_t *target) {
  for (int i = 0; i < DHT_ID_LEN; i++) {
    if (a[i] == b[i]) continue;
    return (a[i] ^ target[i]) < (b[i] ^ target[i]) ? -1 : 1;
  }
  return 0;
}

// *ip points into sa rather than to a copy, so it lives only as long as sa does; the port is in
// host order. On failure the outputs are left untouched.
int dht_address_ip_port(const struct sockaddr *sa, int len, const uint8_t **ip, int *ip_len, uint16_t *port) {
  if (sa->sa_family == AF_INET && len >= (int)sizeof(struct sockaddr_in)) {
    const struct sockaddr_in *sin = (const struct sockaddr_in *)sa;
    *ip = (const uint8_t *)&sin->sin_addr;
    *ip_len = 4;
    *port = ntohs(sin->sin_port);
    return 0;
  }
  if (sa->sa_family == AF_INET6 && len >= (int)sizeof(struct sockaddr_in6)) {
    const struct sockaddr_in6 *sin6 = (const struct sockaddr_in6 *)sa;
    *ip = (const uint8_t *)&sin6->sin6_addr;
    *ip_len = 16;
    *port = ntohs(sin6->sin6_port);
    return 0;
  }
  return -1;
}

// len must fit in out->sa. The bytes after it are zeroed.
void dht_address_set(dht_address *out, const struct sockaddr *sa, int len) {
  memset(out, 0, sizeof *out);
  memcpy(&out->sa, sa, (size_t)len);
  out->len = len;
}

// The port is already in network order and is copied as it stands. Any family other than AF_INET
// is read as 16 address bytes and a port.
int dht_address_from_compact(dht_address *out, int family, const uint8_t *ip_port) {
  memset(out, 0, sizeof *out);
  if (family == AF_INET) {
    struct sockaddr_in *sin = (struct sockaddr_in *)&out->sa;
    sin->sin_family = AF_INET;
    memcpy(&sin->sin_addr, ip_port, 4);
    memcpy(&sin->sin_port, ip_port + 4, 2);
    out->len = (int)sizeof *sin;
    return 0;
  }
  struct sockaddr_in6 *sin6 = (struct sockaddr_in6 *)&out->sa;
  sin6->sin6_family = AF_INET6;
  memcpy(&sin6->sin6_addr, ip_port, 16);
  memcpy(&sin6->sin6_port, ip_port + 16, 2);
  out->len = (int)sizeof *sin6;
  return 0;
}

int node_is_martian(const struct sockaddr *sa, int len) {
  const uint8_t *ip;
  int ip_len;
  uint16_t port;
  if (sa->sa_family != AF_INET && sa->sa_family != AF_INET6) return 0;
  if (dht_address_ip_port(sa, len, &ip, &ip_len, &port) != 0) return 1; /* too short to be one */
  if (port == 0) return 1;
  // This network, loopback, and multicast with everything above it.
  if (ip_len == 4) return ip[0] == 0 || ip[0] == 127 || ip[0] >= 224;
  static const uint8_t zeros[16] = {0};
  static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (ip[0] == 0xFF) return 1;
  // The mask covers link-local fe80::/10: a second byte of 0xBF gives 0x80 and is refused, 0xC0 is
  // not.
  if (ip[0] == 0xFE && (ip[1] & 0xC0) == 0x80) return 1;
  // The unspecified address :: and the loopback ::1.
  if (memcmp(ip, zeros, 15) == 0 && (ip[15] == 0 || ip[15] == 1)) return 1;
  // An IPv4 address in IPv6 form would put an IPv4 host into the IPv6 table.
  return memcmp(ip, mapped, 12) == 0;
}

// The hook is optional. The list compares the whole socket address, port included, so another port
// on the same host is not caught by it.
int dht_address_blocked(const struct sockaddr *sa, int len) {
  if (dht_g.hooks.is_blocked && dht_g.hooks.is_blocked(sa, len)) return 1;
  for (int i = 0; i < DHT_BLOCKLIST_LEN; i++)
    if (memcmp(&dht_g.blocklist[i], sa, (size_t)len) == 0) return 1;
  return 0;
}

// Good means at most two unanswered queries, a reply within DHT_GOOD_REPLY_AGE and some message
// within DHT_GOOD_HEARD_AGE. A node known only by hearsay has zero times and fails.
int node_is_good(const dht_node *n) {
  return n->pinged <= 2 && n->reply_time >= dht_g.now - DHT_GOOD_REPLY_AGE &&
         n->time >= dht_g.now - DHT_GOOD_HEARD_AGE;
}

// The age test gives the latest ping time to be answered before the slot is given away. A node
// that is neither good nor bad is dubious.
static int node_is_bad(const dht_node *n) {
  return n->pinged >= 3 && n->ping_time < dht_g.now - DHT_BAD_PING_AGE;
}

dht_bucket *table_bucket_of(int family, const uint8_t *id) {
  int fi = dht_family_index(family);
  if (fi < 0) return nullptr;
  dht_bucket *b = dht_g.tables[fi];
  while (b && b->next && memcmp(id, b->next->first, DHT_ID_LEN) >= 0) b = b->next;
  return b;
}

// The range runs from first up to, but not including, the next bucket's first; the last bucket has
// no upper end.
static int bucket_holds(const dht_bucket *b, const uint8_t *id) {
  return memcmp(b->first, id, DHT_ID_LEN) <= 0 && (!b->next || memcmp(id, b->next->first, DHT_ID_LEN) < 0);
}

// The list is singly linked, so this walks from the head; the head itself has no previous bucket
// and gives null.
static dht_bucket *bucket_previous(const dht_bucket *b) {
  dht_bucket *p = dht_g.tables[dht_family_index(b->family)];
  if (p == b) return nullptr;
  while (p && p->next != b) p = p->next;
  return p;
}

dht_node *table_find_node(int family, const uint8_t *id) {
  dht_bucket *b = table_bucket_of(family, id);
  for (dht_node *n = b ? b->nodes : nullptr; n; n = n->next)
    if (dht_id_is(n->id, id)) return n;
  return nullptr;
}

// The cache holds one address that found no room. If it answers this ping, it is learned as a
// replier and can take a slot. Clearing the entry keeps it from being pinged again.
static void bucket_ping_cached(dht_bucket *b) {
  if (b->cached.len == 0) return;
  query_ping((const struct sockaddr *)&b->cached.sa, b->cached.len, 0);
  memset(&b->cached, 0, sizeof b->cached);
}

// A reply resets the count, so three means three queries in a row without one; the bucket's cached
// address is then pinged to have a replacement ready.
void table_node_queried(dht_node *n) {
  n->pinged++;
  n->ping_time = dht_g.now;
  if (n->pinged >= 3) {
    dht_bucket *b = table_bucket_of(n->address.sa.ss_family, n->id);
    if (b) bucket_ping_cached(b);
  }
}

/* Position of the last set bit within the first 160 bits, bit 0 being the top bit of byte 0;
 * -1 when they are all zero. */
static int lowest_set_bit(const uint8_t *id) {
  // With byte 1 equal to 0x10 and zeros after it, i is 1 and j is 3, which gives bit 11.
  int i = DHT_SPLIT_BITS / 8 - 1;
  while (i >= 0 && id[i] == 0) i--;
  if (i < 0) return -1;
  int j = 7;
  while ((id[i] & (0x80 >> j)) == 0) j--;
  return 8 * i + j;
}

// The first bit that the bucket's range leaves open. For a lone bucket starting at zero that is
// bit 0; once 0x80 follows it, the two positions are -1 and 0, so the next split is at bit 1,
// making 0x40 the new boundary.
int table_split_bit(const dht_bucket *b) {
  int bit = lowest_set_bit(b->first);
  if (b->next) {
    int next_bit = lowest_set_bit(b->next->first);
    if (next_bit > bit) bit = next_bit;
  }
  return bit + 1;
}

static int halved(int capacity) { return capacity <= 15 ? DHT_MIN_CAPACITY : capacity / 2; }

/* Splits one bucket in two and moves its nodes onto *pending for reinsertion. */
static int split_once(dht_bucket *b, dht_node **pending) {
  // Only the bucket around our own id is split, so the table grows detailed near us and stays
  // coarse elsewhere.
  if (!bucket_holds(b, dht_g.myid)) return -1;
  int bit = table_split_bit(b);
  if (bit >= DHT_SPLIT_BITS) return -1;
  dht_bucket *half;
  DHT_POOL_TAKE(dht_g.bucket_pool, half);
  if (!half) return -1;
  memcpy(half->first, b->first, DHT_ID_LEN);
  half->first[bit / 8] |= (uint8_t)(0x80 >> (bit % 8));
  // The cached address may belong to either half, so it is pinged and dropped before the range
  // changes.
  bucket_ping_cached(b);
  half->family = b->family;
  half->time = b->time;
  half->next = b->next;
  b->next = half;

  // Appends to the list, since the caller may still have nodes waiting there from an earlier
  // split.
  dht_node **tail = pending;
  while (*tail) tail = &(*tail)->next;
  *tail = b->nodes;
  b->nodes = nullptr;
  b->count = 0;

  // The half without our id keeps the old capacity and the half with it shrinks: from 128, the far
  // half keeps 128 and ours gets 64.
  if (bucket_holds(b, dht_g.myid)) {
    half->capacity = b->capacity;
    b->capacity = halved(b->capacity);
  } else {
    half->capacity = halved(b->capacity);
  }
  return 0;
}

// Returns -1 with the bucket unchanged when it cannot be split. Otherwise every node is placed
// anew, which may split our own bucket further if the nodes all fall into it.
int table_split_bucket(dht_bucket *b) {
  dht_node *pending = nullptr;
  if (split_once(b, &pending) != 0) return -1;
  while (pending) {
    dht_node *n = pending;
    pending = n->next;
    n->next = nullptr;
    for (;;) {
      dht_bucket *home = table_bucket_of(b->family, n->id);
      if (home->count < home->capacity) {
        n->next = home->nodes;
        home->nodes = n;
        home->count++;
        break;
      }
      // After another split the same node is tried again, while the nodes of the bucket just split
      // join the end of pending.
      if (bucket_holds(home, dht_g.myid) && split_once(home, &pending) == 0) continue;
      // A full bucket that cannot be split has no place for the node, so it leaves the table.
      DHT_POOL_GIVE(dht_g.node_pool, n);
      break;
    }
  }
  return 0;
}

static void node_fill(dht_node *n, const uint8_t *id, const struct sockaddr *sa, int len, int level) {
  memcpy(n->id, id, DHT_ID_LEN);
  dht_address_set(&n->address, sa, len);
  n->time = level >= 1 ? dht_g.now : 0;
  n->reply_time = level == 2 ? dht_g.now : 0;
  n->pinged = 0;
  n->ping_time = 0;
}

// The level says how the node is known: 0 named by others, 1 it sent us a message, 2 it answered
// our query. Returns its entry, or null when it was refused or found no room.
dht_node *table_learn_node(const uint8_t *id, const struct sockaddr *sa, int len, int level) {
  for (;;) {
    dht_bucket *b = table_bucket_of(sa->sa_family, id);
    if (!b) return nullptr;
    if (dht_id_is(id, dht_g.myid) || node_is_martian(sa, len) || dht_address_blocked(sa, len)) return nullptr;
    int own = bucket_holds(b, dht_g.myid);
    // Only replies keep a bucket fresh; table_refresh goes by this time.
    if (level == 2) b->time = dht_g.now;

    for (dht_node *n = b->nodes; n; n = n->next) {
      if (!dht_id_is(n->id, id)) continue;
      /* A node named by others keeps the address it spoke from, unless it went quiet. */
      if (level >= 1 || n->time < dht_g.now - DHT_GOOD_HEARD_AGE) memcpy(&n->address.sa, sa, (size_t)len);
      if (level >= 1) n->time = dht_g.now;
      if (level == 2) {
        n->reply_time = dht_g.now;
        n->pinged = 0;
        n->ping_time = 0;
        search_offer(id, sa, len);
      }
      return n;
    }

    // Reached only for an id not yet in our own bucket, and set even if the node finds no place in
    // the end.
    if (own) dht_g.grow_time[dht_family_index(b->family)] = dht_g.now;

    for (dht_node *n = b->nodes; n; n = n->next) {
      if (!node_is_bad(n)) continue;
      // The bad node's entry is overwritten in place, so the list and the count stay as they are.
      node_fill(n, id, sa, len, level);
      if (level == 2) search_offer(id, sa, len);
      return n;
    }

    if (b->count < b->capacity) {
      dht_node *n;
      DHT_POOL_TAKE(dht_g.node_pool, n);
      if (!n) return nullptr;
      node_fill(n, id, sa, len, level);
      n->next = b->nodes;
      b->nodes = n;
      b->count++;
      if (level == 2) search_offer(id, sa, len);
      return n;
    }

    // The bucket is full. At most one doubtful node is pinged per call, and one pinged recently is
    // passed over so that it has time to answer.
    int dubious = 0;
    for (dht_node *n = b->nodes; n; n = n->next) {
      if (node_is_good(n)) continue;
      dubious = 1;
      if (n->ping_time < dht_g.now - DHT_BAD_PING_AGE) {
        query_ping((const struct sockaddr *)&n->address.sa, n->address.len, 0);
        n->pinged++;
        n->ping_time = dht_g.now;
        break;
      }
    }

    // A split waits until every node here is good, because a doubtful one may soon free its slot.
    // After it the search for a home starts over, as the id may now belong to the other half.
    if (own && !dubious) {
      if (table_split_bucket(b) == 0) continue;
      return nullptr;
    }
    // A node that spoke to us replaces the cached address; one known by hearsay only fills an
    // empty cache.
    if (level >= 1 || b->cached.len == 0) dht_address_set(&b->cached, sa, len);
    if (level == 2) search_offer(id, sa, len);
    return nullptr;
  }
}

// Four unanswered queries remove a node; table_blacklist sets that count directly to have one
// removed here.
void table_expire(int family) {
  int fi = dht_family_index(family);
  for (dht_bucket *b = fi >= 0 ? dht_g.tables[fi] : nullptr; b; b = b->next) {
    int lost = 0;
    dht_node **link = &b->nodes;
    while (*link) {
      dht_node *n = *link;
      if (n->pinged >= 4) {
        *link = n->next;
        DHT_POOL_GIVE(dht_g.node_pool, n);
        b->count--;
        lost = 1;
      } else {
        link = &n->next;
      }
    }
    // A slot came free, so the cached address gets its chance.
    if (lost) bucket_ping_cached(b);
  }
  // The next run falls 120 to 359 seconds from now.
  dht_g.expire_time = dht_g.now + 120 + random() % 240;
}

/* A random id inside the bucket's range. */
static void bucket_random_id(const dht_bucket *b, uint8_t *id) {
  memcpy(id, b->first, DHT_ID_LEN);
  // Bits before the split bit are fixed by the range and kept, the rest are random. For bit 10 the
  // byte is 1 and the mask 0x3F, so the top two bits of byte 1 stay.
  int bit = table_split_bit(b);
  if (bit >= DHT_SPLIT_BITS) return;
  int byte = bit / 8;
  uint8_t mask = (uint8_t)(0xFF >> (bit % 8));
  id[byte] = (uint8_t)((b->first[byte] & ~mask) | (random() & mask));
  for (int i = byte + 1; i < DHT_ID_LEN; i++) id[i] = (uint8_t)random();
}

/* Whom to ask about a bucket's range: now and then a neighbour, which spreads what we learn. */
static dht_bucket *bucket_to_ask(dht_bucket *b) {
  // An empty bucket always passes the question on if it has a neighbour. The result can still be
  // empty, so callers must test its count.
  dht_bucket *q = b;
  if (b->next && (b->count == 0 || random() % 8 == 0)) q = b->next;
  if (q->count == 0 || random() % 8 == 0) {
    dht_bucket *previous = bucket_previous(b);
    if (previous && previous->count > 0) q = previous;
  }
  return q;
}

// The bucket must not be empty, or the remainder would divide by zero.
static dht_node *bucket_random_node(const dht_bucket *b) {
  int pick = (int)(random() % b->count);
  dht_node *n = b->nodes;
  while (pick-- > 0) n = n->next;
  return n;
}

static void ask_find_node(dht_node *n, const uint8_t *target, int want) {
  query_find_node((const struct sockaddr *)&n->address.sa, n->address.len, target, want,
                  n->reply_time >= dht_g.now - DHT_CONFIRM_ANNOUNCE);
  // The query counts as unanswered until a reply resets it, so a silent node ages here just as it
  // does with pings.
  table_node_queried(n);
}

static int both_sockets(void) { return dht_socket_of(0) >= 0 && dht_socket_of(1) >= 0; }

// Sends at most one query per call and returns 1 if it did, 0 when no bucket was stale or had
// anyone to ask.
int table_refresh(int family) {
  int fi = dht_family_index(family);
  for (dht_bucket *b = fi >= 0 ? dht_g.tables[fi] : nullptr; b; b = b->next) {
    // Larger buckets are refreshed more often: capacity 8 gives 600 seconds, 128 gives 37, and the
    // floor is 30. The capacity must be at least 8, or this divides by zero.
    int age = 600 / (b->capacity / 8);
    if (age < 30) age = 30;
    if (b->time >= dht_g.now - age) continue;
    uint8_t target[DHT_ID_LEN];
    bucket_random_id(b, target);
    dht_bucket *q = bucket_to_ask(b);
    if (q->count == 0) continue;
    dht_node *n = bucket_random_node(q);
    int want = 0;
    if (both_sockets()) {
      // With both sockets open, nodes of both families are requested when the other table has room
      // around this target, and otherwise about once in 37 times.
      dht_bucket *other = table_bucket_of(family == AF_INET ? AF_INET6 : AF_INET, target);
      if ((other && other->count < other->capacity) || random() % 37 == 0) want = DHT_WANT4 | DHT_WANT6;
    }
    ask_find_node(n, target, want);
    return 1;
  }
  return 0;
}

int table_probe_neighbourhood(int family) {
  dht_bucket *own = table_bucket_of(family, dht_g.myid);
  if (!own) return 0;
  uint8_t target[DHT_ID_LEN];
  memcpy(target, dht_g.myid, DHT_ID_LEN);
  // The target differs from our own id in this byte alone, so the answers list nodes close to us.
  target[19] = (uint8_t)random();
  dht_bucket *q = bucket_to_ask(own);
  if (q->count == 0) return 1;
  ask_find_node(bucket_random_node(q), target, both_sockets() ? DHT_WANT4 | DHT_WANT6 : 0);
  return 1;
}

/* Nodes sit in the table of their address's family, so the address always has an IP and port. */
static void write_compact(uint8_t *out, const dht_node *n) {
  static const uint8_t none[16] = {0};
  const uint8_t *ip = none;
  int ip_len = n->address.sa.ss_family == AF_INET6 ? 16 : 4;
  uint16_t port = 0;
  memcpy(out, n->id, DHT_ID_LEN);
  dht_address_ip_port((const struct sockaddr *)&n->address.sa, n->address.len, &ip, &ip_len, &port);
  memcpy(out + DHT_ID_LEN, ip, (size_t)ip_len);
  out[DHT_ID_LEN + ip_len] = (uint8_t)(port >> 8);
  out[DHT_ID_LEN + ip_len + 1] = (uint8_t)port;
}

// Merges the bucket's good nodes into a buffer sorted by distance and returns the new count.
// Calling it again with that count adds another bucket, so the buffer needs room for
// DHT_REPLY_NODES entries from the start.
int table_closest_nodes(uint8_t *buffer, int count, const uint8_t *target, const dht_bucket *b) {
  int size = b->family == AF_INET ? DHT_COMPACT_NODE4 : DHT_COMPACT_NODE6;
  for (const dht_node *n = b->nodes; n; n = n->next) {
    if (!node_is_good(n)) continue;
    int i, seen = 0;
    // Skips ids already in the buffer, so passing the same bucket twice adds nothing.
    for (i = 0; i < count && !seen; i++) seen = dht_id_is(buffer + i * size, n->id);
    if (seen) continue;
    for (i = 0; i < count; i++)
      if (dht_id_closer(n->id, buffer + i * size, target) < 0) break;
    // The buffer is full and every entry in it is at least as close.
    if (i == DHT_REPLY_NODES) continue;
    // When the buffer is full the last entry is given up: inserting at 2 moves entries 2 to
    // DHT_REPLY_NODES - 2 up by one, over the farthest.
    int kept = count < DHT_REPLY_NODES ? count : DHT_REPLY_NODES - 1;
    memmove(buffer + (i + 1) * size, buffer + i * size, (size_t)((kept - i) * size));
    write_compact(buffer + i * size, n);
    if (count < DHT_REPLY_NODES) count++;
  }
  return count;
}

void table_blacklist(const uint8_t *id, const struct sockaddr *sa, int len) {
  dht_node *n = table_find_node(sa->sa_family, id);
  if (n) {
    // Four is the count at which table_expire removes a node, and it stops being good at once, so
    // replies no longer list it.
    n->pinged = 4;
    n->ping_time = dht_g.now;
    bucket_ping_cached(table_bucket_of(sa->sa_family, id));
  }
  search_remove_candidate_everywhere(id);
  // The list is a ring: a new entry overwrites the oldest, whose address is then accepted again.
  struct sockaddr_storage *entry = &dht_g.blocklist[dht_g.blocklist_next];
  memset(entry, 0, sizeof *entry);
  memcpy(entry, sa, (size_t)len);
  dht_g.blocklist_next = (dht_g.blocklist_next + 1) % DHT_BLOCKLIST_LEN;
}

void table_clear(void) {
  for (int fi = 0; fi < DHT_FAMILIES; fi++) {
    while (dht_bucket *b = dht_g.tables[fi]) {
      while (dht_node *n = b->nodes) {
        // The list head moves on before the node goes back to the pool, and a bucket is released
        // only once it is empty.
        b->nodes = n->next;
        DHT_POOL_GIVE(dht_g.node_pool, n);
      }
      dht_g.tables[fi] = b->next;
      DHT_POOL_GIVE(dht_g.bucket_pool, b);
    }
  }
}

// Every node that is not good counts as dubious, bad ones included. Incoming counts good nodes
// whose last message came after their last reply, so they contacted us on their own. Null outputs
// are skipped, and an unknown family gives zeros.
int dht_engine_node_counts(int family, int *good, int *dubious, int *cached, int *incoming) {
  int g = 0, d = 0, c = 0, in = 0;
  int fi = dht_family_index(family);
  for (dht_bucket *b = fi >= 0 ? dht_g.tables[fi] : nullptr; b; b = b->next) {
    for (dht_node *n = b->nodes; n; n = n->next) {
      if (node_is_good(n)) {
        g++;
        if (n->time > n->reply_time) in++;
      } else {
        d++;
      }
    }
    if (b->cached.len) c++;
  }
  if (good) *good = g;
  if (dubious) *dubious = d;
  if (cached) *cached = c;
  if (incoming) *incoming = in;
  return g + d;
}
