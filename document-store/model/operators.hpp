// The update language: the parsed Update, its errors, reading it from and writing it to CBOR,
// and applying it to a document. Pure functions on values; nothing here keeps state.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "document-store/model/cbor_item.hpp"

namespace vorn {

// "$addToSet" operand: one item, or the items of "$each" added one by one.
struct AddToSetSingle {
  CborItem item;
  bool operator==(const AddToSetSingle &) const = default;
};
struct AddToSetEach {
  std::vector<CborItem> items;
  bool operator==(const AddToSetEach &) const = default;
};
using AddToSetOperand = std::variant<AddToSetSingle, AddToSetEach>;

// Ordered by the path's bytes (std::string compares as unsigned char), a prefix first.
template <class V>
using PathMap = std::map<std::string, V>;

struct Update {
  std::vector<std::string> unset;  // operand key order, duplicates kept
  PathMap<CborItem> set;
  PathMap<int64_t> inc;
  PathMap<CborItem> push;
  PathMap<CborItem> pull;  // value is the criterion
  PathMap<std::vector<CborItem>> pull_all;
  PathMap<AddToSetOperand> add_to_set;
  bool delete_ = false;  // "$delete" ("delete" is a keyword)
  bool restore = false;

  bool empty() const;
  // Structural; a NaN anywhere makes two updates unequal, as item equality does.
  bool operator==(const Update &) const = default;
};

struct OperatorError {
  // The first four in this order; IncOverflow is ours: $inc never wraps.
  enum class Kind : uint8_t { IncNonNumeric, PushNonArray, AddToSetNonArray, Invalid, IncOverflow };
  Kind kind = Kind::Invalid;
  std::string detail;  // the path, or for Invalid the reason

  static OperatorError invalid(std::string why) { return {Kind::Invalid, std::move(why)}; }
  std::string message() const;        // display form
  const char *debug_name() const;     // variant name
  bool operator==(const OperatorError &) const = default;
};

// Debug form of an item as error texts show it: Integer(Integer(5)), Bytes([1, 2]),
// Text("a\"b"), Map([(Text("k"), Null)]), Tag(24, Null) ...
std::string debug_string(const CborItem &item);
// A text between double quotes with backslash escapes, as inside the debug form.
std::string debug_quoted(std::string_view text);

// Copy with every Text map key (outside tags) unescaped: "@" -> "$", ":" -> ".".
CborItem unescape_keys(const CborItem &item);
Result<Update, OperatorError> parse_update(const CborItem &update);
CborItem update_to_cbor(const Update &update);

// Paths: split at every "."; "" and empty segments are empty names.
std::vector<std::string> split_path(std::string_view path);
// A canonical decimal array index (no sign, no leading zero, fits 64 bits), or none.
std::optional<uint64_t> parse_index(std::string_view segment);

// The map the segments lead to from item, creating missing maps beneath maps; null when a
// segment meets a scalar or an array by a name or out-of-range index, or the end is no map.
CborItem *resolve_parent(CborItem &item, std::span<const std::string> segments);
// The same without creating anything.
CborItem *lookup_parent(CborItem &item, std::span<const std::string> segments);
// Replace the first Text-keyed entry of that name in place, or append (name, value).
void map_insert(CborItem &map, const std::string &name, CborItem value);

// The refusal of an update that would nest the document deeper than MAX_DECODE_DEPTH.
OperatorError nests_too_deep();

// The document's next state; none when the update deletes it. Never changes its inputs.
// An update that would nest the document deeper than MAX_DECODE_DEPTH is refused (Invalid).
Result<std::optional<CborItem>, OperatorError> apply_update(const CborItem &document,
                                                            const Update &update);

}  // namespace vorn
