// RenderNotifier's one operation: render through the inner handler, then announce the change.
#include "document-store/persistence/render_notifier.hpp"

namespace vorn {

rt::Task<Result<void, std::string>> RenderNotifier::render(const RenderBatch &batch) {
  auto r = co_await inner_->render(batch);
  if (r.ok() && !batch.empty() && publish_) publish_("document.changed", {});
  co_return r;
}

}  // namespace vorn
