// vorn-backend-harness's body: the backend's wiring without a window, driven by length-prefixed
// CBOR frames on stdin/stdout; a higher layer's main supplies what "--dashboard" registers.
#pragma once

#include <functional>
#include <memory>

#include "app-base/core-bridge/services.hpp"
#include "app-base/signal_bus.hpp"
#include "document-store/persistence/render_sqlite.hpp"
#include "sdk/rpc_server.hpp"

namespace vorn::appbase {

// Registers every operation on server in place of the app base's own ones (the core's signal
// relays and the endpoint groups).
using HarnessWiring = std::function<void(const RpcServer &server, std::shared_ptr<AppServices> services,
                                         std::shared_ptr<SignalBus> bus, const RenderedDb &rendered)>;

// What "--sync" adds to the bus once the sync runner has started, bound to the runner's
// server (the dashboard's relay of its document changes to the peers).
using HarnessSyncRelay = std::function<BusListener(RpcServer sync_server)>;

// Runs the harness on argv and ends the process with its status. "--dashboard" runs
// dashboard_wiring; without one that option is refused. "--sync" starts document sync for
// "dashboard" after the wiring, pulling the roots of "--roots HEX,..." for every identity.
[[noreturn]] void harness_main(int argc, char **argv, const HarnessWiring &dashboard_wiring,
                               const HarnessSyncRelay &sync_relay = {});

}  // namespace vorn::appbase
