/* Fuzz target for dht_engine_process: arbitrary datagrams from a few made-up senders, at clock steps
 * the input picks, into an engine that holds nodes, searches and items; the engine's bounds must hold. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "core/dht/dht_internal.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

time_t fuzz_clock;

int sent_somewhere(int socket, const void *data, size_t length, int flags, const struct sockaddr *to, socklen_t to_len) {
  (void)flags;
  check(socket == 4 || socket == 6);
  check(length > 0 && length <= DHT_REPLY_BUFFER && ((const uint8_t *)data)[0] == 'd');
  check(to_len > 0 && to_len <= (socklen_t)sizeof(struct sockaddr_storage));
  check((to->sa_family == AF_INET && socket == 4) || (to->sa_family == AF_INET6 && socket == 6));
  return (int)length;
}

void sha256_pairs(void *out, int out_size, const void *a, int a_len, const void *b, int b_len, const void *c,
                  int c_len) {
  unsigned char digest[32];
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  if (a && a_len > 0) EVP_DigestUpdate(ctx, a, (size_t)a_len);
  if (b && b_len > 0) EVP_DigestUpdate(ctx, b, (size_t)b_len);
  if (c && c_len > 0) EVP_DigestUpdate(ctx, c, (size_t)c_len);
  EVP_DigestFinal_ex(ctx, digest, nullptr);
  EVP_MD_CTX_free(ctx);
  memcpy(out, digest, (size_t)(out_size < 32 ? out_size : 32));
}

int counted_bytes(void *buffer, size_t length) {
  for (size_t i = 0; i < length; i++) ((uint8_t *)buffer)[i] = (uint8_t)(i * 7 + 1);
  return 0;
}

int nothing_blocked(const struct sockaddr *, int) { return 0; }
time_t fuzz_now(void) { return fuzz_clock; }

uint8_t own_id[DHT_ID_LEN];

/* Eight senders: six IPv4 ones in 10.0.0.0/8 and two IPv6 ones. Node k's id is own id with
 * byte 0 set to 0x80 + k, so seeds can name them. */
struct sockaddr_storage sender(int k, int *length) {
  struct sockaddr_storage s;
  memset(&s, 0, sizeof s);
  if (k < 6) {
    struct sockaddr_in *a = (struct sockaddr_in *)&s;
    a->sin_family = AF_INET;
    a->sin_port = htons((uint16_t)(7000 + k));
    a->sin_addr.s_addr = htonl(0x0A000001u + (uint32_t)k);
    *length = (int)sizeof *a;
  } else {
    struct sockaddr_in6 *a = (struct sockaddr_in6 *)&s;
    a->sin6_family = AF_INET6;
    a->sin6_port = htons((uint16_t)(7000 + k));
    inet_pton(AF_INET6, k == 6 ? "2001:db8::6" : "2001:db8::7", &a->sin6_addr);
    *length = (int)sizeof *a;
  }
  return s;
}

int feed(const uint8_t *data, size_t length, int k) {
  static uint8_t buffer[65536 + 1];
  memcpy(buffer, data, length);
  buffer[length] = 0;
  int from_length;
  struct sockaddr_storage from = sender(k, &from_length);
  time_t sleep = 0;
  int r = dht_engine_process(buffer, length, (const struct sockaddr *)&from, from_length, &sleep, nullptr, nullptr);
  check(sleep >= 0);
  return r;
}

/* Every node answers the engine's ping, so its searches have candidates; one search of each kind
 * runs with a known number (0x100 peers, 0x101 get, 0x102 put). */
void start_engine(void) {
  dht_engine_reset();
  dht_engine_hooks hooks = {sent_somewhere, sha256_pairs, counted_bytes, nothing_blocked, fuzz_now};
  dht_engine_set_hooks(&hooks);
  srandom(1);
  fuzz_clock = 1700000000;
  memset(own_id, 0x11, sizeof own_id);
  static const uint8_t version[4] = {'V', 'Q', 0, 0};
  check(dht_engine_init(4, 6, own_id, version) == 1);
  for (int k = 0; k < 8; k++) {
    uint8_t pong[128];
    int n = 0;
    memcpy(pong + n, "d1:rd2:id32:", 12);
    n += 12;
    memcpy(pong + n, own_id, DHT_ID_LEN);
    pong[n] = (uint8_t)(0x80 + k);
    n += DHT_ID_LEN;
    memcpy(pong + n, "e1:t4:pn\0\0" "1:y1:re", 17);
    n += 17;
    int to_length;
    struct sockaddr_storage to = sender(k, &to_length);
    check(dht_engine_ping((const struct sockaddr *)&to, to_length) > 0);
    check(feed(pong, (size_t)n, k) == 1);
  }
  dht_g.next_search = 0x100;
  uint8_t target[DHT_ID_LEN];
  memset(target, 0x22, sizeof target);
  dht_search_start(target, 6881, AF_INET, nullptr, nullptr);
  target[0] = 0x33;
  dht_get_mutable(target, AF_INET, nullptr, nullptr);
  target[0] = 0x44;
  dht_put_mutable(target, 5, (const uint8_t *)"blob", 4, nullptr, nullptr);
}

void check_bounds(void) {
  int total = dht_engine_node_counts(AF_INET, nullptr, nullptr, nullptr, nullptr) +
              dht_engine_node_counts(AF_INET6, nullptr, nullptr, nullptr, nullptr);
  check(total >= 0 && total <= DHT_MAX_NODES);
  check(dht_g.search_count >= 0 && dht_g.search_count <= DHT_MAX_SEARCHES);
  check(dht_mutable_count() >= 0 && dht_mutable_count() <= DHT_MAX_ITEMS);
  check(dht_g.announce_count >= 0 && dht_g.announce_count <= DHT_MAX_PEER_ENTRIES);
  for (search_record *sr = dht_g.searches; sr; sr = sr->next) {
    check(sr->count >= 0 && sr->count <= DHT_SEARCH_CANDIDATES);
    check(sr->best_len >= 0 && sr->best_len <= DHT_BLOB_MAX);
    for (int i = 0; i < sr->count; i++) check(sr->candidates[i].token_len < DHT_CANDIDATE_TOKEN);
  }
}

}  // namespace

/* The input is a run of chunks: a control byte (sender in the low 3 bits, then a clock step of
 * 0..31 s, or a jump of an hour when it is 31), a 16-bit big-endian length, and the datagram. */
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  start_engine();
  size_t at = 0;
  while (at + 3 <= size) {
    uint8_t control = data[at];
    size_t length = (size_t)data[at + 1] << 8 | data[at + 2];
    at += 3;
    if (length > size - at) length = size - at;
    int step = control >> 3;
    fuzz_clock += step == 31 ? 3600 : step;
    check(feed(data + at, length, control & 7) == 1);
    check_bounds();
    at += length;
  }
  return 0;
}
