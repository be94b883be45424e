// Short builders for CborItem values in model tests: I(1), T("a"), A({...}), M({{k, v}}) and
// unhex("00ff"), for the tables that spell their items out in C++.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "document-store/model/cbor_item.hpp"

namespace vorn::testing {

inline Bytes unhex(std::string_view h) {
  Bytes out;
  auto nib = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(nib(h[i]) << 4 | nib(h[i + 1])));
  return out;
}

inline CborItem I(Int128 v) { return CborItem::integer(v); }
inline CborItem T(std::string s) { return CborItem::text(std::move(s)); }
inline CborItem A(std::initializer_list<CborItem> xs) { return CborItem::array(CborArray(xs)); }
// Entries in the order given, duplicates kept.
inline CborItem M(std::initializer_list<std::pair<CborItem, CborItem>> xs) {
  CborMap m;
  for (const auto &[k, v] : xs) m.push_back({k, v});
  return CborItem::map(std::move(m));
}

}  // namespace vorn::testing
