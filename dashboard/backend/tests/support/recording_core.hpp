// A core double for the mirror's tests: it answers ops from its own table, passes every other op
// to a real core (or refuses it), and records each request, so a test sees the calls made and
// the real core's effects of them. Requests of a streamed op stay open for the test's items.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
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

  // The connection's request client, for callers that go around the kernel's lock.
  std::shared_ptr<RpcClient> client() const {
    auto c = kernel_ ? kernel_->with([](AppConnection &conn) { return conn.client_handle(); })
                     : Result<std::shared_ptr<RpcClient>, std::string>(fail(std::string("no login")));
    return c ? *c : nullptr;
  }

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

  // Waits until at least n requests of op were recorded; false after the timeout.
  bool wait_count(const std::string &op, size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, timeout, [&] {
      size_t seen = 0;
      for (const auto &call : calls_) seen += call.first == op ? 1 : 0;
      return seen >= n;
    });
  }

  // Requests of op are kept open from now on: no reply until the test emits or ends them.
  void stream(const std::string &op) {
    std::lock_guard l(mu_);
    streamed_.insert(op);
  }
  // Waits until n requests of op are open; false after the timeout.
  bool wait_open(const std::string &op, size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, timeout, [&] { return open_.count(op) >= n; });
  }
  // {"sig": id, "data": item} to every open request of op.
  void emit(const std::string &op, const CborItem &item) {
    for (uint64_t id : open_ids(op)) send(M({{T("sig"), I(static_cast<int64_t>(id))}, {T("data"), item}}));
  }
  // {"fin": id} to every open request of op, which closes them.
  void end_streams(const std::string &op) {
    for (uint64_t id : open_ids(op)) send(M({{T("fin"), I(static_cast<int64_t>(id))}}));
    std::lock_guard l(mu_);
    open_.erase(op);
  }
  // The final reply data to every open request of op, which closes them; op is no longer held.
  void answer_open(const std::string &op, const CborItem &data) {
    {
      std::lock_guard l(mu_);
      streamed_.erase(op);
    }
    for (uint64_t id : open_ids(op)) send(ack(id, data));
    std::lock_guard l(mu_);
    open_.erase(op);
  }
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
  std::vector<uint64_t> open_ids(const std::string &op) {
    std::lock_guard l(mu_);
    std::vector<uint64_t> ids;
    auto [from, to] = open_.equal_range(op);
    for (auto it = from; it != to; ++it) ids.push_back(it->second);
    return ids;
  }

  void send(const CborItem &message) {
    std::lock_guard l(send_mu_);
    core_.send(message);
  }

  // A cancel {"end": id} closes that open request without a reply.
  bool cancelled(const CborItem &request) {
    const CborItem *end = request.get("end");
    if (end == nullptr || !end->is_integer()) return false;
    std::lock_guard l(mu_);
    for (auto it = open_.begin(); it != open_.end(); ++it) {
      if (static_cast<Int128>(it->second) == end->as_integer()) {
        open_.erase(it);
        break;
      }
    }
    return true;
  }

  void serve(FakeCore &f) {
    if (!f.accept_login()) return;
    while (!stopped_) {
      if (!f.readable(100)) continue;
      auto request = f.read_message();
      if (!request) return;
      if (cancelled(*request)) continue;
      const uint64_t id = static_cast<uint64_t>(request_id(*request));
      const CborItem *op_item = request->get("op");
      const std::string op = op_item && op_item->is_text() ? op_item->as_text() : "";
      const CborItem args = request->get("args") ? *request->get("args") : CborItem::array();
      Answer answer;
      {
        std::lock_guard l(mu_);
        calls_.emplace_back(op, args);
        cv_.notify_all();
        if (streamed_.contains(op)) {
          open_.emplace(op, id);
          continue;
        }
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
      send(reply ? ack(id, std::move(*reply)) : err(id, 500, reply.error()));
    }
  }

  FakeCore core_;
  std::shared_ptr<SharedApp> upstream_;
  appbase::KernelHandle kernel_;
  std::atomic<bool> stopped_{false};
  std::mutex send_mu_;  // the test's emits and the replies share the socket
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Answer> table_;
  std::vector<std::pair<std::string, CborItem>> calls_;
  std::set<std::string> streamed_;
  std::multimap<std::string, uint64_t> open_;  // open requests of streamed ops, by op
};

// A thread reading the double's streams. Hanging the double up before the join ends its
// streams, so the thread ends even when a test stopped half-way.
class DoubleReader {
 public:
  DoubleReader(RecordingCore &core, std::function<void()> body) : core_(core), thread_(std::move(body)) {}
  ~DoubleReader() {
    core_.stop();
    join();
  }
  DoubleReader(const DoubleReader &) = delete;
  DoubleReader &operator=(const DoubleReader &) = delete;

  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  RecordingCore &core_;
  std::thread thread_;
};

}  // namespace vorn::test
