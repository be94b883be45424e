// Lookups of mutable items across swarms of 16 to 256 engines in their own processes: how fast a
// lookup gets its first answer, in how many hops and queries, beside log2(N) and the round trip.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/dht/tests/support/swarm.h"

namespace {

using dhttest::Swarm;

// For each swarm size, starts the engines, joins them, has random nodes put items, then runs
// lookups one after another from random nodes that do not hold the target. The reported time is
// the sum of the microseconds the engines give for found lookups, so starting, joining and storing
// stay out of it. The puts are sent without waiting and their answers collected together, which
// must finish before the lookups begin.
constexpr int kItems = 24;

struct Lookup {
  int hops;
  int queries;
  double micros;
};

// Picks the nearest rank and does not interpolate: for 64 values, p = 0.95 gives 59.85 + 0.5, so
// index 60, and p = 0.5 gives index 32, the upper of the two middle values. Takes a copy because
// it sorts; an empty list gives 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, (size_t)(p * (double)(v.size() - 1) + 0.5))];
}

void BM_DhtLookup(benchmark::State &state) {
  const int n = (int)state.range(0);
  for (auto _ : state) {
    Swarm swarm;
    std::string why = swarm.start(n, (uint16_t)(20000 + n));
    if (!why.empty()) {
      state.SkipWithError(why.c_str());
      return;
    }
    if (!swarm.join(4, 120000)) {
      state.SkipWithError("the swarm did not join");
      return;
    }
    // Seeding with n makes a given swarm size draw the same sequence on each run.
    std::mt19937 pick(n);
    // Items from distinct random nodes at once; each put ends at the engine's timer steps.
    std::vector<std::string> targets;
    std::vector<int> putters;
    for (int k = 0; k < kItems; k++) {
      std::string target(32, 0);
      for (auto &c : target) c = (char)pick();
      int node = (int)(pick() % (unsigned)n);
      // One put per node, so each has a single answer for hear() to collect. Repeated nodes are
      // skipped, not redrawn, so fewer than kItems items may be stored; 16 nodes can give 16 at
      // most.
      if (std::find(putters.begin(), putters.end(), node) != putters.end()) continue;
      if (swarm.tell(node, "put " + dhttest::to_hex(target) + " 1 " + dhttest::to_hex("item " + std::to_string(k)))) {
        putters.push_back(node);
        targets.push_back(target);
      }
    }
    for (int node : putters) swarm.hear(node, 120000);

    double rtt = std::atof(swarm.ask(0, "rtt " + std::to_string(swarm.port(1)) + " 21").c_str());
    std::vector<Lookup> done;
    int misses = 0;
    const int wanted = std::max(64, n);
    // Skipped nodes and misses use up tries too: 16 nodes want 64 answers within 256 tries, 256
    // nodes want 256 within 1024.
    for (int tries = 0; (int)done.size() < wanted && tries < wanted * 4; tries++) {
      int node = (int)(pick() % (unsigned)n);
      const std::string &target = targets[pick() % targets.size()];
      if (swarm.ask(node, "stored " + dhttest::to_hex(target)) != "-") continue;  // it would answer itself
      std::istringstream in(swarm.ask(node, "lookup " + dhttest::to_hex(target), 60000));
      std::string word;
      Lookup l{};
      uint64_t seq = 0;
      in >> word >> seq >> l.hops >> l.queries >> l.micros;
      if (word == "found") done.push_back(l);
      else misses++;
    }
    std::vector<double> hops, queries, micros;
    double total = 0;
    for (const auto &l : done) {
      hops.push_back(l.hops);
      queries.push_back(l.queries);
      micros.push_back(l.micros);
      total += l.micros;
    }
    double median_hops = percentile(hops, 0.5), median_micros = percentile(micros, 0.5);
    state.SetIterationTime(total / 1e6);
    state.counters["lookups_per_s"] = total > 0 ? (double)done.size() * 1e6 / total : 0;
    state.counters["hops_median"] = median_hops;
    state.counters["hops_p95"] = percentile(hops, 0.95);
    state.counters["queries_per_lookup"] = percentile(queries, 0.5);
    state.counters["log2_n"] = std::log2((double)n);
    state.counters["rtt_us"] = rtt;
    state.counters["hops_per_log2_n"] = median_hops / std::log2((double)n);
    // Median time in units of round trips per hop: 1800 us over 3 hops at an rtt of 300 us gives
    // 2. A zero hop count or rtt reports 0 and avoids the division.
    state.counters["time_per_hop_rtt"] = median_hops > 0 && rtt > 0 ? median_micros / (median_hops * rtt) : 0;
    state.counters["misses"] = misses;
    swarm.stop();
  }
}
BENCHMARK(BM_DhtLookup)->Arg(16)->Arg(32)->Arg(64)->Arg(128)->Arg(256)->UseManualTime()->Iterations(1)->Unit(
    benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
