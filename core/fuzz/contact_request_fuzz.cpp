/* Fuzz target for the contact request a stranger sends: its identity document and meta, signed by
 * a real key as a requester would sign them (or its argument map as it came), on a contact-request
 * connection that key signed, to a core holding a local identity and a contact with two keys. */
#include <sodium.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "core/c2c.h"
#include "core/connection.h"
#include "core/contact_ops.h"
#include "core/hooks.h"
#include "core/identity.h"

namespace {

vorn_core the_core;
const uint8_t kLocal = 0x0b, kContact = 0xbb; /* each uid is 32 such bytes; seeds may name the contact's */
const uint8_t kKeyMark = 0xaa;                /* 32 such bytes in a document stand for the signing key */

struct key {
  uint8_t pub[32], secret[64], id[VORN_ID_LEN];
};
key stranger, contact_second;

int quiet(const char *, va_list) { return 0; }
int no_files(const char *) { return -1; }
long discard(vorn_context *, const uint8_t *, size_t length) { return (long)length; }

key make_key(uint8_t seed_byte) {
  key k;
  uint8_t seed[32];
  memset(seed, seed_byte, sizeof seed);
  crypto_sign_seed_keypair(k.pub, k.secret, seed);
  sha256_32(k.pub, k.id);
  return k;
}

void store(uint8_t uid_byte, const char *name, const std::vector<const key *> &keys, bool local) {
  vorn_identity r;
  memset(&r, 0, sizeof r);
  memset(r.uid, uid_byte, VORN_ID_LEN);
  strcpy(r.name, name);
  for (const key *k : keys) {
    identity_signer *s = &r.signers[r.num_signers++];
    memcpy(s->pubkey, k->pub, 32);
    if (local) memcpy(s->privkey, k->secret, 64), s->has_privkey = 1;
  }
  r.has_privkey = local;
  identity_put(&the_core, &r);
}

void setup() {
  static bool done = false;
  if (done) return;
  done = true;
  vorn_hooks_install_defaults();
  vorn_set_log_hook(quiet);
  vorn_set_fs_open_hook(no_files);
  if (sodium_init() < 0) return;
  context_pool(&the_core);
  c2c_servers_init(&the_core);
  key own = make_key(0x11), contact_first = make_key(0x22);
  contact_second = make_key(0x33);
  stranger = make_key(0x44);
  store(kLocal, "bob", {&own}, true);
  store(kContact, "dora", {&contact_first, &contact_second}, false);
}

void head(std::vector<uint8_t> &out, uint8_t major, size_t n) {
  if (n < 24) {
    out.push_back((uint8_t)(major << 5 | n));
  } else if (n < 256) {
    out.insert(out.end(), {(uint8_t)(major << 5 | 24), (uint8_t)n});
  } else {
    out.insert(out.end(), {(uint8_t)(major << 5 | 25), (uint8_t)(n >> 8), (uint8_t)n});
  }
}
void text(std::vector<uint8_t> &out, const char *t) {
  head(out, 3, strlen(t));
  out.insert(out.end(), t, t + strlen(t));
}
void bytes(std::vector<uint8_t> &out, const uint8_t *b, size_t n) {
  head(out, 2, n);
  out.insert(out.end(), b, b + n);
}

}  // namespace

/* Input: a flags byte (bit 0: signed by the contact's second key, else a stranger's; bit 1: join
 * mode on; bit 2: the rest is the argument map as it came; bits 3-4: the sender's network), the
 * last byte of the sender's address, a meta length, the meta, then the document. */
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  setup();
  if (size < 3 || size > 8192) return 0;
  uint8_t flags = data[0], host = data[1];
  size_t meta_length = data[2] < size - 3 ? data[2] : size - 3;
  const uint8_t *meta = data + 3, *rest = data + 3 + meta_length;
  size_t rest_length = size - 3 - meta_length;
  const key &k = flags & 1 ? contact_second : stranger;
  uint8_t local[VORN_ID_LEN];
  memset(local, kLocal, sizeof local);
  identity_find(&the_core, local)->join = (flags >> 1) & 1;

  std::vector<uint8_t> arg;
  if (flags & 4) {
    arg.assign(data + 3, data + size);
  } else {
    std::vector<uint8_t> doc(rest, rest + rest_length);
    for (size_t i = 0; i + 32 <= doc.size(); i++) {
      size_t j = 0;
      while (j < 32 && doc[i + j] == kKeyMark) j++;
      if (j == 32) memcpy(&doc[i], k.pub, 32), i += 31;
    }
    uint8_t sign[64];
    crypto_sign_detached(sign, nullptr, doc.data(), doc.size(), k.secret);
    head(arg, 5, 3);
    text(arg, "data");
    bytes(arg, doc.data(), doc.size());
    text(arg, "meta");
    bytes(arg, meta, meta_length);
    text(arg, "signatures");
    head(arg, 4, 1);
    head(arg, 5, 2);
    text(arg, "uid");
    bytes(arg, k.id, sizeof k.id);
    text(arg, "sign");
    bytes(arg, sign, sizeof sign);
  }
  std::vector<uint8_t> req;
  head(req, 5, 3);
  text(req, "op");
  text(req, "contactRequest");
  text(req, "args");
  head(req, 4, 1);
  req.insert(req.end(), arg.begin(), arg.end());
  text(req, "id");
  head(req, 0, 1);

  uint8_t nobody[VORN_ID_LEN] = {0};
  vorn_context *c = connection_alloc(&the_core, local, nobody);
  if (!c) return 0;
  c->contact_request = 1;
  connection_set_send(&the_core, c, discard, nullptr);
  const uint8_t address[4] = {10, 0, (uint8_t)((flags >> 3) & 3), host};
  vorn_origin_ipv4(&c->origin, address);
  memcpy(c->remote_signer, k.id, VORN_ID_LEN);
  crypto_sign_detached(c->contact_request_proof, nullptr, c->client_hash, sizeof c->client_hash, k.secret);
  c2c_rpc_receive(&the_core, c, req.data(), req.size());
  for (int i = 0; i < VORN_POOL_SIZE; i++)
    if (the_core.pool[i].state != CTX_IDLE) connection_close(&the_core, &the_core.pool[i]);
  return 0;
}
