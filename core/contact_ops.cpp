/* Making contacts out of exported identities: import of an identity document into the identity
 * table, and adding a stored identity to a local identity's contacts. */
#include "core/contact_ops.h"

#include <string.h>

#include "core/cbor.h"
#include "core/hooks.h"
#include "core/identity.h"
#include "core/op_args.h"
#include "core/ops.h"
#include "core/services.h"

#define IMPORT_MAX 16384
#define IMPORT_REPLY_BUFFER 16384

/* The contact import's own error codes. */
enum {
  CONTACT_IMPORT_BAD_DOCUMENT = 76, /* the document is missing, too large or unreadable, or names no signer */
  CONTACT_IMPORT_SAVE_FAILED = 201, /* the identity could not be stored */
  CONTACT_IMPORT_EXISTS = 202,      /* the identity is already in the table */
};

static vorn_core *request_core(rpc_server_request *req) { return (vorn_core *)req->server->context; }

static bool text_at(const cbor_value *map, const char *key, char *out, size_t size) {
  cbor_value v;
  size_t n = 0;
  if (cbor_reader_map_get(map, key, &v) != 0 || cbor_reader_type(&v) != VORN_CBOR_TYPE_TEXT) return false;
  if (cbor_reader_get_text(&v, out, size - 1, &n) != 0) return false;
  out[n] = 0;
  return true;
}

/* A byte string of at most `size` bytes; its length, or -1. */
static long bytes_at(const cbor_value *map, const char *key, uint8_t *out, size_t size) {
  cbor_value v;
  size_t n = 0;
  if (cbor_reader_map_get(map, key, &v) != 0 || cbor_reader_type(&v) != VORN_CBOR_TYPE_BYTES) return -1;
  if (cbor_reader_get_bytes(&v, out, size, &n) != 0) return -1;
  return (long)n;
}

static bool is_map(const cbor_value *v) { return cbor_reader_type(v) == VORN_CBOR_TYPE_MAP; }

static int import_fail(rpc_server_request *req, const char *message) {
  core_log_line("%s", message);
  return vorn_rpc_server_error(req, CONTACT_IMPORT_BAD_DOCUMENT, message);
}

static void read_host(const cbor_value *item, identity_host *h) {
  memset(h, 0, sizeof *h);
  bytes_at(item, "host_id", h->host_id, VORN_ID_LEN);
  text_at(item, "role", h->role, sizeof h->role);
  cbor_value list, it;
  if (cbor_reader_map_get(item, "transports", &list) != 0 || cbor_reader_enter_array(&list, &it) != 0) return;
  while (!cbor_reader_at_end(&it) && h->transport_count < IDENTITY_HOST_TRANSPORTS) {
    if (cbor_reader_type(&it) == VORN_CBOR_TYPE_TEXT) {
      char *t = h->transports[h->transport_count];
      size_t n = 0;
      if (cbor_reader_get_text(&it, t, IDENTITY_TRANSPORT_SIZE - 1, &n) == 0) {
        t[n] = 0;
        h->transport_count++;
      } else {
        t[0] = 0;
      }
    }
    if (cbor_reader_next(&it) != 0) break;
  }
}

int identity_contact_import_op_handler(rpc_server_request *req, const uint8_t *args, size_t args_length) {
  if (!ops_require_admin(req)) return 0;
  vorn_core *core = request_core(req);
  cbor_reader reader;
  cbor_value arg;
  if (cbor_reader_array_at(&reader, args, args_length, 0, &arg) != 0 || cbor_reader_type(&arg) != VORN_CBOR_TYPE_BYTES)
    return import_fail(req, "Expected argument 1 to be Buffer");
  size_t doc_length = 0;
  const uint8_t *doc = cbor_reader_bytes_ptr(&arg, &doc_length);
  if (doc && doc_length > IMPORT_MAX) return import_fail(req, "Import data too large");
  if (!doc) return import_fail(req, "Failed to read import data");
  /* The argument was read; a document that is not a map has no { uid, name, signers } to take. */
  cbor_reader inner;
  if (cbor_reader_init(&inner, doc, doc_length) != 0 || !is_map(&inner.root))
    return import_fail(req, "Invalid import format - expected { uid, name, signers }");
  const cbor_value *root = &inner.root;

  vorn_identity record;
  memset(&record, 0, sizeof record);
  cbor_value v;
  if (cbor_reader_map_get(root, "uid", &v) != 0 || cbor_reader_type(&v) != VORN_CBOR_TYPE_BYTES)
    return import_fail(req, "Invalid import format - expected { uid, name, signers }");
  size_t n = 0;
  if (cbor_reader_get_bytes(&v, record.uid, VORN_ID_LEN, &n) != 0 || n != VORN_ID_LEN)
    return import_fail(req, "Invalid uid field");
  if (!text_at(root, "name", record.name, sizeof record.name)) return import_fail(req, "Missing or invalid name field");

  cbor_value list, it;
  if (cbor_reader_map_get(root, "signers", &list) == 0 && cbor_reader_enter_array(&list, &it) == 0) {
    while (!cbor_reader_at_end(&it) && record.num_signers < IDENTITY_MAX_SIGNERS) {
      if (is_map(&it)) {
        identity_signer *s = &record.signers[record.num_signers];
        long k = bytes_at(&it, "pubkey", s->pubkey, VORN_ID_LEN);
        text_at(&it, "name", s->name, sizeof s->name);
        /* A key shorter than 32 bytes could never check a signature. */
        if (k == VORN_ID_LEN)
          record.num_signers++;
        else
          memset(s, 0, sizeof *s);
      }
      if (cbor_reader_next(&it) != 0) break;
    }
  }
  uint8_t head[VORN_ID_LEN];
  if (bytes_at(root, "headHash", head, sizeof head) == VORN_ID_LEN) {
    memcpy(record.head_hash, head, VORN_ID_LEN);
    record.has_head_hash = 1;
  }
  if (record.num_signers == 0) return import_fail(req, "Identity has no signers");
  if (identity_find(core, record.uid))
    return vorn_rpc_server_error(req, CONTACT_IMPORT_EXISTS, "Identity already exists.");
  uint8_t uid[VORN_ID_LEN];
  char name[IDENTITY_NAME_SIZE];
  memcpy(uid, record.uid, VORN_ID_LEN);
  memcpy(name, record.name, sizeof name);
  if (identity_save(core, &record) != 0) {
    /* Nothing half-imported stays behind: a retry must not meet "already exists". */
    vorn_identity *stored = identity_find(core, uid);
    if (stored) identity_discard(core, stored);
    return vorn_rpc_server_error(req, CONTACT_IMPORT_SAVE_FAILED, "Failed to save identity.");
  }

  if (cbor_reader_map_get(root, "hosts", &list) == 0 && cbor_reader_enter_array(&list, &it) == 0) {
    while (!cbor_reader_at_end(&it)) {
      if (is_map(&it)) {
        identity_host h;
        read_host(&it, &h);
        if (h.transport_count > 0) identity_add_host(core, uid, &h);
      }
      if (cbor_reader_next(&it) != 0) break;
    }
  }

  uint8_t *buf = (uint8_t *)core_malloc(IMPORT_REPLY_BUFFER);
  if (!buf) return vorn_rpc_server_error(req, RPC_ERR_INTERNAL, "Internal error");
  cbor_writer w;
  cbor_writer_init(&w, buf, IMPORT_REPLY_BUFFER);
  cbor_writer_put_bytes(&w, "uid", uid, VORN_ID_LEN);
  cbor_writer_put_string(&w, "name", name);
  size_t out = cbor_writer_finish(&w);
  int rc = out ? rpc_server_send_ack(req, buf, out) : vorn_rpc_server_error(req, RPC_ERR_INTERNAL, "Internal error");
  core_free(buf);
  return rc;
}

int identity_contact_add_op_handler(rpc_server_request *req, const uint8_t *, size_t) {
  if (!ops_require_admin(req)) return 0;
  vorn_core *core = request_core(req);
  uint8_t ids[2][VORN_ID_LEN];
  static const char *const errors[2] = {"Expected luid: Buffer(32)", "Expected ruid: Buffer(32)"};
  for (int i = 0; i < 2; i++)
    if (op_arg_id(req, i, ids[i]) != OP_ARG_OK) return vorn_rpc_server_error(req, RPC_ERR_BAD_REQUEST, errors[i]);
  if (!identity_find(core, ids[0])) return vorn_rpc_server_error(req, RPC_ERR_NOT_FOUND, "Local identity not found.");
  if (!identity_find(core, ids[1]))
    return vorn_rpc_server_error(
        req, RPC_ERR_NOT_FOUND, "Remote identity not found in database. Import it first with identity.contact.import.");
  if (contact_add(core, ids[0], ids[1]) != 0)
    return vorn_rpc_server_error(req, RPC_ERR_BAD_REQUEST, "Invalid parameters.");
  core_signal_all(core, "identity");
  uint8_t buf[4];
  cbor_writer w;
  cbor_writer_init_empty(&w, buf, sizeof buf);
  cbor_writer_root_bool(&w, 1);
  size_t n = cbor_writer_finish(&w);
  return n ? rpc_server_send_ack(req, buf, n)
           : vorn_rpc_server_error(req, RPC_ERR_INTERNAL, "Failed writing response.");
}

void vorn_core_send_contact_request(vorn_core *, struct vorn_context *) {
  /* The contact request exchange is not served by this core yet: nothing is sent. */
}
