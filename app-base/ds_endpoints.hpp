// The page's document writes: "document.add", "document.edit", "document.save" and
// "document.delete" on the store, each announcing "peer.notify" on the bus before its ack.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "app-base/signal_bus.hpp"
#include "base/result.hpp"
#include "document-store/engine/store.hpp"
#include "sdk/rpc_server.hpp"

namespace vorn::appbase {

// Registers the four ops in that order, replacing earlier handlers of their names. Each
// request runs as a task of its own; a failed write answers 400, 409 or 500 and announces
// nothing.
void register_document_endpoints(const RpcServer &server, std::shared_ptr<DocumentStore> store,
                                 std::shared_ptr<SignalBus> bus);

// The positional readers of these ops; an error is the 400 text. Kinds are named as in
// kind_name ("other" for a tag).
// Any byte string at index: "args must be an array (arg {})", "missing argument at index {}",
// "arg {}: expected bytes, got {}".
Result<Bytes, std::string> arg_bytes(const CborItem &args, size_t index);
// The byte string at index 1, 32 long: also "arg 1: hash must be 32 bytes, got {}".
Result<Hash, std::string> arg_hash32(const CborItem &args);
// The map at index 2: also "arg 2: document: NotAMap".
Result<Document, std::string> arg_document(const CborItem &args);
// Index 1 as an edit filter: 32 hash bytes, or a map whose keys are paths written with "@" for
// "$" and ":" for "." and whose "hash" entry must be 32 bytes.
Result<EditFilter, std::string> arg_edit_filter(const CborItem &args);
// Index 2 parsed as an update: "update: Invalid(\"...\")" when it does not parse.
Result<Update, std::string> arg_update(const CborItem &args);

}  // namespace vorn::appbase
