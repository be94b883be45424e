// SignedEdit: one logged edit as peers exchange it, and the strict CBOR form of a list of them
// that document sync sends and reads back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "document-store/model/cbor.hpp"
#include "document-store/model/cbor_item.hpp"
#include "document-store/model/domain.hpp"

namespace vorn {

struct SignedEdit {
  Hash hash;                                  // the edit's hash
  Bytes data;                                 // its encoded envelope, as the log keeps it
  uint64_t time = 0;                          // ms since the Unix epoch
  std::optional<uint64_t> received_at;        // when the sending store received it
  std::optional<std::vector<Signature>> signed_;
  bool operator==(const SignedEdit &) const = default;
};

// An array of record maps with their keys in the fixed order, optional keys written only when
// present, definite lengths and shortest integers. Null only when a signature's algo is not
// valid UTF-8 (the encoded list would not read back).
CborItem serialize_signed_edit(const std::vector<SignedEdit> &edits);

// All or nothing: the first problem is the error text and no list is returned.
Result<std::vector<SignedEdit>, std::string> deserialize_signed_edit(const CborItem &item);

}  // namespace vorn
