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

// With a core connection: starts the directory client on directory_endpoint() and registers the
// seven operations over it with that connection. Without one neither exists, and the page's
// requests for them find no method.
void start_directory(const RpcServer &server, const appbase::AppServices &services);

}  // namespace vorn::dashboard
