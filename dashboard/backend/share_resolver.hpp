// The dashboard's answer to the store's share check: an "identity" document is visible to every
// identity that is a contact of the one it describes, in either direction.
#pragma once

#include <memory>
#include <optional>

#include "app-base/core-bridge/services.hpp"
#include "document-store/engine/store.hpp"
#include "document-store/persistence/render_sqlite.hpp"

namespace vorn::dashboard {

// Asks, in this order and until one says yes: A's rendered contacts for B, B's for A, the
// core's contacts of A for B, the core's contacts of B for A (A being the document's hash, B
// the requester). Any other type is refused at once. An unreachable core counts as no contacts.
class DashboardShareResolver final : public ShareResolver {
 public:
  DashboardShareResolver(appbase::KernelHandle kernel, std::shared_ptr<RenderDb> rendered)
      : kernel_(std::move(kernel)), rendered_(std::move(rendered)) {}

  rt::Task<bool> is_shared_with(std::optional<CborItem> share, Bytes requester, Hash hash, Document doc) override;
  // Identity documents only: any of them may have a contact, now or later.
  bool may_share(const Document &doc) const override;

 private:
  appbase::KernelHandle kernel_;
  std::shared_ptr<RenderDb> rendered_;
};

}  // namespace vorn::dashboard
