// Small readers the dashboard's parts share: the display reading of rendered content, lookups
// in CBOR maps, hex ids back to bytes, and the core's contact list of one identity.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app-base/core-bridge/services.hpp"
#include "base/result.hpp"
#include "document-store/model/cbor_item.hpp"

namespace vorn::dashboard {

// Deepest nesting of arrays and objects the display reading takes.
inline constexpr size_t kDisplayJsonDepth = 128;

// Every one-entry map {"__buf": text} becomes that text, at any depth; keys and every other
// value stay as they are.
CborItem value_convert(CborItem item);

// Rendered content as the page is shown it: the JSON text parsed (object members in ascending
// key order, a repeated key keeping its last value; only whitespace after the value), then
// value_convert, so byte strings read as their hex text. The parser's reason on failure.
Result<CborItem, std::string> display_reading(std::string_view json);

// The first text key equal to key, when its value is a byte string.
std::optional<Bytes> map_get_bytes(const CborItem &item, std::string_view key);

// The first text key equal to key, when its value is a text.
std::optional<std::string> map_get_text(const CborItem &item, std::string_view key);

// An "identity.list" entry for an identity whose private key this core holds ("privkey" true).
bool is_own_identity(const CborItem &entry);

// An id as ids are compared here: a text as it is, bytes as lowercase hex; none for a missing
// item or any other kind.
std::optional<std::string> id_text(const CborItem *item);

// A host entry's id as lowercase hex: "hostId", else (only when that key is absent) "host_id";
// bytes hex-encoded, a text as it is, anything else none.
std::optional<std::string> find_host(const CborItem &entry);

// Pairs of hex digits of either case; none for an odd length or any other character.
std::optional<Bytes> hex_decode(std::string_view text);

// The core's "identity.contact.list" [uid], holding the kernel for the call, so it blocks:
// only off the task threads. Empty when there is no kernel, the call fails or the reply is not
// an array.
std::vector<CborItem> core_contact_list(const appbase::KernelHandle &kernel, const Bytes &uid);

}  // namespace vorn::dashboard
