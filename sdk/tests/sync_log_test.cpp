// The sync diagnostics switch: read once, at the first use, from VORN_SYNC_LOG. Each case
// runs in a forked child, whose first use is its own.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "sdk/sync_protocol.hpp"

namespace sync_log_test {

using namespace vorn;

namespace {

// The child's exit status: bit 0 the first read, bit 1 the read after the variable changed.
int probe(const std::optional<std::string> &value, const std::optional<std::string> &later) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (value) setenv("VORN_SYNC_LOG", value->c_str(), 1);
    else unsetenv("VORN_SYNC_LOG");
    const bool first = sync_log_enabled();
    if (later) setenv("VORN_SYNC_LOG", later->c_str(), 1);
    else unsetenv("VORN_SYNC_LOG");
    _exit((first ? 1 : 0) | (sync_log_enabled() ? 2 : 0));
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(SyncLog, TheFirstReadDecidesForTheProcess) {
  struct Case {
    const char *name;
    std::optional<std::string> value, later;
    int want;
  } cases[] = {
      {"empty value is on, removal ignored", "", std::nullopt, 3},
      {"any value is on", "0", std::nullopt, 3},
      {"absent is off, a later value ignored", std::nullopt, "1", 0},
  };
  for (const auto &c : cases) EXPECT_EQ(probe(c.value, c.later), c.want) << c.name;
}

TEST(SyncLog, LinesAreWrittenOnlyWhenOn) {
  ::testing::internal::CaptureStderr();
  sync_log("[sync] a line");
  const std::string got = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(got, getenv("VORN_SYNC_LOG") ? "[sync] a line\n" : "");
}

}  // namespace sync_log_test
