/* What every loop pass pays for ICE: vorn_ice_get_poll_fds, the poll and vorn_ice_process with 16
 * idle agents (gathered on loopback, no peer), beside one bare poll() of the same descriptors. */
#include <benchmark/benchmark.h>

#include <poll.h>
#include <stdlib.h>

#include <chrono>
#include <vector>

#include "bench/bench_ratios.hpp"
#include "core/hooks.h"
#include "core/ice.h"

namespace {

int quiet(const char *, va_list) { return 0; }

/* A core record with 16 agents that finished gathering on 127.0.0.1 and wait for a peer. */
struct IdleAgents {
  vorn_core core{};
  bool ready = false;

  IdleAgents() {
    setenv(VORN_ICE_LOCAL_ADDRESSES_ENV, "127.0.0.1", 1);
    vorn_hooks_install_defaults();
    vorn_set_log_hook(quiet);
    if (vorn_ice_init(&core, "", 0) != 0) return;
    static int gathered;
    uint8_t luid[VORN_ID_LEN] = {1}, ruid[VORN_ID_LEN] = {2};
    for (int i = 0; i < VORN_ICE_AGENT_MAX; i++) {
      vorn_ice_agent *a = vorn_ice_create_agent(&core, luid, ruid, i % 2);
      if (!a) return;
      vorn_ice_set_callbacks(a, nullptr, nullptr, [](vorn_ice_agent *, void *) { gathered++; }, nullptr, nullptr);
      if (vorn_ice_start_gathering(a) != 0) return;
    }
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (gathered < VORN_ICE_AGENT_MAX && std::chrono::steady_clock::now() < end) pass(10);
    ready = gathered == VORN_ICE_AGENT_MAX;
  }
  ~IdleAgents() { vorn_ice_free(&core); }

  /* One loop pass's share of ICE; the descriptors it watched. */
  int pass(int wait_ms = 0) {
    struct pollfd fds[VORN_ICE_POLL_MAX];
    int wanted = 100;
    int n = vorn_ice_get_poll_fds(&core, fds, VORN_ICE_POLL_MAX, &wanted);
    poll(fds, (nfds_t)n, wait_ms);
    vorn_ice_process(&core, &wanted);
    return n;
  }
};

IdleAgents &agents() {
  static IdleAgents a;
  return a;
}

void BM_IcePass(benchmark::State &state) {
  IdleAgents &a = agents();
  if (!a.ready) {
    state.SkipWithError("agents did not gather");
    return;
  }
  int n = 0;
  for (auto _ : state) benchmark::DoNotOptimize(n = a.pass());
  state.counters["descriptors"] = n;
}

void BM_BarePoll(benchmark::State &state) {
  IdleAgents &a = agents();
  struct pollfd fds[VORN_ICE_POLL_MAX];
  int wanted = 100;
  int n = vorn_ice_get_poll_fds(&a.core, fds, VORN_ICE_POLL_MAX, &wanted);
  vorn_ice_process(&a.core, &wanted);
  for (auto _ : state) benchmark::DoNotOptimize(poll(fds, (nfds_t)n, 0));
  state.counters["descriptors"] = n;
}

}  // namespace

BENCHMARK(BM_IcePass)->MinTime(1.0);
BENCHMARK(BM_BarePoll)->MinTime(1.0);

int main(int argc, char **argv) {
  using benchratio::Measure;
  return benchratio::run(argc, argv,
                         {{"ICE share of a pass, 16 idle agents / bare poll()", "BM_IcePass", "BM_BarePoll",
                           Measure::SecondsPerIteration, 5.0, true}});
}
