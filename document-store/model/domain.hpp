// The Document value: a CBOR map of user fields beside the store's system keys, its typed
// accessors, signing payload and hash, list-id collection, and the Signature record.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "document-store/model/cbor.hpp"
#include "document-store/model/cbor_item.hpp"

namespace vorn {

// Keys with a meaning to the store. The first eleven are system keys (never user fields).
namespace keys {
inline constexpr std::string_view ID = "_id";
inline constexpr std::string_view TYPE = "_type";
inline constexpr std::string_view HASH = "hash";
inline constexpr std::string_view TIME = "time";
inline constexpr std::string_view LUID = "luid";
inline constexpr std::string_view ROOT = "root";
inline constexpr std::string_view PREV = "prev";
inline constexpr std::string_view PARENT = "parent";
inline constexpr std::string_view SIGNED = "signed";
inline constexpr std::string_view CREATED_AT = "createdAt";
inline constexpr std::string_view UPDATED_AT = "updatedAt";
// User fields that the store reads.
inline constexpr std::string_view UID = "uid";
inline constexpr std::string_view WRITE = "write";
inline constexpr std::string_view SHARE = "share";
inline constexpr std::string_view MEMBERS = "members";
inline constexpr std::string_view SIGNERS = "signers";
// Entries of an edit envelope besides those above.
inline constexpr std::string_view UPDATE = "update";
}  // namespace keys

// Never user fields.
inline constexpr std::string_view SYSTEM_KEYS[] = {keys::ID,   keys::HASH,   keys::TIME,       keys::LUID,
                                                   keys::ROOT, keys::PREV,   keys::TYPE,       keys::PARENT,
                                                   keys::SIGNED, keys::CREATED_AT, keys::UPDATED_AT};
// Left out of the signing payload.
inline constexpr std::string_view UNSIGNED_KEYS[] = {keys::ID, keys::SIGNED, keys::HASH, keys::LUID};

struct DocumentError {
  enum class Kind : uint8_t { NotAMap, Cbor };
  Kind kind = Kind::NotAMap;
  std::string message;  // Cbor: the codec's text, e.g. "decode: unexpected end of input at byte 3"

  static DocumentError not_a_map() { return {Kind::NotAMap, {}}; }
  static DocumentError cbor(std::string m) { return {Kind::Cbor, std::move(m)}; }

  // "document must be a CBOR map at the top level" / "cbor: {}"
  std::string to_string() const;
  // NotAMap / Cbor("...")
  std::string debug() const;
  bool operator==(const DocumentError &) const = default;
};
std::ostream &operator<<(std::ostream &os, const DocumentError &e);  // debug form

// A document or a decoded edit envelope. Always holds a Map.
class Document {
 public:
  Document() : inner_(CborItem::map()) {}
  explicit Document(CborMap entries) : inner_(CborItem::map(std::move(entries))) {}
  // NotAMap unless the item is a Map.
  static Result<Document, DocumentError> from_item(CborItem item);

  const CborItem &item() const { return inner_; }
  CborItem into_item() && { return std::move(inner_); }
  const CborMap &entries() const { return inner_.as_map(); }
  CborMap &entries() { return inner_.as_map(); }

  bool operator==(const Document &) const = default;

 private:
  CborItem inner_;
};

// Reads the first item of the bytes (at most MAX_DECODE_DEPTH deep); trailing bytes are ignored.
Result<Document, DocumentError> document_from_cbor(ByteView bytes);

// First Text-keyed entry of that name.
const CborItem *get_field(const Document &doc, std::string_view name);
// Replaces the first such entry's value in place, or appends (name, value).
void set_field(Document &doc, std::string_view name, CborItem value);

// Typed reads of the first entry of each key; none for a missing key or a wrong kind or length.
std::optional<Bytes> doc_uid(const Document &doc);
std::optional<Hash> doc_prev(const Document &doc);
std::optional<Hash> doc_root(const Document &doc);
std::optional<Hash> doc_parent(const Document &doc);
std::optional<uint64_t> doc_time(const Document &doc);
std::optional<std::string> doc_type(const Document &doc);
// Entries of "write", or empty when absent or not a Map.
CborMap doc_write_rules(const Document &doc);

void set_uid(Document &doc, Bytes uid);
void set_type(Document &doc, std::string name);
Document with_hash(const Document &doc, const Hash &hash);

// Entries that are user fields: no system key and no Text key named in `exclude`.
CborMap user_entries(const Document &doc, const std::vector<std::string> &exclude = {});
CborItem user_fields_map(const Document &doc, const std::vector<std::string> &exclude = {});
// Entries that are signed: all but "_id", "signed", "hash", "luid".
CborMap signing_entries(const Document &doc);
Result<Bytes, CodecError> signing_bytes(const Document &doc);
Result<Hash, CodecError> document_hash(const Document &doc);

// The hash that names the chain of an encoded edit: its "root", else its "prev", else the
// SHA-256 of the bytes themselves. The store wraps the error as its Document error.
Result<Hash, DocumentError> edit_root(ByteView edit_bytes);

// Wall clock in milliseconds since the Unix epoch; 0 before 1970.
uint64_t now_millis();

struct ListIdSpec {
  std::string list_field;
  std::string id_key;
  std::optional<std::string> label_key;
};

struct ListId {
  std::string id;  // 64 (or 2 per byte) lowercase hex digits
  std::optional<std::string> label;
  bool operator==(const ListId &) const = default;
};

// Ids named by a list field (bytes, lowercase 64-digit hex texts, or maps holding either under
// the id key); none when the field is missing, not an array, empty, or yields nothing.
std::optional<std::vector<ListId>> collect_list_ids(const Document &doc, const ListIdSpec &spec);

// One entry of a "signed" list.
struct Signature {
  Bytes uid;
  std::optional<Bytes> signer_id;
  std::string algo = "ed25519";
  Bytes sign;
  std::optional<Bytes> claim;
  bool operator==(const Signature &) const = default;
};

// The form kept in documents' "signed" lists: {uid, algo, sign, signerId?, claim?} in that order.
CborItem signature_to_cbor(const Signature &sig);

}  // namespace vorn
