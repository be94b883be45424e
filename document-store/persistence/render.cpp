// Flat rows of type tables and the archive/insert operations of temporal list fields: pure
// functions over documents, run by the store while it assembles a render batch.
#include "document-store/persistence/render.hpp"

#include <unordered_map>

#include "document-store/model/json.hpp"

namespace vorn {

namespace {

// Entries that never reach a flat row: system keys, envelope keys and the two timestamps,
// which render_flat writes itself.
constexpr std::string_view kFlatDropped[] = {"_id",    "root",   "prev",      "time",     "luid",
                                             "_type", "signed", "update", "createdAt", "updatedAt"};

// Compares whole names, case included, and render_flat asks it about top-level keys only, so a
// nested map keeps its own "time" or "_id".
bool dropped_from_flat(const std::string &key) {
  for (auto k : kFlatDropped)
    if (key == k) return true;
  return false;
}

// Omitted appends nothing; Named uses the given name as it stands, and `standard` serves only the
// Default kind. With Named "made" and value 5 the row gains made: 5.
void put_timestamp(CborMap &row, const TimestampKey &key, std::string_view standard, uint64_t value) {
  if (key.kind == TimestampKey::Kind::Omitted) return;
  std::string name = key.kind == TimestampKey::Kind::Named ? key.name : std::string(standard);
  row.push_back({CborItem::text(std::move(name)), CborItem::integer(static_cast<Int128>(value))});
}

// Keys of these kinds are equal exactly when their encodings are, so they can be looked up by
// bytes; floats (0.0 == -0.0, NaN != NaN) and containers holding them cannot.
bool bytes_comparable(const CborItem &key) { return key.is_integer() || key.is_bytes() || key.is_text(); }

// The first pair of `items` whose key equals `key`: a hashed lookup where the kind allows it,
// else a scan, so long lists stay linear for the usual text, bytes and integer keys.
class KeyIndex {
 public:
  // Keeps a reference to `items`, so the vector must outlive the index and stay unchanged. emplace
  // does not overwrite, which keeps the first position of a repeated key: keys a, b, a give a the
  // position 0.
  explicit KeyIndex(const std::vector<KeyedItem> &items) : items_(items) {
    for (size_t i = 0; i < items.size(); ++i)
      if (bytes_comparable(items[i].key)) first_.emplace(encoded(items[i].key), i);
  }

  // The result is a position in `items`, which temporal_items also uses for the list of canonical
  // forms built in the same order.
  std::optional<size_t> find(const CborItem &key) const {
    if (bytes_comparable(key)) {
      auto it = first_.find(encoded(key));
      if (it == first_.end()) return std::nullopt;
      return it->second;
    }
    for (size_t i = 0; i < items_.size(); ++i)
      if (items_[i].key == key) return i;
    return std::nullopt;
  }

 private:
  // std::unordered_map can hash a std::string without a hasher of its own, and the string keeps
  // zero bytes. The encoding carries the kind, so integer 1 (01) and text "1" (61 31) stay apart.
  static std::string encoded(const CborItem &key) {
    Bytes b = encode_cbor(key);
    return std::string(b.begin(), b.end());
  }
  const std::vector<KeyedItem> &items_;
  std::unordered_map<std::string, size_t> first_;
};

}  // namespace

// With standard keys and time 9, a document {_id, time: 5, name: "x"} becomes name: "x",
// createdAt: 5, updatedAt: 9 and `luid`.
Document render_flat(const Document &doc, const TimestampKey &created_at, const TimestampKey &updated_at,
                     uint64_t time, const Bytes &luid) {
  const uint64_t created = doc_time(doc).value_or(0);
  CborMap row;
  // Room for the two timestamps and the luid appended after the loop.
  row.reserve(doc.entries().size() + 3);
  for (const auto &e : doc.entries()) {
    // The kind test comes first because as_text is meant for text keys only.
    if (!e.key.is_text() || dropped_from_flat(e.key.as_text())) continue;
    row.push_back(e);
  }
  put_timestamp(row, created_at, "createdAt", created);
  put_timestamp(row, updated_at, "updatedAt", time);
  row.push_back({CborItem::text("luid"), CborItem::bytes(luid)});
  return Document(std::move(row));
}

// A missing or non-array value gives an empty list, so temporal_items sees a removed field as all
// its items gone. Skipped elements leave no gap: positions here are not positions in the array.
// Repeated keys are kept.
std::vector<KeyedItem> keyed_items(const CborItem *value, std::string_view key_field) {
  std::vector<KeyedItem> out;
  if (value == nullptr || !value->is_array()) return out;
  for (const auto &el : value->as_array()) {
    if (!el.is_map()) continue;
    const CborItem *key = el.get(key_field);
    if (key == nullptr) continue;
    out.push_back({*key, el});
  }
  return out;
}

CborItem canonical_form(const CborItem &item) { return canonicalize(item); }

// Matches items by key and compares their content. Old a:1, b:2 against new b:3, c:4 archives a
// and b, then inserts b and c; an item equal on both sides gives no operation.
Result<RenderBatch, PersistenceError> temporal_items(const TemporalField &field, const Hash &doc_hash,
                                                     const CborItem *old_list, const CborItem *new_list,
                                                     uint64_t time, const std::optional<Bytes> &identity) {
  const std::vector<KeyedItem> olds = keyed_items(old_list, field.key_field);
  const std::vector<KeyedItem> news = keyed_items(new_list, field.key_field);
  // Same positions as `olds` and `news`, computed once for both passes. Comparing these forms
  // keeps a mere reordering of map keys from counting as a change.
  std::vector<CborItem> old_forms, new_forms;
  old_forms.reserve(olds.size());
  new_forms.reserve(news.size());
  for (const auto &p : olds) old_forms.push_back(canonical_form(p.item));
  for (const auto &p : news) new_forms.push_back(canonical_form(p.item));
  const KeyIndex old_index(olds), new_index(news);

  RenderBatch ops;
  // Archives must precede inserts: a changed item gives both under one key, and an archive closes
  // every active row with that key, the new one included if it were already there.
  for (size_t i = 0; i < olds.size(); ++i) {
    auto j = new_index.find(olds[i].key);
    if (j && new_forms[*j] == old_forms[i]) continue;
    ops.push_back(render_op::TemporalArchive{field.table, doc_hash, field.key_field, olds[i].key,
                                             static_cast<int64_t>(time), identity});
  }

  const CborItem time_item = CborItem::integer(static_cast<Int128>(time));
  // Encoded once for all inserts. Its error is looked at only when an insert needs the bytes, so a
  // change made of archives alone cannot fail.
  auto time_bytes = to_canonical_cbor(time_item);
  for (size_t i = 0; i < news.size(); ++i) {
    auto j = old_index.find(news[i].key);
    if (j && old_forms[*j] == new_forms[i]) continue;
    auto key_bytes = to_canonical_cbor(news[i].key);
    if (!key_bytes) return fail(PersistenceError::backend("temporal key encode: " + key_bytes.error().to_string()));
    auto item_bytes = to_canonical_cbor(news[i].item);
    if (!item_bytes)
      return fail(PersistenceError::backend("temporal item encode: " + item_bytes.error().to_string()));
    if (!time_bytes)
      return fail(PersistenceError::backend("temporal time encode: " + time_bytes.error().to_string()));

    // The row hash covers the document hash, key, item and time, in this order; another order
    // would give other hashes for the same rows. The time gives an item that is removed and later
    // added again a new hash.
    Bytes digest_input(doc_hash.bytes.begin(), doc_hash.bytes.end());
    digest_input.insert(digest_input.end(), key_bytes->begin(), key_bytes->end());
    digest_input.insert(digest_input.end(), item_bytes->begin(), item_bytes->end());
    digest_input.insert(digest_input.end(), time_bytes->begin(), time_bytes->end());
    const Hash row_hash = sha256_digest(ByteView(digest_input.data(), digest_input.size()));

    auto row = Document::from_item(news[i].item);  // a map: keyed_items keeps maps only
    set_field(*row, "hash", row_hash.to_cbor());
    set_field(*row, "docHash", doc_hash.to_cbor());
    set_field(*row, "addedAt", time_item);
    // The identity is not part of the digest, so the row hash is the same whoever adds the item.
    if (identity) set_field(*row, "addedBy", CborItem::bytes(*identity));
    ops.push_back(render_op::TemporalInsert{field.table, std::move(*row)});
  }
  return ops;
}

// Without an old document every keyed item is inserted; without a new one every keyed item is
// archived. Operations stay grouped by field, in the order of `fields`.
Result<RenderBatch, PersistenceError> temporal_changes_for(const std::vector<TemporalField> &fields,
                                                           const Hash &doc_hash, const Document *old_doc,
                                                           const Document *new_doc, uint64_t time,
                                                           const std::optional<Bytes> &identity) {
  RenderBatch ops;
  for (const auto &f : fields) {
    const CborItem *old_list = old_doc ? get_field(*old_doc, f.field) : nullptr;
    const CborItem *new_list = new_doc ? get_field(*new_doc, f.field) : nullptr;
    auto part = temporal_items(f, doc_hash, old_list, new_list, time, identity);
    if (!part) return fail(std::move(part).error());
    for (auto &op : *part) ops.push_back(std::move(op));
  }
  return ops;
}

// A handler that overrides only render inherits this answer. It is an error, since an empty
// optional would say the table holds no row for the document.
rt::Task<Result<std::optional<bool>, std::string>> RenderHandler::holds_row(render_op::Upsert,
                                                                             std::vector<std::string>) {
  co_return fail(std::string("rendered rows can not be read back"));
}

// An empty list would claim a table without rows, hence the error.
rt::Task<Result<std::vector<Hash>, std::string>> RenderHandler::rendered_roots(std::string) {
  co_return fail(std::string("rendered rows can not be read back"));
}

rt::Task<Result<std::vector<std::string>, std::string>> RenderHandler::rendered_types() {
  co_return fail(std::string("rendered rows can not be read back"));
}

// None already means that no mark was kept yet, so a handler that cannot read back must fail
// instead.
rt::Task<Result<std::optional<RenderMark>, std::string>> RenderHandler::render_mark() {
  co_return fail(std::string("rendered rows can not be read back"));
}

// Fails as render_mark does, so a caller is not told that a mark was kept which could not be read
// again.
rt::Task<Result<void, std::string>> RenderHandler::keep_render_mark(RenderMark) {
  co_return fail(std::string("rendered rows can not be read back"));
}

// Only the row goes into the text; the type name and the document's hash stay outside it.
Result<std::string, std::string> upsert_content(const render_op::Upsert &up) {
  auto content = cbor_to_json_text(up.row.item());
  if (!content) return fail("encode json: " + content.error().to_string());
  return std::move(*content);
}

}  // namespace vorn
