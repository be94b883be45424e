// The edit pipeline: checks, the document under its root's mutex, filter, update, schema, stamp
// and envelope, write rules at its place, signature, one atomic write, then the rendering.
#include "document-store/engine/store.hpp"
#include "document-store/engine/store_inner.hpp"
#include "document-store/engine/validator.hpp"

namespace vorn {

namespace {

using store_detail::check_storable;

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

Result<void, StoreError> check_paths(const Update &update) {
  if (auto p = overlong_path(update))
    return fail(operator_invalid("path has more than " + std::to_string(MAX_PATH_SEGMENTS) +
                                 " segments: " + debug_quoted(p->substr(0, 64)) + "..."));
  return {};
}

// ---- the steps of an edit, in the order edit_impl takes them

// The hash the filter selects the document by; every refusal here comes before any read.
Result<Hash, StoreError> selected_hash(const EditFilter &filter, const Update &update) {
  const FilterPredicate::Eq *selector = nullptr;
  for (const auto &p : filter) {
    if (const auto *eq = std::get_if<FilterPredicate::Eq>(&p.v); eq && eq->field == "hash") {
      selector = eq;
      break;
    }
  }
  if (!selector) return fail(filter_invalid("edit filter must contain a 'hash' predicate"));
  std::optional<Hash> given;
  if (selector->value.is_bytes()) given = Hash::from_bytes(selector->value.as_bytes());
  if (!given) return fail(filter_invalid("edit filter 'hash' must be 32 bytes, got " + debug_string(selector->value)));
  if (update.restore && update.delete_) return fail(operator_invalid("$restore and $delete are mutually exclusive"));
  // A restore ignores every other operator.
  if (update.restore) return *given;
  if (auto paths = check_paths(update); !paths) return fail(std::move(paths).error());
  return *given;
}

// The stored document an edit changes, held under its root's mutex until the edit ends.
struct Target {
  Hash root;
  StoredDocument stored;
  std::shared_ptr<rt::AsyncMutex> queue;  // declared before `held`, which must go first
  rt::AsyncMutex::Guard held;
};

// The row keyed by `given`, else (when `through_log`) the row of the root of the logged edit
// `given`.
rt::Task<Result<Target, StoreError>> lock_target(DocumentStore store, std::shared_ptr<Persistence> db, Hash given,
                                                 bool through_log) {
  Target t{given, {}, store.root_queue(given), {}};
  t.held = co_await t.queue->lock();
  auto row = co_await db->get_document(t.root);
  if (!row) co_return fail(StoreError(std::move(row).error()));
  if (!*row && !through_log) co_return fail(StoreError::not_found());
  if (!*row) {
    t.held.release();
    auto entry = co_await db->get_log_entry(given);
    if (!entry) co_return fail(StoreError(std::move(entry).error()));
    if (!*entry) co_return fail(StoreError::not_found());
    t.root = (*entry)->root;
    t.queue = store.root_queue(t.root);
    t.held = co_await t.queue->lock();
    row = co_await db->get_document(t.root);
    if (!row) co_return fail(StoreError(std::move(row).error()));
    if (!*row) co_return fail(StoreError::not_found());
  }
  t.stored = std::move(**row);
  co_return t;
}

// The update as applied and the state it makes: none for a deletion.
struct Applied {
  Update update;  // positional segments resolved
  std::optional<Document> doc;
};

// Filter, positions, operators, then the checks of the new state: depth, schema, and that
// its stored form reads back unchanged.
Result<Applied, StoreError> apply_edit(const DocumentStore &store, const Document &old_doc, const EditFilter &filter,
                                       const Update &update) {
  auto matches = filter_matches(old_doc.item(), filter);
  if (!matches) return fail(StoreError(std::move(matches).error()));
  auto resolved = resolve_update_positions(update, *matches);
  if (!resolved) return fail(StoreError(std::move(resolved).error()));
  Applied out{*resolved ? std::move(**resolved) : update, std::nullopt};
  auto next = apply_update(old_doc.item(), out.update);
  if (!next) return fail(StoreError(std::move(next).error()));
  if (!*next) return out;
  if (levels_of(**next) > MAX_DECODE_DEPTH) return fail(StoreError(nests_too_deep()));
  auto d = Document::from_item(std::move(**next));
  if (!d) return fail(StoreError(std::move(d).error()));
  if (auto t = doc_type(*d))
    if (auto s = store.check_schema(*t, *d); !s) return fail(std::move(s).error());
  // What is signed must be what is stored: refuse a state whose JSON form would differ.
  if (auto s = check_storable(*d); !s) return fail(std::move(s).error());
  out.doc = std::move(*d);
  return out;
}

// The document's own write rules (its "write" entry) over the states before and after, a
// child's parent as its log stands at the edit's place (`time`, `hash`), as every store taking
// the edit in judges it.
// REQUIRES: both states hold "hash" as the root, the new one absent for a deletion.
rt::Task<Result<void, StoreError>> judge_write_rules(DocumentStore store, Bytes uid, Document old_state,
                                                     std::optional<Document> new_state, int64_t time, Hash hash) {
  CborItem rules = CborItem::map(doc_write_rules(old_state));
  auto violations = co_await validate_change(std::move(old_state), std::move(new_state), std::move(rules),
                                             std::move(uid), store_detail::parents_at_place(store, time, hash));
  if (!violations.empty()) co_return fail(StoreError::validation(std::move(violations)));
  co_return Result<void, StoreError>{};
}

// The envelope of the edit, as canonical bytes and their hash.
struct Envelope {
  Hash hash;
  Bytes bytes;
};

Result<Envelope, StoreError> build_envelope(const Hash &root, const Hash &prev, const Bytes &uid, uint64_t time,
                                            const Document &old_doc, const Applied &applied) {
  CborMap env;
  env.push_back({CborItem::text("root"), root.to_cbor()});
  env.push_back({CborItem::text("prev"), prev.to_cbor()});
  env.push_back({CborItem::text("uid"), CborItem::bytes(uid)});
  env.push_back({CborItem::text("time"), CborItem::integer(time)});
  if (auto old_type = doc_type(old_doc)) env.push_back({CborItem::text("_type"), CborItem::text(*old_type)});
  env.push_back({CborItem::text("update"), update_to_cbor(applied.update)});
  if (applied.doc) {
    for (auto key : {keys::SHARE, keys::WRITE}) {
      const CborItem *now = get_field(*applied.doc, key);
      const CborItem *before = get_field(old_doc, key);
      if (now && (!before || !(*before == *now))) env.push_back({CborItem::text(std::string(key)), *now});
    }
  } else if (const CborItem *old_share = get_field(old_doc, keys::SHARE)) {
    env.push_back({CborItem::text(std::string(keys::SHARE)), *old_share});
  }
  const CborItem envelope = CborItem::map(std::move(env));
  if (levels_of(envelope) > MAX_DECODE_DEPTH) return fail(StoreError(nests_too_deep()));
  auto bytes = to_canonical_cbor(envelope);
  if (!bytes) return fail(StoreError(std::move(bytes).error()));
  const Hash hash = sha256_digest(ByteView(bytes->data(), bytes->size()));
  return Envelope{hash, std::move(*bytes)};
}

// The tombstone with the move of the document's subtree to the trash, in one batch.
// REQUIRES: the root is held; `entry` is the tombstone's log entry.
rt::Task<Result<RenderBatch, StoreError>> commit_deletion(DocumentStore store, std::shared_ptr<Persistence> db,
                                                          Hash root, LogEntry entry, Bytes uid) {
  const Hash group = entry.hash;
  const int64_t deleted_at = entry.time;
  WriteBatch writes;
  writes.append_log(std::move(entry));
  auto moved = co_await store_detail::commit_trash(store, std::move(db), root, group, std::move(uid), deleted_at,
                                                   std::move(writes), group);
  if (!moved) co_return fail(std::move(moved).error());
  // An ancestor's deletion took the document since it was read.
  if (!*moved) co_return fail(StoreError::not_found());
  co_return std::move((*moved)->render);
}

// The edit's log entry with the state it makes, in one batch, written only over the state the
// edit was made from (its prev_edit) and never under a parent in the trash.
// REQUIRES: the root is held.
rt::Task<Result<void, StoreError>> commit_state(std::shared_ptr<Persistence> db, Hash root,
                                                std::optional<Hash> read_prev_edit, std::optional<Hash> read_parent,
                                                LogEntry entry, StoredDocument next) {
  WriteBatch writes;
  writes.append_log(std::move(entry));
  // An ancestor's deletion may have taken the document to the trash meanwhile, as it does not
  // wait for this root's lock.
  writes.expect_document(root, read_prev_edit);
  const auto new_parent = doc_parent(next.doc);
  if (new_parent && new_parent != read_parent) writes.expect_not_trashed(*new_parent);
  writes.put_document(root, std::move(next));
  auto w = co_await db->write_batch(std::move(writes));
  if (w) co_return Result<void, StoreError>{};
  if (w.error().kind != PersistenceError::Kind::NotFound) co_return fail(StoreError(std::move(w).error()));
  if (w.error().hash != root) co_return fail(store_detail::parent_gone(w.error().hash));
  auto now = co_await db->get_document(root);
  if (!now) co_return fail(StoreError(std::move(now).error()));
  if (!*now) co_return fail(StoreError::not_found());
  co_return fail(StoreError(FilterError{FilterError::Kind::Mismatch, "the document changed while it was edited"}));
}

// The rendering of a stored edit: out of the old type's tables when the type changed, then
// the row and the temporal items of the new type.
Result<RenderBatch, StoreError> render_edit(const DocumentStore &store, const Hash &root, const Document &old_doc,
                                            const Document &new_doc, uint64_t time, const Bytes &uid) {
  RenderBatch batch;
  const auto old_type = doc_type(old_doc);
  const auto new_type = doc_type(new_doc);
  if (old_type && old_type != new_type) {
    // A document that leaves its type leaves that type's tables: its row, and every temporal
    // item it held there.
    batch.push_back(render_op::Delete{*old_type, root});
    auto gone = store.temporal_removals(*old_type, root, &old_doc, time, uid);
    if (!gone) return fail(std::move(gone).error());
    for (auto &op : *gone) batch.push_back(std::move(op));
  }
  if (new_type) {
    // Items are diffed within one type; a type the document just joined gets all of them.
    auto t = store.temporal_changes(*new_type, root, old_type == new_type ? &old_doc : nullptr, &new_doc, time, uid);
    if (!t) return fail(std::move(t).error());
    batch.push_back(store_detail::type_row(store, *new_type, root, new_doc, time, uid));
    for (auto &op : *t) batch.push_back(std::move(op));
  }
  return batch;
}

// ---- the drivers

// REQUIRES: `target` is held; the update's paths are checked.
rt::Task<Result<EditOutcome, StoreError>> edit_held(DocumentStore store, std::shared_ptr<DocumentStore::Inner> in,
                                                    Bytes uid, EditFilter filter, Update update, Target target) {
  const Hash root = target.root;
  const Document &old_doc = target.stored.doc;

  auto applied = apply_edit(store, old_doc, filter, update);
  if (!applied) co_return fail(std::move(applied).error());

  // A child's edit comes after the changes of its parent's log that its maker saw, so that it
  // is judged there by that parent on every store.
  const Hash prev = target.stored.prev_edit.value_or(root);
  auto stamped = co_await store_detail::stamp(in->persistence, prev, doc_parent(old_doc));
  if (!stamped) co_return fail(std::move(stamped).error());
  const uint64_t time = *stamped;
  auto envelope = build_envelope(root, prev, uid, time, old_doc, *applied);
  if (!envelope) co_return fail(std::move(envelope).error());
  if (in->enforce_write_rules) {
    std::optional<Document> new_state;
    if (applied->doc) new_state = with_hash(*applied->doc, root);
    auto judged = co_await judge_write_rules(store, uid, with_hash(old_doc, root), std::move(new_state),
                                             static_cast<int64_t>(time), envelope->hash);
    if (!judged) co_return fail(std::move(judged).error());
  }
  if (auto s = co_await store_detail::check_edit_size(store, root, old_doc,
                                                      applied->doc ? &*applied->doc : nullptr, envelope->bytes.size());
      !s)
    co_return fail(std::move(s).error());
  store_detail::LocalChange change{envelope->hash, std::move(envelope->bytes), prev, doc_type(old_doc),
                                   EditIntent{root, static_cast<int64_t>(time)}};
  auto entry = co_await store_detail::local_log_entry(in->signer, uid, std::move(change));
  if (!entry) co_return fail(std::move(entry).error());
  const Hash edit_hash = entry->hash;

  // Stamped after what the log takes, it may still come before changes the log holds inert
  // (one stamped ahead by a writer refused then): it is placed as any change is, and those are
  // judged again after it, so the row is what the log replays to.
  auto last = co_await store_detail::goes_last(in->persistence, *entry);
  if (!last) co_return fail(std::move(last).error());
  if (!*last) {
    auto settled = co_await store_detail::settle_live(store, in, std::move(*entry), std::move(target.stored), uid,
                                                      uid, true);
    if (!settled) co_return fail(std::move(settled).error());
    if (settled->refused()) co_return fail(StoreError::invalid_field(settled->reason));
    co_return EditOutcome{edit_hash, !applied->doc};
  }

  // What the kept replay reads of it, once committed.
  const LogEntry logged{entry->hash, entry->prev, root, std::nullopt, entry->time, 0, entry->cbor, std::nullopt};
  RenderBatch batch;
  if (!applied->doc) {
    auto moved = co_await commit_deletion(store, in->persistence, root, std::move(*entry), uid);
    if (!moved) co_return fail(std::move(moved).error());
    batch = std::move(*moved);
  } else {
    StoredDocument next{*applied->doc, target.stored.luid, edit_hash};
    auto stored = co_await commit_state(in->persistence, root, target.stored.prev_edit, doc_parent(old_doc),
                                        std::move(*entry), std::move(next));
    if (!stored) co_return fail(std::move(stored).error());
    auto rendered = render_edit(store, root, old_doc, *applied->doc, time, uid);
    if (!rendered) co_return fail(std::move(rendered).error());
    batch = std::move(*rendered);
  }
  store_detail::follow_last(*in->timelines, logged, false, applied->doc, uid);
  if (auto r = co_await store.notify_render_handler(std::move(batch)); !r) co_return fail(std::move(r).error());
  co_return EditOutcome{edit_hash, !applied->doc};
}

rt::Task<Result<EditOutcome, StoreError>> edit_impl(DocumentStore store, std::shared_ptr<DocumentStore::Inner> in,
                                                    Bytes uid, EditFilter filter, Update update) {
  auto given = selected_hash(filter, update);
  if (!given) co_return fail(std::move(given).error());
  Result<EditOutcome, StoreError> out = fail(StoreError::not_found());
  if (update.restore) {
    out = co_await store_detail::restore_edit(store, in, std::move(uid), *given);
  } else {
    auto target = co_await lock_target(store, in->persistence, *given, true);
    if (!target) co_return fail(std::move(target).error());
    out = co_await edit_held(store, in, std::move(uid), std::move(filter), std::move(update), std::move(*target));
  }
  // The root is let go: its children follow the change as they follow one taken in.
  if (out) co_await store_detail::follow_change(std::move(store), std::move(in), out->hash);
  co_return out;
}

rt::Task<Result<std::optional<EditOutcome>, StoreError>> edit_built_impl(DocumentStore store,
                                                                         std::shared_ptr<DocumentStore::Inner> in,
                                                                         Bytes uid, Hash root,
                                                                         store_detail::UpdateBuilder build) {
  auto target = co_await lock_target(store, in->persistence, root, false);
  if (!target) co_return fail(std::move(target).error());
  auto update = build(target->stored.doc);
  if (!update) co_return fail(std::move(update).error());
  if (!*update) co_return std::optional<EditOutcome>();
  if (auto paths = check_paths(**update); !paths) co_return fail(std::move(paths).error());
  EditFilter filter;
  filter.push_back(FilterPredicate::eq("hash", root.to_cbor()));
  auto out = co_await edit_held(store, in, std::move(uid), std::move(filter), std::move(**update), std::move(*target));
  if (!out) co_return fail(std::move(out).error());
  co_await store_detail::follow_change(std::move(store), std::move(in), out->hash);
  co_return std::optional<EditOutcome>(*out);
}

}  // namespace

namespace store_detail {

rt::Task<Result<std::optional<EditOutcome>, StoreError>> edit_built(DocumentStore store,
                                                                    std::shared_ptr<DocumentStore::Inner> in, Bytes uid,
                                                                    Hash root, UpdateBuilder build) {
  return edit_built_impl(std::move(store), std::move(in), std::move(uid), root, std::move(build));
}

}  // namespace store_detail

rt::Task<Result<EditOutcome, StoreError>> DocumentStore::edit_document(Bytes uid, EditFilter filter,
                                                                       Update update) const {
  return edit_impl(*this, inner_, std::move(uid), std::move(filter), std::move(update));
}

}  // namespace vorn
