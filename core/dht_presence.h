/* Presence records in the DHT: building, signing and putting the record of each local identity,
 * and looking up, checking and decoding a contact's record. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/core.h"
#include "core/identity.h"

#define PRESENCE_VERSION 3
#define PRESENCE_FLAGS 3
#define PRESENCE_MAX_HOSTS 8
#define PRESENCE_CBOR_MAX 800
#define PRESENCE_SIGNATURE_LEN 64
#define PRESENCE_BLOB_MAX (PRESENCE_CBOR_MAX + PRESENCE_SIGNATURE_LEN)
#define PRESENCE_RELAY_HOST_SIZE 64
/* A "t" element longer than this is not read as a relay. */
#define PRESENCE_TRANSPORT_READ_MAX 127

typedef struct presence_host {
  uint8_t hid[VORN_ID_LEN];
  char relay_host[PRESENCE_RELAY_HOST_SIZE]; /* empty: no relay */
  uint16_t relay_port;
} presence_host;

typedef struct parsed_presence {
  uint8_t uid[VORN_ID_LEN];
  presence_host hosts[PRESENCE_MAX_HOSTS];
  int32_t host_count;
  uint64_t ts;
  uint8_t f;
} parsed_presence;

/* Called at most once per lookup, with the checked record or with none. */
typedef void (*presence_result_fn)(vorn_core *core, const uint8_t *uid, const parsed_presence *record, void *user);

typedef struct presence_lookup {
  vorn_core *core;
  uint8_t uid[VORN_ID_LEN];
  presence_result_fn fn;
  void *user;
  uint8_t answered;
} presence_lookup;

/* SHA-256(uid || "presence"): where an identity's record lives. */
void presence_target(const uint8_t *uid, uint8_t *target);
/* The signed blob of uid's public hosts at ts into out (at least PRESENCE_BLOB_MAX bytes): its
 * length, 0 when uid has no public host, -1 when it cannot be encoded or signed. */
int presence_record_build(vorn_core *core, const uint8_t *uid, const identity_signer *signer, uint64_t ts,
                          uint8_t *out, size_t size);
/* Checks a found blob against uid's signers and decodes it: 0, or -1 when it must be ignored. */
int presence_record_parse(vorn_core *core, const uint8_t *uid, const uint8_t *blob, size_t length,
                          parsed_presence *out);

/* 0 when the record was put, 1 when uid has no public host (nothing is put), -1 on failure. */
int dht_presence_publish(vorn_core *core, const uint8_t *uid, const identity_signer *signer);
/* The number of identities whose record was put, or -1 when the DHT is not ready. */
int dht_presence_publish_all(vorn_core *core);
/* 0 when the lookup ran; fn hears only what the local store and the search's start give. */
int dht_presence_lookup(vorn_core *core, const uint8_t *uid, presence_result_fn fn, void *user);
