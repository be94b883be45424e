// The keyed mutex table: a mutex's deleter takes its slot out, unless a newer mutex took it.
#include "dashboard/backend/mirror_context.hpp"

#include <utility>

#include "dashboard/backend/kernel_call.hpp"

namespace vorn::dashboard {

std::shared_ptr<rt::AsyncMutex> KeyedMutexes::get(const Bytes &bytes) {
  std::string key(bytes.begin(), bytes.end());
  std::lock_guard l(table_->mu);
  auto &slot = table_->slots[key];
  if (auto live = slot.lock()) return live;
  // Held weakly, so a mutex that outlives the table does not keep it alive; its deleter then finds
  // no table and stops.
  std::weak_ptr<Table> owner = table_;
  std::shared_ptr<rt::AsyncMutex> fresh(new rt::AsyncMutex, [owner, key](rt::AsyncMutex *m) {
    delete m;
    auto table = owner.lock();
    if (!table) return;
    std::lock_guard l(table->mu);
    auto it = table->slots.find(key);
    // Between the last release and this lock, get may have put a new mutex under the same key.
    // Erasing that live slot would let the next caller make a second one, and two holders could
    // run at once.
    if (it != table->slots.end() && it->second.expired()) table->slots.erase(it);
  });
  slot = fresh;
  return fresh;
}

size_t KeyedMutexes::size() const {
  std::lock_guard l(table_->mu);
  return table_->slots.size();
}

// Not a coroutine: ctx.services is copied before this returns, so the task does not refer to ctx.
rt::Task<Result<CborItem, std::string>> core_call(const MirrorContext &ctx, std::string op, CborArray args) {
  return kernel_call_task(ctx.services, std::move(op), CborItem::array(std::move(args)));
}

CborArray uid_args(const Bytes &uid) { return CborArray{CborItem::bytes(uid)}; }

}  // namespace vorn::dashboard
