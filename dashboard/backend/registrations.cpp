// The registrations in the order the page relies on: a later op of the same name replaces an
// earlier one, which is how the dashboard's "signals" takes over from the bus's.
#include "dashboard/backend/registrations.hpp"

#include "app-base/core_signals.hpp"
#include "app-base/debug_endpoints.hpp"
#include "app-base/ds_endpoints.hpp"
#include "app-base/schema_endpoints.hpp"
#include "dashboard/backend/operations.hpp"
#include "dashboard/backend/register.hpp"

namespace vorn::dashboard {

void register_operations(const RpcServer &server, std::shared_ptr<appbase::AppServices> services,
                         std::shared_ptr<appbase::SignalBus> bus, const RenderedDb &rendered) {
  appbase::register_core_signals(server, services, "core.signals");
  bus->attach(server, "signals");
  appbase::spawn_kernel_signal_pump(bus, services);
  rpc_server_register(server, "core.status", handle_core_status(bus));
  appbase::register_document_endpoints(server, services->store, bus);
  appbase::register_schema_endpoints(server, services->store);
  appbase::register_debug_endpoints(server, services->store);
  register_dashboard(server, services, bus, rendered.db);
}

}  // namespace vorn::dashboard
