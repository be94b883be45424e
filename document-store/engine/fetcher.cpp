// Parent loading for the write-rule validator and share resolution, through the persistence.
#include "document-store/engine/fetcher.hpp"

namespace vorn {

rt::Task<std::optional<Document>> PersistenceFetcher::fetch_document(Bytes hash) {
  auto key = Hash::from_bytes(hash);
  if (!key) co_return std::nullopt;
  auto row = co_await persistence_->get_document(*key);
  // Failures read as "not found": the validator reports a missing parent either way.
  if (!row.ok() || !row->has_value()) co_return std::nullopt;
  co_return with_hash((**row).doc, *key);
}

rt::Task<std::optional<Document>> HeldFetcher::fetch_document(Bytes hash) {
  auto key = Hash::from_bytes(hash);
  if (!key) co_return std::nullopt;
  auto row = co_await persistence_->get_document(*key);
  if (!row.ok()) co_return std::nullopt;
  if (row->has_value()) co_return with_hash((**row).doc, *key);
  auto trashed = co_await persistence_->get_trash(*key);
  if (!trashed.ok() || !trashed->has_value()) co_return std::nullopt;
  co_return with_hash((**trashed).doc, *key);
}

}  // namespace vorn
