// The sync trigger: one runner per app name over the services, and the listener that asks it
// for pulls when the backend publishes "sync.trigger_pull".
#include "app-base/sync_trigger.hpp"

#include <utility>

namespace vorn::appbase {

std::optional<SyncRunner> install_sync_trigger(const AppServices &services, SignalBus &bus,
                                               const std::string &app_name, SyncHooks hooks) {
  if (!services.kernel || !services.store) return std::nullopt;
  if (hooks.runtime == nullptr) hooks.runtime = &rt::Runtime::here();
  SyncRunner runner = sync_runner_start(services.kernel, app_name, *services.store, std::move(hooks));
  bus.add_listener(sync_trigger_listener(runner.sync));
  return runner;
}

BusListener sync_trigger_listener(std::shared_ptr<SyncProtocol> sync) {
  return [sync = std::move(sync)](const std::string &name, const std::vector<CborItem> &args) {
    if (name != "sync.trigger_pull" || args.empty() || !args[0].is_bytes()) return;
    sync_trigger_pull(sync, args[0].as_bytes());
  };
}

}  // namespace vorn::appbase
