// The dashboard's operations as the page meets them: a web-view server with register_dashboard
// over real stores in a temporary directory, a kernel of the test's choosing, and a page sink.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app-base/core-bridge/services.hpp"
#include "app-base/signal_bus.hpp"
#include "dashboard/backend/operations.hpp"
#include "dashboard/backend/register.hpp"
#include "document-store/persistence/render_notifier.hpp"
#include "document-store/persistence/render_sqlite.hpp"
#include "runtime/runtime.hpp"
#include "sdk/rpc_server.hpp"
#include "sdk/tests/support/rpc_test_util.hpp"

namespace vorn::test {

// Every message the page is sent, with a wait for the one that ends a request.
class PageSink {
 public:
  MessageSink sink() {
    return [this](const CborItem &m) -> SendResult {
      std::lock_guard lock(mu_);
      got_.push_back(m);
      cv_.notify_all();
      return {};
    };
  }

  // The final reply of request id ({ack} or {err}), or none after the timeout.
  std::optional<CborItem> final_reply(int64_t id, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    std::optional<CborItem> found;
    cv_.wait_for(lock, timeout, [&] {
      for (const CborItem &m : got_) {
        for (const char *key : {"ack", "err"}) {
          const CborItem *at = m.get(key);
          if (at && at->is_integer() && at->as_integer() == id) found = m;
        }
      }
      return found.has_value();
    });
    return found;
  }

  // The data of every message for request id, in order, as "sig <item>", "ok <item>" or
  // "err <code> <msg>".
  std::vector<std::string> trace(int64_t id) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const CborItem &m : got_) {
      for (const char *key : {"sig", "ack", "err"}) {
        const CborItem *at = m.get(key);
        if (at && at->is_integer() && at->as_integer() == id) out.push_back(describe(m));
      }
    }
    return out;
  }

  static std::string describe(const CborItem &m) {
    std::ostringstream os;
    const CborItem *data = m.get("data");
    if (m.get("err")) {
      const CborItem *code = data ? data->get("code") : nullptr;
      const CborItem *msg = data ? data->get("msg") : nullptr;
      os << "err " << (code && code->is_integer() ? int128_to_string(code->as_integer()) : "?") << ' '
         << (msg && msg->is_text() ? msg->as_text() : "?");
      return os.str();
    }
    os << (m.get("sig") ? "sig " : "ok ");
    if (data) print_item(*data, os);
    return os.str();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<CborItem> got_;
};

// The backend's stores under a fresh temporary directory, removed at the end.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vorn-dashops-XXXXXX").string();
    if (mkdtemp(tmpl.data()) != nullptr) path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  std::string path;
};

// A registered dashboard and one page session on its server.
struct DashboardBackend {
  TempDir dir;
  std::shared_ptr<appbase::SignalBus> bus = std::make_shared<appbase::SignalBus>();
  RenderedDb rendered;
  std::shared_ptr<appbase::AppServices> services;
  RpcServer server = rpc_server_new();
  uint64_t session = 0;
  PageSink page;
  int64_t next_id = 1;

  DashboardBackend() = default;
  DashboardBackend(const DashboardBackend &) = delete;
  DashboardBackend &operator=(const DashboardBackend &) = delete;
  // The bus targets the server whose handlers hold the bus: a process keeps both for its whole
  // life, a test lets them go by pointing the bus elsewhere.
  ~DashboardBackend() { bus->attach(rpc_server_new(), "signals"); }

  // The services started the product's way against the core listening on socket.
  bool start_socket_client(const std::string &socket) {
    if (!open_rendered()) return false;
    appbase::ServicesConfig config;
    config.mode = appbase::SocketClientMode{socket, {"dashboard"}, true};
    config.state_dir = dir.path + "/state";
    config.app_name = "Dashboard";
    config.render_handler = notifier();
    auto started = rt::block_on(appbase::init_services(std::move(config)));
    if (!started) {
      ADD_FAILURE() << started.error();
      return false;
    }
    return finish(std::make_shared<appbase::AppServices>(std::move(*started)));
  }

  // The store over kernel (null: no core at all), as the services would build it.
  bool start_with_kernel(appbase::KernelHandle kernel) {
    if (!open_rendered()) return false;
    auto opened = rt::block_on(appbase::open_document_store_service(dir.path + "/state", notifier(), kernel));
    if (!opened) {
      ADD_FAILURE() << opened.error();
      return false;
    }
    return finish(std::make_shared<appbase::AppServices>(
        appbase::AppServices{std::move(opened->first), std::move(opened->second), std::move(kernel)}));
  }

  // Dispatches {op, args, id} as the bridge would; the id it used.
  int64_t send(const std::string &op, CborItem args) {
    int64_t id = next_id++;
    rpc_server_handle_message(server, M({{T("op"), T(op)}, {T("args"), std::move(args)}, {T("id"), I(id)}}),
                              page.sink(), session);
    return id;
  }

  // The final reply as PageSink::describe gives it; "none" when it does not come.
  std::string call(const std::string &op, CborItem args) {
    auto reply = page.final_reply(send(op, std::move(args)));
    return reply ? PageSink::describe(*reply) : "none";
  }

  // The final reply's data (null when the reply is missing or an error).
  CborItem call_data(const std::string &op, CborItem args) {
    auto reply = page.final_reply(send(op, std::move(args)));
    if (!reply || !reply->get("ack") || !reply->get("data")) {
      ADD_FAILURE() << op << ": " << (reply ? PageSink::describe(*reply) : "no reply");
      return CborItem::null();
    }
    return *reply->get("data");
  }

 private:
  bool open_rendered() {
    if (dir.path.empty()) return false;
    auto opened = rt::block_on(open_render_db(dir.path + "/rendered.db"));
    if (!opened) {
      ADD_FAILURE() << opened.error();
      return false;
    }
    rendered = std::move(*opened);
    return true;
  }
  std::shared_ptr<RenderHandler> notifier() {
    return std::make_shared<RenderNotifier>(rendered.renderer, appbase::bus_publisher(bus));
  }
  bool finish(std::shared_ptr<appbase::AppServices> started) {
    services = std::move(started);
    session = rpc_server_open_session(server);
    // What the setup hook has done by the time it registers the dashboard.
    bus->attach(server, "signals");
    rpc_server_register(server, "core.status", dashboard::handle_core_status(bus));
    // The workers' threads would outlive the test and race its own calls to the core double.
    dashboard::register_dashboard(server, services, bus, rendered.db, false);
    return true;
  }
};

}  // namespace vorn::test
