// Value-level read checks on a document's "share" entry and author, and the token checks
// that the store's share decisions are built from.
#pragma once

#include <string>
#include <vector>

#include "document-store/model/cbor.hpp"
#include "document-store/model/domain.hpp"

namespace vorn {

// May the requester read the document by identity? A requester is normally a 32-byte uid; the
// single byte "*" stands for anyone. `caller_id` is a 32-byte id that the caller lets through.
bool share_users(ByteView requester, ByteView caller_id, const Document &doc);

// Does the document's "share"."tokens" array hold one of the peer's tokens?
bool share_tokens(const std::vector<std::string> &tokens, const Document &doc);

// Does some text of `a` occur in `b`? No when either is empty.
bool tokens_contain(const std::vector<std::string> &a, const std::vector<std::string> &b);

// Does the document share as its parent does ("share"."ref" is exactly "parent")?
bool share_ref_is_parent(const Document &doc);

}  // namespace vorn
