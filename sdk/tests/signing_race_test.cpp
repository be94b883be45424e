// Many sign and verify calls at once from runtime tasks and from plain threads over one shared
// connection: every call gets its own answer, and nothing races (run under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "runtime/runtime.hpp"
#include "sdk/signing.hpp"
#include "sdk/tests/support/fake_core.hpp"
#include "sdk/tests/support/rpc_test_util.hpp"

namespace vorn {
namespace signing_race_test {

namespace {

using namespace test;

// Signs by echoing the data as the signature; verifies true exactly when the signature's
// first byte is even. So each caller can tell its own answer from another's.
void serve(FakeCore &f) {
  if (!f.accept_login()) return;
  while (auto m = f.read_message(30000)) {
    auto id = static_cast<uint64_t>(request_id(*m));
    const CborItem *op = m->get("op");
    const CborArray &args = m->get("args")->as_array();
    if (op->as_text() == "identity.sign") {
      f.send(ack(id, M({{T("sign"), args[1]}, {T("signerId"), CborItem::bytes(Bytes(32, 7))}})));
    } else {
      f.send(ack(id, CborItem::boolean(args[2].as_bytes()[0] % 2 == 0)));
    }
  }
}

TEST(SigningRace, ConcurrentCallersEachGetTheirOwnAnswer) {
  FakeCore fake;
  fake.run(serve);
  auto conn = app_from_fd(fake.app_fd(), "signing-race", LoginOptions{{}, true});
  ASSERT_TRUE(conn) << conn.error().display();
  auto app = std::make_shared<SharedApp>(std::move(*conn));

  rt::Runtime runtime(rt::Runtime::Options{2, 64, std::chrono::milliseconds(10000)});
  constexpr int kTasks = 24;
  constexpr int kThreads = 4;
  std::atomic<int> wrong{0};

  auto tasks = [&]() -> rt::Task<void> {
    std::vector<rt::JoinHandle<Result<Signature, std::string>>> signs;
    std::vector<rt::JoinHandle<bool>> verifies;
    for (int i = 0; i < kTasks; ++i) {
      signs.push_back(rt::spawn(sign(app, Bytes(32, 1), Bytes(32, static_cast<uint8_t>(i)), Bytes(6, 2))));
      Signature s;
      s.uid = Bytes(32, 1);
      s.signer_id = Bytes(32, 7);
      s.sign = Bytes(64, static_cast<uint8_t>(i));
      verifies.push_back(rt::spawn(verify(app, Hash{}, s, Bytes(6, 2), {})));
    }
    for (int i = 0; i < kTasks; ++i) {
      auto r = co_await signs[i].join();
      if (!r || r->sign != Bytes(32, static_cast<uint8_t>(i))) ++wrong;
      if (co_await verifies[i].join() != (i % 2 == 0)) ++wrong;
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      auto r = rt::block_on(sign(app, Bytes(32, 1), Bytes(32, static_cast<uint8_t>(100 + t)), Bytes(6, 2)));
      if (!r || r->sign != Bytes(32, static_cast<uint8_t>(100 + t))) ++wrong;
    });
  runtime.block_on(tasks());
  for (auto &t : threads) t.join();
  EXPECT_EQ(wrong, 0);
  app.reset();
}

}  // namespace
}  // namespace signing_race_test
}  // namespace vorn
