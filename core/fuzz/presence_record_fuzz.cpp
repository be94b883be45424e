/* Fuzz target for presence records found in the DHT: any blob read as a contact's record, once as
 * it came and once signed again by the contact's key, so the checks past the signature run too. */
#include <sodium.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "core/dht/dht.h"
#include "core/dht_presence.h"
#include "core/hooks.h"
#include "core/identity.h"
#include "core/identity_cert.h"

namespace {

vorn_core the_core;
const uint8_t kUid[VORN_ID_LEN] = {0x55, 0x55, 0x55, 0x55};
signer_key contact_key;

int quiet(const char *, va_list) { return 0; }

/* A contact stored with one key made from a fixed seed, so seeds can carry its signer id. */
void setup() {
  static bool done = false;
  if (done) return;
  done = true;
  vorn_hooks_install_defaults();
  vorn_set_log_hook(quiet);
  if (sodium_init() < 0) return;
  uint8_t seed[32];
  memset(seed, 0x42, sizeof seed);
  crypto_sign_seed_keypair(contact_key.pubkey, contact_key.privkey, seed);
  contact_key.has_privkey = 1;
  sha256_32(contact_key.pubkey, contact_key.signer_id);
  vorn_identity contact;
  memset(&contact, 0, sizeof contact);
  memcpy(contact.uid, kUid, VORN_ID_LEN);
  memcpy(contact.name, "dora", 5);
  memcpy(contact.signers[0].pubkey, contact_key.pubkey, VORN_ID_LEN);
  contact.num_signers = 1;
  identity_put(&the_core, &contact);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  setup();
  if (size > DHT_BLOB_MAX) return 0;
  parsed_presence record;
  memset(&record, 0, sizeof record);
  presence_record_parse(&the_core, kUid, data, size, &record);
  if (size <= PRESENCE_SIGNATURE_LEN) return 0;
  /* The same record with a good signature over the ts it carries. */
  static uint8_t blob[DHT_BLOB_MAX], covered[16 + DHT_BLOB_MAX];
  size_t cbor_length = size - PRESENCE_SIGNATURE_LEN;
  memcpy(blob, data, cbor_length);
  memcpy(covered, "presence", 8);
  for (int i = 0; i < 8; i++) covered[8 + i] = (uint8_t)(record.ts >> (56 - 8 * i));
  memcpy(covered + 16, blob, cbor_length);
  if (identity_sign_data(&contact_key, covered, 16 + cbor_length, nullptr, 0, blob + cbor_length) != 0) return 0;
  presence_record_parse(&the_core, kUid, blob, size, &record);
  return 0;
}
