// The order the JSON form gives an item: every map's entries sorted by their text keys, at
// every depth. Shared by the JSON tests and the JSON fuzz target.
#pragma once

#include <algorithm>

#include "document-store/model/cbor_item.hpp"

namespace vorn::testing {

inline CborItem sorted(CborItem item) {
  if (item.is_array())
    for (auto &e : item.as_array()) e = sorted(std::move(e));
  if (item.is_map()) {
    auto &m = item.as_map();
    for (auto &e : m) e.value = sorted(std::move(e.value));
    std::stable_sort(m.begin(), m.end(), [](const CborEntry &a, const CborEntry &b) { return a.key.as_text() < b.key.as_text(); });
  }
  return item;
}

}  // namespace vorn::testing
