// The page's side of a running vorn-backend-harness: its commands, its requests through the
// bridge, and the replies its channels got, kept in arrival order.
#pragma once

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "app-base/tests/support/harness_process.hpp"
#include "sdk/tests/support/rpc_test_util.hpp"

namespace vorn::test {

inline CborItem request(const char *op, uint64_t id, CborItem args = A({})) {
  return M({{T("op"), T(op)}, {T("args"), std::move(args)}, {T("id"), I(id)}});
}
inline CborItem send_cmd(const CborItem &message) { return M({{T("send"), CborItem::bytes(encode_cbor(message))}}); }

// The page's side of a running harness: commands, and the replies it got on its channels.
class Page {
 public:
  explicit Page(HarnessProcess &h) : h_(h) {}

  bool command(const CborItem &c) {
    if (!h_.send(c)) return false;
    for (;;) {
      auto m = h_.next();
      if (!m) return false;
      if (m->get("done") != nullptr) return m->get("error") != nullptr && m->get("error")->is_null();
      keep(*m);
    }
  }
  // The harness's allocator figures, in bytes: in use and held freed; {-1, -1} when unanswered.
  std::pair<long long, long long> heap() {
    if (!h_.send(M({{T("heap"), CborItem::null()}}))) return {-1, -1};
    for (;;) {
      auto m = h_.next();
      if (!m) return {-1, -1};
      if (m->get("done") == nullptr) {
        keep(*m);
        continue;
      }
      const CborItem *in_use = m->get("inUse"), *held = m->get("heldFree");
      if (in_use == nullptr || held == nullptr || !in_use->is_integer() || !held->is_integer()) return {-1, -1};
      return {static_cast<long long>(in_use->as_integer()), static_cast<long long>(held->as_integer())};
    }
  }
  // Waits until a reply to `id` carries `data` (or time is up); the replies to id until then.
  std::vector<CborItem> until(uint64_t id, const CborItem &data, int timeout_ms = coretest::kWaitMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      for (size_t i = seen_; i < replies_.size(); ++i) {
        const CborItem *d = replies_[i].get("data");
        if (reply_id(replies_[i]) == id && d != nullptr && *d == data) {
          seen_ = i + 1;
          return of(id);
        }
      }
      seen_ = replies_.size();
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
      if (left <= 0) return of(id);
      auto m = h_.next(static_cast<int>(left));
      if (!m) return of(id);
      keep(*m);
    }
  }
  std::vector<CborItem> of(uint64_t id) const {
    std::vector<CborItem> out;
    for (const auto &r : replies_)
      if (reply_id(r) == id) out.push_back(r);
    return out;
  }
  // Sends one request through the bridge and waits for its final reply, an ack or an error;
  // the text "timeout" when none came in time.
  CborItem call(uint64_t id, const char *op, CborItem args, int timeout_ms = coretest::kWaitMs) {
    if (!send(id, op, std::move(args))) return T("not sent");
    return final_reply(id, timeout_ms);
  }
  // Sends one request through the bridge without waiting for its reply.
  bool send(uint64_t id, const char *op, CborItem args) { return command(send_cmd(request(op, id, std::move(args)))); }
  // The final reply to id, an ack or an error, waiting for it; the text "timeout" when none came.
  CborItem final_reply(uint64_t id, int timeout_ms = coretest::kWaitMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (size_t i = 0;;) {
      for (; i < replies_.size(); ++i)
        if (reply_id(replies_[i]) == id && (replies_[i].get("ack") != nullptr || replies_[i].get("err") != nullptr))
          return replies_[i];
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
      if (left <= 0) return T("timeout");
      auto m = h_.next(static_cast<int>(left));
      if (!m) return T("timeout");
      keep(*m);
    }
  }
  // Every reply, of any request, received from position `from` on, in arrival order.
  std::vector<CborItem> since(size_t from) const {
    return std::vector<CborItem>(replies_.begin() + static_cast<long>(std::min(from, replies_.size())), replies_.end());
  }
  size_t count() const { return replies_.size(); }
  // Forgets every reply: for a harness started again.
  void reset() {
    replies_.clear();
    seen_ = 0;
  }
  // Reads whatever arrives within ms.
  void drain(int ms) {
    while (auto m = h_.next(ms)) keep(*m);
  }
  // Reads whatever arrives until ms have passed, however busy the output.
  void read_for(int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
      if (left <= 0) return;
      auto m = h_.next(static_cast<int>(left));
      if (!m) return;
      keep(*m);
    }
  }

 private:
  static uint64_t reply_id(const CborItem &r) {
    for (const char *k : {"sig", "ack", "err", "fin"}) {
      const CborItem *v = r.get(k);
      if (v != nullptr && v->is_integer()) return static_cast<uint64_t>(v->as_integer());
    }
    return 0;  // no request has id 0 here
  }
  void keep(const CborItem &m) {
    const CborItem *msg = m.get("msg");
    if (msg == nullptr || !msg->is_bytes()) return;
    auto reply = decode_cbor(ByteView(msg->as_bytes()));
    if (reply) replies_.push_back(std::move(*reply));
  }

  HarnessProcess &h_;
  std::vector<CborItem> replies_;
  size_t seen_ = 0;
};

}  // namespace vorn::test
