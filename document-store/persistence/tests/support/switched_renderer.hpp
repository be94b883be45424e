// A RenderHandler in front of a real one, with a switch that fails a whole batch before any of
// it is written: for the tests that watch what a failed render leaves behind.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "document-store/persistence/render.hpp"

namespace vorn::testing {

class SwitchedRenderer final : public RenderHandler {
 public:
  explicit SwitchedRenderer(std::shared_ptr<RenderHandler> real) : real_(std::move(real)) {}
  rt::Task<Result<void, std::string>> render(const RenderBatch &batch) override {
    if (broken) co_return fail(std::string("disk full"));
    co_return co_await real_->render(batch);
  }
  bool broken = false;

 private:
  std::shared_ptr<RenderHandler> real_;
};

}  // namespace vorn::testing
