// SignalBus: the backend's in-process publish/subscribe of named signals, forwarded to the
// page's open "signals" requests, and the render notifier's publisher over it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "document-store/model/cbor_item.hpp"
#include "document-store/persistence/render_notifier.hpp"
#include "sdk/rpc_server.hpp"

namespace vorn::appbase {

// Called with (name, args) on the publisher's thread, outside every lock of the bus.
using BusListener = std::function<void(const std::string &name, const std::vector<CborItem> &args)>;

// Shared by reference count, one per process. Listeners are only ever added.
class SignalBus {
 public:
  // Every listener in registration order, then, once attached, one stream item [name, ...args]
  // to every open request of the target op. A listener may publish again: its inner signal
  // reaches everyone before this one is emitted.
  void publish(std::string name, std::vector<CborItem> args);

  void add_listener(BusListener listener);

  // Makes (server, op) the target and registers op with handle_bus_signals, replacing any
  // earlier handler of op.
  void attach(RpcServer server, std::string op);

  // Whether the core's signal stream is open now; written only by the kernel signal pump.
  bool connected() const { return connected_.load(); }
  void set_connected(bool on) { connected_.store(on); }

 private:
  struct Target {
    RpcServer server;
    std::string op;
  };

  std::mutex listeners_mu_;
  std::vector<std::shared_ptr<const BusListener>> listeners_;
  std::mutex target_mu_;  // never held together with listeners_mu_
  std::optional<Target> target_;
  std::atomic<bool> connected_{false};
};

// Answers one stream item ["ok"] and leaves the request open for later publishes.
void handle_bus_signals(Request request, RequestContext ctx);

// What the render notifier publishes through: bus->publish, keeping the bus alive.
SignalPublisher bus_publisher(std::shared_ptr<SignalBus> bus);

}  // namespace vorn::appbase
