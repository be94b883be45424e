/* Local discovery: announcements over UDP broadcast, the table of the 64 hosts heard on the local
 * network, the automatic connects they trigger, and the admin "nearby." operations. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/core.h"
#include "core/rpc.h"
#include "core/share.h"

#define NEARBY_SLOTS 64
#define NEARBY_NAME_SIZE 48
#define NEARBY_PRODUCT_MAX 255
#define NEARBY_TRANSPORT_MAX 63
#define NEARBY_META_MAX 512
#define NEARBY_EXPIRY_TICKS 30         /* a heard host silent longer than this is dropped */
#define NEARBY_ANNOUNCE_INTERVAL 5     /* seconds between announcements */
#define NEARBY_ANNOUNCE_MAX_LOCALS 10  /* with more local identities the periodic announcements stop */
#define NEARBY_ANNOUNCEMENT_SIZE 332   /* "V." and the CBOR map */
#define NEARBY_DIALS_MAX 4             /* dials to heard addresses under way at once: a datagram proves nothing */

enum nearby_kind : uint32_t {
  NEARBY_KIND_LOCAL = 1,           /* heard on the local network ("local") */
  NEARBY_KIND_CONTACT_REQUEST = 3, /* recorded from an accepted contact request ("contactReq") */
};

typedef struct nearby_entry {
  uint8_t in_use;
  nearby_kind kind;
  uint8_t uid[VORN_ID_LEN];
  uint8_t host_id[VORN_ID_LEN];
  uint8_t service_id[VORN_ID_LEN]; /* contact requests only */
  uint8_t signer_id[VORN_ID_LEN];
  uint8_t pubkey[VORN_ID_LEN];
  char name[NEARBY_NAME_SIZE];
  uint8_t claim;
  uint32_t last_seen; /* tick of the last announcement heard */
  uint32_t heard;     /* order of the last announcement heard among all, for making room */
  uint32_t seen;      /* announcements heard since it was stored: a host heard on and on stays */
  vorn_origin source; /* the address the announcements came from (none for a contact request) */
  uint8_t ip[4];
  uint16_t port; /* 0: the host announced no address this core can dial */
  uint8_t *meta; /* owned */
  size_t meta_length;
  char *product; /* owned; none when the announcement named none */
} nearby_entry;

/* Allocates the table and starts the periodic announcements; called once at start. */
void nearby_init(vorn_core *core);
/* One datagram read from the discovery socket; address is the sender's IPv4 in network order. A
 * full table makes room from the sender holding most entries (as vorn_share_victim counts), so
 * that one address announcing ever new hosts pushes out only its own. */
void nearby_receive(vorn_core *core, const uint8_t *address, const uint8_t *data, int len);

/* Broadcasts the announcement of one local identity (nothing when the core was told to keep silent,
 * or the identity has no signer with a private key here). */
void nearby_announce_identity(vorn_core *core, const uint8_t *uid);
/* Every local identity, unless there are more than NEARBY_ANNOUNCE_MAX_LOCALS of them. */
void nearby_announce_all(vorn_core *core);

/* Copies the entry into the first free slot; the table takes over its meta and product, and frees
 * them when the table is full. 0, or -1 (logged) when it was dropped. */
int nearby_table_insert(vorn_core *core, const nearby_entry *entry);
void nearby_table_clear(vorn_core *core);
/* The first used slot with that uid (and host id); none when there is no such slot. */
const nearby_entry *nearby_find_by_uid(vorn_core *core, const uint8_t *uid);
const nearby_entry *nearby_find(vorn_core *core, const uint8_t *uid, const uint8_t *host_id);
/* The table's NEARBY_SLOTS slots; none before nearby_init. */
const nearby_entry *nearby_table(vorn_core *core);

int nearby_list_op(rpc_server_request *req, const uint8_t *args, size_t args_length);
int nearby_clear_op(rpc_server_request *req, const uint8_t *args, size_t args_length);
int nearby_announce_op(rpc_server_request *req, const uint8_t *args, size_t args_length);
int nearby_contact_request_op(rpc_server_request *req, const uint8_t *args, size_t args_length);
