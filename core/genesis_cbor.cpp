/* The one place where the core uses the document model's values: the genesis document and its
 * claim are built as CborItems and written by to_canonical_cbor. */
#include "core/genesis_cbor.h"

#include <string.h>

#include <new>

#include "document-store/model/cbor.hpp"
#include "document-store/model/cbor_item.hpp"

namespace {

// Encodes the whole item first and copies only when it fits, so on -1 neither out nor out_length
// has been touched. An exact fit passes: 200 encoded bytes go into a size of 200, while 199 is
// refused.
int copy_out(const vorn::CborItem &item, uint8_t *out, size_t size, size_t *out_length) {
  auto encoded = vorn::to_canonical_cbor(item);
  if (!encoded || encoded->size() > size) return -1;
  memcpy(out, encoded->data(), encoded->size());
  *out_length = encoded->size();
  return 0;
}

}  // namespace

// Both pubkey and signer_id must point at 32 readable bytes, since their length is fixed here and
// not passed in. The name goes by name_length, so it needs no terminator.
int genesis_encode(const char *name, size_t name_length, uint64_t time_ms, const uint8_t *pubkey,
                   const uint8_t *signer_id, uint8_t *out, size_t size, size_t *out_length) {
  using vorn::CborItem;
  // Building the items allocates; running out of memory becomes -1 here, the same answer copy_out
  // gives for a buffer that is too small.
  try {
    CborItem signer = vorn::cbor_text_map({{"pubkey", CborItem::bytes(pubkey, 32)},
                                           {"signerId", CborItem::bytes(signer_id, 32)}});
    CborItem doc = vorn::cbor_text_map({
        {"name", CborItem::text(std::string(name, name_length))},
        {"time", CborItem::integer(time_ms)},
        {"_type", CborItem::text("identity")},
        {"share", vorn::cbor_text_map({{"self", CborItem::boolean(true)}})},
        {"write", vorn::cbor_text_map({{"*", CborItem::text("hash")}, {"$delete", CborItem::text("hash")}})},
        {"signers", CborItem::array({signer})},
    });
    return copy_out(doc, out, size, out_length);
  } catch (const std::bad_alloc &) {
    return -1;
  }
}

// The claim names its kind under "type", where the document uses "_type"; the two keys are not
// interchangeable.
int genesis_claim_encode(uint64_t time_ms, uint8_t *out, size_t size, size_t *out_length) {
  using vorn::CborItem;
  try {
    CborItem claim = vorn::cbor_text_map({{"time", CborItem::integer(time_ms)},
                                          {"type", CborItem::text("identity")},
                                          {"intent", CborItem::text("create")}});
    return copy_out(claim, out, size, out_length);
  } catch (const std::bad_alloc &) {
    return -1;
  }
}
