// Whole-document saves and deletions over the edit pipeline: the minimal update between the
// stored user content and the given one, and a deletion that reports every root it moved.
#include "document-store/engine/store.hpp"
#include "document-store/engine/store_inner.hpp"
#include "document-store/model/diff.hpp"

namespace vorn {

namespace {

// Deep enough for any document a person edits by hand, and few enough changes per level that
// the update stays readable; beyond them a level is written whole.
constexpr DiffLimits kSaveLimits{3, 10};

EditFilter by_root(const Hash &root) {
  EditFilter filter;
  filter.push_back(FilterPredicate::eq("hash", root.to_cbor()));
  return filter;
}

// The update that turns the stored user content into the given one: the system keys and the
// type's own timestamp columns are the store's, not the saver's.
Result<std::optional<Update>, StoreError> content_update(const DocumentStore &store, const Document &stored,
                                                         const Document &content) {
  std::vector<std::string> exclude;
  if (auto type = doc_type(stored))
    if (auto def = store.type_definition(*type))
      for (const TimestampKey *key : {&def->created_at, &def->updated_at})
        if (key->kind == TimestampKey::Kind::Named) exclude.push_back(key->name);
  auto diff = diff_documents(user_fields_map(stored, exclude), user_fields_map(content, exclude), kSaveLimits);
  if (!diff) return fail(StoreError::invalid_field(diff.error().message()));
  return std::move(*diff);
}

rt::Task<Result<std::vector<Hash>, StoreError>> remove_impl(DocumentStore store, std::shared_ptr<Persistence> db,
                                                            Bytes uid, Hash root) {
  Update deletion;
  deletion.delete_ = true;
  auto out = co_await store.edit_document(std::move(uid), by_root(root), std::move(deletion));
  if (!out) co_return fail(std::move(out).error());
  if (!out->tombstone) co_return fail(StoreError::invalid_field("delete(): edit did not produce a tombstone"));
  auto rows = co_await db->trash_group(out->hash);
  if (!rows) co_return fail(StoreError(std::move(rows).error()));
  std::vector<Hash> roots;
  roots.reserve(rows->size());
  for (const auto &row : *rows) roots.push_back(row.root);
  co_return roots;
}

}  // namespace

rt::Task<Result<std::optional<EditOutcome>, StoreError>> DocumentStore::save_document(Bytes uid, Hash root,
                                                                                      Document content) const {
  DocumentStore self = *this;
  store_detail::UpdateBuilder build = [self, content = std::move(content)](const Document &stored) {
    return content_update(self, stored, content);
  };
  return store_detail::edit_built(*this, inner_, std::move(uid), root, std::move(build));
}

rt::Task<Result<std::vector<Hash>, StoreError>> DocumentStore::remove_document(Bytes uid, Hash root) const {
  return remove_impl(*this, inner_->persistence, std::move(uid), root);
}

}  // namespace vorn
