// The core's own signal stream carried into the backend: the pump that republishes it on the
// bus, and "core.signals", which streams it straight to one request per relay thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app-base/core-bridge/services.hpp"
#include "app-base/signal_bus.hpp"
#include "sdk/rpc_server.hpp"

namespace vorn::appbase {

// Starts the pump on a detached thread: "core.connected" [false], then the core's signals after
// "core.connected" [true] while subscribed, resubscribing at once when the stream ends and every
// second while that fails; "core.error" ["kernel unavailable"] and the end once the services
// hold no usable KernelHandle. Keeps bus->connected() current.
void spawn_kernel_signal_pump(std::shared_ptr<SignalBus> bus, std::shared_ptr<AppServices> services);

// Registers op (the setup hook passes "core.signals"): every request gets a relay thread of its
// own that streams ["core.connected", false], ["core.connected", true] and each core signal
// [name, ...args] until the core is gone for good, then error 500 "kernel unavailable". A relay
// does not learn of a cancel: it keeps its subscription and its thread as long as the core lasts.
void register_core_signals(const RpcServer &server, std::shared_ptr<AppServices> services, std::string op);

// Runs body on a new detached, unnamed thread with the default stack; a thread that cannot be
// started is fatal ("failed to spawn thread").
void spawn_detached(std::function<void()> body);

}  // namespace vorn::appbase
