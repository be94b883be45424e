// The pump and the "core.signals" relays against a scripted core: what they send while the
// core's stream runs, ends and fails, and when the core is gone for good.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "app-base/core_signals.hpp"
#include "sdk/app.hpp"
#include "sdk/tests/support/fake_core.hpp"
#include "sdk/tests/support/rpc_test_util.hpp"

namespace vorn::appbase {
namespace core_signals_test {

namespace {

using namespace vorn::test;
using namespace std::chrono_literals;

// Items in arrival order, waited for from the test's thread.
class Seen {
 public:
  void add(CborItem item) {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(item));
    cv_.notify_all();
  }
  // The first n items once there are n (or what there is after the time).
  std::vector<CborItem> first(size_t n, std::chrono::milliseconds limit = 15s) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return items_.size() >= n; });
    return std::vector<CborItem>(items_.begin(), items_.begin() + static_cast<long>(std::min(n, items_.size())));
  }
  size_t size() {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<CborItem> items_;
};

CborItem sig_item(uint64_t id, CborItem data) { return sig(id, std::move(data)); }

// Pump and relay threads outlive a test; what they write into is kept alive by them.
MessageSink sink_into(std::shared_ptr<Seen> seen) {
  return [seen](const CborItem &m) -> SendResult {
    seen->add(m);
    return {};
  };
}

// The core answers the first "signals" with two signals and a fin, refuses the second, and
// answers the third with one signal before it hangs up.
void scripted_core(FakeCore &core) {
  if (!core.accept_login()) return;
  for (int round = 0; round < 3; ++round) {
    auto req = core.read_message();
    if (!req) return;
    const int64_t id = request_id(*req);
    if (round == 0) {
      core.send(sig_item(id, A({T("identity")})));
      core.send(sig_item(id, A({T("contact.added"), I(1)})));
      core.send(sig_item(id, T("not an array")));
      core.send(fin(id));
    } else if (round == 1) {
      core.send(err(id, 8, "busy"));
    } else {
      core.send(sig_item(id, A({T("late")})));
      core.hang_up();
    }
  }
}

std::shared_ptr<AppServices> services_over(FakeCore &core) {
  auto conn = app_from_fd(core.app_fd(), "Dashboard", LoginOptions{{"dashboard"}, true});
  if (!conn) return nullptr;
  return std::make_shared<AppServices>(AppServices{"", nullptr, std::make_shared<SharedApp>(std::move(*conn))});
}

CborItem bus_item(const std::string &name, const std::vector<CborItem> &args) {
  CborArray a{T(name)};
  a.insert(a.end(), args.begin(), args.end());
  return CborItem::array(std::move(a));
}

TEST(KernelSignalPump, FollowsTheCoreStreamThroughItsEndsAndRefusals) {
  FakeCore core;
  core.run(scripted_core);
  auto services = services_over(core);
  ASSERT_TRUE(services);
  auto bus = std::make_shared<SignalBus>();
  auto seen = std::make_shared<Seen>();
  auto flags = std::make_shared<Seen>();  // the connected flag as each core.connected was heard
  bus->add_listener([seen, flags, bus = bus.get()](const std::string &name, const std::vector<CborItem> &args) {
    if (name == "core.connected") flags->add(CborItem::boolean(bus->connected()));
    seen->add(bus_item(name, args));
  });
  spawn_kernel_signal_pump(bus, services);
  const CborItem f = CborItem::boolean(false), t = CborItem::boolean(true);
  EXPECT_EQ(seen->first(8), (std::vector<CborItem>{
                               A({T("core.connected"), f}),
                               A({T("core.connected"), t}),
                               A({T("identity")}),
                               A({T("contact.added"), I(1)}),
                               A({T("core.connected"), f}),
                               // the refused subscribe is retried a second later, silently
                               A({T("core.connected"), t}),
                               A({T("late")}),
                               A({T("core.connected"), f}),
                           }));
  EXPECT_EQ(flags->first(5), (std::vector<CborItem>{f, t, f, t, f}));
  core.join();
}

// Services whose core is gone for good: no handle at all, or a handle whose holder threw.
std::vector<std::pair<const char *, std::shared_ptr<AppServices>>> gone_cores(FakeCore &core) {
  auto poisoned = services_over(core);
  if (poisoned) {
    try {
      (void)poisoned->kernel->with([](AppConnection &) -> int { throw std::runtime_error("holder failed"); });
    } catch (const std::runtime_error &) {
    }
  }
  return {{"no handle", std::make_shared<AppServices>()}, {"poisoned handle", poisoned}};
}

TEST(KernelSignalPump, EndsWithCoreErrorWhenTheCoreIsGoneForGood) {
  FakeCore core;
  core.run([](FakeCore &c) { c.accept_login(); });
  for (const auto &[what, services] : gone_cores(core)) {
    SCOPED_TRACE(what);
    ASSERT_TRUE(services);
    auto bus = std::make_shared<SignalBus>();
    auto seen = std::make_shared<Seen>();
    bus->add_listener([seen](const std::string &name, const std::vector<CborItem> &args) { seen->add(bus_item(name, args)); });
    spawn_kernel_signal_pump(bus, services);
    EXPECT_EQ(seen->first(2), (std::vector<CborItem>{A({T("core.connected"), CborItem::boolean(false)}),
                                                     A({T("core.error"), T("kernel unavailable")})}));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(seen->size(), 2u);
    EXPECT_FALSE(bus->connected());
  }
}

TEST(CoreSignalsRelay, StreamsToItsRequestAndEndsWith500WhenTheCoreIsGone) {
  FakeCore core;
  core.run([](FakeCore &c) { c.accept_login(); });
  for (const auto &[what, services] : gone_cores(core)) {
    SCOPED_TRACE(what);
    RpcServer server = rpc_server_new();
    register_core_signals(server, services, "core.signals");
    auto seen = std::make_shared<Seen>();
    rpc_server_handle_message(server, M({{T("op"), T("core.signals")}, {T("args"), A({})}, {T("id"), I(4)}}),
                              sink_into(seen), rpc_server_open_session(server));
    EXPECT_EQ(seen->first(2), (std::vector<CborItem>{sig(4, A({T("core.connected"), CborItem::boolean(false)})),
                                                    err(4, 500, "kernel unavailable")}));
  }
}

TEST(CoreSignalsRelay, EachRequestHasItsOwnSubscription) {
  FakeCore core;
  // Two subscriptions arrive; each is answered with its own signal.
  core.run([](FakeCore &c) {
    if (!c.accept_login()) return;
    for (const char *name : {"first", "second"}) {
      auto req = c.read_message();
      if (!req) return;
      c.send(sig(request_id(*req), A({T(name)})));
    }
  });
  auto services = services_over(core);
  ASSERT_TRUE(services);
  RpcServer server = rpc_server_new();
  register_core_signals(server, services, "core.signals");
  const uint64_t session = rpc_server_open_session(server);
  auto a = std::make_shared<Seen>(), b = std::make_shared<Seen>();
  rpc_server_handle_message(server, M({{T("op"), T("core.signals")}, {T("args"), A({})}, {T("id"), I(1)}}),
                            sink_into(a), session);
  auto first_a = a->first(3);
  rpc_server_handle_message(server, M({{T("op"), T("core.signals")}, {T("args"), A({})}, {T("id"), I(2)}}),
                            sink_into(b), session);
  auto first_b = b->first(3);
  const CborItem f = CborItem::boolean(false), t = CborItem::boolean(true);
  EXPECT_EQ(first_a, (std::vector<CborItem>{sig(1, A({T("core.connected"), f})), sig(1, A({T("core.connected"), t})),
                                            sig(1, A({T("first")}))}));
  EXPECT_EQ(first_b, (std::vector<CborItem>{sig(2, A({T("core.connected"), f})), sig(2, A({T("core.connected"), t})),
                                            sig(2, A({T("second")}))}));
  core.join();
}

}  // namespace
}  // namespace core_signals_test
}  // namespace vorn::appbase
