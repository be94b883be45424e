/* Benchmark of a running connection reading many small frames, in-process: a contact's app frames
 * ("send" requests of about 120 bytes, as a flood of sync requests brings them) arrive in 64 KiB
 * reads, are decrypted, read and handed to the op; beside them, OpenSSL opening the same frames alone. */
#include <benchmark/benchmark.h>

#include <stdarg.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include <openssl/evp.h>

#include "bench/bench_ratios.hpp"
#include "core/c2c.h"
#include "core/connection.h"
#include "core/hooks.h"
#include "core/tests/peer_wire.h"
#include "core/tests/support/pool_core.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kFrames = 4096;
constexpr size_t kRead = 65536;

long discard_output(vorn_context *, const uint8_t *, size_t length) { return (long)length; }
int discard_log(const char *, va_list) { return 0; }

/* {"req": {"op": "send", "args": [from, to, "dashboard", {"op": "signals", "args": [], "id": n}]}}, no id
 * of its own: an app frame the core answers nothing. */
Bytes app_frame(const Bytes &from, const Bytes &to, uint32_t n) {
  peerwire::Cbor signals;
  signals.map(3).text("op").text("signals").text("args").array(0).text("id").uint(n);
  peerwire::Cbor send;
  send.map(2).text("op").text("send").text("args").array(4).bytes(from).bytes(to).text("dashboard").bytes(signals.b);
  return peerwire::wrap("req", send.b);
}

struct Reading {
  vorn_core core{};
  vorn_context *c = nullptr;
  Bytes wire, iv, key;
  std::vector<Bytes> sealed; /* each frame's ciphertext and tag, for the cipher alone */

  Reading() {
    vorn_hooks_install_defaults();
    vorn_set_log_hook(discard_log);
    context_pool(&core);
    c2c_servers_init(&core);
    uint8_t zero[VORN_ID_LEN] = {0};
    c = connection_alloc(&core, zero, zero);
    connection_set_send(&core, c, discard_output, nullptr);
    peerwire::Session peer;
    peer.send_key = key = peerwire::random_bytes(16);
    peer.send_iv = iv = peerwire::random_bytes(12);
    memcpy(c->receive_key, key.data(), 16);
    c->state = CTX_CONNECTED;
    c->protocol_state = PS_VORN_RUNNING;
    c->transport_state = TS_WAIT_FRAME_LEN;
    const Bytes from = peerwire::random_bytes(32), to = peerwire::random_bytes(32);
    for (uint32_t n = 1; n <= kFrames; n++) {
      sealed.push_back(peer.seal(app_frame(from, to, 100000 + n)));
      Bytes f = peerwire::long_frame(sealed.back());
      wire.insert(wire.end(), f.begin(), f.end());
    }
  }
  ~Reading() { pool_core_free(&core); }

  /* The frames once more from the first: the peer's counter starts over with them. */
  bool read_all() {
    memcpy(c->receive_iv, iv.data(), 12);
    for (size_t at = 0; at < wire.size();) {
      size_t n = std::min({kRead, wire.size() - at, (size_t)ring_free(&c->ring)});
      connection_feed_input(&core, c, wire.data() + at, (long)n);
      at += n;
      if (c->state != CTX_CONNECTED) return false;
      connection_process_input(&core, c);
      if (c->state != CTX_CONNECTED) return false;
    }
    return ring_used(&c->ring) == 0;
  }
};

void BM_ReadSmallFrames(benchmark::State &state) {
  Reading r;
  for (auto _ : state) {
    if (!r.read_all()) {
      state.SkipWithError("the connection did not take the frames");
      break;
    }
  }
  state.SetItemsProcessed((int64_t)state.iterations() * kFrames);
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)r.wire.size());
}
BENCHMARK(BM_ReadSmallFrames)->Unit(benchmark::kMillisecond)->MinTime(2);

/* The same frames opened by OpenSSL alone: what the cipher costs, the floor of the path. */
void BM_OpenSmallFrames(benchmark::State &state) {
  Reading r;
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  Bytes out(4096);
  for (auto _ : state) {
    Bytes iv = r.iv;
    for (const Bytes &f : r.sealed) {
      int n = 0, m = 0;
      const int body = (int)f.size() - 16;
      bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, r.key.data(), iv.data()) == 1 &&
                EVP_DecryptUpdate(ctx, out.data(), &n, f.data(), body) == 1 &&
                EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<uint8_t *>(f.data() + body)) == 1 &&
                EVP_DecryptFinal_ex(ctx, out.data() + n, &m) == 1;
      if (!ok) {
        state.SkipWithError("cipher failed");
        break;
      }
      peerwire::Session::bump(iv);
      benchmark::DoNotOptimize(out.data());
    }
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetItemsProcessed((int64_t)state.iterations() * kFrames);
}
BENCHMARK(BM_OpenSmallFrames)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace

int main(int argc, char **argv) {
  using benchratio::Measure;
  return benchratio::run(argc, argv,
                         {{"small app frames read / the same frames opened alone", "BM_ReadSmallFrames",
                           "BM_OpenSmallFrames", Measure::ItemsPerSecond, 0.5, false}});
}
