/* The signed Diffie-Hellman handshake between cores, the key pair each side makes ahead, and this host's id.
 * Both sides run over the RFC 3526 3072-bit group; keys and session hashes come from the padded secret. */
#include "core/handshake.h"

#include <sodium.h>
#include <stdlib.h>
#include <string.h>

#include "core/cbor.h"
#include "core/connection.h"
#include "core/contact_ops.h"
#include "core/crypto.h"
#include "core/hooks.h"
#include "core/host_config.h"
#include "core/identity.h"
#include "core/relay.h"
#include "core/services.h"
#include "core/timers.h"

/* The number the key-exchange log lines show for a peer value the group refuses. */
#define DH_LOG_BAD_PUBLIC 0x3080u

static void fail(vorn_core *core, vorn_context *c, const char *text) {
  core_log_line("%s", text);
  connection_close(core, c);
}

void core_get_host_id(vorn_core *core, uint8_t *out) {
  static const uint8_t zero[VORN_ID_LEN] = {0};
  if (memcmp(core->host_id, zero, VORN_ID_LEN) == 0) {
    /* The seed is drawn and dropped: the host id is only a name, never a signing key. */
    uint8_t random[32], seed[crypto_sign_SEEDBYTES], sk[crypto_sign_SECRETKEYBYTES];
    if (sodium_init() < 0) abort();
    core_random_bytes(nullptr, random, sizeof random);
    vorn_sha256(random, sizeof random, seed);
    crypto_sign_seed_keypair(core->host_id, sk, seed);
    sodium_memzero(random, sizeof random);
    sodium_memzero(seed, sizeof seed);
    sodium_memzero(sk, sizeof sk);
    config_save(core);
  }
  memcpy(out, core->host_id, VORN_ID_LEN);
}

/* ---- Diffie-Hellman ---- */

static vorn_dh_key *dh_setup(void) { return (vorn_dh_key *)core_malloc(sizeof(vorn_dh_key)); }

void handshake_release(vorn_context *c) {
  if (!c->dh) return;
  vorn_dh_clear(c->dh);
  core_free(c->dh);
  c->dh = nullptr;
}

static bool public_readable(size_t length) { return length > 0 && length <= DH_PUBLIC_LEN; }

void connection_derive_hashes(vorn_context *c, const uint8_t *secret) {
  vorn_sha256_parts("client", 6, secret, DH_PUBLIC_LEN, nullptr, 0, c->client_hash);
  vorn_sha256_parts("server", 6, secret, DH_PUBLIC_LEN, nullptr, 0, c->server_hash);
}

void connection_set_keys(vorn_context *c, const uint8_t *s) {
  const uint8_t *client_key = s, *client_iv = s + 16, *server_key = s + 32, *server_iv = s + 48;
  bool client = c->outgoing;
  memcpy(c->send_key, client ? client_key : server_key, VORN_KEY_LEN);
  memcpy(c->send_iv, client ? client_iv : server_iv, VORN_IV_LEN);
  memcpy(c->receive_key, client ? server_key : client_key, VORN_KEY_LEN);
  memcpy(c->receive_iv, client ? server_iv : client_iv, VORN_IV_LEN);
  connection_derive_hashes(c, s);
}

/* ---- signatures ---- */

static const identity_signer *own_signer(vorn_core *core, const vorn_context *c) {
  const identity_signer *s = identity_find_signer(core, c->luid, c->local_signer);
  return s && s->has_privkey ? s : nullptr;
}

static int sign_hash(const identity_signer *signer, const uint8_t *hash, uint8_t *signature) {
  if (sodium_init() < 0) return -1;
  return crypto_sign_detached(signature, nullptr, hash, 32, signer->privkey);
}

/* The public key of the signer the other side named: a signer of the remote identity, or on a
 * contact request this core dials, one of the keys it held for the identity asked. A contact
 * request the other side opened names a key only in the cert that follows the handshake. */
static const uint8_t *remote_key(vorn_core *core, const vorn_context *c) {
  if (c->contact_request) return c->outgoing ? contact_request_held_key(c, c->remote_signer) : nullptr;
  const identity_signer *s = identity_find_signer(core, c->ruid, c->remote_signer);
  return s ? s->pubkey : nullptr;
}

static bool signature_valid(vorn_core *core, const vorn_context *c, const uint8_t *signature, const uint8_t *hash) {
  const uint8_t *key = remote_key(core, c);
  if (!key || sodium_init() < 0) return false;
  return crypto_sign_verify_detached(signature, hash, 32, key) == 0;
}

/* A contact request this core dialled that meets another key than those it held: its apps hear
 * it was turned down, as they would from an answer. */
static void fail_remote_signer(vorn_core *core, vorn_context *c, const char *text) {
  if (c->contact_request) core_signal_all(core, "contactRequest.rejected");
  fail(core, c, text);
}

/* Decrypts one handshake frame (ciphertext then tag) into out; false when it does not fit or fails. */
static bool decrypt_frame(vorn_core *core, vorn_context *c, const uint8_t *payload, size_t length, uint8_t *out,
                          size_t capacity, size_t *out_length) {
  if (length < VORN_GCM_TAG_LEN) return false;
  size_t n = length - VORN_GCM_TAG_LEN;
  if (connection_decrypt(core, c, payload, n, payload + n, VORN_GCM_TAG_LEN, out, capacity) != 0) return false;
  if (out_length) *out_length = n;
  return true;
}

/* ---- handshake messages ---- */

/* What follows the transports at most: the array's end, "max_frame_kb" with its value, "resume": true,
 * "relay": true and the map's end. */
#define HANDSHAKE_TAIL_ROOM 40
#define HANDSHAKE_TRANSPORTS_MAX 32

size_t handshake_build(vorn_core *core, vorn_context *c, uint8_t *buffer, size_t size) {
  uint8_t host[VORN_ID_LEN];
  core_get_host_id(core, host);
  cbor_writer w;
  cbor_writer_init(&w, buffer, size);
  cbor_writer_put_bytes(&w, "host", host, VORN_ID_LEN);
  /* One "vorn://" URL per relay server this core uses, listed while the message keeps room for its
   * last keys: a message over the limit would stall every handshake. */
  uint8_t ips[HANDSHAKE_TRANSPORTS_MAX][4];
  uint16_t ports[HANDSHAKE_TRANSPORTS_MAX];
  int servers = relay_servers(core, ips, ports, HANDSHAKE_TRANSPORTS_MAX, false);
  cbor_writer_open_array(&w, "transports");
  for (int i = 0; i < servers; i++) {
    char url[32];
    relay_transport_text(url, sizeof url, ips[i], ports[i]);
    if (w.pos + 1 + strlen(url) + HANDSHAKE_TAIL_ROOM > size) break;
    cbor_writer_add_text(&w, url);
  }
  cbor_writer_close(&w);
  cbor_writer_put_int(&w, "max_frame_kb", 4096);
  cbor_writer_put_bool(&w, VORN_RESUME_CAPABILITY, 1);
  if (c->via_relay) cbor_writer_put_bool(&w, "relay", 1);
  return cbor_writer_finish(&w);
}

/* "host" as a 32-byte byte string into rhid; false (logged) when it is missing or unusable. */
static bool read_host(const uint8_t *plaintext, size_t length, uint8_t *rhid, bool from_client) {
  cbor_reader r;
  cbor_value v;
  if (cbor_reader_find(&r, plaintext, length, "host", &v) != 0) {
    core_log_line("%s", from_client ? "We could not get the host field from client handshake"
                                    : "We could not get the host field");
    return false;
  }
  if (cbor_reader_type(&v) != VORN_CBOR_TYPE_BYTES) {
    core_log_line("%s", from_client ? "We could not get the host field from client handshake, invalid type"
                                    : "We could not get the host field");
    return false;
  }
  uint64_t n = 0;
  if (cbor_reader_bytes_len(&v, &n) != 0) {
    core_log_line("%s", from_client ? "We could not read the host field length from client handshake"
                                    : "Failed to extract host id");
    return false;
  }
  if (n != VORN_ID_LEN) {
    if (from_client) {
      core_log_line("We could not get the host field from client handshake, invalid len. Expected %d, got %zu",
                    VORN_ID_LEN, (size_t)n);
    } else {
      core_log_line("Bad hostid length");
    }
    return false;
  }
  size_t got = 0;
  uint8_t host[VORN_ID_LEN];
  if (cbor_reader_get_bytes(&v, host, sizeof host, &got) != 0 || got != VORN_ID_LEN) {
    core_log_line("%s", from_client ? "Could not extract host id from client handshake" : "Failed to extract host id");
    return false;
  }
  memcpy(rhid, host, VORN_ID_LEN);
  return true;
}

static bool read_true(const uint8_t *plaintext, size_t length, const char *key) {
  cbor_reader r;
  cbor_value v;
  int flag = 0;
  return cbor_reader_find(&r, plaintext, length, key, &v) == 0 && cbor_reader_get_bool(&v, &flag) == 0 && flag;
}

int handshake_parse(vorn_core *core, vorn_context *c, const uint8_t *plaintext, size_t length) {
  /* Without the peer's host the connection could never be matched to a host or a duplicate. */
  if (!read_host(plaintext, length, c->rhid, false)) {
    core_log_line("Unusable host in server handshake, closing connection");
    connection_close(core, c);
    return -1;
  }
  cbor_reader r;
  cbor_value v;
  int32_t kb = 0;
  if (cbor_reader_find(&r, plaintext, length, "max_frame_kb", &v) != 0 ||
      cbor_reader_type(&v) != VORN_CBOR_TYPE_INTEGER || cbor_reader_get_int(&v, &kb) != 0) {
    fail(core, c, "Peer doesn't support max_frame_kb negotiation, closing connection");
    return -1;
  }
  c->max_frame = kb >= 0 && kb < 4096 ? (uint32_t)kb * 1024 : VORN_MAX_FRAME;
  uint8_t own[HANDSHAKE_MESSAGE_MAX];
  size_t n = handshake_build(core, c, own, sizeof own);
  if (n == 0)
    core_log_line("Failed to get handshake message size");
  else
    connection_send(core, c, own, n);
  if (read_true(plaintext, length, "relay")) c->via_relay = 1;
  c->resume.supported = read_true(plaintext, length, VORN_RESUME_CAPABILITY);
  return 0;
}

/* ---- the two sides ---- */

bool handshake_key_wanted(vorn_core *core) {
  if (core->next_key_ready) return false;
  for (vorn_identity *r = identity_first(core); r; r = identity_next(r))
    if (r->has_privkey) return true;
  return false;
}

bool handshake_under_way(vorn_core *core) {
  for (int i = 0; core->pool && i < VORN_POOL_SIZE; i++) {
    const vorn_context *c = &core->pool[i];
    if (c->state != CTX_IDLE && c->protocol_state != PS_INITIAL && c->protocol_state != PS_VORN_RUNNING) return true;
  }
  return false;
}

bool handshake_make_key(vorn_core *core) {
  if (core->next_key_ready) return true;
  if (vorn_dh_generate(&core->next_key, core->next_key_public) != VORN_CRYPTO_OK) return false;
  core->next_key_ready = 1;
  return true;
}

/* One exchange's own key pair: the one made ahead when it waits, which leaves the core as it is
 * taken so that no second exchange can have it, else one made now. */
static int own_key(vorn_core *core, vorn_dh_key *dh, uint8_t *public_value) {
  if (!core->next_key_ready) return vorn_dh_generate(dh, public_value);
  *dh = core->next_key;
  memcpy(public_value, core->next_key_public, DH_PUBLIC_LEN);
  vorn_dh_clear(&core->next_key);
  memset(core->next_key_public, 0, sizeof core->next_key_public);
  core->next_key_ready = 0;
  return VORN_CRYPTO_OK;
}

/* The own public value into out; false (logged, connection closed) when it cannot be made. */
static bool write_public(vorn_core *core, vorn_context *c, vorn_dh_key *dh, uint8_t *out) {
  int rc = own_key(core, dh, out);
  if (rc == VORN_CRYPTO_OK) return true;
  core_log_line("Error writing DHM own public %hhx", (unsigned char)-rc);
  connection_close(core, c);
  return false;
}

/* Ends the exchange: the private exponent is wiped and the session keys set from the secret. */
static bool take_secret(vorn_core *core, vorn_context *c, const uint8_t *peer_public, size_t peer_length) {
  uint8_t secret[DH_PUBLIC_LEN];
  int rc = vorn_dh_agree(c->dh, peer_public, peer_length, secret);
  handshake_release(c);
  if (rc != VORN_CRYPTO_OK) {
    core_log_line("Error deriving shared secret %x", rc == VORN_CRYPTO_BAD_PUBLIC ? DH_LOG_BAD_PUBLIC : (unsigned)-rc);
    connection_close(core, c);
    return false;
  }
  connection_set_keys(c, secret);
  sodium_memzero(secret, sizeof secret);
  return true;
}

/* Signs one session hash with the local signer and sends it; false (connection closed) without a key. */
static bool send_signature(vorn_core *core, vorn_context *c, const uint8_t *hash) {
  const identity_signer *signer = own_signer(core, c);
  uint8_t signature[crypto_sign_BYTES];
  if (!signer || sign_hash(signer, hash, signature) != 0) {
    fail(core, c, "Could not find local signer with privkey");
    return false;
  }
  connection_send(core, c, signature, sizeof signature);
  return true;
}

void handshake_client_start(vorn_core *, vorn_context *c) {
  c->outgoing = 1;
  uint8_t hello[PEER_HELLO_LEN];
  hello[0] = 'V';
  hello[1] = '.';
  hello[2] = c->contact_request ? PEER_HELLO_CONTACT_REQUEST : PEER_HELLO_NORMAL;
  memcpy(hello + 3, c->ruid, VORN_ID_LEN);
  memcpy(hello + 35, c->rhid, VORN_ID_LEN);
  memcpy(hello + 67, c->luid, VORN_ID_LEN);
  memcpy(hello + 99, c->local_signer, VORN_ID_LEN);
  c->transport_state = TS_WAIT_FRAME_LEN;
  c->protocol_state = PS_DH;
  connection_send_raw(c, hello, sizeof hello);
}

void handshake_server_hello(vorn_core *core, vorn_context *c, const uint8_t *hello) {
  if (hello[0] != 'V' || hello[1] != '.') return fail(core, c, "Bad connection attempt");
  if ((hello[2] >> 4) != 1) return fail(core, c, "Bad version attempted");
  int type = hello[2] & 0x0f;
  if (type != 2 && type != 3) {
    core_log_line("Unknown connection type 0x%x", type);
    connection_close(core, c);
    return;
  }
  c->contact_request = type == 3;
  memcpy(c->luid, hello + 3, VORN_ID_LEN);
  memcpy(c->ruid, hello + 67, VORN_ID_LEN);
  memcpy(c->remote_signer, hello + 99, VORN_ID_LEN);
  if (!c->contact_request) {
    if (!identity_find(core, c->luid)) return fail(core, c, "Local identity not found");
    if (!identity_find(core, c->ruid)) return fail(core, c, "Remote identity not found");
    if (!identity_find_signer(core, c->ruid, c->remote_signer))
      return fail(core, c, "Client signer not found in their identity");
  }
  const identity_signer *local = identity_local_signer(core, c->luid);
  if (!local) return fail(core, c, "No local signer found for identity");
  sha256_32(local->pubkey, c->local_signer);

  vorn_dh_key *dh = dh_setup();
  if (!dh) return fail(core, c, "Error setting up DHM group, closing connection");
  c->dh = dh;
  uint8_t response[2 + DH_RESPONSE_LEN];
  response[0] = (uint8_t)(DH_RESPONSE_LEN >> 8);
  response[1] = (uint8_t)DH_RESPONSE_LEN;
  memcpy(response + 2, c->local_signer, VORN_ID_LEN);
  if (!write_public(core, c, dh, response + 2 + VORN_ID_LEN)) return;
  c->transport_state = TS_WAIT_FRAME_LEN;
  c->protocol_state = PS_SERVER_DH;
  connection_send_raw(c, response, sizeof response);
}

static void push_established(vorn_context *c) {
  core_event e;
  e.type = CORE_EVENT_ESTABLISHED;
  e.context = c;
  e.word = c->id; /* lets the dispatch tell a slot that was reused since */
  core_event_push(&e);
}

static void client_dh(vorn_core *core, vorn_context *c, const uint8_t *payload, size_t length) {
  if (length < DH_RESPONSE_LEN) {
    core_log_line("DH response too short: %d", (int)length);
    connection_close(core, c);
    return;
  }
  memcpy(c->remote_signer, payload, VORN_ID_LEN);
  if (!remote_key(core, c)) return fail_remote_signer(core, c, "Server signer not found in their identity");
  vorn_dh_key *dh = dh_setup();
  if (!dh) return fail(core, c, "Error setting up DHM group");
  c->dh = dh;
  const uint8_t *server_public = payload + VORN_ID_LEN;
  size_t server_length = length - VORN_ID_LEN;
  if (!public_readable(server_length)) return fail(core, c, "Error reading DHM peer public ");
  uint8_t reply[2 + DH_PUBLIC_LEN];
  reply[0] = (uint8_t)(DH_PUBLIC_LEN >> 8);
  reply[1] = (uint8_t)DH_PUBLIC_LEN;
  if (!write_public(core, c, dh, reply + 2)) return;
  connection_send_raw(c, reply, sizeof reply);
  if (!take_secret(core, c, server_public, server_length)) return;
  c->protocol_state = PS_ID_VERIFY_SEND_CLIENT_HASH;
}

static void server_dh(vorn_core *core, vorn_context *c, const uint8_t *payload, size_t length) {
  if (!c->dh) return fail(core, c, "Error setting up DHM group, closing connection");
  /* An unreadable value is only logged here; the secret it cannot give closes the connection. */
  if (!public_readable(length)) core_log_line("Error reading DHM peer public ");
  if (!take_secret(core, c, payload, length) || !send_signature(core, c, c->server_hash)) return;
  c->protocol_state = PS_SERVER_VERIFY_CLIENT_HASH;
}

static void client_verify(vorn_core *core, vorn_context *c, const uint8_t *payload, size_t length) {
  if (!send_signature(core, c, c->client_hash)) return;
  uint8_t theirs[crypto_sign_BYTES];
  size_t n = 0;
  if (!decrypt_frame(core, c, payload, length, theirs, sizeof theirs, &n) || n != sizeof theirs)
    return fail(core, c, "Decryption fails in server hash check");
  if (!signature_valid(core, c, theirs, c->server_hash))
    return fail_remote_signer(core, c, "Server hash signature check fail");
  c->protocol_state = PS_VORN_HANDSHAKE;
}

static void server_verify(vorn_core *core, vorn_context *c, const uint8_t *payload, size_t length) {
  uint8_t theirs[crypto_sign_BYTES];
  size_t n = 0;
  if (!decrypt_frame(core, c, payload, length, theirs, sizeof theirs, &n) || n != sizeof theirs)
    return fail(core, c, "Decryption fails in client hash check");
  if (c->contact_request) {
    memcpy(c->contact_request_proof, theirs, sizeof theirs); /* checked against the cert's keys */
  } else {
    if (!identity_find_signer(core, c->ruid, c->remote_signer))
      return fail(core, c, "Could not find remote signer in identity");
    if (!signature_valid(core, c, theirs, c->client_hash)) return fail(core, c, "Client hash signature check fail");
    if (connection_identity_full(core, c))
      return fail(core, c, "Remote identity already holds the most connections it may, closing");
  }
  c->protocol_state = PS_SERVER_VORN_SEND_HANDSHAKE;
  uint8_t own[HANDSHAKE_MESSAGE_MAX];
  size_t built = handshake_build(core, c, own, sizeof own);
  if (built == 0)
    core_log_line("Invalid CBOR message in server state vorn send handshake");
  else if (connection_send(core, c, own, built) != 0)
    core_log_line("Send fails in server state vorn send handshake");
  c->protocol_state = PS_SERVER_VORN_HANDSHAKE_READ_REPLY;
}

static void client_handshake(vorn_core *core, vorn_context *c, const uint8_t *payload, size_t length) {
  /* Room for the largest message a server may send (several relays make it long). */
  uint8_t plain[HANDSHAKE_MESSAGE_MAX];
  size_t n = 0;
  if (!decrypt_frame(core, c, payload, length, plain, sizeof plain, &n))
    return fail(core, c, "Decrypt fails in Vorn handshake");
  uint32_t id = c->id;
  if (handshake_parse(core, c, plain, n) != 0 || c->state == CTX_IDLE || c->id != id) return;
  c->protocol_state = PS_VORN_RUNNING;
  if (c->contact_request) {
    /* Connected first: a request that cannot be sent closes the connection. */
    c->state = CTX_CONNECTED;
    vorn_core_send_contact_request(core, c);
    return;
  }
  if (read_true(plain, n, "banned"))
    return fail(core, c, "Note: We are banned from the remote host (outgoing connection)");
  push_established(c);
}

static void server_read_reply(vorn_core *core, vorn_context *c, const uint8_t *payload, size_t length) {
  size_t capacity = length >= VORN_GCM_TAG_LEN ? length - VORN_GCM_TAG_LEN : 0;
  uint8_t *plain = (uint8_t *)core_malloc(capacity ? capacity : 1);
  if (!plain) return fail(core, c, "Out of memory in server handshake read reply phase");
  size_t n = 0;
  if (!decrypt_frame(core, c, payload, length, plain, capacity, &n)) {
    core_free(plain);
    return fail(core, c, "There was an error while decrypting Vorn message");
  }
  bool host_ok = read_host(plain, n, c->rhid, true);
  bool banned = read_true(plain, n, "banned");
  c->resume.supported = read_true(plain, n, VORN_RESUME_CAPABILITY);
  core_free(plain);
  if (!host_ok) return fail(core, c, "Unusable host in client handshake, closing connection");
  if (banned) return fail(core, c, "Note: We are banned from the remote host (incoming connection)");
  c->protocol_state = PS_VORN_RUNNING;
  if (!c->contact_request) push_established(c);
}

bool handshake_frame_length_ok(vorn_core *core, vorn_context *c, uint32_t length) {
  /* Every handshake frame carries something; the key exchange's have a longest form. */
  uint32_t longest = UINT32_MAX;
  if (c->protocol_state == PS_DH) longest = DH_RESPONSE_LEN;
  if (c->protocol_state == PS_SERVER_DH) longest = DH_PUBLIC_LEN;
  if (length > 0 && length <= longest) return true;
  core_log_line("Handshake frame of %u bytes cannot be what connection %u waits for, closing", length, c->id);
  connection_close(core, c);
  return false;
}

void connection_handle_message(vorn_core *core, vorn_context *c, const uint8_t *payload, size_t length) {
  switch (c->protocol_state) {
    case PS_DH:
      client_dh(core, c, payload, length);
      break;
    case PS_SERVER_DH:
      server_dh(core, c, payload, length);
      break;
    case PS_ID_VERIFY_SEND_CLIENT_HASH:
      client_verify(core, c, payload, length);
      break;
    case PS_SERVER_VERIFY_CLIENT_HASH:
      server_verify(core, c, payload, length);
      break;
    case PS_VORN_HANDSHAKE:
      client_handshake(core, c, payload, length);
      break;
    case PS_SERVER_VORN_HANDSHAKE_READ_REPLY:
      server_read_reply(core, c, payload, length);
      break;
    case PS_VORN_RUNNING:
      connection_handle_running_frame(core, c, payload, length);
      break;
    case PS_INITIAL:
      core_log_line("PROTO_STATE_INITIAL: id %d", (int)c->id);
      break;
    default:
      core_log_line("illegal protocol state reached, connection id %d", (int)c->id);
      break;
  }
}
