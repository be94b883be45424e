// Many callers on one client at once: each gets its own reply however the replies are ordered,
// and concurrent frames reach the core whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "sdk/app.hpp"
#include "sdk/rpc_internal.hpp"
#include "sdk/tests/support/fake_core.hpp"
#include "sdk/tests/support/rpc_test_util.hpp"

namespace vorn {
namespace rpc_client_race_test {

namespace {

using namespace test;

TEST(RpcRace, TwoCallersGetTheirOwnRepliesInTheOppositeOrder) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<CborItem> requests;
  auto client = rpc_client_new([&](const CborItem &m) -> SendResult {
    std::lock_guard lock(mu);
    requests.push_back(m);
    cv.notify_all();
    return {};
  });
  Result<CborItem, SdkError> r1 = fail(SdkError::no_data()), r2 = fail(SdkError::no_data());
  std::thread a([&] { r1 = rpc_call(*client, "a", A({T("a")})); });
  std::thread b([&] { r2 = rpc_call(*client, "b", A({T("b")})); });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return requests.size() == 2; });
  }
  std::vector<int64_t> ids;
  for (const auto &r : requests) ids.push_back(request_id(r));
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<int64_t>{1, 2}));
  // Answer the later request first, each with its own op's name.
  for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
    rpc_client_handle_incoming(*client, ack(static_cast<uint64_t>(request_id(*it)), *it->get("op")));
  }
  a.join();
  b.join();
  ASSERT_TRUE(r1);
  ASSERT_TRUE(r2);
  EXPECT_TRUE(*r1 == T("a"));
  EXPECT_TRUE(*r2 == T("b"));
}

// Eight threads of 200 calls each over one connection. The core echoes each request's args and
// answers whatever has arrived in reverse order, so replies cross; args of varying size make
// interleaved frames show up as undecodable ones.
TEST(RpcRace, ManyCallersOverOneConnectionNoneLostOrCrossed) {
  constexpr int kThreads = 8, kCalls = 200;
  FakeCore core;
  std::atomic<int> bad_frames{0};
  core.run([&](FakeCore &f) {
    if (!f.accept_login()) return;
    for (;;) {
      std::vector<CborItem> batch;
      while (batch.empty() || f.readable(1)) {
        auto payload = f.read_payload(30000);
        if (!payload) return;  // the client hung up, or a frame header was torn
        auto m = decode_cbor(ByteView(payload->data(), payload->size()));
        if (!m || request_id(*m) < 1 || m->get("args") == nullptr) {
          bad_frames++;
          continue;
        }
        batch.push_back(std::move(*m));
        if (batch.size() >= 64) break;
      }
      for (auto it = batch.rbegin(); it != batch.rend(); ++it) {
        f.send(ack(static_cast<uint64_t>(request_id(*it)), *it->get("args")));
      }
    }
  });
  auto conn = app_from_fd(core.app_fd(), "race", {{"test"}, false});
  ASSERT_TRUE(conn) << conn.error().display();

  std::atomic<int> wrong{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; i++) {
        CborItem args = A({I(t), I(i), CborItem::bytes(Bytes(static_cast<size_t>((t * 131 + i * 17) % 3000), 0x41))});
        auto r = rpc_call(conn->client(), "echo", args);
        if (!r) {
          failed++;
        } else if (!(*r == args)) {
          wrong++;
        }
      }
    });
  }
  for (auto &th : threads) th.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(bad_frames.load(), 0);
  EXPECT_EQ(conn->client().next_id.load(), static_cast<uint64_t>(kThreads * kCalls + 1));
  std::lock_guard lock(conn->client().pending->mu);
  EXPECT_TRUE(conn->client().pending->entries.empty());
}

}  // namespace
}  // namespace rpc_client_race_test
}  // namespace vorn
