// What the write-rule validator is given besides the change: a parent already at hand, the
// store's reader of parent documents, and the optional external permission resolver.
#pragma once

#include <memory>
#include <optional>

#include "document-store/engine/permission.hpp"
#include "document-store/model/domain.hpp"
#include "runtime/runtime.hpp"

namespace vorn {

// Reads a stored document by its hash; none for anything that cannot be loaded. Shared by
// every validation of a store: may be called from several tasks at once.
class DocumentFetcher {
 public:
  virtual ~DocumentFetcher() = default;
  virtual rt::Task<std::optional<Document>> fetch_document(Bytes hash) = 0;
};

struct ValidationContext {
  std::optional<Document> parent;  // when set, used as the parent and nothing is loaded
  std::shared_ptr<DocumentFetcher> fetch_parent;
  std::shared_ptr<PermissionResolver> permission_resolver;
};

}  // namespace vorn
