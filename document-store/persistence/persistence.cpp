// The one operation of the storage interface with a body of its own, written over
// get_document so that every implementation shares it.
#include "document-store/persistence/persistence.hpp"

namespace vorn {

rt::Task<PersistResult<std::optional<Document>>> Persistence::load_document(Hash hash) {
  auto rec = co_await get_document(hash);
  if (!rec) co_return fail(std::move(rec).error());
  if (!*rec) co_return std::optional<Document>();
  co_return std::optional<Document>(std::move((*rec)->doc));
}

}  // namespace vorn
