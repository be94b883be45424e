// The display reading is the store's JSON reader with byte strings left as their hex text; the
// other readers are single lookups.
#include "dashboard/backend/value_functions.hpp"

#include <utility>

#include "document-store/model/cbor.hpp"
#include "document-store/model/json.hpp"
#include "sdk/rpc.hpp"

namespace vorn::dashboard {

namespace {

// Exactly one entry is required: {"__buf": "0aff"} matches, while the same key beside a second
// one, or holding a non-text value, is an ordinary map whose values value_convert goes on to walk.
bool is_buf_map(const CborItem &item) {
  if (!item.is_map() || item.as_map().size() != 1) return false;
  const CborEntry &e = item.as_map()[0];
  return e.key.is_text() && e.key.as_text() == "__buf" && e.value.is_text();
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

CborItem value_convert(CborItem item) {
  // The test runs before the children are converted and is not repeated after. So {"__buf":
  // {"__buf": "aa"}} ends as {"__buf": "aa"}: the outer value was still a map when it was tested.
  if (is_buf_map(item)) return std::move(item.as_map()[0].value);
  if (item.is_array()) {
    for (CborItem &e : item.as_array()) e = value_convert(std::move(e));
  } else if (item.is_map()) {
    for (CborEntry &e : item.as_map()) e.value = value_convert(std::move(e.value));
  }
  return item;
}

Result<CborItem, std::string> display_reading(std::string_view json) {
  // value_convert recurses once per nesting level, so the depth limit given to the parser also
  // bounds that recursion.
  auto parsed = json_text_to_cbor(json, JsonReadOptions{kDisplayJsonDepth, false});
  if (!parsed) return fail(parsed.error().to_string());
  return value_convert(std::move(*parsed));
}

std::optional<Bytes> map_get_bytes(const CborItem &item, std::string_view key) {
  const CborItem *value = item.get(key);
  // A missing key and a value of another kind give the same answer; a caller that must tell them
  // apart, as read_request does for "claim", looks the key up itself.
  if (value == nullptr || !value->is_bytes()) return std::nullopt;
  return value->as_bytes();
}

std::optional<std::string> map_get_text(const CborItem &item, std::string_view key) {
  const CborItem *value = item.get(key);
  if (value == nullptr || !value->is_text()) return std::nullopt;
  return value->as_text();
}

bool is_own_identity(const CborItem &entry) {
  const CborItem *privkey = entry.get("privkey");
  return privkey != nullptr && privkey->is_bool() && privkey->as_bool();
}

std::optional<std::string> id_text(const CborItem *item) {
  if (item == nullptr) return std::nullopt;
  // Only bytes are normalised to lowercase: the bytes 0a ff become "0aff", but a text "0AFF" stays
  // as it is and will not equal it.
  if (item->is_bytes()) return to_hex(ByteView(item->as_bytes()));
  if (item->is_text()) return item->as_text();
  return std::nullopt;
}

std::optional<std::string> find_host(const CborItem &entry) {
  const CborItem *id = entry.get("hostId");
  if (id == nullptr) id = entry.get("host_id");
  return id_text(id);
}

std::optional<Bytes> hex_decode(std::string_view text) {
  // An even length is what keeps text[i + 1] in range below. Empty text passes and gives empty
  // bytes, not none.
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_digit(text[i]);
    const int lo = hex_digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit is the high half: "aF" gives 10 << 4 | 15, which is 175.
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

std::vector<CborItem> core_contact_list(const appbase::KernelHandle &kernel, const Bytes &uid) {
  if (!kernel) return {};
  CborArray args{CborItem::bytes(uid)};
  auto called = kernel->with(
      [&](AppConnection &conn) { return rpc_call(conn.client(), "identity.contact.list", CborItem::array(args)); });
  // Two results are nested, the kernel's around the call's, and both must hold before the item is
  // read. The caller cannot tell a failure from an empty list.
  if (!called || !*called || !(*called)->is_array()) return {};
  return std::move((*called)->as_array());
}

}  // namespace vorn::dashboard
