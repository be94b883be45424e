// The core's command line and the wait for its in-process app fd, on a clock the test moves.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app-base/core-bridge/kernel.hpp"

namespace vorn::appbase {
namespace kernel_test {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(KernelArgs, ProgramThenExtraOrTheDefaults) {
  using V = std::vector<std::string>;
  // `extra` goes in and `args` is the whole expected command line. The first two rows keep nullopt
  // and an empty list apart.
  struct Case {
    std::optional<V> extra;
    V args;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {"Dashboard", "-t", "inproc", "-b", "-l"}},
      {V{}, {"Dashboard"}},
      {V{"-t", "inproc", "-p", "38001"}, {"Dashboard", "-t", "inproc", "-p", "38001"}},
  };
  for (const auto &c : cases) EXPECT_EQ(kernel_args("Dashboard", c.extra), c.args);
}

// The explicit length 4 keeps the NUL and the "x" after it; built from the bare literal, the
// string would end at "-t" and pass the check.
TEST(RunCore, AnArgumentWithNulNeverStartsTheCore) {
  // Were the core started, it would never return.
  EXPECT_EQ(run_core({"Dashboard", std::string("-t\0x", 4)}), -1);
}

// A clock that only sleeps move; the fd appears once the clock reaches `appears_at`.
struct FakeCore {
  Clock::time_point start{};
  Clock::duration elapsed{};
  // nullopt stands for an fd that never appears.
  std::optional<Clock::duration> appears_at;
  std::vector<Clock::duration> asked_at;

  // The three functions hold `this`, so the FakeCore must stay in place and outlive the probe.
  InprocProbe probe() {
    return InprocProbe{
        [this](int index) {
          // Noted before the answer, so failed tries are recorded too.
          asked_at.push_back(elapsed);
          return index == 0 && appears_at && elapsed >= *appears_at ? 7 : -1;
        },
        [this] { return start + elapsed; },
        [this](std::chrono::milliseconds d) { elapsed += d; },
    };
  }
};

TEST(WaitForInprocFd, TakesALateFdAndGivesUpOnePollAfterTheLimit) {
  struct Case {
    const char *what;
    int index;
    std::optional<Clock::duration> appears_at;
    std::string result;
  };
  const std::vector<Case> cases = {
      {"there at once", 0, 0ms, "fd 7"},
      {"found at 4.9 s", 0, 4900ms, "fd 7"},
      {"found exactly at the limit", 0, 5000ms, "fd 7"},
      {"never", 0, std::nullopt, "kernel inproc fd 0 never became available"},
      {"other index never", 3, 0ms, "kernel inproc fd 3 never became available"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // A new one for each row, so the clock starts at zero again.
    FakeCore core;
    core.appears_at = c.appears_at;
    auto r = wait_for_inproc_fd(c.index, kInprocLimit, core.probe());
    // Success and failure are both turned into text, so one column can hold either expectation.
    EXPECT_EQ(r ? "fd " + std::to_string(*r) : r.error(), c.result);
    ASSERT_FALSE(core.asked_at.empty());
    // Exact equality works because the fake clock moves in sleep alone.
    for (size_t i = 1; i < core.asked_at.size(); ++i) EXPECT_EQ(core.asked_at[i] - core.asked_at[i - 1], kInprocPoll);
    // In the failing rows the tries fall at 0, 50, ... 5000 and 5050 ms. At 5000 the deadline is
    // reached but not passed, so one more sleep follows; 5050 lies above 4950 and just meets the
    // upper bound.
    if (!r) {
      EXPECT_GT(core.asked_at.back(), kInprocLimit - kInprocPoll);
      EXPECT_LE(core.asked_at.back(), kInprocLimit + kInprocPoll);
    }
  }
}

}  // namespace
}  // namespace kernel_test
}  // namespace vorn::appbase
