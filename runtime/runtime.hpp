// The backend's one process-wide task runtime: C++20 coroutine tasks on Asio, a growable pool
// for blocking work, timers and sleeps, spawn/join, and block_on for threads outside it.
#pragma once

// Asio's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <variant>

#include "base/result.hpp"

// How to write backend code against this runtime
// ----------------------------------------------
// * Every asynchronous operation is a coroutine returning `vorn::rt::Task<T>` (an
//   asio::awaitable). Inside one, `co_await` other tasks, `rt::sleep_for`, `rt::spawn_blocking`,
//   `AsyncMutex::lock` or any Asio operation with `asio::use_awaitable`.
// * Anything that blocks (SQLite, a call to the core that may wait 15 s, file I/O) goes through
//   `co_await rt::spawn_blocking(fn)`. The blocking pool grows when all its threads are busy,
//   so a slow job never starves the others. fn's exceptions come back as a BlockingError,
//   whose text() is "spawn_blocking: <what>".
// * Tasks that run side by side: `rt::spawn(task)` returns a JoinHandle; `co_await h.join()`
//   yields its value or rethrows its exception. Dropping the handle detaches the task.
// * Threads that are not the runtime's (main thread, workers, tests) enter with
//   `rt::block_on(task)`. It throws std::logic_error when called from a runtime thread
//   instead of deadlocking it.
// * Tasks are lazy: a coroutine's body runs only when awaited or spawned. Take coroutine
//   parameters by value (a reference parameter dangles once the caller's temporary is gone),
//   and never write a capturing lambda coroutine as a temporary: name it so it outlives the task.
// * In a statement that co_awaits, write no braced list, braced aggregate, capturing lambda or
//   ?: over objects: g++ 12 rejects the list and destroys the others twice. Name them first.
// * Errors that callers react to travel as values (vorn::Result); exceptions are for bugs.

namespace vorn::rt {

namespace asio = boost::asio;

template <class T = void>
using Task = asio::awaitable<T>;
using Executor = asio::any_io_executor;

// A unit of blocking work that did not complete (it threw).
struct BlockingError {
  std::string what;
  std::string text() const { return "spawn_blocking: " + what; }
};

namespace detail {

// A move-only std::function: completion handlers of coroutines cannot be copied.
template <class Sig>
class UniqueFunction;

template <class R, class... A>
class UniqueFunction<R(A...)> {
 public:
  UniqueFunction() = default;
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, UniqueFunction>>>
  UniqueFunction(F &&f) : impl_(std::make_unique<Impl<std::decay_t<F>>>(std::forward<F>(f))) {}
  explicit operator bool() const { return impl_ != nullptr; }
  R operator()(A... a) { return impl_->call(std::forward<A>(a)...); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual R call(A... a) = 0;
  };
  template <class F>
  struct Impl final : Base {
    explicit Impl(F f) : f(std::move(f)) {}
    R call(A... a) override { return f(std::forward<A>(a)...); }
    F f;
  };
  std::unique_ptr<Base> impl_;
};

// void results travel as monostate so that every completion carries one value.
template <class T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

class BlockingPool;

// One value handed from a producer to at most one waiting coroutine.
template <class V>
class Oneshot {
 public:
  void set(V v) {
    UniqueFunction<void(V)> w;
    {
      std::lock_guard<std::mutex> l(m_);
      if (waiter_) {
        w = std::move(waiter_);
      } else {
        value_.emplace(std::move(v));
        return;
      }
    }
    w(std::move(v));
  }

  // The waiter resumes on its own executor.
  Task<V> wait(std::shared_ptr<Oneshot> self) {
    return asio::async_initiate<const asio::use_awaitable_t<> &, void(V)>(
        [self](auto handler) {
          auto ex = asio::get_associated_executor(handler);
          auto deliver = [ex](auto h, V v) {
            asio::post(ex, [h = std::move(h), v = std::move(v)]() mutable { std::move(h)(std::move(v)); });
          };
          std::unique_lock<std::mutex> l(self->m_);
          if (self->value_) {
            V v = std::move(*self->value_);
            self->value_.reset();
            l.unlock();
            deliver(std::move(handler), std::move(v));
            return;
          }
          self->waiter_ = [deliver, h = std::move(handler)](V v) mutable { deliver(std::move(h), std::move(v)); };
        },
        asio::use_awaitable);
  }

 private:
  std::mutex m_;
  std::optional<V> value_;
  UniqueFunction<void(V)> waiter_;
};

void log_task_failure(std::exception_ptr e);

// How long a thread about to park for a hand-off stays awake first. Waking a parked thread
// costs tens of microseconds (more on a virtual machine), longer than a typical blocking job
// or the turn-around of a caller looping over block_on. Yielding while awake keeps a spinner
// from taking a core that a runnable thread needs.
inline constexpr std::chrono::microseconds kSpinBeforePark{50};

// True once ready() holds, false if it did not within kSpinBeforePark.
template <class Ready>
bool spin_until(Ready ready) {
  const auto end = std::chrono::steady_clock::now() + kSpinBeforePark;
  for (;;) {
    if (ready()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::yield();
  }
}

// Whether staying awake has lately paid at one place where a thread waits. After a few spins
// in a row that ended in parking anyway (the work waited for is slower than a spin, as a
// commit's sync is), the place parks at once, spinning again only every kProbeEvery-th wait
// to notice when its waits turn short again.
class SpinGate {
 public:
  static constexpr unsigned kMissesBeforeRest = 4;
  static constexpr unsigned kProbeEvery = 16;

  // As spin_until, or only ready() once when spinning has not been paying.
  template <class Ready>
  bool spin(Ready ready) {
    const unsigned misses = misses_.load(std::memory_order_relaxed);
    if (misses >= kMissesBeforeRest && tries_.fetch_add(1, std::memory_order_relaxed) % kProbeEvery != 0)
      return ready();
    const bool hit = spin_until(ready);
    // Racy between threads sharing the gate, which only costs a spin more or less.
    misses_.store(hit ? 0 : std::min(misses + 1, kMissesBeforeRest), std::memory_order_relaxed);
    return hit;
  }

 private:
  std::atomic<unsigned> misses_{0};
  std::atomic<unsigned> tries_{0};
};

// Each thread calling block_on learns for itself how long its tasks take.
inline SpinGate &block_on_gate() {
  thread_local SpinGate gate;
  return gate;
}

// The outcome of a block_on, passed from the runtime's thread to the thread waiting outside.
template <class V>
class BlockOnSlot {
 public:
  using Outcome = std::variant<V, std::exception_ptr>;
  void set_value(V v) { put(Outcome(std::in_place_index<0>, std::move(v))); }
  void set_error(std::exception_ptr e) { put(Outcome(std::in_place_index<1>, std::move(e))); }
  Outcome take() {
    block_on_gate().spin([&] { return ready_.load(std::memory_order_acquire); });
    std::unique_lock<std::mutex> l(m_);
    cv_.wait(l, [&] { return out_.has_value(); });
    return std::move(*out_);
  }

 private:
  void put(Outcome o) {
    std::lock_guard<std::mutex> l(m_);
    out_.emplace(std::move(o));
    ready_.store(true, std::memory_order_release);
    cv_.notify_one();
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::optional<Outcome> out_;
  std::atomic<bool> ready_{false};
};

}  // namespace detail

// A spawned task's result. Join at most once; dropping the handle detaches the task, and an
// exception nobody joins is written to standard error.
template <class T>
class JoinHandle {
 public:
  using Outcome = std::variant<detail::Stored<T>, std::exception_ptr>;

  explicit JoinHandle(std::shared_ptr<detail::Oneshot<Outcome>> s) : s_(std::move(s)) {}

  Task<T> join() {
    if (!s_) throw std::logic_error("JoinHandle joined twice");
    auto s = std::move(s_);
    Outcome o = co_await s->wait(s);
    if (o.index() == 1) std::rethrow_exception(std::get<1>(o));
    if constexpr (!std::is_void_v<T>) co_return std::move(std::get<0>(o));
  }

 private:
  std::shared_ptr<detail::Oneshot<Outcome>> s_;
};

class Runtime {
 public:
  struct Options {
    unsigned task_threads = 0;                          // 0: hardware threads, at least 2
    unsigned max_blocking_threads = 512;                // beyond this, blocking jobs queue
    std::chrono::milliseconds blocking_idle{10000};     // an idle blocking thread then exits
  };

  Runtime();
  explicit Runtime(Options opts);
  ~Runtime();  // stops the task pool and joins every thread
  Runtime(const Runtime &) = delete;
  Runtime &operator=(const Runtime &) = delete;

  // The process-wide runtime, started on first use and never torn down.
  static Runtime &global();
  // The runtime owning the calling thread (task or blocking pool), or null.
  static Runtime *current();
  // True on a task-pool thread, where nothing may block.
  static bool on_task_thread();
  // current(), else global(): where free functions below send their work.
  static Runtime &here();

  Executor executor();

  // Queues fn on the blocking pool, starting a thread when none is idle (up to the limit).
  // A thread that cannot be started is fatal.
  void submit_blocking(detail::UniqueFunction<void()> fn);
  // Blocking threads alive now, and the most ever alive at once.
  size_t blocking_threads() const;
  size_t blocking_threads_peak() const;

  template <class T>
  JoinHandle<T> spawn(Task<T> task) {
    using Outcome = typename JoinHandle<T>::Outcome;
    auto s = std::make_shared<detail::Oneshot<Outcome>>();
    asio::co_spawn(executor(), run_into<T>(std::move(task), s), asio::detached);
    return JoinHandle<T>(std::move(s));
  }

  template <class T>
  T block_on(Task<T> task) {
    if (current() != nullptr)
      throw std::logic_error("block_on called from a runtime thread");
    // The coroutine shares the slot: the waiting thread may return (and unwind) as soon as
    // the outcome is in, while the runtime's thread is still leaving set_value().
    auto slot = std::make_shared<detail::BlockOnSlot<detail::Stored<T>>>();
    asio::co_spawn(executor(), fill_slot<T>(std::move(task), slot), asio::detached);
    auto out = slot->take();
    // Moved out, so the exception dies on this thread and never races the runtime's.
    if (out.index() == 1) std::rethrow_exception(std::move(std::get<1>(out)));
    if constexpr (!std::is_void_v<T>) return std::move(std::get<0>(out));
  }

 private:
  template <class T>
  static Task<void> run_into(Task<T> task, std::shared_ptr<detail::Oneshot<typename JoinHandle<T>::Outcome>> s) {
    using Outcome = typename JoinHandle<T>::Outcome;
    std::optional<Outcome> o;
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
        o.emplace(std::in_place_index<0>);
      } else {
        o.emplace(std::in_place_index<0>, co_await std::move(task));
      }
    } catch (...) {
      o.emplace(std::in_place_index<1>, std::current_exception());
    }
    // Unjoined failures must not vanish silently.
    if (o->index() == 1 && s.use_count() == 1) detail::log_task_failure(std::get<1>(*o));
    s->set(std::move(*o));
  }

  template <class T>
  static Task<void> fill_slot(Task<T> task, std::shared_ptr<detail::BlockOnSlot<detail::Stored<T>>> slot) {
    std::exception_ptr e;
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
        slot->set_value(std::monostate{});
      } else {
        slot->set_value(co_await std::move(task));
      }
      co_return;
    } catch (...) {
      e = std::current_exception();
    }
    // Handed over once the catch has ended: this thread keeps no hold on the exception.
    slot->set_error(std::move(e));
  }

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Runs fn() on the blocking pool of the calling thread's runtime (else the global one) and
// resumes the caller on its own executor with fn's value, or a BlockingError if fn threw.
template <class F, class R = std::invoke_result_t<std::decay_t<F> &>>
Task<Result<R, BlockingError>> spawn_blocking(F &&fn) {
  using Out = Result<R, BlockingError>;
  return asio::async_initiate<const asio::use_awaitable_t<> &, void(Out)>(
      [fn = std::decay_t<F>(std::forward<F>(fn))](auto handler) mutable {
        auto ex = asio::get_associated_executor(handler);
        Runtime::here().submit_blocking(
            [fn = std::move(fn), handler = std::move(handler), ex]() mutable {
              std::optional<Out> out;
              try {
                if constexpr (std::is_void_v<R>) {
                  fn();
                  out.emplace();
                } else {
                  out.emplace(fn());
                }
              } catch (const std::exception &e) {
                out.emplace(fail(BlockingError{e.what()}));
              } catch (...) {
                out.emplace(fail(BlockingError{"unknown exception"}));
              }
              asio::post(ex, [h = std::move(handler), o = std::move(*out)]() mutable { std::move(h)(std::move(o)); });
            });
      },
      asio::use_awaitable);
}

// Starts task on the runtime of the calling thread (else the global one).
template <class T>
JoinHandle<T> spawn(Task<T> task) {
  return Runtime::here().spawn(std::move(task));
}

// Runs task on the global runtime and waits for it; only from threads outside every runtime.
template <class T>
T block_on(Task<T> task) {
  return Runtime::global().block_on(std::move(task));
}

// Suspends the calling task; the thread meanwhile runs other tasks.
Task<void> sleep_for(std::chrono::steady_clock::duration d);
Task<void> sleep_until(std::chrono::steady_clock::time_point t);

}  // namespace vorn::rt
