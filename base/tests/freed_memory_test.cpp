// The freed-memory thread's sleeps: this binary stands in for a preloaded clock library by
// defining the C library's sleep calls itself, and sees whether that thread ever calls them.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "base/freed_memory.hpp"

namespace {

// Threads that called a wrapper, by kernel id: the first one seen, and how many calls came.
std::atomic<long> first_caller{0};
std::atomic<int> wrapper_calls{0};

void seen() {
  long none = 0;
  first_caller.compare_exchange_strong(none, static_cast<long>(syscall(SYS_gettid)));
  ++wrapper_calls;
}

}  // namespace

// What a clock library puts in front of the system call: the calls from this process resolve here.
extern "C" int nanosleep(const timespec *want, timespec *left) {
  seen();
  return static_cast<int>(syscall(SYS_nanosleep, want, left));
}
extern "C" int clock_nanosleep(clockid_t clock, int flags, const timespec *want, timespec *left) {
  seen();
  long r = syscall(SYS_clock_nanosleep, clock, flags, want, left);
  return r == 0 ? 0 : errno;
}
extern "C" int usleep(useconds_t us) {
  seen();
  timespec want{static_cast<time_t>(us / 1'000'000), static_cast<long>(us % 1'000'000) * 1000};
  return static_cast<int>(syscall(SYS_nanosleep, &want, nullptr));
}

namespace freed_memory_test {
namespace {

std::set<long> threads() {
  std::set<long> out;
  for (const auto &e : std::filesystem::directory_iterator("/proc/self/task")) out.insert(std::stol(e.path().filename()));
  return out;
}

// How often the thread gave up the CPU of its own accord: each sleep counts one.
long voluntary_switches(long tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(line.find(':') + 1));
  return -1;
}

// The thread sleeps between its looks through the system call alone: one that went through the
// library's wrapper, all the process's life, once held a preloaded clock library's own start
// (its pthread_cond_init) for good. Waited for: two sleeps begun, so one is over.
TEST(FreedMemory, TheThreadsSleepsNeverGoThroughTheLibrarysWrappers) {
  const std::set<long> before = threads();
  vorn::keep_freed_memory_for_reuse();
  long thread = 0;
  for (long t : threads())
    if (!before.count(t)) thread = t;
  ASSERT_NE(thread, 0) << "no thread was started";
  // The wrapper stands in for a sleep the test checks, not for this test's own waits, which go
  // through the system call too.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (voluntary_switches(thread) < 2 && wrapper_calls.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    timespec tick{0, 10'000'000};
    syscall(SYS_nanosleep, &tick, nullptr);
  }
  ASSERT_EQ(wrapper_calls.load(), 0) << "thread " << first_caller.load() << " slept through a wrapper (the "
                                     << "freed-memory thread is " << thread << ")";
  EXPECT_GE(voluntary_switches(thread), 2) << "the thread never slept";
}

}  // namespace
}  // namespace freed_memory_test

int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
