// The forwarded core call: the KernelHandle held across one rpc_call, every failure turned into
// the text the page is answered with.
#include "dashboard/backend/kernel_call.hpp"

#include <utility>

#include "sdk/rpc.hpp"

namespace vorn::dashboard {

Result<CborItem, std::string> kernel_call(const appbase::AppServices &services, std::string_view op, CborItem args) {
  if (!services.kernel) return fail(std::string("no kernel attached"));
  // with() refuses a handle whose earlier holder threw, and marks it so if rpc_call ever throws.
  auto called = services.kernel->with(
      [&](AppConnection &conn) { return rpc_call(conn.client(), op, std::move(args)); });
  if (!called) return fail(std::move(called).error());
  if (!*called) return fail(called->error().display());
  return std::move(**called);
}

rt::Task<Result<CborItem, std::string>> kernel_call_task(std::shared_ptr<const appbase::AppServices> services,
                                                         std::string op, CborItem args) {
  auto call = [services = std::move(services), op = std::move(op), args = std::move(args)]() mutable {
    return kernel_call(*services, op, std::move(args));
  };
  auto done = co_await rt::spawn_blocking(std::move(call));
  if (!done) co_return fail(done.error().text());
  co_return std::move(*done);
}

}  // namespace vorn::dashboard
