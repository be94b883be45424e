// The runtime's threads: the Asio task pool and the blocking pool that grows on demand and
// lets idle threads go; the global instance and the per-thread record of who owns a thread.
#include "runtime/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <list>
#include <thread>
#include <vector>

namespace vorn::rt {

namespace {
thread_local Runtime *t_owner = nullptr;
thread_local bool t_task_thread = false;
}

namespace detail {

void log_task_failure(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception &x) {
    std::fprintf(stderr, "[vorn-runtime] task failed: %s\n", x.what());
  } catch (...) {
    std::fprintf(stderr, "[vorn-runtime] task failed: unknown exception\n");
  }
}

class BlockingPool {
 public:
  BlockingPool(Runtime *owner, size_t max_threads, std::chrono::milliseconds idle)
      : owner_(owner), max_(max_threads < 1 ? 1 : max_threads), idle_timeout_(idle) {}

  ~BlockingPool() {
    std::list<std::thread> all;
    {
      std::lock_guard<std::mutex> l(m_);
      stop_ = true;
      stopping_.store(true, std::memory_order_release);
      cv_.notify_all();
      all.swap(threads_);
      all.splice(all.end(), finished_);
    }
    for (auto &t : all) t.join();
  }

  void submit(UniqueFunction<void()> fn) {
    std::list<std::thread> finished;
    {
      std::lock_guard<std::mutex> l(m_);
      finished.swap(finished_);
      queue_.push_back(std::move(fn));
      queued_.store(queue_.size(), std::memory_order_release);
      if (queue_.size() <= spinning_) {
        // A thread still awake from its last job takes this one without a wake-up.
      } else if (idle_ >= queue_.size() || live_ >= max_) {
        cv_.notify_one();
      } else {
        start_thread_locked();
      }
    }
    for (auto &t : finished) t.join();
  }

  size_t live() const {
    std::lock_guard<std::mutex> l(m_);
    return live_;
  }
  size_t peak() const {
    std::lock_guard<std::mutex> l(m_);
    return peak_;
  }

 private:
  void start_thread_locked() {
    threads_.emplace_back();
    auto it = std::prev(threads_.end());
    ++live_;
    if (live_ > peak_) peak_ = live_;
    try {
      *it = std::thread([this, it] { loop(it); });
    } catch (const std::exception &e) {
      // Jobs may already wait on this thread; without it they never run.
      std::fprintf(stderr, "[vorn-runtime] cannot start a blocking thread: %s\n", e.what());
      std::abort();
    }
  }

  void loop(std::list<std::thread>::iterator self) {
    t_owner = owner_;
    std::unique_lock<std::mutex> l(m_);
    for (;;) {
      // One idle thread at a time stays awake a little for the next job.
      if (queue_.empty() && !stop_ && spinning_ == 0) {
        ++spinning_;
        ++idle_;
        l.unlock();
        gate_.spin([&] {
          return queued_.load(std::memory_order_acquire) > 0 || stopping_.load(std::memory_order_acquire);
        });
        l.lock();
        --idle_;
        --spinning_;
      }
      while (queue_.empty() && !stop_) {
        ++idle_;
        bool woke = cv_.wait_for(l, idle_timeout_, [&] { return !queue_.empty() || stop_; });
        --idle_;
        if (!woke) {
          // Idle too long: hand our std::thread to the next submit (or the destructor) to join.
          --live_;
          if (!stop_) finished_.splice(finished_.end(), threads_, self);
          return;
        }
      }
      if (stop_ && queue_.empty()) {
        --live_;
        return;
      }
      UniqueFunction<void()> job = std::move(queue_.front());
      queue_.pop_front();
      queued_.store(queue_.size(), std::memory_order_release);
      l.unlock();
      job();
      job = {};
      l.lock();
    }
  }

  Runtime *owner_;
  size_t max_;
  std::chrono::milliseconds idle_timeout_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<UniqueFunction<void()>> queue_;
  std::list<std::thread> threads_;
  std::list<std::thread> finished_;
  size_t live_ = 0;
  size_t idle_ = 0;  // spinning or parked
  size_t spinning_ = 0;
  size_t peak_ = 0;
  bool stop_ = false;
  // Mirrors of queue_.size() and stop_ for the spinning thread, which holds no lock.
  std::atomic<size_t> queued_{0};
  std::atomic<bool> stopping_{false};
  SpinGate gate_;  // for the one thread awake between jobs
};

}  // namespace detail

struct Runtime::Impl {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> task_threads;
  std::unique_ptr<detail::BlockingPool> blocking;

  std::atomic<bool> spinning{false};
  detail::SpinGate gate;

  // A task thread's life. After running a handler, one thread at a time keeps polling for a
  // while: what that handler started (a blocking job, a block_on caller's next task) usually
  // comes back within that time, and then resumes at once rather than when a parked thread
  // gets a core. Not where the work is slower than the spin (a commit's sync): the gate then
  // parks the thread at once, as Asio wakes a parked one for the handler all the same.
  void run_tasks() {
    while (io.run_one() > 0) {
      if (spinning.exchange(true, std::memory_order_acquire)) continue;
      while (gate.spin([&] { return io.stopped() || io.poll_one() > 0; }) && !io.stopped()) {
      }
      spinning.store(false, std::memory_order_release);
    }
  }
};

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options opts) : impl_(std::make_unique<Impl>()) {
  unsigned n = opts.task_threads;
  if (n == 0) n = std::max(2u, std::thread::hardware_concurrency());
  impl_->blocking = std::make_unique<detail::BlockingPool>(this, opts.max_blocking_threads, opts.blocking_idle);
  for (unsigned i = 0; i < n; ++i) {
    impl_->task_threads.emplace_back([this] {
      t_owner = this;
      t_task_thread = true;
      impl_->run_tasks();
    });
  }
}

Runtime::~Runtime() {
  impl_->work.reset();
  impl_->io.stop();
  for (auto &t : impl_->task_threads) t.join();
  // Blocking jobs still running finish first; their completions go nowhere.
  impl_->blocking.reset();
}

Runtime &Runtime::global() {
  // Never destroyed: tasks and blocking jobs may still run while the process exits.
  static Runtime *g = new Runtime();
  return *g;
}

Runtime *Runtime::current() { return t_owner; }

bool Runtime::on_task_thread() { return t_task_thread; }

Runtime &Runtime::here() {
  Runtime *r = current();
  return r != nullptr ? *r : global();
}

Executor Runtime::executor() { return impl_->io.get_executor(); }

void Runtime::submit_blocking(detail::UniqueFunction<void()> fn) { impl_->blocking->submit(std::move(fn)); }

size_t Runtime::blocking_threads() const { return impl_->blocking->live(); }
size_t Runtime::blocking_threads_peak() const { return impl_->blocking->peak(); }

Task<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  co_await t.async_wait(asio::use_awaitable);
}

Task<void> sleep_until(std::chrono::steady_clock::time_point tp) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_at(tp);
  co_await t.async_wait(asio::use_awaitable);
}

}  // namespace vorn::rt
