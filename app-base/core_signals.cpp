// The pump and the relays share one loop over the core's "signals" subscription; they differ
// only in where each event goes.
#include "app-base/core_signals.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <system_error>
#include <thread>

#include "sdk/ops/signals.hpp"
#include "sdk/rpc.hpp"

namespace vorn::appbase {

namespace {

constexpr std::chrono::seconds kResubscribeDelay{1};

// Where one follower of the core's signals sends what it sees.
struct SignalFollower {
  std::function<void(bool)> connected;
  std::function<void(const std::string &, std::vector<CborItem>)> signal;
};

// Subscribes under the kernel's lock; nullopt when the core is gone for good (no handle, or its
// lock poisoned), else the subscription or the call's error.
std::optional<Result<Subscription, SdkError>> subscribe(const KernelHandle &kernel) {
  if (!kernel) return std::nullopt;
  auto r = kernel->with([](AppConnection &conn) { return rpc_subscribe(conn.client(), "signals", CborItem::array()); });
  if (!r) return std::nullopt;
  return std::move(*r);
}

// Runs until the core is gone for good.
void follow_core_signals(const std::shared_ptr<AppServices> &services, const SignalFollower &out) {
  const KernelHandle kernel = services ? services->kernel : nullptr;
  for (;;) {
    out.connected(false);
    std::optional<Subscription> sub;
    while (!sub) {
      auto r = subscribe(kernel);
      if (!r) return;
      if (*r) {
        sub.emplace(std::move(**r));
      } else {
        std::this_thread::sleep_for(kResubscribeDelay);
      }
    }
    out.connected(true);
    while (auto s = next_signal(*sub)) out.signal(s->name, std::move(s->args));
  }
}

CborItem connected_item(bool on) {
  CborArray a;
  a.push_back(CborItem::text("core.connected"));
  a.push_back(CborItem::boolean(on));
  return CborItem::array(std::move(a));
}

void relay_kernel_signals(RequestContext reply, std::shared_ptr<AppServices> services) {
  SignalFollower out{
      [&](bool on) { respond_signal(reply, connected_item(on)); },
      [&](const std::string &name, std::vector<CborItem> args) {
        CborArray a;
        a.reserve(args.size() + 1);
        a.push_back(CborItem::text(name));
        for (auto &x : args) a.push_back(std::move(x));
        respond_signal(reply, CborItem::array(std::move(a)));
      },
  };
  follow_core_signals(services, out);
  respond_error(reply, 500, "kernel unavailable");
}

}  // namespace

void spawn_detached(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error &) {
    std::fprintf(stderr, "failed to spawn thread\n");
    std::abort();
  }
}

void spawn_kernel_signal_pump(std::shared_ptr<SignalBus> bus, std::shared_ptr<AppServices> services) {
  spawn_detached([bus = std::move(bus), services = std::move(services)] {
    SignalFollower out{
        [&](bool on) {
          bus->set_connected(on);
          bus->publish("core.connected", {CborItem::boolean(on)});
        },
        [&](const std::string &name, std::vector<CborItem> args) { bus->publish(name, std::move(args)); },
    };
    follow_core_signals(services, out);
    bus->publish("core.error", {CborItem::text("kernel unavailable")});
  });
}

void register_core_signals(const RpcServer &server, std::shared_ptr<AppServices> services, std::string op) {
  rpc_server_register(server, std::move(op), [services = std::move(services)](Request, RequestContext ctx) {
    spawn_detached([ctx = std::move(ctx), services] { relay_kernel_signals(ctx, services); });
  });
}

}  // namespace vorn::appbase
