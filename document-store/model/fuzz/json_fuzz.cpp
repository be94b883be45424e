// Fuzzes the JSON form both ways: JSON text read into items, and decoded CBOR items written out
// strictly. Whatever the strict writer accepts must read back as the same item, keys sorted.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "document-store/model/cbor.hpp"
#include "document-store/model/json.hpp"
#include "document-store/model/tests/support/key_order.hpp"

using namespace vorn;
using vorn::testing::sorted;

namespace {

void strict_round_trip(const CborItem &item, bool must_accept) {
  auto text = cbor_to_json_text_strict(item);
  if (!text) {
    if (must_accept) abort();
    return;
  }
  auto lossy = cbor_to_json_text(item);
  if (!lossy || *lossy != *text) abort();
  auto back = json_text_to_cbor(*text);
  if (!back) abort();
  if (encode_cbor(*back) != encode_cbor(sorted(item))) abort();
}

}  // namespace

// The first byte picks the direction: even reads the rest as JSON text, odd as CBOR.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const uint8_t *rest = data + 1;
  const size_t n = size - 1;
  if (data[0] % 2 == 0) {
    auto item = json_text_to_cbor(std::string_view(reinterpret_cast<const char *>(rest), n));
    // An item read from JSON has sorted unique keys, finite floats, valid UTF-8 and no
    // {"__buf": text} map left, so the strict writer must take it.
    if (item) strict_round_trip(*item, true);
  } else {
    auto decoded = decode_cbor_prefix(ByteView(rest, n), 64);
    if (decoded) strict_round_trip(decoded->item, false);
  }
  return 0;
}
