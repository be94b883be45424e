// Core signals out of a "signals" subscription: names and their arguments.
#include "sdk/ops/signals.hpp"

#include <iterator>
#include <utility>

namespace vorn {

std::optional<CoreSignal> next_signal(Subscription &subscription) {
  for (;;) {
    auto item = subscription_recv(subscription);
    if (!item) return std::nullopt;
    if (!item->is_array() || item->as_array().empty() || !item->as_array().front().is_text()) continue;
    CborArray &a = item->as_array();
    CoreSignal s{std::move(a.front().as_text()), {}};
    s.args.assign(std::make_move_iterator(a.begin() + 1), std::make_move_iterator(a.end()));
    return s;
  }
}

}  // namespace vorn
