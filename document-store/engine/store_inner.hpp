// The shared state behind every copy of a DocumentStore, and helpers the store's pipeline
// files share; included only by the store's own sources.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "document-store/engine/store.hpp"

namespace vorn {

namespace store_detail {

struct Timeline;
struct Prepared;

// The replays of documents' logs kept between changes, so that a change taken in is placed at
// the cost of what follows its place. Whoever holds a root's mutex takes its timeline out and
// puts it back once it follows the log as stored; every other change of the log drops it. At
// most kMost are kept, kMostBytes in all, the least used going first; one larger than that on
// its own is not kept.
class Timelines {
 public:
  static constexpr size_t kMost = 64, kMostBytes = 32 << 20;
  std::shared_ptr<Timeline> take(const Hash &root);
  void put(const Hash &root, std::shared_ptr<Timeline> t);
  void drop(const Hash &root);
  // What the timelines kept hold now, in bytes.
  size_t held_bytes();
  // Roots with a change taken in that waits apart for the one it continues, until
  // DocumentStore::place_waiting takes them; kept whether or not their timeline is.
  void note_waiting(const Hash &root);
  std::vector<Hash> take_waiting();
  // True once, for the first caller: what waited apart when the store last stopped is still
  // to be read from the log. `again` makes the next caller read it, after a read that failed.
  bool first_look(bool again = false);
  // Whether a timeline of `root` is kept.
  bool holds(const Hash &root);
  // The changes the kept replays took, for a test to count.
  void count_replayed(uint64_t n) { replayed_ += n; }
  uint64_t replayed() const { return replayed_; }

  // A copy of the kept timeline of `root`, to place a change in without its mutex; none when
  // none is kept.
  std::shared_ptr<Timeline> copy(const Hash &root);
  // How many places of the kept timeline of `root` a change at (`time`, `change`) goes before,
  // about: what placing it replays. None when none is kept.
  std::optional<size_t> followers(const Hash &root, int64_t time, const Hash &change);

  // Placements of changes replayed before their root's mutex was taken, by the
  // change: each is held for one batch, kMostBytes in all; one that does not fit is not held.
  void prepare(const Hash &change, std::shared_ptr<Prepared> p);
  std::shared_ptr<Prepared> take_prepared(const Hash &change);
  bool has_prepared(const Hash &change);

 private:
  struct Kept {
    std::shared_ptr<Timeline> timeline;
    uint64_t used = 0;  // its last use
    size_t bytes = 0;
  };
  void erase(std::unordered_map<Hash, Kept>::iterator it);

  std::mutex mu_;
  uint64_t uses_ = 0;
  size_t bytes_ = 0;
  std::unordered_map<Hash, Kept> kept_;
  std::unordered_set<Hash> waiting_;
  bool looked_ = false;
  std::atomic<uint64_t> replayed_{0};
  size_t prepared_bytes_ = 0;
  std::unordered_map<Hash, std::pair<std::shared_ptr<Prepared>, size_t>> prepared_;
};

}  // namespace store_detail

struct DocumentStore::Inner {
  std::shared_ptr<Persistence> persistence;

  mutable std::shared_mutex types_mu;
  std::unordered_map<std::string, TypeDefinition> types;
  // Types whose schema is not compiled (yet, or ever): their documents are refused.
  std::unordered_map<std::string, std::string> uncompiled;

  mutable std::shared_mutex schemas_mu;
  std::unordered_map<std::string, std::shared_ptr<const TypeSchema>> schemas;

  mutable std::shared_mutex share_mu;
  std::shared_ptr<ShareResolver> share_resolver;

  // Per-root mutexes, each entry held only while someone holds or awaits its mutex: the last
  // owner's release takes the entry out.
  mutable std::mutex queues_mu;
  std::unordered_map<Hash, std::weak_ptr<rt::AsyncMutex>> inject_queues;

  // Moving the render mark on (store_rerender.cpp), under queues_mu. Every change commits and
  // renders under its root's mutex, so with no root mutex alive every logged change is
  // rendered; `generation` counts root mutexes handed out, so that a mark read while none was
  // alive is kept only when none was taken meanwhile.
  struct MarkKeeping {
    bool on = false;           // a start's render has run and the renderer keeps marks
    bool running = false;      // a keeper task is on its way
    bool again = false;        // the roots went idle again while it ran
    int holds = 0;             // renders at start under way: their documents may still lag
    bool fell_behind = false;  // a render failed: rows may lag until the next start
    uint64_t generation = 0;
    std::optional<RenderMark> kept;
  } mark;

  std::shared_ptr<PermissionResolver> permission_resolver;
  std::shared_ptr<DocumentFetcher> fetcher;
  std::shared_ptr<DocumentSigner> signer;
  std::shared_ptr<DocumentVerifier> verifier;
  std::shared_ptr<MemberProvider> member_provider;
  std::shared_ptr<RenderHandler> render_handler;
  std::mutex listeners_mu;
  std::vector<std::shared_ptr<const ChangeListener>> change_listeners;  // under listeners_mu
  std::shared_ptr<SchemaValidator> schema_validator;
  std::atomic<bool> enforce_write_rules{true};
  // Shared with every staged copy: a batch places its changes in them before it commits.
  std::shared_ptr<store_detail::Timelines> timelines = std::make_shared<store_detail::Timelines>();

  // A store over `persistence` that renders through `render`, with copies of these registries
  // and these hooks otherwise. Its root mutexes are its own: take the original's.
  static std::shared_ptr<Inner> staged(const Inner &from, std::shared_ptr<Persistence> persistence,
                                       std::shared_ptr<RenderHandler> render);
  static DocumentStore store_of(std::shared_ptr<Inner> in) { return DocumentStore(std::move(in)); }
};

namespace store_detail {

// Whether two states are one document, whatever the order of their keys and whether its maker's
// signatures are kept in it.
bool same_content(const Document &a, const Document &b);

// Refuses a document whose JSON form would not read back as the same value (a repeated key,
// NaN, a literal {"__buf": ...} map): what is signed must be what is stored.
Result<void, StoreError> check_storable(const Document &doc);

// Refuses a change of `bytes` encoded bytes over MAX_SHARED_CHANGE_BYTES when `doc`, the state
// it leaves or the one it removes, may be served to a peer: no peer could fetch it.
Result<void, StoreError> check_change_size(const DocumentStore &store, const Document &doc, size_t bytes);
// The same for an edit of `root` from `before` to `after` (none: a deletion); an edit that
// shares a private document is refused when its log holds a change over the limit already.
rt::Task<Result<void, StoreError>> check_edit_size(DocumentStore store, Hash root, const Document &before,
                                                   const Document *after, size_t bytes);

// A change made here, as its log entry keeps it. The intent names the root (a genesis is its
// own) and the time; its canonical bytes are the claim of the change's signature.
struct LocalChange {
  Hash hash;  // SHA-256 of `cbor`
  Bytes cbor;
  std::optional<Hash> prev;  // none for a genesis
  std::optional<std::string> doc_type;
  std::variant<CreateIntent, EditIntent> intent;
};

// The log entry of a local change, received when it was made, with the change signed for
// `uid` over its hash when the store has a signer; a signature without a claim gets the
// intent's bytes as its claim.
rt::Task<Result<LogEntry, StoreError>> local_log_entry(std::shared_ptr<DocumentSigner> signer, Bytes uid,
                                                       LocalChange change);

// The Upsert of a document's row in its type's table: the flat row under the timestamp names
// the type registers (the standard ones for a type not registered), `time` as updated-at.
render_op::Upsert type_row(const DocumentStore &store, const std::string &type_name, const Hash &root,
                           const Document &doc, uint64_t time, const Bytes &luid);

// Moves root's subtree to the trash in one batch after the writes of `prefix`, walking again
// when a descendant changed between the walk and the commit. None when root has no row:
// nothing is written, not even the prefix. Root's trashed copy stands at `stands_at`, the last
// change its log takes (none: its row's, when nothing of its own log moved it).
rt::Task<Result<std::optional<TrashMove>, StoreError>> commit_trash(DocumentStore store, std::shared_ptr<Persistence> p,
                                                                    Hash root, Hash group, Bytes deleted_by,
                                                                    int64_t deleted_at, WriteBatch prefix,
                                                                    std::optional<Hash> stands_at = std::nullopt);

// The update of an edit made from the state it changes: built under the root's mutex from the
// stored document; none for no edit at all.
using UpdateBuilder = std::function<Result<std::optional<Update>, StoreError>(const Document &stored)>;

// An edit of the row stored under `root` (a row key only, never a logged edit) with the
// update `build` makes of it; none when it makes none.
rt::Task<Result<std::optional<EditOutcome>, StoreError>> edit_built(DocumentStore store,
                                                                    std::shared_ptr<DocumentStore::Inner> in, Bytes uid,
                                                                    Hash root, UpdateBuilder build);

// The "$restore" edit: brings back the whole deletion group of the trashed document `given`
// (any member) under a signed restore envelope, logged in the same batch that moves it.
rt::Task<Result<EditOutcome, StoreError>> restore_edit(DocumentStore store, std::shared_ptr<DocumentStore::Inner> in,
                                                       Bytes uid, Hash given);

// The failure of a child's batch whose parent went to the trash meanwhile: what the write
// rules say of a parent they cannot find.
StoreError parent_gone(const Hash &parent);

// The store's validation context with a reader of parents, live or in the trash, as each one's
// log stands at the place of the change (`time`, `change`) in the order: what a change taken
// in or replayed is judged by.
ValidationContext parents_at_place(const DocumentStore &store, int64_t time, const Hash &change);

// A refusal's reason that counts the errors behind it: "<what>: <n> error(s)".
std::string error_count(const char *what, size_t n);

// A change's own "time", when the log's signed time column can hold it.
std::optional<int64_t> logged_time(const Document &change);

// This store's clock as the log keeps times.
int64_t clock_now();

// Why a change's own time is not one every store logs alike: none or outside 0 to 2^63 - 1 ms
// (refused for good), or more than MAX_CHANGE_AHEAD_MS past `now` (waits for this clock).
// None when it is.
std::optional<InjectOutcome> time_refusal(const Document &change, int64_t now);

// The identity an edit envelope speaks for: its first "uid" when that is a non-empty byte
// string, else empty.
Bytes envelope_uid(const Document &envelope);

// What one logged change does when its log is replayed over `current`.
struct ReplayStep {
  std::optional<Document> state;  // none: the change deletes the document
  bool restores = false;          // it undoes a deletion
  Bytes uid;                      // as envelope_uid reads it
};
Result<ReplayStep, StoreError> replay_entry(const Document &current, const LogEntry &entry);

// The log's entries in the order every store replays them: the genesis first, then each one
// once the entry its "prev" names is applied. Empty when the genesis is not logged.
std::vector<const LogEntry *> replay_order(const std::vector<LogEntry> &entries, const Hash &root);

// One place of the store's replay, the genesis first: the change, whether it was refused there
// (it then changed nothing), the state the changes after it apply to (kept through a deletion,
// as a restore brings it back) and whether the document is deleted after it.
struct ReplayedChange {
  const LogEntry &entry;
  bool refused;
  const Document &state;
  bool deleted;
};
using ReplayVisitor = std::function<void(const ReplayedChange &)>;

// Replays `entries`, the log of `root`, as the store places a change: each change judged
// against the state its place in the order gives, as taking changes in judges them. Every
// reader of a log's history goes through it, so what it shows is what the store holds. A log
// without its genesis fails with NotFound.
rt::Task<Result<void, StoreError>> replay_judged(DocumentStore store, std::vector<LogEntry> entries, Hash root,
                                                 ReplayVisitor visit);

// The time of a change made here after the changes its document's log takes, the latest at
// `latest` (none: nothing taken): the wall clock, yet at least 1 ms past that, so that it
// replays after every change that made the state it was made on. Changes the log holds but
// refuses set no clock: a stamp far ahead on one of them moves nothing. Never more than
// MAX_CHANGE_AHEAD_MS past the clock, so peers take it and it stays in range.
uint64_t stamp_after(std::optional<int64_t> latest);
// The latest time of the changes at which the logs of `parent` and of its ancestors stand (each
// one's row, live or in the trash): none when no parent is held. A child's change is judged by
// its parent as the parent's log stands at the change's place; stamped after this, that is the
// parent its maker saw, on every store. At most kMostAncestorsStamped are read.
inline constexpr size_t kMostAncestorsStamped = 64;
rt::Task<Result<std::optional<int64_t>, StoreError>> ancestors_latest(std::shared_ptr<Persistence> db,
                                                                      std::optional<Hash> parent);
// stamp_after the logged change `last_taken` and the changes the logs of `parent` (the
// document's, none for a root document) and its ancestors stand at: for an edit of a live
// document, the change its row holds, which every change its log takes replays before.
rt::Task<Result<uint64_t, StoreError>> stamp(std::shared_ptr<Persistence> db, Hash last_taken,
                                             std::optional<Hash> parent);
// stamp_after the latest change that `root`'s log takes, as its replay finds them, and its
// ancestors' as `stamp` reads them: for a change whose place no row tells, a restore of a
// document edited in the trash.
rt::Task<Result<uint64_t, StoreError>> stamp_replayed(DocumentStore store, Hash root, std::optional<Hash> parent);

// Whether taking in `entry` (its hash, prev, root and time; not logged) replays its document's
// log: it does not both continue the row and go last.
rt::Task<Result<bool, StoreError>> replay_places(std::shared_ptr<Persistence> db, const LogEntry &entry);
// The placement of `entry` (verified, not logged) replayed on its document's log as it stands
// with `ahead` (changes of the same batch logged before it, each going last) placed first,
// while no mutex is held, for replayed_with to use under the root's mutex if the log is then
// the same: so a change the replay places makes no edit of its document wait for that replay.
// Nothing is prepared for a child, whose verdicts follow its parent's log.
// REQUIRES: the caller holds no root mutex.
rt::Task<void> prepare_placement(DocumentStore store, std::shared_ptr<DocumentStore::Inner> in, LogEntry entry,
                                 std::vector<LogEntry> ahead = {});
// False when a placement prepared for `change` stands on a log that changed since.
// REQUIRES: the caller holds the root's mutex.
rt::Task<bool> prepared_stands(std::shared_ptr<DocumentStore::Inner> in, Hash root, Hash change);

// Logs `entry` (a change of the trashed `trashed.root`, its doc_type set) and settles the trashed
// copy on what the whole log replays to; when that ends live after a deletion of the root's
// own, its group comes back with it. One refused at its place is logged inert, unless it is
// `made_here`: then it is refused and nothing is written.
// REQUIRES: the caller holds the root's mutex.
rt::Task<Result<InjectOutcome, StoreError>> settle_trashed(DocumentStore store, std::shared_ptr<DocumentStore::Inner> in,
                                                           LogEntry entry, TrashEntry trashed, bool made_here);

// `entry`, taken last in its log and judged against the state its row held: the document's
// kept replay, when there is one, takes it as its next place, so that the next change placed
// before the newest replays only what follows its place. `after` is the state it left (none:
// deleted by `uid`), unless it was `refused` there.
// REQUIRES: the caller holds the root's mutex; `entry` is, or is about to be, logged.
void follow_last(Timelines &timelines, const LogEntry &entry, bool refused, const std::optional<Document> &after,
                 const Bytes &uid);

// The kept replay of a document whose genesis, `genesis`, was just logged, so that its changes
// taken in order carry it on from the start.
// REQUIRES: the caller holds the root's mutex.
void start_timeline(Timelines &timelines, const LogEntry &genesis);

// Whether `entry`, not logged yet, goes last in its log's order, continuing no change that
// arrived before it: then it moves the state its place gives one step, with no replay.
rt::Task<Result<bool, StoreError>> goes_last(std::shared_ptr<Persistence> db, const LogEntry &entry);
// The same, told by the tail of its log as read with `entry` as the change that follows.
bool goes_last(const LogTail &tail, const LogEntry &entry);

// Logs `entry` (a change of the live document `stored`, its doc_type set) with the row and its
// rendering moved to what the whole log replays to with it, placed where the order puts it.
// One refused at its place is logged inert, unless it is `made_here`: then it is refused and
// nothing is written. `logged`, when given, is how many changes the log holds, read under the
// mutex with the row.
// REQUIRES: the caller holds the root's mutex.
rt::Task<Result<InjectOutcome, StoreError>> settle_live(DocumentStore store, std::shared_ptr<DocumentStore::Inner> in,
                                                        LogEntry entry, StoredDocument stored, Bytes uid, Bytes luid,
                                                        bool made_here, std::optional<size_t> logged = std::nullopt);

// Takes in an edit or restore envelope made elsewhere (one with a 32-byte "prev"): judged
// against the stored document, then logged in the same batch that moves the document on.
// REQUIRES: the caller holds the envelope's root mutex; `hash` is SHA-256 of `data`.
rt::Task<Result<InjectOutcome, StoreError>> apply_envelope(DocumentStore store,
                                                           std::shared_ptr<DocumentStore::Inner> in,
                                                           Document envelope, Hash hash, int64_t received, Bytes data,
                                                           std::optional<std::vector<Signature>> signed_, Bytes luid);

// Whether `tombstone` is a logged deletion of `root`.
rt::Task<Result<bool, StoreError>> logged_deletion_of(std::shared_ptr<Persistence> db, Hash tombstone, Hash root);

// Where a child's own log leaves it, each change judged at its place, its creation too.
struct OwnStanding {
  bool refused = false;           // its parent's rules at its place refuse its creation
  std::optional<Document> state;  // none: deleted
  Document kept;                  // deleted: the state a restore brings back
  Hash made_by{};                 // the last change taken; for a deletion, its tombstone
  Hash last{};                    // the last change taken, whatever it did
  int64_t time = 0;               // made_by's
  Bytes deleted_by;
};
// REQUIRES: the caller holds the root's mutex.
rt::Task<Result<OwnStanding, StoreError>> own_standing(DocumentStore store, Hash root);

// After changes of the roots given (each with the earliest time of them) were committed: each
// that is a child follows its parent's standing, and so do their descendants, each judged
// again from its own log as its parent's now stands where it holds changes at or after that
// time. A child takes its parent's standing: live only under a live parent, in the trash in
// its parent's group, and no document at all where its parent's rules refuse its creation.
// REQUIRES: the caller holds no root mutex.
rt::Task<Result<void, StoreError>> settle_children(DocumentStore store, std::shared_ptr<DocumentStore::Inner> in,
                                                   std::vector<std::pair<Hash, int64_t>> changed);

// settle_children, a failure logged: the children stay where they stood until their parents
// change again.
rt::Task<void> follow_parents(DocumentStore store, std::shared_ptr<DocumentStore::Inner> in,
                              std::vector<std::pair<Hash, int64_t>> changed);
// The same after the logged change `change` was made here, as where it is taken in.
rt::Task<void> follow_change(DocumentStore store, std::shared_ptr<DocumentStore::Inner> in, Hash change);

// The roots went idle: starts a task that moves the render mark on, unless one runs.
// REQUIRES: queues_mu is not held.
void render_mark_idle(const std::shared_ptr<DocumentStore::Inner> &in);

}  // namespace store_detail

}  // namespace vorn
