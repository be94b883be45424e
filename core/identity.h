/* The identity store: every identity the core knows (its own and its contacts') in one table
 * hashed by uid, with its signers, contacts and hosts; mirrored into "vorn_identity_db.cbor". */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <uthash.h>

#include "core/core.h"

#define IDENTITY_DB_FILE "vorn_identity_db.cbor"
#define IDENTITY_DB_MAX_SIZE 262144
#define IDENTITY_MAX_SIGNERS 16
#define IDENTITY_NAME_SIZE 48
#define IDENTITY_HOST_TRANSPORTS 4
#define IDENTITY_TRANSPORT_SIZE 64
#define IDENTITY_ROLE_SIZE 16
/* The counts are 16 and 8 bits wide; lists never grow past what they can count. */
#define IDENTITY_MAX_CONTACTS 65535
#define IDENTITY_MAX_HOSTS 255
#define IDENTITY_OWN_HOSTS_MAX 16

typedef struct identity_signer {
  uint8_t pubkey[VORN_ID_LEN];
  uint8_t privkey[64]; /* seed followed by the public key; all zero when absent */
  uint8_t has_privkey;
  char name[IDENTITY_NAME_SIZE];
} identity_signer;

typedef struct identity_host {
  uint8_t host_id[VORN_ID_LEN];
  char name[IDENTITY_NAME_SIZE];
  char transports[IDENTITY_HOST_TRANSPORTS][IDENTITY_TRANSPORT_SIZE];
  uint8_t transport_count;
  char role[IDENTITY_ROLE_SIZE];
  uint32_t last_seen;
  uint8_t is_public; /* this core's own host */
  struct identity_host *next;
} identity_host;

typedef struct vorn_identity {
  uint8_t uid[VORN_ID_LEN];
  char name[IDENTITY_NAME_SIZE];
  identity_signer signers[IDENTITY_MAX_SIGNERS];
  int32_t num_signers;
  uint8_t (*contacts)[VORN_ID_LEN]; /* owned */
  uint16_t contact_count;
  identity_host *hosts; /* owned; newest first */
  uint8_t host_count;
  uint8_t has_privkey;
  uint8_t *genesis; /* owned */
  uint64_t genesis_length;
  uint8_t head_hash[VORN_ID_LEN];
  uint8_t has_head_hash;
  uint8_t join; /* memory only */
  UT_hash_handle hh;
} vorn_identity;

vorn_identity *identity_find(vorn_core *core, const uint8_t *uid);
int identity_exists(vorn_core *core, const uint8_t *uid);
int identity_count(vorn_core *core);
int local_identity_count(vorn_core *core);
int local_identity_uids(vorn_core *core, uint8_t (*out)[VORN_ID_LEN], int max);
/* Deep copy into out (zeroed first); release it with identity_free_contents. */
int identity_get(vorn_core *core, const uint8_t *uid, vorn_identity *out);
void identity_free_contents(vorn_identity *record);
/* Inserts, or replaces in place the record of the same uid. The record's contacts, hosts and
 * genesis move into the table (the caller's pointers are cleared). The stored record, or none. */
vorn_identity *identity_put(vorn_core *core, vorn_identity *record);
int identity_save(vorn_core *core, vorn_identity *record);
int identity_delete(vorn_core *core, const uint8_t *uid);
/* Unlinks and releases a stored record without saving (undoing an insert whose save failed). */
void identity_discard(vorn_core *core, vorn_identity *record);
void identity_table_clear(vorn_core *core);
/* Iteration in table order: the first record, then each one's successor. */
vorn_identity *identity_first(vorn_core *core);
vorn_identity *identity_next(vorn_identity *record);

int identity_db_init(vorn_core *core);
int identity_db_load(vorn_core *core);
int identity_db_save(vorn_core *core);

void sha256_32(const uint8_t *in, uint8_t *out);

identity_signer *identity_local_signer(vorn_core *core, const uint8_t *uid);
identity_signer *identity_find_signer(vorn_core *core, const uint8_t *uid, const uint8_t *signer_id);
int identity_add_signer(vorn_core *core, const uint8_t *uid, const identity_signer *signer);
int identity_delete_signer(vorn_core *core, const uint8_t *uid, const uint8_t *pubkey);

int contact_add(vorn_core *core, const uint8_t *luid, const uint8_t *ruid);
int contact_exists(vorn_core *core, const uint8_t *luid, const uint8_t *ruid);

identity_host *identity_hosts(vorn_core *core, const uint8_t *uid);
identity_host *identity_find_host(vorn_core *core, const uint8_t *uid, const uint8_t *host_id);
int identity_add_host(vorn_core *core, const uint8_t *uid, const identity_host *host);
int identity_host_add_transport(vorn_core *core, const uint8_t *uid, const uint8_t *host_id, const char *transport);
void identity_add_own_host(vorn_core *core);

/* Copies at most size-1 bytes of text and terminates (the core's rule for its fixed fields); a
 * longer text is cut on a UTF-8 character boundary. */
void identity_copy_text(char *out, size_t size, const char *text);
