/* Keys and signatures of identities: Ed25519 signer keys, the signing digest, the identity
 * document, the signed cert, and "identity.create" with its canonical genesis and claim. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/cbor.h"
#include "core/core.h"
#include "core/identity.h"

#define IDENTITY_GENESIS_MAX 4096
#define IDENTITY_CLAIM_MAX 64
#define IDENTITY_CREATE_NAME_MAX 255
#define IDENTITY_CERT_META_MAX 1024
#define IDENTITY_CERT_DOCUMENT_MAX 2048

/* The working record of one key while it is made or used; never stored as such. */
typedef struct signer_key {
  uint8_t signer_id[VORN_ID_LEN];
  uint8_t pubkey[VORN_ID_LEN];
  uint8_t has_privkey;
  uint8_t privkey[64]; /* seed followed by the public key */
  char name[IDENTITY_NAME_SIZE];
} signer_key;

/* A new key from 32 bytes of the OS generator; 0, or -1 when libsodium cannot start. */
int identity_create_local(signer_key *out, const char *name);
void signer_key_from_signer(const identity_signer *signer, signer_key *out);
/* SHA-256(data), XORed with SHA-256(claim) when a claim of at least one byte is given. */
void identity_signing_digest(const uint8_t *data, size_t length, const uint8_t *claim, size_t claim_length,
                             uint8_t *out);
/* 0 and the 64-byte signature over the signing digest; -1 without a private key or data. */
int identity_sign_data(const signer_key *key, const uint8_t *data, size_t length, const uint8_t *claim,
                       size_t claim_length, uint8_t *signature);
/* 1 valid, 0 invalid, -1 without data. Only the key's public key is used. */
int identity_verify_signature(const signer_key *key, const uint8_t *data, size_t length, const uint8_t *claim,
                              size_t claim_length, const uint8_t *signature);

/* A host entry's name, role and transports, as the document and "identity.get" both write them. */
void identity_write_host_details(cbor_writer *w, const identity_host *h);
int identity_export_document(vorn_core *core, const uint8_t *uid, uint8_t *buf, size_t size, size_t *out_length);
/* The cert of a local identity written into out; *out_length holds the size on entry and the
 * length written on success. 0 or -1. */
int identity_export_cert(vorn_core *core, const uint8_t *uid, const uint8_t *meta, size_t meta_length, uint8_t *out,
                         size_t *out_length);
/* Whether a cert's "signatures" array holds a signature by this key (its "uid" the key's signer id)
 * over the document bytes: only such a cert speaks for the key's identity. At most
 * IDENTITY_MAX_SIGNERS entries are looked at. */
bool identity_cert_signed_by(const cbor_value *signatures, const uint8_t *document, size_t length,
                             const uint8_t *pubkey);

/* Answers with what w holds in buf (core_malloc'ed), or with a 500 after logging cbor_error when the
 * writer failed; buf is freed either way. The handler's result. */
int identity_send_reply(rpc_server_request *req, cbor_writer *w, uint8_t *buf, const char *cbor_error);
/* The handler of "identity.create". */
int identity_create(rpc_server_request *req, const uint8_t *args, size_t args_length);
