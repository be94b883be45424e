// Hand-over and blocking paths of the fair asynchronous mutex.
// The queue is shared by tasks and blocked threads, so arrival order alone decides.
#include "runtime/async_mutex.hpp"

namespace vorn::rt {

AsyncMutex::Guard AsyncMutex::lock_blocking() {
  if (Runtime::on_task_thread())
    throw std::logic_error("AsyncMutex::lock_blocking called on a task thread");
  std::unique_lock<std::mutex> l(m_);
  if (!locked_) {
    locked_ = true;
    return Guard(this);
  }
  BlockingWaiter w;
  waiters_.push_back(Waiter{&w, {}});
  w.cv.wait(l, [&] { return w.granted; });
  return Guard(this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard<std::mutex> l(m_);
  if (locked_) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

size_t AsyncMutex::waiting() {
  std::lock_guard<std::mutex> l(m_);
  return waiters_.size();
}

void AsyncMutex::unlock() {
  std::unique_lock<std::mutex> l(m_);
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  // Ownership passes directly, so a newcomer can never overtake a waiter.
  Waiter w = std::move(waiters_.front());
  waiters_.pop_front();
  if (w.blocking != nullptr) {
    w.blocking->granted = true;
    w.blocking->cv.notify_one();
    return;
  }
  l.unlock();
  w.resume(Guard(this));
}

}  // namespace vorn::rt
