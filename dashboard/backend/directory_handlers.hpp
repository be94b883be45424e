// The seven directory operations on the page's server: their argument checks, the status answered
// at once, and the tasks on the blocking pool that send the one final reply.
#pragma once

#include <memory>

#include "dashboard/backend/directory_ops.hpp"
#include "sdk/rpc_server.hpp"

namespace vorn::dashboard {

// Registers "directory.status", "directory.time", "directory.find", "directory.publish",
// "directory.unpublish", "directory.remove" and "directory.friendRequest", in that order, each
// holding the record. Bad arguments are answered 400 at once; a failed step 500 "{op}: {step}".
void register_directory_operations(const RpcServer &server, std::shared_ptr<const DirectoryServices> services);

}  // namespace vorn::dashboard
