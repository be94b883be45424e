/* A second, independent peer for tests and benchmarks: the hello, the DH exchange with bare big-number
 * arithmetic, keys, session hashes, signatures and frames computed here from the wire rules, over TCP. */
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sodium.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <mbedtls/bignum.h>
#include <mbedtls/dhm.h>
#include <mbedtls/gcm.h>

#include "core/tests/support/hand_cbor.h"
#include "core/tests/support/loopback.h"

namespace peerwire {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

inline Bytes sha256(const Bytes &data) {
  Bytes out(32);
  crypto_hash_sha256(out.data(), data.data(), data.size());
  return out;
}

inline Bytes random_bytes(size_t n) {
  Bytes b(n);
  randombytes_buf(b.data(), n);
  return b;
}

inline Bytes concat(const std::string &label, const Bytes &data) {
  Bytes b(label.begin(), label.end());
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

/* An identity of one signer: what the test imports into a core as a contact. */
struct Identity {
  Bytes uid, pk, sk, signer_id;
  std::string name;
  static Identity make(const std::string &name) {
    if (sodium_init() < 0) abort();
    Identity id;
    id.name = name;
    id.uid = random_bytes(32);
    id.pk.resize(crypto_sign_PUBLICKEYBYTES);
    id.sk.resize(crypto_sign_SECRETKEYBYTES);
    Bytes seed = random_bytes(crypto_sign_SEEDBYTES);
    crypto_sign_seed_keypair(id.pk.data(), id.sk.data(), seed.data());
    id.signer_id = sha256(id.pk);
    return id;
  }
  Bytes sign(const Bytes &hash) const {
    Bytes sig(crypto_sign_BYTES);
    crypto_sign_detached(sig.data(), nullptr, hash.data(), hash.size(), sk.data());
    return sig;
  }
};

inline bool verify(const Bytes &pk, const Bytes &sig, const Bytes &hash) {
  return sig.size() == crypto_sign_BYTES && pk.size() == 32 &&
         crypto_sign_verify_detached(sig.data(), hash.data(), hash.size(), pk.data()) == 0;
}

/* Definite-length CBOR for the few maps the peer writes. */
using Cbor = coretest::HandCbor;

/* {"host": id, "transports": [...], "max_frame_kb": kb} as a peer of this system writes it. */
inline Bytes handshake_message(const Bytes &host, const std::vector<std::string> &transports = {}, int max_frame_kb = 4096) {
  Cbor c;
  c.map(3).text("host").bytes(host).text("transports").array(transports.size());
  for (const auto &t : transports) c.text(t);
  c.text("max_frame_kb").uint((uint64_t)max_frame_kb);
  return c.b;
}

inline Bytes ping_message() { return Cbor().map(1).text("ping").boolean(true).b; }

inline Bytes wrap(const char *key, const Bytes &inner) { return Cbor().map(1).text(key).bytes(inner).b; }

/* ---- Diffie-Hellman with the group's numbers only (no DH context of the library) ---- */

inline const Bytes &group_prime() {
  static const uint8_t p[] = MBEDTLS_DHM_RFC3526_MODP_3072_P_BIN;
  static const Bytes prime(p, p + sizeof p);
  return prime;
}

inline Bytes mod_exp(const Bytes &base, const Bytes &exponent) {
  mbedtls_mpi b, e, p, r;
  mbedtls_mpi_init(&b);
  mbedtls_mpi_init(&e);
  mbedtls_mpi_init(&p);
  mbedtls_mpi_init(&r);
  mbedtls_mpi_read_binary(&b, base.data(), base.size());
  mbedtls_mpi_read_binary(&e, exponent.data(), exponent.size());
  mbedtls_mpi_read_binary(&p, group_prime().data(), group_prime().size());
  Bytes out(384, 0);
  if (mbedtls_mpi_exp_mod(&r, &b, &e, &p, nullptr) != 0 || mbedtls_mpi_write_binary(&r, out.data(), out.size()) != 0)
    out.clear();
  mbedtls_mpi_free(&b);
  mbedtls_mpi_free(&e);
  mbedtls_mpi_free(&p);
  mbedtls_mpi_free(&r);
  return out;
}

/* a * b mod the prime: one step of a search over exponents (g^(x+1) = g^x * g). */
inline Bytes mod_mul(const Bytes &a, const Bytes &b) {
  mbedtls_mpi x, y, p, r;
  mbedtls_mpi_init(&x);
  mbedtls_mpi_init(&y);
  mbedtls_mpi_init(&p);
  mbedtls_mpi_init(&r);
  mbedtls_mpi_read_binary(&x, a.data(), a.size());
  mbedtls_mpi_read_binary(&y, b.data(), b.size());
  mbedtls_mpi_read_binary(&p, group_prime().data(), group_prime().size());
  Bytes out(384, 0);
  if (mbedtls_mpi_mul_mpi(&r, &x, &y) != 0 || mbedtls_mpi_mod_mpi(&r, &r, &p) != 0 ||
      mbedtls_mpi_write_binary(&r, out.data(), out.size()) != 0)
    out.clear();
  mbedtls_mpi_free(&x);
  mbedtls_mpi_free(&y);
  mbedtls_mpi_free(&p);
  mbedtls_mpi_free(&r);
  return out;
}

struct DhKey {
  Bytes x, pub;
  /* A short exponent makes the peer's own work cheap: a flood double pays little per connection. */
  static DhKey make(size_t exponent_bytes = 384) {
    DhKey k;
    k.x = random_bytes(exponent_bytes);
    k.x[0] &= 0x7f; /* below the prime */
    k.pub = mod_exp(Bytes{2}, k.x);
    return k;
  }
  /* Written out at the full 384 bytes, leading zeros kept. */
  Bytes secret(const Bytes &peer_pub) const { return mod_exp(peer_pub, x); }
};

/* ---- session keys, nonces and frames ---- */

struct Session {
  Bytes send_key, send_iv, recv_key, recv_iv, client_hash, server_hash;
  static Session derive(const Bytes &s, bool client) {
    Session k;
    Bytes ck(s.begin(), s.begin() + 16), civ(s.begin() + 16, s.begin() + 28);
    Bytes sk(s.begin() + 32, s.begin() + 48), siv(s.begin() + 48, s.begin() + 60);
    k.send_key = client ? ck : sk;
    k.send_iv = client ? civ : siv;
    k.recv_key = client ? sk : ck;
    k.recv_iv = client ? siv : civ;
    k.client_hash = sha256(concat("client", s));
    k.server_hash = sha256(concat("server", s));
    return k;
  }
  /* Bytes 4..11 of the IV are a big-endian frame counter. */
  static void bump(Bytes &iv) {
    uint64_t n = 0;
    for (int i = 4; i < 12; i++) n = n << 8 | iv[i];
    n++;
    for (int i = 11; i >= 4; i--, n >>= 8) iv[i] = (uint8_t)n;
  }
  Bytes seal(const Bytes &plain) {
    Bytes out(plain.size() + 16);
    mbedtls_gcm_context g;
    mbedtls_gcm_init(&g);
    mbedtls_gcm_setkey(&g, MBEDTLS_CIPHER_ID_AES, send_key.data(), 128);
    mbedtls_gcm_crypt_and_tag(&g, MBEDTLS_GCM_ENCRYPT, plain.size(), send_iv.data(), 12, nullptr, 0, plain.data(),
                              out.data(), 16, out.data() + plain.size());
    mbedtls_gcm_free(&g);
    bump(send_iv);
    return out;
  }
  std::optional<Bytes> open(const Bytes &payload) {
    if (payload.size() < 16) return std::nullopt;
    size_t n = payload.size() - 16;
    Bytes out(n);
    mbedtls_gcm_context g;
    mbedtls_gcm_init(&g);
    mbedtls_gcm_setkey(&g, MBEDTLS_CIPHER_ID_AES, recv_key.data(), 128);
    int rc = mbedtls_gcm_auth_decrypt(&g, n, recv_iv.data(), 12, nullptr, 0, payload.data() + n, 16, payload.data(),
                                      out.data());
    mbedtls_gcm_free(&g);
    if (rc != 0) return std::nullopt;
    bump(recv_iv);
    return out;
  }
};

inline Bytes short_frame(const Bytes &payload) {
  Bytes f{(uint8_t)(payload.size() >> 8), (uint8_t)payload.size()};
  f.reserve(f.size() + payload.size());
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

inline Bytes long_frame(const Bytes &payload, uint8_t first = 0x20) { return coretest::frame(payload, first); }

inline Bytes hello(uint8_t type, const Bytes &ruid, const Bytes &rhid, const Bytes &luid, const Bytes &signer) {
  Bytes h{'V', '.', type};
  for (const Bytes *p : {&ruid, &rhid, &luid, &signer}) h.insert(h.end(), p->begin(), p->end());
  return h;
}

/* ---- one TCP stream ---- */

struct Stream {
  int fd = -1;
  Bytes in;
  bool eof = false;

  Stream() = default;
  explicit Stream(int f) : fd(f) {}
  Stream(Stream &&o) noexcept : fd(o.fd), in(std::move(o.in)), eof(o.eof) { o.fd = -1; }
  Stream &operator=(Stream &&o) noexcept {
    if (this != &o) {
      if (fd >= 0) close(fd);
      fd = o.fd;
      in = std::move(o.in);
      eof = o.eof;
      o.fd = -1;
    }
    return *this;
  }
  Stream(const Stream &) = delete;
  ~Stream() {
    if (fd >= 0) close(fd);
  }

  static Stream connect_to(uint16_t port, in_addr_t from = INADDR_ANY) {
    int fd = coretest::connect_loopback(port, from);
    if (fd < 0) return Stream();
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return Stream(fd);
  }

  bool ok() const { return fd >= 0; }

  bool write(const Bytes &b) {
    size_t done = 0;
    while (done < b.size()) {
      ssize_t n = send(fd, b.data() + done, b.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += (size_t)n;
    }
    return true;
  }

  bool fill(int timeout_ms) {
    if (eof || fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    uint8_t buf[65536];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      eof = true;
      return false;
    }
    in.insert(in.end(), buf, buf + n);
    return true;
  }

  std::optional<Bytes> read(size_t n, int timeout_ms = 10000) {
    auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (in.size() < n) {
      int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0 || !fill(left)) return std::nullopt;
    }
    Bytes out(in.begin(), in.begin() + (long)n);
    in.erase(in.begin(), in.begin() + (long)n);
    return out;
  }

  std::optional<Bytes> read_short_frame(int timeout_ms = 10000) {
    auto h = read(2, timeout_ms);
    if (!h) return std::nullopt;
    return read((size_t)(*h)[0] << 8 | (*h)[1], timeout_ms);
  }

  std::optional<Bytes> read_long_frame(int timeout_ms = 10000, uint8_t *first = nullptr) {
    auto h = read(5, timeout_ms);
    if (!h) return std::nullopt;
    if (first) *first = (*h)[0];
    size_t n = (size_t)(*h)[1] << 24 | (size_t)(*h)[2] << 16 | (size_t)(*h)[3] << 8 | (*h)[4];
    return read(n, timeout_ms);
  }

  /* True when the other side ends the stream within the time; whatever it sends is dropped. */
  bool closed_by_peer(int timeout_ms) {
    auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!eof) {
      int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) return false;
      fill(left);
      in.clear();
    }
    return true;
  }
};

/* The core's own requests ({"req"}: the "peers" it asks on every new connection) begin this way. */
inline bool is_core_request(const Bytes &plain) {
  static const uint8_t head[] = {0xbf, 0x63, 'r', 'e', 'q'};
  return plain.size() > sizeof head && memcmp(plain.data(), head, sizeof head) == 0;
}

/* The next frame from the core that is not one of its own requests, opened (every frame is opened,
 * so the nonces stay in step); `first` gets its header's first byte. */
inline std::optional<Bytes> read_answer(Stream &s, Session &k, int timeout_ms = 10000, uint8_t *first = nullptr) {
  auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    auto f = s.read_long_frame(left, first);
    if (!f) return std::nullopt;
    auto plain = k.open(*f);
    if (!plain || !is_core_request(*plain)) return plain;
  }
}

/* A listening socket on 127.0.0.1, or the address given, with a port chosen by the kernel. */
struct Listener {
  int fd = -1;
  uint16_t port = 0;
  explicit Listener(const char *address = "127.0.0.1") {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, address, &a.sin_addr);
    if (bind(fd, (sockaddr *)&a, sizeof a) != 0 || listen(fd, 16) != 0) return;
    socklen_t len = sizeof a;
    getsockname(fd, (sockaddr *)&a, &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() {
    if (fd >= 0) close(fd);
  }
  Stream accept_one(int timeout_ms = 10000) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return Stream();
    int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return Stream();
    int one = 1;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return Stream(c);
  }
};

/* How the peer signs its session hash: honestly, or in one of the ways a core must refuse while
 * the hello and the DH response still name the identity's real signer. */
enum class Signing { Honest, OtherKey, Zeros, OtherSidesHash };

inline Bytes handshake_signature(const Identity &self, const Session &k, bool client, Signing how) {
  const Bytes &own = client ? k.client_hash : k.server_hash;
  switch (how) {
    case Signing::Honest:
      return self.sign(own);
    case Signing::OtherKey:
      return Identity::make("stranger").sign(own);
    case Signing::Zeros:
      return Bytes(crypto_sign_BYTES, 0);
    case Signing::OtherSidesHash:
      return self.sign(client ? k.server_hash : k.client_hash);
  }
  return {};
}

/* What a handshake showed; `error` names the first step that went wrong. */
struct Result {
  std::string error;
  Session session;
  Bytes secret;
  Bytes remote_signer;
  Bytes remote_handshake; /* the other side's handshake message, decrypted */
  Bytes hello;            /* the hello as received (server role) */
  bool ok() const { return error.empty(); }
};

/* The client role against a core that holds `core_identity` (public key known to the test), up to
 * the core's handshake message: the client has proved its key and sends nothing more. */
inline Result client_handshake_proving(Stream &s, const Identity &self, const Bytes &core_uid, const Bytes &core_pk,
                                       const Bytes &rhid = Bytes(32, 0), Signing signing = Signing::Honest,
                                       uint8_t hello_type = 0x12, size_t exponent_bytes = 384) {
  Result r;
  if (!s.write(hello(hello_type, core_uid, rhid, self.uid, self.signer_id))) return r.error = "hello", r;
  auto dh = s.read_short_frame();
  if (!dh || dh->size() != 416) return r.error = "dh_response", r;
  r.remote_signer.assign(dh->begin(), dh->begin() + 32);
  Bytes server_pub(dh->begin() + 32, dh->end());
  DhKey key = DhKey::make(exponent_bytes);
  if (!s.write(short_frame(key.pub))) return r.error = "dh reply", r;
  r.secret = key.secret(server_pub);
  r.session = Session::derive(r.secret, true);
  auto sig_frame = s.read_short_frame();
  if (!sig_frame) return r.error = "server signature frame", r;
  auto sig = r.session.open(*sig_frame);
  if (!sig) return r.error = "server signature decrypt", r;
  if (!verify(core_pk, *sig, r.session.server_hash)) return r.error = "server signature check", r;
  if (!s.write(short_frame(r.session.seal(handshake_signature(self, r.session, true, signing)))))
    return r.error = "client signature", r;
  auto hs = s.read_short_frame();
  if (!hs) return r.error = "server handshake frame", r;
  auto plain = r.session.open(*hs);
  if (!plain) return r.error = "server handshake decrypt", r;
  r.remote_handshake = *plain;
  return r;
}

/* The whole client role, ending with `message` as the client's handshake message (so it can be
 * malformed); hello type 0x13 opens a contact-request connection. */
inline Result client_handshake_sending(Stream &s, const Identity &self, const Bytes &core_uid, const Bytes &core_pk,
                                       const Bytes &message, const Bytes &rhid = Bytes(32, 0),
                                       Signing signing = Signing::Honest, uint8_t hello_type = 0x12,
                                       size_t exponent_bytes = 384) {
  Result r = client_handshake_proving(s, self, core_uid, core_pk, rhid, signing, hello_type, exponent_bytes);
  if (r.ok() && !s.write(short_frame(r.session.seal(message)))) r.error = "client handshake";
  return r;
}

inline Result client_handshake(Stream &s, const Identity &self, const Bytes &core_uid, const Bytes &core_pk,
                               const Bytes &own_host, const Bytes &rhid = Bytes(32, 0)) {
  return client_handshake_sending(s, self, core_uid, core_pk, handshake_message(own_host), rhid);
}

/* The server role for a core that connected to the test: everything up to the server's handshake
 * message, which the caller chooses (so it can be oversized or malformed). */
inline Result server_handshake(Stream &s, const Identity &self, const Bytes &core_pk, const Bytes &message,
                               Signing signing = Signing::Honest) {
  Result r;
  auto h = s.read(131);
  if (!h) return r.error = "hello", r;
  r.hello = *h;
  DhKey key = DhKey::make();
  Bytes response = self.signer_id;
  response.insert(response.end(), key.pub.begin(), key.pub.end());
  if (!s.write(short_frame(response))) return r.error = "dh_response", r;
  auto reply = s.read_short_frame();
  if (!reply || reply->size() != 384) return r.error = "dh reply", r;
  r.secret = key.secret(*reply);
  r.session = Session::derive(r.secret, false);
  if (!s.write(short_frame(r.session.seal(handshake_signature(self, r.session, false, signing)))))
    return r.error = "server signature", r;
  auto sig_frame = s.read_short_frame();
  if (!sig_frame) return r.error = "client signature frame", r;
  auto sig = r.session.open(*sig_frame);
  if (!sig) return r.error = "client signature decrypt", r;
  if (!verify(core_pk, *sig, r.session.client_hash)) return r.error = "client signature check", r;
  r.remote_signer.assign(h->begin() + 99, h->begin() + 131);
  if (!s.write(short_frame(r.session.seal(message)))) return r.error = "server handshake", r;
  return r;
}

/* A contact request as a core sends it: a 0x13 connection signed with `self`'s key, then the
 * request {"op": "contactRequest", "args": [cert], "id": 1} whose cert holds the document, the meta
 * and `self`'s signature over the document. The stream stays open for the answer. */
inline Result ask_contact(Stream &s, const Identity &self, const Bytes &core_uid, const Bytes &core_pk,
                          const Bytes &document, const Bytes &meta) {
  Result r = client_handshake_sending(s, self, core_uid, core_pk, handshake_message(random_bytes(32)), Bytes(32, 0),
                                      Signing::Honest, 0x13);
  if (!r.ok()) return r;
  Cbor cert;
  cert.map(3).text("data").bytes(document).text("meta").bytes(meta).text("signatures").array(1);
  cert.map(2).text("uid").bytes(self.signer_id).text("sign").bytes(self.sign(document));
  Cbor req;
  req.map(3).text("op").text("contactRequest").text("args").array(1).raw(cert.b).text("id").uint(1);
  if (!s.write(long_frame(r.session.seal(wrap("req", req.b))))) r.error = "contact request";
  return r;
}

}  // namespace peerwire
