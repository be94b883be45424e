// Tests of the task runtime: blocking pool growth and failures, block_on refusal, sleeps,
// joins, and the fair asynchronous mutex under tasks and blocked threads.
#include "runtime/async_mutex.hpp"
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace runtime_test {

using namespace std::chrono_literals;
namespace rt = vorn::rt;
using rt::Task;

namespace {

// Waits (with a bound) until pred holds; a test never hangs on a broken runtime.
template <class P>
bool eventually(P pred, std::chrono::milliseconds limit = 5000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(SpawnBlocking, ValuesVoidAndFailures) {
  rt::Runtime r;
  auto body = []() -> Task<void> {
    auto v = co_await rt::spawn_blocking([] { return std::string("done"); });
    EXPECT_TRUE(v.ok());
    EXPECT_EQ(*v, "done");

    bool ran = false;
    auto nothing = co_await rt::spawn_blocking([&] { ran = true; });
    EXPECT_TRUE(nothing.ok());
    EXPECT_TRUE(ran);

    auto thrown = co_await rt::spawn_blocking([]() -> int { throw std::runtime_error("disk gone"); });
    EXPECT_FALSE(thrown.ok());
    EXPECT_EQ(thrown.error().text(), "spawn_blocking: disk gone");

    auto odd = co_await rt::spawn_blocking([]() -> int { throw 7; });
    EXPECT_FALSE(odd.ok());
    EXPECT_EQ(odd.error().text().rfind("spawn_blocking: ", 0), 0u);

    // The caller resumes on a task thread of its own runtime, not on the blocking thread.
    EXPECT_TRUE(rt::Runtime::on_task_thread());
  };
  r.block_on(body());
}

TEST(SpawnBlocking, PoolGrowsInsteadOfStarving) {
  // Every job waits until all have started: a pool that queued instead of growing would stall.
  rt::Runtime r(rt::Runtime::Options{2, 512, 10000ms});
  constexpr int kJobs = 24;
  std::mutex m;
  std::condition_variable cv;
  int started = 0;
  // Coroutine lambdas live in named variables: a temporary's captures would dangle.
  auto one = [&]() -> Task<bool> {
    auto res = co_await rt::spawn_blocking([&] {
      std::unique_lock<std::mutex> l(m);
      ++started;
      cv.notify_all();
      return cv.wait_for(l, 5s, [&] { return started == kJobs; });
    });
    co_return res.ok() && *res;
  };
  auto body = [&]() -> Task<int> {
    std::vector<rt::JoinHandle<bool>> hs;
    for (int i = 0; i < kJobs; ++i) hs.push_back(rt::spawn(one()));
    int all = 0;
    for (auto &h : hs) all += (co_await h.join()) ? 1 : 0;
    co_return all;
  };
  EXPECT_EQ(r.block_on(body()), kJobs);
  EXPECT_GE(r.blocking_threads_peak(), size_t(kJobs));
}

TEST(SpawnBlocking, IdleThreadsLeaveAndPoolRestarts) {
  rt::Runtime r(rt::Runtime::Options{1, 8, 20ms});
  auto once = []() -> Task<int> { co_return *(co_await rt::spawn_blocking([] { return 1; })); };
  EXPECT_EQ(r.block_on(once()), 1);
  EXPECT_TRUE(eventually([&] { return r.blocking_threads() == 0; }));
  EXPECT_EQ(r.block_on(once()), 1);
}

// Threads stay awake for a moment after a hand-off and take the next one without a wake-up.
// Jobs that arrive before, at and after the end of that moment, from outside the runtime and
// from tasks, must each run once and resume their task on a task thread.
TEST(SpawnBlocking, HandOffsAroundTheAwakeMomentAllComplete) {
  rt::Runtime r(rt::Runtime::Options{2, 8, 1000ms});
  std::atomic<int> ran{0};
  auto one = [&]() -> Task<bool> {
    auto v = co_await rt::spawn_blocking([&] {
      ++ran;
      return 1;
    });
    co_return v.ok() && *v == 1 && rt::Runtime::on_task_thread();
  };
  int calls = 0, good = 0;
  for (auto gap : {0us, 20us, 45us, 50us, 55us, 80us, 300us, 2000us}) {
    for (int i = 0; i < 20; ++i, ++calls) {
      std::this_thread::sleep_for(gap);
      good += r.block_on(one()) ? 1 : 0;
    }
    // Several at once from tasks: more jobs than the one thread kept awake.
    auto burst = [&]() -> Task<int> {
      std::vector<rt::JoinHandle<bool>> hs;
      for (int k = 0; k < 6; ++k) hs.push_back(rt::spawn(one()));
      int ok = 0;
      for (auto &h : hs) ok += (co_await h.join()) ? 1 : 0;
      co_return ok;
    };
    good += r.block_on(burst());
    calls += 6;
  }
  EXPECT_EQ(good, calls);
  EXPECT_EQ(ran.load(), calls);
}

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Work slower than a spin, as a commit's sync is: the caller outside, the task threads and the
// blocking thread wait for it asleep. Each used to stay awake yielding for a while first, three
// threads at once on every trip, which on a busy machine showed as some 11 preemptions a trip
// and more CPU.
TEST(SpawnBlocking, WaitingForSlowWorkKeepsNoThreadAwake) {
  rt::Runtime r(rt::Runtime::Options{4, 8, 2000ms});
  auto trip = []() -> Task<bool> {
    auto v = co_await rt::spawn_blocking([] {
      std::this_thread::sleep_for(1ms);
      return 1;
    });
    co_return v.ok() && *v == 1;
  };
  constexpr int kTrips = 200;
  int good = 0;
  for (int i = 0; i < 20; ++i) good += r.block_on(trip()) ? 1 : 0;
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  const double start = process_cpu_seconds();
  for (int i = 0; i < kTrips; ++i) good += r.block_on(trip()) ? 1 : 0;
  const double cpu_us = (process_cpu_seconds() - start) * 1e6 / kTrips;
  getrusage(RUSAGE_SELF, &after);
  EXPECT_EQ(good, kTrips + 20);
  // A thread yielding with others runnable is switched out involuntarily; one parked is not.
  const double preempted = static_cast<double>(after.ru_nivcsw - before.ru_nivcsw) / kTrips;
  EXPECT_LT(preempted, 4.0) << "CPU per trip " << cpu_us << " us";
}

TEST(BlockOn, RefusedOnRuntimeThreads) {
  rt::Runtime r;
  auto inner = []() -> Task<int> { co_return 1; };
  auto from_task = [&]() -> Task<bool> {
    try {
      r.block_on(inner());
    } catch (const std::logic_error &) {
      co_return true;
    }
    co_return false;
  };
  EXPECT_TRUE(r.block_on(from_task()));

  auto from_blocking = [&]() -> Task<bool> {
    auto res = co_await rt::spawn_blocking([&] { return r.block_on(inner()); });
    co_return !res.ok() && res.error().what.find("runtime thread") != std::string::npos;
  };
  EXPECT_TRUE(r.block_on(from_blocking()));
}

TEST(BlockOn, PassesExceptionsAndVoid) {
  rt::Runtime r;
  auto bad = []() -> Task<int> {
    throw std::runtime_error("nope");
    co_return 0;
  };
  EXPECT_THROW(r.block_on(bad()), std::runtime_error);
  bool ran = false;
  auto fine = [&]() -> Task<void> {
    ran = true;
    co_return;
  };
  r.block_on(fine());
  EXPECT_TRUE(ran);
}

Task<int> plus_one(int x) { co_return x + 1; }
Task<void> nothing() { co_return; }
Task<int> refuse(int x) {
  throw std::runtime_error(std::to_string(x));
  co_return 0;
}

// Thousands of short calls from plain threads at once: a waiter returns, and its frame is
// reused by the next call, while the runtime's thread may still be finishing the hand-over.
TEST(BlockOn, ManyShortCallsFromPlainThreads) {
  rt::Runtime r(rt::Runtime::Options{2, 8, 1000ms});
  constexpr int kThreads = 4, kCalls = 1500;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) {
        switch (i % 3) {
          case 0:
            if (r.block_on(plus_one(i)) != i + 1) ++wrong;
            break;
          case 1:
            r.block_on(nothing());
            break;
          default:
            try {
              r.block_on(refuse(i));
              ++wrong;
            } catch (const std::runtime_error &e) {
              if (e.what() != std::to_string(i)) ++wrong;
            }
        }
      }
    });
  for (auto &t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(Spawn, JoinGivesValueOrRethrows) {
  rt::Runtime r;
  auto body = []() -> Task<void> {
    auto ok = rt::spawn([]() -> Task<int> {
      co_await rt::sleep_for(5ms);
      co_return 42;
    }());
    auto bad = rt::spawn([]() -> Task<void> {
      co_await rt::sleep_for(1ms);
      throw std::runtime_error("task broke");
    }());
    EXPECT_EQ(co_await ok.join(), 42);
    bool caught = false;
    try {
      co_await bad.join();
    } catch (const std::runtime_error &e) {
      caught = std::string(e.what()) == "task broke";
    }
    EXPECT_TRUE(caught);
    // Joining after the task already finished still delivers.
    auto early = rt::spawn([]() -> Task<int> { co_return 5; }());
    co_await rt::sleep_for(20ms);
    EXPECT_EQ(co_await early.join(), 5);
  };
  r.block_on(body());
}

TEST(Sleep, DoesNotHoldTheThread) {
  // One task thread: two 1 s sleeps overlap only if sleeping frees the thread (in turn they
  // would take 2 s). The margins leave room for a loaded machine running sanitizer builds.
  rt::Runtime r(rt::Runtime::Options{1, 8, 1000ms});
  auto body = []() -> Task<std::chrono::steady_clock::duration> {
    auto t0 = std::chrono::steady_clock::now();
    auto a = rt::spawn(rt::sleep_for(1000ms));
    auto b = rt::spawn(rt::sleep_for(1000ms));
    co_await a.join();
    co_await b.join();
    co_await rt::sleep_until(t0 + 1010ms);
    co_return std::chrono::steady_clock::now() - t0;
  };
  auto took = r.block_on(body());
  EXPECT_GE(took, 1010ms);
  EXPECT_LT(took, 1900ms);
}

TEST(AsyncMutex, GrantsInArrivalOrderAcrossTasksAndThreads) {
  rt::Runtime r;
  rt::AsyncMutex mu;
  std::mutex order_m;
  std::vector<int> order;
  auto record = [&](int i) {
    std::lock_guard<std::mutex> l(order_m);
    order.push_back(i);
  };

  auto held = mu.try_lock();
  ASSERT_TRUE(held.has_value());
  std::vector<rt::JoinHandle<void>> tasks;
  std::vector<std::thread> threads;
  auto waiter = [&](int i) -> Task<void> {
    auto g = co_await mu.lock();
    record(i);
    co_await rt::sleep_for(1ms);
  };
  // Alternate task and thread waiters; each queues before the next one starts.
  for (int i = 0; i < 8; ++i) {
    if (i % 2 == 0) {
      tasks.push_back(r.spawn(waiter(i)));
    } else {
      threads.emplace_back([&, i] {
        auto g = mu.lock_blocking();
        record(i);
        std::this_thread::sleep_for(1ms);
      });
    }
    ASSERT_TRUE(eventually([&] { return mu.waiting() == size_t(i + 1); }));
  }
  EXPECT_FALSE(mu.try_lock().has_value());
  held->release();
  for (auto &t : threads) t.join();
  auto join_all = [&]() -> Task<void> {
    for (auto &h : tasks) co_await h.join();
  };
  r.block_on(join_all());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_TRUE(mu.try_lock().has_value());
}

TEST(AsyncMutex, FailedHolderReleasesIt) {
  rt::Runtime r;
  rt::AsyncMutex mu;
  auto failing = [&]() -> Task<void> {
    auto g = co_await mu.lock();
    throw std::runtime_error("holder failed");
  };
  EXPECT_THROW(r.block_on(failing()), std::runtime_error);

  auto failing_blocking = [&]() -> Task<bool> {
    auto res = co_await rt::spawn_blocking([&] {
      auto g = mu.lock_blocking();
      throw std::runtime_error("blocking holder failed");
    });
    co_return res.ok();
  };
  EXPECT_FALSE(r.block_on(failing_blocking()));

  auto after = [&]() -> Task<bool> {
    auto g = co_await mu.lock();
    co_return g.owns();
  };
  EXPECT_TRUE(r.block_on(after()));
}

TEST(AsyncMutex, ExcludesUnderContention) {
  rt::Runtime r(rt::Runtime::Options{4, 64, 1000ms});
  rt::AsyncMutex mu;
  int inside = 0, max_inside = 0, total = 0;
  auto critical = [&] {
    ++inside;
    max_inside = std::max(max_inside, inside);
    ++total;
    --inside;
  };
  auto by_task = [&]() -> Task<void> {
    for (int i = 0; i < 50; ++i) {
      auto g = co_await mu.lock();
      critical();
      if (i % 10 == 0) co_await rt::sleep_for(100us);
    }
  };
  auto by_thread = [&]() -> Task<void> {
    auto res = co_await rt::spawn_blocking([&] {
      for (int i = 0; i < 50; ++i) {
        auto g = mu.lock_blocking();
        critical();
      }
    });
    EXPECT_TRUE(res.ok());
  };
  auto body = [&]() -> Task<void> {
    std::vector<rt::JoinHandle<void>> hs;
    for (int t = 0; t < 8; ++t) {
      hs.push_back(rt::spawn(by_task()));
      hs.push_back(rt::spawn(by_thread()));
    }
    for (auto &h : hs) co_await h.join();
  };
  r.block_on(body());
  EXPECT_EQ(total, 8 * 50 * 2);
  EXPECT_EQ(max_inside, 1);
}

TEST(AsyncMutex, BlockingLockRefusedOnTaskThread) {
  rt::Runtime r;
  rt::AsyncMutex mu;
  auto body = [&]() -> Task<bool> {
    try {
      auto g = mu.lock_blocking();
    } catch (const std::logic_error &) {
      co_return true;
    }
    co_return false;
  };
  EXPECT_TRUE(r.block_on(body()));
}

}  // namespace

}  // namespace runtime_test
