/* What the engine does with a parsed message: tokens and their secrets, the rate limit on queries,
 * the answers to the six queries, and what replies teach the table and the searches. */
#include <stdlib.h>
#include <string.h>

#include "core/dht/dht_internal.h"

// Replies and queries take separate paths out of message_handle. A reply counts only when its
// transaction id and sender match an entry in the ring of sent queries; it then feeds the routing
// table and the search whose number the transaction id carries. A query must pass the rate limit,
// has its sender learned, and is answered from the table, the peer store or the item store. Tokens
// given out with get replies come back in announces and puts, where token_check recomputes them
// from the secrets that tokens_start fills and tokens_rotate renews.
static const time_t secret_lifetime = 900; /* plus up to secret_jitter */
static const long secret_jitter = 1800;

// The token is a hash of the secret, the IP bytes and the port, so nothing is stored per
// requester: the same address gets the same token until the secret changes. The output is zeroed
// first and is therefore fully defined even when the address cannot be decoded.
void token_make(const uint8_t *secret, const struct sockaddr *sa, int len, uint8_t *out) {
  const uint8_t *ip;
  int ip_len;
  uint16_t port;
  memset(out, 0, DHT_TOKEN_LEN);
  if (dht_address_ip_port(sa, len, &ip, &ip_len, &port) != 0) return;
  // High byte first whatever the host's byte order: port 6881 becomes 0x1A, 0xE1.
  uint8_t port_be[2] = {(uint8_t)(port >> 8), (uint8_t)port};
  dht_g.hooks.hash(out, DHT_TOKEN_LEN, secret, DHT_SECRET_LEN, ip, ip_len, port_be, 2);
}

// Tries the current secret, then the previous one, so a token survives one rotation and stops
// working at the second. The address is tested up front because token_make gives a fixed result
// for one it cannot decode, and that must not count as a match.
int token_check(const uint8_t *token, int token_len, const struct sockaddr *sa, int len) {
  const uint8_t *ip;
  int ip_len;
  uint16_t port;
  if (token_len != DHT_TOKEN_LEN || dht_address_ip_port(sa, len, &ip, &ip_len, &port) != 0) return 0;
  uint8_t expected[DHT_TOKEN_LEN];
  token_make(dht_g.secret, sa, len, expected);
  if (memcmp(token, expected, DHT_TOKEN_LEN) == 0) return 1;
  token_make(dht_g.old_secret, sa, len, expected);
  return memcmp(token, expected, DHT_TOKEN_LEN) == 0;
}

/* Both secrets come from the random hook: a previous secret that started known would let anyone
 * make valid tokens for any address until the second rotation. */
int tokens_start(void) {
  // One draw covers both secrets, so a failing hook returns -1 with neither of them changed.
  uint8_t fresh[2 * DHT_SECRET_LEN];
  if (dht_g.hooks.random(fresh, sizeof fresh) != 0) return -1;
  memcpy(dht_g.secret, fresh, DHT_SECRET_LEN);
  memcpy(dht_g.old_secret, fresh + DHT_SECRET_LEN, DHT_SECRET_LEN);
  // The remainder is 0 to 1799, so the first rotation falls 900 to 2699 seconds from now.
  dht_g.rotate_time = dht_g.now + secret_lifetime + random() % secret_jitter;
  return 0;
}

void tokens_rotate(void) {
  if (dht_g.now < dht_g.rotate_time) return;
  uint8_t fresh[DHT_SECRET_LEN];
  if (dht_g.hooks.random(fresh, sizeof fresh) != 0) return; /* keep both; the next call tries again */
  dht_g.rotate_time = dht_g.now + secret_lifetime + random() % secret_jitter;
  // The current secret must move to the old slot before it is overwritten; the other way round
  // both slots would hold the new one, and tokens already handed out would fail at once.
  memcpy(dht_g.old_secret, dht_g.secret, DHT_SECRET_LEN);
  memcpy(dht_g.secret, fresh, DHT_SECRET_LEN);
}

// Takes one token and returns 1, or returns 0 when none is left. Tokens are refilled only once
// they have run out, in proportion to the seconds since the previous refill and up to
// DHT_RATE_TOKENS.
int rate_limit_take(void) {
  if (dht_g.rate_tokens == 0) {
    time_t elapsed = dht_g.now - dht_g.rate_refill;
    // No refill within the same second or after the clock steps back. The cap is tested on the
    // seconds, before multiplying, so a long idle time never reaches the conversion to int.
    if (elapsed <= 0) dht_g.rate_tokens = 0;
    else if (elapsed >= DHT_RATE_TOKENS / DHT_RATE_REFILL) dht_g.rate_tokens = DHT_RATE_TOKENS;
    else dht_g.rate_tokens = (int)(DHT_RATE_REFILL * elapsed);
    // Set even when nothing was added, so after a backward clock step the time is measured from
    // the new, earlier moment.
    dht_g.rate_refill = dht_g.now;
  }
  if (dht_g.rate_tokens == 0) return 0;
  dht_g.rate_tokens--;
  return 1;
}

/* ---- replies ---- */

void query_sent(const uint8_t *tid, const struct sockaddr *to, int to_len) {
  // The ring overwrites its oldest entry without asking, so a reply that comes after
  // DHT_QUERIES_OUT further queries no longer finds its match and is ignored.
  dht_query_out *q = &dht_g.queries_out[dht_g.queries_out_next];
  dht_g.queries_out_next = (dht_g.queries_out_next + 1) % DHT_QUERIES_OUT;
  memcpy(q->tid, tid, DHT_TID_LEN);
  dht_address_set(&q->to, to, to_len);
}

// Zeroing sets each recorded address length to 0, which is how query_answered recognises an entry
// that awaits nothing.
void queries_out_clear(void) {
  memset(dht_g.queries_out, 0, sizeof dht_g.queries_out);
  dht_g.queries_out_next = 0;
}

// Compares decoded IP and port instead of raw socket addresses, so their other fields cannot spoil
// a match. The length test comes first and keeps an IPv4 address from being compared with an IPv6
// one.
static int same_endpoint(const dht_address *a, const struct sockaddr *b, int b_len) {
  const uint8_t *ip_a, *ip_b;
  int len_a, len_b;
  uint16_t port_a, port_b;
  if (dht_address_ip_port((const struct sockaddr *)&a->sa, a->len, &ip_a, &len_a, &port_a) != 0 ||
      dht_address_ip_port(b, b_len, &ip_b, &len_b, &port_b) != 0)
    return 0;
  return len_a == len_b && port_a == port_b && memcmp(ip_a, ip_b, (size_t)len_a) == 0;
}

/* Whether the reply answers a query this node sent to its sender; that query is answered now. A
 * reply without one could come from anyone, in anyone's name. */
static int query_answered(const uint8_t *tid, const struct sockaddr *from, int from_len) {
  for (int i = 0; i < DHT_QUERIES_OUT; i++) {
    dht_query_out *q = &dht_g.queries_out[i];
    if (q->to.len && memcmp(q->tid, tid, DHT_TID_LEN) == 0 && same_endpoint(&q->to, from, from_len)) {
      // Uses the entry up, so a second copy of the same reply no longer matches it.
      q->to.len = 0;
      return 1;
    }
  }
  return 0;
}

/* Learns the nodes a reply lists (whole entries only) and gives those of the search's family to
 * the search. */
static void learn_listed(const dht_message *m, search_record *sr) {
  static const struct {
    int family;
    int size;
  } kinds[] = {{AF_INET, DHT_COMPACT_NODE4}, {AF_INET6, DHT_COMPACT_NODE6}};
  for (const auto &k : kinds) {
    const uint8_t *list = k.family == AF_INET ? m->nodes : m->nodes6;
    int count = (k.family == AF_INET ? m->nodes_len : m->nodes6_len) / k.size;
    for (int i = 0; i < count; i++) {
      const uint8_t *entry = list + i * k.size;
      // Other nodes may well list this one; it must not become its own contact.
      if (dht_id_is(entry, dht_g.myid)) continue;
      dht_address a;
      dht_address_from_compact(&a, k.family, entry + DHT_ID_LEN);
      // Level 0 is hearsay: a new entry gets no times and does not count as good until the node
      // itself replies.
      table_learn_node(entry, (const struct sockaddr *)&a.sa, a.len, 0);
      // Runs whatever the table returned, so a node that found no room there can still serve the
      // search.
      if (sr && sr->family == k.family)
        search_add_candidate(entry, (const struct sockaddr *)&a.sa, a.len, sr, 0, nullptr, 0);
    }
  }
}

// An absent list has length 0 and passes.
static int node_lists_well_formed(const dht_message *m) {
  return m->nodes_len % DHT_COMPACT_NODE4 == 0 && m->nodes6_len % DHT_COMPACT_NODE6 == 0;
}

// Marks that the candidate accepted our announce or put, and clears its outstanding request. An id
// that is not among the search's candidates is ignored.
static void candidate_acknowledged(search_record *sr, const uint8_t *id) {
  search_candidate *c = search_candidate_of(sr, id);
  if (!c) return;
  c->request_time = 0;
  c->reply_time = dht_g.now;
  c->pinged = 0;
  c->acknowledged = 1;
}

// The first two bytes of the transaction id name the kind of query we sent and the last two the
// search it belongs to. Direct answers are learned at level 2, which also clears the node's count
// of unanswered pings.
static void handle_reply(const dht_message *m, const struct sockaddr *from, int from_len, dht_event_fn fn,
                         void *closure) {
  /* Our queries all carry 4-byte ids: a node that answers otherwise is broken or lying. */
  if (m->tid_len != DHT_TID_LEN) {
    table_blacklist(m->id, from, from_len);
    return;
  }
  if (!query_answered(m->tid, from, from_len)) return;
  // Low byte first: bytes 0x02, 0x01 give search number 0x0102.
  uint16_t number = (uint16_t)(m->tid[2] | m->tid[3] << 8);
  char a = (char)m->tid[0], b = (char)m->tid[1];
  search_record *sr;

  if (a == 'p' && b == 'n') {
    table_learn_node(m->id, from, from_len, 2);
  } else if (a == 'f' && b == 'n') {
    if (!node_lists_well_formed(m)) {
      table_blacklist(m->id, from, from_len);
      return;
    }
    table_learn_node(m->id, from, from_len, 2);
    learn_listed(m, nullptr);
  } else if (a == 'g' && b == 'p') {
    if (!(sr = search_find(number, from->sa_family))) {
      // The search is gone, so the results are of no use, but the sender is evidently alive; level
      // 1 notes that it was heard from without counting a reply.
      table_learn_node(m->id, from, from_len, 1);
      return;
    }
    if (!node_lists_well_formed(m)) {
      table_blacklist(m->id, from, from_len);
    } else {
      table_learn_node(m->id, from, from_len, 2);
      learn_listed(m, sr);
      search_query_peers(sr, nullptr);
    }
    search_add_candidate(m->id, from, from_len, sr, 1, m->token, m->token_len);
    // Each IPv4 value is 4 address bytes and 2 port bytes, so three peers are passed as 18 bytes;
    // an IPv6 value takes 16 + 2.
    if (fn && m->values_count) fn(closure, DHT_EVENT_VALUES, sr->target, m->values, (size_t)m->values_count * 6);
    if (fn && m->values6_count)
      fn(closure, DHT_EVENT_VALUES6, sr->target, m->values6, (size_t)m->values6_count * 18);
  } else if (a == 'g' && b == 'm') {
    sr = search_find(number, from->sa_family);
    // The lookup goes by number and family only, so the kind is tested before the fields of an
    // item search are touched.
    if (!sr || sr->kind != SEARCH_ITEM) {
      table_learn_node(m->id, from, from_len, 1);
      return;
    }
    table_learn_node(m->id, from, from_len, 2);
    learn_listed(m, sr);
    search_add_candidate(m->id, from, from_len, sr, 1, m->token, m->token_len);
    // Only a strictly higher version replaces the best so far: with 5 in hand, another 5 is
    // ignored and 6 is taken.
    if (m->blob && m->has_seq && m->seq > sr->best_seq) {
      sr->best_seq = m->seq;
      memcpy(sr->best_blob, m->blob, (size_t)m->blob_len);
      sr->best_len = m->blob_len;
      dht_store_mutable(sr->target, m->seq, m->blob, m->blob_len);
    }
    // Each answer sets off the next query, and it comes last so that the pick can use the
    // candidates just added.
    search_query_item(sr, nullptr);
  } else if (a == 'p' && b == 'm') {
    sr = search_find(number, from->sa_family);
    if (!sr || sr->kind != SEARCH_ITEM) {
      table_learn_node(m->id, from, from_len, 1);
      return;
    }
    table_learn_node(m->id, from, from_len, 2);
    candidate_acknowledged(sr, m->id);
  } else if (a == 'a' && b == 'p') {
    if (!(sr = search_find(number, from->sa_family))) {
      table_learn_node(m->id, from, from_len, 1);
      return;
    }
    table_learn_node(m->id, from, from_len, 2);
    candidate_acknowledged(sr, m->id);
    search_query_peers(sr, nullptr);
  }
}

/* ---- queries ---- */

static void handle_query(const dht_message *m, const struct sockaddr *from, int from_len) {
  uint8_t token[DHT_TOKEN_LEN];
  // The sender is learned before its query is examined, at level 1 because it spoke to us but
  // answered nothing.
  table_learn_node(m->id, from, from_len, 1);
  switch (m->query) {
    case DHT_Q_PING:
      reply_ack(from, from_len, m->tid, m->tid_len);
      break;
    case DHT_Q_FIND_NODE:
      reply_nodes(from, from_len, m->tid, m->tid_len, m->target, m->want, nullptr, nullptr, nullptr);
      break;
    case DHT_Q_GET_PEERS:
      if (!m->has_info_hash) {
        reply_error(from, from_len, m->tid, m->tid_len, "Get_peers with no info_hash");
        break;
      }
      // Bound to the requester's IP and port, so the later announce must come from the same
      // endpoint.
      token_make(dht_g.secret, from, from_len, token);
      reply_nodes(from, from_len, m->tid, m->tid_len, m->info_hash, m->want, peer_store_find(m->info_hash), token,
                  nullptr);
      break;
    case DHT_Q_ANNOUNCE_PEER: {
      if (!m->has_info_hash) {
        reply_error(from, from_len, m->tid, m->tid_len, "Announce_peer with no info_hash");
        break;
      }
      if (!token_check(m->token, m->token_len, from, from_len)) {
        reply_error(from, from_len, m->tid, m->tid_len, "Announce_peer with wrong token");
        break;
      }
      const uint8_t *ip;
      int ip_len;
      uint16_t own_port;
      // The result needs no test: token_check has already decoded this same address, so the IP and
      // port are set.
      dht_address_ip_port(from, from_len, &ip, &ip_len, &own_port);
      // With implied_port the UDP source port counts, which is the one that works for a sender
      // behind address translation. The test for 0 below covers both sources.
      int port = m->implied_port ? own_port : m->port;
      if (port == 0) {
        reply_error(from, from_len, m->tid, m->tid_len, "Announce_peer with forbidden port number");
        break;
      }
      peer_store_add(m->info_hash, ip, ip_len, (uint16_t)port);
      reply_ack(from, from_len, m->tid, m->tid_len);
      break;
    }
    case DHT_Q_GET_MUTABLE:
      if (!m->has_target) {
        reply_error(from, from_len, m->tid, m->tid_len, "Get_mutable with no target");
        break;
      }
      token_make(dht_g.secret, from, from_len, token);
      // When no item is stored the reply still carries nodes and a token, which a requester needs
      // in order to search on and to put.
      reply_nodes(from, from_len, m->tid, m->tid_len, m->target, m->want, nullptr, token, item_find(m->target));
      break;
    case DHT_Q_PUT_MUTABLE:
      // The first failing test decides which error is sent. The token comes last because checking
      // it can take two hashes, wasted on a query with missing fields.
      if (!m->has_target) {
        reply_error(from, from_len, m->tid, m->tid_len, "Put_mutable with no target");
      } else if (!m->has_seq) {
        reply_error(from, from_len, m->tid, m->tid_len, "Put_mutable with no seq");
      } else if (!m->blob) {
        reply_error(from, from_len, m->tid, m->tid_len, "Put_mutable with invalid blob size");
      } else if (!token_check(m->token, m->token_len, from, from_len)) {
        reply_error(from, from_len, m->tid, m->tid_len, "Put_mutable with wrong token");
      } else {
        dht_store_mutable(m->target, m->seq, m->blob, m->blob_len);
        reply_ack(from, from_len, m->tid, m->tid_len);
      }
      break;
  }
}

void message_handle(const dht_message *m, const struct sockaddr *from, int from_len, dht_event_fn fn,
                    void *closure) {
  static const uint8_t zero[DHT_ID_LEN] = {0};
  if (!m->has_id || dht_id_is(m->id, zero)) return;
  if (dht_id_is(m->id, dht_g.myid)) return; /* our own message come back */
  // Replies spend no rate tokens, since each must match a query we sent. Queries over the limit
  // are dropped without an error, and other message types are ignored.
  if (m->type == DHT_MSG_REPLY) handle_reply(m, from, from_len, fn, closure);
  else if (m->type == DHT_MSG_QUERY && rate_limit_take()) handle_query(m, from, from_len);
}
