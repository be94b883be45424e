// RenderNotifier's one operation: render through the inner handler, then announce the change.
#include "document-store/persistence/render_notifier.hpp"

namespace vorn {

// The batch is held by reference and read again after the await, so it must outlive the task. The
// signal goes out once the inner render has finished and before the caller gets the result. An
// empty publisher is skipped, since calling an empty std::function throws.
rt::Task<Result<void, std::string>> RenderNotifier::render(const RenderBatch &batch) {
  auto r = co_await inner_->render(batch);
  if (r.ok() && !batch.empty() && publish_) publish_("document.changed", {});
  co_return r;
}

// Not a coroutine: the inner handler's own task is returned, so this forwarding adds no frame.
rt::Task<Result<std::vector<Hash>, std::string>> RenderNotifier::rendered_roots(std::string type_name) {
  return inner_->rendered_roots(std::move(type_name));
}

rt::Task<Result<std::optional<bool>, std::string>> RenderNotifier::holds_row(render_op::Upsert row,
                                                                              std::vector<std::string> ignored) {
  return inner_->holds_row(std::move(row), std::move(ignored));
}

rt::Task<Result<std::vector<std::string>, std::string>> RenderNotifier::rendered_types() {
  return inner_->rendered_types();
}

rt::Task<Result<std::optional<RenderMark>, std::string>> RenderNotifier::render_mark() { return inner_->render_mark(); }

rt::Task<Result<void, std::string>> RenderNotifier::keep_render_mark(RenderMark mark) {
  return inner_->keep_render_mark(mark);
}

}  // namespace vorn
