/* SHA-256, AES-128-GCM and the 3072-bit Diffie-Hellman over OpenSSL's libcrypto. Algorithms are
 * fetched once, so each call pays only for its own work; the CPU's AES, carry-less multiply and SHA
 * instructions are used where present. */
#include "core/crypto.h"

#include <string.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "core/core.h"
#include "core/hooks.h"

namespace {

/* Fetched on first use and kept for the process (reachable, never freed). */
EVP_MD *sha256_md() {
  static EVP_MD *md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

EVP_CIPHER *gcm_cipher() {
  static EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  return cipher;
}

/* The group's prime from OpenSSL's named group, with what every exponentiation reuses. */
struct dh_group {
  BIGNUM *p = nullptr;
  BIGNUM *g = nullptr;
  BIGNUM *p_minus_1 = nullptr;
  BN_MONT_CTX *mont = nullptr;
  bool ready = false;
};

const dh_group &group() {
  static const dh_group g = [] {
    dh_group out;
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
    EVP_PKEY *params = nullptr;
    OSSL_PARAM named[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, (char *)"modp_3072", 0),
                          OSSL_PARAM_construct_end()};
    BN_CTX *bn = BN_CTX_new();
    bool ok = ctx && bn && EVP_PKEY_fromdata_init(ctx) == 1 &&
              EVP_PKEY_fromdata(ctx, &params, EVP_PKEY_KEY_PARAMETERS, named) == 1 &&
              EVP_PKEY_get_bn_param(params, OSSL_PKEY_PARAM_FFC_P, &out.p) == 1 &&
              EVP_PKEY_get_bn_param(params, OSSL_PKEY_PARAM_FFC_G, &out.g) == 1 && BN_num_bytes(out.p) == VORN_DH_LEN;
    if (ok) {
      out.p_minus_1 = BN_dup(out.p);
      out.mont = BN_MONT_CTX_new();
      ok = out.p_minus_1 && out.mont && BN_sub_word(out.p_minus_1, 1) == 1 && BN_MONT_CTX_set(out.mont, out.p, bn) == 1;
    }
    out.ready = ok;
    BN_CTX_free(bn);
    EVP_PKEY_free(params);
    EVP_PKEY_CTX_free(ctx);
    return out;
  }();
  return g;
}

/* base^x mod p in constant time over the secret exponent, written as 384 big-endian bytes. */
int power(const BIGNUM *base, const vorn_dh_key *key, uint8_t *out) {
  const dh_group &g = group();
  if (!g.ready) return VORN_CRYPTO_FAILED;
  BN_CTX *bn = BN_CTX_new();
  BIGNUM *x = BN_secure_new();
  BIGNUM *r = BN_new();
  int rc = VORN_CRYPTO_FAILED;
  if (bn && x && r && BN_bin2bn(key->x, sizeof key->x, x)) {
    BN_set_flags(x, BN_FLG_CONSTTIME);
    if (BN_mod_exp_mont_consttime(r, base, x, g.p, bn, g.mont) == 1 && BN_bn2binpad(r, out, VORN_DH_LEN) == VORN_DH_LEN)
      rc = VORN_CRYPTO_OK;
  }
  BN_clear_free(r);
  BN_clear_free(x);
  BN_CTX_free(bn);
  return rc;
}

EVP_CIPHER_CTX *gcm_start(const uint8_t *key, const uint8_t *iv, int encrypt) {
  EVP_CIPHER *cipher = gcm_cipher();
  EVP_CIPHER_CTX *ctx = cipher ? EVP_CIPHER_CTX_new() : nullptr;
  if (ctx && EVP_CipherInit_ex2(ctx, cipher, key, iv, encrypt, nullptr) == 1) return ctx;
  EVP_CIPHER_CTX_free(ctx);
  return nullptr;
}

/* EVP takes int lengths; frames are far smaller, but a caller's size_t is fed in steps anyway. */
bool update(EVP_CIPHER_CTX *ctx, uint8_t *out, const uint8_t *in, size_t length) {
  while (length > 0) {
    int step = length > (1u << 30) ? 1 << 30 : (int)length;
    int n = 0;
    if (EVP_CipherUpdate(ctx, out, &n, in, step) != 1 || n != step) return false;
    out += step;
    in += step;
    length -= (size_t)step;
  }
  return true;
}

}  // namespace

void vorn_sha256(const void *data, size_t length, uint8_t *out) { vorn_sha256_parts(data, length, nullptr, 0, nullptr, 0, out); }

void vorn_sha256_parts(const void *a, size_t a_length, const void *b, size_t b_length, const void *c,
                       size_t c_length, uint8_t *out) {
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  unsigned int n = 0;
  bool ok = ctx && EVP_DigestInit_ex2(ctx, sha256_md(), nullptr) == 1 &&
            (a_length == 0 || EVP_DigestUpdate(ctx, a, a_length) == 1) &&
            (b_length == 0 || EVP_DigestUpdate(ctx, b, b_length) == 1) &&
            (c_length == 0 || EVP_DigestUpdate(ctx, c, c_length) == 1) && EVP_DigestFinal_ex(ctx, out, &n) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok || n != VORN_SHA256_LEN) {
    /* Only a process out of memory gets here; an id or hash that silently differs would be worse. */
    core_log_line("SHA-256 failed, stopping");
    core_fatal(1);
  }
}

int vorn_gcm_seal(const uint8_t *key, const uint8_t *iv, const uint8_t *plaintext, size_t length, uint8_t *out,
                  uint8_t *tag) {
  EVP_CIPHER_CTX *ctx = gcm_start(key, iv, 1);
  int n = 0;
  bool ok = ctx && update(ctx, out, plaintext, length) && EVP_CipherFinal_ex(ctx, out + length, &n) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, VORN_GCM_TAG_LEN, tag) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok ? VORN_CRYPTO_OK : VORN_CRYPTO_FAILED;
}

/* The opening keeps the key and nonce, so a refused message can still be given its expected tag. */
struct vorn_gcm_opening {
  EVP_CIPHER_CTX *ctx;
  uint8_t key[VORN_GCM_KEY_LEN];
  uint8_t iv[VORN_GCM_IV_LEN];
};

vorn_gcm_opening *vorn_gcm_opening_begin(const uint8_t *key, const uint8_t *iv) {
  EVP_CIPHER_CTX *ctx = gcm_start(key, iv, 0);
  if (!ctx) return nullptr;
  vorn_gcm_opening *o = (vorn_gcm_opening *)core_malloc(sizeof *o);
  if (!o) {
    EVP_CIPHER_CTX_free(ctx);
    return nullptr;
  }
  o->ctx = ctx;
  memcpy(o->key, key, sizeof o->key);
  memcpy(o->iv, iv, sizeof o->iv);
  return o;
}

int vorn_gcm_opening_update(vorn_gcm_opening *o, const uint8_t *in, size_t length, uint8_t *out) {
  return update(o->ctx, out, in, length) ? VORN_CRYPTO_OK : VORN_CRYPTO_FAILED;
}

void vorn_gcm_opening_free(vorn_gcm_opening *o) {
  if (!o) return;
  EVP_CIPHER_CTX_free(o->ctx);
  OPENSSL_cleanse(o, sizeof *o);
  core_free(o);
}

/* The tag of plaintext sealed under key and iv; the ciphertext itself is thrown away. */
static bool tag_of(const uint8_t *key, const uint8_t *iv, const vorn_crypto_pieces *plaintext, uint8_t *tag) {
  EVP_CIPHER_CTX *ctx = gcm_start(key, iv, 1);
  uint8_t scratch[4096];
  bool ok = ctx != nullptr;
  const uint8_t *parts[2] = {plaintext->first, plaintext->second};
  size_t lengths[2] = {plaintext->first_length, plaintext->second_length};
  for (int p = 0; p < 2 && ok; p++)
    for (size_t done = 0; done < lengths[p] && ok; done += sizeof scratch) {
      size_t n = lengths[p] - done < sizeof scratch ? lengths[p] - done : sizeof scratch;
      ok = update(ctx, scratch, parts[p] + done, n);
    }
  int n = 0;
  ok = ok && EVP_CipherFinal_ex(ctx, scratch, &n) == 1 &&
       EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, VORN_GCM_TAG_LEN, tag) == 1;
  EVP_CIPHER_CTX_free(ctx);
  OPENSSL_cleanse(scratch, sizeof scratch);
  return ok;
}

int vorn_gcm_opening_end(vorn_gcm_opening *o, const uint8_t *tag, const vorn_crypto_pieces *plaintext,
                         uint8_t *expected) {
  uint8_t given[VORN_GCM_TAG_LEN], rest[16];
  memcpy(given, tag, sizeof given);
  int n = 0;
  if (EVP_CIPHER_CTX_ctrl(o->ctx, EVP_CTRL_AEAD_SET_TAG, VORN_GCM_TAG_LEN, given) != 1) {
    vorn_gcm_opening_free(o);
    return VORN_CRYPTO_FAILED;
  }
  bool authentic = EVP_CipherFinal_ex(o->ctx, rest, &n) == 1;
  /* GCM cannot report the tag it computed while decrypting; sealing the decrypted bytes again gives
   * the same ciphertext and so that tag. Only a refused message pays for it. */
  if (!authentic && expected && !tag_of(o->key, o->iv, plaintext, expected)) memset(expected, 0, VORN_GCM_TAG_LEN);
  vorn_gcm_opening_free(o);
  return authentic ? VORN_CRYPTO_OK : VORN_CRYPTO_TAG_MISMATCH;
}

int vorn_gcm_open(const uint8_t *key, const uint8_t *iv, const vorn_crypto_pieces *ciphertext, const uint8_t *tag,
                  uint8_t *out, uint8_t *expected) {
  vorn_gcm_opening *o = vorn_gcm_opening_begin(key, iv);
  if (!o) return VORN_CRYPTO_FAILED;
  size_t length = ciphertext->first_length + ciphertext->second_length;
  if (vorn_gcm_opening_update(o, ciphertext->first, ciphertext->first_length, out) != VORN_CRYPTO_OK ||
      vorn_gcm_opening_update(o, ciphertext->second, ciphertext->second_length, out + ciphertext->first_length) !=
          VORN_CRYPTO_OK) {
    vorn_gcm_opening_free(o);
    return VORN_CRYPTO_FAILED;
  }
  vorn_crypto_pieces plaintext = {out, length, nullptr, 0};
  int rc = vorn_gcm_opening_end(o, tag, &plaintext, expected);
  if (rc != VORN_CRYPTO_OK) OPENSSL_cleanse(out, length);
  return rc;
}

int vorn_dh_generate(vorn_dh_key *key, uint8_t *public_value) {
  /* An all-zero draw would give the public value 1; the OS generator never repeats one in practice. */
  for (int attempt = 0; attempt < 8; attempt++) {
    core_random_bytes(nullptr, key->x, sizeof key->x);
    key->x[0] &= (uint8_t)(0xff >> (VORN_DH_PRIVATE_LEN * 8 - VORN_DH_PRIVATE_BITS));
    uint8_t any = 0;
    for (uint8_t b : key->x) any |= b;
    if (any) return power(group().g, key, public_value);
  }
  return VORN_CRYPTO_FAILED;
}

int vorn_dh_agree(const vorn_dh_key *key, const uint8_t *peer_public, size_t peer_length, uint8_t *secret) {
  const dh_group &g = group();
  if (!g.ready) return VORN_CRYPTO_FAILED;
  if (peer_length == 0 || peer_length > VORN_DH_LEN) return VORN_CRYPTO_BAD_PUBLIC;
  BIGNUM *y = BN_bin2bn(peer_public, (int)peer_length, nullptr);
  if (!y) return VORN_CRYPTO_FAILED;
  /* 1 and p-1 (and anything outside the group) would pin the secret to a value anyone knows. */
  bool in_range = BN_cmp(y, BN_value_one()) > 0 && BN_cmp(y, g.p_minus_1) < 0;
  int rc = in_range ? power(y, key, secret) : VORN_CRYPTO_BAD_PUBLIC;
  BN_free(y);
  return rc;
}

void vorn_dh_clear(vorn_dh_key *key) { OPENSSL_cleanse(key->x, sizeof key->x); }
