/* Identity operations of the "core-from-app" server and the verification bridge: a check the
 * core cannot make is handed to the admin apps and answered when one of them responds. */
#include "core/identity_ops.h"

#include <sodium.h>
#include <string.h>

#include "core/apps.h"
#include "core/cbor.h"
#include "core/connection.h"
#include "core/contact_ops.h"
#include "core/crypto.h"
#include "core/hooks.h"
#include "core/identity.h"
#include "core/identity_cert.h"
#include "core/nearby.h"
#include "core/relay.h"
#include "core/op_args.h"
#include "core/ops.h"
#include "core/rpc.h"
#include "core/services.h"

// Answers identity requests from connected apps: exporting, listing, editing and removing
// identities, managing their signers, and making or checking signatures. A handler checks its
// arguments and, where it has one, its permission test, then works on the core's identity records
// and writes a CBOR reply. Changes to identities are followed by an "identity" signal to the apps.
// A check against a signer the core does not hold is parked in a file-wide list and sent to the
// listening admin apps. It stays there until an admin responds, the asking request ends, or the
// last admin listener goes away.
#define EXPORT_BUFFER 16384
#define LIST_BUFFER 200256
#define VERIFY_REQUEST_BUFFER 1024
#define SIGNATURE_LEN 64

static vorn_core *core_of(rpc_server_request *req) { return (vorn_core *)req->server->context; }

// Null when the request carries no service entry, so users of the result test it before reading
// the vsid or the admin flag.
static const service_entry *caller_of(const rpc_server_request *req) {
  return (const service_entry *)req->context;
}

/* The admin flag copied at login: permission checks keep it until the app logs in again. */
static int caller_is_admin(const rpc_server_request *req) {
  const service_entry *s = caller_of(req);
  return s && s->admin;
}

// 0xf5 and 0xf4 are CBOR true and false. One byte is a complete CBOR document, so no writer is
// needed.
static int ack_bool(rpc_server_request *req, int flag) {
  uint8_t b = flag ? 0xf5 : 0xf4;
  return rpc_server_send_ack(req, &b, 1);
}

// 0xf6 is CBOR null. The verification bridge uses it to say that nobody could decide, which is
// distinct from false.
static int ack_null(rpc_server_request *req) {
  uint8_t b = 0xf6;
  return rpc_server_send_ack(req, &b, 1);
}

/* Argument 0 as the identity of the "Argument 1 (...)" family of texts; answers and returns -1 on error. */
static int identity_uid_arg(rpc_server_request *req, uint8_t *uid, const char *not_bytes, const char *bad_length) {
  // Indexes count from 0 while the error texts count from 1, so index 0 is reported as "Argument
  // 1". Once -1 is returned the error has been sent, and the handler must return without answering
  // again.
  int rc = op_arg_id(req, 0, uid);
  if (rc == OP_ARG_OK) return 0;
  vorn_rpc_server_error(req, RPC_ERR_BAD_REQUEST, rc == OP_ARG_WRONG_KIND ? not_bytes : bad_length);
  return -1;
}

/* Reads an optional name argument: a text of at most 48 bytes, kept to 47 characters. */
static void optional_name(rpc_server_request *req, int index, char *out, size_t size) {
  cbor_value v;
  char text[IDENTITY_NAME_SIZE + 1];
  size_t n = 0;
  // An absent, non-text or overlong name is not an error: out keeps what the caller put there,
  // "Signer" when a signer is created and an empty string when one is added.
  if (op_arg(req, index, &v) != 0 || op_arg_text(&v, text, IDENTITY_NAME_SIZE, &n) != OP_ARG_OK) return;
  // Cutting to size - 1 leaves the last byte of out for the terminator written below.
  n = op_utf8_cut(text, n, size - 1);
  memcpy(out, text, n);
  out[n] = 0;
}

/* ---- export and signers ---- */

/* identity.export's own error codes. */
enum {
  IDENTITY_EXPORT_NO_UID = 8,   /* argument 0 is not an identity id */
  IDENTITY_EXPORT_FAILED = 343, /* no such identity, or its document does not fit */
};

// Builds the document in a heap buffer of fixed size. An unknown identity, a document too big for
// the buffer and a failed allocation all end in the same error. The buffer is released on the
// failure path as well as after the ack.
int identity_export_op(rpc_server_request *req, const uint8_t *, size_t) {
  if (!ops_require_admin(req)) return 0;
  uint8_t uid[VORN_ID_LEN];
  if (op_arg_id(req, 0, uid) != OP_ARG_OK) {
    core_log_line("Could not get argument[0]: uid, expecting Buffer(32)");
    return vorn_rpc_server_error(req, IDENTITY_EXPORT_NO_UID, "Missing export uid argument, expecting Buffer(32)");
  }
  uint8_t *buf = (uint8_t *)core_malloc(EXPORT_BUFFER);
  size_t n = 0;
  if (!buf || identity_export_document(core_of(req), uid, buf, EXPORT_BUFFER, &n) != 0) {
    core_free(buf);
    return vorn_rpc_server_error(req, IDENTITY_EXPORT_FAILED, "Failed to export identity.");
  }
  int rc = rpc_server_send_ack(req, buf, n);
  core_free(buf);
  return rc;
}

// Generates a key pair in the core and attaches it to an existing identity as a signer with a
// private key. The reply carries only the public key. The order matters: store the signer,
// announce the identity, restart its relays, signal the apps, then answer.
int identity_signer_create_op(rpc_server_request *req, const uint8_t *, size_t) {
  if (!ops_require_admin(req)) return 0;
  vorn_core *core = core_of(req);
  uint8_t uid[VORN_ID_LEN];
  if (identity_uid_arg(req, uid, "Argument 1 (identityUid) must be Buffer(32)",
                       "Argument 1 (identityUid) must be 32 bytes") != 0)
    return 0;
  if (!identity_exists(core, uid)) return vorn_rpc_server_error(req, RPC_ERR_NOT_FOUND, "Identity not found");
  // The default stays unless argument 1 holds a usable name.
  char name[IDENTITY_NAME_SIZE] = "Signer";
  optional_name(req, 1, name, sizeof name);

  signer_key key;
  if (identity_create_local(&key, name) != 0)
    return vorn_rpc_server_error(req, RPC_ERR_INTERNAL, "Failed to add signer to identity");
  identity_signer signer;
  memset(&signer, 0, sizeof signer);
  memcpy(signer.pubkey, key.pubkey, sizeof signer.pubkey);
  memcpy(signer.privkey, key.privkey, sizeof signer.privkey);
  signer.has_privkey = 1;
  identity_copy_text(signer.name, sizeof signer.name, name);
  // The public key is needed for the reply, so it is copied out before the key is wiped on the
  // next lines.
  uint8_t pubkey[VORN_ID_LEN];
  memcpy(pubkey, key.pubkey, sizeof pubkey);
  sodium_memzero(&key, sizeof key);
  int rc = identity_add_signer(core, uid, &signer);
  // This is the second local copy of the private key. It is wiped before rc is examined, so the
  // failure path does not leave it on the stack either.
  sodium_memzero(&signer, sizeof signer);
  if (rc != 0) return vorn_rpc_server_error(req, RPC_ERR_INTERNAL, "Failed to add signer to identity");

  nearby_announce_identity(core, uid);
  /* The relays learn the identity anew; other identities keep their registrations. */
  relay_restart_for_uid(core, uid);
  core_signal_all(core, "identity");
  // The entry takes 41 bytes: 7 for the key "pubkey", 2 for the byte string's head and 32 for the
  // data. That leaves room for the map framing in 64.
  uint8_t buf[64];
  cbor_writer w;
  cbor_writer_init(&w, buf, sizeof buf);
  cbor_writer_put_bytes(&w, "pubkey", pubkey, sizeof pubkey);
  size_t n = cbor_writer_finish(&w);
  if (n == 0) return vorn_rpc_server_error(req, RPC_ERR_INTERNAL, "Internal error");
  return rpc_server_send_ack(req, buf, n);
}

// Attaches a signer whose private key stays elsewhere: only a public key and an optional name are
// taken. The reply tells whether the identity really gained a signer, since the add can succeed
// without changing anything.
int identity_signer_add_op(rpc_server_request *req, const uint8_t *, size_t) {
  if (!ops_require_admin(req)) return 0;
  vorn_core *core = core_of(req);
  uint8_t uid[VORN_ID_LEN], pubkey[VORN_ID_LEN];
  if (identity_uid_arg(req, uid, "Argument 1 (identityUid) must be Buffer(32)",
                       "Argument 1 (identityUid) must be 32 bytes") != 0)
    return 0;
  int rc = op_arg_id(req, 1, pubkey);
  if (rc != OP_ARG_OK)
    return vorn_rpc_server_error(
        req, RPC_ERR_BAD_REQUEST,
        rc == OP_ARG_WRONG_KIND ? "Argument 2 (pubkey) must be Buffer(32)" : "Argument 2 (pubkey) must be 32 bytes");
  vorn_identity *identity = identity_find(core, uid);
  if (!identity) return vorn_rpc_server_error(req, RPC_ERR_NOT_FOUND, "Identity not found");

  identity_signer signer;
  // Zeroing leaves has_privkey at 0, which marks a signer the core has only the public key for,
  // and gives an empty name if argument 2 is unusable.
  memset(&signer, 0, sizeof signer);
  memcpy(signer.pubkey, pubkey, sizeof pubkey);
  optional_name(req, 2, signer.name, sizeof signer.name);
  // The count is the only evidence of an addition. Going from 2 to 3 signers reports true; staying
  // at 2 with a successful return reports false, and then no announcement or signal goes out.
  int32_t before = identity->num_signers;
  if (identity_add_signer(core, uid, &signer) != 0)
    return vorn_rpc_server_error(req, RPC_ERR_INTERNAL, "Failed to add signer to identity");
  // Looked up afresh after the add; a record that is no longer found counts as not added.
  identity = identity_find(core, uid);
  int added = identity && identity->num_signers > before;
  if (added) {
    nearby_announce_identity(core, uid);
    core_signal_all(core, "identity");
  }

  uint8_t buf[32];
  cbor_writer w;
  cbor_writer_init(&w, buf, sizeof buf);
  cbor_writer_put_bool(&w, "added", added);
  size_t n = cbor_writer_finish(&w);
  if (n == 0) return vorn_rpc_server_error(req, RPC_ERR_INTERNAL, "Internal error");
  return rpc_server_send_ack(req, buf, n);
}

// The caller names the signer by its id, while deletion works by public key, so the signer is
// looked up first to translate one into the other. Connections and relays that rest on the signer
// are closed whether or not the deletion succeeded.
int identity_signer_remove_op(rpc_server_request *req, const uint8_t *, size_t) {
  if (!ops_require_admin(req)) return 0;
  vorn_core *core = core_of(req);
  uint8_t uid[VORN_ID_LEN], signer_id[VORN_ID_LEN];
  if (identity_uid_arg(req, uid, "Argument 1 (identityUid) must be Buffer(32)",
                       "Argument 1 (identityUid) must be 32 bytes") != 0)
    return 0;
  int rc = op_arg_id(req, 1, signer_id);
  if (rc != OP_ARG_OK)
    return vorn_rpc_server_error(req, RPC_ERR_BAD_REQUEST,
                                 rc == OP_ARG_WRONG_KIND ? "Argument 2 (signerId) must be Buffer(32)"
                                                         : "Argument 2 (signerId) must be 32 bytes");
  if (!identity_exists(core, uid)) return vorn_rpc_server_error(req, RPC_ERR_NOT_FOUND, "Identity not found");
  const identity_signer *signer = identity_find_signer(core, uid, signer_id);
  if (!signer) return vorn_rpc_server_error(req, RPC_ERR_NOT_FOUND, "Signer not found in identity");
  uint8_t pubkey[VORN_ID_LEN];
  // The signer pointer leads into the identity's own storage, which the deletion changes, so the
  // key is copied out beforehand.
  memcpy(pubkey, signer->pubkey, sizeof pubkey);

  int removed = identity_delete_signer(core, uid, pubkey) == 0;
  connection_close_standing_on(core, uid, signer_id);
  relay_close_for_uid(core, signer_id);
  core_signal_all(core, "identity");
  uint8_t reply = removed ? 0xf5 : 0xf4;
  /* A signal can make the core give up on an app that stopped reading; such an app is closing
   * and gets nothing more. */
  const service_entry *caller = caller_of(req);
  // The reply is sent after a signal, so the caller must be looked up again. An entry with an
  // empty name, or a vsid that is no longer registered, counts as gone.
  if (!caller || !caller->name[0] || !service_find(core, caller->vsid)) {
    core_log_line("Will not send, connection gone");
    return 0;
  }
  rpc_server_send_ack(req, &reply, 1);
  core_signal_all(core, "identity");
  return 0;
}

/* ---- signing and verifying ---- */

/* The sign and verify ops' own error codes. */
enum {
  IDENTITY_SIGN_WRITE_FAILED = 344, /* identity.sign's reply did not fit */
  IDENTITY_SIGNING_ERROR = 345,     /* a wrong argument, or a signature that could not be made */
};

/* Argument `index` as the data of a sign or verify: answers and returns -1 when it is unusable. */
static int data_arg(rpc_server_request *req, int index, size_t max, uint8_t *scratch, const uint8_t **data,
                    size_t *length) {
  cbor_value v;
  // The length must be between 1 and max. A missing argument is treated like one of the wrong
  // kind. The result may point into scratch, so scratch must live as long as data is used.
  int rc = op_arg(req, index, &v) == 0 ? op_arg_bytes(&v, 1, max, scratch, data, length) : OP_ARG_WRONG_KIND;
  if (rc == OP_ARG_OK) return 0;
  vorn_rpc_server_error(req, IDENTITY_SIGNING_ERROR,
                        rc == OP_ARG_WRONG_KIND   ? "Invalid data: expected Buffer."
                        : rc == OP_ARG_BAD_LENGTH ? "Data too large or empty."
                                                  : "Failed to read data.");
  return -1;
}

/* A claim of 5 to 512 bytes. When optional, an absent, null or empty one means no claim; any
 * other claim that would not be used is refused, so no caller believes a claim was signed or
 * checked that was not. Answers and returns -1 on error. */
static int claim_arg(rpc_server_request *req, int index, int optional, uint8_t *scratch, const uint8_t **claim,
                     size_t *length) {
  *claim = nullptr;
  *length = 0;
  cbor_value v;
  int present = op_arg(req, index, &v) == 0;
  if (optional && (!present || op_arg_is_null(&v))) return 0;
  // This starting value makes a missing mandatory claim fail with the "expected Buffer" text.
  int rc = OP_ARG_WRONG_KIND;
  if (present) {
    // The minimum passed here is 0 so that an empty claim gets through to the next test, which can
    // tell "no claim" from "too short".
    rc = op_arg_bytes(&v, 0, IDENTITY_OP_CLAIM_MAX, scratch, claim, length);
    if (rc == OP_ARG_OK && *length == 0 && optional) {
      *claim = nullptr;
      return 0;
    }
    // With a minimum of 5, a claim of 3 bytes is refused in both modes. An empty one arrives here
    // only when the claim is mandatory, and is refused as too small.
    if (rc == OP_ARG_OK && *length < IDENTITY_OP_CLAIM_MIN) rc = OP_ARG_BAD_LENGTH;
  }
  if (rc == OP_ARG_OK) return 0;
  *claim = nullptr;
  *length = 0;
  vorn_rpc_server_error(req, IDENTITY_SIGNING_ERROR,
                        rc == OP_ARG_WRONG_KIND   ? "Invalid claim: expected Buffer."
                        : rc == OP_ARG_BAD_LENGTH ? "Claim too large or too small."
                                                  : "Failed to read claim.");
  return -1;
}

// Reads an argument of exactly the given length, which is passed as both minimum and maximum. It
// sends no answer on failure: the caller has to report the error with its own text, unlike with
// data_arg and claim_arg.
static int fixed_arg(rpc_server_request *req, int index, size_t length, uint8_t *out) {
  cbor_value v;
  const uint8_t *p = nullptr;
  size_t n = 0;
  if (op_arg(req, index, &v) != 0 || op_arg_bytes(&v, length, length, out, &p, &n) != OP_ARG_OK) return -1;
  // op_arg_bytes may have used out as its scratch space, in which case the bytes are already in
  // place and must not be copied onto themselves.
  if (p != out) memcpy(out, p, length);
  return 0;
}

// Signs with a private key held by the core. Permission comes first, then the search for a local
// signer, then the data and the optional claim. The reply names the signer used, so that the asker
// can pass its id to a later verification.
int identity_sign_op(rpc_server_request *req, const uint8_t *, size_t) {
  vorn_core *core = core_of(req);
  uint8_t uid[VORN_ID_LEN];
  if (op_arg_id(req, 0, uid) != OP_ARG_OK) return vorn_rpc_server_error(req, IDENTITY_SIGNING_ERROR, "Invalid uid.");
  const service_entry *caller = caller_of(req);
  // An admin may sign as any identity; another app needs this identity among its grants. A request
  // without a service entry fails both tests.
  if (!caller_is_admin(req) && !(caller && app_db_has_identity(core, caller->vsid, uid)))
    return vorn_rpc_server_error(req, RPC_ERR_FORBIDDEN, "Identity not granted");
  const identity_signer *signer = identity_local_signer(core, uid);
  if (!signer) return vorn_rpc_server_error(req, IDENTITY_SIGNING_ERROR, "No local signer for identity.");

  uint8_t data_scratch[IDENTITY_SIGN_DATA_MAX], claim_scratch[IDENTITY_OP_CLAIM_MAX];
  const uint8_t *data = nullptr, *claim = nullptr;
  size_t data_length = 0, claim_length = 0;
  if (data_arg(req, 1, IDENTITY_SIGN_DATA_MAX, data_scratch, &data, &data_length) != 0) return 0;
  if (claim_arg(req, 2, 1, claim_scratch, &claim, &claim_length) != 0) return 0;

  signer_key key;
  signer_key_from_signer(signer, &key);
  uint8_t signature[SIGNATURE_LEN];
  int rc = identity_sign_data(&key, data, data_length, claim, claim_length, signature);
  uint8_t signer_id[VORN_ID_LEN];
  // The id is taken out of the key before the wipe. The wipe comes before the test of rc, so
  // success and failure both clear the private key.
  memcpy(signer_id, key.signer_id, sizeof signer_id);
  sodium_memzero(&key, sizeof key);
  if (rc != 0) return vorn_rpc_server_error(req, IDENTITY_SIGNING_ERROR, "Failed producing signature");

  // The three entries take 38, 43 and 71 bytes with their keys and heads, 152 in all, so 256
  // leaves ample room for the map framing.
  uint8_t buf[256];
  cbor_writer w;
  cbor_writer_init(&w, buf, sizeof buf);
  cbor_writer_put_bytes(&w, "uid", uid, sizeof uid);
  cbor_writer_put_bytes(&w, "signerId", signer_id, sizeof signer_id);
  cbor_writer_put_bytes(&w, "sign", signature, sizeof signature);
  size_t n = cbor_writer_finish(&w);
  if (n == 0) return vorn_rpc_server_error(req, IDENTITY_SIGN_WRITE_FAILED, "Failed writing response.");
  return rpc_server_send_ack(req, buf, n);
}

/* ---- the verification bridge ---- */

typedef struct pending_verify {
  // Sent to the admins with the question and returned by them in the response, which is how an
  // answer finds its entry.
  int32_t id;
  uint8_t asker[VORN_ID_LEN]; /* the asking app's vsid */
  // Borrowed, not owned. It stays valid because the request's on_end hook removes the entry when
  // the request ends first.
  rpc_server_request *req;
  struct pending_verify *next;
} pending_verify;

// Head of the waiting checks, oldest first, since new ones are appended at the tail. The list owns
// its entries; whoever takes one out with unlink_verify must free it.
static pending_verify *pending_verifies;
static int32_t verify_counter = 1;

int identity_verify_pending(void) {
  int n = 0;
  for (const pending_verify *p = pending_verifies; p; p = p->next) n++;
  return n;
}

// Takes the address of the link that points at the entry, so removing the head and removing from
// the middle are the same operation. Ownership of the entry passes to the caller.
static pending_verify *unlink_verify(pending_verify **pp) {
  pending_verify *p = *pp;
  *pp = p->next;
  p->next = nullptr;
  return p;
}

/* The asking request ended without an answer (its app went away or cancelled): forget it. */
static void verify_request_ended(rpc_server_request *req) {
  for (pending_verify **pp = &pending_verifies; *pp; pp = &(*pp)->next) {
    // Stops at the first match, because a parked request has a single entry. Finding none is fine:
    // the entry may already have been taken out by an answer.
    if ((*pp)->req == req) {
      core_free(unlink_verify(pp));
      return;
    }
  }
}

// True for an open "signals" request from a named admin entry. These are the requests whose end
// can leave the waiting checks without anyone to answer them.
static int is_admin_signals(const rpc_server_request *r) {
  const service_entry *s = (const service_entry *)r->context;
  return r->op && strncmp(r->op, "signals", RPC_OP_MAX) == 0 && s && s->name[0] && s->admin;
}

/* An admin's "signals" request ended. Once no admin listens, nobody can answer the waiting
 * checks: they get null, as when no admin was there to ask. */
static void admin_signals_ended(rpc_server_request *ended) {
  // The ending request may still be linked here, so it is skipped; otherwise it would count as a
  // listener itself. One other admin listener is enough to leave the waiting checks alone.
  for (const rpc_server_request *r = ended->server->requests; r; r = r->next)
    if (r != ended && is_admin_signals(r)) return;
  /* Each answer can end other requests: the entry leaves the list before it is answered. */
  while (pending_verifies) {
    // Each round takes the current head and keeps no pointer to the next entry, because answering
    // may change the list in between.
    pending_verify *entry = unlink_verify(&pending_verifies);
    rpc_server_request *waiting = entry->req;
    core_free(entry);
    // The entry is gone already, so the hook has nothing left to clean up when the answer ends the
    // request.
    waiting->on_end = nullptr;
    ack_null(waiting);
  }
}

// Asks the listening admins about a signer the core does not know. It ends in one of three ways:
// an error when the app has too many open checks, null at once when the question cannot be put to
// anyone, or a return of 0 with the request left open for a later answer.
static int verify_bridge(rpc_server_request *req, const uint8_t *uid, const uint8_t *data, size_t data_length,
                         const uint8_t *signature, const uint8_t *signer_id, const uint8_t *claim,
                         size_t claim_length) {
  vorn_core *core = core_of(req);
  static const uint8_t no_app[VORN_ID_LEN] = {0};
  const service_entry *caller = caller_of(req);
  const uint8_t *asker = caller ? caller->vsid : no_app;
  int waiting = 0;
  // The limit is counted per asking app, so one busy app cannot use up the places of another.
  // Requests without a service entry share one count.
  for (const pending_verify *p = pending_verifies; p; p = p->next)
    if (memcmp(p->asker, asker, VORN_ID_LEN) == 0) waiting++;
  if (waiting >= IDENTITY_VERIFY_PENDING_PER_APP)
    return vorn_rpc_server_error(req, RPC_ERR_BAD_REQUEST, "Too many pending verifications");

  pending_verify *entry = (pending_verify *)core_malloc(sizeof *entry);
  if (!entry) return ack_null(req);
  memset(entry, 0, sizeof *entry);
  entry->id = verify_counter++;
  if (verify_counter <= 0) verify_counter = 1;
  memcpy(entry->asker, asker, VORN_ID_LEN);
  entry->req = req;
  // Walking to the last link keeps the list in order of arrival. The entry is in place before the
  // question goes out, so the id sent already belongs to a waiting check.
  pending_verify **tail = &pending_verifies;
  while (*tail) tail = &(*tail)->next;
  *tail = entry;

  /* The bridge serves 32-byte hashes; shorter data goes out zero-padded. */
  uint8_t hash[VORN_ID_LEN] = {0};
  memcpy(hash, data, data_length < sizeof hash ? data_length : sizeof hash);
  // Apart from the claim, the byte strings add up to 160 bytes: uid 32, hash 32, signature 64 and
  // signer id 32. Raising the maximum claim length means checking this buffer again.
  uint8_t buf[VERIFY_REQUEST_BUFFER];
  cbor_writer w;
  cbor_writer_init_empty(&w, buf, sizeof buf);
  // The message is an array of two items, the signal's name and a map with the question.
  cbor_writer_root_array(&w);
  cbor_writer_add_text(&w, "identity.verify.request");
  cbor_writer_open_map_item(&w);
  cbor_writer_put_int(&w, "id", entry->id);
  cbor_writer_put_bytes(&w, "uid", uid, VORN_ID_LEN);
  cbor_writer_put_bytes(&w, "hash", hash, sizeof hash);
  cbor_writer_put_bytes(&w, "sign", signature, SIGNATURE_LEN);
  cbor_writer_put_bytes(&w, "signerId", signer_id, VORN_ID_LEN);
  // Left out altogether when there is no claim, so an admin does not mistake a missing claim for
  // an empty one.
  if (claim) cbor_writer_put_bytes(&w, "claim", claim, claim_length);
  size_t n = cbor_writer_finish(&w);
  // A message that could not be encoded counts as having reached nobody and takes the same path to
  // null.
  int reached = n ? core_signal_admins_data(core, buf, n) : 0;
  if (n == 0) core_log_line("CBOR error in identity.verify request");

  /* Nothing in the sends frees a request, so the entry is still in the list. */
  if (reached == 0) {
    verify_request_ended(req);
    return ack_null(req);
  }
  // Set only once an admin has been reached. From here on, the end of the request, not this
  // function, removes the entry.
  req->on_end = verify_request_ended;
  // Hooks the listeners too, so that the end of the last one releases the waiting checks instead
  // of leaving them open. A request that already has an on_end hook keeps it.
  for (rpc_server_request *r = core->app_rpc_server ? core->app_rpc_server->requests : nullptr; r; r = r->next)
    if (is_admin_signals(r) && !r->on_end) r->on_end = admin_signals_ended;
  return 0;
}

// Checks a signature for a given identity and signer. A signer stored in the core gives true or
// false at once; an unknown one goes over the bridge, where the answer may come later and may be
// null.
int identity_verify_op(rpc_server_request *req, const uint8_t *, size_t) {
  vorn_core *core = core_of(req);
  uint8_t uid[VORN_ID_LEN], signature[SIGNATURE_LEN], signer_id[VORN_ID_LEN];
  if (op_arg_id(req, 0, uid) != OP_ARG_OK) return vorn_rpc_server_error(req, IDENTITY_SIGNING_ERROR, "Invalid uid.");
  uint8_t data_scratch[IDENTITY_SIGN_DATA_MAX], claim_scratch[IDENTITY_OP_CLAIM_MAX];
  const uint8_t *data = nullptr, *claim = nullptr;
  size_t data_length = 0, claim_length = 0;
  if (data_arg(req, 1, IDENTITY_SIGN_DATA_MAX, data_scratch, &data, &data_length) != 0) return 0;
  if (fixed_arg(req, 2, SIGNATURE_LEN, signature) != 0)
    return vorn_rpc_server_error(req, IDENTITY_SIGNING_ERROR, "Invalid signature: expected Buffer(64).");
  if (fixed_arg(req, 3, VORN_ID_LEN, signer_id) != 0)
    return vorn_rpc_server_error(req, IDENTITY_SIGNING_ERROR, "Invalid signerId: expected Buffer(32).");
  if (claim_arg(req, 4, 1, claim_scratch, &claim, &claim_length) != 0) return 0;

  const identity_signer *signer = identity_find_signer(core, uid, signer_id);
  // The data and the claim may lie in this function's stack buffers. That is fine for a delayed
  // answer, because the bridge encodes them into its message before returning and the parked entry
  // keeps no pointer to them.
  if (!signer) return verify_bridge(req, uid, data, data_length, signature, signer_id, claim, claim_length);
  signer_key key;
  signer_key_from_signer(signer, &key);
  // Only a return of exactly 1 counts as valid; an error code from the check is reported as false.
  int valid = identity_verify_signature(&key, data, data_length, claim, claim_length, signature) == 1;
  sodium_memzero(&key, sizeof key);
  return ack_bool(req, valid);
}

// An admin's verdict on a parked check. Two requests are answered here: the waiting one gets the
// verdict and the admin's own gets true. The first response wins, since it removes the entry; a
// second admin answering the same id is told it was not found.
int identity_verify_response_op(rpc_server_request *req, const uint8_t *, size_t) {
  if (!ops_require_admin(req)) return 0;
  cbor_value v;
  int64_t id = -1;
  if (op_arg(req, 0, &v) != 0 || cbor_reader_type(&v) != VORN_CBOR_TYPE_INTEGER)
    return vorn_rpc_server_error(req, RPC_ERR_BAD_REQUEST, "Argument 0 (id) must be int");
  if (op_arg_int64(&v, &id) != 0) id = -1; /* beyond any id: not found */
  int result = 0;
  // Both arguments are checked before the list is touched, so a malformed response leaves the
  // check waiting for a proper one.
  if (op_arg(req, 1, &v) != 0 || cbor_reader_get_bool(&v, &result) != 0)
    return vorn_rpc_server_error(req, RPC_ERR_BAD_REQUEST, "Argument 1 (result) must be bool");
  // Compared as 64-bit numbers: narrowing the argument instead would let 4294967297 match the
  // entry with id 1.
  pending_verify **pp = &pending_verifies;
  while (*pp && (int64_t)(*pp)->id != id) pp = &(*pp)->next;
  if (!*pp) return vorn_rpc_server_error(req, RPC_ERR_NOT_FOUND, "Verify request not found");
  pending_verify *entry = unlink_verify(pp);
  // The request pointer is saved before the entry that holds it is freed.
  rpc_server_request *waiting = entry->req;
  core_free(entry);
  waiting->on_end = nullptr;
  ack_bool(waiting, result);
  return ack_bool(req, 1);
}

/* ---- genesis and raw verification ---- */

/* Size of a CBOR head from its first byte (1 for an indefinite length). */
static size_t head_size(uint8_t first) {
  // The low five bits of a CBOR head give the length or say how many bytes hold it. In 0x58 they
  // are 24, so one length byte follows and the head is 2 bytes; in 0xb9 they are 25, which makes
  // it 3.
  uint8_t info = first & 31;
  return info < 24 ? 1 : info == 24 ? 2 : info == 25 ? 3 : info == 26 ? 5 : info == 27 ? 9 : 1;
}

/* Steps into a map's entries as if they were array elements (key, value, key, ...). */
static int enter_map(const cbor_value *map, cbor_value *it) {
  if (cbor_reader_type(map) != VORN_CBOR_TYPE_MAP) return -1;
  const uint8_t *p = map->ptr;
  uint8_t info = p[0] & 31;
  size_t head = head_size(p[0]);
  // Small counts sit in the first byte; larger ones are gathered from the following bytes, highest
  // first. For b9 01 2c the loop gives 1, then 1 * 256 + 44 = 300 entries.
  uint64_t count = info < 24 ? info : 0;
  for (size_t i = 1; i < head; i++) count = count << 8 | p[i];
  it->ptr = p + head;
  it->end = map->end;
  it->indefinite = info == 31;
  // A key and its value are two steps for the reader, so 300 entries become 600 items. An
  // indefinite map has no count and runs to its end mark.
  it->remaining = it->indefinite ? 0 : count * 2;
  return 0;
}

static int text_starts_with(const cbor_value *v, const char *prefix) {
  if (cbor_reader_type(v) != VORN_CBOR_TYPE_TEXT) return 0;
  size_t want = strlen(prefix);
  char text[64];
  size_t n = 0;
  // Texts of up to 63 bytes are copied and compared here. Longer ones fail the copy and are
  // compared in place below.
  if (cbor_reader_get_text(v, text, sizeof text - 1, &n) == 0) return n >= want && memcmp(text, prefix, want) == 0;
  /* Too long to copy: a definite text's bytes follow its head. */
  if ((v->ptr[0] & 31) == 31) return 0;
  size_t head = head_size(v->ptr[0]);
  // The bytes left up to the end must cover the head and the prefix before memcmp may read them.
  return (size_t)(v->end - v->ptr) >= head + want && memcmp(v->ptr + head, prefix, want) == 0;
}

/* The first signer's public key: a text key beginning with "pubkey" holding 32 bytes. */
static const char *genesis_pubkey(const uint8_t *data, size_t length, uint8_t *pubkey) {
  cbor_reader reader;
  cbor_value signers, it, entries;
  if (cbor_reader_find(&reader, data, length, "signers", &signers) != 0) return "Genesis missing signers array.";
  if (cbor_reader_enter_array(&signers, &it) != 0) return "signers is not an array.";
  // Covers an empty signers array as well as a first element of another type.
  if (cbor_reader_at_end(&it) || enter_map(&it, &entries) != 0) return "signers[0] is not a map.";
  while (!cbor_reader_at_end(&entries)) {
    // A copy of the reader's position: entries moves on to the value next, while the key still has
    // to be examined.
    cbor_value key = entries;
    if (cbor_reader_next(&entries) != 0 || cbor_reader_at_end(&entries)) break;
    uint8_t scratch[VORN_ID_LEN];
    const uint8_t *p = nullptr;
    size_t n = 0;
    // The key is matched by prefix and the value by type and exact length. A matching key with an
    // unsuitable value does not end the search; the loop goes on to the next pair.
    if (text_starts_with(&key, "pubkey") &&
        op_arg_bytes(&entries, VORN_ID_LEN, VORN_ID_LEN, scratch, &p, &n) == OP_ARG_OK) {
      memcpy(pubkey, p, VORN_ID_LEN);
      return nullptr;
    }
    if (cbor_reader_next(&entries) != 0) break;
  }
  return "No pubkey found in genesis signers.";
}

static int verify_with_pubkey(rpc_server_request *req, const uint8_t *pubkey, const uint8_t *hash,
                              const uint8_t *signature, const uint8_t *claim, size_t claim_length) {
  // Verification needs just the public key, so the other fields stay zero and there is no secret
  // to wipe.
  signer_key key;
  memset(&key, 0, sizeof key);
  memcpy(key.pubkey, pubkey, VORN_ID_LEN);
  return ack_bool(req, identity_verify_signature(&key, hash, VORN_ID_LEN, claim, claim_length, signature) == 1);
}

// Takes the public key out of the genesis document itself and checks the signature with it,
// without consulting the stored identities. True therefore means that the document fits its own
// first signer, not that the core knows the identity. The claim is mandatory here.
int identity_verify_genesis_op(rpc_server_request *req, const uint8_t *, size_t) {
  uint8_t data_scratch[IDENTITY_GENESIS_DATA_MAX], claim_scratch[IDENTITY_OP_CLAIM_MAX], signature[SIGNATURE_LEN];
  const uint8_t *data = nullptr, *claim = nullptr;
  size_t data_length = 0, claim_length = 0;
  if (data_arg(req, 0, IDENTITY_GENESIS_DATA_MAX, data_scratch, &data, &data_length) != 0) return 0;
  if (fixed_arg(req, 1, SIGNATURE_LEN, signature) != 0)
    return vorn_rpc_server_error(req, IDENTITY_SIGNING_ERROR, "Invalid signature: expected Buffer(64).");
  if (claim_arg(req, 2, 0, claim_scratch, &claim, &claim_length) != 0) return 0;
  uint8_t pubkey[VORN_ID_LEN];
  const char *problem = genesis_pubkey(data, data_length, pubkey);
  // A non-null result is the error text itself, and pubkey has not been filled in.
  if (problem) return vorn_rpc_server_error(req, IDENTITY_SIGNING_ERROR, problem);
  /* What "identity.create" signs is the uid, the hash of the genesis. */
  uint8_t hash[VORN_ID_LEN];
  vorn_sha256(data, data_length, hash);
  return verify_with_pubkey(req, pubkey, hash, signature, claim, claim_length);
}

// Checks a signature against a key and a 32-byte hash given directly by an admin. No identity is
// looked up, and the claim is mandatory.
int identity_verify_raw_op(rpc_server_request *req, const uint8_t *, size_t) {
  if (!ops_require_admin(req)) return 0;
  uint8_t pubkey[VORN_ID_LEN], hash[VORN_ID_LEN], signature[SIGNATURE_LEN], claim_scratch[IDENTITY_OP_CLAIM_MAX];
  if (fixed_arg(req, 0, VORN_ID_LEN, pubkey) != 0)
    return vorn_rpc_server_error(req, IDENTITY_SIGNING_ERROR, "Invalid pubkey: expected Buffer(32).");
  if (fixed_arg(req, 1, VORN_ID_LEN, hash) != 0)
    return vorn_rpc_server_error(req, IDENTITY_SIGNING_ERROR, "Invalid hash: expected Buffer(32).");
  if (fixed_arg(req, 2, SIGNATURE_LEN, signature) != 0)
    return vorn_rpc_server_error(req, IDENTITY_SIGNING_ERROR, "Invalid signature: expected Buffer(64).");
  const uint8_t *claim = nullptr;
  size_t claim_length = 0;
  if (claim_arg(req, 3, 0, claim_scratch, &claim, &claim_length) != 0) return 0;
  return verify_with_pubkey(req, pubkey, hash, signature, claim, claim_length);
}

/* ---- reading identities ---- */

static void write_signers(cbor_writer *w, const vorn_identity *r) {
  cbor_writer_open_array(w, "signers");
  // The stored count is capped at the array's size, so a record with a larger number cannot lead
  // the loop past the end.
  int n = r->num_signers < IDENTITY_MAX_SIGNERS ? r->num_signers : IDENTITY_MAX_SIGNERS;
  for (int i = 0; i < n; i++) {
    uint8_t id[VORN_ID_LEN];
    // The signer id is not read from the record but derived as the SHA-256 of the public key.
    sha256_32(r->signers[i].pubkey, id);
    cbor_writer_open_map_item(w);
    cbor_writer_put_bytes(w, "signerId", id, sizeof id);
    if (r->signers[i].name[0]) cbor_writer_put_string(w, "name", r->signers[i].name);
    cbor_writer_close(w);
  }
  cbor_writer_close(w);
}

/* What an app sees of r's contacts: everything for an admin (viewer NULL); for any other app only
 * the contacts of an identity granted to it that its contact filter lets through. */
static int contact_visible(vorn_core *core, const service_entry *viewer, const vorn_identity *r, const uint8_t *contact) {
  if (!viewer) return 1;
  return app_db_has_identity(core, viewer->vsid, r->uid) && app_contact_allowed(core, viewer->vsid, r->uid, contact);
}

// With filled at 0 the array is still written, but empty. identity_get_full uses this for
// identities without a private key.
static void write_contacts(vorn_core *core, cbor_writer *w, const vorn_identity *r, int filled,
                           const service_entry *viewer) {
  cbor_writer_open_array(w, "contacts");
  for (int i = 0; filled && i < r->contact_count; i++)
    if (contact_visible(core, viewer, r, r->contacts[i])) cbor_writer_add_bytes(w, r->contacts[i], VORN_ID_LEN);
  cbor_writer_close(w);
}

/* One "identity.list" item: the full form (viewer NULL) carries the signers and every contact; the
 * short form has no signers and only the contacts the viewing app may see. */
static void write_list_item(vorn_core *core, cbor_writer *w, const vorn_identity *r, const service_entry *viewer) {
  cbor_writer_open_map_item(w);
  cbor_writer_put_bytes(w, "uid", r->uid, VORN_ID_LEN);
  cbor_writer_put_string(w, "name", r->name);
  cbor_writer_put_bool(w, "privkey", r->has_privkey);
  /* "contacts" only when the viewer may see one: its mere presence would tell of hidden ones. */
  int visible = 0;
  // Stops at the first visible contact; write_contacts then applies the same test to each one.
  for (int i = 0; r->has_privkey && i < r->contact_count && !visible; i++)
    visible = contact_visible(core, viewer, r, r->contacts[i]);
  if (visible) write_contacts(core, w, r, 1, viewer);
  if (!viewer && r->num_signers > 0) write_signers(w, r);
  cbor_writer_close(w);
}

static int listed_already(uint8_t (*listed)[VORN_ID_LEN], int count, const uint8_t *uid) {
  for (int i = 0; i < count; i++)
    if (memcmp(listed[i], uid, VORN_ID_LEN) == 0) return 1;
  return 0;
}

// An admin gets each identity in full. Another app gets its granted identities and the contacts
// its filter allows, in the short form and without repeats. A request without a service entry gets
// an empty array.
int identity_list_all(rpc_server_request *req, const uint8_t *, size_t) {
  vorn_core *core = core_of(req);
  uint8_t *buf = (uint8_t *)core_malloc(LIST_BUFFER);
  if (!buf) return vorn_rpc_server_error(req, RPC_ERR_INTERNAL, "Out of memory");
  cbor_writer w;
  cbor_writer_init_empty(&w, buf, LIST_BUFFER);
  cbor_writer_root_array(&w);
  const service_entry *caller = caller_of(req);
  if (caller && caller->admin) {
    for (const vorn_identity *r = identity_first(core); r; r = identity_next((vorn_identity *)r))
      write_list_item(core, &w, r, nullptr);
  } else if (caller) {
    const app_permission_entry *entry = app_db_find(core, caller->vsid);
    // Remembers the uids written so far, because one identity can be reached both as a grant and
    // as a contact of several grants.
    uint8_t listed[IDENTITY_LIST_MAX][VORN_ID_LEN];
    int count = 0;
    for (int g = 0; entry && g < entry->identity_count && g < APP_MAX_IDENTITIES && count < IDENTITY_LIST_MAX; g++) {
      const vorn_identity *granted = identity_find(core, entry->identities[g]);
      if (!granted) continue;
      // Only the item is skipped when it was listed before, not its contacts. If B is a contact of
      // A and both are granted, B is written while A is handled, and B's own contacts still follow
      // on its turn.
      if (!listed_already(listed, count, granted->uid)) {
        write_list_item(core, &w, granted, caller);
        memcpy(listed[count++], granted->uid, VORN_ID_LEN);
      }
      if (!granted->has_privkey) continue;
      for (int c = 0; c < granted->contact_count && count < IDENTITY_LIST_MAX; c++) {
        const vorn_identity *contact = identity_find(core, granted->contacts[c]);
        if (!contact || listed_already(listed, count, contact->uid)) continue;
        if (!app_contact_allowed(core, caller->vsid, granted->uid, contact->uid)) continue;
        write_list_item(core, &w, contact, caller);
        memcpy(listed[count++], contact->uid, VORN_ID_LEN);
      }
    }
  }
  // The buffer is not freed here: it goes to identity_send_reply together with the writer.
  return identity_send_reply(req, &w, buf, "CBOR error in identity_list_all");
}

/* A non-admin app may read an identity granted to it, or a contact of one of its granted local
 * identities that its contact filter lets through. */
static int app_may_read(vorn_core *core, const uint8_t *vsid, const uint8_t *uid) {
  if (app_db_has_identity(core, vsid, uid)) return 1;
  const app_permission_entry *entry = app_db_find(core, vsid);
  for (int g = 0; entry && g < entry->identity_count && g < APP_MAX_IDENTITIES; g++) {
    const uint8_t *luid = entry->identities[g];
    const vorn_identity *local = identity_find(core, luid);
    // Each condition is needed: the granted identity must be a local one with a private key, uid
    // must be among its contacts, and the app's filter must allow that contact.
    if (local && local->has_privkey && contact_exists(core, luid, uid) && app_contact_allowed(core, vsid, luid, uid))
      return 1;
  }
  return 0;
}

/* Room for everything "identity.get" writes about r: the answer never outgrows its buffer. */
static size_t identity_get_size(const vorn_identity *r) {
  size_t hosts = 0;
  for (const identity_host *h = r->hosts; h; h = h->next) hosts++;
  // A contact takes 34 bytes, 32 for the id and 2 for the head of the byte string. Whoever adds a
  // field to the "identity.get" answer must make room for it in this sum.
  return 512 + (size_t)IDENTITY_MAX_SIGNERS * 96 + (size_t)r->contact_count * (VORN_ID_LEN + 2) +
         hosts * (160 + IDENTITY_HOST_TRANSPORTS * (IDENTITY_TRANSPORT_SIZE + 2)) + (size_t)r->genesis_length + 16;
}

int identity_get_full(rpc_server_request *req, const uint8_t *, size_t) {
  vorn_core *core = core_of(req);
  uint8_t uid[VORN_ID_LEN];
  if (identity_uid_arg(req, uid, "Argument 1 must be Buffer", "Argument 1 must be Buffer(32)") != 0) return 0;
  const service_entry *caller = caller_of(req);
  int with_signers = !caller || caller->admin;
  // Permission is tested before the lookup, so an app asking for an unknown uid gets the same
  // refusal as for an existing one it may not read, and learns nothing about which identities
  // exist.
  if (!with_signers && !app_may_read(core, caller->vsid, uid))
    return vorn_rpc_server_error(req, RPC_ERR_FORBIDDEN, "Identity not granted");
  const vorn_identity *r = identity_find(core, uid);
  if (!r) return vorn_rpc_server_error(req, RPC_ERR_NOT_FOUND, "Identity not found");

  size_t size = identity_get_size(r);
  uint8_t *buf = (uint8_t *)core_malloc(size);
  if (!buf) return vorn_rpc_server_error(req, RPC_ERR_INTERNAL, "Internal error");
  cbor_writer w;
  cbor_writer_init(&w, buf, size);
  cbor_writer_put_bytes(&w, "uid", r->uid, VORN_ID_LEN);
  cbor_writer_put_string(&w, "name", r->name);
  cbor_writer_put_bool(&w, "privkey", r->has_privkey);
  if (with_signers) write_signers(&w, r);
  write_contacts(core, &w, r, r->has_privkey, with_signers ? nullptr : caller);
  cbor_writer_open_array(&w, "hosts");
  for (const identity_host *h = r->hosts; h; h = h->next) {
    cbor_writer_open_map_item(&w);
    cbor_writer_put_bytes(&w, "hostId", h->host_id, VORN_ID_LEN);
    identity_write_host_details(&w, h);
    // A zero time and a false flag are left out of the host's map, so a reader has to take a
    // missing field as "not known" or "not public".
    if (h->last_seen) cbor_writer_put_int64(&w, "lastSeen", h->last_seen);
    if (h->is_public) cbor_writer_put_bool(&w, "public", 1);
    cbor_writer_close(&w);
  }
  cbor_writer_close(&w);
  if (r->has_head_hash) cbor_writer_put_bytes(&w, "headHash", r->head_hash, VORN_ID_LEN);
  /* An admin that lost the identity's document can store it again under the same uid. */
  if (with_signers && r->genesis_length) cbor_writer_put_bytes(&w, "genesis", r->genesis, (size_t)r->genesis_length);
  return identity_send_reply(req, &w, buf, "CBOR error in identity_get_full");
}

int identity_contact_list(rpc_server_request *req, const uint8_t *, size_t) {
  if (!ops_require_admin(req)) return 0;
  vorn_core *core = core_of(req);
  uint8_t uid[VORN_ID_LEN];
  if (op_arg_id(req, 0, uid) != OP_ARG_OK)
    return vorn_rpc_server_error(req, RPC_ERR_BAD_REQUEST, "Argument 1 must be Buffer(32)");
  const vorn_identity *r = identity_find(core, uid);
  if (!r) return vorn_rpc_server_error(req, RPC_ERR_NOT_FOUND, "Identity not found");
  if (!r->has_privkey) return vorn_rpc_server_error(req, RPC_ERR_BAD_REQUEST, "Contact identity has no contacts list");
  // The 16 spare bytes per contact cover the framing: 1 for the map, 4 for the key "uid", 2 for
  // the id's head, 5 for the key "name" and 2 for the name's head make 14.
  size_t size = 64 + (size_t)r->contact_count * (VORN_ID_LEN + IDENTITY_NAME_SIZE + 16);
  uint8_t *buf = (uint8_t *)core_malloc(size);
  if (!buf) return vorn_rpc_server_error(req, RPC_ERR_INTERNAL, "Internal error");
  cbor_writer w;
  cbor_writer_init_empty(&w, buf, size);
  cbor_writer_root_array(&w);
  for (int i = 0; i < r->contact_count; i++) {
    const vorn_identity *c = identity_find(core, r->contacts[i]);
    // A contact id without a stored record is passed over, so the answer can be shorter than
    // contact_count.
    if (!c) continue;
    cbor_writer_open_map_item(&w);
    cbor_writer_put_bytes(&w, "uid", c->uid, VORN_ID_LEN);
    cbor_writer_put_string(&w, "name", c->name);
    cbor_writer_close(&w);
  }
  return identity_send_reply(req, &w, buf, "CBOR error in identity_contact_list");
}

/* ---- changing identities ---- */

/* A text value of any length cut to size-1 bytes; 0 when the value is not a readable text. */
static int text_value(const cbor_value *v, char *out, size_t size) {
  return op_arg_text_cut(v, out, size, nullptr) == OP_ARG_OK;
}

// Builds a host record from a CBOR map; the caller owns the result. Missing or unreadable fields
// keep their zero or empty value, and null is returned only when memory runs out.
static identity_host *host_from_map(const cbor_value *map) {
  identity_host *h = (identity_host *)core_malloc(sizeof *h);
  if (!h) return nullptr;
  memset(h, 0, sizeof *h);
  cbor_value v, it;
  if (cbor_reader_map_get(map, "hostId", &v) == 0) {
    uint8_t scratch[VORN_ID_LEN];
    const uint8_t *p = nullptr;
    size_t n = 0;
    // Ids shorter than 32 bytes are accepted and stay zero-padded from the memset.
    if (op_arg_bytes(&v, 0, VORN_ID_LEN, scratch, &p, &n) == OP_ARG_OK && n) memcpy(h->host_id, p, n);
  }
  if (cbor_reader_map_get(map, "name", &v) == 0) text_value(&v, h->name, sizeof h->name);
  if (cbor_reader_map_get(map, "role", &v) == 0) text_value(&v, h->role, sizeof h->role);
  int flag = 0;
  if (cbor_reader_map_get(map, "public", &v) == 0 && cbor_reader_get_bool(&v, &flag) == 0) h->is_public = flag ? 1 : 0;
  if (cbor_reader_map_get(map, "transports", &v) == 0 && cbor_reader_enter_array(&v, &it) == 0) {
    // The count moves on only after a readable text, so an unreadable item's slot is used again by
    // the next one. Items beyond IDENTITY_HOST_TRANSPORTS are ignored.
    for (; !cbor_reader_at_end(&it) && h->transport_count < IDENTITY_HOST_TRANSPORTS; cbor_reader_next(&it))
      if (text_value(&it, h->transports[h->transport_count], IDENTITY_TRANSPORT_SIZE)) h->transport_count++;
  }
  return h;
}

// Applies "name", "hosts" and "headHash" independently of each other. A field that is missing or
// has an unusable value is passed over without an error, and the record is saved and signalled
// only if at least one field was taken.
int identity_update_op(rpc_server_request *req, const uint8_t *, size_t) {
  if (!ops_require_admin(req)) return 0;
  vorn_core *core = core_of(req);
  uint8_t uid[VORN_ID_LEN];
  if (op_arg_id(req, 0, uid) != OP_ARG_OK)
    return vorn_rpc_server_error(req, RPC_ERR_BAD_REQUEST, "Argument 1 must be Buffer(32)");
  cbor_value changes, v, it;
  if (op_arg(req, 1, &changes) != 0 || cbor_reader_type(&changes) != VORN_CBOR_TYPE_MAP)
    return vorn_rpc_server_error(req, RPC_ERR_BAD_REQUEST, "Argument 2 must be object");
  vorn_identity *r = identity_find(core, uid);
  if (!r) return vorn_rpc_server_error(req, RPC_ERR_NOT_FOUND, "Identity not found");

  int applied = 0;
  char name[IDENTITY_NAME_SIZE + 1];
  size_t name_length = 0;
  if (cbor_reader_map_get(&changes, "name", &v) == 0 &&
      op_arg_text(&v, name, IDENTITY_NAME_SIZE, &name_length) == OP_ARG_OK) {
    name_length = op_utf8_cut(name, name_length, IDENTITY_NAME_SIZE - 1);
    memcpy(r->name, name, name_length);
    r->name[name_length] = 0;
    applied = 1;
  }
  if (cbor_reader_map_get(&changes, "hosts", &v) == 0 && cbor_reader_enter_array(&v, &it) == 0) {
    // tail points at the link to fill next, which keeps the hosts in the order given without a
    // special case for the first.
    identity_host *first = nullptr, **tail = &first;
    int count = 0;
    for (; !cbor_reader_at_end(&it) && count < IDENTITY_MAX_HOSTS; cbor_reader_next(&it)) {
      // Items that are not maps are skipped and do not count towards IDENTITY_MAX_HOSTS.
      if (cbor_reader_type(&it) != VORN_CBOR_TYPE_MAP) continue;
      identity_host *h = host_from_map(&it);
      if (!h) continue;
      *tail = h;
      tail = &h->next;
      count++;
    }
    // The new list replaces the old one as a whole, so an empty "hosts" array removes all hosts.
    // The old list is released only after the new one is complete, and next is read before its
    // node is freed.
    for (identity_host *old = r->hosts; old;) {
      identity_host *next = old->next;
      core_free(old);
      old = next;
    }
    r->hosts = first;
    r->host_count = (uint8_t)count;
    applied = 1;
  }
  if (cbor_reader_map_get(&changes, "headHash", &v) == 0) {
    uint8_t scratch[VORN_ID_LEN];
    const uint8_t *p = nullptr;
    size_t n = 0;
    // Only a value of exactly 32 bytes is taken; otherwise the present head hash stays.
    if (op_arg_bytes(&v, VORN_ID_LEN, VORN_ID_LEN, scratch, &p, &n) == OP_ARG_OK) {
      memcpy(r->head_hash, p, VORN_ID_LEN);
      r->has_head_hash = 1;
      applied = 1;
    }
  }
  if (applied) {
    if (identity_save(core, r) != 0) return vorn_rpc_server_error(req, RPC_ERR_INTERNAL, "Failed to save identity");
    core_signal_all(core, "identity");
  }
  uint8_t buf[32];
  cbor_writer w;
  cbor_writer_init(&w, buf, sizeof buf);
  cbor_writer_put_bool(&w, "success", 1);
  size_t n = cbor_writer_finish(&w);
  return rpc_server_send_ack(req, buf, n);
}

// Tears down what rests on the identity before deleting its record: first its connections, then
// its relays, then its contact requests.
int identity_remove_op(rpc_server_request *req, const uint8_t *, size_t) {
  if (!ops_require_admin(req)) return 0;
  vorn_core *core = core_of(req);
  uint8_t uid[VORN_ID_LEN];
  if (identity_uid_arg(req, uid, "Argument 1 (uid) must be Buffer(32)", "Argument 1 (uid) must be 32 bytes") != 0)
    return 0;
  if (!identity_exists(core, uid)) return vorn_rpc_server_error(req, RPC_ERR_NOT_FOUND, "Identity not found");
  // Null in place of a signer id: the whole identity is going, not one of its signers.
  connection_close_standing_on(core, uid, nullptr);
  relay_close_for_uid(core, uid);
  contact_requests_drop_for(core, uid);
  int removed = identity_delete(core, uid) == 0;
  // The answer goes out before the signal, so there is no need to look the caller up again as in
  // identity_signer_remove_op, which answers after signalling.
  ack_bool(req, removed);
  core_signal_all(core, "identity");
  return 0;
}
