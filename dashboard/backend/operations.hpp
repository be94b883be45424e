// The dashboard's small operations: the page's "signals" stream with its health record, the
// core's status and version, and the calls passed on to the core as they came.
#pragma once

#include <memory>
#include <string>

#include "app-base/core-bridge/services.hpp"
#include "app-base/signal_bus.hpp"
#include "document-store/model/cbor_item.hpp"
#include "sdk/rpc_server.hpp"

namespace vorn::dashboard {

// {"status": "ready", "message": "Ready", "db", "vorn", "store", "webserver": "ready"}, in that
// order; constant, since the page only waits for it to leave its loading screen.
CborItem backend_health();

// Two stream items, ["ok"] then ["backend.health", backend_health()], and no final reply: the
// request stays open for every later publish of the bus.
void handle_dashboard_signals(Request request, RequestContext ctx);

// Acks {"connected": bus->connected()}.
MethodHandler handle_core_status(std::shared_ptr<appbase::SignalBus> bus);

// Acks the version text of the core built into this program.
void handle_kernel_version(Request request, RequestContext ctx);

// Acks [] whatever the arguments.
MethodHandler handle_introduction_requests();

// Passes the args, of whatever kind, to the core op unchanged and acks the core's data; a
// failure is 500 "{op}: {error}". Answers from a task, so dispatch returns at once.
MethodHandler handle_core_forward(std::shared_ptr<const appbase::AppServices> services, std::string op);

// [op: text, args?: any] calls op with args (an empty array when absent), from a task: 400
// "args must be an array" or the argument reader's text; 500 "vorn {op}: {error}".
MethodHandler handle_vorn(std::shared_ptr<const appbase::AppServices> services);

}  // namespace vorn::dashboard
