// The dashboard's relay of its own document changes to the peers it syncs with: each local
// "document.changed" becomes one ["document.changed"] item on every peer's "signals" stream.
#pragma once

#include "app-base/signal_bus.hpp"
#include "sdk/rpc_server.hpp"

namespace vorn::dashboard {

// A bus listener bound to the sync runner's server; the signal's arguments are not passed on.
appbase::BusListener relay_document_changed(RpcServer sync_server);

}  // namespace vorn::dashboard
