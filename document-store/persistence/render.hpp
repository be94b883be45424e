// Render operations and the render handler interface, and the pure functions that turn a
// document into its flat row and a temporal list change into archive and insert operations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "document-store/model/cbor.hpp"
#include "document-store/model/domain.hpp"
#include "document-store/persistence/persistence_error.hpp"
#include "runtime/runtime.hpp"

namespace vorn {

// One temporal list field of a type: the document entry holding the list, the temporal table
// it renders into (before sanitize_table_name) and the entry naming each item.
struct TemporalField {
  std::string field;
  std::string table;
  std::string key_field;
  bool operator==(const TemporalField &) const = default;
};

// How a rendered row names one of its timestamps: the standard key, a given key, or none.
struct TimestampKey {
  enum class Kind : uint8_t { Default, Named, Omitted };
  Kind kind = Kind::Default;
  std::string name;  // Named only

  static TimestampKey standard() { return {Kind::Default, {}}; }
  static TimestampKey named(std::string n) { return {Kind::Named, std::move(n)}; }
  static TimestampKey omitted() { return {Kind::Omitted, {}}; }
  bool operator==(const TimestampKey &) const = default;
};

namespace render_op {

// Writes the flat row into the type table; `hash` is the document's key in the store.
struct Upsert {
  std::string type_name;
  Hash hash;
  Document row;
  bool operator==(const Upsert &) const = default;
};

struct Delete {
  std::string type_name;
  Hash hash;
  bool operator==(const Delete &) const = default;
};

// One active row; `row` carries "docHash", "addedAt" and usually "addedBy".
struct TemporalInsert {
  std::string table;
  Document row;
  bool operator==(const TemporalInsert &) const = default;
};

// Closes every active row of `doc_hash` whose item has `key` under `key_field`.
struct TemporalArchive {
  std::string table;
  Hash doc_hash;
  std::string key_field;
  CborItem key;
  int64_t removed_at = 0;
  std::optional<Bytes> removed_by;
  bool operator==(const TemporalArchive &) const = default;
};

}  // namespace render_op

// In this order: Upsert, Delete, TemporalInsert, TemporalArchive.
using RenderOp = std::variant<render_op::Upsert, render_op::Delete, render_op::TemporalInsert,
                              render_op::TemporalArchive>;
using RenderBatch = std::vector<RenderOp>;

// How far the rendered rows follow the store's log: every change received up to `received_at`
// is rendered, `entry` being the log's latest then (none for an empty log), so a start can tell
// this log from another one that replaced it.
struct RenderMark {
  int64_t received_at = 0;
  std::optional<Hash> entry;
  bool operator==(const RenderMark &) const = default;
};

// The store's render hook. The batch is borrowed for the duration of the call: the caller
// keeps it alive until the task completes. An error is the text of the first failed operation.
class RenderHandler {
 public:
  virtual ~RenderHandler() = default;
  virtual rt::Task<Result<void, std::string>> render(const RenderBatch &batch) = 0;
  // Whether the type's table holds `row`'s document with `row`'s content, the top-level
  // `ignored` keys left out on both sides; none when it holds no row for the document. An
  // error when the handler keeps nothing it can read back.
  virtual rt::Task<Result<std::optional<bool>, std::string>> holds_row(render_op::Upsert row,
                                                                       std::vector<std::string> ignored);
  // The documents the type's table holds a row for; an error as holds_row's.
  virtual rt::Task<Result<std::vector<Hash>, std::string>> rendered_roots(std::string type_name);
  // Every type the handler keeps a table of, registered in this process or not; an error as
  // holds_row's.
  virtual rt::Task<Result<std::vector<std::string>, std::string>> rendered_types();
  // The mark kept beside the rows, none before the first; an error as holds_row's.
  virtual rt::Task<Result<std::optional<RenderMark>, std::string>> render_mark();
  virtual rt::Task<Result<void, std::string>> keep_render_mark(RenderMark mark);
};

// The content an Upsert writes for its row.
Result<std::string, std::string> upsert_content(const render_op::Upsert &up);

// The flat row of a type table: the document's text-keyed user entries (system and envelope
// keys left out), then the creation time (the document's "time", else 0), the update time
// `time` and `luid`, under the names the two keys give. Never fails.
Document render_flat(const Document &doc, const TimestampKey &created_at, const TimestampKey &updated_at,
                     uint64_t time, const Bytes &luid);

// (key, item) for every map element of an array value that has a text key `key_field`.
struct KeyedItem {
  CborItem key;
  CborItem item;
};
std::vector<KeyedItem> keyed_items(const CborItem *value, std::string_view key_field);

// A copy with every map, at any depth, in canonical key order.
CborItem canonical_form(const CborItem &item);

// Archives for old items that vanished or changed, in old order, then inserts for new items
// that are new or changed, in new order. Only canonical encodings can fail (Backend).
Result<RenderBatch, PersistenceError> temporal_items(const TemporalField &field, const Hash &doc_hash,
                                                     const CborItem *old_list, const CborItem *new_list,
                                                     uint64_t time, const std::optional<Bytes> &identity);

// temporal_items over each field, taking the lists out of the old and the new document (either
// may be absent). The store's temporal_changes and temporal_removals run this over the type's
// registered fields; the first error drops everything gathered.
Result<RenderBatch, PersistenceError> temporal_changes_for(const std::vector<TemporalField> &fields,
                                                           const Hash &doc_hash, const Document *old_doc,
                                                           const Document *new_doc, uint64_t time,
                                                           const std::optional<Bytes> &identity);

}  // namespace vorn
