// The dashboard's registrations in their one fixed order: document types, then the operations,
// the "signals" override among them. What needs a kernel and runs beside the ops (the share
// resolver, the workers, the sync runner) takes its place in this order; the directory client
// starts after the forwarded ops.
#include "dashboard/backend/register.hpp"

#include <string>
#include <utility>

#include "app-base/core_signals.hpp"
#include "app-base/sync_trigger.hpp"
#include "dashboard/backend/directory_handlers.hpp"
#include "dashboard/backend/followups.hpp"
#include "dashboard/backend/identity_create.hpp"
#include "dashboard/backend/mirror.hpp"
#include "dashboard/backend/mirror_worker.hpp"
#include "dashboard/backend/operations.hpp"
#include "dashboard/backend/rendered_queries.hpp"
#include "dashboard/backend/share_resolver.hpp"
#include "dashboard/backend/sync_hooks.hpp"
#include "dashboard/backend/sync_relay.hpp"
#include "dashboard/backend/verify_responder.hpp"
#include "sdk/app.hpp"

namespace vorn::dashboard {

namespace {

TypeSchema identity_type() {
  FieldSpec signers = FieldSpec::of(FieldKind::Array);
  signers.temporal = TemporalSpec{"identity_signers", "signerId"};
  TypeSchema schema;
  schema.name = "identity";
  schema.fields.emplace("signers", FieldEntry{std::move(signers), false});
  return schema;
}

TypeSchema plain_type(std::string name) {
  TypeSchema schema;
  schema.name = std::move(name);
  return schema;
}

void register_types(DocumentStore &store) {
  // A type registered before keeps its first declaration; nothing to report.
  (void)store.register_type(identity_type());
  for (const char *name : {"contact", "introduction", "introduction-request", "pullRoots"})
    (void)store.register_type(plain_type(name));
}

// Passed to the core unchanged.
constexpr const char *kForwardedOps[] = {"identity.resolve", "identity.contact.list", "host.get",
                                         "dht.status",       "dht.bootstrap",         "dht.announce",
                                         "dht.search",       "dht.mutable.list",      "connection.disconnect"};

// The core connection's client, copied under the kernel's lock; none without a kernel or with
// its lock poisoned.
std::shared_ptr<RpcClient> worker_client(const appbase::KernelHandle &kernel) {
  if (!kernel) return nullptr;
  auto client = kernel->with([](AppConnection &conn) { return conn.client_handle(); });
  return client ? *client : nullptr;
}

}  // namespace

void register_dashboard(const RpcServer &server, std::shared_ptr<appbase::AppServices> services,
                        std::shared_ptr<appbase::SignalBus> bus, std::shared_ptr<RenderDb> rendered,
                        bool background) {
  if (services->store) register_types(*services->store);
  std::shared_ptr<const appbase::AppServices> shared = services;
  if (services->store && services->kernel)
    services->store->set_share_resolver(std::make_shared<DashboardShareResolver>(services->kernel, rendered));

  rpc_server_register(server, "schema.temporal", handle_schema_temporal(rendered));
  rpc_server_register(server, "schema.documents", handle_schema_documents(rendered));
  bus->attach(server, "signals");
  rpc_server_register(server, "signals", handle_dashboard_signals);
  rpc_server_register(server, "kernel.version", handle_kernel_version);
  rpc_server_register(server, "introduction.requests", handle_introduction_requests());
  for (const char *op : kForwardedOps) rpc_server_register(server, op, handle_core_forward(shared, op));
  start_directory(server, *services);

  rpc_server_register(server, "identity.get", handle_identity_get(rendered));
  rpc_server_register(server, "identity.list", handle_identity_list(rendered));
  rpc_server_register(server, "vorn", handle_vorn(shared));
  rpc_server_register(server, "identity.create", handle_identity_create(shared));
  if (!background) return;

  // One context for the mirror and the follow-ups after pulls, so their locks are shared.
  const MirrorContext mirror{shared, rendered, bus};
  if (auto core = worker_client(services->kernel))
    appbase::spawn_detached([worker = MirrorWorker{mirror, std::move(core)}] { mirror_thread_main(worker); });
  if (services->kernel) bus->add_listener(followups_on_change(mirror));
  if (auto core = worker_client(services->kernel))
    appbase::spawn_detached([worker = VerifyWorker{std::move(core), rendered}] { verify_thread_main(worker); });

  SyncHooks hooks;
  hooks.roots = sync_roots(rendered);
  hooks.after_pull = sync_predicate(sync_spawn_hook(mirror));
  if (auto runner = appbase::install_sync_trigger(*services, *bus, "dashboard", std::move(hooks)))
    bus->add_listener(relay_document_changed(runner->server));
}

}  // namespace vorn::dashboard
