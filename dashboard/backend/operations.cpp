// The dashboard's small operations: constant answers inline on the dispatching thread, core
// calls as tasks whose wait runs on the blocking pool.
#include "dashboard/backend/operations.hpp"

#include <span>
#include <utility>

#include "app-base/core-bridge/kernel.hpp"
#include "app-base/rpc_bridge.hpp"
#include "dashboard/backend/kernel_call.hpp"
#include "runtime/runtime.hpp"

namespace vorn::dashboard {

namespace {

// One core call answered on ctx: the data, or 500 "{label}: {error}".
rt::Task<void> answer_core_call(std::shared_ptr<const appbase::AppServices> services, std::string op, CborItem args,
                                std::string label, RequestContext ctx) {
  // services, op and args are moved into the call, while label and ctx stay in this task's frame
  // because the reply after the wait still needs them.
  auto reply = co_await kernel_call_task(std::move(services), std::move(op), std::move(args));
  if (!reply) {
    respond_error(ctx, 500, label + ": " + reply.error());
    co_return;
  }
  respond_ok(ctx, std::move(*reply));
}

// Unpacks [op, args?] and hands over to answer_core_call. ["host.get"] calls host.get with an
// empty array, and a failure then reads "vorn host.get: ...". Both argument checks come before the
// core call, so a malformed request is answered with 400 without reaching the core.
rt::Task<void> vorn_passthrough_task(std::shared_ptr<const appbase::AppServices> services, CborItem args,
                                     RequestContext ctx) {
  if (!args.is_array()) {
    respond_error(ctx, 400, "args must be an array");
    co_return;
  }
  const CborArray &list = args.as_array();
  auto op = appbase::arg_string(std::span<const CborItem>(list), 0, "op");
  if (!op) {
    respond_error(ctx, 400, op.error());
    co_return;
  }
  CborItem call_args = list.size() > 1 ? list[1] : CborItem::array();
  // Built as its own statement because op is moved in the call below, and the order in which a
  // call's arguments are evaluated is not fixed.
  std::string label = "vorn " + *op;
  co_await answer_core_call(std::move(services), std::move(*op), std::move(call_args), std::move(label),
                            std::move(ctx));
}

}  // namespace

CborItem backend_health() {
  return cbor_text_map({{"status", CborItem::text("ready")},
                        {"message", CborItem::text("Ready")},
                        {"db", CborItem::text("ready")},
                        {"vorn", CborItem::text("ready")},
                        {"store", CborItem::text("ready")},
                        {"webserver", CborItem::text("ready")}});
}

void handle_dashboard_signals(Request, RequestContext ctx) {
  respond_signal(ctx, CborItem::array({CborItem::text("ok")}));
  respond_signal(ctx, CborItem::array({CborItem::text("backend.health"), backend_health()}));
}

// connected() is read at each request, not at registration. The handler's shared pointer keeps the
// bus alive as long as the handler.
MethodHandler handle_core_status(std::shared_ptr<appbase::SignalBus> bus) {
  return [bus = std::move(bus)](Request, RequestContext ctx) {
    respond_ok(ctx, cbor_text_map({{"connected", CborItem::boolean(bus->connected())}}));
  };
}

void handle_kernel_version(Request, RequestContext ctx) { respond_ok(ctx, CborItem::text(appbase::core_version())); }

MethodHandler handle_introduction_requests() {
  return [empty = CborItem::array()](Request, RequestContext ctx) { respond_ok(ctx, empty); };
}

// The handler can run many times, so services and op are copied for each task, while the request's
// args and ctx belong to one call and are moved. op goes in twice, as the operation and as the
// error label.
MethodHandler handle_core_forward(std::shared_ptr<const appbase::AppServices> services, std::string op) {
  return [services = std::move(services), op = std::move(op)](Request request, RequestContext ctx) {
    rt::spawn(answer_core_call(services, op, std::move(request.args), op, std::move(ctx)));
  };
}

MethodHandler handle_vorn(std::shared_ptr<const appbase::AppServices> services) {
  return [services = std::move(services)](Request request, RequestContext ctx) {
    // The task owns its args and context, since it can outlast this handler's call.
    rt::spawn(vorn_passthrough_task(services, std::move(request.args), std::move(ctx)));
  };
}

}  // namespace vorn::dashboard
