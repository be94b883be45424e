// Fuzzes the CBOR decoder, then checks that whatever it accepts re-encodes stably and that the
// one-pass canonical writer agrees with canonicalize followed by the plain encoder.
#include <cstdint>
#include <cstdlib>

#include "document-store/model/cbor.hpp"

using namespace vorn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  auto r = decode_cbor_prefix(ByteView(data, size));
  if (!r) return 0;
  if (r->used == 0 || r->used > size) abort();

  const Bytes plain = encode_cbor(r->item);
  auto again = decode_cbor(plain);
  if (!again) abort();
  if (encode_cbor(*again) != plain) abort();

  auto canon = to_canonical_cbor(r->item);
  if (!canon) return 0;  // only the payload limit can refuse a decodable item
  if (encode_cbor(canonicalize(r->item)) != *canon) abort();
  auto canon_back = decode_cbor(*canon);
  if (!canon_back) abort();
  auto canon_again = to_canonical_cbor(*canon_back);
  if (!canon_again || *canon_again != *canon) abort();
  return 0;
}
