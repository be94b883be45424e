// Share checks: only the first "share" entry counts, and within it the first entry of each
// member; anything of an unexpected kind grants nothing.
#include "document-store/model/share.hpp"

#include <algorithm>
#include <cstring>

namespace vorn {

namespace {

// The share entry when it is a Map.
const CborItem *share_policy(const Document &doc) {
  const CborItem *s = get_field(doc, keys::SHARE);
  return s && s->is_map() ? s : nullptr;
}

// Sizes are compared first so that memcmp reads no further than both views reach. The empty test
// keeps a possibly null data() pointer out of memcmp, which must not get one even for length zero.
bool equal_bytes(ByteView a, ByteView b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

}  // namespace

bool share_users(ByteView requester, ByteView caller_id, const Document &doc) {
  if (requester.size() == 1 && requester[0] == '*') return true;
  if (const CborItem *uid = get_field(doc, keys::UID); uid && uid->is_bytes() && equal_bytes(uid->as_bytes(), requester))
    return true;
  // Both ids must be full 32-byte ones: equal_bytes alone would also match two empty or two short
  // views.
  if (requester.size() == 32 && caller_id.size() == 32 && equal_bytes(requester, caller_id)) return true;
  const CborItem *policy = share_policy(doc);
  if (!policy) return false;
  if (policy->get("public")) return true;
  const CborItem *users = policy->get("users");
  if (!users || !users->is_map()) return false;
  // The keys of "users" are hex text, so the raw id is converted once before the scan: bytes 00 ff
  // 0a look for the key "00ff0a". The comparison is exact, so a key in uppercase does not match.
  const std::string hex = to_hex(requester);
  for (const auto &e : users->as_map())
    if (e.key.is_text() && e.key.as_text() == hex) return true;
  return false;
}

bool share_tokens(const std::vector<std::string> &tokens, const Document &doc) {
  if (tokens.empty()) return false;
  const CborItem *policy = share_policy(doc);
  if (!policy) return false;
  const CborItem *list = policy->get("tokens");
  if (!list || !list->is_array()) return false;
  // An element that is not text is passed over and does not end the scan: [1, "t"] still grants a
  // peer that holds "t".
  for (const auto &t : list->as_array())
    if (t.is_text() && std::find(tokens.begin(), tokens.end(), t.as_text()) != tokens.end()) return true;
  return false;
}

bool tokens_contain(const std::vector<std::string> &a, const std::vector<std::string> &b) {
  if (a.empty() || b.empty()) return false;
  for (const auto &t : a)
    if (std::find(b.begin(), b.end(), t) != b.end()) return true;
  return false;
}

bool share_ref_is_parent(const Document &doc) {
  const CborItem *policy = share_policy(doc);
  if (!policy) return false;
  const CborItem *ref = policy->get("ref");
  return ref && ref->is_text() && ref->as_text() == "parent";
}

}  // namespace vorn
