// relay_document_changed: peers hear that something changed here and pull it; what changed
// they learn from the pull itself.
#include "dashboard/backend/sync_relay.hpp"

#include <utility>

namespace vorn::dashboard {

appbase::BusListener relay_document_changed(RpcServer sync_server) {
  return [server = std::move(sync_server)](const std::string &name, const std::vector<CborItem> &) {
    if (name != "document.changed") return;
    rpc_server_emit(server, "signals", CborItem::array({CborItem::text("document.changed")}));
  };
}

}  // namespace vorn::dashboard
