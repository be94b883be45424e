// The store's readers of parent documents: look a hash up in the persistence and hand back the
// stored document with its "hash" set, or none for anything that cannot be loaded.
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

// Live documents and, failing that, documents in the trash: a change is judged by what its
// log makes of its parent, and a parent deleted elsewhere still holds the rules its children
// were changed under.
class HeldFetcher final : public DocumentFetcher {
 public:
  explicit HeldFetcher(std::shared_ptr<Persistence> persistence) : persistence_(std::move(persistence)) {}
  rt::Task<std::optional<Document>> fetch_document(Bytes hash) override;

 private:
  std::shared_ptr<Persistence> persistence_;
};

}  // namespace vorn
