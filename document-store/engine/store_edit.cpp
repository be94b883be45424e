// The edit pipeline: argument checks, locating the document under its root's mutex, filter,
// update, schema and write rules, the signed envelope, one atomic write, then the rendering.
#include "document-store/engine/store.hpp"
#include "document-store/engine/store_inner.hpp"
#include "document-store/engine/validator.hpp"

namespace vorn {

namespace {

using store_detail::check_storable;
using store_detail::sign_with;

StoreError filter_invalid(std::string text) { return StoreError(FilterError{FilterError::Kind::Invalid, std::move(text)}); }
StoreError operator_invalid(std::string text) { return StoreError(OperatorError::invalid(std::move(text))); }

// Levels as the decoder counts them: every array, map and tag one, the outermost the first.
size_t levels_of(const CborItem &root) {
  size_t deepest = 0;
  std::vector<std::pair<const CborItem *, size_t>> todo{{&root, 1}};
  while (!todo.empty()) {
    auto [item, depth] = todo.back();
    todo.pop_back();
    switch (item->kind()) {
      case CborKind::Array:
        deepest = std::max(deepest, depth);
        for (const auto &x : item->as_array()) todo.push_back({&x, depth + 1});
        break;
      case CborKind::Map:
        deepest = std::max(deepest, depth);
        for (const auto &e : item->as_map()) {
          todo.push_back({&e.key, depth + 1});
          todo.push_back({&e.value, depth + 1});
        }
        break;
      case CborKind::Tag:
        deepest = std::max(deepest, depth);
        todo.push_back({item->as_tag().item.get(), depth + 1});
        break;
      default: break;
    }
  }
  return deepest;
}

// A path deeper than the decoder reads would build a document nobody can load again.
std::optional<std::string> overlong_path(const Update &u) {
  auto too_long = [](const std::string &path) {
    size_t segments = 1;
    for (char c : path) segments += c == '.';
    return segments > MAX_PATH_SEGMENTS;
  };
  auto scan = [&](const auto &map) -> std::optional<std::string> {
    for (const auto &[path, _] : map)
      if (too_long(path)) return path;
    return std::nullopt;
  };
  for (const auto &p : u.unset)
    if (too_long(p)) return p;
  if (auto p = scan(u.set)) return p;
  if (auto p = scan(u.inc)) return p;
  if (auto p = scan(u.push)) return p;
  if (auto p = scan(u.pull)) return p;
  if (auto p = scan(u.pull_all)) return p;
  if (auto p = scan(u.add_to_set)) return p;
  return std::nullopt;
}

std::string depth_text() {
  return "the edited document would nest deeper than " + std::to_string(MAX_DECODE_DEPTH) + " levels";
}

rt::Task<Result<EditOutcome, StoreError>> edit_impl(DocumentStore store, std::shared_ptr<DocumentStore::Inner> in,
                                                    Bytes uid, EditFilter filter, Update update) {
  // ---- argument checks: nothing is read before they pass
  const FilterPredicate::Eq *selector = nullptr;
  for (const auto &p : filter) {
    if (const auto *eq = std::get_if<FilterPredicate::Eq>(&p.v); eq && eq->field == "hash") {
      selector = eq;
      break;
    }
  }
  if (!selector) co_return fail(filter_invalid("edit filter must contain a 'hash' predicate"));
  std::optional<Hash> given;
  if (selector->value.is_bytes()) given = Hash::from_bytes(selector->value.as_bytes());
  if (!given) co_return fail(filter_invalid("edit filter 'hash' must be 32 bytes, got " + debug_string(selector->value)));
  if (update.restore && update.delete_) co_return fail(operator_invalid("$restore and $delete are mutually exclusive"));
  if (update.restore) co_return fail(operator_invalid("$restore is not supported by this store"));
  if (auto p = overlong_path(update))
    co_return fail(operator_invalid("path has more than " + std::to_string(MAX_PATH_SEGMENTS) +
                                    " segments: " + debug_quoted(p->substr(0, 64)) + "..."));

  Persistence &db = *in->persistence;

  // ---- locate the document, holding its root's mutex from here to the rendering
  Hash root = *given;
  auto queue = store.root_queue(root);
  auto held = co_await queue->lock();
  auto row = co_await db.get_document(root);
  if (!row) co_return fail(StoreError(std::move(row).error()));
  if (!*row) {
    held.release();
    auto entry = co_await db.get_log_entry(*given);
    if (!entry) co_return fail(StoreError(std::move(entry).error()));
    if (!*entry) co_return fail(StoreError::not_found());
    root = (*entry)->root;
    queue = store.root_queue(root);
    held = co_await queue->lock();
    row = co_await db.get_document(root);
    if (!row) co_return fail(StoreError(std::move(row).error()));
    if (!*row) co_return fail(StoreError::not_found());
  }
  const StoredDocument &stored = **row;
  const Document &old_doc = stored.doc;

  // ---- match and apply
  auto matches = filter_matches(old_doc.item(), filter);
  if (!matches) co_return fail(StoreError(std::move(matches).error()));
  auto resolved = resolve_update_positions(update, *matches);
  if (!resolved) co_return fail(StoreError(std::move(resolved).error()));
  const Update &applied = *resolved ? **resolved : update;

  const Hash prev = stored.prev_edit.value_or(root);
  const uint64_t time = now_millis();

  auto next = apply_update(old_doc.item(), applied);
  if (!next) co_return fail(StoreError(std::move(next).error()));
  std::optional<Document> new_doc;
  if (*next) {
    if (levels_of(**next) > MAX_DECODE_DEPTH) co_return fail(operator_invalid(depth_text()));
    auto d = Document::from_item(std::move(**next));
    if (!d) co_return fail(StoreError(std::move(d).error()));
    new_doc = std::move(*d);
    if (auto t = doc_type(*new_doc))
      if (auto s = store.check_schema(*t, *new_doc); !s) co_return fail(std::move(s).error());
    // What is signed must be what is stored: refuse a state whose JSON form would differ.
    if (auto s = check_storable(*new_doc); !s) co_return fail(std::move(s).error());
  }

  if (in->enforce_write_rules) {
    std::optional<Document> new_state;
    if (new_doc) new_state = with_hash(*new_doc, root);
    auto violations = co_await validate_change(with_hash(old_doc, root), std::move(new_state),
                                               CborItem::map(doc_write_rules(old_doc)), uid,
                                               store.validation_context());
    if (!violations.empty()) co_return fail(StoreError::validation(std::move(violations)));
  }

  // ---- the envelope
  const auto old_type = doc_type(old_doc);
  CborMap env;
  env.push_back({CborItem::text("root"), root.to_cbor()});
  env.push_back({CborItem::text("prev"), prev.to_cbor()});
  env.push_back({CborItem::text("uid"), CborItem::bytes(uid)});
  env.push_back({CborItem::text("time"), CborItem::integer(time)});
  if (old_type) env.push_back({CborItem::text("_type"), CborItem::text(*old_type)});
  env.push_back({CborItem::text("update"), update_to_cbor(applied)});
  const CborItem *old_share = get_field(old_doc, keys::SHARE);
  if (new_doc) {
    for (auto key : {keys::SHARE, keys::WRITE}) {
      const CborItem *now = get_field(*new_doc, key);
      const CborItem *before = get_field(old_doc, key);
      if (now && (!before || !(*before == *now))) env.push_back({CborItem::text(std::string(key)), *now});
    }
  } else if (old_share) {
    env.push_back({CborItem::text(std::string(keys::SHARE)), *old_share});
  }
  const CborItem envelope = CborItem::map(std::move(env));
  if (levels_of(envelope) > MAX_DECODE_DEPTH) co_return fail(operator_invalid(depth_text()));
  auto env_bytes = to_canonical_cbor(envelope);
  if (!env_bytes) co_return fail(StoreError(std::move(env_bytes).error()));
  const Hash edit_hash = sha256_digest(ByteView(env_bytes->data(), env_bytes->size()));

  std::optional<std::vector<Signature>> sigs;
  if (in->signer) {
    const EditIntent intent{root, static_cast<int64_t>(time)};
    auto sig = co_await sign_with(in->signer, uid, edit_hash, intent);
    if (!sig) co_return fail(std::move(sig).error());
    sigs.emplace(std::vector<Signature>{std::move(*sig)});
  }

  LogEntry entry;
  entry.hash = edit_hash;
  entry.prev = prev;
  entry.root = root;
  entry.doc_type = old_type;
  entry.time = static_cast<int64_t>(time);
  entry.received_at = entry.time;
  entry.cbor = std::move(*env_bytes);
  entry.signed_ = std::move(sigs);

  WriteBatch writes;
  writes.append_log(std::move(entry));
  RenderBatch batch;

  if (!new_doc) {
    std::vector<Hash> trashed;
    auto moved = co_await store_detail::commit_trash(store, in->persistence, root, edit_hash, uid,
                                                     static_cast<int64_t>(time), std::move(writes), batch, trashed);
    if (!moved) co_return fail(std::move(moved).error());
    // An ancestor's deletion took the document since it was read.
    if (!*moved) co_return fail(StoreError::not_found());
    if (auto r = co_await store.notify_render_handler(std::move(batch)); !r) co_return fail(std::move(r).error());
    co_return EditOutcome{edit_hash, true};
  }

  // The row is written only over the state the edit was made from: an ancestor's deletion
  // may have taken it to the trash meanwhile, as it does not wait for this root's lock.
  writes.expect_document(root, stored.prev_edit);
  const auto new_parent = doc_parent(*new_doc);
  if (new_parent && new_parent != doc_parent(old_doc)) writes.expect_not_trashed(*new_parent);
  writes.put_document(root, StoredDocument{*new_doc, stored.luid, edit_hash});
  if (auto w = co_await db.write_batch(std::move(writes)); !w) {
    if (w.error().kind != PersistenceError::Kind::NotFound) co_return fail(StoreError(std::move(w).error()));
    if (w.error().hash != root) co_return fail(store_detail::parent_gone(w.error().hash));
    auto now = co_await db.get_document(root);
    if (!now) co_return fail(StoreError(std::move(now).error()));
    if (!*now) co_return fail(StoreError::not_found());
    co_return fail(StoreError(FilterError{FilterError::Kind::Mismatch, "the document changed while it was edited"}));
  }

  const auto new_type = doc_type(*new_doc);
  if (old_type && old_type != new_type) {
    // A document that leaves its type leaves that type's tables: its row, and every temporal
    // item it held there.
    batch.push_back(render_op::Delete{*old_type, root});
    auto gone = store.temporal_removals(*old_type, root, &old_doc, time, uid);
    if (!gone) co_return fail(std::move(gone).error());
    for (auto &op : *gone) batch.push_back(std::move(op));
  }
  if (new_type) {
    // Items are diffed within one type; a type the document just joined gets all of them.
    auto t = store.temporal_changes(*new_type, root, old_type == new_type ? &old_doc : nullptr, &*new_doc, time, uid);
    if (!t) co_return fail(std::move(t).error());
    const auto def = store.type_definition(*new_type);
    batch.push_back(render_op::Upsert{
        *new_type, root,
        render_flat(*new_doc, store_detail::created_key(def), store_detail::updated_key(def), time, uid)});
    for (auto &op : *t) batch.push_back(std::move(op));
  }
  if (auto r = co_await store.notify_render_handler(std::move(batch)); !r) co_return fail(std::move(r).error());
  co_return EditOutcome{edit_hash, false};
}

}  // namespace

rt::Task<Result<EditOutcome, StoreError>> DocumentStore::edit_document(Bytes uid, EditFilter filter,
                                                                       Update update) const {
  return edit_impl(*this, inner_, std::move(uid), std::move(filter), std::move(update));
}

}  // namespace vorn
