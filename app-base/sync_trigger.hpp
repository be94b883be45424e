// The app base's start of an application's document sync: the runner over the services' core
// connection and store, and the bus listener that turns "sync.trigger_pull" into pulls.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app-base/core-bridge/services.hpp"
#include "app-base/signal_bus.hpp"
#include "sdk/sync_runner.hpp"

namespace vorn::appbase {

// Starts the sync runner of app_name and adds sync_trigger_listener to the bus. Without a
// kernel nothing starts and nothing is added. Hooks without a runtime get the caller's.
// The caller relays signals to the online peers by emitting them on the runner's server.
std::optional<SyncRunner> install_sync_trigger(const AppServices &services, SignalBus &bus,
                                               const std::string &app_name, SyncHooks hooks);

// "sync.trigger_pull" [luid bytes, ...] pulls again from every linked peer of that local
// identity; any other name or shape is ignored.
BusListener sync_trigger_listener(std::shared_ptr<SyncProtocol> sync);

}  // namespace vorn::appbase
