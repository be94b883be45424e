// The page's view of the registered document types: "schema.list", "schema.get",
// "schema.capabilities", "schema.writeRules" and "schema.allCapabilities", answered inline.
#pragma once

#include <memory>

#include "document-store/engine/store.hpp"
#include "document-store/model/type_view.hpp"
#include "sdk/rpc_server.hpp"

namespace vorn::appbase {

// Registers the five ops in that order, replacing earlier handlers of their names.
void register_schema_endpoints(const RpcServer &server, std::shared_ptr<DocumentStore> store);

// {"label", "description"?, "icon"?}
CborItem type_summary(const TypeMeta &meta);
// {"type", "meta", "fields", "actions", "share"?}, absent options left out rather than null.
CborItem capabilities_value(const TypeView &view);

}  // namespace vorn::appbase
