/* SHA-256, AES-128-GCM and the 3072-bit Diffie-Hellman of peer links, on OpenSSL's libcrypto.
 * The one file of the core that sees OpenSSL: ids, session hashes, DHT targets and tokens, frames and the
 * key exchange use these. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#define VORN_SHA256_LEN 32
#define VORN_GCM_KEY_LEN 16
#define VORN_GCM_IV_LEN 12
#define VORN_GCM_TAG_LEN 16
/* Public values and the shared secret of the RFC 3526 3072-bit group, big-endian. */
#define VORN_DH_LEN 384
/* 275 bits: the private length OpenSSL gives the named group "modp_3072", RFC 7919's size for its
 * 128-bit strength. A peer never sees it: public values stay 384 bytes. */
#define VORN_DH_PRIVATE_BITS 275
#define VORN_DH_PRIVATE_LEN ((VORN_DH_PRIVATE_BITS + 7) / 8)

/* The results of the calls below that can fail. */
enum vorn_crypto_result {
  VORN_CRYPTO_OK = 0,
  VORN_CRYPTO_FAILED = -1,     /* the library could not do it (memory, a broken random source) */
  VORN_CRYPTO_TAG_MISMATCH = -2, /* the message was altered or sealed under another key or nonce */
  VORN_CRYPTO_BAD_PUBLIC = -3, /* the peer's public value is empty, too long or outside 2 .. p-2 */
};

void vorn_sha256(const void *data, size_t length, uint8_t *out);
/* SHA-256 of a, b and c one after the other, as one message (a label and a secret; the DHT's
 * target, salt and value); a part of length 0 is left out. */
void vorn_sha256_parts(const void *a, size_t a_length, const void *b, size_t b_length, const void *c,
                       size_t c_length, uint8_t *out);

/* One AES-128-GCM message without additional data: the ciphertext is as long as the plaintext
 * and the 16-byte tag travels after it. out may be the input itself (in place). */
int vorn_gcm_seal(const uint8_t *key, const uint8_t *iv, const uint8_t *plaintext, size_t length, uint8_t *out,
                  uint8_t *tag);

/* Ciphertext in at most two pieces (a message that wraps around the end of a ring), opened into one
 * contiguous out, which may be the first piece itself. */
typedef struct vorn_crypto_pieces {
  const uint8_t *first;
  size_t first_length;
  const uint8_t *second; /* may be NULL when second_length is 0 */
  size_t second_length;
} vorn_crypto_pieces;

/* VORN_CRYPTO_OK with the plaintext in out; VORN_CRYPTO_TAG_MISMATCH with out zeroed and, when
 * expected is given, the tag the message should have carried written there; VORN_CRYPTO_FAILED. */
int vorn_gcm_open(const uint8_t *key, const uint8_t *iv, const vorn_crypto_pieces *ciphertext, const uint8_t *tag,
                  uint8_t *out, uint8_t *expected);

/* The same, step by step, for a message decrypted as its ciphertext arrives (while it is still in
 * the cache). Nothing decrypted may be trusted before vorn_gcm_opening_end says VORN_CRYPTO_OK. */
typedef struct vorn_gcm_opening vorn_gcm_opening;
/* NULL when the library cannot start one. */
vorn_gcm_opening *vorn_gcm_opening_begin(const uint8_t *key, const uint8_t *iv);
/* Decrypts the next length bytes of ciphertext into out, which may be in itself. */
int vorn_gcm_opening_update(vorn_gcm_opening *opening, const uint8_t *in, size_t length, uint8_t *out);
/* Checks the tag and frees the opening. On VORN_CRYPTO_TAG_MISMATCH, expected (when given) gets the tag
 * the message should have carried, computed from the decrypted bytes (left as they are). */
int vorn_gcm_opening_end(vorn_gcm_opening *opening, const uint8_t *tag, const vorn_crypto_pieces *plaintext,
                         uint8_t *expected);
/* Frees an opening that is abandoned before its end. */
void vorn_gcm_opening_free(vorn_gcm_opening *opening);

/* One side's private exponent for one key exchange; vorn_dh_clear wipes it. */
typedef struct vorn_dh_key {
  uint8_t x[VORN_DH_PRIVATE_LEN];
} vorn_dh_key;

/* Draws a private exponent from core_random_bytes and writes 2^x mod p as 384 bytes. */
int vorn_dh_generate(vorn_dh_key *key, uint8_t *public_value);
/* peer^x mod p, left-padded with zero bytes to 384, so both sides hash and key from the same bytes. */
int vorn_dh_agree(const vorn_dh_key *key, const uint8_t *peer_public, size_t peer_length, uint8_t *secret);
void vorn_dh_clear(vorn_dh_key *key);
