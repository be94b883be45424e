// Taking in edits, deletions and restores made elsewhere: judged against the stored document,
// then logged in one batch with the state they lead to, directly or by replaying the log; one
// continuing a change not held yet waits apart for it, or until the store places what waits.
#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <queue>
#include <string_view>
#include <tuple>
#include <utility>
#include <unordered_map>
#include <unordered_set>

#include "document-store/engine/fetcher.hpp"
#include "document-store/engine/store.hpp"
#include "document-store/engine/store_inner.hpp"
#include "document-store/engine/validator.hpp"

namespace vorn {

namespace {

using Outcome = Result<InjectOutcome, StoreError>;

Result<Update, StoreError> envelope_update(const Document &envelope) {
  const CborItem *operators = get_field(envelope, "update");
  if (!operators) return fail(StoreError(OperatorError::invalid("edit envelope missing `update`")));
  auto update = parse_update(*operators);
  if (!update) return fail(StoreError(std::move(update).error()));
  return std::move(*update);
}

}  // namespace

namespace store_detail {

std::optional<int64_t> logged_time(const Document &change) {
  auto t = doc_time(change);
  if (!t || *t > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(*t);
}

int64_t clock_now() { return static_cast<int64_t>(std::min<uint64_t>(now_millis(), INT64_MAX)); }

std::optional<InjectOutcome> time_refusal(const Document &change, int64_t now) {
  const auto time = logged_time(change);
  if (!time) return InjectOutcome::rejected("change time is not within 0 to 2^63 - 1 ms");
  if (*time - now > MAX_CHANGE_AHEAD_MS)
    return InjectOutcome::waiting("change time " + std::to_string(*time) + " is more than " +
                                  std::to_string(MAX_CHANGE_AHEAD_MS) + " ms ahead of this store's clock");
  return std::nullopt;
}

std::string error_count(const char *what, size_t n) {
  return std::string(what) + ": " + std::to_string(n) + " error(s)";
}

Bytes envelope_uid(const Document &envelope) { return doc_uid(envelope).value_or(Bytes{}); }

Result<ReplayStep, StoreError> replay_entry(const Document &current, const LogEntry &entry) {
  auto envelope = document_from_cbor(ByteView(entry.cbor.data(), entry.cbor.size()));
  if (!envelope) return fail(StoreError(std::move(envelope).error()));
  auto update = envelope_update(*envelope);
  if (!update) return fail(std::move(update).error());
  auto next = apply_update(current.item(), *update);
  if (!next) return fail(StoreError(std::move(next).error()));
  ReplayStep step{std::nullopt, update->restore, envelope_uid(*envelope)};
  if (*next) {
    auto doc = Document::from_item(std::move(**next));
    if (!doc) return fail(StoreError(std::move(doc).error()));
    step.state = std::move(*doc);
  }
  return step;
}

// The log's entries in the order a replay applies them: the genesis first, then each entry
// once the one its "prev" names is applied (at once when that one is not logged), the ready
// ones by time, then hash. The order depends on the entries alone, so every store holding them
// replays alike, and a chain keeps its order whatever its authors' clocks say. Empty when the
// genesis is not logged.
template <class E>
std::vector<const E *> order_of(const std::vector<E> &entries, const Hash &root) {
  std::unordered_map<Hash, const E *> logged;
  for (const auto &e : entries) logged.emplace(e.hash, &e);
  auto genesis = logged.find(root);
  if (genesis == logged.end()) return {};

  auto later = [](const E *a, const E *b) { return std::tie(a->time, a->hash) > std::tie(b->time, b->hash); };
  std::priority_queue<const E *, std::vector<const E *>, decltype(later)> ready(later);
  std::unordered_map<Hash, std::vector<const E *>> waiting;  // by the entry their "prev" names
  for (const auto &e : entries) {
    if (&e == genesis->second) continue;
    if (e.prev && logged.count(*e.prev))
      waiting[*e.prev].push_back(&e);
    else
      ready.push(&e);
  }
  std::vector<const E *> order{genesis->second};
  auto applied = [&](const Hash &h) {
    auto it = waiting.find(h);
    if (it == waiting.end()) return;
    for (const E *e : it->second) ready.push(e);
    waiting.erase(it);
  };
  applied(root);
  while (!ready.empty()) {
    const E *e = ready.top();
    ready.pop();
    order.push_back(e);
    applied(e->hash);
  }
  return order;
}

std::vector<const LogEntry *> replay_order(const std::vector<LogEntry> &entries, const Hash &root) {
  return order_of(entries, root);
}

}  // namespace store_detail

namespace {

using store_detail::error_count;

// Why a change is refused where it stands. One refused `for_good` is refused by what it holds
// alone (a value no store can keep, a state nested past what a decoder reads back), wherever
// it stands; any other by the state before it, which changes ordered ahead of it may alter.
struct Refusal {
  std::string why;
  bool for_good = false;
};

// An update that does not apply at a change's place: for good when what it sets nests too deep.
Refusal update_refusal(const OperatorError &e) { return Refusal{e.detail, e == nests_too_deep()}; }

// Whether the logged change is a deletion.
bool deletes(const Bytes &cbor) {
  auto envelope = document_from_cbor(ByteView(cbor.data(), cbor.size()));
  if (!envelope) return false;
  auto update = envelope_update(*envelope);
  return update && update->delete_;
}

// Whether `after`, made from `before`, a state known to be stored faithfully, is too: then only
// its entries that differ from `before`'s need converting, so a replayed change costs what it
// changed, not the whole state. False when this cannot tell; the whole state is checked then.
bool storable_beside(const Document &before, const Document &after) {
  const CborMap &now = after.entries();
  // A lone entry may be the {"__buf": text} map that reads back as bytes.
  if (now.size() < 2) return false;
  std::unordered_map<std::string_view, const CborItem *> was;
  for (const CborEntry &e : before.entries()) {
    if (!e.key.is_text()) return false;
    was.emplace(e.key.as_text(), &e.value);
  }
  std::unordered_set<std::string_view> keys;
  CborMap changed;
  for (const CborEntry &e : now) {
    if (!e.key.is_text() || !keys.insert(e.key.as_text()).second) return false;
    auto it = was.find(e.key.as_text());
    if (it == was.end() || !(*it->second == e.value)) changed.push_back(e);
  }
  if (changed.empty()) return true;
  if (changed.size() < 2) changed.push_back(CborEntry{CborItem::text(""), CborItem::null()});
  // Converted at the depth they stand at in the document.
  return cbor_to_json_strict(CborItem::map(std::move(changed))).ok();
}

// The reason no store may keep `state` as a document of `type`: its schema refuses it, or, for
// good, its stored form would read back as something else. None when it may. `storable_before`,
// when given, is a state known to be stored faithfully that `state` was made from.
Result<std::optional<Refusal>, StoreError> state_refusal(const DocumentStore &store, const std::string &type,
                                                         const Document &state,
                                                         const Document *storable_before = nullptr) {
  using Reason = std::optional<Refusal>;
  if (auto s = store.check_schema(type, state); !s) {
    if (s.error().kind() != StoreError::Kind::SchemaValidation) return fail(std::move(s).error());
    return Reason(Refusal{error_count("inbound edit schema validation failed", s.error().schema_errors().size())});
  }
  if (storable_before && storable_beside(*storable_before, state)) return Reason();
  if (auto s = store_detail::check_storable(state); !s) return Reason(Refusal{s.error().text(), true});
  return Reason();
}

// Where a change leaves the document: live in `state`, made by `made_by` at `time` (the row's
// prev_edit and its rendered time), or, with no state, deleted by the tombstone `made_by` of
// `uid` at `time`.
struct Placement {
  std::optional<Document> state;
  Hash made_by;
  int64_t time = 0;
  Bytes uid;
  std::optional<Document> kept;  // deleted: the state a restore brings back
  Hash last{};                   // the last change taken, whatever it did: where a trashed copy stands
};

// Why a change by `uid` that takes `before` (live, or as the trash keeps it) to `after` (none:
// a deletion) is refused there: the stored type's schema, a state no store could keep, or the
// write rules `before` holds (a child's, its parent's at the change's place); a restore is
// judged as the deletion it undoes. None when it may. `before_storable`: `before` is known to be
// stored faithfully.
rt::Task<Result<std::optional<Refusal>, StoreError>> refusal_of(DocumentStore store, bool enforce,
                                                                const Document &before,
                                                                const std::optional<Document> &after, bool restores,
                                                                Hash root, Bytes uid, const LogEntry &change,
                                                                bool before_storable = false) {
  using Reason = std::optional<Refusal>;
  if (after && !restores) {
    auto refusal = state_refusal(store, doc_type(before).value_or(""), *after, before_storable ? &before : nullptr);
    if (!refusal) co_return fail(std::move(refusal).error());
    if (*refusal) co_return std::move(*refusal);
  }
  if (!enforce) co_return Reason();
  std::optional<Document> new_state;
  if (after && !restores) new_state = with_hash(*after, root);
  auto violations = co_await validate_change(with_hash(before, root), std::move(new_state),
                                             CborItem::map(doc_write_rules(before)), uid,
                                             store_detail::parents_at_place(store, change.time, change.hash));
  if (violations.empty()) co_return Reason();
  co_return Reason(
      Refusal{error_count(restores ? "restore validation failed" : "edit validation failed", violations.size())});
}

// What a state holds in memory, its items and the heap behind them: near enough to bound by.
size_t held_bytes(const CborItem &item) {
  size_t n = 0;
  std::vector<const CborItem *> todo{&item};
  while (!todo.empty()) {
    const CborItem *at = todo.back();
    todo.pop_back();
    n += sizeof(CborItem);
    switch (at->kind()) {
      case CborKind::Bytes: n += at->as_bytes().capacity(); break;
      case CborKind::Text: n += at->as_text().capacity(); break;
      case CborKind::Tag:
        if (at->as_tag().item) todo.push_back(at->as_tag().item.get());
        break;
      case CborKind::Array:
        n += (at->as_array().capacity() - at->as_array().size()) * sizeof(CborItem);
        for (const CborItem &x : at->as_array()) todo.push_back(&x);
        break;
      case CborKind::Map:
        n += (at->as_map().capacity() - at->as_map().size()) * sizeof(CborEntry);
        for (const CborEntry &e : at->as_map()) {
          n += sizeof(CborEntry) - 2 * sizeof(CborItem);
          todo.push_back(&e.key);
          todo.push_back(&e.value);
        }
        break;
      default: break;
    }
  }
  return n;
}

// A state a replay reached, shared by every point that stands on it: a change refused at its
// place leaves the state as it was, and costs no copy of it.
struct ReplayState {
  explicit ReplayState(Document d, bool judged = false) : doc(std::move(d)), storable(judged) {}
  Document doc;
  bool storable;  // a change's judgement found it stored faithfully
  // Measured once, when a kept replay first counts it; a copy placing a change apart from the
  // root's mutex may measure it beside the one kept.
  size_t bytes() const {
    size_t n = bytes_.load(std::memory_order_relaxed);
    if (n == 0) bytes_.store(n = held_bytes(doc.item()) + sizeof(ReplayState), std::memory_order_relaxed);
    return n;
  }

 private:
  mutable std::atomic<size_t> bytes_{0};
};

// Where a replay stands between two places of the order: the state the next change applies
// to (through a deletion, the state a restore brings back), the last change taken, and the
// deletion the document is in, if it is.
struct ReplayPoint {
  std::shared_ptr<const ReplayState> state;
  bool deleted = false;
  Hash last{};
  int64_t last_time = 0;
  Hash tombstone{};
  int64_t tombstone_time = 0;
  Bytes deleted_by;

  const Document &current() const { return state->doc; }
  Placement placement() const {
    if (deleted) return Placement{std::nullopt, tombstone, tombstone_time, deleted_by, current(), last};
    return Placement{current(), last, last_time, {}, std::nullopt, last};
  }
};

// The point before every change but the genesis: the genesis taken.
Result<ReplayPoint, StoreError> genesis_point(const LogEntry &genesis) {
  auto state = document_from_cbor(ByteView(genesis.cbor.data(), genesis.cbor.size()));
  if (!state) return fail(StoreError(std::move(state).error()));
  return ReplayPoint{std::make_shared<const ReplayState>(std::move(*state)), false, genesis.hash, genesis.time, {}, 0,
                     {}};
}

// One change judged at `at`, its place, and taken unless refused there: one whose update does
// not apply there is refused likewise. Deleted by the last deletion that no later restore
// undid; edits after it still change the state a restore brings back. Yields why it was
// refused, if it was.
rt::Task<Result<std::optional<Refusal>, StoreError>> replay_one(DocumentStore store, bool enforce, ReplayPoint &at,
                                                                const LogEntry &entry) {
  using Reason = std::optional<Refusal>;
  auto step = store_detail::replay_entry(at.current(), entry);
  if (!step) {
    if (step.error().kind() != StoreError::Kind::Operator) co_return fail(std::move(step).error());
    co_return Reason(update_refusal(step.error().op()));
  }
  auto refused = co_await refusal_of(store, enforce, at.current(), step->state, step->restores, entry.root, step->uid,
                                     entry, at.state->storable);
  if (!refused) co_return fail(std::move(refused).error());
  if (*refused) co_return std::move(*refused);
  at.last = entry.hash;
  at.last_time = entry.time;
  if (!step->state) {
    at.deleted = true;
    at.tombstone = entry.hash;
    at.tombstone_time = entry.time;
    at.deleted_by = std::move(step->uid);
  } else {
    at.state = std::make_shared<const ReplayState>(std::move(*step->state), !step->restores);
    at.deleted = at.deleted && !step->restores;
  }
  co_return Reason();
}

// The whole log replayed, each change judged against the state the changes before it in the
// order left, so every store holding the same changes reaches the same verdicts whatever order
// they came in. `refusal`, when given, receives the reason the change `judged` was refused at
// its place; `visit`, when given, sees every place.
rt::Task<Result<Placement, StoreError>> replay_log(DocumentStore store, bool enforce, std::vector<LogEntry> entries,
                                                   Hash root, Hash judged, std::optional<Refusal> *refusal,
                                                   store_detail::ReplayVisitor visit = {}) {
  const auto order = store_detail::replay_order(entries, root);
  if (order.empty()) co_return fail(StoreError::not_found());
  auto at = genesis_point(*order[0]);
  if (!at) co_return fail(std::move(at).error());
  if (visit) visit({*order[0], false, at->current(), at->deleted});
  for (size_t i = 1; i < order.size(); ++i) {
    auto refused = co_await replay_one(store, enforce, *at, *order[i]);
    if (!refused) co_return fail(std::move(refused).error());
    if (*refused && refusal && order[i]->hash == judged) *refusal = std::move(*refused);
    if (visit) visit({*order[i], refused->has_value(), at->current(), at->deleted});
  }
  co_return at->placement();
}

// A parent as its log stands at a change's place in the order: its changes ordered before the
// change's (time, hash) replayed, live or as its deletion keeps it. So a child's change is
// judged by the rules its place gives, whatever the parent's later changes say and whether
// it arrives before or after them; a parent deleted since still judges its children as before.
// Each level down judges at an earlier place, so a cycle of parents ends.
class ParentAtPlace final : public DocumentFetcher {
 public:
  ParentAtPlace(DocumentStore store, int64_t time, Hash change)
      : store_(std::move(store)), time_(time), change_(change) {}
  rt::Task<std::optional<Document>> fetch_document(Bytes hash) override {
    auto key = Hash::from_bytes(hash);
    if (!key) co_return std::nullopt;
    const auto db = store_.persistence();
    auto tail = co_await db->log_tail(*key, *key);
    if (!tail) co_return std::nullopt;
    // Its whole log ordered before the change: what the store holds of it is that state.
    if (!tail->latest || *tail->latest < time_) co_return co_await HeldFetcher(db).fetch_document(std::move(hash));
    auto log = co_await db->log_for_root(*key);
    if (!log) co_return std::nullopt;
    std::erase_if(*log, [&](const LogEntry &e) {
      return e.hash != *key && std::tie(e.time, e.hash) >= std::tie(time_, change_);
    });
    auto placed = co_await replay_log(store_, store_.enforce_write_rules(), std::move(*log), *key, Hash{}, nullptr);
    if (!placed) co_return std::nullopt;
    co_return with_hash(placed->state ? *placed->state : *placed->kept, *key);
  }

 private:
  DocumentStore store_;
  int64_t time_;
  Hash change_;
};

// The log entry with the document's move to the trash, in one batch.
rt::Task<Outcome> commit_deleted(DocumentStore store, std::shared_ptr<Persistence> db, LogEntry entry,
                                 Placement placed) {
  const Hash root = entry.root;
  WriteBatch prefix;
  prefix.append_log(std::move(entry));
  auto moved = co_await store_detail::commit_trash(store, std::move(db), root, placed.made_by, std::move(placed.uid),
                                                   placed.time, std::move(prefix), placed.last);
  if (!moved) co_return fail(std::move(moved).error());
  // An ancestor's deletion took it to the trash since the envelope was judged.
  if (!*moved) co_return InjectOutcome::rejected("edit references unknown root " + root.to_hex());
  if (auto r = co_await store.notify_render_handler(std::move((*moved)->render)); !r) co_return fail(std::move(r).error());
  co_return InjectOutcome::applied();
}

// The log entry with the new state, in one batch written only over the state it was judged on
// and never under a parent in the trash.
rt::Task<Outcome> commit_live(DocumentStore store, std::shared_ptr<Persistence> db, LogEntry entry,
                              StoredDocument stored, std::string type, Document state, Placement placed, Bytes uid,
                              Bytes luid) {
  const Hash root = entry.root;
  WriteBatch writes;
  writes.append_log(std::move(entry)).expect_document(root, stored.prev_edit);
  const auto new_parent = doc_parent(state);
  if (new_parent && new_parent != doc_parent(stored.doc)) writes.expect_not_trashed(*new_parent);
  writes.put_document(root, StoredDocument{state, stored.luid, placed.made_by});
  if (auto w = co_await db->write_batch(std::move(writes)); !w) {
    if (w.error().kind != PersistenceError::Kind::NotFound) co_return fail(StoreError(std::move(w).error()));
    if (w.error().hash == root) co_return InjectOutcome::rejected("edit references unknown root " + root.to_hex());
    co_return InjectOutcome::rejected(error_count("edit validation failed", 1));
  }
  const uint64_t time = static_cast<uint64_t>(placed.time);
  auto temporal = store.temporal_changes(type, root, &stored.doc, &state, time, std::move(uid));
  if (!temporal) co_return fail(std::move(temporal).error());
  RenderBatch batch;
  batch.push_back(store_detail::type_row(store, type, root, state, time, luid));
  for (auto &op : *temporal) batch.push_back(std::move(op));
  if (auto r = co_await store.notify_render_handler(std::move(batch)); !r) co_return fail(std::move(r).error());
  co_return InjectOutcome::applied();
}

// The reason an edit is refused as a change of `doc` (live or in the trash), with the state it
// leads to (none for a deletion) when it is not.
struct Judged {
  std::optional<Refusal> refusal;
  std::optional<Document> state;
};
rt::Task<Result<Judged, StoreError>> judge_edit(DocumentStore store, bool enforce, const Document &doc,
                                                const Update &update, const Bytes &uid, const LogEntry &change) {
  Judged out;
  auto next = apply_update(doc.item(), update);
  if (!next) co_return Judged{update_refusal(next.error()), std::nullopt};
  if (*next) {
    auto state = Document::from_item(std::move(**next));
    if (!state) co_return fail(StoreError(std::move(state).error()));
    out.state = std::move(*state);
  }
  auto refusal = co_await refusal_of(store, enforce, doc, out.state, false, change.root, uid, change);
  if (!refusal) co_return fail(std::move(refusal).error());
  out.refusal = std::move(*refusal);
  co_return out;
}

}  // namespace

// A restore may undo any logged deletion of its root, so that stores that each deleted the
// document while apart all take the restore of either.
rt::Task<Result<bool, StoreError>> store_detail::logged_deletion_of(std::shared_ptr<Persistence> db, Hash tombstone,
                                                                    Hash root) {
  auto deletion = co_await db->get_log_entry(tombstone);
  if (!deletion) co_return fail(StoreError(std::move(deletion).error()));
  co_return *deletion && (*deletion)->root == root && deletes((*deletion)->cbor);
}

// A document's log as its replay left it: the order, where the replay stood before some of its
// places, and where it ends. A change is placed by replaying from the nearest point kept before
// the first place its arrival changes, so it costs what follows its place. What it keeps is
// bounded in bytes: states shared between points, a change refused at its place keeping none.
struct store_detail::Timeline {
  struct Node {
    Hash hash;
    std::optional<Hash> prev;
    int64_t time = 0;
    std::shared_ptr<const LogEntry> entry;  // kept while small, else read again from the log
  };
  // A point every kEvery places; past kMostPoints, or once the states the points and the end
  // hold pass kMostStateBytes, every other one of the older half goes, so a long log keeps its
  // recent points close and its old ones sparse. Changes of up to kKeptBytes are kept,
  // kMostKeptBytes in all; one refused at its place is read again from the log, so no author
  // the rules refuse makes the replay hold anything but its place in the order.
  static constexpr size_t kEvery = 16, kMostPoints = 256, kKeptBytes = 4096, kMostKeptBytes = 1 << 20;
  static constexpr size_t kMostStateBytes = 6 << 20;

  std::vector<Node> order;
  // Changes continuing one the log does not hold, by that one: the replay takes them at once,
  // and after it once it comes.
  std::unordered_map<Hash, std::vector<Hash>> loose;
  // Changes taken in before the one they continue, by that one, not placed yet: each takes its
  // place with it, so changes arriving newest first are replayed once, not once each. Those
  // whose predecessor does not come are placed as the replay orders them (taken at once) when
  // the store places what waits.
  std::unordered_map<Hash, std::vector<Node>> apart;
  size_t apart_count = 0;
  size_t kept_bytes = 0;
  std::map<size_t, ReplayPoint> points;  // the point before each place kept, the first always
  ReplayPoint end;
  bool child = false;     // its verdicts depend on a parent's log, which this does not follow
  uint64_t replayed = 0;  // changes its replays took, counted as they go

  // The node of `e`, holding what a replay reads of it while there is room.
  Node node_of(const LogEntry &e) {
    Node n{e.hash, e.prev, e.time, nullptr};
    if (e.cbor.size() <= kKeptBytes && kept_bytes + e.cbor.size() <= kMostKeptBytes) {
      LogEntry read{e.hash, e.prev, e.root, std::nullopt, e.time, 0, e.cbor, std::nullopt};
      n.entry = std::make_shared<const LogEntry>(std::move(read));
      kept_bytes += e.cbor.size();
    }
    return n;
  }
  // A change refused at its place: read from the log whenever a replay passes it again.
  void forget_entry(Node &n) {
    if (!n.entry) return;
    kept_bytes -= n.entry->cbor.size();
    n.entry.reset();
  }

  // The changes of the log it follows, placed or waiting apart.
  size_t logged() const { return order.size() + apart_count; }

  // Where `hash` stands, searched from the newest, where what a change continues mostly is.
  std::optional<size_t> place_of(const Hash &hash) const {
    for (size_t i = order.size(); i-- > 0;)
      if (order[i].hash == hash) return i;
    return std::nullopt;
  }

  // `n` placed where the replay orders it, with whatever waited apart for it; yields the first
  // place that changed, or none when `n` waits apart: it continues a change not placed, and
  // `may_wait`. One that may not wait releases every change waiting apart with it.
  std::optional<size_t> place(Node n, bool may_wait) {
    if (may_wait && n.prev && !place_of(*n.prev)) {
      apart[*n.prev].push_back(std::move(n));
      ++apart_count;
      return std::nullopt;
    }
    std::vector<Node> placed{std::move(n)};
    if (!may_wait) take_apart_all(placed);
    else take_apart_after(placed);
    return settle(std::move(placed));
  }

  // Every change waiting apart placed as the replay orders it; none when none waited.
  std::optional<size_t> release() {
    std::vector<Node> placed;
    take_apart_all(placed);
    if (placed.empty()) return std::nullopt;
    return settle(std::move(placed));
  }

  void take_apart_all(std::vector<Node> &out) {
    for (auto &[prev, nodes] : apart)
      for (Node &x : nodes) out.push_back(std::move(x));
    apart.clear();
    apart_count = 0;
  }
  // What waits for the nodes of `out`, and what waits for those, added to it.
  void take_apart_after(std::vector<Node> &out) {
    for (size_t i = 0; i < out.size() && apart_count > 0; ++i) {
      auto waiting = apart.extract(out[i].hash);
      if (waiting.empty()) continue;
      apart_count -= waiting.mapped().size();
      for (Node &x : waiting.mapped()) out.push_back(std::move(x));
    }
  }

  // `nodes` placed where the replay orders them; yields the first place that changed. The
  // replay takes a node once what it continues is applied (at once when that is not logged),
  // before the first change after that with a later (time, hash), and nothing before that
  // place moves; changes that continue a node but were taken at once, as they came first,
  // now follow it. From the first of those places on, the order is made again as the replay
  // makes it, which costs what follows that place.
  size_t settle(std::vector<Node> nodes) {
    const auto key = [](const Node &x) { return std::tie(x.time, x.hash); };
    std::unordered_set<Hash> among;
    for (const Node &x : nodes) among.insert(x.hash);
    size_t first = order.size();
    for (const Node &x : nodes) {
      if (x.prev && among.count(*x.prev)) continue;  // follows one placed with it
      size_t after = 0;  // the genesis: what is taken at once is ready after it
      if (x.prev) {
        if (auto p = place_of(*x.prev)) after = *p;
        else loose[*x.prev].push_back(x.hash);
      }
      size_t at = after + 1;
      while (at < order.size() && key(order[at]) < key(x)) ++at;
      first = std::min(first, at);
    }
    for (const Node &x : nodes)
      if (auto followers = loose.extract(x.hash))
        for (const Hash &h : followers.mapped()) first = std::min(first, place_of(h).value_or(first));

    std::vector<Node> tail(std::make_move_iterator(order.begin() + static_cast<std::ptrdiff_t>(first)),
                           std::make_move_iterator(order.end()));
    order.resize(first);
    for (Node &x : nodes) tail.push_back(std::move(x));
    std::unordered_map<Hash, std::vector<size_t>> waiting;  // by the change of the tail they continue
    std::unordered_map<Hash, size_t> in_tail;
    for (size_t i = 0; i < tail.size(); ++i) in_tail.emplace(tail[i].hash, i);
    auto later = [&](size_t a, size_t b) { return key(tail[a]) > key(tail[b]); };
    std::priority_queue<size_t, std::vector<size_t>, decltype(later)> ready(later);
    for (size_t i = 0; i < tail.size(); ++i) {
      if (tail[i].prev && in_tail.count(*tail[i].prev)) waiting[*tail[i].prev].push_back(i);
      else ready.push(i);
    }
    while (!ready.empty()) {
      const size_t i = ready.top();
      ready.pop();
      if (auto w = waiting.find(tail[i].hash); w != waiting.end())
        for (size_t j : w->second) ready.push(j);
      order.push_back(std::move(tail[i]));
    }
    return first;
  }

  // The states the points and the end hold, each counted once however many stand on it.
  size_t state_bytes() const {
    std::unordered_set<const ReplayState *> seen;
    size_t n = 0;
    auto count = [&](const ReplayPoint &p) {
      if (p.state && seen.insert(p.state.get()).second) n += p.state->bytes();
    };
    for (const auto &[place, p] : points) count(p);
    count(end);
    return n;
  }

  // All it holds: its states, its order and the changes it keeps.
  size_t bytes() const {
    return state_bytes() + sizeof(Timeline) + order.capacity() * sizeof(Node) + kept_bytes +
           points.size() * (sizeof(ReplayPoint) + 4 * sizeof(void *)) + loose.size() * sizeof(Hash) * 3 +
           apart_count * (sizeof(Node) + sizeof(Hash) * 2);
  }

  // Every other point of the older half goes (of all of them when `whole`), the first and the
  // two newest apart. False when none could.
  bool thin(bool whole) {
    if (points.size() <= 3) return false;
    const size_t upto = whole ? SIZE_MAX : points.rbegin()->first / 2;
    const auto newest = std::prev(points.end(), 2);
    size_t n = 0;
    bool gone = false;
    for (auto it = std::next(points.begin()); it != newest && it->first < upto;) {
      if (n++ % 2 == 0) {
        it = points.erase(it);
        gone = true;
      } else {
        ++it;
      }
    }
    return gone;
  }

  // The point before `place`: one every kEvery places, and those before the newest place and
  // past it, where a change arriving late or next mostly goes.
  void keep(size_t place, const ReplayPoint &at) {
    if (place % kEvery != 0 && place + 1 < order.size()) return;
    points.insert_or_assign(place, at);
    if (points.size() > kMostPoints) thin(false);
    while (state_bytes() > kMostStateBytes && (thin(false) || thin(true))) {
    }
  }

  // `at`, where the replay ends, kept past the newest place; points kept before the newest
  // place of an earlier order go, the genesis's first point apart.
  void end_at(ReplayPoint at) {
    for (auto it = points.upper_bound(1); it != points.end();)
      it = it->first % kEvery != 0 && it->first + 1 < order.size() ? points.erase(it) : std::next(it);
    end = at;
    keep(order.size(), at);
  }
};

// A change placed in a copy of its document's timeline, or in one made anew, while no mutex
// was held: what replayed_with would make of it on the log of `root` the timeline follows
// without it.
struct store_detail::Prepared {
  Hash root;
  std::shared_ptr<Timeline> t;
  std::optional<Refusal> refusal;
  bool apart = false;             // the change waits apart for the one it continues
  uint64_t replayed_before = 0;  // what `t` had replayed when copied
  size_t ahead = 0;              // changes of its batch placed before it, not logged yet
};

void store_detail::follow_last(Timelines &timelines, const LogEntry &entry, bool refused,
                               const std::optional<Document> &after, const Bytes &uid) {
  std::shared_ptr<Timeline> t = timelines.take(entry.root);
  // One that does not continue the change the replay ends at shows the replay left the row.
  if (!t || entry.prev != t->end.last || t->end.deleted) return;
  t->order.push_back(t->node_of(entry));
  // As replay_one moves a point: a refused change moves nothing, and keeps nothing.
  ReplayPoint at = std::move(t->end);
  if (refused) {
    t->forget_entry(t->order.back());
  } else {
    at.last = entry.hash;
    at.last_time = entry.time;
    if (!after) {
      at.deleted = true;
      at.tombstone = entry.hash;
      at.tombstone_time = entry.time;
      at.deleted_by = uid;
    } else {
      at.state = std::make_shared<const ReplayState>(*after, true);
    }
  }
  t->end_at(std::move(at));
  timelines.put(entry.root, std::move(t));
}

void store_detail::start_timeline(Timelines &timelines, const LogEntry &genesis) {
  auto at = genesis_point(genesis);
  // A child's verdicts follow its parent's log, which no timeline of its own follows.
  if (!at || doc_parent(at->current())) return;
  auto t = std::make_shared<Timeline>();
  t->order.push_back(t->node_of(genesis));
  t->end_at(std::move(*at));
  timelines.put(genesis.root, std::move(t));
}

namespace {

using store_detail::Timeline;

// Replays the places of `order` from `from` on, starting at `at`, the point before it: each
// change read from the log but `entry`, not logged yet, which `refusal` hears about.
rt::Task<Result<void, StoreError>> replay_from(DocumentStore store, std::shared_ptr<Persistence> db, Timeline &t,
                                               size_t from, ReplayPoint at, const LogEntry *entry,
                                               std::optional<Refusal> *refusal) {
  const bool enforce = store.enforce_write_rules();
  // Many changes the timeline does not keep are read in one pass over the log, not one by one.
  constexpr size_t kMostSingleReads = 64;
  size_t unkept = 0;
  for (size_t i = from; i < t.order.size() && unkept <= kMostSingleReads; ++i)
    if (!(entry && t.order[i].hash == entry->hash) && !t.order[i].entry) ++unkept;
  std::unordered_map<Hash, LogEntry> log;
  if (unkept > kMostSingleReads) {
    auto all = co_await db->log_for_root(t.order.front().hash);
    if (!all) co_return fail(StoreError(std::move(all).error()));
    for (LogEntry &e : *all) log.emplace(e.hash, std::move(e));
  }
  for (size_t i = from; i < t.order.size(); ++i) {
    if (i != from) t.keep(i, at);
    const Timeline::Node &node = t.order[i];
    const bool placed = entry && node.hash == entry->hash;
    std::optional<LogEntry> read;
    if (auto it = log.find(node.hash); it != log.end()) {
      read = std::move(it->second);
    } else if (!placed && !node.entry) {
      auto got = co_await db->get_log_entry(node.hash);
      if (!got) co_return fail(StoreError(std::move(got).error()));
      if (!*got) co_return fail(StoreError::not_found());
      read = std::move(*got);
    }
    const LogEntry &change = placed ? *entry : node.entry ? *node.entry : *read;
    auto refused = co_await replay_one(store, enforce, at, change);
    if (!refused) co_return fail(std::move(refused).error());
    ++t.replayed;
    if (*refused) t.forget_entry(t.order[i]);
    if (*refused && placed) *refusal = std::move(*refused);
  }
  t.end_at(std::move(at));
  co_return Result<void, StoreError>{};
}

// The timeline of the log of `root` as stored, with `entry` added when given, replayed whole:
// every change the log holds placed as the replay orders it, but `entry`, which waits apart
// when it continues a change not logged and `may_wait`.
rt::Task<Result<std::shared_ptr<Timeline>, StoreError>> timeline_with(DocumentStore store,
                                                                      std::shared_ptr<Persistence> db, Hash root,
                                                                      const LogEntry *entry, bool may_wait,
                                                                      std::optional<Refusal> *refusal) {
  auto log = co_await db->log_for_root(root);
  if (!log) co_return fail(StoreError(std::move(log).error()));
  std::unordered_set<Hash> logged;
  for (const LogEntry &e : *log) logged.insert(e.hash);
  const bool waits = entry && may_wait && entry->prev && !logged.count(*entry->prev);
  if (entry && !waits) {
    log->push_back(*entry);
    logged.insert(entry->hash);
  }
  const auto order = store_detail::replay_order(*log, root);
  if (order.empty()) co_return fail(StoreError::not_found());
  auto t = std::make_shared<Timeline>();
  for (const LogEntry *e : order) {
    t->order.push_back(t->node_of(*e));
    if (e->prev && !logged.count(*e->prev)) t->loose[*e->prev].push_back(e->hash);
  }
  auto at = genesis_point(*order[0]);
  if (!at) co_return fail(std::move(at).error());
  t->child = doc_parent(at->current()).has_value();
  // A child's replay is not kept, so nothing of it could wait.
  if (waits && !t->child) {
    t->apart[*entry->prev].push_back(t->node_of(*entry));
    ++t->apart_count;
  } else if (waits) {
    co_return co_await timeline_with(std::move(store), std::move(db), root, entry, false, refusal);
  }
  t->points.emplace(1, *at);
  // Read once: the entries are at hand.
  const bool enforce = store.enforce_write_rules();
  for (size_t i = 1; i < order.size(); ++i) {
    if (i != 1) t->keep(i, *at);
    auto refused = co_await replay_one(store, enforce, *at, *order[i]);
    if (!refused) co_return fail(std::move(refused).error());
    ++t->replayed;
    if (*refused) t->forget_entry(t->order[i]);
    if (*refused && entry && order[i]->hash == entry->hash) *refusal = std::move(*refused);
  }
  t->end_at(std::move(*at));
  co_return t;
}

// `t` with `entry` placed (none: with what waits apart placed), replayed from the nearest
// point kept before the first place that changed. False when nothing was placed: `entry`
// waits apart, or nothing did.
rt::Task<Result<bool, StoreError>> place_in(DocumentStore store, std::shared_ptr<Persistence> db, Timeline &t,
                                            const LogEntry *entry, bool may_wait, std::optional<Refusal> *refusal) {
  const auto first = entry ? t.place(t.node_of(*entry), may_wait) : t.release();
  if (!first) co_return false;
  auto kept = std::prev(t.points.upper_bound(*first));
  const size_t from = kept->first;
  ReplayPoint at = kept->second;
  t.points.erase(std::next(kept), t.points.end());
  auto replayed = co_await replay_from(std::move(store), std::move(db), t, from, std::move(at), entry, refusal);
  if (!replayed) co_return fail(std::move(replayed).error());
  co_return true;
}

// The log of `root` with `entry` added (none: with what waits apart placed), replayed;
// `refusal` receives why `entry` is refused at its place, if it is, and `waits` whether it
// waits apart for the change it continues (only when `may_wait`), leaving the document where
// it stood. The placement prepared for `entry` is taken when it stands on the log as stored;
// else the document's timeline is taken, placed in and put back, or, when the log it followed
// is not the one stored (a change committed elsewhere, a batch that failed), made anew, every
// change it holds placed. The caller drops it unless `entry` is logged as placed.
// REQUIRES: the caller holds the root's mutex.
rt::Task<Result<Placement, StoreError>> replayed_with(DocumentStore store, std::shared_ptr<DocumentStore::Inner> in,
                                                      Hash root, const LogEntry *entry, bool may_wait,
                                                      std::optional<Refusal> *refusal, bool *waits = nullptr,
                                                      std::optional<size_t> logged = std::nullopt) {
  const auto db = in->persistence;
  std::shared_ptr<Timeline> t = in->timelines->take(root);
  std::shared_ptr<store_detail::Prepared> prepared = entry ? in->timelines->take_prepared(entry->hash) : nullptr;
  bool apart = false;
  uint64_t replayed_before = t ? t->replayed : 0;
  if (t || prepared) {
    std::optional<size_t> count = logged;
    if (!count) {
      auto counted = co_await db->log_count(root);
      if (!counted) co_return fail(StoreError(std::move(counted).error()));
      count = *counted;
    }
    if (t && *count != t->logged()) t.reset();
    // Replayed on this very log, with `entry` placed, while no mutex was held.
    if (prepared && prepared->root == root && *count + 1 == prepared->t->logged()) {
      t = std::move(prepared->t);
      *refusal = std::move(prepared->refusal);
      apart = prepared->apart;
      replayed_before = prepared->replayed_before;
    } else if (t) {
      auto placed = co_await place_in(store, db, *t, entry, may_wait, refusal);
      if (!placed) co_return fail(std::move(placed).error());
      apart = entry && !*placed;
    }
  }
  if (!t) {
    replayed_before = 0;
    auto made = co_await timeline_with(store, db, root, entry, may_wait, refusal);
    if (!made) co_return fail(std::move(made).error());
    t = std::move(*made);
    apart = entry && t->apart_count > 0;
  }
  in->timelines->count_replayed(t->replayed - replayed_before);
  if (apart) in->timelines->note_waiting(root);
  if (waits) *waits = apart;
  Placement placed = t->end.placement();
  if (!t->child && !(*refusal && (*refusal)->for_good)) in->timelines->put(root, std::move(t));
  co_return placed;
}

// A change refused at its place in the order is logged all the same and changes nothing: its
// verdict belongs to the replay, which judges it again whenever a change arriving later alters
// what comes before it, so every store holding it holds the same log whatever order it came
// in. Only what the change alone shows refuses it for good, and then nothing is written.
rt::Task<Outcome> refused_at_place(std::shared_ptr<Persistence> db, LogEntry entry, Refusal refusal) {
  if (refusal.for_good) co_return InjectOutcome::rejected(std::move(refusal.why));
  std::string why = std::move(refusal.why);
  WriteBatch writes;
  writes.append_log(std::move(entry));
  if (auto w = co_await db->write_batch(std::move(writes)); !w) co_return fail(StoreError(std::move(w).error()));
  co_return InjectOutcome::inert(std::move(why));
}

// A change committed as its place left the document: inert when refused there.
Outcome inert_if(Outcome out, std::optional<Refusal> refusal) {
  if (refusal && out && out->kind == InjectOutcome::Kind::Applied) return InjectOutcome::inert(std::move(refusal->why));
  return out;
}

rt::Task<Outcome> apply_edit(DocumentStore store, std::shared_ptr<DocumentStore::Inner> in, Document envelope,
                             LogEntry entry, Bytes luid) {
  const Hash root = entry.root;
  const Bytes uid = store_detail::envelope_uid(envelope);
  // Where the document stands and where the change goes in its log, asked together; with how
  // many changes the log holds when a kept replay is to take the change.
  ReadBatch reads;
  const size_t row_at = reads.get_document(root);
  const size_t trash_at = reads.get_trash(root);
  const size_t tail_at = reads.log_tail(root, entry.hash);
  std::optional<size_t> count_at;
  if (in->timelines->holds(root) || in->timelines->has_prepared(entry.hash)) count_at = reads.log_count(root);
  auto read = co_await in->persistence->read_batch(std::move(reads));
  if (!read) co_return fail(StoreError(std::move(read).error()));
  std::optional<StoredDocument> row = read->document(row_at);
  std::optional<TrashEntry> trashed;
  if (!row) {
    trashed = read->trash(trash_at);
    if (!trashed) co_return InjectOutcome::rejected("edit references unknown root " + root.to_hex());
  }
  const LogTail tail = read->log_tail(tail_at);
  const std::optional<size_t> logged = count_at ? std::optional<size_t>(read->log_count(*count_at)) : std::nullopt;
  const Document &current = row ? row->doc : trashed->doc;
  const auto type = doc_type(current);
  if (!type) co_return fail(StoreError::missing_field("_type"));
  auto update = envelope_update(envelope);
  if (!update) co_return fail(std::move(update).error());

  entry.doc_type = *type;
  if (trashed)
    co_return co_await store_detail::settle_trashed(std::move(store), in, std::move(entry),
                                                    std::move(*trashed), false);
  StoredDocument stored = std::move(*row);

  // Judged where it stands in the order. Only an envelope made on the state stored here, that
  // the replay puts last, is judged against that state and moves it one step. Any other (a
  // branch, one that arrived before the edit it follows, or one an earlier arrival follows)
  // is placed and judged by the replay, so that stores holding the same log hold the same
  // document whatever order it came in.
  if (!store_detail::goes_last(tail, entry) || entry.prev != stored.prev_edit.value_or(root))
    co_return co_await store_detail::settle_live(std::move(store), in, std::move(entry), std::move(stored), uid,
                                                 std::move(luid), false, logged);
  auto judged = co_await judge_edit(store, in->enforce_write_rules, stored.doc, *update, uid, entry);
  if (!judged) co_return fail(std::move(judged).error());
  // The kept replay takes it as its next place; apply_envelope drops it unless it is logged.
  if (!judged->refusal || !judged->refusal->for_good)
    store_detail::follow_last(*in->timelines, entry, judged->refusal.has_value(), judged->state, uid);
  if (judged->refusal)
    co_return co_await refused_at_place(in->persistence, std::move(entry), std::move(*judged->refusal));
  Placement placed{std::move(judged->state), entry.hash, entry.time, uid, std::nullopt, entry.hash};
  if (!placed.state) co_return co_await commit_deleted(std::move(store), in->persistence, std::move(entry), std::move(placed));
  Document final_state = std::move(*placed.state);
  co_return co_await commit_live(std::move(store), in->persistence, std::move(entry), std::move(stored), *type,
                                 std::move(final_state), std::move(placed), uid, std::move(luid));
}

rt::Task<Outcome> apply_restore(DocumentStore store, std::shared_ptr<DocumentStore::Inner> in, Document envelope,
                                LogEntry entry, Bytes luid) {
  const Hash root = entry.root;
  if (!entry.prev) co_return InjectOutcome::rejected("restore envelope missing prev (tombstone)");
  const Hash tombstone = *entry.prev;
  auto row = co_await in->persistence->get_document(root);
  if (!row) co_return fail(StoreError(std::move(row).error()));
  auto trashed = co_await in->persistence->get_trash(root);
  if (!trashed) co_return fail(StoreError(std::move(trashed).error()));
  if (!*row && !*trashed) co_return InjectOutcome::rejected("restore references unknown root " + root.to_hex());

  // A restore undoes a deletion of its own root: naming any other tombstone (an ancestor's)
  // would bring back what its author never deleted. Any logged deletion of the root will do,
  // so concurrent deletions on stores apart all yield to it.
  auto matches = co_await store_detail::logged_deletion_of(in->persistence, tombstone, root);
  if (!matches) co_return fail(std::move(matches).error());
  if (!*matches) {
    // Naming a change not held here, it may match once that change comes.
    auto named = co_await in->persistence->get_log_entry(tombstone);
    if (!named) co_return fail(StoreError(std::move(named).error()));
    std::string why = "restore envelope does not match the deletion of " + root.to_hex();
    co_return *named ? InjectOutcome::rejected(std::move(why)) : InjectOutcome::waiting(std::move(why));
  }
  const Document &deleted = *row ? (**row).doc : (**trashed).doc;
  const Bytes uid = store_detail::envelope_uid(envelope);

  // Undoing the deletion is judged as the deletion was, by the deleted document's own rules,
  // as the replay finds them at the restore's place.
  entry.doc_type = doc_type(deleted);
  if (*trashed)
    co_return co_await store_detail::settle_trashed(std::move(store), in, std::move(entry),
                                                    std::move(**trashed), false);

  // Live here (this store's deletion was already undone, or never reached it alone): the
  // restore joins the log, and the document is what the log replays to.
  co_return co_await store_detail::settle_live(std::move(store), in, std::move(entry), std::move(**row), uid,
                                               std::move(luid), false);
}

}  // namespace

namespace store_detail {

ValidationContext parents_at_place(const DocumentStore &store, int64_t time, const Hash &change) {
  ValidationContext ctx = store.validation_context();
  ctx.fetch_parent = std::make_shared<ParentAtPlace>(store, time, change);
  return ctx;
}

uint64_t stamp_after(std::optional<int64_t> latest) {
  const int64_t now = clock_now();
  // A change timed past the bound (logged by an older version) is not followed: after it the
  // document would leave the range, or stay in a future every later change inherits.
  if (!latest || *latest < 0) return static_cast<uint64_t>(now);
  return static_cast<uint64_t>(std::max(now, std::min(*latest, now + MAX_CHANGE_AHEAD_MS - 1) + 1));
}

namespace {

std::optional<int64_t> later_of(std::optional<int64_t> a, std::optional<int64_t> b) {
  if (!a) return b;
  if (!b) return a;
  return std::max(*a, *b);
}

}  // namespace

rt::Task<Result<std::optional<int64_t>, StoreError>> ancestors_latest(std::shared_ptr<Persistence> db,
                                                                      std::optional<Hash> parent) {
  std::optional<int64_t> latest;
  std::unordered_set<Hash> seen;
  // Its maker saw them as they stand; a parent not held here tells nothing.
  while (parent && seen.size() < kMostAncestorsStamped && seen.insert(*parent).second) {
    auto row = co_await db->get_document(*parent);
    if (!row) co_return fail(StoreError(std::move(row).error()));
    std::optional<Hash> stands_at;
    std::optional<Hash> next;
    if (*row) {
      stands_at = (*row)->prev_edit.value_or(*parent);
      next = doc_parent((*row)->doc);
    } else {
      auto trashed = co_await db->get_trash(*parent);
      if (!trashed) co_return fail(StoreError(std::move(trashed).error()));
      if (!*trashed) break;
      stands_at = (*trashed)->prev_edit.value_or(*parent);
      next = doc_parent((*trashed)->doc);
    }
    auto entry = co_await db->get_log_entry(*stands_at);
    if (!entry) co_return fail(StoreError(std::move(entry).error()));
    if (*entry) latest = later_of(latest, (*entry)->time);
    parent = next;
  }
  co_return latest;
}

rt::Task<Result<uint64_t, StoreError>> stamp(std::shared_ptr<Persistence> db, Hash last_taken,
                                             std::optional<Hash> parent) {
  auto entry = co_await db->get_log_entry(last_taken);
  if (!entry) co_return fail(StoreError(std::move(entry).error()));
  auto above = co_await ancestors_latest(db, parent);
  if (!above) co_return fail(std::move(above).error());
  co_return stamp_after(later_of(*entry ? std::optional<int64_t>((*entry)->time) : std::nullopt, *above));
}

rt::Task<Result<uint64_t, StoreError>> stamp_replayed(DocumentStore store, Hash root, std::optional<Hash> parent) {
  auto log = co_await store.persistence()->log_for_root(root);
  if (!log) co_return fail(StoreError(std::move(log).error()));
  std::optional<int64_t> latest;
  auto taken = [&latest](const ReplayedChange &c) {
    if (!c.refused) latest = std::max(latest.value_or(c.entry.time), c.entry.time);
  };
  auto replayed = co_await replay_judged(store, std::move(*log), root, taken);
  if (!replayed) co_return fail(std::move(replayed).error());
  auto above = co_await ancestors_latest(store.persistence(), parent);
  if (!above) co_return fail(std::move(above).error());
  co_return stamp_after(later_of(latest, *above));
}

rt::Task<Result<bool, StoreError>> goes_last(std::shared_ptr<Persistence> db, const LogEntry &entry) {
  auto tail = co_await db->log_tail(entry.root, entry.hash);
  if (!tail) co_return fail(StoreError(std::move(tail).error()));
  co_return goes_last(*tail, entry);
}

bool goes_last(const LogTail &tail, const LogEntry &entry) {
  return !tail.continued && (!tail.latest || *tail.latest < entry.time);
}

rt::Task<Result<InjectOutcome, StoreError>> settle_live(DocumentStore store, std::shared_ptr<DocumentStore::Inner> in,
                                                        LogEntry entry, StoredDocument stored, Bytes uid, Bytes luid,
                                                        bool made_here, std::optional<size_t> logged) {
  const Hash root = entry.root;
  const auto type = doc_type(stored.doc);
  if (!type) co_return fail(StoreError::missing_field("_type"));
  std::optional<Refusal> refusal;
  bool waits = false;
  auto replayed = co_await replayed_with(store, in, root, &entry, true, &refusal, &waits, logged);
  if (!replayed) co_return fail(std::move(replayed).error());
  if (waits) {
    // Logged, the document as it stood: placed with the change it continues, or when the store
    // places what waits.
    WriteBatch writes;
    writes.append_log(std::move(entry));
    if (auto w = co_await in->persistence->write_batch(std::move(writes)); !w)
      co_return fail(StoreError(std::move(w).error()));
    co_return InjectOutcome::applied();
  }
  if (refusal && made_here) {
    // Its maker is told, and nothing is logged: the timeline holds a change the log does not.
    in->timelines->drop(root);
    co_return InjectOutcome::rejected(std::move(refusal->why));
  }
  Placement placed = std::move(*replayed);
  // Logged inert as the timeline placed it, which stays. Changes continuing it that came first
  // now follow it, which may move where the log ends: the row follows all the same.
  if (refusal && (refusal->for_good || (placed.state && placed.made_by == stored.prev_edit &&
                                        store_detail::same_content(*placed.state, stored.doc))))
    co_return co_await refused_at_place(in->persistence, std::move(entry), std::move(*refusal));
  Outcome out = InjectOutcome::applied();
  if (!placed.state) {
    out = co_await commit_deleted(std::move(store), in->persistence, std::move(entry), std::move(placed));
  } else {
    placed.uid = uid;
    Document final_state = std::move(*placed.state);
    out = co_await commit_live(std::move(store), in->persistence, std::move(entry), std::move(stored), *type,
                               std::move(final_state), std::move(placed), uid, std::move(luid));
  }
  co_return inert_if(std::move(out), std::move(refusal));
}

namespace {

// The trash rows of group `grp` below `root` (its descendants there by "parent"), put under the
// deletion `group` of `deleted_by` at `deleted_at`.
rt::Task<Result<std::vector<TrashEntry>, StoreError>> regroup_below(std::shared_ptr<Persistence> db, Hash grp,
                                                                   Hash root, Hash group, Bytes deleted_by,
                                                                   int64_t deleted_at) {
  auto members = co_await db->trash_group(grp);
  if (!members) co_return fail(StoreError(std::move(members).error()));
  std::unordered_map<Hash, std::vector<size_t>> children;
  for (size_t i = 0; i < members->size(); ++i)
    if (auto parent = doc_parent((*members)[i].doc)) children[*parent].push_back(i);
  std::vector<TrashEntry> out;
  std::unordered_set<Hash> seen{root};
  std::vector<Hash> todo{root};
  while (!todo.empty()) {
    const Hash at = todo.back();
    todo.pop_back();
    auto it = children.find(at);
    if (it == children.end()) continue;
    for (size_t i : it->second) {
      TrashEntry &m = (*members)[i];
      if (!seen.insert(m.root).second) continue;
      todo.push_back(m.root);
      m.grp = group;
      m.deleted_by = deleted_by;
      m.deleted_at = deleted_at;
      out.push_back(std::move(m));
    }
  }
  co_return out;
}

}  // namespace

// The trashed copy of `root` settled on `placed`, what its log replays to, with `entry` logged
// in the same batch when given: kept in the trash, or back with its group.
rt::Task<Result<InjectOutcome, StoreError>> commit_trashed(DocumentStore store,
                                                           std::shared_ptr<DocumentStore::Inner> in, Hash root,
                                                           std::optional<LogEntry> entry, TrashEntry trashed,
                                                           Placement placed, std::optional<Refusal> refusal,
                                                           bool made_here) {
  const auto db = in->persistence;
  const bool live = placed.state.has_value();
  Document state = live ? std::move(*placed.state) : std::move(*placed.kept);
  if (auto refusal = state_refusal(store, doc_type(state).value_or(""), state); !refusal)
    co_return fail(std::move(refusal).error());
  else if (*refusal) {
    // The timeline took it: it holds a change the log does not, or holds it taken.
    in->timelines->drop(root);
    if (made_here) co_return InjectOutcome::rejected(std::move((*refusal)->why));
    if (!entry) co_return InjectOutcome::inert(std::move((*refusal)->why));
    co_return co_await refused_at_place(db, std::move(*entry), std::move(**refusal));
  }
  auto own = co_await store_detail::logged_deletion_of(db, trashed.grp, root);
  if (!own) co_return fail(std::move(own).error());
  const bool comes_back = live && *own;
  WriteBatch writes;
  if (entry) writes.append_log(std::move(*entry));
  if (!comes_back) {
    // Deleted, it lies under the deletion its log ends at, whichever came here first: in the
    // trash with an ancestor yet deleted by a deletion of its own, it waits there under that
    // one, so that a restore of the ancestor leaves it there; deleted by two deletions made
    // apart, it lies under the later one. What went to the trash below it with it moves along,
    // as on a store where that deletion came first.
    if (!live && trashed.grp != placed.made_by) {
      auto regrouped = co_await regroup_below(db, trashed.grp, root, placed.made_by, placed.uid, placed.time);
      if (!regrouped) co_return fail(std::move(regrouped).error());
      for (TrashEntry &below : *regrouped) writes.put_trash(std::move(below));
      trashed.grp = placed.made_by;
      trashed.deleted_by = placed.uid;
      trashed.deleted_at = placed.time;
    }
    trashed.doc = std::move(state);
    trashed.prev_edit = placed.last;
    writes.put_trash(std::move(trashed));
    if (auto w = co_await db->write_batch(std::move(writes)); !w) co_return fail(StoreError(std::move(w).error()));
    co_return inert_if(InjectOutcome::applied(), std::move(refusal));
  }
  auto plan = co_await store.plan_restore_group(trashed.grp, placed.made_by, static_cast<uint64_t>(placed.time));
  if (!plan) co_return fail(std::move(plan).error());
  writes.append(std::move(plan->writes));
  // The group's root comes back as its log replays, not as it was trashed.
  writes.put_document(root, StoredDocument{state, trashed.luid, placed.made_by});
  if (auto w = co_await db->write_batch(std::move(writes)); !w) co_return fail(StoreError(std::move(w).error()));
  RenderBatch render = std::move(plan->move.render);
  if (auto type = doc_type(state))
    render.push_back(store_detail::type_row(store, *type, root, state, static_cast<uint64_t>(placed.time), trashed.luid));
  if (auto r = co_await store.notify_render_handler(std::move(render)); !r) co_return fail(std::move(r).error());
  co_return inert_if(InjectOutcome::applied(), std::move(refusal));
}

// A change of a document in the trash is part of its history: logged, and the trashed copy
// becomes what the whole log replays to, so a restore on any store brings back the same
// content. When the log now ends live (a restore, or a change ordered after one) and the
// document went to the trash with a deletion of its own, its group comes back with it.
rt::Task<Result<InjectOutcome, StoreError>> settle_trashed(DocumentStore store, std::shared_ptr<DocumentStore::Inner> in,
                                                           LogEntry entry, TrashEntry trashed, bool made_here) {
  const Hash root = entry.root;
  const auto db = in->persistence;
  std::optional<Refusal> refusal;
  // Every change waiting apart is placed with it: a trashed copy is settled on the whole log.
  auto placed = co_await replayed_with(store, in, root, &entry, false, &refusal);
  if (!placed) co_return fail(std::move(placed).error());
  // Its maker is told, and nothing is logged.
  if (refusal && made_here) co_return InjectOutcome::rejected(std::move(refusal->why));
  // As for a live document: the trashed copy follows where the log now ends.
  if (refusal && (refusal->for_good || (!placed->state && placed->last == trashed.prev_edit &&
                                        store_detail::same_content(*placed->kept, trashed.doc))))
    co_return co_await refused_at_place(db, std::move(entry), std::move(*refusal));
  co_return co_await commit_trashed(std::move(store), std::move(in), root, std::move(entry), std::move(trashed),
                                    std::move(*placed), std::move(refusal), made_here);
}

rt::Task<Result<InjectOutcome, StoreError>> apply_envelope(DocumentStore store,
                                                           std::shared_ptr<DocumentStore::Inner> in,
                                                           Document envelope, Hash hash, int64_t received, Bytes data,
                                                           std::optional<std::vector<Signature>> signed_, Bytes luid) {
  const auto root = doc_root(envelope) ? doc_root(envelope) : doc_prev(envelope);
  if (!root) co_return fail(StoreError::missing_field("root"));
  // Timed as its author signed it, never by this store's receipt: others log it alike.
  const auto time = logged_time(envelope);
  if (!time) co_return *time_refusal(envelope, received);
  LogEntry entry;
  entry.hash = hash;
  entry.prev = doc_prev(envelope);
  entry.root = *root;
  entry.time = *time;
  entry.received_at = received;
  entry.cbor = std::move(data);
  entry.signed_ = std::move(signed_);

  // A restore is an envelope whose update parses and sets "$restore"; every other one is an
  // edit, and one whose update is missing or broken fails as an edit.
  bool restore = false;
  if (const CborItem *operators = get_field(envelope, "update"))
    if (auto update = parse_update(*operators)) restore = update->restore;
  Outcome out = InjectOutcome::duplicate();
  if (restore)
    out = co_await apply_restore(store, in, std::move(envelope), std::move(entry), std::move(luid));
  else
    out = co_await apply_edit(store, in, std::move(envelope), std::move(entry), std::move(luid));
  // Not logged as its replay placed it: the timeline holds a change the log does not.
  if (!out || out->kind != InjectOutcome::Kind::Applied) in->timelines->drop(*root);
  co_return out;
}

// The changes of `root` waiting apart placed as its replay orders them, its row or trashed copy
// moved to what its whole log replays to. True when the document moved.
rt::Task<Result<bool, StoreError>> place_waiting_of(DocumentStore store, std::shared_ptr<DocumentStore::Inner> in,
                                                    Hash root) {
  const auto db = in->persistence;
  // With no replay kept (after a reopen, or pushed out) the whole log is replayed before the
  // lock, on the log as it stands, so that no edit of the document waits for it; used if the
  // log is the same under the lock. A child's verdicts follow its parent's log: not so.
  std::shared_ptr<Timeline> ready;
  if (!in->timelines->holds(root)) {
    std::optional<Refusal> ignored;
    auto made = co_await timeline_with(store, db, root, nullptr, false, &ignored);
    if (made && !(*made)->child) ready = std::move(*made);
  }
  auto queue = store.root_queue(root);
  auto held = co_await queue->lock();
  if (ready && !in->timelines->holds(root)) {
    auto count = co_await db->log_count(root);
    if (count && *count == ready->logged()) in->timelines->put(root, std::move(ready));
  }
  auto row = co_await db->get_document(root);
  if (!row) co_return fail(StoreError(std::move(row).error()));
  std::optional<TrashEntry> trashed;
  if (!*row) {
    auto t = co_await db->get_trash(root);
    if (!t) co_return fail(StoreError(std::move(t).error()));
    if (!*t) co_return false;
    trashed = std::move(*t);
  }
  std::optional<Refusal> refusal;
  auto replayed = co_await replayed_with(store, in, root, nullptr, false, &refusal);
  if (!replayed) co_return fail(std::move(replayed).error());
  Placement placed = std::move(*replayed);
  if (trashed) {
    if (!placed.state && placed.last == trashed->prev_edit && placed.made_by == trashed->grp &&
        same_content(*placed.kept, trashed->doc))
      co_return false;
    auto out = co_await commit_trashed(std::move(store), in, root, std::nullopt, std::move(*trashed),
                                       std::move(placed), std::nullopt, false);
    if (!out) co_return fail(std::move(out).error());
    co_return true;
  }
  StoredDocument stored = std::move(**row);
  if (placed.state && placed.made_by == stored.prev_edit.value_or(root) && same_content(*placed.state, stored.doc))
    co_return false;
  if (!placed.state) {
    auto moved = co_await commit_trash(store, db, root, placed.made_by, std::move(placed.uid), placed.time,
                                       WriteBatch{}, placed.last);
    if (!moved) co_return fail(std::move(moved).error());
    if (!*moved) co_return false;
    if (auto r = co_await store.notify_render_handler(std::move((*moved)->render)); !r)
      co_return fail(std::move(r).error());
    co_return true;
  }
  const auto type = doc_type(stored.doc);
  if (!type) co_return fail(StoreError::missing_field("_type"));
  Document state = std::move(*placed.state);
  WriteBatch writes;
  writes.expect_document(root, stored.prev_edit);
  const auto new_parent = doc_parent(state);
  if (new_parent && new_parent != doc_parent(stored.doc)) writes.expect_not_trashed(*new_parent);
  writes.put_document(root, StoredDocument{state, stored.luid, placed.made_by});
  if (auto w = co_await db->write_batch(std::move(writes)); !w) {
    // A change made here since: it was placed with what waited.
    if (w.error().kind == PersistenceError::Kind::NotFound) co_return false;
    co_return fail(StoreError(std::move(w).error()));
  }
  const uint64_t time = static_cast<uint64_t>(placed.time);
  auto last = co_await db->get_log_entry(placed.made_by);
  if (!last) co_return fail(StoreError(std::move(last).error()));
  Bytes uid;
  if (*last)
    if (auto envelope = document_from_cbor(ByteView((*last)->cbor.data(), (*last)->cbor.size())))
      uid = envelope_uid(*envelope);
  auto temporal = store.temporal_changes(*type, root, &stored.doc, &state, time, std::move(uid));
  if (!temporal) co_return fail(std::move(temporal).error());
  RenderBatch batch;
  batch.push_back(type_row(store, *type, root, state, time, stored.luid));
  for (auto &op : *temporal) batch.push_back(std::move(op));
  if (auto r = co_await store.notify_render_handler(std::move(batch)); !r) co_return fail(std::move(r).error());
  co_return true;
}

}  // namespace store_detail

rt::Task<Result<std::vector<Hash>, StoreError>> DocumentStore::place_waiting() const {
  // What waited apart when the store stopped is still logged so: the log tells which roots.
  if (inner_->timelines->first_look()) {
    auto loose = co_await inner_->persistence->loose_roots();
    if (!loose) {
      inner_->timelines->first_look(true);
      co_return fail(StoreError(std::move(loose).error()));
    }
    for (const Hash &root : *loose) inner_->timelines->note_waiting(root);
  }
  std::vector<Hash> moved;
  for (const Hash &root : inner_->timelines->take_waiting()) {
    auto placed = co_await store_detail::place_waiting_of(*this, inner_, root);
    if (!placed) {
      // Tried again at the next call.
      inner_->timelines->note_waiting(root);
      co_return fail(std::move(placed).error());
    }
    if (*placed) moved.push_back(root);
  }
  std::vector<std::pair<Hash, int64_t>> changed;
  for (const Hash &root : moved) changed.emplace_back(root, INT64_MIN);
  co_await store_detail::follow_parents(*this, inner_, std::move(changed));
  co_return moved;
}

std::shared_ptr<store_detail::Timeline> store_detail::Timelines::take(const Hash &root) {
  std::lock_guard l(mu_);
  auto it = kept_.find(root);
  if (it == kept_.end()) return nullptr;
  auto t = std::move(it->second.timeline);
  erase(it);
  return t;
}

void store_detail::Timelines::put(const Hash &root, std::shared_ptr<Timeline> t) {
  // Measured before the lock: the caller holds the root's mutex, so no one else touches it.
  const size_t bytes = t->bytes();
  std::lock_guard l(mu_);
  if (auto it = kept_.find(root); it != kept_.end()) erase(it);
  if (bytes > kMostBytes) return;
  while (!kept_.empty() && (kept_.size() >= kMost || bytes_ + bytes > kMostBytes))
    erase(std::min_element(kept_.begin(), kept_.end(),
                           [](const auto &a, const auto &b) { return a.second.used < b.second.used; }));
  kept_.emplace(root, Kept{std::move(t), ++uses_, bytes});
  bytes_ += bytes;
}

void store_detail::Timelines::note_waiting(const Hash &root) {
  std::lock_guard l(mu_);
  waiting_.insert(root);
}

std::vector<Hash> store_detail::Timelines::take_waiting() {
  std::lock_guard l(mu_);
  std::vector<Hash> out(waiting_.begin(), waiting_.end());
  waiting_.clear();
  return out;
}

bool store_detail::Timelines::first_look(bool again) {
  std::lock_guard l(mu_);
  if (again) {
    looked_ = false;
    return false;
  }
  return !std::exchange(looked_, true);
}

bool store_detail::Timelines::holds(const Hash &root) {
  std::lock_guard l(mu_);
  return kept_.count(root) != 0;
}

void store_detail::Timelines::drop(const Hash &root) {
  std::lock_guard l(mu_);
  if (auto it = kept_.find(root); it != kept_.end()) erase(it);
}

size_t store_detail::Timelines::held_bytes() {
  std::lock_guard l(mu_);
  return bytes_;
}

void store_detail::Timelines::erase(std::unordered_map<Hash, Kept>::iterator it) {
  bytes_ -= it->second.bytes;
  kept_.erase(it);
}

std::shared_ptr<store_detail::Timeline> store_detail::Timelines::copy(const Hash &root) {
  std::lock_guard l(mu_);
  auto it = kept_.find(root);
  if (it == kept_.end()) return nullptr;
  return std::make_shared<Timeline>(*it->second.timeline);
}

std::optional<size_t> store_detail::Timelines::followers(const Hash &root, int64_t time, const Hash &change) {
  std::lock_guard l(mu_);
  auto it = kept_.find(root);
  if (it == kept_.end()) return std::nullopt;
  const auto &order = it->second.timeline->order;
  size_t n = 0;
  while (n < order.size() && std::tie(order[order.size() - 1 - n].time, order[order.size() - 1 - n].hash) >
                                 std::tie(time, change))
    ++n;
  return n;
}

void store_detail::Timelines::prepare(const Hash &change, std::shared_ptr<Prepared> p) {
  const size_t bytes = p->t->bytes();
  std::lock_guard l(mu_);
  if (prepared_.count(change) || prepared_bytes_ + bytes > kMostBytes) return;
  prepared_.emplace(change, std::make_pair(std::move(p), bytes));
  prepared_bytes_ += bytes;
}

std::shared_ptr<store_detail::Prepared> store_detail::Timelines::take_prepared(const Hash &change) {
  std::lock_guard l(mu_);
  auto it = prepared_.find(change);
  if (it == prepared_.end()) return nullptr;
  auto p = std::move(it->second.first);
  prepared_bytes_ -= it->second.second;
  prepared_.erase(it);
  return p;
}

bool store_detail::Timelines::has_prepared(const Hash &change) {
  std::lock_guard l(mu_);
  return prepared_.count(change) != 0;
}

rt::Task<void> store_detail::prepare_placement(DocumentStore store, std::shared_ptr<DocumentStore::Inner> in,
                                               LogEntry entry, std::vector<LogEntry> ahead) {
  const auto db = in->persistence;
  if (in->timelines->has_prepared(entry.hash)) co_return;
  auto p = std::make_shared<Prepared>();
  p->root = entry.root;
  p->ahead = ahead.size();
  p->t = in->timelines->copy(entry.root);
  if (p->t) {
    auto count = co_await db->log_count(entry.root);
    if (!count) co_return;
    if (*count != p->t->logged()) p->t.reset();
  }
  bool placed_entry = false;
  if (p->t) {
    p->replayed_before = p->t->replayed;
  } else {
    // Made with `entry` when nothing goes ahead of it.
    std::optional<Refusal> ignored;
    const bool with_entry = ahead.empty();
    auto made = co_await timeline_with(store, db, entry.root, with_entry ? &entry : nullptr, true,
                                       with_entry ? &p->refusal : &ignored);
    if (!made) co_return;
    p->t = std::move(*made);
    placed_entry = with_entry;
    if (placed_entry) p->apart = p->t->apart_count > 0;
  }
  if (p->t->child) co_return;
  for (const LogEntry &a : ahead) {
    std::optional<Refusal> ignored;
    if (!co_await place_in(store, db, *p->t, &a, true, &ignored)) co_return;
  }
  if (!placed_entry) {
    auto placed = co_await place_in(store, db, *p->t, &entry, true, &p->refusal);
    if (!placed) co_return;
    p->apart = !*placed;
  }
  in->timelines->prepare(entry.hash, std::move(p));
}

rt::Task<Result<bool, StoreError>> store_detail::replay_places(std::shared_ptr<Persistence> db,
                                                                const LogEntry &entry) {
  auto row = co_await db->get_document(entry.root);
  if (!row) co_return fail(StoreError(std::move(row).error()));
  if (!*row) {
    // In the trash, the replay places it; a document not held refuses it.
    auto trashed = co_await db->get_trash(entry.root);
    if (!trashed) co_return fail(StoreError(std::move(trashed).error()));
    co_return trashed->has_value();
  }
  auto last = co_await goes_last(db, entry);
  if (!last) co_return fail(std::move(last).error());
  co_return !*last || entry.prev != (*row)->prev_edit.value_or(entry.root);
}

rt::Task<bool> store_detail::prepared_stands(std::shared_ptr<DocumentStore::Inner> in, Hash root, Hash change) {
  auto p = in->timelines->take_prepared(change);
  if (!p) co_return true;
  auto count = co_await in->persistence->log_count(root);
  if (!count || *count + p->ahead + 1 != p->t->logged()) co_return false;
  in->timelines->prepare(change, std::move(p));
  co_return true;
}

rt::Task<Result<void, StoreError>> store_detail::replay_judged(DocumentStore store, std::vector<LogEntry> entries,
                                                               Hash root, ReplayVisitor visit) {
  const bool enforce = store.enforce_write_rules();
  auto replayed = co_await replay_log(std::move(store), enforce, std::move(entries), root, Hash{}, nullptr, std::move(visit));
  if (!replayed) co_return fail(std::move(replayed).error());
  co_return Result<void, StoreError>{};
}

rt::Task<Result<store_detail::OwnStanding, StoreError>> store_detail::own_standing(DocumentStore store, Hash root) {
  auto log = co_await store.persistence()->log_for_root(root);
  if (!log) co_return fail(StoreError(std::move(log).error()));
  OwnStanding out;
  const auto genesis = std::find_if(log->begin(), log->end(), [&root](const LogEntry &e) { return e.hash == root; });
  if (genesis == log->end()) co_return fail(StoreError::not_found());
  if (store.enforce_write_rules()) {
    auto doc = document_from_cbor(ByteView(genesis->cbor.data(), genesis->cbor.size()));
    if (!doc) co_return fail(StoreError(std::move(doc).error()));
    if (doc_parent(*doc)) {
      const Bytes uid = doc_uid(*doc).value_or(Bytes{});
      auto violations = co_await validate_change(std::nullopt, std::move(*doc), CborItem::map(), uid,
                                                 parents_at_place(store, genesis->time, root));
      if (!violations.empty()) {
        out.refused = true;
        co_return out;
      }
    }
  }
  const bool enforce = store.enforce_write_rules();
  auto placed = co_await replay_log(std::move(store), enforce, std::move(*log), root, Hash{}, nullptr);
  if (!placed) co_return fail(std::move(placed).error());
  out.state = std::move(placed->state);
  if (placed->kept) out.kept = std::move(*placed->kept);
  out.made_by = placed->made_by;
  out.last = placed->last;
  out.time = placed->time;
  out.deleted_by = std::move(placed->uid);
  co_return out;
}

}  // namespace vorn
