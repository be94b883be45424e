/* Whether an app's own reader, the SDK's strict decoder (UTF-8 texts, at most 256 levels), takes
 * a reply payload exactly as the core wrote it: what the core sends apps must pass it. */
#pragma once

#include <cstdint>
#include <vector>

#include "document-store/model/cbor.hpp"

namespace coretest {

inline bool app_reads(const std::vector<uint8_t> &payload) {
  return !payload.empty() && vorn::decode_cbor(vorn::ByteView(payload.data(), payload.size())).ok();
}

}  // namespace coretest
