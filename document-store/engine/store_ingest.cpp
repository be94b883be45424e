// Taking in changes made elsewhere, a batch of them in one commit: one batch per root at a time,
// duplicates and banned roots dropped, signatures checked for the identity the change names,
// a genesis stored as a create.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "document-store/engine/fetcher.hpp"
#include "document-store/engine/store.hpp"
#include "document-store/engine/store_inner.hpp"
#include "document-store/engine/validator.hpp"
#include "document-store/persistence/staged.hpp"

namespace vorn {

namespace {

constexpr const char *INVALID_SIGNATURE = "invalid signature";

using store_detail::error_count;
using store_detail::logged_time;

// What every signature of the change was made over: the edit form for an edit, else the
// create form, at the change's own time, which the log keeps as it is.
Result<Bytes, StoreError> claim_of(const Document &doc, int64_t time) {
  std::variant<CreateIntent, EditIntent> intent;
  if (auto prev = doc_prev(doc)) {
    intent = EditIntent{doc_root(doc).value_or(*prev), time};
  } else {
    auto type = doc_type(doc);
    if (!type) return fail(StoreError::missing_field("_type"));
    intent = CreateIntent{*type, time};
  }
  auto bytes = intent_bytes(intent);
  if (!bytes) return fail(StoreError(std::move(bytes).error()));
  return std::move(*bytes);
}

// The identity a change speaks for: an edit's "uid" as its application reads it (none when
// empty); a genesis's "uid", or for one without it, an identity's own, its hash.
std::optional<Bytes> author_of(const Document &doc, const Hash &hash) {
  if (doc_prev(doc)) {
    Bytes uid = store_detail::envelope_uid(doc);
    if (uid.empty()) return std::nullopt;
    return uid;
  }
  if (auto uid = doc_uid(doc)) return uid;
  return hash.to_bytes();
}

// Every signature is by the change's author and the verifier confirms it, asked in list order
// until the first that fails. A list longer than any identity's signers is refused unasked.
rt::Task<Result<bool, StoreError>> signatures_hold(std::shared_ptr<DocumentVerifier> verifier, Hash hash,
                                                   const Document &doc, const SignedEdit &edit) {
  if (!edit.signed_ || edit.signed_->empty() || edit.signed_->size() > MAX_CHANGE_SIGNATURES) co_return false;
  const auto time = logged_time(doc);
  if (!time) co_return false;
  auto claim = claim_of(doc, *time);
  if (!claim) co_return fail(std::move(claim).error());
  const auto author = author_of(doc, hash);
  if (!author) co_return false;
  const std::vector<Signature> &sigs = *edit.signed_;
  for (size_t i = 0; i < sigs.size(); ++i) {
    if (sigs[i].uid != *author) co_return false;
    auto ok = co_await verifier->verify(sigs[i].uid, hash, sigs[i], *claim, edit.data);
    // Unjudged is not refused: the change stays out, as one the store failed to take, and a
    // puller keeps it to fetch again.
    if (!ok) co_return fail(StoreError::signer("signature not checked: " + ok.error()));
    if (!*ok) co_return false;
  }
  co_return true;
}

struct GenesisRefusal {
  std::string why;
  bool by_parent = false;  // the parent's rules, which a change of the parent may yet alter
};

// The checks a genesis passes before anything is written: its type's schema (a type whose
// schema did not compile refuses everything), that its stored form reads back as what was
// signed, and for a child the write rules, its parent's as they stand at its place (`time`,
// `hash`) in the order. The refusal's reason, or none.
rt::Task<Result<std::optional<GenesisRefusal>, StoreError>> judge_genesis(DocumentStore store, bool enforce,
                                                                          std::string type, const Document &doc,
                                                                          int64_t time, Hash hash) {
  using Reason = std::optional<GenesisRefusal>;
  if (auto s = store.check_schema(type, doc); !s) {
    if (s.error().kind() != StoreError::Kind::SchemaValidation) co_return fail(std::move(s).error());
    co_return Reason(
        GenesisRefusal{error_count("inbound genesis schema validation failed", s.error().schema_errors().size())});
  }
  if (auto s = store_detail::check_storable(doc); !s) co_return Reason(GenesisRefusal{s.error().text()});
  if (enforce && doc_parent(doc)) {
    auto violations = co_await validate_change(std::nullopt, doc, CborItem::map(), doc_uid(doc).value_or(Bytes{}),
                                               store_detail::parents_at_place(store, time, hash));
    if (!violations.empty())
      co_return Reason(GenesisRefusal{error_count("child-doc validation failed", violations.size()), true});
  }
  co_return Reason();
}

using Outcome = Result<InjectOutcome, StoreError>;

// A change as its checks left it: answered already, or decoded and verified, to be stored.
struct Checked {
  SignedEdit edit;
  Hash hash{};  // what its bytes hash to, whatever hash it claims
  std::optional<Document> doc;
  std::optional<Outcome> answer;
};

// The checks of a change under its root's mutex, before anything is written: whether it is
// logged already, a banned root, and its signatures.
// `verified`: changes whose signatures were checked already, on these very bytes.
rt::Task<Checked> check_change(std::shared_ptr<DocumentStore::Inner> in, SignedEdit edit, Hash key,
                               const std::unordered_set<Hash> *verified = nullptr) {
  Checked c;
  c.edit = std::move(edit);
  const ByteView data(c.edit.data.data(), c.edit.data.size());
  c.hash = sha256_digest(data);
  // Whether it is logged and whether its roots are banned, asked together.
  ReadBatch reads;
  const size_t logged_at = reads.get_log_entry(c.hash);
  const size_t key_banned_at = reads.is_banned(key);
  const size_t own_banned_at = c.hash != key ? reads.is_banned(c.hash) : key_banned_at;
  auto read = co_await in->persistence->read_batch(std::move(reads));
  if (!read) c.answer = fail(StoreError(std::move(read).error()));
  else if (read->log_entry(logged_at)) c.answer = InjectOutcome::duplicate();
  if (c.answer) co_return c;
  auto decoded = document_from_cbor(data);
  if (!decoded) {
    c.answer = fail(StoreError(std::move(decoded).error()));
    co_return c;
  }
  const bool genesis = !doc_prev(*decoded);

  // The ban is judged on the root the change queues under, so naming a banned root only in
  // "prev" does not pass; a genesis is also its own root, whatever "root" it carries.
  const bool key_banned = read->banned(key_banned_at);
  const bool own_banned = c.hash != key && read->banned(own_banned_at);
  if (key_banned || (genesis && own_banned)) {
    const Hash &root = key_banned ? key : c.hash;
    c.answer = InjectOutcome::rejected("root " + root.to_hex() + " is banned on this node");
    co_return c;
  }
  // A time the log cannot keep as it is, or one far ahead of this clock, is not taken: no
  // store may log it at a time of its own.
  if (auto refused = store_detail::time_refusal(*decoded, store_detail::clock_now())) {
    c.answer = std::move(*refused);
    co_return c;
  }
  if (in->verifier && !(verified && verified->count(c.hash))) {
    auto verified = co_await signatures_hold(in->verifier, c.hash, *decoded, c.edit);
    if (!verified) c.answer = fail(std::move(verified).error());
    else if (!*verified) c.answer = InjectOutcome::rejected(INVALID_SIGNATURE);
    if (c.answer) co_return c;
  }
  c.doc = std::move(*decoded);
  co_return c;
}

// Stores and logs a checked genesis as a local create does.
rt::Task<Outcome> take_genesis(DocumentStore store, std::shared_ptr<DocumentStore::Inner> in, Checked &c,
                               int64_t received, const Bytes &luid) {
  const Document &doc = *c.doc;
  const Hash hash = c.hash;
  const auto type = doc_type(doc);
  if (!type) co_return InjectOutcome::rejected("genesis missing _type");
  const auto parent = doc_parent(doc);
  const auto time = logged_time(doc);
  if (!time) co_return *store_detail::time_refusal(doc, received);
  // Where the parent stands here: a child made before its deletion joins it in the trash.
  std::optional<TrashEntry> parent_trashed;
  if (parent) {
    auto trashed = co_await in->persistence->get_trash(*parent);
    if (!trashed) co_return fail(StoreError(std::move(trashed).error()));
    parent_trashed = std::move(*trashed);
  }
  // A child its parent's rules refuse may be taken once a change of the parent ordered before
  // it arrives, and one whose parent went to the trash meanwhile once that settles: waiting.
  const auto refusal = [&in, &parent](std::string why) -> rt::Task<Outcome> {
    if (parent) {
      auto held = co_await HeldFetcher(in->persistence).fetch_document(parent->to_bytes());
      if (held) co_return InjectOutcome::waiting(std::move(why));
    }
    co_return InjectOutcome::rejected(std::move(why));
  };
  auto refused = co_await judge_genesis(store, in->enforce_write_rules, *type, doc, *time, hash);
  if (!refused) co_return fail(std::move(refused).error());
  if (*refused && !(*refused)->by_parent) co_return InjectOutcome::rejected(std::move((*refused)->why));
  if (*refused) co_return co_await refusal(std::move((*refused)->why));
  LogEntry entry;
  entry.hash = hash;
  entry.root = hash;
  entry.doc_type = *type;
  entry.time = *time;
  entry.received_at = received;
  entry.cbor = std::move(c.edit.data);
  entry.signed_ = std::move(c.edit.signed_);
  WriteBatch writes;
  if (parent_trashed) {
    // In the trash with the group its parent went with, as it went on the stores that held it
    // then, and back with it when that is restored.
    writes.expect_trashed(*parent, parent_trashed->grp).append_log(std::move(entry));
    writes.put_trash(TrashEntry{hash, doc, luid, hash, *type, parent_trashed->deleted_by, parent_trashed->deleted_at,
                                parent_trashed->grp});
    if (auto w = co_await in->persistence->write_batch(std::move(writes)); !w) {
      if (w.error().kind == PersistenceError::Kind::NotFound)
        co_return InjectOutcome::waiting(error_count("child-doc validation failed", 1));
      co_return fail(StoreError(std::move(w).error()));
    }
    co_return InjectOutcome::applied();
  }
  // A parent whose deletion committed since the write rules read it takes no new child.
  if (parent) writes.expect_not_trashed(*parent);
  const LogEntry logged{hash, std::nullopt, hash, std::nullopt, *time, 0, entry.cbor, std::nullopt};
  writes.put_document(hash, StoredDocument{doc, luid, hash}).append_log(std::move(entry));
  auto written = co_await in->persistence->write_batch(std::move(writes));
  if (!written) {
    if (parent && written.error().kind == PersistenceError::Kind::NotFound)
      co_return co_await refusal(error_count("child-doc validation failed", 1));
    co_return fail(StoreError(std::move(written).error()));
  }
  store_detail::start_timeline(*in->timelines, logged);

  auto temporal = store.temporal_changes(*type, hash, nullptr, &doc, static_cast<uint64_t>(*time), doc_uid(doc));
  if (!temporal) co_return fail(std::move(temporal).error());
  RenderBatch batch;
  batch.push_back(store_detail::type_row(store, *type, hash, doc, static_cast<uint64_t>(*time), luid));
  for (auto &op : *temporal) batch.push_back(std::move(op));
  if (auto r = co_await store.notify_render_handler(std::move(batch)); !r) co_return fail(std::move(r).error());
  co_return InjectOutcome::applied();
}

// Keeps what a staged pipeline renders, to render it once the stage is committed: of a row
// written again, only the last write, as each replaces the whole row.
class RenderCollector final : public RenderHandler {
 public:
  rt::Task<Result<void, std::string>> render(const RenderBatch &batch) override {
    for (const auto &op : batch) {
      if (const auto *up = std::get_if<render_op::Upsert>(&op)) {
        auto [it, fresh] = rows_.try_emplace({up->type_name, up->hash}, ops_.size());
        if (!fresh) {
          ops_[it->second].reset();
          it->second = ops_.size();
        }
      }
      ops_.emplace_back(op);
    }
    co_return Result<void, std::string>{};
  }
  // How many ops were collected, those replaced since too.
  size_t collected() const { return ops_.size(); }
  RenderBatch take() {
    RenderBatch out;
    for (auto &op : ops_)
      if (op) out.push_back(std::move(*op));
    ops_.clear();
    rows_.clear();
    return out;
  }

 private:
  std::vector<std::optional<RenderOp>> ops_;
  std::map<std::pair<std::string, Hash>, size_t> rows_;  // each row's last upsert
};

struct HeldRoot {
  std::shared_ptr<rt::AsyncMutex> queue;  // declared before `held`, which must go first
  rt::AsyncMutex::Guard held;
};

// A change to take in, and the root whose mutex it takes.
struct Offered {
  SignedEdit edit;
  Hash key;
  Outcome *out;
};

// Prepares the placement of each root's first change that the replay places: before the root's
// mutex is taken, checked as under it; `verified` gains each whose signatures hold. The changes
// of its root before it in the batch, each going last after the one before, are placed ahead of
// it, as under the mutex they are logged before it. The later changes of a root follow it under
// its mutex, in the replay it leaves kept. Yields the root and change of each prepared.
rt::Task<std::vector<std::pair<Hash, Hash>>> prepare_placements(DocumentStore store,
                                                                std::shared_ptr<DocumentStore::Inner> in,
                                                                const std::vector<Offered> &items,
                                                                std::unordered_set<Hash> &verified) {
  std::vector<std::pair<Hash, Hash>> out;
  // Per root: the batch's changes before the one prepared, where the row then stands, and
  // whether the root is settled (prepared, or left to the mutex's holder).
  struct Ahead {
    std::vector<LogEntry> changes;
    Hash tip{};
    int64_t latest = 0;
    bool settled = false;
  };
  std::unordered_map<Hash, Ahead> roots;
  for (const Offered &o : items) {
    Ahead &r = roots[o.key];
    if (r.settled) continue;
    r.settled = true;  // until this change is known to go last
    const ByteView data(o.edit.data.data(), o.edit.data.size());
    auto doc = document_from_cbor(data);
    if (!doc || !doc_prev(*doc)) continue;
    const auto root = doc_root(*doc) ? doc_root(*doc) : doc_prev(*doc);
    const auto time = logged_time(*doc);
    if (!root || *root != o.key || !time) continue;
    LogEntry entry;
    entry.hash = sha256_digest(data);
    entry.prev = doc_prev(*doc);
    entry.root = *root;
    entry.time = *time;
    // Placed in the kept replay near its end, it costs the mutex's holder little: left to it.
    constexpr size_t kFewFollowers = 64;
    if (auto after = in->timelines->followers(*root, *time, entry.hash); after && *after <= kFewFollowers) continue;
    auto logged = co_await in->persistence->get_log_entry(entry.hash);
    if (!logged) continue;
    if (*logged) {
      // A duplicate: not logged again, it moves nothing.
      r.settled = false;
      continue;
    }
    bool needs = false;
    if (r.changes.empty()) {
      auto places = co_await store_detail::replay_places(in->persistence, entry);
      if (!places) continue;
      needs = *places;
    } else {
      auto last = co_await store_detail::goes_last(in->persistence, entry);
      if (!last) continue;
      needs = !*last || entry.prev != r.tip || entry.time <= r.latest;
    }
    if (!needs) {
      r.tip = entry.hash;
      r.latest = entry.time;
      entry.cbor = o.edit.data;
      r.changes.push_back(std::move(entry));
      r.settled = false;
      continue;
    }
    // Checked, its signatures too, only once it is known to need a replay.
    Checked c = co_await check_change(in, o.edit, o.key, &verified);
    if (c.answer) continue;
    verified.insert(c.hash);
    entry.cbor = std::move(c.edit.data);
    co_await store_detail::prepare_placement(store, in, std::move(entry), std::move(r.changes));
    out.emplace_back(*root, c.hash);
  }
  co_return out;
}

// Takes the changes in, in their order, each checked and judged against the state the ones
// before it left, and commits them all in one batch, then renders them in one batch. The
// roots' mutexes are taken in root order, so that two batches never wait for each other, and
// held from the first check until after the render. False when the commit failed: then none
// of them is stored, and each answer is that failure.
// `placed` receives the root and time of every change logged, once committed.
rt::Task<bool> take_in(DocumentStore store, std::shared_ptr<DocumentStore::Inner> in, std::vector<Offered> items,
                       const Bytes &luid, std::vector<std::pair<Hash, int64_t>> &placed) {
  std::vector<Hash> keys;
  for (const Offered &o : items) keys.push_back(o.key);
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  // A change the replay places is placed before the mutexes are taken, so that no edit of its
  // document waits for the replay; should its log change meanwhile, it is placed again.
  std::vector<std::pair<Hash, Hash>> prepared;  // root, change
  std::unordered_set<Hash> verified;
  std::vector<HeldRoot> held(keys.size());
  constexpr int kPlacings = 3;
  for (int placing = 1;; ++placing) {
    prepared = co_await prepare_placements(store, in, items, verified);
    for (size_t i = 0; i < keys.size(); ++i) {
      held[i].queue = store.root_queue(keys[i]);
      held[i].held = co_await held[i].queue->lock();
    }
    bool stand = true;
    for (const auto &[root, change] : prepared)
      if (!co_await store_detail::prepared_stands(in, root, change)) stand = false;
    if (stand || placing == kPlacings) break;
    for (HeldRoot &h : held) {
      h.held = rt::AsyncMutex::Guard{};
      h.queue.reset();
    }
  }
  // Not taken by its change (answered before its placement was needed): let go.
  struct Unprepare {
    std::shared_ptr<DocumentStore::Inner> in;
    const std::vector<std::pair<Hash, Hash>> &prepared;
    ~Unprepare() {
      for (const auto &p : prepared) in->timelines->take_prepared(p.second);
    }
  } unprepare{in, prepared};

  auto staged = std::make_shared<StagedPersistence>(in->persistence);
  auto rendered = std::make_shared<RenderCollector>();
  auto sin = DocumentStore::Inner::staged(*in, staged, rendered);
  const DocumentStore sstore = DocumentStore::Inner::store_of(sin);
  std::vector<bool> renders(items.size(), false);
  std::vector<std::pair<Hash, int64_t>> moved;
  for (size_t i = 0; i < items.size(); ++i) {
    Outcome &out = *items[i].out;
    Checked c = co_await check_change(sin, std::move(items[i].edit), items[i].key, &verified);
    if (c.answer) {
      out = std::move(*c.answer);
      continue;
    }
    const size_t rendered_before = rendered->collected();
    // Received now, by this store's clock: the time peers' cursors over this log count in.
    const int64_t received = store_detail::clock_now();
    const int64_t time = logged_time(*c.doc).value_or(received);
    if (doc_prev(*c.doc))
      out = co_await store_detail::apply_envelope(sstore, sin, std::move(*c.doc), c.hash, received,
                                                  std::move(c.edit.data), std::move(c.edit.signed_), luid);
    else
      out = co_await take_genesis(sstore, sin, c, received, luid);
    renders[i] = rendered->collected() > rendered_before;
    // Logged inert too: its arrival may still move what the log takes after its place, and the
    // parent its children are judged by at every place after it.
    if (out && out->kind == InjectOutcome::Kind::Applied) moved.emplace_back(items[i].key, time);
  }

  if (!staged->empty()) {
    if (auto w = co_await in->persistence->write_batch(staged->take()); !w) {
      for (const Hash &k : keys) in->timelines->drop(k);
      for (Offered &o : items) *o.out = fail(StoreError(w.error()));
      co_return false;
    }
  }
  // The render follows the commit: a stop between them leaves rows that a later pass renders.
  if (auto r = co_await store.notify_render_handler(rendered->take()); !r)
    for (size_t i = 0; i < items.size(); ++i)
      if (renders[i] && *items[i].out && (*items[i].out)->kind == InjectOutcome::Kind::Applied)
        *items[i].out = fail(r.error());
  for (auto &m : moved) placed.push_back(std::move(m));
  co_return true;
}

rt::Task<std::vector<Outcome>> inject_all_impl(DocumentStore store, std::shared_ptr<DocumentStore::Inner> in,
                                               std::vector<SignedEdit> edits, Bytes luid) {
  std::vector<Outcome> out(edits.size(), Outcome(InjectOutcome::duplicate()));
  std::vector<Offered> todo;
  for (size_t i = 0; i < edits.size(); ++i) {
    auto key = edit_root(ByteView(edits[i].data.data(), edits[i].data.size()));
    if (!key) out[i] = fail(StoreError(std::move(key).error()));
    else todo.push_back(Offered{std::move(edits[i]), *key, &out[i]});
  }
  // A commit at most every kChangesPerCommit changes: the documents' mutexes are held for one
  // such part of a reply, never for a whole one, so a user's edit waits for no more.
  constexpr size_t kChangesPerCommit = 256;
  for (size_t from = 0; from < todo.size(); from += kChangesPerCommit) {
    std::vector<Offered> part(todo.begin() + static_cast<ptrdiff_t>(from),
                              todo.begin() + static_cast<ptrdiff_t>(std::min(todo.size(), from + kChangesPerCommit)));
    // Whole copies, to take each in again after a commit that failed.
    std::vector<Offered> spare = part;
    std::vector<std::pair<Hash, int64_t>> placed;
    if (co_await take_in(store, in, std::move(part), luid, placed)) {
      co_await store_detail::follow_parents(store, in, std::move(placed));
      continue;
    }
    // A change that cannot be committed fails only itself: each is taken in on its own. A
    // condition undone by a concurrent change is judged again over what is there now.
    constexpr int kAttempts = 3;
    for (const Offered &o : spare)
      for (int attempt = spare.size() > 1 ? 0 : 1; attempt < kAttempts; ++attempt) {
        std::vector<Offered> one{o};
        if (co_await take_in(store, in, std::move(one), luid, placed)) break;
        if (o.out->error().kind() != StoreError::Kind::Persistence ||
            o.out->error().persistence().kind != PersistenceError::Kind::NotFound)
          break;
      }
    co_await store_detail::follow_parents(store, in, std::move(placed));
  }
  co_return out;
}

}  // namespace

SignedEdit clone_log_entry(const LogEntry &entry) {
  SignedEdit out;
  out.hash = entry.hash;
  out.data = entry.cbor;
  out.time = static_cast<uint64_t>(entry.time);
  out.received_at = static_cast<uint64_t>(entry.received_at);
  out.signed_ = entry.signed_;
  return out;
}

rt::Task<std::vector<Result<InjectOutcome, StoreError>>> DocumentStore::inject_all(std::vector<SignedEdit> edits,
                                                                                    Bytes luid) const {
  return inject_all_impl(*this, inner_, std::move(edits), std::move(luid));
}

namespace {

rt::Task<Result<InjectOutcome, StoreError>> inject_one(DocumentStore store, SignedEdit edit, Bytes luid) {
  std::vector<SignedEdit> one;
  one.push_back(std::move(edit));
  auto out = co_await store.inject_all(std::move(one), std::move(luid));
  co_return std::move(out.at(0));
}

}  // namespace

rt::Task<Result<InjectOutcome, StoreError>> DocumentStore::inject(SignedEdit edit, Bytes luid) const {
  return inject_one(*this, std::move(edit), std::move(luid));
}

}  // namespace vorn
