/* Bencoded messages on the wire: the field-by-field reader, the bounded writer, and the senders of
 * every query, reply and error, all through datagram_send and the send hook. */
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "core/dht/dht_internal.h"

/* ---- reading ---- */

/* Reads decimal digits at *p, stopping before end; returns how many there were. A value above
 * 2^64-1 sets *overflow instead of wrapping. */
static int read_decimal(const uint8_t **p, const uint8_t *end, uint64_t *value, int *overflow) {
  uint64_t v = 0;
  int digits = 0;
  *overflow = 0;
  while (*p < end && **p >= '0' && **p <= '9') {
    uint64_t d = (uint64_t)(**p - '0');
    // The test is v * 10 + d > 2^64-1 rearranged so that it cannot wrap itself. With v at
    // 1844674407370955161, d = 5 gives exactly 2^64-1 and passes, while d = 6 sets the flag. Later
    // digits are still consumed, so *p ends up past the whole number, but the value means nothing
    // once *overflow is set.
    if (v > (UINT64_MAX - d) / 10) *overflow = 1;
    else v = v * 10 + d;
    (*p)++;
    digits++;
  }
  *value = v;
  return digits;
}

// Returns the position just past the key, where the value begins. That can equal end when the key
// is the last thing in the datagram, so a caller compares with end before it reads.
static const uint8_t *find_key(const uint8_t *data, const uint8_t *end, const char *key) {
  size_t key_len = strlen(key);
  const uint8_t *p = (const uint8_t *)memmem(data, (size_t)(end - data), key, key_len);
  return p ? p + key_len : nullptr;
}

/* A byte string at p: its length, ':' and the bytes. 1 with *bytes and *length, 0 when p does not
 * start one, -1 when its bytes run past end. */
static int read_string(const uint8_t *p, const uint8_t *end, const uint8_t **bytes, uint64_t *length) {
  int overflow;
  if (read_decimal(&p, end, length, &overflow) == 0) return 0;
  // Digits without a ':' are no string at all, which is why this test comes before the length
  // test. "5:abc" does start a string, but 5 is more than the 3 bytes left, so it gives -1.
  if (p >= end || *p != ':') return 0;
  p++;
  if (overflow || *length > (uint64_t)(end - p)) return -1;
  *bytes = p;
  return 1;
}

/* The counted value after a key; as read_string, 0 also when the key is missing. */
static int find_string(const uint8_t *data, const uint8_t *end, const char *key, const uint8_t **bytes,
                       uint64_t *length) {
  const uint8_t *p = find_key(data, end, key);
  return p ? read_string(p, end, bytes, length) : 0;
}

/* A 32-byte value whose length is part of the key: 1 when present, -1 when cut short. */
static int find_id(const uint8_t *data, const uint8_t *end, const char *key, uint8_t *out) {
  // With the length in the key, "2:id20:" does not match "2:id32:", so an id of another size
  // counts as missing and not as an error.
  const uint8_t *p = find_key(data, end, key);
  if (!p) return 0;
  if (end - p < DHT_ID_LEN) return -1;
  memcpy(out, p, DHT_ID_LEN);
  return 1;
}

/* An integer after a key that ends in 'i': present only when its digits end in 'e'. */
static int find_integer(const uint8_t *data, const uint8_t *end, const char *key, uint64_t *value) {
  const uint8_t *p = find_key(data, end, key);
  int overflow;
  // A sign is no digit, so "i-5e" counts as missing. *value may already be written when 0 is
  // returned, as with "i12x", so it holds only if the result is 1.
  if (!p || read_decimal(&p, end, value, &overflow) == 0 || overflow) return 0;
  return p < end && *p == 'e';
}

static int find_port(const uint8_t *data, const uint8_t *end, const char *key) {
  uint64_t v;
  // Port 0 is refused, which leaves 0 free to mean that no usable port was given.
  if (!find_integer(data, end, key, &v) || v < 1 || v > 65535) return 0;
  return (int)v;
}

/* Copies a counted value whose length must lie in min..max; -1 when it runs past the end. */
static int take_string(const uint8_t *data, const uint8_t *end, const char *key, uint64_t max,
                       const uint8_t **bytes, int *length) {
  // *bytes is set to point into the datagram and nothing is duplicated, so a field filled this way
  // is valid only as long as the caller's data buffer.
  uint64_t n;
  const uint8_t *p;
  int r = find_string(data, end, key, &p, &n);
  if (r < 0) return -1;
  // An empty or overlong value leaves *bytes and *length untouched and still returns 0, so the
  // message is read on as if the key were missing. The bound on n also makes the cast to int
  // lossless.
  if (r > 0 && n >= 1 && n <= max) {
    *bytes = p;
    *length = (int)n;
  }
  return 0;
}

static int parse_values(const uint8_t *data, const uint8_t *end, dht_message *m) {
  // The key takes in the 'l' that opens the list. The walk ends at the closing 'e', or at anything
  // else that starts no string, because read_string then returns 0.
  const uint8_t *p = find_key(data, end, "6:valuesl");
  while (p) {
    const uint8_t *bytes;
    uint64_t n;
    int r = read_string(p, end, &bytes, &n);
    if (r < 0) return -1;
    if (r == 0) break;
    // 6 bytes are an IPv4 address and port, 18 an IPv6 address and port. Entries of other sizes,
    // and those beyond the room in the arrays, are stepped over while the walk goes on.
    if (n == 6 && m->values_count < DHT_VALUES4_MAX) memcpy(m->values + 6 * m->values_count++, bytes, 6);
    else if (n == 18 && m->values6_count < DHT_VALUES6_MAX) memcpy(m->values6 + 18 * m->values6_count++, bytes, 18);
    p = bytes + n;
  }
  return 0;
}

static void parse_want(const uint8_t *data, const uint8_t *end, dht_message *m) {
  const uint8_t *p = find_key(data, end, "4:wantl");
  while (p && p < end && *p != 'e') {
    const uint8_t *word;
    uint64_t n;
    // A word cut short just ends the list here, and the flags found so far stand, whereas
    // parse_values fails the whole message.
    if (read_string(p, end, &word, &n) <= 0) break;
    if (n == 2 && word[0] == 'n' && word[1] == '4') m->want |= DHT_WANT4;
    if (n == 2 && word[0] == 'n' && word[1] == '6') m->want |= DHT_WANT6;
    p = word + n;
  }
}

static int parse_type(const uint8_t *data, const uint8_t *end, dht_message *m) {
  static const struct {
    const char *key;
    int type;
  } types[] = {{"1:y1:r", DHT_MSG_REPLY}, {"1:y1:e", DHT_MSG_ERROR}, {"1:y1:q", DHT_MSG_QUERY}};
  static const struct {
    const char *key;
    int query;
  } queries[] = {{"1:q4:ping", DHT_Q_PING},
                 {"1:q9:find_node", DHT_Q_FIND_NODE},
                 {"1:q9:get_peers", DHT_Q_GET_PEERS},
                 {"1:q13:announce_peer", DHT_Q_ANNOUNCE_PEER},
                 {"1:q11:get_mutable", DHT_Q_GET_MUTABLE},
                 {"1:q11:put_mutable", DHT_Q_PUT_MUTABLE}};
  // Table order decides when more than one key occurs: a datagram that holds both "1:y1:r" and
  // "1:y1:q" is taken as a reply.
  for (const auto &t : types) {
    if (!find_key(data, end, t.key)) continue;
    m->type = t.type;
    break;
  }
  // Relies on the memset in dht_parse_message: a type still at 0 means that no key matched, and
  // the message is refused. Replies and errors are done here, as only a query has a name to look
  // up.
  if (m->type != DHT_MSG_QUERY) return m->type ? 0 : -1;
  for (const auto &q : queries) {
    if (!find_key(data, end, q.key)) continue;
    m->query = q.query;
    return 0;
  }
  return -1;
}

/* Each field is the first occurrence of its key anywhere in the datagram: the reader never
 * follows the nesting, so it is a fixed number of searches whatever the input. */
int dht_parse_message(const uint8_t *data, size_t length, dht_message *m) {
  // Missing fields must read as zero, and parse_values and parse_want add to values_count,
  // values6_count and want without clearing them first.
  memset(m, 0, sizeof *m);
  const uint8_t *end = data + length;
  const uint8_t *bytes = nullptr;
  uint64_t n;
  int r = find_string(data, end, "1:t", &bytes, &n);
  if (r < 0) return -1;
  // An empty or overlong transaction id does not fail the message; it leaves tid_len at 0.
  if (r > 0 && n >= 1 && n <= DHT_TID_MAX) {
    memcpy(m->tid, bytes, (size_t)n);
    m->tid_len = (int)n;
  }
  if ((m->has_id = find_id(data, end, "2:id32:", m->id)) < 0) return -1;
  if ((m->has_info_hash = find_id(data, end, "9:info_hash32:", m->info_hash)) < 0) return -1;
  if ((m->has_target = find_id(data, end, "6:target32:", m->target)) < 0) return -1;
  // The length prefix keeps the two keys apart: "12:implied_porti" ends in "porti" but does not
  // contain "4:porti".
  m->port = find_port(data, end, "4:porti");
  m->implied_port = find_port(data, end, "12:implied_porti");

  const uint8_t *token = nullptr;
  if (take_string(data, end, "5:token", DHT_TOKEN_MAX, &token, &m->token_len) < 0) return -1;
  // The token is copied into the message, unlike nodes, nodes6 and blob, which stay pointers into
  // data. The local pointer is still null when no token of a fitting length was found.
  if (token) memcpy(m->token, token, (size_t)m->token_len);
  if (take_string(data, end, "5:nodes", DHT_NODES_MAX, &m->nodes, &m->nodes_len) < 0)
    return -1;
  if (take_string(data, end, "6:nodes6", DHT_NODES6_MAX, &m->nodes6, &m->nodes6_len) < 0)
    return -1;
  if (parse_values(data, end, m) < 0) return -1;
  parse_want(data, end, m);
  // seq can hold leftover digits when has_seq is 0, so has_seq has to be tested first.
  m->has_seq = find_integer(data, end, "3:seqi", &m->seq);
  if (take_string(data, end, "4:blob", DHT_BLOB_MAX, &m->blob, &m->blob_len) < 0) return -1;
  return parse_type(data, end, m);
}

/* ---- writing ---- */

void writer_raw(dht_writer *w, const void *bytes, int length) {
  // Once one piece does not fit, full stays set and later pieces are dropped too, even those that
  // would fit, so no message has a hole in it. With capacity 10 and length 8, a 3-byte piece sets
  // full and a 1-byte piece after it is refused. Callers can therefore write without checks and
  // leave the test to writer_send.
  if (w->full || length > w->capacity - w->length) {
    w->full = 1;
    return;
  }
  memcpy(w->buffer + w->length, bytes, (size_t)length);
  w->length += length;
}

static void writer_text(dht_writer *w, const char *text) { writer_raw(w, text, (int)strlen(text)); }

static void writer_decimal(dht_writer *w, uint64_t value) {
  // 20 digits are enough for 2^64-1. They are filled in from the back without a terminator: 42
  // puts '2' in digits[19] and '4' in digits[18], then writes 2 bytes from there. The do loop
  // makes 0 come out as "0" and not as nothing.
  char digits[20];
  int i = (int)sizeof digits;
  do {
    digits[--i] = (char)('0' + value % 10);
    value /= 10;
  } while (value);
  writer_raw(w, digits + i, (int)sizeof digits - i);
}

// "ping" becomes "4:ping". The length counts bytes, so the content may hold zeros or any other
// binary data.
void writer_string(dht_writer *w, const void *bytes, int length) {
  writer_decimal(w, (uint64_t)length);
  writer_raw(w, ":", 1);
  writer_raw(w, bytes, length);
}

void writer_integer(dht_writer *w, uint64_t value) {
  writer_raw(w, "i", 1);
  writer_decimal(w, value);
  writer_raw(w, "e", 1);
}

int writer_send(const dht_writer *w, int confirm, const struct sockaddr *to, int to_len) {
  // A message that outgrew its buffer is not sent at all, since a truncated one could not be
  // decoded.
  if (w->full) {
    errno = ENOSPC;
    return -1;
  }
  return datagram_send(w->buffer, w->length, confirm, to, to_len);
}

int datagram_send(const void *data, int length, int confirm, const struct sockaddr *to, int to_len) {
  // The length is checked before the address is looked at, and the blocklist before a socket is
  // picked. Each refusal sets its own errno, so a caller can tell a bad length, a blocked address
  // and a family without a socket from a failure in the send hook.
  if (to_len < 1 || to_len > (int)sizeof(struct sockaddr_storage)) {
    errno = EINVAL;
    return -1;
  }
  if (dht_address_blocked(to, to_len)) {
    errno = EPERM;
    return -1;
  }
  int socket = dht_socket_of(dht_family_index(to->sa_family));
  if (socket < 0) {
    errno = EAFNOSUPPORT;
    return -1;
  }
  // MSG_CONFIRM tells the kernel that the neighbour answered lately, which spares it a probe at
  // the link layer. It should be asked for only when the peer has just been heard from.
  return dht_g.hooks.send(socket, data, (size_t)length, confirm ? MSG_CONFIRM : 0, to,
                          (socklen_t)to_len);
}

// Writes 4 bytes, the number with its low byte first on any host: "gp" with 0x1234 gives 'g', 'p',
// 0x34, 0x12. The letters differ for each kind of query, so an id that comes back in a reply shows
// what was asked.
void dht_make_tid(uint8_t *tid, const char *letters, uint16_t number) {
  tid[0] = (uint8_t)letters[0];
  tid[1] = (uint8_t)letters[1];
  tid[2] = (uint8_t)(number & 0xFF);
  tid[3] = (uint8_t)(number >> 8);
}

/* The tail every message shares: transaction id, version and type. */
static void write_tail(dht_writer *w, const uint8_t *tid, int tid_len, const char *type) {
  writer_text(w, "1:t");
  writer_string(w, tid, tid_len);
  // The version goes out raw, with no key or length added, so dht_g.version must already hold the
  // complete bencoded entry. It stands between "t" and "y" because dictionary keys have to be
  // sorted.
  if (dht_g.has_version) writer_raw(w, dht_g.version, (int)sizeof dht_g.version);
  writer_text(w, "1:y1:");
  writer_text(w, type);
  writer_raw(w, "e", 1);
}

static void write_id(dht_writer *w) {
  writer_text(w, "2:id");
  writer_string(w, dht_g.myid, DHT_ID_LEN);
}

// The key carries its own length but not that of the value: "6:target" followed by writer_string
// yields "6:target32:", the form that find_id searches for.
static void write_key_id(dht_writer *w, const char *key, const uint8_t *id) {
  writer_text(w, key);
  writer_string(w, id, DHT_ID_LEN);
}

/* Ends the arguments of a query and sends it. */
static int query_finish(dht_writer *w, const char *name, const char *letters, uint16_t number, int confirm,
                        const struct sockaddr *to, int to_len) {
  uint8_t tid[DHT_TID_LEN];
  dht_make_tid(tid, letters, number);
  // The 'e' closes the argument dictionary that the caller opened with "d1:ad", so a caller must
  // not close it itself.
  writer_text(w, "e1:q");
  writer_string(w, name, (int)strlen(name));
  write_tail(w, tid, DHT_TID_LEN, "q");
  int sent = writer_send(w, confirm, to, to_len);
  // Only a query that went out is reported, with the same transaction id that was written into it.
  if (sent >= 0) query_sent(tid, to, to_len);
  return sent;
}

// Declares both the buffer and the writer in the calling function, so it can be used once per
// scope. The writer points into that stack frame, so the message has to be sent before the
// function returns.
#define MESSAGE_WRITER(w, size)  \
  uint8_t buffer_[size];       \
  dht_writer w = {buffer_, (int)sizeof buffer_, 0, 0}

int query_ping(const struct sockaddr *to, int to_len, uint16_t number) {
  MESSAGE_WRITER(w, DHT_QUERY_BUFFER);
  writer_text(&w, "d1:ad");
  write_id(&w);
  return query_finish(&w, "ping", "pn", number, 0, to, to_len);
}

// The transaction id always carries number 0 here. With want at 0 the list is left out, and a
// receiver such as reply_nodes goes by the sender's address family; with both flags it reads
// "4:wantl2:n42:n6e".
int query_find_node(const struct sockaddr *to, int to_len, const uint8_t *target, int want, int confirm) {
  MESSAGE_WRITER(w, DHT_QUERY_BUFFER);
  writer_text(&w, "d1:ad");
  write_id(&w);
  write_key_id(&w, "6:target", target);
  if (want) {
    writer_text(&w, "4:wantl");
    if (want & DHT_WANT4) writer_text(&w, "2:n4");
    if (want & DHT_WANT6) writer_text(&w, "2:n6");
    writer_raw(&w, "e", 1);
  }
  return query_finish(&w, "find_node", "fn", 0, confirm, to, to_len);
}

int query_get_peers(const struct sockaddr *to, int to_len, uint16_t number, const uint8_t *info_hash, int confirm) {
  MESSAGE_WRITER(w, DHT_QUERY_BUFFER);
  writer_text(&w, "d1:ad");
  write_id(&w);
  write_key_id(&w, "9:info_hash", info_hash);
  return query_finish(&w, "get_peers", "gp", number, confirm, to, to_len);
}

// The token is the one the receiver handed out earlier. A new argument has to go in at its sorted
// place among id, info_hash, port and token.
int query_announce_peer(const struct sockaddr *to, int to_len, uint16_t number, const uint8_t *info_hash, int port,
                        const uint8_t *token, int token_len, int confirm) {
  MESSAGE_WRITER(w, DHT_QUERY_BUFFER);
  writer_text(&w, "d1:ad");
  write_id(&w);
  write_key_id(&w, "9:info_hash", info_hash);
  writer_text(&w, "4:port");
  writer_integer(&w, (uint64_t)port);
  writer_text(&w, "5:token");
  writer_string(&w, token, token_len);
  return query_finish(&w, "announce_peer", "ap", number, confirm, to, to_len);
}

int query_get_mutable(const struct sockaddr *to, int to_len, uint16_t number, const uint8_t *target, int confirm) {
  MESSAGE_WRITER(w, DHT_QUERY_BUFFER);
  writer_text(&w, "d1:ad");
  write_id(&w);
  write_key_id(&w, "6:target", target);
  return query_finish(&w, "get_mutable", "gm", number, confirm, to, to_len);
}

int query_put_mutable(const struct sockaddr *to, int to_len, uint16_t number, const uint8_t *target, uint64_t seq,
                      const uint8_t *blob, int blob_len, const uint8_t *token, int token_len, int confirm) {
  MESSAGE_WRITER(w, DHT_PUT_BUFFER);
  // The blob comes before the id because "blob" sorts before "id". This query has a buffer size of
  // its own, as it carries the blob.
  writer_text(&w, "d1:ad4:blob");
  writer_string(&w, blob, blob_len);
  write_id(&w);
  writer_text(&w, "3:seq");
  writer_integer(&w, seq);
  write_key_id(&w, "6:target", target);
  writer_text(&w, "5:token");
  writer_string(&w, token, token_len);
  return query_finish(&w, "put_mutable", "pm", number, confirm, to, to_len);
}

// Echoes the requester's transaction id unchanged and adds nothing but this node's id.
int reply_ack(const struct sockaddr *to, int to_len, const uint8_t *tid, int tid_len) {
  MESSAGE_WRITER(w, DHT_QUERY_BUFFER);
  writer_text(&w, "d1:rd");
  write_id(&w);
  writer_raw(&w, "e", 1);
  write_tail(&w, tid, tid_len, "r");
  return writer_send(&w, 0, to, to_len);
}

int reply_error(const struct sockaddr *to, int to_len, const uint8_t *tid, int tid_len, const char *text) {
  MESSAGE_WRITER(w, DHT_QUERY_BUFFER);
  // The body is a list and not a dictionary: the code as an integer, then the text, then the
  // closing 'e'.
  writer_text(&w, "d1:el");
  writer_integer(&w, DHT_ERROR_CODE);
  writer_string(&w, text, (int)strlen(text));
  writer_raw(&w, "e", 1);
  write_tail(&w, tid, tid_len, "e");
  return writer_send(&w, 0, to, to_len);
}

/* The requester's own family when it asked for none. */
static int closest_of(int family, const uint8_t *target, uint8_t *buffer) {
  dht_bucket *b = table_bucket_of(family, target);
  if (!b) return 0;
  // Takes candidates from the target's own bucket, the next one and the previous one. Each call
  // gets the count so far, so that it adds to the nodes already in the buffer.
  int count = table_closest_nodes(buffer, 0, target, b);
  if (b->next) count = table_closest_nodes(buffer, count, target, b->next);
  // Buckets are linked forwards only, so the previous one is found by walking from the head. If b
  // is the head itself, the walk runs out to null and that step is skipped.
  dht_bucket *previous = dht_g.tables[dht_family_index(family)];
  while (previous && previous->next != b) previous = previous->next;
  if (previous) count = table_closest_nodes(buffer, count, target, previous);
  return count;
}

static void write_values(dht_writer *w, const announce_entry *peers, int ip_len) {
  if (!peers || peers->count == 0) return;
  // A random start with wrap-around gives different peers their turn when there are more than fit
  // in one reply. With 5 peers and start 3 the order is 3, 4, 0, 1, 2.
  int start = (int)(random() % peers->count);
  int written = 0;
  for (int i = 0; i < peers->count && written < DHT_VALUES_PER_REPLY; i++) {
    const announce_peer *p = &peers->peers[(start + i) % peers->count];
    // Peers of the other family are passed over without using up any of the reply's quota.
    if (p->ip_len != ip_len) continue;
    uint8_t compact[18];
    memcpy(compact, p->ip, (size_t)ip_len);
    // The port goes out high byte first: 6881 is 0x1AE1 and becomes 0x1A, 0xE1.
    compact[ip_len] = (uint8_t)(p->port >> 8);
    compact[ip_len + 1] = (uint8_t)p->port;
    // The list is opened by the first peer that fits, so no empty list is sent when none does.
    if (written++ == 0) writer_text(w, "6:valuesl");
    writer_string(w, compact, ip_len + 2);
  }
  if (written) writer_raw(w, "e", 1);
}

int reply_nodes(const struct sockaddr *to, int to_len, const uint8_t *tid, int tid_len, const uint8_t *target,
                int want, const announce_entry *peers, const uint8_t *token, const mutable_item *item) {
  // A destination that is neither IPv4 nor IPv6 leaves want at 0, and the reply then has no nodes.
  if (want == 0) want = to->sa_family == AF_INET6 ? DHT_WANT6 : to->sa_family == AF_INET ? DHT_WANT4 : 0;
  uint8_t nodes[DHT_REPLY_NODES * DHT_COMPACT_NODE4];
  uint8_t nodes6[DHT_REPLY_NODES * DHT_COMPACT_NODE6];
  int count = (want & DHT_WANT4) ? closest_of(AF_INET, target, nodes) : 0;
  int count6 = (want & DHT_WANT6) ? closest_of(AF_INET6, target, nodes6) : 0;

  MESSAGE_WRITER(w, DHT_REPLY_BUFFER);
  writer_text(&w, "d1:rd");
  // Null item, token or peers simply leave their keys out. The item is written in two places, blob
  // first and seq further down, to keep the keys sorted: blob, id, nodes, nodes6, seq, token,
  // values.
  if (item) {
    writer_text(&w, "4:blob");
    writer_string(&w, item->blob, item->length);
  }
  write_id(&w);
  if (count) {
    writer_text(&w, "5:nodes");
    writer_string(&w, nodes, count * DHT_COMPACT_NODE4);
  }
  if (count6) {
    writer_text(&w, "6:nodes6");
    writer_string(&w, nodes6, count6 * DHT_COMPACT_NODE6);
  }
  if (item) {
    writer_text(&w, "3:seq");
    writer_integer(&w, item->seq);
  }
  if (token) {
    writer_text(&w, "5:token");
    writer_string(&w, token, DHT_TOKEN_LEN);
  }
  // Peers follow the family of the destination address, whatever want says, as want selects only
  // nodes and nodes6.
  write_values(&w, peers, to->sa_family == AF_INET6 ? 16 : 4);
  writer_raw(&w, "e", 1);
  write_tail(&w, tid, tid_len, "r");
  return writer_send(&w, 0, to, to_len);
}
