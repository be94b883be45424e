// The store's reader of parent documents: looks a hash up in the persistence and hands back
// the stored document with its "hash" set, or none for anything that cannot be loaded.
#pragma once

#include <memory>

#include "document-store/engine/validation_context.hpp"
#include "document-store/persistence/persistence.hpp"

namespace vorn {

class PersistenceFetcher final : public DocumentFetcher {
 public:
  explicit PersistenceFetcher(std::shared_ptr<Persistence> persistence) : persistence_(std::move(persistence)) {}
  // Not exactly 32 bytes: none, without asking the persistence. A storage failure is dropped.
  rt::Task<std::optional<Document>> fetch_document(Bytes hash) override;

 private:
  std::shared_ptr<Persistence> persistence_;
};

}  // namespace vorn
