// register_dashboard: the one call that turns the app base's web-view server into the
// dashboard's, with its document types and operations.
#pragma once

#include <memory>

#include "app-base/core-bridge/services.hpp"
#include "app-base/signal_bus.hpp"
#include "document-store/persistence/render_sqlite.hpp"
#include "sdk/rpc_server.hpp"

namespace vorn::dashboard {

// Once, during set-up, after the setup hook registered "signals", "core.signals", "core.status"
// and the app base's groups: a later registration of a name replaces the earlier one, so the
// order here decides which handler answers. Registers the document types "identity" (its
// "signers" kept in the temporal table "identity_signers" by "signerId"), "contact",
// "introduction", "introduction-request" and "pullRoots" (a type already there is left as it
// is); given a kernel, installs the share resolver that shows identity documents to contacts;
// makes the bus forward to this server's "signals", which opens with ["ok"] and the
// "backend.health" record; and registers the dashboard's operations. Without a kernel the ops
// that need one answer "{op}: no kernel attached". Given a kernel whose lock is sound and
// `background`, also starts the identity mirror's and the verification responder's threads,
// which live as long as the core connection, and the document sync runner of "dashboard" with
// the dashboard's roots and after-pull hooks, every local "document.changed" relayed to its
// peers; tests that drive the core themselves leave all of this out.
void register_dashboard(const RpcServer &server, std::shared_ptr<appbase::AppServices> services,
                        std::shared_ptr<appbase::SignalBus> bus, std::shared_ptr<RenderDb> rendered,
                        bool background = true);

}  // namespace vorn::dashboard
