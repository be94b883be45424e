// SignalBus: listeners first, then the emit to the target op; no lock is held while either
// runs, so a listener may publish again.
#include "app-base/signal_bus.hpp"

namespace vorn::appbase {

void SignalBus::publish(std::string name, std::vector<CborItem> args) {
  std::vector<std::shared_ptr<const BusListener>> listeners;
  {
    // Copying the pointers lets listeners run unlocked. One added during this publish misses the
    // current signal and hears the next.
    std::lock_guard lock(listeners_mu_);
    listeners = listeners_;
  }
  for (const auto &l : listeners) (*l)(name, args);

  std::optional<Target> target;
  {
    // The target is read after the listeners have run, so an attach made by one of them already
    // applies to this signal.
    std::lock_guard lock(target_mu_);
    target = target_;
  }
  if (!target) return;
  CborArray item;
  item.reserve(args.size() + 1);
  // Name and args may be moved only now, because the listeners received them by reference.
  item.push_back(CborItem::text(std::move(name)));
  for (auto &a : args) item.push_back(std::move(a));
  rpc_server_emit(target->server, target->op, CborItem::array(std::move(item)));
}

void SignalBus::add_listener(BusListener listener) {
  auto shared = std::make_shared<const BusListener>(std::move(listener));
  std::lock_guard lock(listeners_mu_);
  listeners_.push_back(std::move(shared));
}

void SignalBus::attach(RpcServer server, std::string op) {
  {
    std::lock_guard lock(target_mu_);
    // server and op are copied because the registration below still needs them; it runs after the
    // lock is released.
    target_ = Target{server, op};
  }
  rpc_server_register(server, std::move(op), handle_bus_signals);
}

void handle_bus_signals(Request request, RequestContext ctx) { handle_signals(std::move(request), std::move(ctx)); }

SignalPublisher bus_publisher(std::shared_ptr<SignalBus> bus) {
  return [bus = std::move(bus)](const std::string &name, const std::vector<CborItem> &args) {
    bus->publish(name, args);
  };
}

}  // namespace vorn::appbase
