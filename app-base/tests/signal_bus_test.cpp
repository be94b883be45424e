// The signal bus: listener and emit order, the page's "signals" stream, and the render notifier
// publishing through it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app-base/signal_bus.hpp"
#include "runtime/runtime.hpp"
#include "sdk/tests/support/rpc_test_util.hpp"

namespace vorn::appbase {
namespace signal_bus_test {

namespace {

using namespace vorn::test;

// The page's view of the bus: one open "signals" request (id 1) on a session of its own.
struct PageFixture {
  // Passing false leaves the bus without a target, so a test can publish first and attach later.
  // The member initialisers have already run here, so bus and server exist before the session is
  // opened.
  explicit PageFixture(bool attach = true) {
    if (attach) bus->attach(server, "signals");
    session = rpc_server_open_session(server);
  }
  void open_signals() {
    rpc_server_handle_message(server, M({{T("op"), T("signals")}, {T("args"), A({})}, {T("id"), I(1)}}),
                              page.sink(), session);
  }
  // Every publish as "listener:<name>" or "page:<name>" in the order they happened.
  void trace_into(std::shared_ptr<std::vector<std::string>> log) {
    // This listener has to be added before those of the test, or a nested publish would be logged
    // ahead of the one that caused it.
    bus->add_listener([log](const std::string &name, const std::vector<CborItem> &) { log->push_back("listener:" + name); });
    // The opening reply carries plain text rather than an array, so the sink below leaves it out
    // and the log holds nothing but publishes.
    rpc_server_register(server, "signals", [log](Request, RequestContext ctx) { respond_signal(ctx, T("ok")); });
    trace_sink = [log](const CborItem &m) -> SendResult {
      // A published signal arrives as an array with its name first; messages of another shape are
      // accepted but not logged.
      const CborItem *data = m.get("data");
      if (data != nullptr && data->is_array() && !data->as_array().empty()) log->push_back("page:" + data->as_array()[0].as_text());
      return {};
    };
    rpc_server_handle_message(server, M({{T("op"), T("signals")}, {T("args"), A({})}, {T("id"), I(1)}}), trace_sink,
                              session);
  }

  std::shared_ptr<SignalBus> bus = std::make_shared<SignalBus>();
  RpcServer server = rpc_server_new();
  uint64_t session = 0;
  Capture page;
  MessageSink trace_sink;
};

TEST(SignalBus, PageStreamOpensWithOkAndCarriesEveryPublish) {
  PageFixture f;
  f.open_signals();
  f.bus->publish("peer.notify", {});
  f.bus->publish("core.connected", {CborItem::boolean(true)});
  f.bus->publish("sync.trigger_pull", {CborItem::bytes(Bytes{1}), CborItem::bytes(Bytes{2})});
  // Name and arguments share one flat array: two byte strings after the name make three elements.
  // No final reply appears, since the stream stays open.
  EXPECT_EQ(f.page.take(), (std::vector<CborItem>{
                               sig(1, A({T("ok")})),
                               sig(1, A({T("peer.notify")})),
                               sig(1, A({T("core.connected"), CborItem::boolean(true)})),
                               sig(1, A({T("sync.trigger_pull"), CborItem::bytes(Bytes{1}), CborItem::bytes(Bytes{2})})),
                           }));
}

TEST(SignalBus, BeforeAttachListenersHearButNothingIsEmitted) {
  PageFixture f(false);
  std::vector<std::string> heard;
  f.bus->add_listener([&](const std::string &name, const std::vector<CborItem> &args) {
    heard.push_back(name + "/" + std::to_string(args.size()));
  });
  // Registered by hand because the bus is not attached yet; this lets the page open its stream
  // while publishes have nowhere to go.
  rpc_server_register(f.server, "signals", handle_bus_signals);
  f.open_signals();
  f.bus->publish("document.changed", {});
  EXPECT_EQ(heard, std::vector<std::string>{"document.changed/0"});
  EXPECT_EQ(f.page.take(), std::vector<CborItem>{sig(1, A({T("ok")}))});

  // The page does not ask again: the request opened before attaching starts to receive signals
  // from here on.
  f.bus->attach(f.server, "signals");
  f.bus->publish("document.changed", {});
  // Exactly one signal, so the publish made before attaching was dropped and not queued for
  // replay.
  EXPECT_EQ(f.page.take(), std::vector<CborItem>{sig(1, A({T("document.changed")}))});
}

TEST(SignalBus, InnerPublishReachesEveryoneBeforeTheOuterEmit) {
  PageFixture f;
  auto log = std::make_shared<std::vector<std::string>>();
  f.trace_into(log);
  // Holds a plain pointer, since a shared one stored inside the bus would keep the bus alive
  // forever. The name check ends the recursion, as this listener also hears "inner".
  f.bus->add_listener([bus = f.bus.get()](const std::string &name, const std::vector<CborItem> &) {
    if (name == "outer") bus->publish("inner", {});
  });
  f.bus->publish("outer", {});
  // Listeners run before the emit. The outer publish is logged, then the second listener publishes
  // "inner", which reaches listener and page completely, and only then does "outer" go to the
  // page. Adding the two listeners the other way round would put both inner entries first.
  EXPECT_EQ(*log, (std::vector<std::string>{"listener:outer", "listener:inner", "page:inner", "page:outer"}));
}

// An inner render handler that answers as told and counts its calls.
class ScriptedRenderer final : public RenderHandler {
 public:
  explicit ScriptedRenderer(bool succeed) : succeed_(succeed) {}
  rt::Task<Result<void, std::string>> render(const RenderBatch &) override {
    // Counted before the outcome is chosen, so failed renders count as well.
    ++calls;
    if (!succeed_) co_return fail(std::string("disk full"));
    co_return Result<void, std::string>{};
  }
  int calls = 0;

 private:
  bool succeed_;
};

TEST(RenderNotifierOnBus, PublishesOnlyAfterASuccessfulNonEmptyBatch) {
  struct Case {
    const char *what;
    bool succeed;
    size_t ops;
    std::string result;
    std::vector<std::string> heard;
  };
  // Success and batch size vary independently; only a successful batch with at least one operation
  // may be announced.
  const std::vector<Case> cases = {
      {"rendered batch", true, 2, "ok", {"document.changed"}},
      {"empty batch", true, 0, "ok", {}},
      {"failed batch", false, 1, "disk full", {}},
      {"failed empty batch", false, 0, "disk full", {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // A new bus and list for each row, so no signal carries over from the row before.
    auto bus = std::make_shared<SignalBus>();
    std::vector<std::string> heard;
    bus->add_listener([&](const std::string &name, const std::vector<CborItem> &args) {
      EXPECT_TRUE(args.empty());
      heard.push_back(name);
    });
    auto inner = std::make_shared<ScriptedRenderer>(c.succeed);
    RenderNotifier notifier(inner, bus_publisher(bus));
    RenderBatch batch;
    // Only the number of operations matters here, so each one is the same placeholder deletion.
    for (size_t i = 0; i < c.ops; ++i) batch.push_back(render_op::Delete{"note", Hash{}});
    auto r = rt::block_on(notifier.render(batch));
    // The inner handler's error text must come through the notifier unchanged.
    EXPECT_EQ(r ? "ok" : r.error(), c.result);
    // Even an empty batch is passed on to the inner handler, exactly once; being empty suppresses
    // just the signal.
    EXPECT_EQ(inner->calls, 1);
    EXPECT_EQ(heard, c.heard);
  }
}

}  // namespace
}  // namespace signal_bus_test
}  // namespace vorn::appbase
