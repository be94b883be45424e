/* Making contacts: import of identity documents and direct adding, the contact request exchange
 * on both cores with the bounded pending list, and join mode for a second device of an identity. */
#include "core/contact_ops.h"

#include <sodium.h>
#include <string.h>

#include "core/cbor.h"
#include "core/connection.h"
#include "core/connection_manager.h"
#include "core/relay.h"
#include "core/hooks.h"
#include "core/identity.h"
#include "core/identity_cert.h"
#include "core/nearby.h"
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


/* ---- contact requests ---- */

/* The contact request exchange's own error codes. */
enum {
  CONTACT_REQUEST_DECLINED = 123,      /* the receiver declined, or its pending list is full */
  CONTACT_REQUEST_BAD_META = 340,      /* request.send: the meta is too large or unreadable */
  CONTACT_REQUEST_NO_CONNECTION = 341, /* request.send: no free connection slot */
  CONTACT_REQUEST_FAILED = 344,        /* a reply could not be written, or the request's connection is gone */
  CONTACT_REQUEST_BAD_ARG = 345,       /* a wrong id or cert argument */
  CONTACT_REQUEST_BAD_CERT = 351,      /* the cert's document lacks what a request needs */
  CONTACT_REQUEST_NOT_FOUND = 356,     /* no pending request of that pair */
  CONTACT_REQUEST_BAD_ARGS = 501,      /* receiver: no argument map, or no usable requester document */
  CONTACT_REQUEST_NO_BYTES = 502,      /* receiver: no data or meta byte string */
  CONTACT_REQUEST_NO_SIGNATURES = 503, /* receiver: no signatures array */
};

#define REQUEST_SEND_CERT_MAX 16384
#define CERT_TRANSPORT_MAX 64
/* The most one pending request adds to the list reply: ids, name, 16 signers of a key and a
 * 47-byte name, meta, and the keys and heads around them. */
#define REQUEST_LIST_ENTRY_MAX (128 + IDENTITY_MAX_SIGNERS * 112 + CONTACT_REQUEST_META_MAX + 16)
#define REQUEST_DATA_HOSTS_MAX 16

static const char CONNECTION_GONE[] = "Friend request connection not found while trying to accept.";
static const char NO_CERT[] = "Could not construct the signed cert";

static int ack_true(rpc_server_request *req, int32_t code) {
  uint8_t buf[4];
  cbor_writer w;
  cbor_writer_init_empty(&w, buf, sizeof buf);
  cbor_writer_root_bool(&w, 1);
  size_t n = cbor_writer_finish(&w);
  return n ? rpc_server_send_ack(req, buf, n) : vorn_rpc_server_error(req, code, "Failed writing response.");
}

static vorn_context *connection_with_id(vorn_core *core, uint32_t id) {
  vorn_context *pool = connection_pool_get(core);
  for (int i = 0; id && pool && i < VORN_POOL_SIZE; i++)
    if (pool[i].state != CTX_IDLE && pool[i].id == id) return &pool[i];
  return nullptr;
}

static void close_connection_id(vorn_core *core, uint32_t id) {
  vorn_context *c = connection_with_id(core, id);
  if (c && c->state != CTX_CLOSING) connection_close(core, c);
}

/* A map meta whose "type" is "join-identity". */
static bool meta_is_join(const uint8_t *meta, size_t length) {
  cbor_reader r;
  char type[16];
  if (!meta || length == 0 || cbor_reader_init(&r, meta, length) != 0 || !is_map(&r.root)) return false;
  return text_at(&r.root, "type", type, sizeof type) && strcmp(type, "join-identity") == 0;
}

enum { DOCUMENT_OK = 0, DOCUMENT_NO_UID = 1, DOCUMENT_NO_NAME = 2 };

/* An identity record from a peer's identity document: uid and name are required; of the signers
 * and hosts the first 16 maps are taken, and a field that does not fit stays empty. The caller
 * releases it with identity_free_contents whatever the result. */
static int identity_from_document(const uint8_t *doc, size_t length, vorn_identity *out) {
  memset(out, 0, sizeof *out);
  cbor_reader r;
  if (length == 0 || cbor_reader_init(&r, doc, length) != 0 || !is_map(&r.root)) return DOCUMENT_NO_UID;
  const cbor_value *root = &r.root;
  if (bytes_at(root, "uid", out->uid, VORN_ID_LEN) != VORN_ID_LEN) return DOCUMENT_NO_UID;
  if (!text_at(root, "name", out->name, sizeof out->name)) return DOCUMENT_NO_NAME;
  cbor_value list, it;
  if (cbor_reader_map_get(root, "signers", &list) == 0 && cbor_reader_enter_array(&list, &it) == 0) {
    while (!cbor_reader_at_end(&it) && out->num_signers < IDENTITY_MAX_SIGNERS) {
      if (is_map(&it)) {
        identity_signer *s = &out->signers[out->num_signers++];
        if (bytes_at(&it, "pubkey", s->pubkey, VORN_ID_LEN) < 0) memset(s->pubkey, 0, sizeof s->pubkey);
        if (!text_at(&it, "name", s->name, sizeof s->name)) s->name[0] = 0;
      }
      if (cbor_reader_next(&it) != 0) break;
    }
  }
  identity_host **tail = &out->hosts;
  if (cbor_reader_map_get(root, "hosts", &list) == 0 && cbor_reader_enter_array(&list, &it) == 0) {
    while (!cbor_reader_at_end(&it) && out->host_count < REQUEST_DATA_HOSTS_MAX) {
      if (is_map(&it)) {
        identity_host *h = (identity_host *)core_malloc(sizeof *h);
        if (!h) break;
        read_host(&it, h);
        if (bytes_at(&it, "host_id", h->host_id, VORN_ID_LEN) < 0) memset(h->host_id, 0, sizeof h->host_id);
        if (!text_at(&it, "name", h->name, sizeof h->name)) h->name[0] = 0;
        if (!text_at(&it, "role", h->role, sizeof h->role)) h->role[0] = 0;
        *tail = h;
        tail = &h->next;
        out->host_count++;
      }
      if (cbor_reader_next(&it) != 0) break;
    }
  }
  return DOCUMENT_OK;
}

/* Whether the identity lists this signer key; an empty key (one that did not fit) is nobody's. */
static bool holds_signer(const vorn_identity *id, const uint8_t *pubkey) {
  static const uint8_t none[VORN_ID_LEN] = {0};
  if (memcmp(pubkey, none, VORN_ID_LEN) == 0) return false;
  for (int i = 0; i < id->num_signers && i < IDENTITY_MAX_SIGNERS; i++)
    if (memcmp(id->signers[i].pubkey, pubkey, VORN_ID_LEN) == 0) return true;
  return false;
}

void contact_request_hold_key(vorn_context *c, const uint8_t *pubkey) {
  static const uint8_t none[VORN_ID_LEN] = {0};
  if (memcmp(pubkey, none, VORN_ID_LEN) == 0 || c->contact_request_key_count >= VORN_CONTACT_REQUEST_KEYS) return;
  memcpy(c->contact_request_keys[c->contact_request_key_count++], pubkey, VORN_ID_LEN);
}

bool contact_request_hold_stored_keys(vorn_core *core, vorn_context *c, const uint8_t *uid) {
  const vorn_identity *stored = identity_find(core, uid);
  if (!stored) return false;
  for (int i = 0; i < stored->num_signers && i < IDENTITY_MAX_SIGNERS; i++)
    contact_request_hold_key(c, stored->signers[i].pubkey);
  return true;
}

const uint8_t *contact_request_held_key(const vorn_context *c, const uint8_t *signer_id) {
  for (int i = 0; i < c->contact_request_key_count && i < VORN_CONTACT_REQUEST_KEYS; i++) {
    uint8_t id[VORN_ID_LEN];
    sha256_32(c->contact_request_keys[i], id);
    if (memcmp(id, signer_id, VORN_ID_LEN) == 0) return c->contact_request_keys[i];
  }
  return nullptr;
}

/* ---- the pending list ---- */

static void pending_free(pending_contact_request *p) {
  identity_free_contents(&p->requester);
  if (p->meta) core_free(p->meta);
  core_free(p);
}

static void pending_unlink(vorn_core *core, pending_contact_request *p) {
  pending_contact_request **pp = &core->contact_requests;
  while (*pp && *pp != p) pp = &(*pp)->next;
  if (*pp) *pp = p->next;
  p->next = nullptr;
}

static pending_contact_request *pending_find(vorn_core *core, const uint8_t *luid, const uint8_t *ruid) {
  for (pending_contact_request *p = core->contact_requests; p; p = p->next)
    if (memcmp(p->luid, luid, VORN_ID_LEN) == 0 && memcmp(p->requester.uid, ruid, VORN_ID_LEN) == 0) return p;
  return nullptr;
}

/* The open request of a pending entry while its own connection lives; closing a connection ends its
 * requests, so the pointer is good exactly then. */
static rpc_server_request *pending_open_request(vorn_core *core, const pending_contact_request *p) {
  return p->request && connection_with_id(core, p->connection_id) ? p->request : nullptr;
}

/* A pending request's open request ended (answered, or its connection closed): it has none now. */
static void pending_request_ended(rpc_server_request *req) {
  vorn_core *core = (vorn_core *)req->server->context;
  for (pending_contact_request *p = core->contact_requests; p; p = p->next)
    if (p->request == req) p->request = nullptr;
}

pending_contact_request *pending_contact_request_add(vorn_core *core, pending_contact_request *record) {
  pending_contact_request *p = (pending_contact_request *)core_malloc(sizeof *p);
  if (!p) {
    core_log_line("Out of memory for a pending contact request");
    return nullptr;
  }
  memcpy(p, record, sizeof *p);
  p->next = nullptr;
  record->requester.hosts = nullptr;
  record->requester.host_count = 0;
  record->meta = nullptr;
  record->meta_length = 0;
  pending_contact_request **tail = &core->contact_requests;
  while (*tail) tail = &(*tail)->next;
  *tail = p;
  return p;
}

void contact_requests_drop_for(vorn_core *core, const uint8_t *luid) {
  pending_contact_request **pp = &core->contact_requests;
  while (*pp) {
    pending_contact_request *p = *pp;
    if (memcmp(p->luid, luid, VORN_ID_LEN) != 0) {
      pp = &p->next;
      continue;
    }
    *pp = p->next;
    close_connection_id(core, p->connection_id);
    pending_free(p);
  }
}

/* Room for one more entry from `source`. A fresh key costs nothing, an address does: when the list
 * is full, what goes is an entry whose request can no longer be answered, the oldest of the address
 * holding most within the network holding most (the newcomer counted), so that one network flooding
 * under fresh keys pushes out only its own. false when the newcomer's own share is the largest and
 * none of it can go. */
static bool pending_make_room(vorn_core *core, const vorn_origin *source) {
  vorn_share_entry entries[CONTACT_REQUESTS_MAX];
  pending_contact_request *held[CONTACT_REQUESTS_MAX];
  int count = 0;
  for (pending_contact_request *p = core->contact_requests; p && count < CONTACT_REQUESTS_MAX; p = p->next) {
    held[count] = p;
    entries[count] = {&p->source, (uint32_t)count, !pending_open_request(core, p)};
    count++;
  }
  if (count < CONTACT_REQUESTS_MAX) return true;
  bool newcomer_first = false;
  int victim = vorn_share_victim(entries, count, source, &newcomer_first);
  if (victim < 0 || newcomer_first) return false;
  pending_unlink(core, held[victim]);
  close_connection_id(core, held[victim]->connection_id);
  pending_free(held[victim]);
  core_signal_all(core, "contactRequest");
  return true;
}

/* ---- the receiving core ---- */

/* Answers the request with an error and closes its connection: a refused request holds no slot. */
static int refuse_request(vorn_core *core, rpc_server_request *req, int32_t code, const char *message) {
  uint32_t id = req->connection ? req->connection->id : 0;
  vorn_rpc_server_error(req, code, message);
  close_connection_id(core, id);
  return 0;
}

/* Whether the identity is stored with this key among its signers. */
static bool stored_signer(vorn_core *core, const uint8_t *uid, const uint8_t *key) {
  const vorn_identity *held = identity_find(core, uid);
  return held && holds_signer(held, key);
}

/* The requester's key its handshake named and signed the session with, among those its document
 * lists; none when no listed key made that signature. */
static const uint8_t *requester_key(const vorn_context *c, const vorn_identity *requester) {
  for (int i = 0; i < requester->num_signers && i < IDENTITY_MAX_SIGNERS; i++) {
    const uint8_t *key = requester->signers[i].pubkey;
    uint8_t id[VORN_ID_LEN];
    sha256_32(key, id);
    if (memcmp(id, c->remote_signer, VORN_ID_LEN) == 0 && holds_signer(requester, key) &&
        crypto_sign_verify_detached(c->contact_request_proof, c->client_hash, sizeof c->client_hash, key) == 0)
      return key;
  }
  return nullptr;
}

int contact_request_op_handler(rpc_server_request *req, const uint8_t *args, size_t args_length) {
  vorn_core *core = request_core(req);
  vorn_context *c = req->connection;
  if (!c) return vorn_rpc_server_error(req, CONTACT_REQUEST_BAD_ARGS, "Bad contact request args");
  cbor_reader reader;
  cbor_value arg, v;
  if (cbor_reader_array_at(&reader, args, args_length, 0, &arg) != 0 || !is_map(&arg)) {
    core_log_line("Cannot get the object '0'");
    return refuse_request(core, req, CONTACT_REQUEST_BAD_ARGS, "Bad contact request args");
  }
  if (cbor_reader_map_get(&arg, "data", &v) != 0 || cbor_reader_type(&v) != VORN_CBOR_TYPE_BYTES) {
    core_log_line("0.data not bin data");
    return refuse_request(core, req, CONTACT_REQUEST_NO_BYTES, "contact req args does not have { data: <Buffer> }.");
  }
  uint8_t data[CONTACT_REQUEST_DATA_MAX];
  size_t data_length = 0;
  if (cbor_reader_get_bytes(&v, data, sizeof data, &data_length) != 0) data_length = 0;
  cbor_reader inner;
  cbor_value transport;
  if (cbor_reader_find(&inner, data, data_length, "hosts.0.transports.0", &transport) != 0 ||
      cbor_reader_type(&transport) != VORN_CBOR_TYPE_TEXT)
    core_log_line("Contact request: no transports in data field!");
  if (cbor_reader_map_get(&arg, "meta", &v) != 0 || cbor_reader_type(&v) != VORN_CBOR_TYPE_BYTES) {
    core_log_line("0.meta not bin data");
    return refuse_request(core, req, CONTACT_REQUEST_NO_BYTES, "contact req args does not have { meta: <Buffer> }.");
  }
  uint8_t meta[CONTACT_REQUEST_META_MAX];
  size_t meta_length = 0;
  bool has_meta = cbor_reader_get_bytes(&v, meta, sizeof meta, &meta_length) == 0;
  /* Meta is listed to the apps as it came: an item there that no app could read is refused here. */
  if (has_meta && cbor_encoded_length(meta, meta_length) && !cbor_shown_length(meta, meta_length)) {
    core_log_line("0.meta cannot be shown");
    return refuse_request(core, req, CONTACT_REQUEST_NO_BYTES, "contact req meta cannot be shown.");
  }
  cbor_value signatures;
  if (cbor_reader_map_get(&arg, "signatures", &signatures) != 0 ||
      cbor_reader_type(&signatures) != VORN_CBOR_TYPE_ARRAY) {
    core_log_line("0.signatures not array");
    return refuse_request(core, req, CONTACT_REQUEST_NO_SIGNATURES,
                          "contact req args does not have { signatures: [...] }.");
  }

  pending_contact_request record;
  memset(&record, 0, sizeof record);
  int parsed = identity_from_document(data, data_length, &record.requester);
  if (parsed != DOCUMENT_OK) {
    identity_free_contents(&record.requester);
    core_log_line("%s", parsed == DOCUMENT_NO_UID ? "Could not parse identity uid from contact request cert"
                                                  : "Could not parse identity name from contact request cert");
    return refuse_request(core, req, CONTACT_REQUEST_BAD_ARGS, "Bad contact request args");
  }
  /* The requester signed this connection and its cert with one key its document lists: without
   * that, anybody could speak for the keys every cert shows. */
  const uint8_t *key = requester_key(c, &record.requester);
  if (!key || !identity_cert_signed_by(&signatures, data, data_length, key)) {
    identity_free_contents(&record.requester);
    core_log_line("Contact request cert is not signed by the key its connection was signed with; refused");
    return refuse_request(core, req, CONTACT_REQUEST_NO_SIGNATURES, "Contact request is not signed by its sender.");
  }
  memcpy(record.signer, key, VORN_ID_LEN);
  if (has_meta && meta_is_join(meta, meta_length)) {
    const vorn_identity *local = identity_find(core, c->luid);
    if (!local || !local->join) {
      identity_free_contents(&record.requester);
      core_log_line("join-identity request rejected: join mode not enabled for '%s'", local ? local->name : "(unknown)");
      return refuse_request(core, req, RPC_ERR_FORBIDDEN, "Join mode not enabled");
    }
  }

  /* A newer request of the same requester replaces the older one and its connection; but a claim
   * that no stored key of a contact signed never pushes out one that did, or anybody could
   * silence her. */
  pending_contact_request *earlier = pending_find(core, c->luid, record.requester.uid);
  if (earlier && memcmp(earlier->signer, record.signer, VORN_ID_LEN) != 0 &&
      !stored_signer(core, record.requester.uid, record.signer)) {
    identity_free_contents(&record.requester);
    core_log_line("Contact request in the name of a waiting one, under another key; declined");
    return refuse_request(core, req, CONTACT_REQUEST_DECLINED, "Declining contact request.");
  }
  if (earlier) {
    pending_unlink(core, earlier);
    if (earlier->connection_id != c->id)
      close_connection_id(core, earlier->connection_id);
    else if (earlier->request)
      rpc_server_delete_request(earlier->request); /* asked twice on one connection: the first stays unanswered */
    pending_free(earlier);
  }
  /* Only requests this core received: its own request to the same identity is no older copy. */
  vorn_context *pool = connection_pool_get(core);
  for (int i = 0; pool && i < VORN_POOL_SIZE; i++) {
    vorn_context *o = &pool[i];
    if (o == c || o->state == CTX_IDLE || o->state == CTX_CLOSING || !o->contact_request || o->outgoing) continue;
    if (memcmp(o->luid, c->luid, VORN_ID_LEN) == 0 && memcmp(o->ruid, record.requester.uid, VORN_ID_LEN) == 0)
      connection_close(core, o);
  }
  if (!pending_make_room(core, &c->origin)) {
    identity_free_contents(&record.requester);
    core_log_line("Pending contact requests full (%d), declining a request", CONTACT_REQUESTS_MAX);
    return refuse_request(core, req, CONTACT_REQUEST_DECLINED, "Declining contact request.");
  }

  memcpy(record.luid, c->luid, VORN_ID_LEN);
  record.source = c->origin;
  if (has_meta) {
    record.meta = (uint8_t *)core_malloc(meta_length ? meta_length : 1);
    if (record.meta) {
      memcpy(record.meta, meta, meta_length);
      record.meta_length = meta_length;
    }
  }
  record.request = req;
  record.connection_id = c->id;
  pending_contact_request *stored = pending_contact_request_add(core, &record);
  identity_free_contents(&record.requester);
  if (record.meta) core_free(record.meta);
  if (!stored) return refuse_request(core, req, RPC_ERR_INTERNAL, "Internal error");
  req->on_end = pending_request_ended;
  memcpy(c->ruid, stored->requester.uid, VORN_ID_LEN);
  connection_contact_request_listed(core, c);
  core_signal_all(core, "contactRequest");
  return 0;
}

int identity_contact_request_list_op_handler(rpc_server_request *req, const uint8_t *, size_t) {
  if (!ops_require_admin(req)) return 0;
  vorn_core *core = request_core(req);
  size_t count = 0;
  for (pending_contact_request *p = core->contact_requests; p; p = p->next) count++;
  size_t size = 16 + count * REQUEST_LIST_ENTRY_MAX;
  uint8_t *buf = (uint8_t *)core_malloc(size);
  if (!buf) return vorn_rpc_server_error(req, CONTACT_REQUEST_FAILED, "Failed writing response.");
  cbor_writer w;
  cbor_writer_init_empty(&w, buf, size);
  cbor_writer_root_array(&w);
  for (pending_contact_request *p = core->contact_requests; p; p = p->next) {
    const vorn_identity *r = &p->requester;
    cbor_writer_open_map_item(&w);
    cbor_writer_put_bytes(&w, "luid", p->luid, VORN_ID_LEN);
    cbor_writer_put_bytes(&w, "ruid", r->uid, VORN_ID_LEN);
    cbor_writer_put_string(&w, "name", r->name);
    cbor_writer_open_array(&w, "signers");
    for (int i = 0; i < r->num_signers && i < IDENTITY_MAX_SIGNERS; i++) {
      cbor_writer_open_map_item(&w);
      cbor_writer_put_bytes(&w, "pubkey", r->signers[i].pubkey, VORN_ID_LEN);
      if (r->signers[i].name[0]) cbor_writer_put_string(&w, "name", r->signers[i].name);
      cbor_writer_close(&w);
    }
    cbor_writer_close(&w);
    /* Meta that is not one complete item any app can read is kept but not shown. */
    size_t item = p->meta ? cbor_shown_length(p->meta, p->meta_length) : 0;
    if (item) cbor_writer_put_raw(&w, "meta", p->meta, item);
    cbor_writer_close(&w);
  }
  size_t n = cbor_writer_finish(&w);
  int rc = n ? rpc_server_send_ack(req, buf, n)
             : vorn_rpc_server_error(req, CONTACT_REQUEST_FAILED, "Failed writing response.");
  core_free(buf);
  return rc;
}

/* A request in the name of an identity already stored, signed by a key not stored for it: taken,
 * it would hand that identity's contact and hosts to whoever sent it. It stays a new, unproven
 * request with its own signers. */
static bool claims_another_identity(vorn_core *core, const pending_contact_request *p) {
  if (!identity_find(core, p->requester.uid) || meta_is_join(p->meta, p->meta_length)) return false;
  return !stored_signer(core, p->requester.uid, p->signer);
}

/* Accept and decline, steps shared: the pair named by the arguments leaves the pending list; the
 * entry and its still open request, or none after an error was answered. A request that cannot be
 * accepted stays listed, for the admin to decline. */
static pending_contact_request *take_pending(rpc_server_request *req, vorn_core *core, bool accepting) {
  uint8_t luid[VORN_ID_LEN], ruid[VORN_ID_LEN];
  if (op_arg_id(req, 0, luid) != OP_ARG_OK) {
    vorn_rpc_server_error(req, CONTACT_REQUEST_BAD_ARG, "Invalid luid.");
    return nullptr;
  }
  if (op_arg_id(req, 1, ruid) != OP_ARG_OK) {
    vorn_rpc_server_error(req, CONTACT_REQUEST_BAD_ARG, "Invalid ruid.");
    return nullptr;
  }
  pending_contact_request *p = pending_find(core, luid, ruid);
  if (!p) {
    vorn_rpc_server_error(req, CONTACT_REQUEST_NOT_FOUND, "No such contact request found.");
    return nullptr;
  }
  if (accepting && claims_another_identity(core, p)) {
    core_log_line("Contact request for a stored identity comes without any of its signers; not accepted");
    vorn_rpc_server_error(req, RPC_ERR_FORBIDDEN, "Contact request signers do not match the stored identity.");
    return nullptr;
  }
  pending_unlink(core, p);
  core_signal_all(core, "contactRequest");
  if (!pending_open_request(core, p)) {
    close_connection_id(core, p->connection_id);
    pending_free(p);
    vorn_rpc_server_error(req, CONTACT_REQUEST_FAILED, CONNECTION_GONE);
    return nullptr;
  }
  return p;
}

/* Meta whose "data" describes how to reach the requester becomes a local discovery entry, which
 * takes the meta over. */
static void record_requester_address(vorn_core *core, pending_contact_request *p) {
  cbor_reader r;
  cbor_value v;
  if (!p->meta || cbor_reader_init(&r, p->meta, p->meta_length) != 0 || !is_map(&r.root)) return;
  if (cbor_reader_map_get(&r.root, "data", &v) != 0 || cbor_reader_type(&v) != VORN_CBOR_TYPE_BYTES) return;
  uint8_t data[IDENTITY_CERT_META_MAX];
  size_t length = 0;
  if (cbor_reader_get_bytes(&v, data, sizeof data, &length) != 0 || length == 0) return;
  cbor_reader inner;
  if (cbor_reader_init(&inner, data, length) != 0 || !is_map(&inner.root)) return;
  const cbor_value *m = &inner.root;
  nearby_entry e;
  memset(&e, 0, sizeof e);
  if (!text_at(m, "name", e.name, sizeof e.name) || bytes_at(m, "uid", e.uid, VORN_ID_LEN) != VORN_ID_LEN ||
      bytes_at(m, "pubkey", e.pubkey, VORN_ID_LEN) != VORN_ID_LEN)
    return;
  if (bytes_at(m, "hid", e.host_id, VORN_ID_LEN) != VORN_ID_LEN) memset(e.host_id, 0, VORN_ID_LEN);
  if (bytes_at(m, "sid", e.service_id, VORN_ID_LEN) != VORN_ID_LEN) memset(e.service_id, 0, VORN_ID_LEN);
  cbor_value list, it;
  if (cbor_reader_map_get(m, "transports", &list) == 0 && cbor_reader_enter_array(&list, &it) == 0) {
    for (; !cbor_reader_at_end(&it); cbor_reader_next(&it)) {
      if (cbor_reader_type(&it) != VORN_CBOR_TYPE_TEXT) continue;
      char t[NEARBY_TRANSPORT_MAX + 1];
      size_t n = 0;
      if (cbor_reader_get_text(&it, t, NEARBY_TRANSPORT_MAX, &n) == 0 && parse_url_ip_port(t, n, e.ip, &e.port) != 0)
        e.port = 0;
      break;
    }
  }
  e.kind = NEARBY_KIND_CONTACT_REQUEST;
  sha256_32(e.pubkey, e.signer_id);
  e.last_seen = core->tick;
  e.meta = p->meta;
  e.meta_length = p->meta_length;
  p->meta = nullptr;
  p->meta_length = 0;
  nearby_table_insert(core, &e);
}

int identity_contact_request_accept_op_handler(rpc_server_request *req, const uint8_t *, size_t) {
  if (!ops_require_admin(req)) return 0;
  vorn_core *core = request_core(req);
  pending_contact_request *p = take_pending(req, core, true);
  if (!p) return 0;
  uint8_t luid[VORN_ID_LEN], ruid[VORN_ID_LEN];
  memcpy(luid, p->luid, VORN_ID_LEN);
  memcpy(ruid, p->requester.uid, VORN_ID_LEN);
  if (meta_is_join(p->meta, p->meta_length)) {
    /* Only the key that signed the joining session: the others its document lists proved nothing. */
    for (int i = 0; i < p->requester.num_signers && i < IDENTITY_MAX_SIGNERS; i++) {
      identity_signer s = p->requester.signers[i];
      if (memcmp(s.pubkey, p->signer, VORN_ID_LEN) != 0) continue;
      s.has_privkey = 0;
      memset(s.privkey, 0, sizeof s.privkey);
      identity_add_signer(core, luid, &s);
      break;
    }
    core_signal_all(core, "identity");
    core_log_line("join-identity: Added the signer of the joining device");
  } else {
    if (!identity_find(core, ruid)) {
      if (identity_save(core, &p->requester) == 0)
        core_signal_all(core, "identity");
      else
        core_log_line("Failed to save contact identity");
    } else {
      for (identity_host *h = p->requester.hosts; h; h = h->next) identity_add_host(core, ruid, h);
    }
    int rc = contact_add(core, luid, ruid);
    if (rc != 0) core_log_line("Failed to add contact to local identity: %d", rc);
  }

  size_t cert_length = CONTACT_REQUEST_CERT_MAX;
  uint8_t *cert = (uint8_t *)core_malloc(CONTACT_REQUEST_CERT_MAX);
  if (!cert || identity_export_cert(core, luid, nullptr, 0, cert, &cert_length) != 0) {
    /* Both waiting sides hear of it; what was added stays. */
    core_log_line("%s", NO_CERT);
    if (cert) core_free(cert);
    rpc_server_request *open = pending_open_request(core, p);
    if (open) refuse_request(core, open, RPC_ERR_INTERNAL, NO_CERT);
    close_connection_id(core, p->connection_id);
    pending_free(p);
    return vorn_rpc_server_error(req, RPC_ERR_INTERNAL, NO_CERT);
  }
  record_requester_address(core, p);
  rpc_server_request *open = pending_open_request(core, p);
  if (open) rpc_server_send_ack(open, cert, cert_length);
  core_free(cert);
  close_connection_id(core, p->connection_id);
  pending_free(p);
  if (!open) return vorn_rpc_server_error(req, CONTACT_REQUEST_FAILED, CONNECTION_GONE);
  return ack_true(req, CONTACT_REQUEST_FAILED);
}

int identity_contact_request_decline_op_handler(rpc_server_request *req, const uint8_t *, size_t) {
  if (!ops_require_admin(req)) return 0;
  vorn_core *core = request_core(req);
  pending_contact_request *p = take_pending(req, core, false);
  if (!p) return 0;
  core_log_line("Declining contact request (informing requester) and closing connection");
  rpc_server_request *open = pending_open_request(core, p);
  if (open) vorn_rpc_server_error(open, CONTACT_REQUEST_DECLINED, "Declining contact request.");
  close_connection_id(core, p->connection_id);
  pending_free(p);
  return ack_true(req, CONTACT_REQUEST_FAILED);
}

/* ---- the requesting core ---- */

/* The cert's text of its first transport, without a leading "vorn://"; false when it has none. */
static bool cert_transport(const uint8_t *data, size_t length, char *out) {
  cbor_reader r;
  cbor_value list, it;
  if (cbor_reader_find(&r, data, length, "hosts.0.transports", &list) != 0 ||
      cbor_reader_enter_array(&list, &it) != 0 || cbor_reader_at_end(&it) ||
      cbor_reader_type(&it) != VORN_CBOR_TYPE_TEXT)
    return false;
  size_t n = 0;
  if (cbor_reader_get_text(&it, out, CERT_TRANSPORT_MAX, &n) != 0) return false;
  out[n] = 0;
  if (n > 7 && strncmp(out, "vorn://", 7) == 0) memmove(out, out + 7, n - 7 + 1);
  return true;
}

static int send_error(rpc_server_request *req, int32_t code, const char *message) {
  return vorn_rpc_server_error(req, code, message);
}

/* The cert argument's "data", checked: into data (IDENTITY_CERT_META_MAX bytes). 0, or the error
 * was answered. */
static int request_send_data(rpc_server_request *req, uint8_t *data, size_t *data_length) {
  cbor_value v;
  if (op_arg(req, 1, &v) != 0 || cbor_reader_type(&v) != VORN_CBOR_TYPE_BYTES)
    return send_error(req, CONTACT_REQUEST_BAD_ARG, "Expected cert: Buffer"), -1;
  uint8_t *scratch = (uint8_t *)core_malloc(REQUEST_SEND_CERT_MAX);
  if (!scratch) return send_error(req, CONTACT_REQUEST_BAD_ARG, "Failed to read cert."), -1;
  const uint8_t *cert = nullptr;
  size_t cert_length = 0;
  int rc = op_arg_bytes(&v, 1, REQUEST_SEND_CERT_MAX, scratch, &cert, &cert_length);
  const char *error = nullptr;
  cbor_reader r;
  cbor_value d;
  if (rc == OP_ARG_BAD_LENGTH)
    error = "Cert too large or empty.";
  else if (rc != OP_ARG_OK)
    error = "Failed to read cert.";
  else if (cbor_reader_init(&r, cert, cert_length) != 0 || !is_map(&r.root) ||
           cbor_reader_map_get(&r.root, "data", &d) != 0 || cbor_reader_type(&d) != VORN_CBOR_TYPE_BYTES)
    error = "Cert does not have { data: <Buffer> }.";
  if (!error) {
    const uint8_t *bytes = nullptr;
    rc = op_arg_bytes(&d, 0, IDENTITY_CERT_META_MAX, data, &bytes, data_length);
    if (rc == OP_ARG_BAD_LENGTH)
      error = "Cert data too large.";
    else if (rc != OP_ARG_OK)
      error = "Failed to read cert data.";
    else if (bytes != data)
      memmove(data, bytes, *data_length);
  }
  core_free(scratch);
  if (error) return send_error(req, CONTACT_REQUEST_BAD_ARG, error), -1;
  return 0;
}

/* Every signer key the dialled cert lists: whichever of its hosts answers signs with one of them. */
static void hold_dialled_signers(vorn_context *c, const uint8_t *data, size_t length) {
  cbor_reader r;
  cbor_value list, it;
  if (cbor_reader_find(&r, data, length, "signers", &list) != 0 || cbor_reader_enter_array(&list, &it) != 0) return;
  while (!cbor_reader_at_end(&it) && c->contact_request_key_count < VORN_CONTACT_REQUEST_KEYS) {
    uint8_t key[VORN_ID_LEN];
    if (is_map(&it) && bytes_at(&it, "pubkey", key, sizeof key) == VORN_ID_LEN) contact_request_hold_key(c, key);
    if (cbor_reader_next(&it) != 0) break;
  }
}

int identity_contact_request_send_op_handler(rpc_server_request *req, const uint8_t *, size_t) {
  if (!ops_require_admin(req)) return 0;
  vorn_core *core = request_core(req);
  uint8_t luid[VORN_ID_LEN];
  if (op_arg_id(req, 0, luid) != OP_ARG_OK)
    return vorn_rpc_server_error(req, CONTACT_REQUEST_BAD_ARG, "Expected luid: Buffer(32)");
  uint8_t data[IDENTITY_CERT_META_MAX];
  size_t data_length = 0;
  if (request_send_data(req, data, &data_length) != 0) return 0;

  cbor_reader r;
  cbor_value v;
  uint64_t n = 0;
  uint8_t uid[VORN_ID_LEN];
  if (cbor_reader_find(&r, data, data_length, "uid", &v) != 0 || cbor_reader_type(&v) != VORN_CBOR_TYPE_BYTES)
    return send_error(req, CONTACT_REQUEST_BAD_CERT, "uid not found in cert");
  size_t got = 0;
  if (cbor_reader_bytes_len(&v, &n) != 0 || n != VORN_ID_LEN || cbor_reader_get_bytes(&v, uid, sizeof uid, &got) != 0)
    return send_error(req, CONTACT_REQUEST_BAD_CERT, "uid not Buffer(32)");
  if (cbor_reader_find(&r, data, data_length, "signers.0.pubkey", &v) != 0 ||
      cbor_reader_type(&v) != VORN_CBOR_TYPE_BYTES)
    return send_error(req, CONTACT_REQUEST_BAD_CERT, "signers[0].pubkey not found in cert");
  uint8_t signer[VORN_ID_LEN];
  if (cbor_reader_bytes_len(&v, &n) != 0 || n != VORN_ID_LEN || cbor_reader_get_bytes(&v, signer, sizeof signer, &got) != 0)
    return send_error(req, CONTACT_REQUEST_BAD_CERT, "signers[0].pubkey not Buffer(32)");
  if (cbor_reader_find(&r, data, data_length, "name", &v) != 0 || cbor_reader_type(&v) != VORN_CBOR_TYPE_TEXT)
    return send_error(req, CONTACT_REQUEST_BAD_CERT, "name not found in cert");
  char transport[CERT_TRANSPORT_MAX + 1];
  if (!cert_transport(data, data_length, transport))
    return send_error(req, CONTACT_REQUEST_BAD_CERT, "No transports available.");
  core_log_line("Friend request transport: %s", transport);
  uint8_t ip[4];
  uint16_t port = 0;
  /* A transport that names no address to dial is no transport. */
  if (parse_url_ip_port(transport, strlen(transport), ip, &port) != 0 || port == 0)
    return send_error(req, CONTACT_REQUEST_BAD_CERT, "No transports available.");

  uint8_t *meta = nullptr;
  size_t meta_length = 0;
  if (op_arg(req, 2, &v) == 0 && cbor_reader_type(&v) == VORN_CBOR_TYPE_BYTES) {
    uint8_t scratch[CONTACT_REQUEST_META_MAX];
    const uint8_t *bytes = nullptr;
    int rc = op_arg_bytes(&v, 0, CONTACT_REQUEST_META_MAX, scratch, &bytes, &meta_length);
    if (rc == OP_ARG_BAD_LENGTH) return send_error(req, CONTACT_REQUEST_BAD_META, "Argument 3 too big");
    if (rc != OP_ARG_OK) return send_error(req, CONTACT_REQUEST_BAD_META, "Failed reading contact request meta data.");
    meta = (uint8_t *)core_malloc(meta_length ? meta_length : 1);
    if (!meta)
      return send_error(req, CONTACT_REQUEST_BAD_META, "Failed allocating memory for contact request meta data.");
    if (meta_length) memcpy(meta, bytes, meta_length);
  }
  vorn_context *c = connection_alloc(core, luid, uid);
  if (!c) {
    if (meta) core_free(meta);
    core_log_line("Cannot open a contact request connection because no vacant vorn connection available.");
    return send_error(req, CONTACT_REQUEST_NO_CONNECTION,
                      "Cannot open a contact request connection because no vacant vorn connection available.");
  }
  c->contact_request = 1;
  c->contact_request_data = meta;
  c->contact_request_length = meta_length;
  if (!contact_request_hold_stored_keys(core, c, uid)) hold_dialled_signers(c, data, data_length);
  core_tcp_connect(core, c, ip, port);
  return ack_true(req, CONTACT_REQUEST_FAILED);
}

void vorn_core_send_contact_request(vorn_core *core, vorn_context *c) {
  size_t cert_length = CONTACT_REQUEST_CERT_MAX;
  uint8_t *buf = (uint8_t *)core_malloc(CONTACT_REQUEST_CERT_MAX + 8);
  /* The array of one cert map: its head, then the cert written after it. */
  if (!buf || identity_export_cert(core, c->luid, c->contact_request_data, c->contact_request_length, buf + 1,
                                   &cert_length) != 0) {
    core_log_line("%s", NO_CERT);
    if (buf) core_free(buf);
    /* Nothing will come of the connection: its slot is free again. */
    connection_close(core, c);
    return;
  }
  buf[0] = 0x81;
  rpc_client_entry *entry =
      rpc_client_request(&c->client, "contactRequest", buf, cert_length + 1, contact_request_response, c);
  core_free(buf);
  if (!entry) {
    core_log_line("vorn_core_send_contact_request: rpc_client_request failed");
    connection_close(core, c);
  }
}

/* Whether the answer's cert carries a signature over its document by a key this core held for the
 * identity asked, and the document still lists that key. */
static bool answer_signed_by_held_key(const vorn_context *c, const uint8_t *reply, size_t length,
                                      const vorn_identity *received) {
  cbor_reader r;
  cbor_value v, signatures;
  const uint8_t *document = nullptr;
  size_t document_length = 0;
  if (cbor_reader_find(&r, reply, length, "data.data", &v) != 0 ||
      !(document = cbor_reader_bytes_ptr(&v, &document_length)) ||
      cbor_reader_find(&r, reply, length, "data.signatures", &signatures) != 0)
    return false;
  for (int i = 0; i < c->contact_request_key_count && i < VORN_CONTACT_REQUEST_KEYS; i++) {
    const uint8_t *key = c->contact_request_keys[i];
    if (holds_signer(received, key) && identity_cert_signed_by(&signatures, document, document_length, key)) return true;
  }
  return false;
}

/* The requester's half of a join: the received identity holds this device's temporary signer, which
 * now brings its private key; the temporary identity goes. false when the signer is not there. */
static bool claim_joined_identity(vorn_core *core, vorn_context *c, vorn_identity *received) {
  const identity_signer *own = identity_local_signer(core, c->luid);
  identity_signer *match = nullptr;
  for (int i = 0; own && i < received->num_signers && i < IDENTITY_MAX_SIGNERS && !match; i++)
    if (memcmp(received->signers[i].pubkey, own->pubkey, VORN_ID_LEN) == 0) match = &received->signers[i];
  if (!match) {
    core_log_line("join-identity: FAILED — our signer not found in received identity (%d signers, max %d)",
                  (int)received->num_signers, IDENTITY_MAX_SIGNERS);
    core_signal_all(core, "contactRequest.rejected");
    return false;
  }
  memcpy(match->privkey, own->privkey, sizeof match->privkey);
  match->has_privkey = 1;
  received->has_privkey = 1;
  char name[IDENTITY_NAME_SIZE];
  memcpy(name, received->name, sizeof name);
  uint8_t temporary[VORN_ID_LEN];
  memcpy(temporary, c->luid, VORN_ID_LEN);
  core_log_line("join-identity: Claimed signer in identity '%s'", name);
  identity_save(core, received);
  identity_add_own_host(core);
  core_signal_all(core, "identity");
  identity_delete(core, temporary);
  core_signal_all(core, "identity");
  core_log_line("join-identity: Now acting as '%s'", name);
  return true;
}

void contact_request_response(rpc_client_entry *entry, vorn_context *c, const uint8_t *reply, size_t length) {
  vorn_core *core = c->core;
  if (entry->err) {
    core_log_line("Contact request rejected by remote core");
    core_signal_all(core, "contactRequest.rejected");
    connection_close(core, c);
    return;
  }
  if (entry->sig) return;
  cbor_reader r;
  cbor_value v;
  uint8_t data[CONTACT_REQUEST_DATA_MAX];
  size_t data_length = 0;
  if (cbor_reader_find(&r, reply, length, "data.data", &v) != 0 || cbor_reader_type(&v) != VORN_CBOR_TYPE_BYTES) {
    core_log_line("Could not import contact cert, data.data not CborByteStringType");
    connection_close(core, c);
    return;
  }
  if (cbor_reader_get_bytes(&v, data, sizeof data, &data_length) != 0) data_length = 0;
  vorn_identity received;
  int parsed = identity_from_document(data, data_length, &received);
  if (parsed != DOCUMENT_OK) {
    identity_free_contents(&received);
    core_log_line("%s", parsed == DOCUMENT_NO_UID ? "Could not parse identity uid from contact request"
                                                  : "Could not parse identity name from contact request");
    connection_close(core, c);
    return;
  }
  /* Whoever answers at the cert's address must be the identity asked for, speaking under a key
   * this core held for it before it asked; what is stored is what that key signed. */
  if (memcmp(received.uid, c->ruid, VORN_ID_LEN) != 0 || !answer_signed_by_held_key(c, reply, length, &received)) {
    identity_free_contents(&received);
    core_log_line("Contact request answered by another identity or key; nothing stored");
    core_signal_all(core, "contactRequest.rejected");
    connection_close(core, c);
    return;
  }
  if (meta_is_join(c->contact_request_data, c->contact_request_length)) {
    claim_joined_identity(core, c, &received);
  } else {
    if (!identity_find(core, received.uid)) {
      if (identity_save(core, &received) == 0)
        core_signal_all(core, "identity");
      else
        core_log_line("Failed to save contact identity from c2c request");
    } else {
      for (identity_host *h = received.hosts; h; h = h->next) identity_add_host(core, received.uid, h);
    }
    contact_add(core, c->luid, received.uid);
  }
  identity_free_contents(&received);
  sodium_memzero(&received, sizeof received);
  core_signal_all(core, "contactRequestAccepted");
  connection_close(core, c);
}

/* ---- join mode ---- */

static int join_set(rpc_server_request *req, int on) {
  if (!ops_require_admin(req)) return 0;
  vorn_core *core = request_core(req);
  uint8_t uid[VORN_ID_LEN];
  if (op_arg_id(req, 0, uid) != OP_ARG_OK) return vorn_rpc_server_error(req, RPC_ERR_UNKNOWN_OP, "Invalid uid argument");
  vorn_identity *r = identity_find(core, uid);
  if (!r) return vorn_rpc_server_error(req, RPC_ERR_NOT_FOUND, "Identity not found");
  if (on && !r->has_privkey)
    return vorn_rpc_server_error(req, RPC_ERR_FORBIDDEN, "Cannot enable join mode for a contact (no private key)");
  r->join = (uint8_t)on;
  core_log_line(on ? "join mode enabled for identity '%s'" : "join mode disabled for identity '%s'", r->name);
  return rpc_server_send_ack(req, nullptr, 0);
}

int identity_join_enable_op_handler(rpc_server_request *req, const uint8_t *, size_t) { return join_set(req, 1); }
int identity_join_disable_op_handler(rpc_server_request *req, const uint8_t *, size_t) { return join_set(req, 0); }
