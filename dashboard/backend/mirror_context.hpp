// The handles the identity mirror, its follow-ups and the pull roots share, and the locks that
// keep their overlapping runs from doing the same work twice.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "app-base/core-bridge/services.hpp"
#include "app-base/signal_bus.hpp"
#include "base/result.hpp"
#include "document-store/model/cbor_item.hpp"
#include "document-store/persistence/render_sqlite.hpp"
#include "runtime/async_mutex.hpp"

namespace vorn::dashboard {

// One async mutex per key, made on first use and dropped with its last holder or waiter.
class KeyedMutexes {
 public:
  // Keep the pointer while holding or awaiting the mutex.
  std::shared_ptr<rt::AsyncMutex> get(const Bytes &key);
  // Keys that have a mutex now.
  size_t size() const;

 private:
  struct Table {
    mutable std::mutex mu;
    std::unordered_map<std::string, std::weak_ptr<rt::AsyncMutex>> slots;  // key bytes as a string
  };
  std::shared_ptr<Table> table_ = std::make_shared<Table>();
};

struct MirrorLocks {
  // The pull roots of one owner: two first calls would otherwise both create a document.
  KeyedMutexes pull_roots;
  // One follow-up run or mirror pass at a time, so none sends what another is sending.
  rt::AsyncMutex followups;
};

// Copies share everything; make one per process (per store) and hand copies out.
struct MirrorContext {
  std::shared_ptr<const appbase::AppServices> services;
  std::shared_ptr<RenderDb> rendered;
  std::shared_ptr<appbase::SignalBus> bus;
  std::shared_ptr<MirrorLocks> locks = std::make_shared<MirrorLocks>();
};

// The core's reply to op with these arguments, asked on the blocking pool; the failure's text.
rt::Task<Result<CborItem, std::string>> core_call(const MirrorContext &ctx, std::string op, CborArray args);

// [uid] as the core's identity ops take it.
CborArray uid_args(const Bytes &uid);

}  // namespace vorn::dashboard
