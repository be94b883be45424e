// The store object: construction, hooks, the type and schema registries, share keys, the
// per-root queues, lookups, the render notification, signing intents and list updates.
#include "document-store/engine/store.hpp"

#include <algorithm>

#include "document-store/engine/fetcher.hpp"
#include "document-store/engine/store_inner.hpp"
#include "document-store/model/json.hpp"

namespace vorn {

// Implements the shared core of the store: a handle whose copies all point at one Inner, which
// holds the hooks, the type and schema registries, the change listeners and the per-root mutexes.
// Types, schemas, the share resolver, the listeners and the queues have separate mutexes; each is
// held only to read or change its own state, and is released before a schema compiles or a
// provider, listener or render handler runs. Writers take a root's mutex from root_queue, and a
// finished batch goes through notify_render_handler, listeners first. The helpers in store_detail
// check a change's size and storability, then build its signed log entry and its row.
DocumentStore DocumentStore::create(std::shared_ptr<Persistence> persistence) {
  auto in = std::make_shared<Inner>();
  in->persistence = persistence;
  in->fetcher = std::make_shared<PersistenceFetcher>(std::move(persistence));
  in->schema_validator = std::make_shared<SchemaValidator>();
  return DocumentStore(std::move(in));
}

// Builds a second Inner over another persistence and render handler, with the registries copied
// and the hooks taken over. The change listeners, the root queues and the render mark are not
// copied: a batch notified through the new Inner tells none of `from`'s listeners, and a root
// locked in one is not locked in the other. Types registered in `from` afterwards do not appear
// here.
std::shared_ptr<DocumentStore::Inner> DocumentStore::Inner::staged(const Inner &from,
                                                                   std::shared_ptr<Persistence> persistence,
                                                                   std::shared_ptr<RenderHandler> render) {
  auto in = std::make_shared<Inner>();
  {
    // The three registry locks are taken one after another and never nested, so this copy cannot
    // deadlock with register_type, which also holds one at a time.
    std::shared_lock l(from.types_mu);
    in->types = from.types;
    in->uncompiled = from.uncompiled;
  }
  {
    std::shared_lock l(from.schemas_mu);
    in->schemas = from.schemas;
  }
  {
    std::shared_lock l(from.share_mu);
    in->share_resolver = from.share_resolver;
  }
  // The fetcher copies the pointer before the next line moves it away; swapped, the fetcher would
  // be built over null.
  in->fetcher = std::make_shared<PersistenceFetcher>(persistence);
  in->persistence = std::move(persistence);
  in->permission_resolver = from.permission_resolver;
  in->signer = from.signer;
  in->verifier = from.verifier;
  in->member_provider = from.member_provider;
  in->render_handler = std::move(render);
  in->schema_validator = from.schema_validator;
  // The flag is an atomic, which cannot be copied as a whole, so its value is read out. A later
  // set_enforce_write_rules on either store leaves the other as it is.
  in->enforce_write_rules = from.enforce_write_rules.load();
  in->timelines = from.timelines;
  return in;
}

void DocumentStore::set_signer(std::shared_ptr<DocumentSigner> s) { inner_->signer = std::move(s); }
void DocumentStore::set_verifier(std::shared_ptr<DocumentVerifier> v) { inner_->verifier = std::move(v); }
void DocumentStore::set_render_handler(std::shared_ptr<RenderHandler> h) { inner_->render_handler = std::move(h); }
void DocumentStore::set_permission_resolver(std::shared_ptr<PermissionResolver> r) {
  inner_->permission_resolver = std::move(r);
}
void DocumentStore::set_member_provider(std::shared_ptr<MemberProvider> m) { inner_->member_provider = std::move(m); }
void DocumentStore::set_enforce_write_rules(bool on) { inner_->enforce_write_rules = on; }
void DocumentStore::add_change_listener(ChangeListener listener) {
  std::lock_guard l(inner_->listeners_mu);
  // Kept behind a shared pointer to const, so notify_impl can copy the whole list cheaply under
  // the lock and call the listeners after releasing it.
  inner_->change_listeners.push_back(std::make_shared<const ChangeListener>(std::move(listener)));
}
bool DocumentStore::enforce_write_rules() const { return inner_->enforce_write_rules; }
std::shared_ptr<Persistence> DocumentStore::persistence() const { return inner_->persistence; }
std::shared_ptr<DocumentFetcher> DocumentStore::fetcher() const { return inner_->fetcher; }
std::shared_ptr<MemberProvider> DocumentStore::member_provider() const { return inner_->member_provider; }
std::shared_ptr<DocumentVerifier> DocumentStore::verifier() const { return inner_->verifier; }
std::shared_ptr<SchemaValidator> DocumentStore::schema_validator() const { return inner_->schema_validator; }
size_t DocumentStore::kept_replay_bytes() const { return inner_->timelines->held_bytes(); }
uint64_t DocumentStore::replayed_changes() const { return inner_->timelines->replayed(); }

// ---- type registry ----------------------------------------------------------------------------

TypeDefinition build_type_definition(const TypeSchema &schema, TimestampKey created_at, TimestampKey updated_at) {
  TypeDefinition def;
  for (const auto &[name, entry] : schema.fields)  // std::map: ascending name
    if (entry.spec.temporal) def.temporal_fields.push_back({name, entry.spec.temporal->table, entry.spec.temporal->key_field});
  // Stops at the first array field in name order. With arrays "admins" (no member id key) and
  // "members" (with one), the loop ends at "admins" and the type has no member settings at all.
  for (const auto &[name, entry] : schema.fields) {
    if (entry.spec.kind != FieldKind::Array) continue;
    // Only the first array field counts, even when a later one names a member id key.
    if (entry.spec.member_id_key) {
      MemberSettings m;
      m.list_field = name;
      m.id_key = *entry.spec.member_id_key;
      // Roles left out and roles given as an empty list differ: the first gets the three default
      // roles, the second stays empty, and document_share_keys then yields one key without a role.
      m.roles = entry.spec.roles ? *entry.spec.roles : std::vector<std::string>{"owner", "admin", "member"};
      m.role_key = entry.spec.member_role_key;
      def.members = std::move(m);
    }
    break;
  }
  def.created_at = std::move(created_at);
  def.updated_at = std::move(updated_at);
  return def;
}

// Goes in three steps: reserve the name, publish the schema, then compile it with no lock held, so
// lookups do not wait for the compiler. A failed compile undoes neither registration, so
// registering the same name again gives TypeAlreadyRegistered, not a second attempt.
Result<void, StoreError> DocumentStore::register_type(TypeSchema schema, TimestampKey created_at,
                                                      TimestampKey updated_at) {
  Inner &in = *inner_;
  // Copied out because `schema` is moved from below, while the name is still needed for the
  // registries and the error.
  const std::string name = schema.name;
  TypeDefinition def = build_type_definition(schema, std::move(created_at), std::move(updated_at));
  {
    // Test and insert under one write lock, so two registrations of a name cannot both pass.
    std::unique_lock l(in.types_mu);
    if (in.types.count(name)) return fail(StoreError::type_already_registered(name));
    in.types.emplace(name, std::move(def));
    // Goes in under the same lock as the type itself, so there is no moment when the type is known
    // and its documents pass unchecked: until the compile ends, check_schema refuses them with
    // this text.
    in.uncompiled.emplace(name, "schema for '" + name + "' is not compiled yet");
  }
  auto shared = std::make_shared<const TypeSchema>(std::move(schema));
  {
    std::unique_lock l(in.schemas_mu);
    in.schemas[name] = shared;
  }
  auto compiled = compile_schema(*in.schema_validator, name, *shared);
  std::unique_lock l(in.types_mu);
  if (!compiled) {
    // Replaces the placeholder with the compiler's text, which check_schema repeats for every
    // later document of the type. Only the erase below opens the type for documents.
    in.uncompiled[name] = compiled.error();
    return fail(StoreError::schema_validation({{name, "schema_compile", compiled.error()}}));
  }
  in.uncompiled.erase(name);
  return {};
}

std::optional<TypeDefinition> DocumentStore::type_definition(std::string_view name) const {
  std::shared_lock l(inner_->types_mu);
  auto it = inner_->types.find(std::string(name));
  if (it == inner_->types.end()) return std::nullopt;
  return it->second;
}

// The caller shares ownership of the schema, so it stays valid after the lock is released. Null
// for a name not registered.
std::shared_ptr<const TypeSchema> DocumentStore::schema_for_type(std::string_view name) const {
  std::shared_lock l(inner_->schemas_mu);
  auto it = inner_->schemas.find(std::string(name));
  return it == inner_->schemas.end() ? nullptr : it->second;
}

std::vector<std::string> DocumentStore::list_schemas() const {
  std::shared_lock l(inner_->schemas_mu);
  std::vector<std::string> out;
  out.reserve(inner_->schemas.size());
  for (const auto &[name, _] : inner_->schemas) out.push_back(name);
  return out;
}

std::vector<std::pair<std::string, MemberSettings>> DocumentStore::readable_types() const {
  std::shared_lock l(inner_->types_mu);
  std::vector<std::pair<std::string, MemberSettings>> out;
  for (const auto &[name, def] : inner_->types)
    if (def.members) out.emplace_back(name, *def.members);
  return out;
}

Result<void, StoreError> DocumentStore::check_schema(std::string_view type_name, const Document &doc) const {
  {
    // The lock covers only this lookup; validating the document below runs without it. A type that
    // was never registered has no entry here either, so it passes on to the validator's own
    // answer.
    std::shared_lock l(inner_->types_mu);
    auto it = inner_->uncompiled.find(std::string(type_name));
    if (it != inner_->uncompiled.end())
      return fail(StoreError::schema_validation({{std::string(type_name), "schema_compile", it->second}}));
  }
  auto r = schema_errors_for_document(inner_->schema_validator.get(), type_name, doc);
  if (!r) return fail(StoreError::schema_validation(std::move(r).error()));
  return {};
}

void DocumentStore::set_share_resolver(std::shared_ptr<ShareResolver> resolver) {
  std::unique_lock l(inner_->share_mu);
  inner_->share_resolver = std::move(resolver);
}

std::shared_ptr<ShareResolver> DocumentStore::share_resolver() const {
  std::shared_lock l(inner_->share_mu);
  return inner_->share_resolver;
}

// Settings come from the named type (or the document's own type when none is given), else from a
// registered type whose list field the document has as an array. The member provider is asked
// first, and an empty answer from it falls through to these settings. Without settings, or with no
// members in the list, there are no keys.
std::vector<std::string> DocumentStore::document_share_keys(const Document &doc, const Hash &id,
                                                            std::optional<std::string> type_name) const {
  std::optional<std::string> t = type_name ? type_name : doc_type(doc);
  std::optional<MemberSettings> settings;
  std::optional<std::string> found_type;  // the registry name when the search found the settings
  if (t) {
    // type_definition takes and releases the types lock itself, so it must be called before the
    // search below locks the same mutex; a thread may not lock a shared_mutex it already holds.
    if (auto def = type_definition(*t); def && def->members) settings = def->members;
  }
  if (!settings) {
    std::shared_lock l(inner_->types_mu);
    for (const auto &[name, def] : inner_->types) {
      if (!def.members) continue;
      const CborItem *list = get_field(doc, def.members->list_field);
      if (list && list->is_array()) {
        settings = def.members;
        found_type = name;
        break;
      }
    }
  }
  if (inner_->member_provider) {
    // The provider gets the document's type `t`, even when the settings were found under another
    // type's name, and an empty role list when there are no settings.
    auto keys = inner_->member_provider->share_keys(doc, id, t, settings ? settings->roles : std::vector<std::string>{});
    if (!keys.empty()) return keys;
  }
  if (!settings) return {};
  auto members = collect_list_ids(doc, ListIdSpec{settings->list_field, settings->id_key, settings->role_key});
  if (!members || members->empty()) return {};
  // The prefix is the type the settings came from. A document of type "note", matched through the
  // list field of "chat", gets "chat_" and its hash in hex; with roles owner and member the keys
  // are that base plus ":owner" and ":member". Every role gets a key, whether or not a member
  // holds it.
  const std::string base = (found_type ? *found_type : t.value_or("")) + "_" + id.to_hex();
  if (settings->roles.empty()) return {base};
  std::vector<std::string> out;
  for (const auto &role : settings->roles) out.push_back(base + ":" + role);
  return out;
}

ValidationContext DocumentStore::validation_context() const {
  ValidationContext ctx;
  ctx.fetch_parent = inner_->fetcher;
  ctx.permission_resolver = inner_->permission_resolver;
  return ctx;
}

// ---- rendering helpers ------------------------------------------------------------------------

std::vector<TemporalField> DocumentStore::temporal_fields(std::string_view type_name) const {
  auto def = type_definition(type_name);
  return def ? def->temporal_fields : std::vector<TemporalField>{};
}

Result<RenderBatch, StoreError> DocumentStore::temporal_changes(std::string_view type_name, const Hash &hash,
                                                                const Document *old_doc, const Document *new_doc,
                                                                uint64_t time, std::optional<Bytes> identity) const {
  auto fields = temporal_fields(type_name);
  // A type that is not registered has no temporal fields here, so it gives an empty batch, not an
  // error.
  if (fields.empty()) return RenderBatch{};
  auto ops = temporal_changes_for(fields, hash, old_doc, new_doc, time, identity);
  if (!ops) return fail(StoreError(std::move(ops).error()));
  return std::move(*ops);
}

Result<RenderBatch, StoreError> DocumentStore::temporal_removals(std::string_view type_name, const Hash &root,
                                                                 const Document *doc, uint64_t time,
                                                                 std::optional<Bytes> remover) const {
  // Passing no new document makes every item of the old one count as gone.
  return temporal_changes(type_name, root, doc, nullptr, time, std::move(remover));
}

// The map holds weak pointers, so a root's mutex lives just as long as some caller keeps it. The
// deleter then removes the entry, which keeps the map to roots in use instead of growing with
// every root ever touched.
std::shared_ptr<rt::AsyncMutex> DocumentStore::root_queue(const Hash &root) const {
  std::lock_guard l(inner_->queues_mu);
  // Counted under queues_mu on every call, also when an existing mutex is handed out.
  ++inner_->mark.generation;
  auto &slot = inner_->inject_queues[root];
  if (auto live = slot.lock()) return live;
  // Weak, so a mutex still held somewhere does not keep the whole store alive. If the store is
  // gone when the mutex dies, the deleter only frees the mutex.
  std::weak_ptr<Inner> owner = inner_;
  std::shared_ptr<rt::AsyncMutex> fresh(new rt::AsyncMutex, [owner, root](rt::AsyncMutex *m) {
    delete m;
    auto in = owner.lock();
    if (!in) return;
    bool idle = false;
    {
      std::lock_guard l(in->queues_mu);
      // A later call may have put a new mutex under the root already; that one stays.
      auto it = in->inject_queues.find(root);
      // The last reference can go, and another thread can ask for the same root, before this
      // deleter gets the lock. That call finds the slot expired and fills it with a new mutex;
      // erasing without the expired test would drop it, and a third caller would get a second
      // mutex for one root.
      if (it != in->inject_queues.end() && it->second.expired()) in->inject_queues.erase(it);
      idle = in->inject_queues.empty() && in->mark.on;
    }
    // Idle is decided under the lock, but the call waits until the lock is released. It happens
    // only when the last root has gone and the mark is on.
    if (idle) store_detail::render_mark_idle(in);
  });
  slot = fresh;
  return fresh;
}

size_t DocumentStore::root_queue_count() const {
  // A mutex whose deleter has not reached the lock yet is still counted.
  std::lock_guard l(inner_->queues_mu);
  return inner_->inject_queues.size();
}

// ---- lookups and rendering --------------------------------------------------------------------

namespace {

// A free coroutine that takes the persistence by value: its frame owns the pointer, so the task
// stays valid even if the DocumentStore it was started from is destroyed first. notify_impl takes
// the Inner for the same reason.
rt::Task<Result<std::optional<Document>, StoreError>> get_impl(std::shared_ptr<Persistence> p, Hash hash) {
  auto r = co_await p->load_document(hash);
  if (!r) co_return fail(StoreError(std::move(r).error()));
  co_return std::move(*r);
}

// The roots a batch renders, each once.
std::vector<Hash> roots_of(const RenderBatch &batch) {
  std::vector<Hash> roots;
  const auto note = [&roots](const Hash &h) {
    // A linear search keeps the order of first appearance: upsert A, delete B, upsert A gives A,
    // B. Other kinds of operation add no root, so a batch made only of those yields an empty list.
    if (std::find(roots.begin(), roots.end(), h) == roots.end()) roots.push_back(h);
  };
  for (const RenderOp &op : batch) {
    if (const auto *u = std::get_if<render_op::Upsert>(&op)) note(u->hash);
    if (const auto *d = std::get_if<render_op::Delete>(&op)) note(d->hash);
  }
  return roots;
}

rt::Task<Result<void, StoreError>> notify_impl(std::shared_ptr<DocumentStore::Inner> in, RenderBatch batch) {
  if (batch.empty()) co_return Result<void, StoreError>{};
  std::vector<std::shared_ptr<const DocumentStore::ChangeListener>> listeners;
  {
    std::lock_guard l(in->listeners_mu);
    // Calling from a copy lets a listener add another listener without deadlocking on
    // listeners_mu; the new one is first told of the next batch.
    listeners = in->change_listeners;
  }
  if (!listeners.empty()) {
    const std::vector<Hash> roots = roots_of(batch);
    // Listeners run before the handler and do not depend on it: they are told even when no handler
    // is installed or the render then fails.
    for (const auto &listener : listeners) (*listener)(roots);
  }
  if (!in->render_handler) co_return Result<void, StoreError>{};
  auto r = co_await in->render_handler->render(batch);
  if (r) co_return Result<void, StoreError>{};
  {
    // The change is committed and its row is not: the mark stays before it.
    std::lock_guard l(in->queues_mu);
    // Set under queues_mu, the lock that guards the rest of the mark's state.
    in->mark.fell_behind = true;
  }
  co_return fail(StoreError::render_handler(std::move(r).error()));
}

}  // namespace

rt::Task<Result<std::optional<Document>, StoreError>> DocumentStore::get(Hash hash) const {
  return get_impl(inner_->persistence, hash);
}

rt::Task<Result<void, StoreError>> DocumentStore::notify_render_handler(RenderBatch batch) const {
  return notify_impl(inner_, std::move(batch));
}

// ---- intents and list updates -----------------------------------------------------------------

Result<Bytes, CodecError> intent_bytes(const std::variant<CreateIntent, EditIntent> &intent) {
  // The "intent" text tells the two forms apart. A create names its type and no hash, while an
  // edit names the root it changes; the hash of the change itself is not in the claim, since
  // local_log_entry hands it to the signer separately.
  CborMap m;
  if (const auto *c = std::get_if<CreateIntent>(&intent)) {
    m.push_back({CborItem::text("intent"), CborItem::text("create")});
    m.push_back({CborItem::text("type"), CborItem::text(c->type_name)});
    m.push_back({CborItem::text("time"), CborItem::integer(c->time)});
  } else {
    const auto &e = std::get<EditIntent>(intent);
    m.push_back({CborItem::text("intent"), CborItem::text("edit")});
    m.push_back({CborItem::text("root"), e.root.to_cbor()});
    m.push_back({CborItem::text("time"), CborItem::integer(e.time)});
  }
  return to_canonical_cbor(CborItem::map(std::move(m)));
}

Update update_remove_from_list(Update update, std::string key, CborItem value) {
  update.pull[std::move(key)] = std::move(value);
  return update;
}

Update update_add_to_list(Update update, std::string key, CborItem value) {
  // One update holds one value per key: adding "a" and then "b" to "tags" leaves only "b".
  // update_remove_from_list works the same way on its own map, so one update can pull and push
  // under the same key.
  update.push[std::move(key)] = std::move(value);
  return update;
}

// ---- shared pipeline helpers ------------------------------------------------------------------

namespace store_detail {

namespace {

// Whether a peer may be served the document, as discover and pull serve it: its share entry
// names someone ("users" by key, whatever the value; "self", the owner's other devices;
// "public"; "tokens"), it lists members, who hold its share keys, or it takes its visibility
// from its parent, which may be shared at any time after this change is logged, or the
// application's resolver may share it. One with none of these reaches no store but this one.
bool served_to_peers(const DocumentStore &store, const Document &doc) {
  // may_share answers yes unless a resolver overrides it, so with such a resolver installed every
  // document counts as served and the size limit applies to all of them.
  if (const auto resolver = store.share_resolver(); resolver && resolver->may_share(doc)) return true;
  if (const CborItem *share = get_field(doc, keys::SHARE); share != nullptr && share->is_map()) {
    for (const auto &[k, v] : share->as_map()) {
      if (!k.is_text()) continue;
      const std::string &key = k.as_text();
      if (key == "public") return true;
      // An empty "users" map or "tokens" list, or "self" set to false, grants nobody anything, so
      // it does not count as sharing.
      if (key == "users" && v.is_map() && !v.as_map().empty()) return true;
      if (key == "self" && v.is_bool() && v.as_bool()) return true;
      if (key == "tokens" && v.is_array() && !v.as_array().empty()) return true;
      if (key == "ref" && v.is_text() && v.as_text() == "parent") return true;
    }
  }
  // Only whether there are any keys matters, not their text, so a default Hash is passed as the
  // id.
  return !store.document_share_keys(doc, Hash{}, doc_type(doc)).empty();
}

std::string over_limit(size_t bytes) {
  return "change of " + std::to_string(bytes) + " bytes is over the limit of " +
         std::to_string(MAX_SHARED_CHANGE_BYTES) + " bytes";
}

}  // namespace

// The limit itself still passes: 3 * 1024 * 1024 - 8 * 1024 is 3137536 bytes, so a change of
// 3137537 is the first one refused, and only for a served document. Testing the size first spares
// ordinary changes the share lookup.
Result<void, StoreError> check_change_size(const DocumentStore &store, const Document &doc, size_t bytes) {
  if (bytes <= MAX_SHARED_CHANGE_BYTES || !served_to_peers(store, doc)) return {};
  return fail(StoreError::too_large(over_limit(bytes) + " for a document shared with others: peers could not fetch it"));
}

// Checks the new change against the limit, then, when the edit turns a private document into a
// served one, every change already in its log. `before` and `after` are not copied, so the caller
// must keep both alive until the task is done; a null `after` means the edit deletes the document.
rt::Task<Result<void, StoreError>> check_edit_size(DocumentStore store, Hash root, const Document &before,
                                                   const Document *after, size_t bytes) {
  // A deletion leaves no new state, so the state before it decides whether peers will fetch the
  // change.
  const Document &state = after ? *after : before;
  if (auto s = check_change_size(store, state, bytes); !s) co_return s;
  // Reading the log is needed only on the step from private to served. A document already served
  // before the edit, or one being deleted, stops here.
  if (after == nullptr || !served_to_peers(store, *after) || served_to_peers(store, before))
    co_return Result<void, StoreError>{};
  // Peers pull a document's whole log, and the log keeps every change: one too big for them
  // keeps the document private for good, whatever its state holds now.
  auto log = co_await store.persistence()->log_for_root(root);
  if (!log) co_return fail(StoreError(std::move(log).error()));
  for (const LogEntry &e : *log)
    if (e.cbor.size() > MAX_SHARED_CHANGE_BYTES)
      co_return fail(StoreError::too_large("cannot share the document: its log holds a " + over_limit(e.cbor.size()) +
                                           " a peer can fetch, and peers fetch every change of it, so it stays private"));
  co_return Result<void, StoreError>{};
}

Result<void, StoreError> check_storable(const Document &doc) {
  // The JSON is thrown away; the strict conversion runs only to learn whether it succeeds, so that
  // a document which does not convert is refused with the reason.
  auto j = cbor_to_json_strict(doc.item());
  if (!j) return fail(StoreError::invalid_field("document cannot be stored faithfully: " + j.error().to_string()));
  return {};
}

rt::Task<Result<LogEntry, StoreError>> local_log_entry(std::shared_ptr<DocumentSigner> signer, Bytes uid,
                                                       LocalChange change) {
  // A create is the root of its own log, so the change's hash stands; an edit takes the root from
  // its intent instead.
  Hash root = change.hash;
  int64_t time = 0;
  if (const auto *edit = std::get_if<EditIntent>(&change.intent)) {
    root = edit->root;
    time = edit->time;
  } else {
    time = std::get<CreateIntent>(change.intent).time;
  }
  std::optional<std::vector<Signature>> sigs;
  // Without a signer the entry is still made, with no signature list at all rather than an empty
  // one. A claim that cannot be encoded or a signer that fails ends here, before any entry exists.
  if (signer) {
    auto claim = intent_bytes(change.intent);
    if (!claim) co_return fail(StoreError(std::move(claim).error()));
    auto sig = co_await signer->sign(std::move(uid), change.hash.to_bytes(), *claim);
    if (!sig) co_return fail(StoreError::signer(std::move(sig).error()));
    // The signer may leave the claim out; the exact bytes it was given are then put in, so the
    // signature travels with what it covers. A claim the signer did return is kept.
    if (!sig->claim) sig->claim = std::move(*claim);
    sigs.emplace();
    sigs->push_back(std::move(*sig));
  }
  LogEntry entry;
  entry.hash = change.hash;
  entry.prev = change.prev;
  entry.root = root;
  entry.doc_type = std::move(change.doc_type);
  entry.time = time;
  // This store's clock, not the caller-chosen time: peers' cursors count in it.
  entry.received_at = static_cast<int64_t>(std::min<uint64_t>(now_millis(), INT64_MAX));
  entry.cbor = std::move(change.cbor);
  entry.signed_ = std::move(sigs);
  co_return entry;
}

render_op::Upsert type_row(const DocumentStore &store, const std::string &type_name, const Hash &root,
                           const Document &doc, uint64_t time, const Bytes &luid) {
  // A type that is not registered still gets a row, with the standard timestamp columns in place
  // of its own.
  const auto def = store.type_definition(type_name);
  const TimestampKey created = def ? def->created_at : TimestampKey::standard();
  const TimestampKey updated = def ? def->updated_at : TimestampKey::standard();
  return render_op::Upsert{type_name, root, render_flat(doc, created, updated, time, luid)};
}

StoreError parent_gone(const Hash &parent) {
  return StoreError::validation({{"parent", "Parent document not found: " + parent.to_hex()}});
}

}  // namespace store_detail

}  // namespace vorn
