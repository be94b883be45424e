// The JSON form of CborItem: bytes travel as {"__buf": hex}, maps as objects with sorted keys.
// Storage keeps documents as this JSON text; schemas are checked against the JSON value.
#pragma once

#include <nlohmann/json.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "document-store/model/cbor_item.hpp"

namespace vorn {

using Json = nlohmann::json;

// Deepest nesting of JSON arrays and objects that is read or written. Writing recurses, at a
// few kilobytes a level in sanitizer builds, so this stays well inside a thread's stack; it is
// still twice what a document can reach (MAX_DECODE_DEPTH, plus one for a "__buf" object).
inline constexpr size_t MAX_JSON_DEPTH = 512;

struct JsonConversionError {
  enum class Kind : uint8_t {
    NonTextKey,     // "non-text map key encountered (path: {})"
    Unsupported,    // "unsupported value: {}"
    InvalidBufHex,  // "invalid __buf hex: {}"
    Json,           // "nlohmann_json: {}" (the reader's or writer's message)
    // Only from the strict conversions: the item would not come back unchanged from its JSON form.
    Lossy,          // "not representable in JSON without loss: {}"
  };

  Kind kind = Kind::Json;
  std::string detail;

  static JsonConversionError non_text_key(std::string d) { return {Kind::NonTextKey, std::move(d)}; }
  static JsonConversionError unsupported(std::string d) { return {Kind::Unsupported, std::move(d)}; }
  static JsonConversionError invalid_buf_hex(std::string d) { return {Kind::InvalidBufHex, std::move(d)}; }
  static JsonConversionError json(std::string d) { return {Kind::Json, std::move(d)}; }
  static JsonConversionError lossy(std::string d) { return {Kind::Lossy, std::move(d)}; }

  // Display form, e.g. "invalid __buf hex: odd length: 3".
  std::string to_string() const;
  bool operator==(const JsonConversionError &) const = default;
};

// The mapping used for rendering and schema checks. Lossy by design where JSON has no room:
// a repeated map key keeps its last value, NaN and the infinities become null, integers below
// -2^63 become the nearest float. Tags, non-text map keys and JSON nesting deeper than
// MAX_JSON_DEPTH (a "__buf" object counts) are refused.
Result<Json, JsonConversionError> cbor_to_json(const CborItem &item);

// The same mapping, but refuses (Lossy) every item whose JSON form would read back different:
// a repeated text key in a map, a NaN or infinite float, an integer below -2^63, a map that
// is exactly {"__buf": text} (it would read back as bytes), text that is not valid UTF-8,
// nesting deeper than MAX_JSON_DEPTH (the reader refuses it).
// What is stored as JSON goes through this, so nothing kept can silently change.
Result<Json, JsonConversionError> cbor_to_json_strict(const CborItem &item);

// Values nested deeper than MAX_JSON_DEPTH are refused, as json_text_to_cbor refuses them.
Result<CborItem, JsonConversionError> json_to_cbor(const Json &value);

// Compact text (no whitespace between tokens).
Result<std::string, JsonConversionError> cbor_to_json_text(const CborItem &item);
Result<std::string, JsonConversionError> cbor_to_json_text_strict(const CborItem &item);

// Parses straight into CborItem: integers stay integers, floats stay floats, object members come
// out in ascending key order and a repeated member keeps its last value. Containers nested
// deeper than the CBOR reader takes back (MAX_DECODE_DEPTH; a "__buf" object is bytes, no level)
// are refused, and the text is read without recursion however deep it nests.
Result<CborItem, JsonConversionError> json_text_to_cbor(std::string_view text);

// How json_text_to_cbor reads: the deepest nesting taken (never beyond MAX_JSON_DEPTH), and
// whether {"__buf": hex} becomes bytes or stays the one-entry map it is in the text.
struct JsonReadOptions {
  size_t max_depth = MAX_JSON_DEPTH;
  bool buf_as_bytes = true;
};
Result<CborItem, JsonConversionError> json_text_to_cbor(std::string_view text, JsonReadOptions options);

// json_text_to_cbor for many texts one after another (the rows of a query): the same answers,
// with its working space kept from one text to the next.
class JsonTextReader {
 public:
  explicit JsonTextReader(JsonReadOptions options = {});
  ~JsonTextReader();
  JsonTextReader(JsonTextReader &&) noexcept;
  JsonTextReader &operator=(JsonTextReader &&) noexcept;

  Result<CborItem, JsonConversionError> read(std::string_view text);

  struct Scratch;

 private:
  JsonReadOptions options_;
  std::unique_ptr<Scratch> scratch_;
};

}  // namespace vorn
