// The forwarded core call: every dashboard operation and worker that asks the in-process core
// something goes through here, one call at a time across the process.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "app-base/core-bridge/services.hpp"
#include "base/result.hpp"
#include "document-store/model/cbor_item.hpp"
#include "runtime/runtime.hpp"

namespace vorn::dashboard {

// Holds the KernelHandle's lock for the whole call (up to 15 s), so it blocks its caller: run it
// only on the blocking pool or a plain thread, never on a task-pool thread. Every failure is a
// text, never an exception: "no kernel attached", "app mutex poisoned", or the call's SdkError
// display text. The lock is released on every path.
Result<CborItem, std::string> kernel_call(const appbase::AppServices &services, std::string_view op, CborItem args);

// kernel_call for a task: the call waits on the blocking pool, so a slow core never stalls a
// task thread. A call that could not be run there is the pool's text.
rt::Task<Result<CborItem, std::string>> kernel_call_task(std::shared_ptr<const appbase::AppServices> services,
                                                         std::string op, CborItem args);

}  // namespace vorn::dashboard
