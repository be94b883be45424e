/* Benchmark of peer connections on loopback: handshakes per second (two cores, and an independent peer
 * against one core) beside the handshake's own crypto, and large request frames beside raw AES-128-GCM
 * followed by loopback TCP.
 * The ratios the run ends with compare each path with that limit, measured in the same run. */
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>
#include <sodium.h>

#include "bench/bench_ratios.hpp"
#include "bench/core_process.hpp"
#include "core/cbor.h"
#include "core/crypto.h"
#include "core/hooks.h"
#include "core/tests/peer_wire.h"

namespace {

using benchcore::Core;
using benchcore::free_port;

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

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

/* The crypto on one handshake's critical path, with the calls the core makes. The two cores run
 * theirs at the same time, so the path holds one side's share: a key pair and a secret over the
 * 3072-bit group, the session hash, an Ed25519 signature and the verification of the other side's.
 * The other side's key and signature are made once, outside the timing. */
void BM_HandshakeCrypto(benchmark::State &state) {
  vorn_hooks_install_defaults();
  peerwire::Identity self = peerwire::Identity::make("c"), other = peerwire::Identity::make("s");
  vorn_dh_key theirs;
  uint8_t their_pub[VORN_DH_LEN];
  if (vorn_dh_generate(&theirs, their_pub) != 0) {
    state.SkipWithError("key pair failed");
    return;
  }
  const Bytes their_hash = peerwire::random_bytes(32), their_sig = other.sign(their_hash);
  for (auto _ : state) {
    vorn_dh_key mine;
    uint8_t pub[VORN_DH_LEN], sec[VORN_DH_LEN];
    if (vorn_dh_generate(&mine, pub) != 0 || vorn_dh_agree(&mine, their_pub, VORN_DH_LEN, sec) != 0) {
      state.SkipWithError("key agreement failed");
      return;
    }
    uint8_t hash[VORN_SHA256_LEN];
    vorn_sha256_parts("client", 6, sec, VORN_DH_LEN, nullptr, 0, hash);
    benchmark::DoNotOptimize(self.sign(Bytes(hash, hash + VORN_SHA256_LEN)));
    benchmark::DoNotOptimize(peerwire::verify(other.pk, their_sig, their_hash));
    vorn_dh_clear(&mine);
  }
  vorn_dh_clear(&theirs);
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

/* The same bytes over a loopback TCP connection into a thread that reads them: the kernel's copy
 * that every frame also crosses. */
void BM_LoopbackTcp(benchmark::State &state) {
  size_t size = (size_t)state.range(0);
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  int out = -1, in = -1;
  if (listener >= 0 && bind(listener, (sockaddr *)&at, sizeof at) == 0 && listen(listener, 1) == 0 &&
      getsockname(listener, (sockaddr *)&at, &len) == 0) {
    out = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (out >= 0 && connect(out, (sockaddr *)&at, sizeof at) == 0) in = accept(listener, nullptr, nullptr);
  }
  if (listener >= 0) close(listener);
  if (in < 0) {
    state.SkipWithError("no loopback connection");
    if (out >= 0) close(out);
    return;
  }
  std::atomic<int64_t> received{0};
  std::thread reader([&] {
    std::vector<uint8_t> buf(1 << 20);
    for (;;) {
      ssize_t n = read(in, buf.data(), buf.size());
      if (n <= 0) return;
      received += n;
    }
  });
  Bytes data = peerwire::random_bytes(size);
  int64_t sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < kFramesInFlight; i++) {
      size_t done = 0;
      while (done < size) {
        ssize_t n = send(out, data.data() + done, size - done, MSG_NOSIGNAL);
        if (n <= 0) break;
        done += (size_t)n;
      }
      sent += (int64_t)done;
    }
    while (received < sent) std::this_thread::yield();
  }
  shutdown(out, SHUT_WR);
  reader.join();
  close(out);
  close(in);
  state.SetBytesProcessed((int64_t)state.iterations() * kFramesInFlight * (int64_t)size);
}
BENCHMARK(BM_LoopbackTcp)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
  using benchratio::Measure;
  return benchratio::run(
      argc, argv,
      {{"handshake core to core / the crypto on its critical path", "BM_HandshakeCoreToCore", "BM_HandshakeCrypto",
        Measure::SecondsPerIteration, 1.5, true},
       {"1 MiB request frames through a core / GCM then loopback TCP", "BM_RequestFrames/1048576",
        "BM_RawGcm/1048576", Measure::BytesPerSecond, 0.5, false, "BM_LoopbackTcp/1048576"},
       {"64 KiB request frames through a core / GCM then loopback TCP", "BM_RequestFrames/65536", "BM_RawGcm/65536",
        Measure::BytesPerSecond, 0.5, false, "BM_LoopbackTcp/65536"}});
}
