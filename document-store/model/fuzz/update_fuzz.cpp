// Fuzzes the update language as peers feed it: update, document and filter items read from the
// input; parsing must round-trip, filters and positions must not fault, applying is repeatable.
#include <cstdint>
#include <cstdlib>

#include "document-store/model/cbor.hpp"
#include "document-store/model/diff.hpp"
#include "document-store/model/filter.hpp"
#include "document-store/model/operators.hpp"

using namespace vorn;

namespace {

// The exact written form, NaN included, with Single and Each kept apart.
Bytes written(const Update &u) {
  Bytes b = encode_cbor(update_to_cbor(u));
  for (const auto &[p, op] : u.add_to_set) b.push_back(static_cast<uint8_t>(op.index()));
  return b;
}

std::optional<CborItem> next_item(const uint8_t *&data, size_t &size) {
  auto r = decode_cbor_prefix(ByteView(data, size));
  if (!r) return std::nullopt;
  data += r->used;
  size -= r->used;
  return std::move(r->item);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  auto raw = next_item(data, size);
  if (!raw) return 0;
  auto update = parse_update(*raw);
  if (!update) return 0;
  auto back = parse_update(update_to_cbor(*update));
  if (!back || written(*back) != written(*update)) abort();

  auto doc = next_item(data, size);
  if (!doc || !doc->is_map()) return 0;

  EditFilter filter;
  if (auto preds = next_item(data, size); preds && preds->is_map())
    for (const auto &e : preds->as_map())
      if (e.key.is_text()) filter = filter_push_eq(std::move(filter), e.key.as_text(), e.value);
  Update effective = *update;
  if (auto matches = filter_matches(*doc, filter)) {
    auto resolved = resolve_update_positions(*update, *matches);
    if (resolved && resolved->has_value()) effective = **resolved;
  }

  auto first = apply_update(*doc, effective);
  auto second = apply_update(*doc, effective);
  if (first.ok() != second.ok()) abort();
  if (!first) {
    if (first.error() != second.error()) abort();
    return 0;
  }
  if (first->has_value() != second->has_value()) abort();
  if (!first->has_value()) return 0;
  if (encode_cbor(**first) != encode_cbor(**second)) abort();

  // Whatever the diff answers, it has checked its own update against the result.
  (void)diff_documents(*doc, **first);
  return 0;
}
