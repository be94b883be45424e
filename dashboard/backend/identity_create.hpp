// "identity.create": a new identity made by the core, whose genesis document the store then
// takes in as the "identity" document under the identity's uid.
#pragma once

#include <memory>

#include "app-base/core-bridge/services.hpp"
#include "document-store/model/cbor_item.hpp"
#include "runtime/runtime.hpp"
#include "sdk/rpc_server.hpp"

namespace vorn::dashboard {

// [name: text]. Ack {"hash": uid in lowercase hex, "uid": uid bytes} once the store holds the
// genesis, also when it held it already. 400 for the args; 500 "identity.create: {}" when the
// core call fails or its reply lacks "uid" or "data" bytes; 500 "identity.create inject: {}"
// when the store refuses the genesis or fails. The core's identity stays whatever follows.
rt::Task<void> identity_create_task(CborItem args, RequestContext ctx,
                                    std::shared_ptr<const appbase::AppServices> services);

// Starts identity_create_task and returns.
MethodHandler handle_identity_create(std::shared_ptr<const appbase::AppServices> services);

}  // namespace vorn::dashboard
