// Documents: reading from bytes, field access, the user and signing filters, hashes, list ids
// and the CBOR form of a signature.
#include "document-store/model/domain.hpp"

#include <time.h>

#include <algorithm>
#include <ostream>

namespace vorn {

// Turns CBOR bytes into a checked document and supplies the reads, writes, filters and hashes that
// work on it. Bytes pass through document_from_cbor to from_item, whose map check lets the other
// functions walk the entries without testing the kind again. The typed reads build on get_field
// and answer none, not an error, when the value is unusable. The signing payload and the document
// hash skip the same UNSIGNED_KEYS, so storing a hash or a signature list under those keys changes
// neither.
std::string DocumentError::to_string() const {
  if (kind == Kind::NotAMap) return "document must be a CBOR map at the top level";
  return "cbor: " + message;
}

std::string DocumentError::debug() const {
  if (kind == Kind::NotAMap) return "NotAMap";
  return "Cbor(\"" + message + "\")";
}

std::ostream &operator<<(std::ostream &os, const DocumentError &e) { return os << e.debug(); }

Result<Document, DocumentError> Document::from_item(CborItem item) {
  if (!item.is_map()) return fail(DocumentError::not_a_map());
  return Document(std::move(item.as_map()));
}

Result<Document, DocumentError> document_from_cbor(ByteView bytes) {
  auto r = decode_cbor_prefix(bytes, MAX_DECODE_DEPTH);
  if (!r) return fail(DocumentError::cbor(r.error().to_string()));
  return Document::from_item(std::move(r->item));
}

const CborItem *get_field(const Document &doc, std::string_view name) { return doc.item().get(name); }

void set_field(Document &doc, std::string_view name, CborItem value) {
  for (auto &e : doc.entries()) {
    // The key kind is tested first because a document may hold non-text keys. A later duplicate of
    // the name stays in the map, but get_field stops at the first entry and so reads the new
    // value.
    if (e.key.is_text() && e.key.as_text() == name) {
      e.value = std::move(value);
      return;
    }
  }
  doc.entries().push_back({CborItem::text(std::string(name)), std::move(value)});
}

std::optional<Bytes> doc_uid(const Document &doc) {
  const CborItem *v = get_field(doc, keys::UID);
  if (!v || !v->is_bytes()) return std::nullopt;
  return v->as_bytes();
}

static std::optional<Hash> hash_field(const Document &doc, std::string_view name) {
  const CborItem *v = get_field(doc, name);
  if (!v || !v->is_bytes()) return std::nullopt;
  return Hash::from_bytes(v->as_bytes());
}

std::optional<Hash> doc_prev(const Document &doc) { return hash_field(doc, keys::PREV); }
std::optional<Hash> doc_root(const Document &doc) { return hash_field(doc, keys::ROOT); }
std::optional<Hash> doc_parent(const Document &doc) { return hash_field(doc, keys::PARENT); }

std::optional<uint64_t> doc_time(const Document &doc) {
  const CborItem *v = get_field(doc, keys::TIME);
  if (!v || !v->is_integer()) return std::nullopt;
  const Int128 t = v->as_integer();
  // The range is tested on the 128-bit value before narrowing: a stored -1 gives none, where a
  // bare cast would give 18446744073709551615.
  if (t < 0 || t > static_cast<Int128>(UINT64_MAX)) return std::nullopt;
  return static_cast<uint64_t>(t);
}

std::optional<std::string> doc_type(const Document &doc) {
  const CborItem *v = get_field(doc, keys::TYPE);
  if (!v || !v->is_text()) return std::nullopt;
  return v->as_text();
}

CborMap doc_write_rules(const Document &doc) {
  const CborItem *v = get_field(doc, keys::WRITE);
  if (!v || !v->is_map()) return {};
  // The caller gets a copy, so changing it leaves the document as it was.
  return v->as_map();
}

void set_uid(Document &doc, Bytes uid) { set_field(doc, keys::UID, CborItem::bytes(std::move(uid))); }
void set_type(Document &doc, std::string name) { set_field(doc, keys::TYPE, CborItem::text(std::move(name))); }

Document with_hash(const Document &doc, const Hash &hash) {
  Document out = doc;
  // The hash key is outside the hashed content, so document_hash gives the same result for the
  // copy as for the input.
  set_field(out, keys::HASH, hash.to_cbor());
  return out;
}

template <size_t N>
static bool text_key_in(const CborItem &key, const std::string_view (&names)[N]) {
  // A non-text key matches no name list, so an integer key counts as a user field and is also
  // signed.
  if (!key.is_text()) return false;
  return std::find(std::begin(names), std::end(names), std::string_view(key.as_text())) != std::end(names);
}

CborMap user_entries(const Document &doc, const std::vector<std::string> &exclude) {
  CborMap out;
  for (const auto &e : doc.entries()) {
    if (text_key_in(e.key, SYSTEM_KEYS)) continue;
    // What remains keeps the document's order, duplicates included.
    if (e.key.is_text() && std::find(exclude.begin(), exclude.end(), e.key.as_text()) != exclude.end()) continue;
    out.push_back(e);
  }
  return out;
}

CborItem user_fields_map(const Document &doc, const std::vector<std::string> &exclude) {
  return CborItem::map(user_entries(doc, exclude));
}

CborMap signing_entries(const Document &doc) {
  CborMap out;
  for (const auto &e : doc.entries())
    if (!text_key_in(e.key, UNSIGNED_KEYS)) out.push_back(e);
  return out;
}

Result<Bytes, CodecError> signing_bytes(const Document &doc) {
  // Same bytes as encoding a map of signing_entries, without copying the document.
  return to_canonical_cbor_without(doc.item(), UNSIGNED_KEYS);
}

Result<Hash, CodecError> document_hash(const Document &doc) {
  return canonical_sha256_without(doc.item(), UNSIGNED_KEYS);
}

Result<Hash, DocumentError> edit_root(ByteView edit_bytes) {
  auto doc = document_from_cbor(edit_bytes);
  if (!doc) return fail(std::move(doc).error());
  // An edit with neither link names its chain by its own digest; one with only "prev" uses that;
  // later ones can carry "root". A "root" that is not a usable hash reads as none and falls
  // through to "prev". The digest covers the whole input, including any bytes after the first
  // item.
  if (auto root = doc_root(*doc)) return *root;
  if (auto prev = doc_prev(*doc)) return *prev;
  return sha256_digest(edit_bytes);
}

uint64_t now_millis() {
  // Zeroed first, so a failed clock read yields 0 rather than garbage. The wall clock can be set
  // back, so successive results may decrease.
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // A negative second count would wrap to a huge number in the unsigned cast below.
  if (ts.tv_sec < 0) return 0;
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

static bool is_lower_hex64(const std::string &s) {
  if (s.size() != 64) return false;
  // Uppercase digits are refused, so a text id has the same single spelling that to_hex gives for
  // bytes.
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

static std::optional<std::string> id_of(const CborItem &v) {
  // Bytes of any length are accepted: the single byte 0xAB becomes "ab".
  if (v.is_bytes()) return to_hex(v.as_bytes());
  if (v.is_text() && is_lower_hex64(v.as_text())) return v.as_text();
  return std::nullopt;
}

std::optional<std::vector<ListId>> collect_list_ids(const Document &doc, const ListIdSpec &spec) {
  const CborItem *list = get_field(doc, spec.list_field);
  if (!list || !list->is_array() || list->as_array().empty()) return std::nullopt;
  std::vector<ListId> out;
  for (const auto &el : list->as_array()) {
    if (el.is_map()) {
      if (el.as_map().empty()) continue;
      const CborItem *idv = el.get(spec.id_key);
      // Unusable elements are skipped one by one and do not fail the whole list.
      if (!idv) continue;
      auto id = id_of(*idv);
      if (!id) continue;
      std::optional<std::string> label;
      if (spec.label_key)
        if (const CborItem *lv = el.get(*spec.label_key); lv && lv->is_text()) label = lv->as_text();
      out.push_back({std::move(*id), std::move(label)});
    } else if (auto id = id_of(el)) {
      out.push_back({std::move(*id), std::nullopt});
    }
  }
  // Reached when every element was skipped; a returned vector is thus never empty.
  if (out.empty()) return std::nullopt;
  return out;
}

CborItem signature_to_cbor(const Signature &sig) {
  CborMap m;
  m.push_back({CborItem::text("uid"), CborItem::bytes(sig.uid)});
  m.push_back({CborItem::text("algo"), CborItem::text(sig.algo)});
  m.push_back({CborItem::text("sign"), CborItem::bytes(sig.sign)});
  if (sig.signer_id) m.push_back({CborItem::text("signerId"), CborItem::bytes(*sig.signer_id)});
  if (sig.claim) m.push_back({CborItem::text("claim"), CborItem::bytes(*sig.claim)});
  return CborItem::map(std::move(m));
}

}  // namespace vorn
