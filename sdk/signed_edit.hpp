// The wire form of SignedEdit lists: the strict CBOR that document sync sends to peers and
// reads back from them.
#pragma once

#include <string>
#include <vector>

#include "base/result.hpp"
#include "document-store/engine/signed_edit.hpp"
#include "document-store/model/cbor_item.hpp"

namespace vorn {

// An array of record maps with their keys in the fixed order, optional keys written only when
// present, definite lengths and shortest integers. Null only when a signature's algo is not
// valid UTF-8 (the encoded list would not read back).
CborItem serialize_signed_edit(const std::vector<SignedEdit> &edits);

// All or nothing: the first problem is the error text and no list is returned.
Result<std::vector<SignedEdit>, std::string> deserialize_signed_edit(const CborItem &item);

}  // namespace vorn
