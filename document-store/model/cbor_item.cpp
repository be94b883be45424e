// The CborItem value type's out-of-line parts: deep-copying tags, kind names, map lookup and
// the decimal text of integers. Encoding and decoding live in cbor.cpp.
#include "document-store/model/cbor_item.hpp"

namespace vorn {

// Gives CborItem its deep copies, comparison, name lookup, text forms and teardown. Tags own their
// content through a pointer, so copying one clones everything beneath it. Destruction instead runs
// as a loop: the destructor asks any_nested whether there is depth to flatten, and take_nested
// feeds its worklist.
std::string int128_to_string(Int128 v) {
  if (v == 0) return "0";
  bool neg = v < 0;
  // Work on the magnitude as unsigned so that the most negative value does not overflow.
  unsigned __int128 mag = neg ? static_cast<unsigned __int128>(-(v + 1)) + 1 : static_cast<unsigned __int128>(v);
  // The longest result is 40 characters, 39 digits and a sign. Digits come out lowest first, so
  // the buffer fills from its end: -42 stores '2', '4', then '-', leaving pos at 45 and a length
  // of 3.
  char buf[48];
  size_t pos = sizeof buf;
  while (mag > 0) {
    buf[--pos] = static_cast<char>('0' + static_cast<int>(mag % 10));
    mag /= 10;
  }
  if (neg) buf[--pos] = '-';
  return std::string(buf + pos, sizeof buf - pos);
}

const char *kind_name(CborKind kind) {
  // Indexed by the enum's value, so the order must follow CborKind; Tag is 6 and gives "other".
  static const char *const names[] = {"integer", "bytes", "float", "text", "bool",
                                      "null",    "other", "array", "map"};
  return names[static_cast<size_t>(kind)];
}

CborTag::CborTag(uint64_t n, CborItem v) : number(n), item(std::make_unique<CborItem>(std::move(v))) {}
CborTag::CborTag(const CborTag &o)
    : number(o.number), item(o.item ? std::make_unique<CborItem>(*o.item) : nullptr) {}
CborTag &CborTag::operator=(const CborTag &o) {
  if (this != &o) {
    number = o.number;
    // The clone is complete before the old item is released, so `o` may lie inside the item being
    // replaced.
    item = o.item ? std::make_unique<CborItem>(*o.item) : nullptr;
  }
  return *this;
}
CborTag::~CborTag() = default;
bool CborTag::operator==(const CborTag &o) const {
  if (number != o.number) return false;
  // A default-constructed or moved-from tag has no item; two such tags are equal if their numbers
  // match.
  if (!item || !o.item) return !item && !o.item;
  return *item == *o.item;
}

namespace {

bool has_children(const CborItem &c) {
  if (c.is_array()) return !c.as_array().empty();
  if (c.is_map()) return !c.as_map().empty();
  if (c.is_tag()) return c.as_tag().item != nullptr;
  return false;
}

// Moves the children that have children of their own out of `c` into `out`.
void take_nested(CborItem &c, std::vector<CborItem> &out) {
  if (c.is_array()) {
    for (auto &x : c.as_array())
      if (has_children(x)) out.push_back(std::move(x));
  } else if (c.is_map()) {
    for (auto &e : c.as_map()) {
      if (has_children(e.key)) out.push_back(std::move(e.key));
      if (has_children(e.value)) out.push_back(std::move(e.value));
    }
  } else if (c.is_tag() && c.as_tag().item) {
    CborItem &x = *c.as_tag().item;
    if (has_children(x)) out.push_back(std::move(x));
  }
}

bool any_nested(const CborItem &c) {
  if (c.is_array()) {
    for (const auto &x : c.as_array())
      if (has_children(x)) return true;
  } else if (c.is_map()) {
    for (const auto &e : c.as_map())
      if (has_children(e.key) || has_children(e.value)) return true;
  } else if (c.is_tag() && c.as_tag().item) {
    return has_children(*c.as_tag().item);
  }
  return false;
}

}  // namespace

// Moving a child out leaves an empty shell, so when `x` dies any_nested is false and its own
// destructor returns at once. That keeps the call depth constant.
CborItem::~CborItem() {
  if (!any_nested(*this)) return;
  std::vector<CborItem> pending;
  take_nested(*this, pending);
  while (!pending.empty()) {
    // Moved out first because take_nested may grow `pending` and invalidate references into it.
    CborItem x = std::move(pending.back());
    pending.pop_back();
    take_nested(x, pending);
  }
}

bool CborItem::operator==(const CborItem &o) const { return v_ == o.v_; }

CborItem CborItem::tag(uint64_t number, CborItem item) {
  // Index 6 must stay CborTag's place in Value, since kind() casts the index to CborKind.
  return CborItem(Value(std::in_place_index<6>, CborTag(number, std::move(item))));
}

const CborItem *CborItem::get(std::string_view name) const {
  if (!is_map()) return nullptr;
  for (const auto &e : as_map())
    if (e.key.is_text() && e.key.as_text() == name) return &e.value;
  return nullptr;
}

CborItem *CborItem::get(std::string_view name) {
  // The cast is sound because this overload runs only on a non-const item.
  return const_cast<CborItem *>(static_cast<const CborItem *>(this)->get(name));
}

CborItem cbor_text_map(std::vector<std::pair<std::string, CborItem>> entries) {
  CborMap m;
  m.reserve(entries.size());
  // Order and repeated names are kept; get() then finds the first.
  for (auto &[k, v] : entries) m.push_back({CborItem::text(std::move(k)), std::move(v)});
  return CborItem::map(std::move(m));
}

}  // namespace vorn
