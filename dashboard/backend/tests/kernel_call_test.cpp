// The forwarded core call against a scripted core and a real vorn-core: one call at a time,
// and every way it fails as the text the page is answered with.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "dashboard/backend/kernel_call.hpp"
#include "sdk/app.hpp"
#include "sdk/tests/support/core_app.hpp"
#include "sdk/tests/support/fake_core.hpp"
#include "sdk/tests/support/rpc_test_util.hpp"

namespace vorn::dashboard {
namespace kernel_call_test {

namespace {

using namespace vorn::test;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Each test puts a core on the far side of a connection, wraps that connection in a SharedApp held
// by services.kernel, and compares the string outcome() makes of kernel_call with an exact text.
// Scripted tests start the core's script with core.run before they call attached(), because the
// script's first step is to accept the login. What a script records is read only after
// core.join(). The last test uses a real core process instead, so the success and refusal shapes
// are also checked against actual replies.
const LoginOptions kOptions{{"test"}, true};

// Folds both branches into one string, so a single comparison checks which branch came back as
// well as its content. A reply of the text second becomes ok "second", with the quotes coming from
// print_item, while an error keeps its text after "err ".
std::string outcome(const Result<CborItem, std::string> &r) {
  if (!r) return "err " + r.error();
  std::ostringstream os;
  os << "ok ";
  print_item(*r, os);
  return os.str();
}

// Services whose KernelHandle is the app connection to the scripted core.
appbase::AppServices attached(FakeCore &core) {
  auto conn = app_from_fd(core.app_fd(), "dashboard", kOptions);
  EXPECT_TRUE(conn) << conn.error().display();
  appbase::AppServices services;
  // A failed connection leaves the kernel slot empty, which is why the tests assert
  // services.kernel before they go on.
  if (conn) services.kernel = std::make_shared<SharedApp>(std::move(*conn));
  return services;
}

TEST(KernelCall, TwoCallsReachTheCoreOneAfterTheOther) {
  FakeCore core;
  std::atomic<bool> second_written_early{false};
  core.run([&](FakeCore &f) {
    if (!f.accept_login()) return;
    for (int n = 0; n < 2; n++) {
      auto req = f.read_message();
      if (!req) return;
      if (n == 0) {
        std::this_thread::sleep_for(milliseconds(300));
        // The other caller has had 300 ms to write by now, so anything waiting here is a request
        // that did not wait for the first reply.
        second_written_early = f.readable(0);
      }
      // Each caller is answered with its own op, so crossed replies would show.
      f.send(ack(static_cast<uint64_t>(request_id(*req)), *req->get("op")));
    }
  });
  appbase::AppServices services = attached(core);
  ASSERT_TRUE(services.kernel);
  std::atomic<int> ready{0};
  std::string got[2];
  auto caller = [&](int i) {
    // Both threads count themselves in before either one calls, so the two calls really compete. A
    // thread that started late could miss the 300 ms window and leave the check with nothing to
    // catch.
    ready++;
    while (ready < 2) std::this_thread::yield();
    std::string op = "op." + std::to_string(i);
    got[i] = outcome(kernel_call(services, op, A({I(i)})));
  };
  auto start = Clock::now();
  std::thread a(caller, 0), b(caller, 1);
  a.join();
  b.join();
  // The script sets second_written_early from its own thread, so it is joined before the flag is
  // read.
  core.join();
  EXPECT_FALSE(second_written_early) << "the second request went out while the first was unanswered";
  EXPECT_EQ(got[0], "ok \"op.0\"");
  EXPECT_EQ(got[1], "ok \"op.1\"");
  EXPECT_GE(Clock::now() - start, milliseconds(300));
}

TEST(KernelCall, FailuresAreTheirTexts) {
  // Attached leaves the working connection in place, Empty resets the handle before the call, and
  // Failed makes an earlier holder of the connection throw.
  enum class Slot { Attached, Empty, Failed };
  struct Case {
    const char *name;
    Slot slot;
    std::function<void(FakeCore &, uint64_t id)> answer;  // null: the core must read nothing
    std::string want;
  };
  const Case cases[] = {
      {"reply data", Slot::Attached,
       [](FakeCore &f, uint64_t id) { f.send(ack(id, M({{T("hid"), CborItem::bytes(Bytes(32, 7))}}))); },
       "ok {\"hid\": h'32 bytes'}"},
      {"core error", Slot::Attached, [](FakeCore &f, uint64_t id) { f.send(err(id, 404, "m")); }, "err rpc error 404: m"},
      {"closed socket", Slot::Attached, [](FakeCore &f, uint64_t) { f.hang_up(); },
       "err disconnected from vorn-core"},
      {"empty slot", Slot::Empty, nullptr, "err no kernel attached"},
      {"failed lock", Slot::Failed, nullptr, "err app mutex poisoned"},
  };
  for (const Case &c : cases) {
    FakeCore core;
    std::atomic<bool> read_something{false};
    core.run([&](FakeCore &f) {
      if (!f.accept_login()) return;
      if (!c.answer) {
        // The login still takes place, since attached() connects first; after it, no request may
        // arrive within this wait.
        read_something = f.readable(300);
        return;
      }
      auto req = f.read_message();
      read_something = req.has_value();
      if (req) c.answer(f, static_cast<uint64_t>(request_id(*req)));
    });
    appbase::AppServices services = attached(core);
    ASSERT_TRUE(services.kernel) << c.name;
    if (c.slot == Slot::Failed) {
      // The exception reaches the caller of with(), and it also leaves the SharedApp refusing
      // later use, which the kernel_call below must report as text instead of throwing.
      EXPECT_THROW((void)services.kernel->with([](AppConnection &) -> int { throw std::runtime_error("holder fails"); }),
                   std::runtime_error);
    }
    appbase::KernelHandle kept = services.kernel;  // the connection outlives an emptied slot
    if (c.slot == Slot::Empty) services.kernel.reset();
    EXPECT_EQ(outcome(kernel_call(services, "host.get", A({}))), c.want) << c.name;
    core.join();
    // For a null answer this shows that the error came without a request being sent; for the
    // others it shows that the request did reach the script before the reply, error or hang-up.
    EXPECT_EQ(read_something, c.answer != nullptr) << c.name;
  }
}

TEST(KernelCall, AnUnansweredCallTimesOutAndFreesTheLock) {
  FakeCore core;
  core.run([&](FakeCore &f) {
    if (!f.accept_login()) return;
    auto first = f.read_message();
    // The second request comes only once the first has timed out after 15 s, so this wait has to
    // be longer than that.
    auto second = f.read_message(30000);  // the first stays unanswered
    if (first && second) f.send(ack(static_cast<uint64_t>(request_id(*second)), T("second")));
  });
  appbase::AppServices services = attached(core);
  ASSERT_TRUE(services.kernel);
  EXPECT_EQ(outcome(kernel_call(services, "dht.status", A({}))), "err request timed out after 15s");
  // This succeeds only if the timed-out call gave up the connection's lock and left the connection
  // usable for the next request.
  EXPECT_EQ(outcome(kernel_call(services, "dht.status", A({}))), "ok \"second\"");
  core.join();
}

TEST(KernelCall, RealCoreAnswersAndRefuses) {
  CoreProcess core;
  auto conn = core.start_and_connect("dashboard");
  ASSERT_TRUE(conn) << conn.error().display() << "\n" << core.log();
  appbase::AppServices services;
  services.kernel = std::make_shared<SharedApp>(std::move(*conn));

  auto host = kernel_call(services, "host.get", A({}));
  ASSERT_TRUE(host) << host.error();
  const CborItem *hid = host->get("hid");
  ASSERT_NE(hid, nullptr);
  ASSERT_TRUE(hid->is_bytes());
  EXPECT_EQ(hid->as_bytes().size(), 32u);

  // One byte short of the 32 the core demands. The refusal arrives in the same "rpc error code:
  // text" form as the scripted 404 above.
  auto refused = kernel_call(services, "identity.get", A({CborItem::bytes(Bytes(31, 1))}));
  EXPECT_EQ(outcome(refused), "err rpc error 400: Argument 1 must be Buffer(32)");
}

}  // namespace
}  // namespace kernel_call_test
}  // namespace vorn::dashboard
