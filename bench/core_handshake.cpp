/* Benchmark of peer connections on loopback: handshakes per second (two cores, and an independent peer
 * against one core) beside the handshake's own crypto, and large request frames beside raw AES-128-GCM.
 * The ratios the run ends with compare each path with that limit, measured in the same run. */
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>
#include <sodium.h>

#include "bench/bench_ratios.hpp"
#include "core/cbor.h"
#include "core/crypto.h"
#include "core/hooks.h"
#include "core/tests/peer_wire.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

std::string core_binary() {
  char self[PATH_MAX] = {0};
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string dir = n > 0 ? std::string(self, (size_t)n) : std::string(".");
  dir = dir.substr(0, dir.find_last_of('/'));
  return dir + "/../core/vorn-core";
}

uint16_t free_port() {
  peerwire::Listener l;
  return l.port;
}

/* ---- a vorn-core process and an admin app on its unix socket ---- */

struct Core {
  std::string dir, sock;
  pid_t pid = -1;
  uint16_t port = 0;
  int app = -1;
  Bytes in;
  int32_t next_id = 1;
  Bytes uid, pk, hid;

  ~Core() { stop(); }

  void stop() {
    if (app >= 0) close(app);
    app = -1;
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    pid = -1;
    if (!dir.empty()) std::system(("rm -rf '" + dir + "'").c_str());
    dir.clear();
    in.clear();
  }

  /* A port found free can be taken by another process before the core binds it: try a few. */
  bool start() {
    for (int attempt = 0; attempt < 3; attempt++) {
      if (start_once()) return true;
      stop();
    }
    return false;
  }

  bool start_once() {
    char tmpl[] = "/tmp/vorn-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    dir = tmpl;
    sock = dir + "/app.sock";
    port = free_port();
    std::string bin = core_binary(), p = std::to_string(port), t = "unix:" + sock;
    pid = fork();
    if (pid == 0) {
      if (chdir(dir.c_str()) != 0) _exit(127);
      int out = open("core.log", O_WRONLY | O_CREAT | O_APPEND, 0600);
      dup2(out, 1);
      dup2(out, 2);
      prctl(PR_SET_PDEATHSIG, SIGKILL); /* never outlives the run */
      execl(bin.c_str(), bin.c_str(), "-b", "-l", "-p", p.c_str(), "-t", t.c_str(), (char *)nullptr);
      _exit(127);
    }
    for (int i = 0; i < 2000; i++) {
      struct stat st;
      if (stat(sock.c_str(), &st) == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    app = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strncpy(a.sun_path, sock.c_str(), sizeof a.sun_path - 1);
    if (connect(app, (sockaddr *)&a, sizeof a) != 0) return false;
    /* A core that stops answering ends the call, not the run. */
    timeval limit{10, 0};
    setsockopt(app, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return login();
  }

  bool write_all(const Bytes &b) {
    size_t done = 0;
    while (done < b.size()) {
      ssize_t n = write(app, b.data() + done, b.size() - done);
      if (n <= 0) return false;
      done += (size_t)n;
    }
    return true;
  }
  bool send_frame(const uint8_t *p, size_t n) {
    Bytes f{0x20, (uint8_t)(n >> 24), (uint8_t)(n >> 16), (uint8_t)(n >> 8), (uint8_t)n};
    f.insert(f.end(), p, p + n);
    return write_all(f);
  }
  bool read_frame(Bytes &out) {
    for (;;) {
      if (in.size() >= 5) {
        size_t n = (size_t)in[1] << 24 | (size_t)in[2] << 16 | (size_t)in[3] << 8 | in[4];
        if (in.size() >= 5 + n) {
          out.assign(in.begin() + 5, in.begin() + 5 + (long)n);
          in.erase(in.begin(), in.begin() + 5 + (long)n);
          return true;
        }
      }
      uint8_t buf[65536];
      ssize_t r = read(app, buf, sizeof buf);
      if (r <= 0) return false;
      in.insert(in.end(), buf, buf + r);
    }
  }

  bool login() {
    if (!write_all(Bytes{'V', '.', 0x2A})) return false;
    uint8_t buf[256], vsid[32] = {'b', 'e', 'n', 'c', 'h'};
    cbor_writer w;
    cbor_writer_init(&w, buf, sizeof buf);
    cbor_writer_put_bytes(&w, "vsid", vsid, sizeof vsid);
    cbor_writer_put_string(&w, "name", "bench");
    cbor_writer_open_array(&w, "protocols");
    cbor_writer_add_text(&w, "bench");
    cbor_writer_close(&w);
    cbor_writer_open_map(&w, "permissions");
    cbor_writer_put_bool(&w, "admin", 1);
    cbor_writer_close(&w);
    size_t n = cbor_writer_finish(&w);
    Bytes ready;
    if (!send_frame(buf, n) || !read_frame(ready)) return false;
    cbor_writer_init(&w, buf, sizeof buf);
    cbor_writer_put_bool(&w, "ready", 1);
    n = cbor_writer_finish(&w);
    return send_frame(buf, n);
  }

  int32_t signals_id = 0;
  int connection_signals = 0; /* "connection" signals seen on the open "signals" request */

  /* Counts a "connection" item of the signals request; true when the frame was one. */
  bool count_signal(const Bytes &frame) {
    cbor_reader r;
    cbor_value v;
    int32_t got = 0;
    if (signals_id == 0 || cbor_reader_find(&r, frame.data(), frame.size(), "sig", &v) != 0 ||
        cbor_reader_get_int(&v, &got) != 0 || got != signals_id)
      return false;
    char name[32] = {0};
    size_t n = 0;
    if (cbor_reader_find(&r, frame.data(), frame.size(), "data.0", &v) == 0 &&
        cbor_reader_get_text(&v, name, sizeof name - 1, &n) == 0 && std::string(name, n) == "connection")
      connection_signals++;
    return true;
  }

  /* Opens "signals": from here every connection change of this core is counted. */
  bool subscribe() {
    signals_id = next_id++;
    uint8_t buf[64];
    cbor_writer w;
    cbor_writer_init(&w, buf, sizeof buf);
    cbor_writer_put_string(&w, "op", "signals");
    cbor_writer_put_raw(&w, "args", (const uint8_t *)"\x80", 1);
    cbor_writer_put_int(&w, "id", signals_id);
    size_t n = cbor_writer_finish(&w);
    return n > 0 && send_frame(buf, n);
  }

  /* Reads until at least `count` connection signals were seen in all; false on a timeout. */
  bool wait_connection_signals(int count) {
    Bytes frame;
    while (connection_signals < count)
      if (!read_frame(frame)) return false;
      else
        count_signal(frame);
    return true;
  }

  /* The reply's "data" item as encoded bytes (empty on error). */
  Bytes call(const char *op, const Bytes &args = Bytes{0x80}) {
    int32_t id = next_id++;
    Bytes buf(args.size() + 128);
    cbor_writer w;
    cbor_writer_init(&w, buf.data(), buf.size());
    cbor_writer_put_string(&w, "op", op);
    cbor_writer_put_raw(&w, "args", args.data(), args.size());
    cbor_writer_put_int(&w, "id", id);
    size_t n = cbor_writer_finish(&w);
    if (!send_frame(buf.data(), n)) return {};
    Bytes reply;
    while (read_frame(reply)) {
      if (count_signal(reply)) continue;
      cbor_reader r;
      cbor_value v;
      int32_t got = 0;
      if (cbor_reader_find(&r, reply.data(), reply.size(), "ack", &v) == 0 && cbor_reader_get_int(&v, &got) == 0 &&
          got == id) {
        if (cbor_reader_find(&r, reply.data(), reply.size(), "data", &v) != 0) return Bytes{0xf6};
        size_t len = cbor_encoded_length(v.ptr, (size_t)(v.end - v.ptr));
        return Bytes(v.ptr, v.ptr + len);
      }
      if (cbor_reader_find(&r, reply.data(), reply.size(), "err", &v) == 0 && cbor_reader_get_int(&v, &got) == 0 &&
          got == id)
        return {};
    }
    return {};
  }

  static Bytes field(const Bytes &item, const char *path) {
    cbor_reader r;
    cbor_value v;
    uint8_t out[4096];
    size_t n = 0;
    if (cbor_reader_find(&r, item.data(), item.size(), path, &v) != 0 || cbor_reader_get_bytes(&v, out, sizeof out, &n) != 0)
      return {};
    return Bytes(out, out + n);
  }

  bool create_identity(const char *name) {
    Bytes args = peerwire::Cbor().array(1).text(name).b;
    Bytes created = call("identity.create", args);
    uid = field(created, "uid");
    pk = field(field(created, "data"), "signers.0.pubkey");
    hid = field(call("host.get"), "hid");
    return uid.size() == 32 && pk.size() == 32 && hid.size() == 32;
  }

  /* This identity's own export, with this core's host reachable at its port: what another core imports. */
  Bytes export_self() {
    peerwire::Cbor update;
    update.array(2).bytes(uid).map(1).text("hosts").array(1).map(2).text("hostId").bytes(hid).text("transports");
    update.array(1).text("vorn://127.0.0.1:" + std::to_string(port));
    if (call("identity.update", update.b).empty()) return {};
    return call("identity.export", peerwire::Cbor().array(1).bytes(uid).b);
  }

  bool add_contact(Core &other) {
    Bytes doc = other.export_self();
    if (doc.empty() || call("identity.contact.import", peerwire::Cbor().array(1).bytes(doc).b).empty()) return false;
    return !call("identity.contact.add", peerwire::Cbor().array(2).bytes(uid).bytes(other.uid).b).empty();
  }

  bool add_contact(const Bytes &ruid, const Bytes &rpk, const Bytes &rhid, uint16_t rport) {
    peerwire::Cbor doc;
    doc.map(4).text("uid").bytes(ruid).text("name").text("contact");
    doc.text("signers").array(1).map(1).text("pubkey").bytes(rpk);
    doc.text("hosts").array(1).map(2).text("host_id").bytes(rhid).text("transports").array(1).text(
        "vorn://127.0.0.1:" + std::to_string(rport));
    if (call("identity.contact.import", peerwire::Cbor().array(1).bytes(doc.b).b).empty()) return false;
    return !call("identity.contact.add", peerwire::Cbor().array(2).bytes(uid).bytes(ruid).b).empty();
  }

  /* Entries of connection.list (all of them are past the handshake). */
  int running() {
    Bytes list = call("connection.list");
    int n = 0;
    cbor_reader r;
    cbor_value v;
    while (cbor_reader_find(&r, list.data(), list.size(), std::to_string(n).c_str(), &v) == 0) n++;
    return n;
  }
};

/* ---- (a) handshakes ---- */

/* A handshake takes milliseconds; one that never ends must not hold up the whole run. */
constexpr double kWaitSeconds = 10;

template <typename F>
bool within(double seconds, F done) {
  auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (!done())
    if (Clock::now() > end) return false;
  return true;
}

/* From "connection.connect" until both cores have signalled the established connection to their
 * admin app: the signals arrive as the cores dispatch the event, so nothing polls the cores. */
void BM_HandshakeCoreToCore(benchmark::State &state) {
  Core a, b;
  if (!a.start() || !b.start() || !a.create_identity("a") || !b.create_identity("b") || !a.add_contact(b) ||
      !b.add_contact(a) || !a.subscribe() || !b.subscribe()) {
    state.SkipWithError("cores did not start or become contacts");
    return;
  }
  Bytes connect = peerwire::Cbor().array(2).bytes(a.uid).bytes(b.uid).b;
  for (auto _ : state) {
    int seen_a = a.connection_signals, seen_b = b.connection_signals;
    auto start = Clock::now();
    a.call("connection.connect", connect);
    if (!a.wait_connection_signals(seen_a + 1) || !b.wait_connection_signals(seen_b + 1)) {
      state.SkipWithError("no connection within the time");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    a.call("connection.disconnectAll");
    if (!within(kWaitSeconds, [&] { return a.running() == 0 && b.running() == 0; })) {
      state.SkipWithError("connection not closed within the time");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HandshakeCoreToCore)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3);

// A core with one identity that knows `peer` (on `host`) as a contact, ready to be dialled.
bool start_with_contact(Core &core, const peerwire::Identity &peer, const Bytes &host, benchmark::State &state) {
  if (core.start() && core.create_identity("c") && core.add_contact(peer.uid, peer.pk, host, 1)) return true;
  state.SkipWithError("core did not start");
  return false;
}

void BM_HandshakePeerToCore(benchmark::State &state) {
  Core core;
  peerwire::Identity peer = peerwire::Identity::make("peer");
  Bytes host = peerwire::random_bytes(32);
  if (!start_with_contact(core, peer, host, state)) return;
  for (auto _ : state) {
    peerwire::Stream s = peerwire::Stream::connect_to(core.port);
    peerwire::Result r = peerwire::client_handshake(s, peer, core.uid, core.pk, host);
    if (!r.ok()) {
      state.SkipWithError(r.error.c_str());
      return;
    }
    /* The connection counts once the core answers a ping on it. */
    s.write(peerwire::long_frame(r.session.seal(peerwire::ping_message())));
    if (!s.read_long_frame()) {
      state.SkipWithError("no pong");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HandshakePeerToCore)->Unit(benchmark::kMillisecond)->MinTime(3);

/* The crypto of one whole handshake, both sides, with the calls the core makes: two key pairs and
 * two secrets over the 3072-bit group, the session hashes, two Ed25519 signatures and two verifications. */
void BM_HandshakeCrypto(benchmark::State &state) {
  vorn_hooks_install_defaults();
  peerwire::Identity client = peerwire::Identity::make("c"), server = peerwire::Identity::make("s");
  for (auto _ : state) {
    vorn_dh_key side[2];
    uint8_t pub[2][VORN_DH_LEN], sec[2][VORN_DH_LEN];
    if (vorn_dh_generate(&side[0], pub[0]) != 0 || vorn_dh_generate(&side[1], pub[1]) != 0 ||
        vorn_dh_agree(&side[0], pub[1], VORN_DH_LEN, sec[0]) != 0 || vorn_dh_agree(&side[1], pub[0], VORN_DH_LEN, sec[1]) != 0) {
      state.SkipWithError("key agreement failed");
      return;
    }
    uint8_t hashes[2][VORN_SHA256_LEN];
    vorn_sha256_parts("client", 6, sec[0], VORN_DH_LEN, nullptr, 0, hashes[0]);
    vorn_sha256_parts("server", 6, sec[1], VORN_DH_LEN, nullptr, 0, hashes[1]);
    Bytes client_hash(hashes[0], hashes[0] + 32), server_hash(hashes[1], hashes[1] + 32);
    Bytes sig1 = server.sign(server_hash), sig2 = client.sign(client_hash);
    benchmark::DoNotOptimize(peerwire::verify(server.pk, sig1, server_hash));
    benchmark::DoNotOptimize(peerwire::verify(client.pk, sig2, client_hash));
    vorn_dh_clear(&side[0]);
    vorn_dh_clear(&side[1]);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HandshakeCrypto)->Unit(benchmark::kMillisecond)->MinTime(3);

/* The parts of that crypto on their own: one key pair (an exponentiation with the private length the
 * core uses), and one Ed25519 signature with its verification. */
void BM_DhExponentiation(benchmark::State &state) {
  vorn_hooks_install_defaults();
  vorn_dh_key key;
  uint8_t pub[VORN_DH_LEN];
  for (auto _ : state) benchmark::DoNotOptimize(vorn_dh_generate(&key, pub));
  vorn_dh_clear(&key);
}
BENCHMARK(BM_DhExponentiation)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_SignAndVerify(benchmark::State &state) {
  peerwire::Identity id = peerwire::Identity::make("s");
  Bytes hash = peerwire::random_bytes(32);
  for (auto _ : state) benchmark::DoNotOptimize(peerwire::verify(id.pk, id.sign(hash), hash));
}
BENCHMARK(BM_SignAndVerify)->Unit(benchmark::kMicrosecond)->MinTime(2);

/* ---- (b) payload ---- */

constexpr int kFramesInFlight = 8;

/* AES-128-GCM of one message through OpenSSL directly: the raw cipher, set up per message as any
 * sender would. */
bool raw_seal(const uint8_t *key, const uint8_t *iv, const uint8_t *in, size_t size, uint8_t *out, uint8_t *tag) {
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  int n = 0, m = 0;
  bool ok = ctx && EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key, iv) == 1 &&
            EVP_EncryptUpdate(ctx, out, &n, in, (int)size) == 1 && EVP_EncryptFinal_ex(ctx, out + n, &m) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

/* A whole long frame (header, ciphertext, tag) sealed as the test's peer would, under its next nonce. */
Bytes sealed_frame(peerwire::Session &k, const Bytes &plain) {
  Bytes f(5 + plain.size() + 16);
  uint32_t n = (uint32_t)(plain.size() + 16);
  f[0] = 0x20;
  f[1] = (uint8_t)(n >> 24);
  f[2] = (uint8_t)(n >> 16);
  f[3] = (uint8_t)(n >> 8);
  f[4] = (uint8_t)n;
  raw_seal(k.send_key.data(), k.send_iv.data(), plain.data(), plain.size(), f.data() + 5, f.data() + 5 + plain.size());
  peerwire::Session::bump(k.send_iv);
  return f;
}

/* Requests of an op the core does not serve: each is read, decrypted, parsed and answered with a
 * short error. The frames are sealed while the clock is stopped, so what is timed is the core taking
 * them in (and the kernel carrying them), not this sender's cipher. */
void BM_RequestFrames(benchmark::State &state) {
  size_t size = (size_t)state.range(0);
  Core core;
  peerwire::Identity peer = peerwire::Identity::make("peer");
  Bytes host = peerwire::random_bytes(32);
  if (!start_with_contact(core, peer, host, state)) return;
  peerwire::Stream s = peerwire::Stream::connect_to(core.port);
  peerwire::Result r = peerwire::client_handshake(s, peer, core.uid, core.pk, host);
  if (!r.ok()) {
    state.SkipWithError(r.error.c_str());
    return;
  }
  peerwire::Cbor req;
  req.map(3).text("op").text("bench.sink").text("args").array(1).bytes(peerwire::random_bytes(size)).text("id").uint(1);
  Bytes plain = peerwire::wrap("req", req.b);
  std::vector<Bytes> frames(kFramesInFlight);
  for (auto _ : state) {
    state.PauseTiming();
    for (auto &f : frames) f = sealed_frame(r.session, plain);
    state.ResumeTiming();
    for (const auto &f : frames) {
      if (!s.write(f)) {
        state.SkipWithError("write");
        return;
      }
    }
    for (int i = 0; i < kFramesInFlight; i++) {
      auto f = s.read_long_frame(30000);
      if (!f || !r.session.open(*f)) {
        state.SkipWithError("no reply");
        return;
      }
    }
  }
  state.SetBytesProcessed((int64_t)state.iterations() * kFramesInFlight * (int64_t)size);
}
BENCHMARK(BM_RequestFrames)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();

void BM_RawGcm(benchmark::State &state) {
  size_t size = (size_t)state.range(0);
  Bytes key = peerwire::random_bytes(16), iv = peerwire::random_bytes(12), in = peerwire::random_bytes(size);
  Bytes out(size);
  uint8_t tag[16];
  for (auto _ : state) {
    for (int i = 0; i < kFramesInFlight; i++) {
      if (!raw_seal(key.data(), iv.data(), in.data(), size, out.data(), tag)) {
        state.SkipWithError("cipher failed");
        return;
      }
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed((int64_t)state.iterations() * kFramesInFlight * (int64_t)size);
}
BENCHMARK(BM_RawGcm)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace

int main(int argc, char **argv) {
  using benchratio::Measure;
  return benchratio::run(
      argc, argv,
      {{"handshake core to core / its own crypto", "BM_HandshakeCoreToCore", "BM_HandshakeCrypto",
        Measure::SecondsPerIteration, 1.5, true},
       {"1 MiB request frames through a core / raw AES-128-GCM", "BM_RequestFrames/1048576", "BM_RawGcm/1048576",
        Measure::BytesPerSecond, 0.5, false},
       {"64 KiB request frames through a core / raw AES-128-GCM", "BM_RequestFrames/65536", "BM_RawGcm/65536",
        Measure::BytesPerSecond, 0.5, false}});
}
