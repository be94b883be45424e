// A fair (first come, first served) mutex that a task takes with co_await and an ordinary or
// blocking-pool thread takes by blocking; ownership passes straight to the next waiter.
#pragma once

#include "runtime/runtime.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace vorn::rt {

// Holding the mutex is holding a Guard; destroying it (also while an exception unwinds)
// releases the mutex. A holder that fails therefore never poisons it.
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard &&o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard &operator=(Guard &&o) noexcept {
      if (this != &o) {
        release();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    Guard(const Guard &) = delete;
    Guard &operator=(const Guard &) = delete;
    ~Guard() { release(); }

    bool owns() const { return m_ != nullptr; }
    // Releases early; a no-op on an empty guard.
    void release() {
      if (m_ != nullptr) std::exchange(m_, nullptr)->unlock();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex *m) : m_(m) {}
    AsyncMutex *m_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex &) = delete;
  AsyncMutex &operator=(const AsyncMutex &) = delete;
  // Nobody may hold or wait for the mutex when it is destroyed.
  ~AsyncMutex() = default;

  // Waits without blocking the thread; the caller resumes on its own executor.
  Task<Guard> lock();

  // Blocks the calling thread until granted. For blocking-pool jobs and threads outside the
  // runtime; on a task-pool thread it throws std::logic_error (it would stall that thread).
  Guard lock_blocking();

  // Takes the mutex only when it is free and nobody waits.
  std::optional<Guard> try_lock();

  // Waiters queued now; for diagnostics and tests.
  size_t waiting();

 private:
  struct BlockingWaiter {
    std::condition_variable cv;
    bool granted = false;
  };
  struct Waiter {
    BlockingWaiter *blocking = nullptr;
    detail::UniqueFunction<void(Guard)> resume;
  };

  void unlock();

  std::mutex m_;
  bool locked_ = false;
  std::deque<Waiter> waiters_;
};

inline Task<AsyncMutex::Guard> AsyncMutex::lock() {
  return asio::async_initiate<const asio::use_awaitable_t<> &, void(Guard)>(
      [this](auto handler) {
        auto ex = asio::get_associated_executor(handler);
        // The guard rides inside the posted job: should the job be dropped unrun, the guard
        // still releases the mutex.
        auto resume = [ex, h = std::move(handler)](Guard g) mutable {
          asio::post(ex, [h = std::move(h), g = std::move(g)]() mutable { std::move(h)(std::move(g)); });
        };
        std::unique_lock<std::mutex> l(m_);
        if (!locked_) {
          locked_ = true;
          l.unlock();
          resume(Guard(this));
          return;
        }
        waiters_.push_back(Waiter{nullptr, std::move(resume)});
      },
      asio::use_awaitable);
}

}  // namespace vorn::rt
