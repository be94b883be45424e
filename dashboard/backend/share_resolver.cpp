// The resolver's four sources, cheapest first; the core's lists are asked on the blocking pool,
// where waiting for the core connection stalls no task thread.
#include "dashboard/backend/share_resolver.hpp"

#include <string>
#include <utility>
#include <vector>

#include "dashboard/backend/rendered_queries.hpp"
#include "dashboard/backend/value_functions.hpp"
#include "document-store/model/cbor.hpp"

namespace vorn::dashboard {

namespace {

// Whether the core lists `contact` (exactly those bytes) among owner's contacts.
rt::Task<bool> core_contact_names(appbase::KernelHandle kernel, Bytes owner, Bytes contact) {
  auto ask = [kernel = std::move(kernel), owner = std::move(owner)] { return core_contact_list(kernel, owner); };
  auto listed = co_await rt::spawn_blocking(std::move(ask));
  if (!listed) co_return false;
  for (const CborItem &record : *listed)
    if (map_get_bytes(record, "uid") == contact) co_return true;
  co_return false;
}

bool is_identity(const Document &doc) {
  const CborItem *type = get_field(doc, "_type");
  return type != nullptr && type->is_text() && type->as_text() == "identity";
}

rt::Task<bool> resolve(appbase::KernelHandle kernel, std::shared_ptr<RenderDb> rendered, Bytes b, Hash hash,
                       Document doc) {
  if (!is_identity(doc)) co_return false;
  Bytes a = hash.to_bytes();
  if (co_await contacts_name(rendered, a, to_hex(ByteView(b)))) co_return true;
  if (co_await contacts_name(rendered, b, hash.to_hex())) co_return true;
  if (co_await core_contact_names(kernel, a, b)) co_return true;
  co_return co_await core_contact_names(kernel, std::move(b), std::move(a));
}

}  // namespace

rt::Task<bool> DashboardShareResolver::is_shared_with(std::optional<CborItem>, Bytes requester, Hash hash,
                                                      Document doc) {
  return resolve(kernel_, rendered_, std::move(requester), hash, std::move(doc));
}

bool DashboardShareResolver::may_share(const Document &doc) const { return is_identity(doc); }

}  // namespace vorn::dashboard
