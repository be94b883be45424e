// Byte form of CborItem: decoder, plain and canonical encoders, SHA-256, hex, the Hash value.
// Everything the store hashes or signs goes through to_canonical_cbor.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "document-store/model/cbor_item.hpp"

namespace vorn {

// Largest canonical encoding to_canonical_cbor hands out (2^24 bytes).
inline constexpr size_t MAX_PAYLOAD_BYTES = 16777216;

// Deepest nesting the decoder accepts: every array, map and tag counts one level, the outermost
// container the first. Documents are read with this bound.
inline constexpr size_t MAX_DECODE_DEPTH = 256;

using ByteView = std::span<const uint8_t>;

struct CodecError {
  enum class Kind : uint8_t { Serialize, Encode, Decode, PayloadTooLarge };

  Kind kind = Kind::Decode;
  std::string message;  // Serialize, Encode, Decode
  size_t length = 0;    // PayloadTooLarge: the encoding's length

  static CodecError serialize(std::string m) { return {Kind::Serialize, std::move(m), 0}; }
  static CodecError encode(std::string m) { return {Kind::Encode, std::move(m), 0}; }
  static CodecError decode(std::string m) { return {Kind::Decode, std::move(m), 0}; }
  static CodecError payload_too_large(size_t n) { return {Kind::PayloadTooLarge, {}, n}; }

  // Display form: "decode: ...", "encoded payload exceeds 16777216 bytes (N bytes)".
  std::string to_string() const;
  bool operator==(const CodecError &) const = default;
};
std::ostream &operator<<(std::ostream &os, const CodecError &e);

// A SHA-256 value: document and edit hashes, chain roots. In CBOR a Bytes item of 32 bytes.
struct Hash {
  std::array<uint8_t, 32> bytes{};

  // Only from exactly 32 bytes.
  static std::optional<Hash> from_bytes(ByteView b);
  // Only from 64 lowercase hexadecimal characters.
  static std::optional<Hash> from_hex(std::string_view text);

  std::string to_hex() const;  // text form: 64 lowercase hex digits
  std::string debug() const;   // "Hash(<64 hex digits>)"
  Bytes to_bytes() const { return Bytes(bytes.begin(), bytes.end()); }
  CborItem to_cbor() const { return CborItem::bytes(bytes.data(), bytes.size()); }
  ByteView view() const { return ByteView(bytes.data(), bytes.size()); }

  auto operator<=>(const Hash &) const = default;
  bool operator==(const Hash &) const = default;
};
std::ostream &operator<<(std::ostream &os, const Hash &h);  // debug form

// One item read from the front of a buffer and how many bytes it took.
struct DecodedPrefix {
  CborItem item;
  size_t used = 0;
};

// Reads one item from the front of `data`; bytes after it are not looked at.
// Definite and indefinite lengths are accepted. Forms without a kind of their own:
//   - undefined (simple 23) reads as Null;
//   - any other simple value (0..19, 32..255) is refused: nothing in the system writes one and
//     no kind would hold it faithfully;
//   - tags, the big-number tags 2 and 3 included, read as Tag over their content (a bignum stays
//     Tag 2/3 over Bytes, so it re-encodes byte for byte).
// Text must be valid UTF-8. Nesting beyond max_depth is a Decode error.
Result<DecodedPrefix, CodecError> decode_cbor_prefix(ByteView data, size_t max_depth = MAX_DECODE_DEPTH);

// As decode_cbor_prefix, but the item must fill the buffer exactly.
Result<CborItem, CodecError> decode_cbor(ByteView data, size_t max_depth = MAX_DECODE_DEPTH);

// Writes the item in canonical byte form (shortest heads, definite lengths, shortest exact float)
// without re-sorting maps. Any nesting depth (works from an explicit stack). An Integer outside
// -2^64 .. 2^64-1 (only possible for an item built in memory) is a fault that stops the process.
Bytes encode_cbor(const CborItem &item);
void encode_cbor_append(const CborItem &item, Bytes &out);
// The length of encode_cbor(item), counted without writing it.
size_t encoded_cbor_size(const CborItem &item);

// The same item with every map, at every depth, stably sorted by the encoded bytes of its keys.
CborItem canonicalize(CborItem item);

// Canonical encoding: canonicalize + encode_cbor in one pass, refused beyond MAX_PAYLOAD_BYTES.
// Values may nest to any depth. Refused with Serialize: an Integer outside the CBOR range, and a
// map key nested inside map keys more than MAX_DECODE_DEPTH times.
Result<Bytes, CodecError> to_canonical_cbor(const CborItem &item);

// As to_canonical_cbor of the map without its entries whose key is one of these texts, but
// without copying it. `skip` applies to the top level only.
Result<Bytes, CodecError> to_canonical_cbor_without(const CborItem &map, std::span<const std::string_view> skip);

Hash sha256_digest(ByteView data);

// sha256_digest of to_canonical_cbor(_without), with the same refusals, hashed as the bytes are made
// instead of from a copy of the whole encoding.
Result<Hash, CodecError> canonical_sha256(const CborItem &item);
Result<Hash, CodecError> canonical_sha256_without(const CborItem &map, std::span<const std::string_view> skip);

// Two lowercase hex digits per byte, high half first.
std::string to_hex(ByteView data);

}  // namespace vorn

template <>
struct std::hash<vorn::Hash> {
  size_t operator()(const vorn::Hash &h) const noexcept {
    size_t v;
    static_assert(sizeof v <= 32);
    __builtin_memcpy(&v, h.bytes.data(), sizeof v);
    return v;
  }
};
