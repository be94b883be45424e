// The backend's in-memory CBOR value: nine kinds, map entries kept in order with duplicates.
// Every document, edit, signature list and RPC message of the backend is one of these.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vorn {

using Bytes = std::vector<uint8_t>;
using Int128 = __int128;

// The order is the numbering of the kinds.
enum class CborKind : uint8_t { Integer, Bytes, Float, Text, Bool, Null, Tag, Array, Map };

// "integer", "bytes", "float", "text", "bool", "null", "other" (a tag), "array", "map".
const char *kind_name(CborKind kind);

class CborItem;
struct CborEntry;
using CborArray = std::vector<CborItem>;
using CborMap = std::vector<CborEntry>;

struct CborNull {
  bool operator==(const CborNull &) const = default;
};

// A tag number and its one boxed item; copies are deep.
struct CborTag {
  uint64_t number = 0;
  std::unique_ptr<CborItem> item;

  CborTag() = default;
  CborTag(uint64_t n, CborItem v);
  CborTag(const CborTag &o);
  CborTag(CborTag &&) noexcept = default;
  CborTag &operator=(const CborTag &o);
  CborTag &operator=(CborTag &&) noexcept = default;
  ~CborTag();
  bool operator==(const CborTag &o) const;
};

class CborItem {
 public:
  using Value = std::variant<Int128, Bytes, double, std::string, bool, CborNull, CborTag, CborArray, CborMap>;

  // Bodies follow CborEntry below: the map alternative needs it complete.
  CborItem();
  CborItem(Value v);
  CborItem(const CborItem &);
  CborItem(CborItem &&) noexcept;
  CborItem &operator=(const CborItem &);
  CborItem &operator=(CborItem &&) noexcept;
  // Tears nested containers down from a worklist, so items of any depth are destroyed
  // without recursion.
  ~CborItem();

  static CborItem integer(Int128 v);
  static CborItem bytes(Bytes v);
  static CborItem bytes(const uint8_t *p, size_t n);
  static CborItem floating(double v);
  static CborItem text(std::string v);
  static CborItem boolean(bool v);
  static CborItem null();
  static CborItem tag(uint64_t number, CborItem item);
  static CborItem array();
  static CborItem array(CborArray v);
  static CborItem map();
  static CborItem map(CborMap v);

  CborKind kind() const { return static_cast<CborKind>(v_.index()); }
  bool is(CborKind k) const { return kind() == k; }
  bool is_integer() const { return is(CborKind::Integer); }
  bool is_bytes() const { return is(CborKind::Bytes); }
  bool is_float() const { return is(CborKind::Float); }
  bool is_text() const { return is(CborKind::Text); }
  bool is_bool() const { return is(CborKind::Bool); }
  bool is_null() const { return is(CborKind::Null); }
  bool is_tag() const { return is(CborKind::Tag); }
  bool is_array() const { return is(CborKind::Array); }
  bool is_map() const { return is(CborKind::Map); }

  // Accessors for a known kind; calling one for another kind is a programming error.
  Int128 as_integer() const { return std::get<0>(v_); }
  const Bytes &as_bytes() const { return std::get<1>(v_); }
  Bytes &as_bytes() { return std::get<1>(v_); }
  double as_float() const { return std::get<2>(v_); }
  const std::string &as_text() const { return std::get<3>(v_); }
  std::string &as_text() { return std::get<3>(v_); }
  bool as_bool() const { return std::get<4>(v_); }
  const CborTag &as_tag() const { return std::get<6>(v_); }
  CborTag &as_tag() { return std::get<6>(v_); }
  const CborArray &as_array() const { return std::get<7>(v_); }
  CborArray &as_array() { return std::get<7>(v_); }
  const CborMap &as_map() const { return std::get<8>(v_); }
  CborMap &as_map() { return std::get<8>(v_); }

  // Map lookup by name: the first entry whose key is Text and equal to the name.
  // Null when this is not a map or no such entry exists.
  const CborItem *get(std::string_view name) const;
  CborItem *get(std::string_view name);

  const Value &value() const { return v_; }
  Value &value() { return v_; }

  // Kinds must match: Integer 1 is not Float 1.0, NaN is not NaN, maps compare in entry order.
  bool operator==(const CborItem &o) const;

 private:
  Value v_;
};

struct CborEntry {
  CborItem key;
  CborItem value;
  bool operator==(const CborEntry &o) const = default;
};

inline CborItem::CborItem() : v_(CborNull{}) {}
inline CborItem::CborItem(Value v) : v_(std::move(v)) {}
inline CborItem::CborItem(const CborItem &) = default;
inline CborItem::CborItem(CborItem &&) noexcept = default;
inline CborItem &CborItem::operator=(const CborItem &) = default;
inline CborItem &CborItem::operator=(CborItem &&) noexcept = default;

inline CborItem CborItem::integer(Int128 v) { return CborItem(Value(std::in_place_index<0>, v)); }
inline CborItem CborItem::bytes(Bytes v) { return CborItem(Value(std::in_place_index<1>, std::move(v))); }
inline CborItem CborItem::bytes(const uint8_t *p, size_t n) { return bytes(Bytes(p, p + n)); }
inline CborItem CborItem::floating(double v) { return CborItem(Value(std::in_place_index<2>, v)); }
inline CborItem CborItem::text(std::string v) { return CborItem(Value(std::in_place_index<3>, std::move(v))); }
inline CborItem CborItem::boolean(bool v) { return CborItem(Value(std::in_place_index<4>, v)); }
inline CborItem CborItem::null() { return CborItem(); }
inline CborItem CborItem::array() { return array(CborArray{}); }
inline CborItem CborItem::map() { return map(CborMap{}); }
inline CborItem CborItem::array(CborArray v) { return CborItem(Value(std::in_place_index<7>, std::move(v))); }
inline CborItem CborItem::map(CborMap v) { return CborItem(Value(std::in_place_index<8>, std::move(v))); }

// Decimal text of a 128-bit integer.
std::string int128_to_string(Int128 v);

// Convenience builders for tests and callers assembling messages.
CborItem cbor_text_map(std::vector<std::pair<std::string, CborItem>> entries);

}  // namespace vorn
