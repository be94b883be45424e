// A core double for the mirror's tests: it answers ops from its own table, passes every other op
// to a real core (or refuses it), and records each request, so a test sees the calls made and
// the real core's effects of them.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app-base/core-bridge/services.hpp"
#include "sdk/app.hpp"
#include "sdk/rpc.hpp"
#include "sdk/signing.hpp"
#include "sdk/tests/support/fake_core.hpp"
#include "sdk/tests/support/rpc_test_util.hpp"

namespace vorn::test {

class RecordingCore {
 public:
  // The reply's data, or an error message answered with code 500.
  using Answer = std::function<Result<CborItem, std::string>(const CborItem &args)>;

  // upstream: the real core that answers what the table does not; none refuses those ops.
  explicit RecordingCore(std::shared_ptr<SharedApp> upstream = nullptr) : upstream_(std::move(upstream)) {
    core_.run([this](FakeCore &f) { serve(f); });
    auto conn = app_from_fd(core_.app_fd(), "Dashboard", LoginOptions{{"dashboard"}, true});
    if (conn) kernel_ = std::make_shared<SharedApp>(std::move(*conn));
  }
  ~RecordingCore() { stop(); }
  RecordingCore(const RecordingCore &) = delete;
  RecordingCore &operator=(const RecordingCore &) = delete;

  // The backend's side, logged in as an admin app; null when the login failed.
  appbase::KernelHandle kernel() const { return kernel_; }

  void answer(const std::string &op, Answer answer) {
    std::lock_guard l(mu_);
    table_[op] = std::move(answer);
  }
  void forget(const std::string &op) {
    std::lock_guard l(mu_);
    table_.erase(op);
  }

  // The recorded requests whose op is one of ops, as [op, args], in order.
  std::vector<CborItem> calls(const std::set<std::string> &ops) {
    std::lock_guard l(mu_);
    std::vector<CborItem> out;
    for (const auto &[op, args] : calls_)
      if (ops.contains(op)) out.push_back(A({T(op), args}));
    return out;
  }
  size_t count(const std::string &op) { return calls({op}).size(); }
  void clear() {
    std::lock_guard l(mu_);
    calls_.clear();
  }

  // Ends the double: the backend's calls fail as they would with a core that is gone.
  void stop() {
    if (stopped_.exchange(true)) return;
    core_.hang_up();
    core_.join();
  }

 private:
  void serve(FakeCore &f) {
    if (!f.accept_login()) return;
    while (!stopped_) {
      if (!f.readable(100)) continue;
      auto request = f.read_message();
      if (!request) return;
      const uint64_t id = static_cast<uint64_t>(request_id(*request));
      const CborItem *op_item = request->get("op");
      const std::string op = op_item && op_item->is_text() ? op_item->as_text() : "";
      const CborItem args = request->get("args") ? *request->get("args") : CborItem::array();
      Answer answer;
      {
        std::lock_guard l(mu_);
        calls_.emplace_back(op, args);
        if (auto it = table_.find(op); it != table_.end()) answer = it->second;
      }
      Result<CborItem, std::string> reply = fail(std::string("Command not found or permission denied."));
      if (answer) {
        reply = answer(args);
      } else if (upstream_) {
        auto called = upstream_->with([&](AppConnection &c) { return rpc_call(c.client(), op, args); });
        if (!called) reply = fail(called.error());
        else if (!*called) reply = fail(called->error().display());
        else reply = std::move(**called);
      }
      f.send(reply ? ack(id, std::move(*reply)) : err(id, 500, reply.error()));
    }
  }

  FakeCore core_;
  std::shared_ptr<SharedApp> upstream_;
  appbase::KernelHandle kernel_;
  std::atomic<bool> stopped_{false};
  std::mutex mu_;
  std::map<std::string, Answer> table_;
  std::vector<std::pair<std::string, CborItem>> calls_;
};

}  // namespace vorn::test
