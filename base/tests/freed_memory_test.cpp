// The freed-memory thread: what a burst freed goes back to the system once, and its sleeps, for
// which this binary stands in for a preloaded clock library by defining the C library's sleep calls.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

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

// What a burst of work leaves: many heap blocks written and freed again. The block it leaves live
// above the freed ones is returned, for the caller to free.
constexpr size_t kBlock = size_t{64} << 10;
void *volatile escaped = nullptr;

void *burst(size_t bytes) {
  std::vector<void *> blocks;
  for (size_t n = 0; n < bytes; n += kBlock) {
    void *b = std::malloc(kBlock);
    std::memset(b, 1, kBlock);
    escaped = b;
    blocks.push_back(b);
  }
  void *fence = std::malloc(kBlock);
  escaped = fence;
  for (void *b : blocks) std::free(b);
  return fence;
}

long anonymous_resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0, shared = 0;
  statm >> size >> resident >> shared;
  return (resident - shared) * sysconf(_SC_PAGESIZE);
}

// Waits for pred without going through the sleep wrappers above; false after a minute.
template <class Pred>
bool waited_for(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    timespec tick{0, 10'000'000};
    syscall(SYS_nanosleep, &tick, nullptr);
  }
  return true;
}

// A process at rest after a burst is purged once: the sanitizer's heap figure and glibc's free
// figure both stay high once reached, and purging at each look of an idle process took a busy
// harness a fifth of its CPU. A later burst goes back in its turn, one smaller than the slack too
// (what the allocator holds freed is over it by then). A live block above each burst keeps glibc
// from handing it back through the top of the heap at the frees themselves.
TEST(FreedMemory, EachBurstIsGivenBackOnceAndAnIdleProcessIsLeftAlone) {
  vorn::keep_freed_memory_for_reuse();
  const uint64_t started = vorn::freed_memory_looks.load();
  ASSERT_TRUE(waited_for([&] { return vorn::freed_memory_looks.load() > started; }));
  for (const size_t bytes : {size_t{24} << 20, size_t{4} << 20}) {
    SCOPED_TRACE("a burst of " + std::to_string(bytes >> 20) + " MiB");
    const long rest = anonymous_resident_bytes();
    const uint64_t purges = vorn::freed_memory_purges.load();
    std::unique_ptr<void, decltype(&std::free)> fence(burst(bytes), &std::free);
    ASSERT_TRUE(waited_for([&] { return vorn::freed_memory_purges.load() > purges; })) << "never given back";
    // A look that fell amid the frees leaves the rest to the next one, begun after this point.
    const uint64_t purged = vorn::freed_memory_looks.load();
    ASSERT_TRUE(waited_for([&] { return vorn::freed_memory_looks.load() >= purged + 2; }));
    EXPECT_LE(anonymous_resident_bytes(), rest + static_cast<long>(bytes / 2));
    const uint64_t idle = vorn::freed_memory_purges.load();
    const uint64_t looked = vorn::freed_memory_looks.load();
    ASSERT_TRUE(waited_for([&] { return vorn::freed_memory_looks.load() >= looked + 4; }));
    EXPECT_EQ(vorn::freed_memory_purges.load(), idle) << "purged at every look while idle";
  }
}

}  // namespace
}  // namespace freed_memory_test

int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
