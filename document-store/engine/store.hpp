// DocumentStore: the type registry and the pipelines that create, edit, trash and restore
// documents over the persistence, with signing, write rules, schemas and rendering.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "document-store/engine/signed_edit.hpp"
#include "document-store/engine/signing.hpp"
#include "document-store/engine/store_error.hpp"
#include "document-store/engine/validation_context.hpp"
#include "document-store/model/domain.hpp"
#include "document-store/model/filter.hpp"
#include "document-store/model/operators.hpp"
#include "document-store/model/schema.hpp"
#include "document-store/model/schema_validator.hpp"
#include "document-store/persistence/persistence.hpp"
#include "document-store/persistence/render.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/runtime.hpp"

namespace vorn {

// How a type's documents list their members.
struct MemberSettings {
  std::string list_field;
  std::string id_key;
  std::vector<std::string> roles;  // a member holds the keys of its role and every later one
  std::optional<std::string> role_key;
  bool operator==(const MemberSettings &) const = default;
};

// The registry record of one type; its declaration stays in the TypeSchema beside it.
struct TypeDefinition {
  std::vector<TemporalField> temporal_fields;  // ascending field name
  std::optional<MemberSettings> members;
  TimestampKey created_at;
  TimestampKey updated_at;
  bool operator==(const TypeDefinition &) const = default;
};

// Temporal fields in field-name order and the member settings of the first array field.
TypeDefinition build_type_definition(const TypeSchema &schema, TimestampKey created_at, TimestampKey updated_at);

// The application's answer for documents their own "share" entry does not grant.
class ShareResolver {
 public:
  virtual ~ShareResolver() = default;
  virtual rt::Task<bool> is_shared_with(std::optional<CborItem> share, Bytes requester, Hash hash, Document doc) = 0;
  // Whether is_shared_with may say yes to anyone for this document, now or later: the store
  // refuses a change too big for a reply to such a document when it is made. One that cannot
  // tell says yes.
  virtual bool may_share(const Document &) const { return true; }
};

// An application's own reading of member lists, asked before the store's.
class MemberProvider {
 public:
  virtual ~MemberProvider() = default;
  virtual std::optional<std::vector<ListId>> members(const Document &doc, const std::string &type_name) = 0;
  virtual std::vector<std::string> share_keys(const Document &doc, const Hash &id,
                                              const std::optional<std::string> &type_name,
                                              const std::vector<std::string> &roles) = 0;
};

class ShareKeySource {
 public:
  virtual ~ShareKeySource() = default;
  virtual std::vector<std::string> document_share_keys(const Document &doc, const Hash &id,
                                                       std::optional<std::string> type_name) const = 0;
};

// The claim of every store signature, as canonical CBOR.
struct CreateIntent {
  std::string type_name;
  int64_t time = 0;
};
struct EditIntent {
  Hash root;
  int64_t time = 0;
};
Result<Bytes, CodecError> intent_bytes(const std::variant<CreateIntent, EditIntent> &intent);

// Put (replacing an entry of that key) into the update's "$pull" / "$push" map.
Update update_remove_from_list(Update update, std::string key, CborItem value);
Update update_add_to_list(Update update, std::string key, CborItem value);

// What a move to the trash, or back from it, did: the render operations to hand to the render
// handler, and the roots it moved in the order they moved.
struct TrashMove {
  RenderBatch render;
  std::vector<Hash> roots;
};

// A TrashMove not committed yet, for a caller that commits its writes with its own.
struct TrashPlan {
  WriteBatch writes;
  TrashMove move;
};

// The result of an edit: the new envelope's hash, and whether it deleted the document.
struct EditOutcome {
  Hash hash;
  bool tombstone = false;
  bool operator==(const EditOutcome &) const = default;
};

// What became of a change offered to `inject`: a refusal names its reason and writes nothing.
// Waiting is a refusal over where this store stands now, not over the change's place in the
// log (a parent in the trash here, a change it depends on not held yet): the same change
// offered again after a later one may be taken, so a puller keeps it to offer again, and
// goes on with what follows it.
struct InjectOutcome {
  enum class Kind : uint8_t { Applied, Duplicate, Rejected, Waiting };
  Kind kind = Kind::Applied;
  std::string reason;  // Rejected and Waiting; Applied when logged inert

  static InjectOutcome applied() { return {Kind::Applied, {}}; }
  static InjectOutcome duplicate() { return {Kind::Duplicate, {}}; }
  static InjectOutcome rejected(std::string why) { return {Kind::Rejected, std::move(why)}; }
  static InjectOutcome waiting(std::string why) { return {Kind::Waiting, std::move(why)}; }
  // Logged, yet refused at its place in the order: it changes nothing unless a change that
  // arrives later alters what comes before it.
  static InjectOutcome inert(std::string why) { return {Kind::Applied, std::move(why)}; }
  bool refused() const { return kind == Kind::Rejected || kind == Kind::Waiting; }
  bool operator==(const InjectOutcome &) const = default;
};

// Furthest a change's time may run ahead of this store's clock. A peer whose clock is off by up
// to a day (a wrong date, local time taken for UTC) is still taken in at once; a change stamped
// further ahead waits until this clock comes near it: taken now, every later change of its
// document would be stamped after it, and read as made in that future, for good.
inline constexpr int64_t MAX_CHANGE_AHEAD_MS = 2LL * 24 * 60 * 60 * 1000;

// Most signatures a change may carry: an identity has at most this many signers.
inline constexpr size_t MAX_CHANGE_SIGNATURES = 16;
// Largest change made here to a document shared with anyone but its owner: a peer fetches
// each change in one sync reply, which carries its hash, times and signatures beside it.
inline constexpr size_t MAX_SHARED_CHANGE_BYTES = 3 * 1024 * 1024 - 8 * 1024;

// A logged change as sync sends it: the entry's hash, bytes, times and signatures, unchecked.
SignedEdit clone_log_entry(const LogEntry &entry);

// Most bytes of one page of a document's history: a document of large changes pages by size
// as well as by count.
inline constexpr uint64_t MAX_VERSIONS_PAGE_BYTES = 32 * 1024 * 1024;

// A document's history as its log replays it, one page of it: `states[i]` is the state the
// edit `edits[i]` made (absent: the document did not exist after it); the genesis state, when
// inside the page, is the last of `states` with no edit beside it.
struct DocumentVersions {
  Document original;                            // the first entry by time
  std::vector<std::optional<Document>> states;  // newest first
  std::vector<LogEntry> edits;                  // newest first
  uint64_t edit_count = 0;                      // every entry after the first, before paging
};

// Deepest path an edit may name: one more and the edited document could not be read back.
inline constexpr size_t MAX_PATH_SEGMENTS = MAX_DECODE_DEPTH;

// A bundle of shared handles: a copy shares every registry, slot, queue and hook. Install the
// hooks before handing copies out.
class DocumentStore final : public ShareKeySource {
 public:
  // create_store: empty registries, a fetcher over the persistence, a new schema validator,
  // no hooks, write rules enforced.
  static DocumentStore create(std::shared_ptr<Persistence> persistence);

  // ---- hooks ----
  void set_signer(std::shared_ptr<DocumentSigner> s);
  void set_verifier(std::shared_ptr<DocumentVerifier> v);
  void set_render_handler(std::shared_ptr<RenderHandler> h);
  void set_permission_resolver(std::shared_ptr<PermissionResolver> r);
  void set_member_provider(std::shared_ptr<MemberProvider> m);
  void set_enforce_write_rules(bool on);
  // Told the roots of the documents each committed change touched, as it goes to the render
  // handler: in the committing task, so it must not wait. Listeners are only ever added.
  using ChangeListener = std::function<void(const std::vector<Hash> &roots)>;
  void add_change_listener(ChangeListener listener);
  bool enforce_write_rules() const;
  std::shared_ptr<Persistence> persistence() const;
  std::shared_ptr<DocumentFetcher> fetcher() const;
  std::shared_ptr<MemberProvider> member_provider() const;
  std::shared_ptr<DocumentVerifier> verifier() const;
  std::shared_ptr<SchemaValidator> schema_validator() const;
  // The bytes the documents' kept replays hold now: what this store keeps to place changes
  // taken in out of order.
  size_t kept_replay_bytes() const;
  // The changes the documents' kept replays took so far: what placing changes cost.
  uint64_t replayed_changes() const;

  // ---- type registry ----
  // TypeAlreadyRegistered leaves both registries as they were. A schema that does not compile
  // gives SchemaValidation [{name, "schema_compile", text}] and stays registered, but every
  // document of that type is then refused with the same error rather than going unchecked.
  Result<void, StoreError> register_type(TypeSchema schema, TimestampKey created_at = TimestampKey::standard(),
                                         TimestampKey updated_at = TimestampKey::standard());
  std::optional<TypeDefinition> type_definition(std::string_view name) const;
  std::shared_ptr<const TypeSchema> schema_for_type(std::string_view name) const;
  std::vector<std::string> list_schemas() const;
  // The types whose documents list members, with their settings, copied under one read lock.
  std::vector<std::pair<std::string, MemberSettings>> readable_types() const;
  // The type's schema check, including the refusal of a type whose schema did not compile.
  Result<void, StoreError> check_schema(std::string_view type_name, const Document &doc) const;

  void set_share_resolver(std::shared_ptr<ShareResolver> resolver);
  std::shared_ptr<ShareResolver> share_resolver() const;

  std::vector<std::string> document_share_keys(const Document &doc, const Hash &id,
                                               std::optional<std::string> type_name) const override;

  ValidationContext validation_context() const;

  // ---- rendering helpers ----
  std::vector<TemporalField> temporal_fields(std::string_view type_name) const;
  Result<RenderBatch, StoreError> temporal_changes(std::string_view type_name, const Hash &hash,
                                                   const Document *old_doc, const Document *new_doc, uint64_t time,
                                                   std::optional<Bytes> identity) const;
  // Archives every temporal item the document holds, for a document leaving the store.
  Result<RenderBatch, StoreError> temporal_removals(std::string_view type_name, const Hash &root,
                                                    const Document *doc, uint64_t time,
                                                    std::optional<Bytes> remover) const;

  // The per-root mutex that serialises local edits and ingest of one document. Keep the pointer
  // while holding or awaiting it: once no one does, the root's entry goes away.
  std::shared_ptr<rt::AsyncMutex> root_queue(const Hash &root) const;
  // Roots that have a mutex now (for diagnostics).
  size_t root_queue_count() const;

  // ---- pipelines ----
  rt::Task<Result<Hash, StoreError>> create_document(Document doc, std::string type_name, Bytes luid) const;
  // The stored document alone (no "hash", no luid); none when the hash is no document's key.
  rt::Task<Result<std::optional<Document>, StoreError>> get(Hash hash) const;
  // An empty batch, or no handler: success without a call.
  rt::Task<Result<void, StoreError>> notify_render_handler(RenderBatch batch) const;

  // Locates the document by the filter's "hash" (its row key, else a logged edit's root),
  // checks the other predicates, applies the update and records a signed envelope. Edits of
  // one root run one at a time. With "$restore" the hash names a trashed document instead, and
  // its whole deletion group comes back; the filter's other predicates and the update's other
  // operators are then ignored.
  rt::Task<Result<EditOutcome, StoreError>> edit_document(Bytes uid, EditFilter filter, Update update) const;

  // Replaces the document's user content (everything but the system keys and the type's own
  // timestamp columns) with that of `content`, as one edit of the minimal update; none when
  // nothing differs. `root` names a stored row only, never a logged edit. The difference is
  // taken under the root's mutex, against the state the edit applies to.
  rt::Task<Result<std::optional<EditOutcome>, StoreError>> save_document(Bytes uid, Hash root,
                                                                         Document content) const;
  // Deletes the document with a "$delete" edit; the roots of every document it moved.
  rt::Task<Result<std::vector<Hash>, StoreError>> remove_document(Bytes uid, Hash root) const;

  // ---- inspection ----
  // Replays the whole log of `root` and keeps one page of it, newest first: `offset` items
  // skipped, at most `limit` kept, and as many as fit in `max_bytes` of encoding with the
  // original, but at least one. None when the log holds nothing for the root.
  rt::Task<Result<std::optional<DocumentVersions>, StoreError>> inspect_versions(
      Hash root, uint64_t limit, uint64_t offset, uint64_t max_bytes = MAX_VERSIONS_PAGE_BYTES) const;
  // The row the renderer would write for the stored document, timed by its latest log entry.
  rt::Task<Result<std::optional<Document>, StoreError>> render_for(Hash root) const;

  // ---- repair ----
  // Renders the root again when its rendered row is missing, differs from the row its stored
  // state renders to, or outlived its move to the trash (a stop between a commit and its
  // render leaves that); true when it rendered. Without a way to read rows back it renders.
  rt::Task<Result<bool, StoreError>> render_again(Hash root) const;
  // The same for every document that could have fallen behind, live or in the trash: how many
  // were rendered again. A renderer that keeps a mark of how far its rows follow the log is
  // asked only about the documents changed after it (with the groups their deletions and
  // restores moved); without one, or with one another log made, every document is checked and
  // rows of documents not held at all are dropped. From then on the store moves the mark on
  // whenever no change is between its commit and its render.
  rt::Task<Result<size_t, StoreError>> render_all_again() const;
  // Moves the mark on now, when the store keeps one and no change is under way; true when the
  // mark stands at the log's latest entry.
  rt::Task<Result<bool, StoreError>> keep_render_mark() const;

  // Moves a live document and all its live descendants to the trash under `group`, children
  // before parents, in one atomic write, and names the render operations that take them out.
  // A root with no row moves nothing.
  rt::Task<Result<TrashMove, StoreError>> trash_subtree(Hash root, Hash group, Bytes deleted_by,
                                                        int64_t deleted_at) const;
  // Brings every member of a deletion group back in one atomic write; the group's root
  // document continues from `restoring`. Renders one Upsert per restored typed document, then
  // the inserts that open its temporal items again.
  rt::Task<Result<TrashMove, StoreError>> restore_group(Hash group, Hash restoring) const;

  // The same two, returning their writes instead of committing them; they take no root lock.
  // The trash plan carries conditions on the states it read: its batch then fails with the
  // persistence's NotFound when a descendant changed meanwhile, and the plan must be made again.
  rt::Task<Result<TrashPlan, StoreError>> plan_trash_subtree(Hash root, Hash group, Bytes deleted_by,
                                                             int64_t deleted_at) const;
  // The restore's plan opens the group's temporal items again as of `restored_at`.
  rt::Task<Result<TrashPlan, StoreError>> plan_restore_group(Hash group, Hash restoring, uint64_t restored_at) const;

  // Takes in a change made elsewhere, one change per root at a time: a logged one is a
  // Duplicate; a banned root, a missing or bad signature (with a verifier installed: each by
  // the identity the change names) or a refused change is Rejected with nothing written; a
  // genesis is stored, logged and rendered as a local create is, received now. An edit that
  // continues the stored state moves it on; any other is placed by replaying the root's whole
  // log, so stores holding the same log show the same document. A restore undoes only the
  // deletion its root is in the trash for.
  rt::Task<Result<InjectOutcome, StoreError>> inject(SignedEdit edit, Bytes luid) const;
  // Takes in the changes of one reply as `inject` takes each in order, each judged against the
  // state the ones before it left, and commits those it stores in one batch and renders them
  // in one batch after: a stop before that commit leaves none of them. One outcome per change.
  // Signatures are verified before any root is locked; the roots of the batch stay locked
  // until it is rendered. A commit that fails takes them in one at a time instead.
  rt::Task<std::vector<Result<InjectOutcome, StoreError>>> inject_all(std::vector<SignedEdit> edits,
                                                                      Bytes luid) const;
  // A change taken in before the one it continues waits apart, its document as it stood, and
  // takes its place with that one, so changes arriving newest first are replayed once. This
  // places every change still waiting as the log's replay orders it (taken at once, as one
  // whose predecessor never comes), each document moved to what its whole log replays to, and
  // yields the roots that moved. A puller calls it once it has taken in what a peer offered.
  rt::Task<Result<std::vector<Hash>, StoreError>> place_waiting() const;

  struct Inner;

 private:
  explicit DocumentStore(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<Inner> inner_;
};

}  // namespace vorn
