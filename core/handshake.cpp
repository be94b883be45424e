/* The signed Diffie-Hellman handshake between cores and this host's id.
 * Only the host id exists so far; the handshake itself is not built yet. */
#include "core/handshake.h"

#include <sodium.h>
#include <stdlib.h>
#include <string.h>

#include "core/hooks.h"
#include "core/host_config.h"

void core_get_host_id(vorn_core *core, uint8_t *out) {
  static const uint8_t zero[VORN_ID_LEN] = {0};
  if (memcmp(core->host_id, zero, VORN_ID_LEN) == 0) {
    /* The seed is drawn and dropped: the host id is only a name, never a signing key. */
    uint8_t random[32], seed[crypto_sign_SEEDBYTES], sk[crypto_sign_SECRETKEYBYTES];
    if (sodium_init() < 0) abort();
    core_random_bytes(nullptr, random, sizeof random);
    crypto_hash_sha256(seed, random, sizeof random);
    crypto_sign_seed_keypair(core->host_id, sk, seed);
    sodium_memzero(random, sizeof random);
    sodium_memzero(seed, sizeof seed);
    sodium_memzero(sk, sizeof sk);
    config_save(core);
  }
  memcpy(out, core->host_id, VORN_ID_LEN);
}
