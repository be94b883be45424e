// A page's session on an RpcServer, in process: every message it is sent kept in arrival
// order, calls that wait for their final reply, and a store wired to a bus for the endpoints.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "app-base/signal_bus.hpp"
#include "document-store/engine/tests/support/store_fixture.hpp"
#include "document-store/persistence/render_notifier.hpp"
#include "sdk/rpc_server.hpp"

namespace vorn::appbase::testing {

class EndpointSession {
 public:
  explicit EndpointSession(RpcServer server) : server_(std::move(server)), session_(rpc_server_open_session(server_)) {}
  ~EndpointSession() { rpc_server_close_session(server_, session_); }
  EndpointSession(const EndpointSession &) = delete;
  EndpointSession &operator=(const EndpointSession &) = delete;

  // Sends {op, args, id} without waiting; the id it used.
  uint64_t send(const std::string &op, const CborItem &args) {
    const uint64_t id = next_id_++;
    CborItem msg = cbor_text_map({{"op", CborItem::text(op)}, {"args", args}, {"id", CborItem::integer(id)}});
    MessageSink sink = [this](const CborItem &m) -> SendResult {
      std::lock_guard lock(mu_);
      got_.push_back(m);
      cv_.notify_all();
      return {};
    };
    rpc_server_handle_message(server_, msg, sink, session_);
    return id;
  }

  // The final reply to a new request ({"ack"|"err": id, "data": ...}), or the text "timeout".
  CborItem call(const std::string &op, const CborItem &args) { return final_reply(send(op, args)); }

  // The "data" of an ack. Anything else ends the test (gtest reports the exception), since its
  // callers read the data's fields at once.
  CborItem ok(const std::string &op, const CborItem &args) {
    CborItem reply = call(op, args);
    const CborItem *data = reply.get("data");
    if (reply.get("ack") == nullptr || data == nullptr)
      throw std::runtime_error(op + " was not acknowledged: " + ::testing::PrintToString(reply));
    return *data;
  }

  CborItem final_reply(uint64_t id) {
    std::unique_lock lock(mu_);
    CborItem out = CborItem::text("timeout");
    cv_.wait_for(lock, std::chrono::seconds(60), [&] {
      for (const CborItem &m : got_)
        if (is_final_for(m, id)) {
          out = m;
          return true;
        }
      return false;
    });
    return out;
  }

  // Everything received so far, from position `from` on.
  std::vector<CborItem> received(size_t from = 0) {
    std::lock_guard lock(mu_);
    return std::vector<CborItem>(got_.begin() + static_cast<long>(std::min(from, got_.size())), got_.end());
  }
  size_t count() {
    std::lock_guard lock(mu_);
    return got_.size();
  }

 private:
  static bool is_final_for(const CborItem &m, uint64_t id) {
    for (const char *k : {"ack", "err"}) {
      const CborItem *v = m.get(k);
      if (v != nullptr && v->is_integer() && v->as_integer() == id) return true;
    }
    return false;
  }

  RpcServer server_;
  uint64_t session_;
  uint64_t next_id_ = 1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<CborItem> got_;
};

// A store over real files whose renders are announced on a bus that feeds "signals".
class EndpointFixture : public vorn::testing::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    if (HasFatalFailure()) return;
    auto opened = rt::block_on(open_render_db(rendered_path_));
    ASSERT_TRUE(opened.ok()) << opened.error();
    renderer_db_ = opened->db;
    store().set_render_handler(std::make_shared<RenderNotifier>(opened->renderer, bus_publisher(bus)));
    store().set_signer(signer);
    bus->attach(server, "signals");
  }
  void TearDown() override {
    // The handlers hold the store and the bus, whose renders and target lead back to them.
    for (const char *op : {"document.add", "document.edit", "document.save", "document.delete", "debug.ds.get",
                           "debug.document.inspect", "debug.document.edits", "signals"})
      rpc_server_register(server, op, [](Request, RequestContext) {});
    renderer_db_.reset();
    StoreFixture::TearDown();
  }

  std::shared_ptr<DocumentStore> shared_store() { return std::make_shared<DocumentStore>(store()); }

  RpcServer server = rpc_server_new();
  std::shared_ptr<SignalBus> bus = std::make_shared<SignalBus>();
  std::shared_ptr<vorn::testing::TestSigner> signer = std::make_shared<vorn::testing::TestSigner>(7);

 private:
  std::shared_ptr<RenderDb> renderer_db_;
};

}  // namespace vorn::appbase::testing
