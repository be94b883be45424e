// Fuzz target for texts a stranger puts into the core's answers: a signed contact request whose
// name, signer name and meta are the input's, and a local-discovery announcement, then the lists
// the page reads, each read back by the SDK's frame reader, which must take every one.
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/c2c.h"
#include "core/connection.h"
#include "core/contact_ops.h"
#include "core/crypto.h"
#include "core/hooks.h"
#include "core/identity.h"
#include "core/identity_ops.h"
#include "core/nearby.h"
#include "core/rpc.h"
#include "core/services.h"
#include "sdk/rpc.hpp"

namespace {

using Bytes = std::vector<uint8_t>;

vorn_core the_core;
const uint8_t kSource[4] = {192, 168, 7, 9};
const uint8_t kLuid[VORN_ID_LEN] = {3};
uint8_t requester_pk[crypto_sign_PUBLICKEYBYTES], requester_sk[crypto_sign_SECRETKEYBYTES];
int app_fds[2] = {-1, -1};

int quiet(const char *, va_list) { return 0; }
long swallow(vorn_context *, const uint8_t *, size_t length) { return static_cast<long>(length); }

// What the core answers an app goes out as one app frame, to be read by the SDK.
int to_app(rpc_server_request *, const uint8_t *bytes, size_t length) {
  uint8_t header[5] = {0x20, static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
                       static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
  if (!vorn::send_all(app_fds[1], header, sizeof header) || !vorn::send_all(app_fds[1], bytes, length)) abort();
  return 0;
}

rpc_op_record page_ops[] = {
    {"identity.contact.request.list", nullptr, nullptr, identity_contact_request_list_op_handler, nullptr},
    {"nearby.list", nullptr, nullptr, nearby_list_op, nullptr},
    {"identity.list", nullptr, nullptr, identity_list_all, nullptr},
};
rpc_server *page_server;
service_entry page = {{7}, "page", {"test"}, 1};

void setup() {
  static bool done = false;
  if (done) return;
  done = true;
  if (sodium_init() < 0) abort();
  vorn_hooks_install_defaults();
  vorn_set_log_hook(quiet);
  vorn_set_fs_open_hook([](const char *) { return -1; });  // nothing is stored
  memset(the_core.host_id, 3, sizeof the_core.host_id);
  context_pool(&the_core);
  c2c_servers_init(&the_core);
  nearby_init(&the_core);
  crypto_sign_keypair(requester_pk, requester_sk);
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, app_fds) != 0) abort();
  int buffer = 4 << 20;
  setsockopt(app_fds[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  page_server = rpc_server_create(&the_core, to_app);
  for (rpc_op_record &op : page_ops) rpc_server_add_op(page_server, &op);
}

void head(Bytes &b, int major, uint64_t n) {
  if (n < 24) {
    b.push_back(static_cast<uint8_t>(major << 5 | n));
  } else {
    b.push_back(static_cast<uint8_t>(major << 5 | 25));
    b.push_back(static_cast<uint8_t>(n >> 8));
    b.push_back(static_cast<uint8_t>(n));
  }
}
void text(Bytes &b, const char *t) {
  head(b, 3, strlen(t));
  b.insert(b.end(), t, t + strlen(t));
}
void bytes(Bytes &b, const uint8_t *p, size_t n) {
  head(b, 2, n);
  b.insert(b.end(), p, p + n);
}
// One map entry of a text key and a byte string.
void entry(Bytes &b, const char *key, const uint8_t *p, size_t n) {
  text(b, key);
  bytes(b, p, n);
}

// The requester's document: its name and its signer's name are the input's items as they are.
Bytes document(const uint8_t *name, size_t name_length, const uint8_t *signer_name, size_t signer_length) {
  static const uint8_t uid[VORN_ID_LEN] = {9};
  Bytes d;
  head(d, 5, 3);
  entry(d, "uid", uid, sizeof uid);
  text(d, "name");
  d.insert(d.end(), name, name + name_length);
  text(d, "signers");
  head(d, 4, 1);
  head(d, 5, 2);
  entry(d, "pubkey", requester_pk, sizeof requester_pk);
  text(d, "name");
  d.insert(d.end(), signer_name, signer_name + signer_length);
  return d;
}

// The request on a contact-request connection that the requester's key signed, as the handshake
// leaves it.
void ask(const Bytes &doc, const uint8_t *meta, size_t meta_length) {
  vorn_context *c = connection_alloc(&the_core, kLuid, kLuid);
  if (!c) return;
  c->contact_request = 1;
  connection_set_send(&the_core, c, swallow, nullptr);
  sha256_32(requester_pk, c->remote_signer);
  crypto_sign_detached(c->contact_request_proof, nullptr, c->client_hash, sizeof c->client_hash, requester_sk);
  uint8_t signer_id[VORN_ID_LEN], sign[crypto_sign_BYTES];
  sha256_32(requester_pk, signer_id);
  crypto_sign_detached(sign, nullptr, doc.data(), doc.size(), requester_sk);
  Bytes req;
  head(req, 5, 3);
  text(req, "op");
  text(req, "contactRequest");
  text(req, "args");
  head(req, 4, 1);
  head(req, 5, 3);
  entry(req, "data", doc.data(), doc.size());
  entry(req, "meta", meta, meta_length);
  text(req, "signatures");
  head(req, 4, 1);
  head(req, 5, 2);
  entry(req, "uid", signer_id, sizeof signer_id);
  entry(req, "sign", sign, sizeof sign);
  text(req, "id");
  head(req, 0, 1);
  c2c_rpc_receive(&the_core, c, req.data(), req.size());
}

// Each list the page asks for, answered and read back by the SDK.
void read_lists() {
  for (const rpc_op_record &op : page_ops) {
    Bytes req;
    head(req, 5, 3);
    text(req, "op");
    text(req, op.op);
    text(req, "args");
    head(req, 4, 0);
    text(req, "id");
    head(req, 0, 2);
    vorn_rpc_server_receive(page_server, nullptr, &page, req.data(), req.size());
    auto reply = vorn::read_frame(app_fds[0]);
    if (!reply) abort();  // an answer the page could not read
  }
}

}  // namespace

// Input: three length bytes (name item, signer name item, meta), those parts, then the body of
// an announcement.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  setup();
  if (size < 3 || size > 8192) return 0;
  size_t lengths[3] = {data[0], data[1], data[2]};
  const uint8_t *p = data + 3, *end = data + size;
  const uint8_t *parts[3];
  for (int i = 0; i < 3; i++) {
    if (static_cast<size_t>(end - p) < lengths[i]) return 0;
    parts[i] = p;
    p += lengths[i];
  }
  ask(document(parts[0], lengths[0], parts[1], lengths[1]), parts[2], lengths[2]);
  Bytes datagram{'V', '.'};
  datagram.insert(datagram.end(), p, end);
  nearby_receive(&the_core, kSource, datagram.data(), static_cast<int>(datagram.size()));
  read_lists();
  contact_requests_drop_for(&the_core, kLuid);
  for (int i = 0; i < VORN_POOL_SIZE; i++)
    if (the_core.pool[i].state != CTX_IDLE) connection_close(&the_core, &the_core.pool[i]);
  nearby_table_clear(&the_core);
  return 0;
}
