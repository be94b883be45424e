// The create pipeline: system keys and stamp, schema, genesis hash, child write rules at its
// place, signature, one atomic write of the row and its genesis log entry, then the rendering.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "document-store/engine/store.hpp"
#include "document-store/engine/store_inner.hpp"
#include "document-store/engine/validator.hpp"

namespace vorn {

namespace {

using store_detail::check_storable;

// The Upsert of a stored document's type row as its latest change left it: the genesis time and
// the luid, or the time and uid of the logged edit that made the state. Temporal rows are not
// sent again, since their inserts would add a second active row for every item.
rt::Task<Result<void, StoreError>> render_stored(DocumentStore store, std::shared_ptr<DocumentStore::Inner> in,
                                                 Hash hash, StoredDocument stored) {
  const auto type = doc_type(stored.doc);
  if (!type) co_return Result<void, StoreError>{};
  uint64_t time = doc_time(stored.doc).value_or(0);
  Bytes by = stored.luid;
  if (stored.prev_edit && *stored.prev_edit != hash) {
    auto edit = co_await in->persistence->get_log_entry(*stored.prev_edit);
    if (!edit) co_return fail(StoreError(std::move(edit).error()));
    if (*edit && (*edit)->time >= 0) {
      time = static_cast<uint64_t>((*edit)->time);
      auto env = decode_cbor(ByteView((*edit)->cbor.data(), (*edit)->cbor.size()));
      if (env && env->is_map())
        for (const auto &e : env->as_map())
          if (e.key.is_text() && e.key.as_text() == "uid" && e.value.is_bytes()) by = e.value.as_bytes();
    }
  }
  RenderBatch batch;
  batch.push_back(store_detail::type_row(store, *type, hash, stored.doc, time, by));
  co_return co_await store.notify_render_handler(std::move(batch));
}

rt::Task<Result<Hash, StoreError>> create_impl(DocumentStore store, std::shared_ptr<DocumentStore::Inner> in,
                                               Document doc, std::string type_name, Bytes luid) {
  if (!doc.item().is_map()) {
    fprintf(stderr, "Document invariant: inner is always Map\n");
    std::abort();
  }
  auto uid = doc_uid(doc);
  if (!uid) co_return fail(StoreError::missing_field("uid"));
  // The store's texts call a tag "tag"; "other" is the word of the page's argument errors.
  if (const CborItem *parent = get_field(doc, keys::PARENT); parent && !doc_parent(doc))
    co_return fail(StoreError::invalid_field(std::string("'parent' must be a 32-byte hash or not set; got ") +
                                             (parent->is_tag() ? "tag" : kind_name(parent->kind()))));
  set_field(doc, keys::TYPE, CborItem::text(type_name));
  // The log and the signing intent keep times as signed 64-bit values: one beyond that range
  // would read as a negative time there, so it is as invalid as a missing one; so is one that
  // peers would hold back as far ahead of their clocks.
  // A child made here comes after the changes of its parent's log that its maker saw, so that
  // it is judged there by that parent on every store.
  const int64_t now = store_detail::clock_now();
  if (auto t = store_detail::logged_time(doc); !t || *t - now > MAX_CHANGE_AHEAD_MS) {
    auto above = co_await store_detail::ancestors_latest(in->persistence, doc_parent(doc));
    if (!above) co_return fail(std::move(above).error());
    set_field(doc, keys::TIME, CborItem::integer(store_detail::stamp_after(*above)));
  }
  const uint64_t time = *doc_time(doc);

  // The schema check names what JSON cannot hold at all (tags, non-text keys); the strict
  // check then refuses what conversion would let through changed.
  if (auto s = store.check_schema(type_name, doc); !s) co_return fail(std::move(s).error());
  if (auto s = check_storable(doc); !s) co_return fail(std::move(s).error());

  auto genesis = signing_bytes(doc);
  if (!genesis) co_return fail(StoreError(std::move(genesis).error()));
  const Hash hash = sha256_digest(ByteView(genesis->data(), genesis->size()));
  // Its parent as the parent's log stands at the child's place, as stores taking it in judge it.
  if (in->enforce_write_rules && doc_parent(doc)) {
    auto violations = co_await validate_change(std::nullopt, doc, CborItem::map(), *uid,
                                               store_detail::parents_at_place(store, static_cast<int64_t>(time), hash));
    if (!violations.empty()) co_return fail(StoreError::validation(std::move(violations)));
  }
  if (auto s = store_detail::check_change_size(store, doc, genesis->size()); !s) co_return fail(std::move(s).error());

  // One create of a root at a time, and never over a document that exists: writing the
  // genesis again would throw away every edit made since.
  auto queue = store.root_queue(hash);
  auto held = co_await queue->lock();
  {
    auto existing = co_await in->persistence->get_document(hash);
    if (!existing) co_return fail(StoreError(std::move(existing).error()));
    // This may be the retry of a create whose rendering failed, or that ended between commit
    // and rendering: render what is stored now.
    if (*existing) {
      auto r = co_await render_stored(store, in, hash, std::move(**existing));
      if (!r) co_return fail(std::move(r).error());
      co_return hash;
    }
  }

  store_detail::LocalChange change{hash, std::move(*genesis), std::nullopt, type_name,
                                   CreateIntent{type_name, static_cast<int64_t>(time)}};
  auto entry = co_await store_detail::local_log_entry(in->signer, *uid, std::move(change));
  if (!entry) co_return fail(std::move(entry).error());
  if (entry->signed_) {
    CborArray signed_list;
    signed_list.push_back(signature_to_cbor(entry->signed_->front()));
    set_field(doc, keys::SIGNED, CborItem::array(std::move(signed_list)));
  }

  WriteBatch writes;
  // A parent whose deletion committed since the write rules read it takes no new child.
  if (auto parent = doc_parent(doc)) writes.expect_not_trashed(*parent);
  const LogEntry logged{hash, std::nullopt, hash, std::nullopt, entry->time, 0, entry->cbor, std::nullopt};
  writes.put_document(hash, StoredDocument{doc, luid, hash}).append_log(std::move(*entry));
  if (auto w = co_await in->persistence->write_batch(std::move(writes)); !w) {
    if (w.error().kind == PersistenceError::Kind::NotFound) co_return fail(store_detail::parent_gone(w.error().hash));
    co_return fail(StoreError(std::move(w).error()));
  }
  store_detail::start_timeline(*in->timelines, logged);

  auto temporal = store.temporal_changes(type_name, hash, nullptr, &doc, time, *uid);
  if (!temporal) co_return fail(std::move(temporal).error());
  RenderBatch batch;
  batch.push_back(store_detail::type_row(store, type_name, hash, doc, time, luid));
  for (auto &op : *temporal) batch.push_back(std::move(op));
  if (auto r = co_await store.notify_render_handler(std::move(batch)); !r) co_return fail(std::move(r).error());
  co_return hash;
}

}  // namespace

rt::Task<Result<Hash, StoreError>> DocumentStore::create_document(Document doc, std::string type_name,
                                                                  Bytes luid) const {
  return create_impl(*this, inner_, std::move(doc), std::move(type_name), std::move(luid));
}

}  // namespace vorn
