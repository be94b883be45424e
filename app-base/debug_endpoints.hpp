// The page's document inspector: "debug.ds.get", "debug.document.inspect" and
// "debug.document.edits" read a stored document, its rendered row and its paged history.
#pragma once

#include <memory>

#include "document-store/engine/store.hpp"
#include "sdk/rpc_server.hpp"

namespace vorn::appbase {

// Registers the three ops in that order, replacing earlier handlers of their names. Each
// request runs as a task of its own and only reads.
void register_debug_endpoints(const RpcServer &server, std::shared_ptr<DocumentStore> store);

// One log entry as the inspector shows it: the stored edit's own entries (when they decode to
// a map), then "hash", "receivedAt", "updatedAt" and, for a signed entry, "signed".
CborItem edit_record(const LogEntry &entry);
// {"original", "states" (null for a state the document did not exist in), "edits", "editCount"}
CborItem versions_value(const DocumentVersions &versions);

}  // namespace vorn::appbase
