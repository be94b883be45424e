// The core's signal stream read as named signals: what a subscription to "signals" yields,
// from its opening "ok" to each later [name, args...] item.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "document-store/model/cbor_item.hpp"
#include "sdk/rpc.hpp"

namespace vorn {

struct CoreSignal {
  std::string name;
  std::vector<CborItem> args;  // in order
};

// The next item that is an array starting with a text, as that name and the rest; other
// items are skipped. Nothing once the stream has ended.
std::optional<CoreSignal> next_signal(Subscription &subscription);

}  // namespace vorn
