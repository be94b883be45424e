// The directory handlers: arguments read on the dispatching thread, everything that waits on the
// service or the core moved to the blocking pool.
#include "dashboard/backend/directory_handlers.hpp"

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "app-base/rpc_bridge.hpp"
#include "runtime/runtime.hpp"

namespace vorn::dashboard {

namespace {

using Services = std::shared_ptr<const DirectoryServices>;
using Step = std::function<Result<CborItem, std::string>()>;

constexpr int64_t kBadArguments = 400;
constexpr int64_t kFailed = 500;

// The op's work on the blocking pool, answered with its value or "{op}: {error}".
void run_blocking(RequestContext ctx, std::string op, Step step) {
  // The task owns ctx, op and step, because the handler that queued them may have returned before
  // it runs. Either branch sends one reply, so a step only returns its result and never answers
  // itself.
  rt::Runtime::here().submit_blocking([ctx = std::move(ctx), op = std::move(op), step = std::move(step)] {
    auto r = step();
    if (r) {
      respond_ok(ctx, std::move(*r));
    } else {
      respond_error(ctx, kFailed, op + ": " + r.error());
    }
  });
}

// The handler of an op that reads its arguments: `start` reads them and returns the step, or the
// text of the 400 answer.
using Start = std::function<Result<Step, std::string>(std::span<const CborItem> args)>;

// Builds a handler with two stages: arguments are read at once on the calling thread, where a
// failure ends in a 400, and only the returned step goes to the pool. The span given to start is
// good only during that call, since the request ends with the handler, so a step must own copies
// of whatever it uses.
MethodHandler checked(std::string op, Start start) {
  return [op = std::move(op), start = std::move(start)](Request request, RequestContext ctx) {
    if (!request.args.is_array()) return respond_error(ctx, kBadArguments, "args must be an array");
    auto step = start(request.args.as_array());
    if (!step) return respond_error(ctx, kBadArguments, step.error());
    // op is copied, not moved: the same handler serves later requests and needs it each time.
    run_blocking(std::move(ctx), op, std::move(*step));
  };
}

}  // namespace

void register_directory_operations(const RpcServer &server, Services services) {
  // Only reads an atomic flag, so it is answered here without the pool. Arguments are ignored,
  // whatever their shape.
  rpc_server_register(server, "directory.status", [services](Request, RequestContext ctx) {
    CborMap status;
    status.push_back({CborItem::text("connected"), CborItem::boolean(services->directory.connected->load())});
    respond_ok(ctx, CborItem::map(std::move(status)));
  });
  // Reads no arguments, so it goes around checked() and its 400 answers; a failure of the step
  // still comes back as a 500.
  rpc_server_register(server, "directory.time", [services](Request, RequestContext ctx) {
    run_blocking(std::move(ctx), "directory.time", [services] { return directory_time(*services); });
  });
  rpc_server_register(server, "directory.find", checked("directory.find", [services](auto args) -> Result<Step, std::string> {
    auto search = appbase::arg_any(args, 0, "search");
    if (!search) return fail(std::move(search).error());
    return Step([services, search = std::move(*search)] { return directory_find(*services, search); });
  }));
  rpc_server_register(server, "directory.publish", checked("directory.publish", [services](auto args) -> Result<Step, std::string> {
    auto uid = appbase::arg_bytes_named(args, 0, "uid");
    if (!uid) return fail(std::move(uid).error());
    std::optional<CborItem> meta;
    // A missing second argument leaves meta empty, while an explicit null is still passed on as a
    // value, so directory_publish receives two different things.
    if (args.size() > 1) meta = args[1];
    return Step([services, uid = std::move(*uid), meta = std::move(meta)] {
      return directory_publish(*services, uid, meta);
    });
  }));
  rpc_server_register(server, "directory.unpublish", checked("directory.unpublish", [services](auto args) -> Result<Step, std::string> {
    auto uid = appbase::arg_bytes_named(args, 0, "uid");
    if (!uid) return fail(std::move(uid).error());
    return Step([services, uid = std::move(*uid)] { return directory_unpublish(*services, uid); });
  }));
  // Takes a string id, where publish and unpublish take the uid as bytes.
  rpc_server_register(server, "directory.remove", checked("directory.remove", [services](auto args) -> Result<Step, std::string> {
    auto id = appbase::arg_string(args, 0, "id");
    if (!id) return fail(std::move(id).error());
    return Step([services, id = std::move(*id)] { return directory_remove(*services, id); });
  }));
  // uid is read before entry, so a call with both wrong is told about uid only.
  rpc_server_register(server, "directory.friendRequest", checked("directory.friendRequest", [services](auto args) -> Result<Step, std::string> {
    auto uid = appbase::arg_bytes_named(args, 0, "uid");
    if (!uid) return fail(std::move(uid).error());
    auto entry = appbase::arg_any(args, 1, "entry");
    if (!entry) return fail(std::move(entry).error());
    return Step([services, uid = std::move(*uid), entry = std::move(*entry)] {
      return contact_request_send(*services, uid, entry);
    });
  }));
}

void start_directory(const RpcServer &server, const appbase::AppServices &services) {
  if (!services.kernel) return;
  // Filled in completely before it is shared, since the handlers see it as const and their steps
  // may read it from several pool threads. Their copies of the pointer also keep the directory
  // client, and with it the link, alive.
  auto shared = std::make_shared<DirectoryServices>();
  shared->directory = start_directory_client(directory_endpoint());
  shared->kernel = services.kernel;
  register_directory_operations(server, std::move(shared));
}

}  // namespace vorn::dashboard
