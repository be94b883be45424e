/* Benchmark of a core reached through a relay server (the tests' relay double) beside the same core
 * reached directly: large request frames, small request round trips, and the double's own forwarding. */
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_ratios.hpp"
#include "bench/core_process.hpp"
#include "core/tests/peer_wire.h"
#include "core/tests/support/relay_double.h"

namespace {

using benchcore::Core;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr int kFramesInFlight = 8;

/* One core that knows the peer, registered with one relay double; a peer stream to it, through the
 * relay or direct, handshaken. */
struct Setup {
  Core core;
  coretest::RelayDouble relay;
  peerwire::Identity peer = peerwire::Identity::make("peer");
  Bytes host = peerwire::random_bytes(32);

  bool start(benchmark::State &state) {
    if (!core.start() || !core.create_identity("c") || !core.add_contact(peer.uid, peer.pk, host, 1)) {
      state.SkipWithError("core did not start");
      return false;
    }
    Bytes add = peerwire::Cbor().array(1).text(relay.address()).b;
    core.call("relay.add", add);
    auto end = Clock::now() + std::chrono::seconds(10);
    while (relay.controls_of(core.uid) == 0 || relay.registrations().empty()) {
      if (Clock::now() > end) {
        state.SkipWithError("core did not register with the relay");
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); /* its id sent */
    return true;
  }
  bool open(bool relayed, peerwire::Stream &s, peerwire::Result &r, benchmark::State &state) {
    s = peerwire::Stream::connect_to(relayed ? relay.port : core.port);
    r = peerwire::client_handshake(s, peer, core.uid, core.pk, host, core.hid);
    if (r.ok()) return true;
    state.SkipWithError(r.error.c_str());
    return false;
  }
};

/* A whole long frame sealed under the peer's next nonce. */
Bytes sealed(peerwire::Session &k, const Bytes &plain) { return peerwire::long_frame(k.seal(plain)); }

Bytes request(size_t size) {
  peerwire::Cbor req;
  req.map(3).text("op").text("bench.sink").text("args").array(1).bytes(peerwire::random_bytes(size)).text("id").uint(1);
  return peerwire::wrap("req", req.b);
}

/* Requests of an op the core does not serve, eight in flight; each is answered with a short error.
 * Sealing happens with the clock stopped. Arguments: size, relayed. */
void BM_RequestFrames(benchmark::State &state) {
  size_t size = (size_t)state.range(0);
  Setup setup;
  peerwire::Stream s;
  peerwire::Result r;
  if (!setup.start(state) || !setup.open(state.range(1) != 0, s, r, state)) return;
  Bytes plain = request(size);
  std::vector<Bytes> frames(kFramesInFlight);
  for (auto _ : state) {
    state.PauseTiming();
    for (auto &f : frames) f = sealed(r.session, plain);
    state.ResumeTiming();
    for (const auto &f : frames)
      if (!s.write(f)) return state.SkipWithError("write");
    for (int i = 0; i < kFramesInFlight; i++) {
      auto f = s.read_long_frame(30000);
      if (!f || !r.session.open(*f)) return state.SkipWithError("no reply");
    }
  }
  state.SetBytesProcessed((int64_t)state.iterations() * kFramesInFlight * (int64_t)size);
}
BENCHMARK(BM_RequestFrames)
    ->ArgNames({"size", "relayed"})
    ->Args({1 << 20, 0})
    ->Args({1 << 20, 1})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3)
    ->UseRealTime();

/* One small request and its answer at a time. Argument: relayed. */
void BM_SmallRoundTrip(benchmark::State &state) {
  Setup setup;
  peerwire::Stream s;
  peerwire::Result r;
  if (!setup.start(state) || !setup.open(state.range(0) != 0, s, r, state)) return;
  Bytes plain = request(16);
  for (auto _ : state) {
    if (!s.write(sealed(r.session, plain))) return state.SkipWithError("write");
    auto f = s.read_long_frame(30000);
    if (!f || !r.session.open(*f)) return state.SkipWithError("no reply");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SmallRoundTrip)->ArgName("relayed")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->MinTime(3)->UseRealTime();

/* The double alone: a registered control, a waiting peer and its session, then 1 MiB chunks from the
 * peer to the session side. */
void BM_RelayForwarding(benchmark::State &state) {
  coretest::RelayDouble relay;
  Bytes uid = peerwire::random_bytes(32), hid = peerwire::random_bytes(32);
  peerwire::Stream control = peerwire::Stream::connect_to(relay.port);
  Bytes hello{'V', '.', 0x16};
  hello.insert(hello.end(), uid.begin(), uid.end());
  hello.insert(hello.end(), hid.begin(), hid.end());
  control.write(hello);
  auto id = control.read(10);
  if (!id) return state.SkipWithError("no id");
  peerwire::Stream peer = peerwire::Stream::connect_to(relay.port);
  peer.write(peerwire::hello(0x12, uid, hid, peerwire::random_bytes(32), peerwire::random_bytes(32)));
  for (;;) {
    auto b = control.read(1);
    if (!b) return state.SkipWithError("no announcement");
    if ((*b)[0] == ':') break;
  }
  peerwire::Stream session = peerwire::Stream::connect_to(relay.port);
  Bytes session_hello{'V', '.', 0x17};
  session_hello.insert(session_hello.end(), id->begin(), id->end());
  session.write(session_hello);
  if (!session.read(131)) return state.SkipWithError("no peer hello");
  Bytes chunk = peerwire::random_bytes(1 << 20);
  for (auto _ : state) {
    std::thread writer([&] { peer.write(chunk); });
    bool ok = (bool)session.read(chunk.size(), 30000);
    writer.join();
    if (!ok) return state.SkipWithError("short read");
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)chunk.size());
}
BENCHMARK(BM_RelayForwarding)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();

}  // namespace

/* The relayed path adds two loopback hops and the double's copy on one thread, so the double's own
 * rate bounds it: the first two ratios show that cost, the third how close the core comes to it. */
int main(int argc, char **argv) {
  using benchratio::Measure;
  return benchratio::run(
      argc, argv,
      {{"1 MiB request frames relayed / direct", "BM_RequestFrames/size:1048576/relayed:1",
        "BM_RequestFrames/size:1048576/relayed:0", Measure::BytesPerSecond, 0.1, false},
       {"small request round trip relayed / direct", "BM_SmallRoundTrip/relayed:1", "BM_SmallRoundTrip/relayed:0",
        Measure::SecondsPerIteration, 5.0, true},
       {"1 MiB request frames relayed / the double's raw forwarding", "BM_RequestFrames/size:1048576/relayed:1",
        "BM_RelayForwarding", Measure::BytesPerSecond, 0.5, false}});
}
