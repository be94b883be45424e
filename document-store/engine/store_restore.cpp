// The restore edit: finding the deletion a trashed document went with, judging its undoing as
// that deletion was judged, and one batch that logs the signed restore and brings the group back.
#include "document-store/engine/store.hpp"
#include "document-store/engine/store_inner.hpp"
#include "document-store/engine/validator.hpp"

namespace vorn {

namespace {

// The deletion a trashed document went with: its tombstone, and the trash row of the document
// that tombstone deleted (the group's root).
struct Deletion {
  LogEntry tombstone;
  TrashEntry root_row;
};

// None when `given` is in no trash group, the group has no tombstone, or the tombstone's root
// is not in that group.
rt::Task<Result<std::optional<Deletion>, StoreError>> find_deletion(std::shared_ptr<Persistence> db, Hash given) {
  auto member = co_await db->get_trash(given);
  if (!member) co_return fail(StoreError(std::move(member).error()));
  if (!*member) co_return std::optional<Deletion>();
  auto tomb = co_await db->get_log_entry((*member)->grp);
  if (!tomb) co_return fail(StoreError(std::move(tomb).error()));
  if (!*tomb) co_return std::optional<Deletion>();
  auto root_row = co_await db->get_trash((*tomb)->root);
  if (!root_row) co_return fail(StoreError(std::move(root_row).error()));
  if (!*root_row || (*root_row)->grp != (*tomb)->hash) co_return std::optional<Deletion>();
  co_return std::optional<Deletion>(Deletion{std::move(**tomb), std::move(**root_row)});
}

// The restore envelope as canonical bytes: it names the deleted root and continues from its
// tombstone; its update is the bare flag, whatever else the caller's update held.
Result<std::pair<Hash, Bytes>, StoreError> restore_envelope(const Deletion &d, const Bytes &uid, uint64_t time) {
  Update flag;
  flag.restore = true;
  CborMap env;
  env.push_back({CborItem::text("root"), d.tombstone.root.to_cbor()});
  env.push_back({CborItem::text("prev"), d.tombstone.hash.to_cbor()});
  env.push_back({CborItem::text("uid"), CborItem::bytes(uid)});
  env.push_back({CborItem::text("time"), CborItem::integer(time)});
  if (auto type = doc_type(d.root_row.doc)) env.push_back({CborItem::text("_type"), CborItem::text(*type)});
  env.push_back({CborItem::text("update"), update_to_cbor(flag)});
  auto bytes = to_canonical_cbor(CborItem::map(std::move(env)));
  if (!bytes) return fail(StoreError(std::move(bytes).error()));
  const Hash hash = sha256_digest(ByteView(bytes->data(), bytes->size()));
  return std::pair<Hash, Bytes>(hash, std::move(*bytes));
}

rt::Task<Result<EditOutcome, StoreError>> restore_impl(DocumentStore store, std::shared_ptr<DocumentStore::Inner> in,
                                                       Bytes uid, Hash given) {
  auto found = co_await find_deletion(in->persistence, given);
  if (!found) co_return fail(std::move(found).error());
  if (!*found) co_return fail(StoreError::not_found());
  const Hash root = (*found)->tombstone.root;

  // Read again under the root's mutex: a restore that went first has emptied the group.
  auto queue = store.root_queue(root);
  auto held = co_await queue->lock();
  found = co_await find_deletion(in->persistence, given);
  if (!found) co_return fail(std::move(found).error());
  if (!*found || (*found)->tombstone.root != root) co_return fail(StoreError::not_found());
  const Deletion &deletion = **found;
  const Hash group = deletion.tombstone.hash;
  const Document &deleted = deletion.root_row.doc;

  // Stamped after every change the log takes, the restore replays last: it undoes whichever
  // deletions of the root this store has taken, and the root comes back as its log replays. A
  // child's comes after its parent's changes too, as its edits do.
  auto stamped = co_await store_detail::stamp_replayed(store, root, doc_parent(deleted));
  if (!stamped) co_return fail(std::move(stamped).error());
  const uint64_t time = *stamped;
  auto envelope = restore_envelope(deletion, uid, time);
  if (!envelope) co_return fail(std::move(envelope).error());
  const Hash restore_hash = envelope->first;

  // Undoing the deletion is judged as the deletion was: by the deleted document's own rules,
  // a child's parent as it stands at the restore's place.
  if (in->enforce_write_rules) {
    CborItem rules = CborItem::map(doc_write_rules(deleted));
    std::optional<Document> gone;
    auto violations =
        co_await validate_change(with_hash(deleted, root), std::move(gone), std::move(rules), uid,
                                 store_detail::parents_at_place(store, static_cast<int64_t>(time), restore_hash));
    if (!violations.empty()) co_return fail(StoreError::validation(std::move(violations)));
  }
  store_detail::LocalChange change{restore_hash, std::move(envelope->second), group, doc_type(deleted),
                                   EditIntent{root, static_cast<int64_t>(time)}};
  auto entry = co_await store_detail::local_log_entry(in->signer, uid, std::move(change));
  if (!entry) co_return fail(std::move(entry).error());

  // The restore is logged only together with the group's return: a peer never applies a
  // restore this store did not make.
  auto settled =
      co_await store_detail::settle_trashed(store, in, std::move(*entry), deletion.root_row, true);
  if (!settled || settled->refused()) in->timelines->drop(root);
  if (!settled) co_return fail(std::move(settled).error());
  if (settled->refused()) co_return fail(StoreError::invalid_field(settled->reason));
  co_return EditOutcome{restore_hash, false};
}

}  // namespace

namespace store_detail {

rt::Task<Result<EditOutcome, StoreError>> restore_edit(DocumentStore store, std::shared_ptr<DocumentStore::Inner> in,
                                                       Bytes uid, Hash given) {
  return restore_impl(std::move(store), std::move(in), std::move(uid), given);
}

}  // namespace store_detail

}  // namespace vorn
