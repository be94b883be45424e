/* Benchmark of what an idle core costs with 100 connected peers that only keep their links alive,
 * each pinging as a quiet link does, beside the same core with no peers: CPU time, minor page faults
 * and resident memory over the same stretch of time. */
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "bench/bench_ratios.hpp"
#include "bench/core_process.hpp"
#include "core/tests/support/pinging_peers.h"

namespace {

/* A quiet link's ping period: the core pings after 10 s without input, as its peers do. */
constexpr auto kPingEvery = std::chrono::milliseconds(11000);
/* Past the 12 s after which a quiet connection gives its buffers back, so the figures are those of
 * peers that stay idle. */
constexpr auto kSettle = std::chrono::seconds(14);
constexpr auto kWindow = std::chrono::seconds(20);

/* One iteration is kWindow of the peers pinging; its time is the CPU time the core took in it, so
 * the ratio of two runs is that of their CPU times. */
void BM_IdleCore(benchmark::State &state) {
  const int peers = (int)state.range(0);
  benchcore::Core core;
  const std::vector<peerwire::Identity> ids = pinging::identities_for(peers);
  bool started = core.start() && core.create_identity("idle");
  for (const peerwire::Identity &peer : ids)
    started = started && core.add_contact(peer.uid, peer.pk, peerwire::random_bytes(32), 1);
  if (!started) {
    state.SkipWithError("core did not start");
    return;
  }
  std::vector<peerwire::Stream> streams;
  std::vector<peerwire::Session> sessions;
  if (!pinging::connect_peers(peers, core.port, ids, core.uid, core.pk, streams, sessions)) {
    state.SkipWithError("a peer's handshake failed");
    return;
  }
  pinging::Peers pinging(streams, sessions, kPingEvery);
  pinging.run_for(core.pid, kSettle);
  const double tick = 1.0 / (double)sysconf(_SC_CLK_TCK);
  double cpu = 0, faults = 0;
  long rss = 0;
  for (auto _ : state) {
    const pinging::Usage from = pinging::usage_of(core.pid);
    pinging.run_for(core.pid, kWindow);
    const pinging::Usage to = pinging::usage_of(core.pid);
    cpu = (double)(to.cpu_ticks - from.cpu_ticks) * tick;
    faults = (double)(to.faults - from.faults);
    rss = to.rss_kib;
    /* A clock tick at least, so that a ratio against an idle core stays finite. */
    state.SetIterationTime(std::max(cpu, tick));
  }
  if (pinging.failed) state.SkipWithError("a peer's link failed");
  const double seconds = (double)kWindow.count();
  state.counters["cpu_ms_per_s"] = 1000 * cpu / seconds;
  state.counters["faults_per_s"] = faults / seconds;
  state.counters["rss_MB"] = (double)rss / 1024;
  state.counters["huge_MB"] = (double)pinging.most_huge_kib / 1024;
}
BENCHMARK(BM_IdleCore)->Arg(0)->Arg(100)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
  std::printf("Goal with 100 idle peers: CPU within 2x of no peers, about 0 minor faults/s, rss_MB <= 60\n");
  return benchratio::run(argc, argv,
                         {{"idle core CPU time, 100 pinging peers / no peers", "BM_IdleCore/100", "BM_IdleCore/0",
                           benchratio::Measure::SecondsPerIteration, 2.0, true}});
}
