// Identity creation: the core call on the blocking pool, then the genesis through the same
// ingest as a pulled edit, signed by the new identity itself.
#include "dashboard/backend/identity_create.hpp"

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "app-base/rpc_bridge.hpp"
#include "dashboard/backend/kernel_call.hpp"
#include "dashboard/backend/records.hpp"
#include "document-store/model/cbor.hpp"

namespace vorn::dashboard {

rt::Task<void> identity_create_task(CborItem args, RequestContext ctx,
                                    std::shared_ptr<const appbase::AppServices> services) {
  if (!args.is_array()) {
    respond_error(ctx, 400, "args must be an array");
    co_return;
  }
  auto name = appbase::arg_string(std::span<const CborItem>(args.as_array()), 0, "name");
  if (!name) {
    respond_error(ctx, 400, name.error());
    co_return;
  }
  CborArray call_args{CborItem::text(std::move(*name))};
  auto reply = co_await kernel_call_task(services, "identity.create", CborItem::array(std::move(call_args)));
  if (!reply) {
    respond_error(ctx, 500, "identity.create: " + reply.error());
    co_return;
  }
  const CborItem *uid = reply->get("uid");
  if (uid == nullptr || !uid->is_bytes()) {
    respond_error(ctx, 500, "identity.create: response missing uid");
    co_return;
  }
  const CborItem *data = reply->get("data");
  if (data == nullptr || !data->is_bytes()) {
    respond_error(ctx, 500, "identity.create: response missing data");
    co_return;
  }
  // A list that does not read is no list: the store's verifier then refuses the genesis.
  std::vector<Signature> signatures = decode_signatures(reply->get("signed")).value_or(std::vector<Signature>{});
  SignedEdit genesis{sha256_digest(ByteView(data->as_bytes())), data->as_bytes(), now_millis(), std::nullopt,
                     std::move(signatures)};
  const Bytes uid_bytes = uid->as_bytes();
  auto outcome = co_await services->store->inject(std::move(genesis), uid_bytes);
  if (!outcome) {
    respond_error(ctx, 500, "identity.create inject: " + outcome.error().to_string());
    co_return;
  }
  // A refusal answered as success would show an identity the store never held.
  if (outcome->refused()) {
    respond_error(ctx, 500, "identity.create inject: " + outcome->reason);
    co_return;
  }
  respond_ok(ctx, cbor_text_map({{"hash", CborItem::text(to_hex(ByteView(uid_bytes)))},
                                 {"uid", CborItem::bytes(uid_bytes)}}));
}

MethodHandler handle_identity_create(std::shared_ptr<const appbase::AppServices> services) {
  return [services = std::move(services)](Request request, RequestContext ctx) {
    rt::spawn(identity_create_task(std::move(request.args), std::move(ctx), services));
  };
}

}  // namespace vorn::dashboard
