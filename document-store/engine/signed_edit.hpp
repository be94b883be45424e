// SignedEdit: one logged change as it travels between stores, and the form in which a store
// takes in a change made elsewhere.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "document-store/model/cbor.hpp"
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

}  // namespace vorn
