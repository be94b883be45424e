/* Signer keys (Ed25519 through libsodium), the signing digest, the identity document and cert,
 * and "identity.create", which answers only once the new identity is safely on disk. */
#include "core/identity_cert.h"

#include <sodium.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "core/cbor.h"
#include "core/crypto.h"
#include "core/genesis_cbor.h"
#include "core/hooks.h"
#include "core/nearby.h"
#include "core/relay.h"
#include "core/ops.h"
#include "core/rpc.h"
#include "core/services.h"

// 4352 is IDENTITY_GENESIS_MAX (4096) plus 256 bytes for the ids, signature, claim and keys that
// surround the genesis in the reply.
#define CREATE_REPLY_BUFFER 4352

// sodium_init gives 0 on the first call, 1 when the library is already running and -1 on failure,
// so each function here can call this before it uses a key.
static int crypto_ready(void) { return sodium_init() >= 0 ? 0 : -1; }

// The signer id is the SHA-256 of the public key, so it can be recomputed from the key at any
// time. On failure out is all zero and has_privkey stays 0. On success it holds a private key,
// which the caller has to wipe after use.
int identity_create_local(signer_key *out, const char *name) {
  memset(out, 0, sizeof *out);
  if (crypto_ready() != 0) return -1;
  uint8_t seed[crypto_sign_SEEDBYTES];
  core_random_bytes(nullptr, seed, sizeof seed);
  crypto_sign_seed_keypair(out->pubkey, out->privkey, seed);
  // The seed alone is enough to rebuild the private key. sodium_memzero is used because a plain
  // memset of a dying local may be optimised away.
  sodium_memzero(seed, sizeof seed);
  vorn_sha256(out->pubkey, sizeof out->pubkey, out->signer_id);
  out->has_privkey = 1;
  identity_copy_text(out->name, sizeof out->name, name);
  return 0;
}

// A stored signer has no signer id, so it is derived again here. The private key is copied only
// when the flag is set and stays zero otherwise; identity_sign_data relies on that flag and not on
// the key bytes.
void signer_key_from_signer(const identity_signer *signer, signer_key *out) {
  memset(out, 0, sizeof *out);
  memcpy(out->pubkey, signer->pubkey, sizeof out->pubkey);
  vorn_sha256(out->pubkey, sizeof out->pubkey, out->signer_id);
  out->has_privkey = signer->has_privkey;
  if (signer->has_privkey) memcpy(out->privkey, signer->privkey, sizeof out->privkey);
  identity_copy_text(out->name, sizeof out->name, signer->name);
}

// Both inputs are hashed on their own, so the result has 32 bytes whatever their lengths. A first
// byte of 0x5a from the data and 0x0f from the claim gives 0x55. Signing and verifying both come
// through here, so a change to this rule makes every earlier signature fail.
void identity_signing_digest(const uint8_t *data, size_t length, const uint8_t *claim, size_t claim_length,
                             uint8_t *out) {
  vorn_sha256(data, length, out);
  if (claim && claim_length > 0) {
    uint8_t c[VORN_SHA256_LEN];
    vorn_sha256(claim, claim_length, c);
    for (size_t i = 0; i < sizeof c; i++) out[i] ^= c[i];
  }
}

// What is signed is the 32-byte digest, not the data, so a verifier has to rebuild the digest from
// the same data and the same claim. signature must have room for 64 bytes; its length is not
// reported because an Ed25519 signature has a fixed size.
int identity_sign_data(const signer_key *key, const uint8_t *data, size_t length, const uint8_t *claim,
                       size_t claim_length, uint8_t *signature) {
  if (!key || !key->has_privkey || !data || length == 0 || crypto_ready() != 0) return -1;
  uint8_t digest[32];
  identity_signing_digest(data, length, claim, claim_length, digest);
  return crypto_sign_detached(signature, nullptr, digest, sizeof digest, key->privkey) == 0 ? 0 : -1;
}

// The result has three values, and -1 counts as true in a plain condition: callers have to compare
// it with 1.
int identity_verify_signature(const signer_key *key, const uint8_t *data, size_t length, const uint8_t *claim,
                              size_t claim_length, const uint8_t *signature) {
  if (!key || !data || length == 0 || !signature || crypto_ready() != 0) return -1;
  uint8_t digest[32];
  identity_signing_digest(data, length, claim, claim_length, digest);
  return crypto_sign_verify_detached(signature, digest, sizeof digest, key->pubkey) == 0 ? 1 : 0;
}

/* ---- the identity document and the cert ---- */

void identity_write_host_details(cbor_writer *w, const identity_host *h) {
  if (h->name[0]) cbor_writer_put_string(w, "name", h->name);
  if (h->role[0]) cbor_writer_put_string(w, "role", h->role);
  // The clamp keeps the loop inside the array's four slots even when the count field says more.
  // With no transports the key is left out altogether.
  int transports = h->transport_count < IDENTITY_HOST_TRANSPORTS ? h->transport_count : IDENTITY_HOST_TRANSPORTS;
  if (transports > 0) {
    cbor_writer_open_array(w, "transports");
    for (int i = 0; i < transports; i++) cbor_writer_add_text(w, h->transports[i]);
    cbor_writer_close(w);
  }
}

// Looks the record up in the table and writes only its public side: signer ids are derived from
// the public keys, and private keys, contacts and genesis stay out. It gives -1 for an unknown uid
// or when the writer fails, for example for lack of room in buf, and then leaves *out_length
// untouched.
int identity_export_document(vorn_core *core, const uint8_t *uid, uint8_t *buf, size_t size, size_t *out_length) {
  const vorn_identity *r = identity_find(core, uid);
  if (!r) return -1;
  cbor_writer w;
  cbor_writer_init(&w, buf, size);
  cbor_writer_put_bytes(&w, "uid", r->uid, VORN_ID_LEN);
  cbor_writer_put_string(&w, "name", r->name);
  cbor_writer_open_array(&w, "signers");
  int signers = r->num_signers < IDENTITY_MAX_SIGNERS ? r->num_signers : IDENTITY_MAX_SIGNERS;
  for (int i = 0; i < signers; i++) {
    const identity_signer *s = &r->signers[i];
    uint8_t id[VORN_ID_LEN];
    sha256_32(s->pubkey, id);
    cbor_writer_open_map_item(&w);
    cbor_writer_put_bytes(&w, "signerId", id, VORN_ID_LEN);
    cbor_writer_put_bytes(&w, "pubkey", s->pubkey, VORN_ID_LEN);
    if (s->name[0]) cbor_writer_put_string(&w, "name", s->name);
    cbor_writer_close(&w);
  }
  cbor_writer_close(&w);
  // An identity without hosts gets no "hosts" key, while "signers" is written even when its array
  // is empty.
  if (r->hosts) {
    cbor_writer_open_array(&w, "hosts");
    for (const identity_host *h = r->hosts; h; h = h->next) {
      cbor_writer_open_map_item(&w);
      cbor_writer_put_bytes(&w, "host_id", h->host_id, VORN_ID_LEN);
      identity_write_host_details(&w, h);
      cbor_writer_close(&w);
    }
    cbor_writer_close(&w);
  }
  if (r->has_head_hash) cbor_writer_put_bytes(&w, "headHash", r->head_hash, VORN_ID_LEN);
  size_t n = cbor_writer_finish(&w);
  if (n == 0) return -1;
  *out_length = n;
  return 0;
}

// The document is built on the stack, signed, and embedded as a byte string, so a receiver can
// check the signature over exactly the bytes it got without encoding anything again. An identity
// whose document needs more than IDENTITY_CERT_DOCUMENT_MAX bytes gets no cert.
int identity_export_cert(vorn_core *core, const uint8_t *uid, const uint8_t *meta, size_t meta_length, uint8_t *out,
                         size_t *out_length) {
  const identity_signer *signer = identity_local_signer(core, uid);
  if (!signer) {
    core_log_line("Could not find local signer with privkey");
    return -1;
  }
  if (meta && meta_length > IDENTITY_CERT_META_MAX) {
    core_log_line("Meta data too large: %zu", meta_length);
    return -1;
  }
  uint8_t document[IDENTITY_CERT_DOCUMENT_MAX];
  size_t document_length = 0;
  if (identity_export_document(core, uid, document, sizeof document, &document_length) != 0) {
    core_log_line("Could not export identity");
    return -1;
  }
  // 0xa0 is the CBOR head of a map with no entries (major type 5, count 0), so "meta" holds an
  // encoded item even when the caller passes none.
  static const uint8_t empty_map = 0xa0;
  if (!meta || meta_length == 0) {
    meta = &empty_map;
    meta_length = 1;
  }
  /* The cert signs the document bytes themselves, not a digest of them. */
  uint8_t signature[crypto_sign_BYTES];
  uint8_t signer_id[VORN_ID_LEN];
  if (crypto_ready() != 0 ||
      crypto_sign_detached(signature, nullptr, document, document_length, signer->privkey) != 0) {
    core_log_line("Could not properly write the signed cert CBOR");
    return -1;
  }
  sha256_32(signer->pubkey, signer_id);
  cbor_writer w;
  // *out_length is read here as the capacity of out and overwritten only after the writer has
  // finished without error.
  cbor_writer_init(&w, out, *out_length);
  cbor_writer_put_bytes(&w, "data", document, document_length);
  cbor_writer_put_bytes(&w, "meta", meta, meta_length);
  cbor_writer_open_array(&w, "signatures");
  cbor_writer_open_map_item(&w);
  // Under "uid" goes the signer id, the hash of the public key, not the identity's uid.
  // identity_cert_signed_by searches by this value, so both have to agree.
  cbor_writer_put_bytes(&w, "uid", signer_id, VORN_ID_LEN);
  cbor_writer_put_bytes(&w, "sign", signature, sizeof signature);
  cbor_writer_close(&w);
  cbor_writer_close(&w);
  size_t n = cbor_writer_finish(&w);
  if (n == 0) {
    core_log_line("Could not properly write the signed cert CBOR");
    return -1;
  }
  *out_length = n;
  return 0;
}

// An entry with another id, a wrong type or a bad signature is passed over and the search goes on.
// The signature is checked against the pubkey argument, so a matching id in the cert proves
// nothing by itself.
bool identity_cert_signed_by(const cbor_value *signatures, const uint8_t *document, size_t length,
                             const uint8_t *pubkey) {
  cbor_value it;
  if (!document || length == 0 || crypto_ready() != 0 || cbor_reader_enter_array(signatures, &it) != 0) return false;
  uint8_t signer_id[VORN_ID_LEN];
  sha256_32(pubkey, signer_id);
  for (int seen = 0; !cbor_reader_at_end(&it) && seen < IDENTITY_MAX_SIGNERS; seen++) {
    cbor_value v;
    uint8_t id[VORN_ID_LEN], sign[crypto_sign_BYTES];
    size_t n = 0, k = 0;
    // The order matters: type and exact length are tested before id is compared or sign is
    // verified, so neither buffer is used while partly filled. A shorter id, say 20 bytes, fails
    // at the length test.
    if (cbor_reader_type(&it) == VORN_CBOR_TYPE_MAP && cbor_reader_map_get(&it, "uid", &v) == 0 &&
        cbor_reader_type(&v) == VORN_CBOR_TYPE_BYTES && cbor_reader_get_bytes(&v, id, sizeof id, &n) == 0 &&
        n == sizeof id && memcmp(id, signer_id, sizeof id) == 0 && cbor_reader_map_get(&it, "sign", &v) == 0 &&
        cbor_reader_type(&v) == VORN_CBOR_TYPE_BYTES && cbor_reader_get_bytes(&v, sign, sizeof sign, &k) == 0 &&
        k == sizeof sign && crypto_sign_verify_detached(sign, document, length, pubkey) == 0)
      return true;
    if (cbor_reader_next(&it) != 0) break;
  }
  return false;
}

// w writes into buf, so the writer is finished and the reply handed over before buf is freed. The
// caller must not touch buf afterwards.
int identity_send_reply(rpc_server_request *req, cbor_writer *w, uint8_t *buf, const char *cbor_error) {
  size_t n = cbor_writer_finish(w);
  int rc;
  if (n == 0) {
    core_log_line("%s", cbor_error);
    rc = vorn_rpc_server_error(req, RPC_ERR_INTERNAL, "Internal error");
  } else {
    rc = rpc_server_send_ack(req, buf, n);
  }
  core_free(buf);
  return rc;
}

/* ---- "identity.create" ---- */

static uint64_t now_millis(void) {
  // Wall-clock time in milliseconds since the Unix epoch: 12 s and 345678901 ns give 12345. This
  // clock can be set back, so the values are not sure to rise.
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

/* Removes a record without saving: a create whose save failed leaves nothing behind. */
static void forget_identity(vorn_core *core, const uint8_t *uid) {
  // The lookup is needed because the record may not have reached the table before the save failed;
  // then there is nothing to undo.
  vorn_identity *r = identity_find(core, uid);
  if (r) identity_discard(core, r);
}

// The steps depend on each other: the key goes into the genesis, the genesis hash is the uid, and
// the signature covers the uid. Only after the record is saved is the identity announced and the
// reply built.
int identity_create(rpc_server_request *req, const uint8_t *args, size_t args_length) {
  if (!ops_require_admin(req)) return 0;
  vorn_core *core = (vorn_core *)req->server->context;

  cbor_reader reader;
  cbor_value arg;
  if (cbor_reader_array_at(&reader, args, args_length, 0, &arg) != 0 || cbor_reader_type(&arg) != VORN_CBOR_TYPE_TEXT)
    return vorn_rpc_server_error(req, RPC_ERR_BAD_REQUEST, "Argument 1 (name) must be string");
  // The reader gets a limit of 255, so name_length is at most 255 and the terminator lands inside
  // the array.
  char name[IDENTITY_CREATE_NAME_MAX + 1];
  size_t name_length = 0;
  if (cbor_reader_get_text(&arg, name, IDENTITY_CREATE_NAME_MAX, &name_length) != 0)
    return vorn_rpc_server_error(req, RPC_ERR_BAD_REQUEST, "Argument 1 (name) too long");
  name[name_length] = 0;

  // Read once, so that the genesis and the claim carry the same time.
  uint64_t time_ms = now_millis();
  // Holds the private key from the next line on, so each later return is preceded by a wipe of it.
  signer_key key;
  if (identity_create_local(&key, name) != 0) return vorn_rpc_server_error(req, RPC_ERR_INTERNAL, "Internal error");

  uint8_t genesis[IDENTITY_GENESIS_MAX];
  size_t genesis_length = 0;
  if (genesis_encode(name, name_length, time_ms, key.pubkey, key.signer_id, genesis, sizeof genesis,
                     &genesis_length) != 0) {
    sodium_memzero(&key, sizeof key);
    core_log_line("Failed to build identity document CBOR");
    return vorn_rpc_server_error(req, RPC_ERR_INTERNAL, "Internal error: CBOR build failed");
  }
  uint8_t uid[VORN_ID_LEN];
  // The uid is the hash of these exact bytes. The genesis therefore has to be stored and sent
  // unchanged: encoding it anew with any difference would no longer match the uid.
  vorn_sha256(genesis, genesis_length, uid);

  uint8_t claim[IDENTITY_CLAIM_MAX];
  size_t claim_length = 0;
  uint8_t signature[crypto_sign_BYTES];
  // The signed data is the uid, so the digest is SHA-256(uid) XOR SHA-256(claim). The reply
  // carries both the uid and the claim, which is what a verifier needs.
  if (genesis_claim_encode(time_ms, claim, sizeof claim, &claim_length) != 0 ||
      identity_sign_data(&key, uid, sizeof uid, claim, claim_length, signature) != 0) {
    sodium_memzero(&key, sizeof key);
    core_log_line("Failed to build identity document CBOR");
    return vorn_rpc_server_error(req, RPC_ERR_INTERNAL, "Internal error: CBOR build failed");
  }

  vorn_identity record;
  memset(&record, 0, sizeof record);
  memcpy(record.uid, uid, VORN_ID_LEN);
  // The record's name field holds 47 bytes and a terminator, so a name of 255 bytes is cut here
  // while the genesis keeps it whole.
  identity_copy_text(record.name, sizeof record.name, name);
  identity_signer *signer = &record.signers[0];
  memcpy(signer->pubkey, key.pubkey, sizeof signer->pubkey);
  memcpy(signer->privkey, key.privkey, sizeof signer->privkey);
  signer->has_privkey = 1;
  identity_copy_text(signer->name, sizeof signer->name, name);
  record.num_signers = 1;
  record.has_privkey = 1;
  // The genesis needs its own heap block because the table takes ownership of it; the local array
  // ends with this call.
  record.genesis = (uint8_t *)core_malloc(genesis_length);
  int saved = -1;
  if (record.genesis) {
    memcpy(record.genesis, genesis, genesis_length);
    record.genesis_length = genesis_length;
    saved = identity_save(core, &record);
    // The save may have inserted the record before the file write failed. Without this the
    // identity would live on in memory although the client is told it was not created.
    if (saved != 0) forget_identity(core, uid);
  }
  // Releases what the record still owns. Pointers that moved into the table have been cleared, so
  // nothing is freed twice.
  identity_free_contents(&record);
  sodium_memzero(&record, sizeof record);
  uint8_t signer_id[VORN_ID_LEN];
  // The reply needs the signer id after key has been wiped, so it is copied out first.
  memcpy(signer_id, key.signer_id, sizeof signer_id);
  sodium_memzero(&key, sizeof key);
  if (saved != 0) {
    core_log_line("Failed to save identity to index");
    return vorn_rpc_server_error(req, RPC_ERR_INTERNAL, "Failed to save identity");
  }

  // Others hear of the identity only from here on, so none of them learns of one that failed to
  // save.
  nearby_announce_identity(core, uid);
  relay_add_for_identity(core, uid);
  core_signal_all(core, "identity");

  uint8_t *reply = (uint8_t *)core_malloc(CREATE_REPLY_BUFFER);
  if (!reply) return vorn_rpc_server_error(req, RPC_ERR_INTERNAL, "Internal error");
  cbor_writer w;
  cbor_writer_init(&w, reply, CREATE_REPLY_BUFFER);
  cbor_writer_put_bytes(&w, "uid", uid, VORN_ID_LEN);
  // The genesis goes out byte for byte, so the client can hash it and compare the result with the
  // uid.
  cbor_writer_put_bytes(&w, "data", genesis, genesis_length);
  cbor_writer_open_array(&w, "signed");
  cbor_writer_open_map_item(&w);
  cbor_writer_put_bytes(&w, "uid", uid, VORN_ID_LEN);
  cbor_writer_put_bytes(&w, "signerId", signer_id, VORN_ID_LEN);
  cbor_writer_put_string(&w, "algo", "ed25519");
  cbor_writer_put_bytes(&w, "sign", signature, sizeof signature);
  cbor_writer_put_bytes(&w, "claim", claim, claim_length);
  cbor_writer_close(&w);
  cbor_writer_close(&w);
  return identity_send_reply(req, &w, reply, "CBOR error in identity_create response");
}
