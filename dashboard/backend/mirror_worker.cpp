// The mirror's signal loop: passes run on this thread, one at a time, while the connection's
// reader queues the signals that arrive meanwhile.
#include "dashboard/backend/mirror_worker.hpp"

#include <optional>
#include <utility>

#include "dashboard/backend/mirror.hpp"
#include "sdk/ops/signals.hpp"

namespace vorn::dashboard {

void follow_identity_signals(RpcClient &core, const std::function<void()> &pass) {
  auto subscribed = rpc_subscribe(core, "signals", CborItem::array());
  pass();
  if (!subscribed) return;
  while (auto signal = next_signal(*subscribed))
    if (signal->name == "identity") pass();
}

void mirror_thread_main(MirrorWorker worker) {
  follow_identity_signals(*worker.core, [&worker] { run_mirror(worker.ctx); });
}

}  // namespace vorn::dashboard
