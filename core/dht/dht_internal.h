/* The DHT engine's records, its one state struct and the calls its files make of each other.
 * Only core/dht/ and its tests include this; the embedder sees dht.h. */
#pragma once

#include <netinet/in.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

#include "core/dht/dht.h"

#define DHT_FAMILIES 2 /* index 0 IPv4, 1 IPv6 */

/* Routing table. The first bucket takes 128 nodes; every split halves the half that holds the own
 * id (never below 8), and splits stop at bit 160, so a family never holds more than 1496 nodes. */
#define DHT_FIRST_CAPACITY 128
#define DHT_MIN_CAPACITY 8
#define DHT_SPLIT_BITS 160
#define DHT_MAX_BUCKETS (DHT_FAMILIES * (DHT_SPLIT_BITS + 1))
#define DHT_MAX_NODES (DHT_FAMILIES * 1536)
#define DHT_BLOCKLIST_LEN 10
#define DHT_COMPACT_NODE4 38 /* id, IPv4 address, port */
#define DHT_COMPACT_NODE6 50 /* id, IPv6 address, port */
#define DHT_REPLY_NODES 8    /* closest nodes per family in a reply */
#define DHT_NODES_MAX 608    /* longest "nodes" and "nodes6" a message may carry */
#define DHT_NODES6_MAX 800

/* Searches. */
#define DHT_MAX_SEARCHES 1024
#define DHT_SEARCH_CANDIDATES 14
#define DHT_SEARCH_CLOSEST 8   /* live candidates that must reply and then get the announce or put */
#define DHT_SEARCH_IN_FLIGHT 4 /* queries a step sends */
#define DHT_CANDIDATE_TOKEN 40 /* candidate tokens are shorter than this */

/* Messages. */
#define DHT_TID_LEN 4
#define DHT_TID_MAX 15
#define DHT_TOKEN_LEN 8
#define DHT_TOKEN_MAX 127
#define DHT_SECRET_LEN 8
#define DHT_ERROR_CODE 203
#define DHT_QUERY_BUFFER 512
#define DHT_PUT_BUFFER 2048
#define DHT_REPLY_BUFFER 2048
#define DHT_RATE_TOKENS 400 /* queries answered in a burst */
#define DHT_RATE_REFILL 100 /* rate tokens regained per second */
#define DHT_QUERIES_OUT 1024 /* sent queries a reply may still answer; the oldest is forgotten first */

/* Stores. */
#define DHT_MAX_PEER_ENTRIES 16384
#define DHT_MAX_PEERS 2048        /* peers per info hash */
#define DHT_VALUES_PER_REPLY 50
#define DHT_VALUES4_MAX 341 /* peers a parsed reply keeps */
#define DHT_VALUES6_MAX 113
#define DHT_MAX_ITEMS 4096

/* Lifetimes and schedules, in seconds. */
#define DHT_GOOD_REPLY_AGE 7200
#define DHT_GOOD_HEARD_AGE 900
#define DHT_BAD_PING_AGE 15
#define DHT_PEER_LIFETIME 1920
#define DHT_ITEM_LIFETIME 7200
#define DHT_SEARCH_LIFETIME 3720
#define DHT_RETRY_AGE 10 /* a search's unanswered query counts as lost after this */
/* Queries to a node that replied this recently go with the link-layer confirmation flag. */
#define DHT_CONFIRM_SEARCH 10   /* get_peers, get_mutable, put_mutable */
#define DHT_CONFIRM_ANNOUNCE 15 /* announce_peer and the table's find_node */

typedef struct dht_address {
  struct sockaddr_storage sa; /* zero beyond len, as recvfrom leaves it */
  int len;                    /* 0 for none */
} dht_address;

typedef struct dht_node {
  uint8_t id[DHT_ID_LEN];
  dht_address address; /* where it was last heard */
  time_t time;         /* last message from it; 0 when only heard of */
  time_t reply_time;   /* last reply to one of our queries; 0 when never */
  time_t ping_time;    /* when our oldest unanswered query went out */
  int pinged;          /* queries since its last reply */
  struct dht_node *next;
} dht_node;

typedef struct dht_bucket {
  int family;
  uint8_t first[DHT_ID_LEN]; /* first id of the range; the next bucket's first ends it */
  int count;
  int capacity;
  time_t time;         /* last reply from a node of this range */
  dht_node *nodes;     /* newest first */
  dht_address cached;  /* one candidate for when room frees up */
  struct dht_bucket *next;
} dht_bucket;

typedef struct search_candidate {
  uint8_t id[DHT_ID_LEN];
  dht_address address;
  time_t request_time; /* our unanswered query; 0 after a reply */
  time_t reply_time;
  int pinged;
  uint8_t token[DHT_CANDIDATE_TOKEN];
  int token_len;
  uint8_t replied;      /* in this run of the search */
  uint8_t acknowledged; /* the announce or put */
} search_candidate;

enum { SEARCH_PEERS = 0, SEARCH_ITEM = 1 };

typedef struct search_record {
  uint16_t number; /* carried in our transaction ids */
  int family;
  time_t last_step;
  uint8_t target[DHT_ID_LEN];
  uint16_t port; /* to announce; 0 for none */
  uint8_t done;
  int kind;
  search_candidate candidates[DHT_SEARCH_CANDIDATES]; /* closest to the target first */
  int count;
  uint64_t best_seq; /* item searches: the newest version found */
  uint8_t best_blob[DHT_BLOB_MAX];
  int best_len;
  uint8_t put; /* item searches that put */
  uint64_t put_seq;
  uint8_t put_blob[DHT_BLOB_MAX];
  int put_len;
  struct search_record *next;
} search_record;

typedef struct announce_peer {
  time_t time; /* last announcement */
  uint8_t ip[16];
  uint8_t ip_len; /* 4 or 16 */
  uint16_t port;  /* host order */
} announce_peer;

typedef struct announce_entry {
  uint8_t info_hash[DHT_ID_LEN];
  announce_peer *peers; /* owned; capacity doubles up to DHT_MAX_PEERS */
  int count;
  int capacity;
} announce_entry;

typedef struct mutable_item {
  uint8_t target[DHT_ID_LEN];
  uint64_t seq;
  uint8_t blob[DHT_BLOB_MAX];
  int length;
  time_t stored;
  struct mutable_item *next;
} mutable_item;

/* A fixed pool handing out zeroed records: freed ones first, then never-used ones in order, so a
 * reset only forgets the high-water mark. */
#define DHT_POOL(type, size) \
  struct {                   \
    type slots[size];        \
    type *free;              \
    int used;                \
  }

/* A query this node sent and has not yet had answered. */
typedef struct dht_query_out {
  uint8_t tid[DHT_TID_LEN];
  dht_address to; /* len 0: a free entry */
} dht_query_out;

typedef struct dht_engine_state {
  dht_engine_hooks hooks;
  time_t now; /* read at the start of every init and process call */

  /* node table */
  uint8_t myid[DHT_ID_LEN];
  uint8_t version[9]; /* "1:v4:" and the tag */
  int has_version;
  int sockets[DHT_FAMILIES]; /* meaningful only while the family's table exists */
  dht_bucket *tables[DHT_FAMILIES];
  time_t grow_time[DHT_FAMILIES]; /* last new node in the bucket of the own id */
  time_t expire_time;
  time_t maintenance_time;
  struct sockaddr_storage blocklist[DHT_BLOCKLIST_LEN];
  int blocklist_next;

  /* messages */
  uint8_t secret[DHT_SECRET_LEN];
  uint8_t old_secret[DHT_SECRET_LEN];
  time_t rotate_time;
  int rate_tokens;
  time_t rate_refill;
  dht_query_out queries_out[DHT_QUERIES_OUT];
  int queries_out_next; /* the entry the next query takes */

  /* stores and searches */
  announce_entry announce[DHT_MAX_PEER_ENTRIES];
  int announce_count;
  search_record *searches; /* newest first */
  int search_count;
  uint16_t next_search;
  time_t search_time; /* when searches next want a step; 0 for none */
  mutable_item *items; /* newest first */
  int item_count;

  DHT_POOL(dht_node, DHT_MAX_NODES) node_pool;
  DHT_POOL(dht_bucket, DHT_MAX_BUCKETS) bucket_pool;
  DHT_POOL(search_record, DHT_MAX_SEARCHES) search_pool;
  DHT_POOL(mutable_item, DHT_MAX_ITEMS) item_pool;
} dht_engine_state;

extern dht_engine_state dht_g;

/* Pool records come zeroed; DHT_POOL_* work on any DHT_POOL member. */
#define DHT_POOL_TAKE(pool, out)                                                       \
  do {                                                                                 \
    (out) = nullptr;                                                                   \
    if ((pool).free) {                                                                 \
      (out) = (pool).free;                                                             \
      (pool).free = (pool).free->next;                                                 \
    } else if ((pool).used < (int)(sizeof((pool).slots) / sizeof((pool).slots[0]))) { \
      (out) = &(pool).slots[(pool).used++];                                            \
    }                                                                                  \
    if (out) memset((out), 0, sizeof *(out));                                          \
  } while (0)
#define DHT_POOL_GIVE(pool, record)    \
  do {                                 \
    (record)->next = (pool).free;      \
    (pool).free = (record);            \
  } while (0)

/* ids and addresses */
int dht_family_index(int family); /* 0, 1, or -1 for another family */
int dht_id_is(const uint8_t *a, const uint8_t *b);
/* <0 when a is closer to target than b, >0 when farther, 0 for equal ids */
int dht_id_closer(const uint8_t *a, const uint8_t *b, const uint8_t *target);
int dht_address_ip_port(const struct sockaddr *sa, int len, const uint8_t **ip, int *ip_len, uint16_t *port);
void dht_address_set(dht_address *out, const struct sockaddr *sa, int len);
/* A zero-filled socket address from a compact node's address and port. */
int dht_address_from_compact(dht_address *out, int family, const uint8_t *ip_port);

/* node table */
int dht_socket_of(int family_index); /* -1 when the engine does not serve the family */
int node_is_martian(const struct sockaddr *sa, int len);
int dht_address_blocked(const struct sockaddr *sa, int len);
int node_is_good(const dht_node *n);
dht_bucket *table_bucket_of(int family, const uint8_t *id);
dht_node *table_find_node(int family, const uint8_t *id);
dht_node *table_learn_node(const uint8_t *id, const struct sockaddr *sa, int len, int level);
int table_split_bucket(dht_bucket *b);
void table_expire(int family);
int table_refresh(int family);
int table_probe_neighbourhood(int family);
int table_split_bit(const dht_bucket *b);
/* Merges the good nodes of b into buffer (compact entries, closest to target first). */
int table_closest_nodes(uint8_t *buffer, int count, const uint8_t *target, const dht_bucket *b);
void table_blacklist(const uint8_t *id, const struct sockaddr *sa, int len);
void table_node_queried(dht_node *n);
void table_clear(void);

/* wire: parsing, writing and sending */
enum { DHT_MSG_QUERY = 1, DHT_MSG_REPLY, DHT_MSG_ERROR };
enum { DHT_Q_PING = 1, DHT_Q_FIND_NODE, DHT_Q_GET_PEERS, DHT_Q_ANNOUNCE_PEER, DHT_Q_GET_MUTABLE, DHT_Q_PUT_MUTABLE };
enum { DHT_WANT4 = 1, DHT_WANT6 = 2 };

typedef struct dht_message {
  int type;  /* DHT_MSG_* */
  int query; /* DHT_Q_* for queries */
  uint8_t tid[DHT_TID_MAX];
  int tid_len; /* 0 when absent */
  int has_id, has_info_hash, has_target, has_seq;
  uint8_t id[DHT_ID_LEN];
  uint8_t info_hash[DHT_ID_LEN];
  uint8_t target[DHT_ID_LEN];
  int port, implied_port; /* 0 when absent */
  uint8_t token[DHT_TOKEN_MAX];
  int token_len;
  const uint8_t *nodes, *nodes6, *blob; /* into the datagram */
  int nodes_len, nodes6_len, blob_len;
  uint8_t values[DHT_VALUES4_MAX * 6];
  int values_count;
  uint8_t values6[DHT_VALUES6_MAX * 18];
  int values6_count;
  int want; /* DHT_WANT* */
  uint64_t seq;
} dht_message;

/* 0, or -1 when the datagram cannot be read as a message. */
int dht_parse_message(const uint8_t *data, size_t length, dht_message *m);

/* A bencode writer into a fixed buffer: a value that does not fit marks it full and the
 * message is never sent. */
typedef struct dht_writer {
  uint8_t *buffer;
  int capacity;
  int length;
  int full;
} dht_writer;
void writer_raw(dht_writer *w, const void *bytes, int length);
void writer_string(dht_writer *w, const void *bytes, int length);
void writer_integer(dht_writer *w, uint64_t value);
/* The writer's bytes, or -1 with ENOSPC when they did not fit. */
int writer_send(const dht_writer *w, int confirm, const struct sockaddr *to, int to_len);

int datagram_send(const void *data, int length, int confirm, const struct sockaddr *to, int to_len);
void dht_make_tid(uint8_t *tid, const char *letters, uint16_t number);
int query_ping(const struct sockaddr *to, int to_len, uint16_t number);
int query_find_node(const struct sockaddr *to, int to_len, const uint8_t *target, int want, int confirm);
int query_get_peers(const struct sockaddr *to, int to_len, uint16_t number, const uint8_t *info_hash, int confirm);
int query_announce_peer(const struct sockaddr *to, int to_len, uint16_t number, const uint8_t *info_hash,
                        int port, const uint8_t *token, int token_len, int confirm);
int query_get_mutable(const struct sockaddr *to, int to_len, uint16_t number, const uint8_t *target, int confirm);
int query_put_mutable(const struct sockaddr *to, int to_len, uint16_t number, const uint8_t *target, uint64_t seq,
                      const uint8_t *blob, int blob_len, const uint8_t *token, int token_len, int confirm);
int reply_ack(const struct sockaddr *to, int to_len, const uint8_t *tid, int tid_len);
int reply_error(const struct sockaddr *to, int to_len, const uint8_t *tid, int tid_len, const char *text);
/* find_node, get_peers and get_mutable replies: peers, token and item only where given. */
int reply_nodes(const struct sockaddr *to, int to_len, const uint8_t *tid, int tid_len, const uint8_t *target,
                int want, const announce_entry *peers, const uint8_t *token, const mutable_item *item);

/* messages: tokens, rate limit, handling */
void token_make(const uint8_t *secret, const struct sockaddr *sa, int len, uint8_t *out);
int token_check(const uint8_t *token, int token_len, const struct sockaddr *sa, int len);
int tokens_start(void);
void tokens_rotate(void);
int rate_limit_take(void);
/* Notes a query that went out; a reply counts only when it answers one (and then only once). */
void query_sent(const uint8_t *tid, const struct sockaddr *to, int to_len);
void queries_out_clear(void);
void message_handle(const dht_message *m, const struct sockaddr *from, int from_len, dht_event_fn fn, void *closure);

/* peer store */
announce_entry *peer_store_find(const uint8_t *info_hash);
void peer_store_add(const uint8_t *info_hash, const uint8_t *ip, int ip_len, uint16_t port);
void peer_store_expire(void);
void peer_store_clear(void);

/* searches */
search_record *search_find(uint16_t number, int family);
search_record *search_find_target(const uint8_t *target, int family, int kind); /* kind -1: any */
search_record *search_new_slot(void);
void search_begin(search_record *sr, const uint8_t *target, int family, int kind, int port);
search_candidate *search_add_candidate(const uint8_t *id, const struct sockaddr *sa, int len, search_record *sr,
                                       int replied, const uint8_t *token, int token_len);
search_candidate *search_candidate_of(search_record *sr, const uint8_t *id);
void search_remove_candidate_everywhere(const uint8_t *id);
int search_restart(search_record *sr, int port); /* 0 when it was running, 1 when it had finished */
void search_gather_candidates(search_record *sr);
/* Candidates, one step and the search timer: the end of every search start. */
void search_launch(search_record *sr, dht_event_fn fn, void *closure);
int search_is_live(const search_candidate *c);
/* The candidate to query (c, or the farthest waiting one when c is NULL), or NULL when it must wait. */
search_candidate *search_pick(search_record *sr, search_candidate *c);
void search_candidate_queried(search_record *sr, search_candidate *c);
int search_query_peers(search_record *sr, search_candidate *c);
/* 1 while the closest live candidates have not all replied; queries them when the step is due. */
int search_asking(search_record *sr);
/* Sends the announce or put to the closest live candidates still to acknowledge; 1 when it sent. */
int search_deliver(search_record *sr, void (*send)(search_record *sr, search_candidate *c));
void search_finish(search_record *sr, int event, const void *data, size_t length, dht_event_fn fn, void *closure);
void search_advance(search_record *sr, dht_event_fn fn, void *closure);
void search_step(search_record *sr, dht_event_fn fn, void *closure);
void search_offer(const uint8_t *id, const struct sockaddr *sa, int len);
void searches_run(dht_event_fn fn, void *closure);
void searches_expire(dht_event_fn fn, void *closure);
void searches_clear(void);

/* mutable items */
mutable_item *item_find(const uint8_t *target);
int search_query_item(search_record *sr, search_candidate *c);
void mutable_search_advance(search_record *sr, dht_event_fn fn, void *closure);
void items_expire(void);
void items_clear(void);
