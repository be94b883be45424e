/* Benchmark of app payloads between two cores on loopback: an app on one core sends with "peer.send"
 * (retrying while the core answers 507), an app on the other receives the "frame" deliveries, once
 * with a raw client and once through the SDK (rpc_peer_send and Frame events); beside them,
 * OpenSSL's AES-128-GCM sealing and opening the same bytes, the cipher work the path must do. */
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include "bench/bench_ratios.hpp"
#include "bench/core_process.hpp"
#include "core/cbor.h"
#include "core/tests/peer_wire.h"
#include "sdk/app.hpp"

namespace {

using benchcore::Core;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// The send benchmarks and the cipher benchmark all move this many payloads per iteration, so one
// iteration at 16 KiB is 8 * 16384 = 131072 payload bytes in each. The senders wait for deliveries
// once per iteration, which spreads that wait over eight payloads.
constexpr int kPayloadsPerIteration = 8;
// Bounds the waits for the connection, for the SDK receiver to appear and for an iteration's
// deliveries, so a lost payload ends the run with an error instead of hanging it.
constexpr int kTimeoutSeconds = 30;

/* Two cores whose identities are contacts and connected; each core's bench app (vsid "bench",
 * protocol "bench") is the sender on one side and the receiver on the other. */
struct Link {
  Core a, b;
  // Both cores add the other as a contact before a alone is told to connect. The connection is
  // then polled on both sides, because each core counts it for itself; a count other than exactly
  // 1 on either side keeps the loop waiting until the deadline.
  bool up() {
    if (!a.start() || !b.start() || !a.create_identity("a") || !b.create_identity("b") || !a.add_contact(b) ||
        !b.add_contact(a))
      return false;
    a.call("connection.connect", peerwire::Cbor().array(2).bytes(a.uid).bytes(b.uid).b);
    auto end = Clock::now() + std::chrono::seconds(kTimeoutSeconds);
    while (a.running() != 1 || b.running() != 1)
      if (Clock::now() > end) return false;
    return true;
  }
};

/* The request "peer.send" [peer, payload] with room for the id, encoded once per size. */
Bytes send_request(const Link &l, const Bytes &payload, int32_t id) {
  uint8_t vsid[32] = {'b', 'e', 'n', 'c', 'h'};
  // The 512 spare bytes hold everything but the payload: four 32-byte values, the keys, the op and
  // the id. The excess is cut off at the end.
  Bytes buf(payload.size() + 512);
  cbor_writer w;
  cbor_writer_init(&w, buf.data(), buf.size());
  cbor_writer_put_string(&w, "op", "peer.send");
  cbor_writer_open_array(&w, "args");
  cbor_writer_open_map_item(&w);
  cbor_writer_put_bytes(&w, "luid", l.a.uid.data(), 32);
  cbor_writer_put_bytes(&w, "ruid", l.b.uid.data(), 32);
  cbor_writer_put_bytes(&w, "rhid", l.b.hid.data(), 32);
  cbor_writer_put_bytes(&w, "rsid", vsid, 32);
  cbor_writer_put_string(&w, "protocol", "bench");
  // Closes the address map first, so that the payload becomes the second element of "args" and not
  // an entry of the map.
  cbor_writer_close(&w);
  cbor_writer_add_bytes(&w, payload.data(), payload.size());
  cbor_writer_close_array(&w);
  cbor_writer_put_int(&w, "id", id);
  buf.resize(cbor_writer_finish(&w));
  return buf;
}

/* 0 acked, 1 busy (507), 2 not a reply ("peer" frames), -1 anything else. */
int reply_kind(const Bytes &reply, int32_t id) {
  cbor_reader r;
  cbor_value v;
  int32_t got = 0;
  // A frame with neither "ack" nor "err" is no answer to the request; the caller reads on past it.
  if (cbor_reader_find(&r, reply.data(), reply.size(), "ack", &v) != 0 &&
      cbor_reader_find(&r, reply.data(), reply.size(), "err", &v) != 0)
    return 2;
  if (cbor_reader_find(&r, reply.data(), reply.size(), "ack", &v) == 0 && cbor_reader_get_int(&v, &got) == 0)
    return got == id ? 0 : -1;
  int32_t code = 0;
  // The id of an error is not compared here. The caller has one request outstanding at a time, so
  // the next error is taken as the answer to it.
  if (cbor_reader_find(&r, reply.data(), reply.size(), "data.code", &v) == 0 && cbor_reader_get_int(&v, &code) == 0 &&
      code == 507)
    return 1;
  return -1;
}

// Sends one payload at a time: write the request, read until its reply, and write it again on 507.
// An iteration ends only when the receiver thread has counted its deliveries, so the time covers
// the whole way to the other app and not just the acks.
void BM_PeerSend(benchmark::State &state) {
  size_t size = (size_t)state.range(0);
  Link l;
  if (!l.up()) {
    state.SkipWithError("cores did not connect");
    return;
  }
  Bytes payload = peerwire::random_bytes(size);
  // Shared with the receiver thread, hence atomic. Neither this nor sent is reset between
  // iterations; comparing the running totals is enough.
  std::atomic<int64_t> delivered{0};
  std::atomic<bool> stop{false};
  /* The receiving app reads its core's frames and counts the deliveries. */
  std::thread receiver([&] {
    Bytes frame;
    // Only these first 12 bytes are compared, so a delivery of up to 4 MiB is counted without
    // parsing it, and other frames are passed over.
    static const uint8_t head[] = {0xbf, 0x64, 't', 'y', 'p', 'e', 0x65, 'f', 'r', 'a', 'm', 'e'};
    while (!stop && l.b.read_frame(frame))
      if (frame.size() > sizeof head && memcmp(frame.data(), head, sizeof head) == 0) delivered++;
  });
  int64_t busy = 0, sent = 0;
  int32_t id = 1000;
  // Encoded once, outside the timing. Every send can reuse the same bytes and id because the reply
  // to one is read before the next goes out.
  Bytes request = send_request(l, payload, id), reply;
  for (auto _ : state) {
    for (int i = 0; i < kPayloadsPerIteration; i++) {
      for (;;) {
        // Starts as "not a reply" so that the read loop runs at least once after a good send. A
        // failed send or read sets -2, a value reply_kind does not return, which ends the reading.
        int kind = 2;
        if (!l.a.send_frame(request.data(), request.size())) kind = -2;
        while (kind == 2) kind = l.a.read_frame(reply) ? reply_kind(reply, id) : -2;
        if (kind == -2) {
          state.SkipWithError("sender lost its core");
          break;
        }
        if (kind == 0) break;
        if (kind < 0) {
          state.SkipWithError("peer.send refused");
          break;
        }
        // Only a 507 gets here. The same request goes out again at once, without a pause, so this
        // counts refused tries and not payloads.
        busy++;
      }
      sent++;
    }
    auto end = Clock::now() + std::chrono::seconds(kTimeoutSeconds);
    while (delivered < sent && Clock::now() < end) std::this_thread::yield();
    if (delivered < sent) {
      state.SkipWithError("deliveries missing");
      break;
    }
  }
  // The receiver may be blocked in read_frame, where it cannot see the flag. It must be joined
  // before this function returns, since it uses the locals by reference.
  stop = true;
  kill(l.b.pid, SIGKILL); /* the receiver's read ends with the core */
  receiver.join();
  state.counters["busy_per_payload"] = sent ? (double)busy / (double)sent : 0;
  state.SetBytesProcessed(sent * (int64_t)size);
}
// Each argument becomes part of the benchmark's name, such as "BM_PeerSend/16384", by which main
// picks it. Real time is used because most of the work happens in the core processes, which this
// thread's CPU time would miss.
BENCHMARK(BM_PeerSend)
    ->Arg(16 << 10)
    ->Arg(256 << 10)
    ->Arg((4 << 20) - 1024)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3)
    ->UseRealTime();

/* An SDK app logged in on the core's socket, serving "sdkbench". */
std::optional<vorn::AppConnection> sdk_app(const Core &core, const std::string &name) {
  auto fd = vorn::connect_unix_socket(core.sock);
  if (!fd) return std::nullopt;
  auto c = vorn::app_connect(*fd, name, vorn::LoginOptions{{"sdkbench"}, true}, std::nullopt);
  if (!c) return std::nullopt;
  // The connection is moved out of the local result, which is about to go away.
  return std::move(*c);
}

/* The same path through the SDK: rpc_peer_send on one side, Frame events taken on the other. */
void BM_PeerSendSdk(benchmark::State &state) {
  size_t size = (size_t)state.range(0);
  Link l;
  if (!l.up()) {
    state.SkipWithError("cores did not connect");
    return;
  }
  auto sender = sdk_app(l.a, "sdk-send");
  auto receiver = sdk_app(l.b, "sdk-recv");
  if (!sender || !receiver) {
    state.SkipWithError("sdk apps did not log in");
    return;
  }
  std::optional<vorn::Peer> to;
  auto end = Clock::now() + std::chrono::seconds(kTimeoutSeconds);
  // The sender has no address for the receiver until an Online event brings one; the first such
  // event is taken. The 100 ms limit on each wait lets the deadline be checked even when no events
  // come.
  while (!to && Clock::now() < end) {
    auto e = sender->next_event(std::chrono::milliseconds(100));
    if (e && e->kind == vorn::PeerEvent::Kind::Online) to = e->peer;
  }
  if (!to) {
    state.SkipWithError("receiver never came online");
    return;
  }
  const vorn::Bytes payload = peerwire::random_bytes(size);
  std::atomic<int64_t> delivered{0};
  std::atomic<bool> stop{false};
  std::thread taker([&] {
    while (!stop) {
      // The short timeout lets this thread notice the stop flag by itself, so the core need not be
      // killed to end it as in BM_PeerSend.
      auto e = receiver->next_event(std::chrono::milliseconds(20));
      if (e && e->kind == vorn::PeerEvent::Kind::Frame && e->data.size() == size) delivered++;
    }
  });
  int64_t sent = 0;
  for (auto _ : state) {
    // A break inside the payload loop leaves only that loop; the flag carries the failure out to
    // the benchmark loop.
    bool failed = false;
    for (int i = 0; i < kPayloadsPerIteration && !failed; i++) {
      auto r = vorn::rpc_peer_send(*sender, *to, payload);
      if (!r) {
        state.SkipWithError(("rpc_peer_send: " + r.error().display()).c_str());
        failed = true;
        break;
      }
      sent++;
    }
    if (failed) break;
    auto until = Clock::now() + std::chrono::seconds(kTimeoutSeconds);
    while (delivered < sent && Clock::now() < until) std::this_thread::yield();
    if (delivered < sent) {
      state.SkipWithError("deliveries missing");
      break;
    }
  }
  stop = true;
  taker.join();
  state.SetBytesProcessed(sent * (int64_t)size);
}
BENCHMARK(BM_PeerSendSdk)
    ->Arg(16 << 10)
    ->Arg(256 << 10)
    ->Arg((4 << 20) - 1024)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3)
    ->UseRealTime();

/* The cipher work of one payload on the path: sealed by the sending core, opened by the receiving one. */
void BM_GcmSealOpen(benchmark::State &state) {
  size_t size = (size_t)state.range(0);
  Bytes key = peerwire::random_bytes(16), iv = peerwire::random_bytes(12), in = peerwire::random_bytes(size);
  Bytes sealed(size), opened(size);
  uint8_t tag[16];
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  for (auto _ : state) {
    for (int i = 0; i < kPayloadsPerIteration; i++) {
      int n = 0, m = 0;
      // The tag is read after the encryption is finished and set before the decryption is, because
      // that last call checks it. A true result therefore means the payload also authenticated.
      // Both inits are repeated for each payload, so key setup is part of the measured cost.
      bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key.data(), iv.data()) == 1 &&
                EVP_EncryptUpdate(ctx, sealed.data(), &n, in.data(), (int)size) == 1 &&
                EVP_EncryptFinal_ex(ctx, sealed.data() + n, &m) == 1 &&
                EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag) == 1 &&
                EVP_DecryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key.data(), iv.data()) == 1 &&
                EVP_DecryptUpdate(ctx, opened.data(), &n, sealed.data(), (int)size) == 1 &&
                EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag) == 1 &&
                EVP_DecryptFinal_ex(ctx, opened.data() + n, &m) == 1;
      if (!ok) {
        state.SkipWithError("cipher failed");
        break;
      }
      benchmark::DoNotOptimize(opened.data());
    }
  }
  EVP_CIPHER_CTX_free(ctx);
  // Each payload is counted once although it is both sealed and opened, which makes the rate
  // comparable with the payload rates of the send benchmarks.
  state.SetBytesProcessed((int64_t)state.iterations() * kPayloadsPerIteration * (int64_t)size);
}
BENCHMARK(BM_GcmSealOpen)
    ->Arg(16 << 10)
    ->Arg(256 << 10)
    ->Arg((4 << 20) - 1024)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2);

}  // namespace

int main(int argc, char **argv) {
  using benchratio::Measure;
  // Gives "4193280", which must stay equal to the largest argument registered above, or the names
  // built from it match no benchmark.
  const std::string big = std::to_string((4 << 20) - 1024);
  // The first three ratios set the raw client against the cipher; the last three set the SDK
  // against the raw client, which singles out what the SDK adds on the same path.
  return benchratio::run(
      argc, argv,
      {{"16 KiB payloads app to app / GCM seal+open", "BM_PeerSend/16384", "BM_GcmSealOpen/16384",
        Measure::BytesPerSecond, 0.1, false},
       {"256 KiB payloads app to app / GCM seal+open", "BM_PeerSend/262144", "BM_GcmSealOpen/262144",
        Measure::BytesPerSecond, 0.1, false},
       {"4 MiB - 1 KiB payloads app to app / GCM seal+open", "BM_PeerSend/" + big, "BM_GcmSealOpen/" + big,
        Measure::BytesPerSecond, 0.1, false},
       {"16 KiB payloads through the SDK / raw app client", "BM_PeerSendSdk/16384", "BM_PeerSend/16384",
        Measure::BytesPerSecond, 0.5, false},
       {"256 KiB payloads through the SDK / raw app client", "BM_PeerSendSdk/262144", "BM_PeerSend/262144",
        Measure::BytesPerSecond, 0.8, false},
       {"4 MiB - 1 KiB payloads through the SDK / raw app client", "BM_PeerSendSdk/" + big, "BM_PeerSend/" + big,
        Measure::BytesPerSecond, 0.5, false}});
}
