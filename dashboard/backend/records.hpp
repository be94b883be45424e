// How the dashboard's operations read the core's signature lists and order the records their
// listings answer with.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "document-store/model/cbor_item.hpp"
#include "document-store/model/domain.hpp"

namespace vorn::dashboard {

// A list of {uid, signerId?, algo, sign, claim?} maps, tags ignored at every level. None when
// there is no item or anything in it is off: not an array, an element not a map, a key not a
// text, a known key twice, a required one missing, a value of the wrong kind. Other keys are
// skipped.
std::optional<std::vector<Signature>> decode_signatures(const CborItem *item);

// True when a's "time" is later than b's. Only a map's first "time" entry counts: a float as it
// is, an integer as a double; anything else, and a record without one, is time 0.
bool newer_first(const CborItem &a, const CborItem &b);

// Newest first; records of equal time keep their order.
void sort_by_time_desc(std::vector<CborItem> &records);

// A listed record under its sort key.
using KeyedRecord = std::pair<int64_t, CborItem>;

// Larger keys first; records of equal key keep their order.
void sort_by_leading_i64(std::vector<KeyedRecord> &records);

}  // namespace vorn::dashboard
