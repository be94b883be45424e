// Reading signature lists leniently about tags and strictly about everything else, and the two
// stable listing orders.
#include "dashboard/backend/records.hpp"

#include <algorithm>
#include <string>

namespace vorn::dashboard {
namespace {

// Peels nested tags, so a tag around a tag around bytes gives the bytes. A tag without an item is
// returned itself and then fails the callers' kind checks. The result points into item, which must
// outlive it.
const CborItem &untagged(const CborItem &item) {
  const CborItem *at = &item;
  while (at->is_tag() && at->as_tag().item) at = at->as_tag().item.get();
  return *at;
}

// Bytes, or, when null_is_absent, null standing for no value. False for any other kind.
bool read_bytes(const CborItem &value, std::optional<Bytes> &out, bool null_is_absent) {
  if (value.is_bytes()) {
    out = value.as_bytes();
    return true;
  }
  // An accepted null leaves out untouched, so a null signerId or claim ends up the same as a
  // missing one.
  return null_is_absent && value.is_null();
}

std::optional<Signature> decode_signature(const CborItem &element) {
  const CborItem &map = untagged(element);
  if (!map.is_map()) return std::nullopt;
  std::optional<Bytes> uid, signer_id, sign, claim;
  std::optional<std::string> algo;
  // The optionals alone would miss a repeat: after a null signerId, signer_id is still empty, and
  // a second signerId would pass as the first.
  bool seen[5] = {};
  static const char *const kKeys[5] = {"uid", "signerId", "algo", "sign", "claim"};
  for (const CborEntry &entry : map.as_map()) {
    const CborItem &key = untagged(entry.key);
    if (!key.is_text()) return std::nullopt;
    auto known = std::find(std::begin(kKeys), std::end(kKeys), key.as_text());
    if (known == std::end(kKeys)) continue;
    // The slot is the key's index in kKeys, "algo" being 2, and the switch cases below rely on
    // that order. Change both together.
    auto slot = static_cast<size_t>(known - std::begin(kKeys));
    if (seen[slot]) return std::nullopt;
    seen[slot] = true;
    const CborItem &value = untagged(entry.value);
    bool ok = false;
    switch (slot) {
      case 0: ok = read_bytes(value, uid, false); break;
      case 1: ok = read_bytes(value, signer_id, true); break;
      case 2:
        ok = value.is_text();
        if (ok) algo = value.as_text();
        break;
      case 3: ok = read_bytes(value, sign, false); break;
      case 4: ok = read_bytes(value, claim, true); break;
    }
    if (!ok) return std::nullopt;
  }
  if (!uid || !algo || !sign) return std::nullopt;
  return Signature{std::move(*uid), std::move(signer_id), std::move(*algo), std::move(*sign), std::move(claim)};
}

// Integers beyond 2^53 lose precision as doubles: 2^53 and 2^53 + 1 come out equal, and the stable
// sort then leaves such records in their existing order.
double time_of(const CborItem &record) {
  const CborItem *time = record.get("time");
  if (time == nullptr) return 0;
  if (time->is_float()) return time->as_float();
  if (time->is_integer()) return static_cast<double>(time->as_integer());
  return 0;
}

}  // namespace

// One bad element discards the whole list, so a caller does not get a partial one. An empty array
// is valid and gives an empty list, which differs from none.
std::optional<std::vector<Signature>> decode_signatures(const CborItem *item) {
  if (item == nullptr) return std::nullopt;
  const CborItem &list = untagged(*item);
  if (!list.is_array()) return std::nullopt;
  std::vector<Signature> out;
  out.reserve(list.as_array().size());
  for (const CborItem &element : list.as_array()) {
    auto sig = decode_signature(element);
    if (!sig) return std::nullopt;
    out.push_back(std::move(*sig));
  }
  return out;
}

// The strict comparison puts neither of two equal times first, which is what lets the stable sort
// keep their order. Times 5, none, 9 sort to 9, 5, none.
bool newer_first(const CborItem &a, const CborItem &b) { return time_of(a) > time_of(b); }

void sort_by_time_desc(std::vector<CborItem> &records) {
  std::stable_sort(records.begin(), records.end(), newer_first);
}

// Compares the integer keys directly, without the rounding of time_of, and leaves the records
// themselves out of the comparison.
void sort_by_leading_i64(std::vector<KeyedRecord> &records) {
  std::stable_sort(records.begin(), records.end(),
                   [](const KeyedRecord &a, const KeyedRecord &b) { return a.first > b.first; });
}

}  // namespace vorn::dashboard
