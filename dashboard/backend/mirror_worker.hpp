// The identity mirror's thread: one mirror pass at start and one more for each "identity" signal
// of the core, for as long as the core's signal stream lasts.
#pragma once

#include <functional>
#include <memory>

#include "dashboard/backend/mirror_context.hpp"
#include "sdk/rpc.hpp"

namespace vorn::dashboard {

// What the thread holds for its life.
struct MirrorWorker {
  MirrorContext ctx;
  std::shared_ptr<RpcClient> core;  // the core connection's client, used without the kernel lock
};

// Subscribes to the core's "signals", runs pass once, then once more for every item whose first
// element is the text "identity", in arrival order and never two at once. Subscribing before the
// start-up pass keeps a change the core signals during that pass from going unmirrored. Returns
// at the stream's end, or after the start-up pass when the subscription cannot be sent.
void follow_identity_signals(RpcClient &core, const std::function<void()> &pass);

// The thread's body: follow_identity_signals with run_mirror as the pass. Blocks; never call it
// on a runtime thread.
void mirror_thread_main(MirrorWorker worker);

}  // namespace vorn::dashboard
