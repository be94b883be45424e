// vorn-backend-harness's body: the backend's wiring without a window, driven by frames of a
// 4-byte big-endian length and one CBOR map on stdin/stdout, so tests run backends as processes.
#include "app-base/harness/harness.hpp"

#include <fcntl.h>
#include <unistd.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/lsan_interface.h>
#define VORN_HARNESS_LSAN 1
#endif
#endif

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app-base/core-bridge/services.hpp"
#include "base/freed_memory.hpp"
#include "app-base/core_signals.hpp"
#include "app-base/debug_endpoints.hpp"
#include "app-base/ds_endpoints.hpp"
#include "app-base/rpc_bridge.hpp"
#include "app-base/schema_endpoints.hpp"
#include "app-base/signal_bus.hpp"
#include "app-base/sync_trigger.hpp"
#include "document-store/model/cbor.hpp"
#include "document-store/persistence/render_notifier.hpp"
#include "document-store/persistence/render_sqlite.hpp"
#include "runtime/runtime.hpp"

namespace vorn::appbase {
namespace {

using OJson = nlohmann::ordered_json;

// The protocol's output: a duplicate of the original standard output. Frames queue here and a
// thread of its own writes them, so a page that reads slowly never holds up the backend's work.
class FrameOut {
 public:
  explicit FrameOut(int fd) : fd_(fd), writer_([this] { run(); }) {}
  ~FrameOut() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    ready_.notify_one();
    writer_.join();
  }
  FrameOut(const FrameOut &) = delete;
  FrameOut &operator=(const FrameOut &) = delete;

  void write(const CborItem &message) {
    Bytes payload = encode_cbor(message);
    auto n = static_cast<uint32_t>(payload.size());
    Bytes frame{static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                static_cast<uint8_t>(n)};
    frame.insert(frame.end(), payload.begin(), payload.end());
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(frame));
    }
    ready_.notify_one();
  }

 private:
  // Writes the queued frames in order until closing with nothing left; a reader that went away
  // ends the writing (stdin's end follows).
  void run() {
    bool gone = false;
    for (;;) {
      std::deque<Bytes> batch;
      {
        std::unique_lock lock(mu_);
        ready_.wait(lock, [&] { return closing_ || !queue_.empty(); });
        if (queue_.empty()) return;
        batch.swap(queue_);
      }
      for (const Bytes &frame : batch) {
        size_t done = 0;
        while (!gone && done < frame.size()) {
          ssize_t w = ::write(fd_, frame.data() + done, frame.size() - done);
          if (w < 0 && errno == EINTR) continue;
          if (w <= 0) gone = true;
          else done += static_cast<size_t>(w);
        }
      }
    }
  }

  int fd_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<Bytes> queue_;
  bool closing_ = false;
  std::thread writer_;
};

CborItem one_entry(const char *key, CborItem value) { return cbor_text_map({{key, std::move(value)}}); }

// Channel n of the page: every message goes out as {"ch": n, "msg": bytes}.
class HarnessChannel final : public ReplyChannel {
 public:
  HarnessChannel(FrameOut &out, int64_t id) : out_(out), id_(id) {}
  Result<void, std::string> send(Bytes message) override {
    out_.write(cbor_text_map({{"ch", CborItem::integer(id_)}, {"msg", CborItem::bytes(std::move(message))}}));
    return {};
  }

 private:
  FrameOut &out_;
  int64_t id_;
};

std::optional<Bytes> read_exact(size_t n) {
  Bytes buf(n);
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::read(0, buf.data() + done, n - done);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    done += static_cast<size_t>(r);
  }
  return buf;
}

std::optional<CborItem> read_command() {
  auto head = read_exact(4);
  if (!head) return std::nullopt;
  size_t n = size_t{(*head)[0]} << 24 | size_t{(*head)[1]} << 16 | size_t{(*head)[2]} << 8 | (*head)[3];
  auto payload = read_exact(n);
  if (!payload) return std::nullopt;
  auto item = decode_cbor(ByteView(payload->data(), payload->size()));
  if (!item) return CborItem::null();  // answered as an unknown command
  return std::move(*item);
}

struct Options {
  std::string state_dir;
  std::string data_dir;
  std::optional<std::string> socket;
  std::optional<std::vector<std::string>> core_args;
  bool dashboard = false;  // the dashboard's registrations instead of the app base's
  bool sync = false;       // document sync for "dashboard" with the peers of the core
  std::vector<Hash> roots;  // pulled from every peer, whatever the local identity
};

// "HEX,HEX,...": each a 32-byte root in hex.
Result<std::vector<Hash>, std::string> parse_roots(const std::string &list) {
  std::vector<Hash> roots;
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    const std::string hex = list.substr(start, comma - start);
    auto root = Hash::from_hex(hex);
    if (!root) return fail("--roots: not a 32-byte hex root: " + hex);
    roots.push_back(*root);
    start = comma + 1;
  }
  return roots;
}

Result<Options, std::string> parse_options(int argc, char **argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--") {
      o.core_args.emplace(argv + i + 1, argv + argc);
      break;
    }
    if (a == "--dashboard") {
      o.dashboard = true;
      continue;
    }
    if (a == "--sync") {
      o.sync = true;
      continue;
    }
    if (i + 1 >= argc) return fail("missing value after " + a);
    if (a == "--state-dir") {
      o.state_dir = argv[++i];
    } else if (a == "--data-dir") {
      o.data_dir = argv[++i];
    } else if (a == "--socket") {
      o.socket = argv[++i];
    } else if (a == "--roots") {
      auto roots = parse_roots(argv[++i]);
      if (!roots) return fail(std::move(roots).error());
      o.roots = std::move(*roots);
    } else {
      return fail("unknown option " + a);
    }
  }
  if (o.state_dir.empty() || o.data_dir.empty()) return fail(std::string("--state-dir and --data-dir are required"));
  if (o.state_dir[0] != '/' || o.data_dir[0] != '/') return fail(std::string("--state-dir and --data-dir must be absolute"));
  return o;
}

// What stays up while commands run.
struct Backend {
  std::shared_ptr<AppServices> services;
  std::shared_ptr<SignalBus> bus;
  std::shared_ptr<RpcBridge> bridge;
  RenderedDb rendered;
  std::optional<SyncRunner> sync;
};

// The setup hook's app-base steps, in the hook's order.
rt::Task<Result<Backend, std::string>> start(Options o, HarnessWiring dashboard_wiring, HarnessSyncRelay sync_relay) {
  std::error_code ec;
  std::filesystem::create_directories(o.data_dir, ec);
  if (ec) co_return fail("create data dir " + o.data_dir + ": " + ec.message());
  auto rendered = co_await open_render_db((std::filesystem::path(o.data_dir) / "rendered.db").string());
  if (!rendered) co_return fail(std::move(rendered).error());

  auto bus = std::make_shared<SignalBus>();
  auto notifier = std::make_shared<RenderNotifier>(rendered->renderer, bus_publisher(bus));
  ServicesConfig config;
  const std::vector<std::string> protocols{"dashboard"};
  if (o.socket) {
    config.mode = SocketClientMode{*o.socket, protocols, true};
  } else {
    config.mode = EmbeddedMode{protocols, o.core_args};
  }
  config.state_dir = o.state_dir;
  config.app_name = "Dashboard";
  config.render_handler = notifier;
  auto services = co_await init_services(std::move(config));
  if (!services) co_return fail(std::move(services).error());

  auto shared = std::make_shared<AppServices>(std::move(*services));
  RpcServer server = rpc_server_new();
  auto bridge = RpcBridge::open(server);
  if (o.dashboard) {
    dashboard_wiring(server, shared, bus, *rendered);
  } else {
    register_core_signals(server, shared, "core.signals");
    bus->attach(server, "signals");
    spawn_kernel_signal_pump(bus, shared);
    register_document_endpoints(server, shared->store, bus);
    register_schema_endpoints(server, shared->store);
    register_debug_endpoints(server, shared->store);
  }
  // Once the types are known: rows a stop between a commit and its render left behind.
  if (auto again = co_await shared->store->render_all_again(); !again)
    std::fprintf(stderr, "render again failed: %s\n", again.error().to_string().c_str());
  else if (*again > 0)
    std::fprintf(stderr, "rendered %zu documents again\n", *again);
  std::optional<SyncRunner> sync;
  // The dashboard's registrations start its own runner, with its own hooks.
  if (o.sync && !o.dashboard) {
    SyncHooks hooks;
    hooks.roots = [roots = o.roots](const Bytes &) { return roots; };
    sync = install_sync_trigger(*shared, *bus, "dashboard", std::move(hooks));
    if (sync && sync_relay) bus->add_listener(sync_relay(sync->server));
  }
  co_return Backend{std::move(shared), std::move(bus), std::move(bridge), std::move(*rendered), std::move(sync)};
}

// One command; the error text, or none.
std::optional<std::string> run_command(Backend &b, FrameOut &out, const std::string &name, const CborItem &value) {
  auto done = [](Result<void, std::string> r) -> std::optional<std::string> {
    if (!r) return r.error();
    return std::nullopt;
  };
  if (name == "init" && value.is_integer()) {
    b.bridge->init(std::make_shared<HarnessChannel>(out, static_cast<int64_t>(value.as_integer())));
    return std::nullopt;
  }
  if (name == "send" && value.is_bytes()) return done(b.bridge->send(CommandBody(value.as_bytes())));
  if ((name == "sendJson" || name == "log") && value.is_text()) {
    OJson json = OJson::parse(value.as_text(), nullptr, false);
    if (json.is_discarded()) return "invalid JSON: " + value.as_text();
    if (name == "log") return done(webui_log(CommandBody(std::move(json))));
    return done(b.bridge->send(CommandBody(std::move(json))));
  }
  if (name == "log" && value.is_bytes()) return done(webui_log(CommandBody(value.as_bytes())));
  if (name == "heap") return std::nullopt;  // its figures go in the reply
  if (name == "publish" && value.is_array() && !value.as_array().empty() && value.as_array()[0].is_text()) {
    const CborArray &a = value.as_array();
    b.bus->publish(a[0].as_text(), std::vector<CborItem>(a.begin() + 1, a.end()));
    return std::nullopt;
  }
  return "unknown command " + name;
}

int run_harness(int argc, char **argv, const HarnessWiring &dashboard_wiring, const HarnessSyncRelay &sync_relay) {
  // The core logs to standard output: the protocol keeps the original, stdout becomes stderr.
  int proto_fd = fcntl(1, F_DUPFD_CLOEXEC, 3);
  if (proto_fd < 0 || dup2(2, 1) < 0) {
    std::perror("vorn-backend-harness: stdout");
    return 1;
  }
  FrameOut out(proto_fd);
  auto options = parse_options(argc, argv);
  if (!options) {
    out.write(one_entry("failed", CborItem::text(options.error())));
    return 1;
  }
  if (options->dashboard && !dashboard_wiring) {
    out.write(one_entry("failed", CborItem::text("--dashboard: this harness has no dashboard")));
    return 1;
  }
  auto started = rt::block_on(start(std::move(*options), dashboard_wiring, sync_relay));
  if (!started) {
    out.write(one_entry("failed", CborItem::text(started.error())));
    return 1;
  }
  Backend &backend = *started;
  out.write(one_entry("ready", cbor_text_map({{"stateDir", CborItem::text(backend.services->state_dir)}})));

  // A command is a map of one entry, with an optional "seq" beside it that its "done" echoes, so
  // a driver with several commands in flight settles the right one.
  while (auto command = read_command()) {
    std::string name = "?";
    std::optional<std::string> error = std::string("command must be a map of one entry");
    std::optional<CborItem> seq;
    const CborEntry *entry = nullptr;
    size_t others = 0;
    if (command->is_map()) {
      for (const auto &e : command->as_map()) {
        if (e.key.is_text() && e.key.as_text() == "seq" && !seq) {
          seq = e.value;
        } else {
          entry = &e;
          ++others;
        }
      }
    }
    if (others == 1 && entry->key.is_text()) {
      name = entry->key.as_text();
      error = run_command(backend, out, name, entry->value);
    }
    CborItem done = cbor_text_map({{"done", CborItem::text(name)}, {"error", error ? CborItem::text(*error) : CborItem::null()}});
    if (seq) done.as_map().push_back({CborItem::text("seq"), std::move(*seq)});
    // What the allocator holds, which the process's size alone cannot tell apart: in use, and
    // freed but kept for reuse.
    if (name == "heap" && !error) {
      const HeapFigures heap = heap_figures();
      done.as_map().push_back({CborItem::text("inUse"), CborItem::integer(heap.in_use)});
      done.as_map().push_back({CborItem::text("heldFree"), CborItem::integer(heap.held_free)});
    }
    out.write(done);
  }
  return 0;
}

}  // namespace

// The core thread cannot be stopped: leave without running exit handlers under it.
void harness_main(int argc, char **argv, const HarnessWiring &dashboard_wiring, const HarnessSyncRelay &sync_relay) {
  // As the product's backend does before any thread starts.
  keep_freed_memory_in_one_heap();
  int rc = run_harness(argc, argv, dashboard_wiring, sync_relay);
  std::fflush(nullptr);
#ifdef VORN_HARNESS_LSAN
  __lsan_do_leak_check();
#endif
  _exit(rc);
}

}  // namespace vorn::appbase
