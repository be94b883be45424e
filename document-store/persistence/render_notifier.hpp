// RenderNotifier: the render handler the store is given; forwards each batch to the renderer
// and announces "document.changed" after every non-empty batch that rendered.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "document-store/persistence/render.hpp"

namespace vorn {

// Publishes one named signal with its arguments (the signal bus, once the app base has one).
using SignalPublisher = std::function<void(const std::string &name, const std::vector<CborItem> &args)>;

class RenderNotifier final : public RenderHandler {
 public:
  RenderNotifier(std::shared_ptr<RenderHandler> inner, SignalPublisher publish)
      : inner_(std::move(inner)), publish_(std::move(publish)) {}

  // The inner result unchanged; nothing is published for a failed or an empty batch.
  rt::Task<Result<void, std::string>> render(const RenderBatch &batch) override;
  rt::Task<Result<std::optional<bool>, std::string>> holds_row(render_op::Upsert row,
                                                               std::vector<std::string> ignored) override;
  rt::Task<Result<std::vector<Hash>, std::string>> rendered_roots(std::string type_name) override;
  rt::Task<Result<std::vector<std::string>, std::string>> rendered_types() override;
  rt::Task<Result<std::optional<RenderMark>, std::string>> render_mark() override;
  rt::Task<Result<void, std::string>> keep_render_mark(RenderMark mark) override;

 private:
  std::shared_ptr<RenderHandler> inner_;
  SignalPublisher publish_;
};

}  // namespace vorn
