// Every operation the page can call, registered on the backend's RPC server in one fixed order;
// the product's setup hook and the test harness's "--dashboard" both run it.
#pragma once

#include <memory>

#include "app-base/core-bridge/services.hpp"
#include "app-base/signal_bus.hpp"
#include "document-store/persistence/render_sqlite.hpp"
#include "sdk/rpc_server.hpp"

namespace vorn::dashboard {

// The core's signal relays ("core.signals", the bus on "signals", the pump), "core.status", the
// endpoint groups and the dashboard's own operations, whose "signals" handler replaces the bus's
// while the bus keeps forwarding to that op. Starts the pump thread.
void register_operations(const RpcServer &server, std::shared_ptr<appbase::AppServices> services,
                         std::shared_ptr<appbase::SignalBus> bus, const RenderedDb &rendered);

}  // namespace vorn::dashboard
