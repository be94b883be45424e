// Taking in changes made elsewhere: one change per root at a time, duplicates and banned roots
// dropped, signatures checked for the identity the change names, a genesis stored as a create.
#include <algorithm>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "document-store/engine/store.hpp"
#include "document-store/engine/store_inner.hpp"
#include "document-store/engine/validator.hpp"

namespace vorn {

namespace {

constexpr const char *INVALID_SIGNATURE = "invalid signature";

using store_detail::error_count;
using store_detail::logged_time;

// What every signature of the change was made over: the edit form for an edit, else the
// create form, at the change's own time (0 when it has none the log could keep).
Result<Bytes, StoreError> claim_of(const Document &doc) {
  const int64_t time = logged_time(doc).value_or(0);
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
  auto claim = claim_of(doc);
  if (!claim) co_return fail(std::move(claim).error());
  const auto author = author_of(doc, hash);
  if (!author) co_return false;
  const std::vector<Signature> &sigs = *edit.signed_;
  for (size_t i = 0; i < sigs.size(); ++i) {
    if (sigs[i].uid != *author) co_return false;
    const bool ok = co_await verifier->verify(sigs[i].uid, hash, sigs[i], *claim, edit.data);
    if (!ok) co_return false;
  }
  co_return true;
}

// The checks a genesis passes before anything is written: its type's schema (a type whose
// schema did not compile refuses everything), that its stored form reads back as what was
// signed, and for a child the write rules. The refusal's reason, or none.
rt::Task<Result<std::optional<std::string>, StoreError>> judge_genesis(DocumentStore store, bool enforce,
                                                                       std::string type, const Document &doc) {
  using Reason = std::optional<std::string>;
  if (auto s = store.check_schema(type, doc); !s) {
    if (s.error().kind() != StoreError::Kind::SchemaValidation) co_return fail(std::move(s).error());
    co_return Reason(error_count("inbound genesis schema validation failed", s.error().schema_errors().size()));
  }
  if (auto s = store_detail::check_storable(doc); !s) co_return Reason(s.error().text());
  if (enforce && doc_parent(doc)) {
    auto violations = co_await validate_change(std::nullopt, doc, CborItem::map(), doc_uid(doc).value_or(Bytes{}),
                                               store.validation_context());
    if (!violations.empty()) co_return Reason(error_count("child-doc validation failed", violations.size()));
  }
  co_return Reason();
}

rt::Task<Result<InjectOutcome, StoreError>> inject_impl(DocumentStore store, std::shared_ptr<DocumentStore::Inner> in,
                                                        SignedEdit edit, Bytes luid) {
  const ByteView data(edit.data.data(), edit.data.size());
  auto key = edit_root(data);
  if (!key) co_return fail(StoreError(std::move(key).error()));
  // Local creates and edits of the root take the same mutex.
  auto queue = store.root_queue(*key);
  auto held = co_await queue->lock();

  // The change is what its bytes hash to, whatever hash it claims.
  const Hash hash = sha256_digest(data);
  auto logged = co_await in->persistence->get_log_entry(hash);
  if (!logged) co_return fail(StoreError(std::move(logged).error()));
  if (*logged) co_return InjectOutcome::duplicate();
  auto decoded = document_from_cbor(data);
  if (!decoded) co_return fail(StoreError(std::move(decoded).error()));
  Document doc = std::move(*decoded);
  const bool genesis = !doc_prev(doc);

  // The ban is judged on the root the change queues under, so naming a banned root only in
  // "prev" does not pass; a genesis is also its own root, whatever "root" it carries.
  std::vector<Hash> roots{*key};
  if (genesis && hash != *key) roots.push_back(hash);
  for (const Hash &root : roots) {
    auto banned = co_await in->persistence->is_banned(root);
    if (!banned) co_return fail(StoreError(std::move(banned).error()));
    if (*banned) co_return InjectOutcome::rejected("root " + root.to_hex() + " is banned on this node");
  }

  if (in->verifier) {
    auto verified = co_await signatures_hold(in->verifier, hash, doc, edit);
    if (!verified) co_return fail(std::move(verified).error());
    if (!*verified) co_return InjectOutcome::rejected(INVALID_SIGNATURE);
  }

  // Received now, by this store's clock: the time peers' cursors over this log count in.
  const int64_t received = static_cast<int64_t>(std::min<uint64_t>(now_millis(), INT64_MAX));
  if (!genesis)
    co_return co_await store_detail::apply_envelope(store, in, std::move(doc), hash, received, std::move(edit.data),
                                                    std::move(edit.signed_), std::move(luid));

  const auto type = doc_type(doc);
  if (!type) co_return InjectOutcome::rejected("genesis missing _type");
  auto refused = co_await judge_genesis(store, in->enforce_write_rules, *type, doc);
  if (!refused) co_return fail(std::move(refused).error());
  if (*refused) co_return InjectOutcome::rejected(std::move(**refused));

  const int64_t time = logged_time(doc).value_or(received);
  LogEntry entry;
  entry.hash = hash;
  entry.root = hash;
  entry.doc_type = *type;
  entry.time = time;
  entry.received_at = received;
  entry.cbor = std::move(edit.data);
  entry.signed_ = std::move(edit.signed_);
  WriteBatch writes;
  // A parent whose deletion committed since the write rules read it takes no new child.
  const auto parent = doc_parent(doc);
  if (parent) writes.expect_not_trashed(*parent);
  writes.put_document(hash, StoredDocument{doc, luid, hash}).append_log(std::move(entry));
  auto written = co_await in->persistence->write_batch(std::move(writes));
  if (!written) {
    if (parent && written.error().kind == PersistenceError::Kind::NotFound)
      co_return InjectOutcome::rejected(error_count("child-doc validation failed", 1));
    co_return fail(StoreError(std::move(written).error()));
  }

  auto temporal = store.temporal_changes(*type, hash, nullptr, &doc, static_cast<uint64_t>(time), doc_uid(doc));
  if (!temporal) co_return fail(std::move(temporal).error());
  RenderBatch batch;
  batch.push_back(store_detail::type_row(store, *type, hash, doc, static_cast<uint64_t>(time), luid));
  for (auto &op : *temporal) batch.push_back(std::move(op));
  if (auto r = co_await store.notify_render_handler(std::move(batch)); !r) co_return fail(std::move(r).error());
  co_return InjectOutcome::applied();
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

rt::Task<Result<InjectOutcome, StoreError>> DocumentStore::inject(SignedEdit edit, Bytes luid) const {
  return inject_impl(*this, inner_, std::move(edit), std::move(luid));
}

}  // namespace vorn
