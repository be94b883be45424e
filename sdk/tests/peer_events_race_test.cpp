// Callers, an event taker and the reader thread at once across reconnects: the socket writer
// and slot change under concurrent calls, and the connection is dropped while all of it runs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "sdk/app.hpp"
#include "sdk/tests/support/fake_core.hpp"
#include "sdk/tests/support/rpc_test_util.hpp"

namespace vorn {
namespace peer_events_race_test {

namespace {

using namespace test;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

CborItem peer_map(int service, bool online) {
  return M({{T("luid"), CborItem::bytes(Bytes{1})},
            {T("ruid"), CborItem::bytes(Bytes{2})},
            {T("rhid"), CborItem::bytes(Bytes{3})},
            {T("rsid"), CborItem::bytes(Bytes{static_cast<uint8_t>(service)})},
            {T("protocol"), T("chat")},
            {T("online"), CborItem::boolean(online)}});
}

// Answers every request and pushes peer reports and frames; returns when the client hangs up
// or, with a limit, after that many rounds (then it hangs up itself).
void serve(FakeCore &core, int rounds) {
  for (int i = 0; rounds < 0 || i < rounds; i++) {
    core.send(M({{T("type"), T("peer")}, {T("peer"), peer_map(i % 5, i % 2 == 0)}}));
    core.send(M({{T("type"), T("frame")}, {T("peer"), peer_map(9, true)}, {T("data"), CborItem::bytes(Bytes(64, 1))}}));
    if (!core.readable(1)) continue;
    auto req = core.read_message(1000);
    if (!req) return;
    core.send(ack(static_cast<uint64_t>(request_id(*req)), T("ok")));
  }
  core.hang_up();
}

TEST(PeerEventsRace, CallsAndEventsAcrossReconnectsAndAClose) {
  FakeListener listener;
  ASSERT_TRUE(listener.ok());
  std::thread sessions([&] {
    for (int s = 0; s < 3; s++) {
      auto core = listener.accept(20000);
      if (!core || !core->accept_login()) return;
      serve(*core, s < 2 ? 300 : -1);
    }
  });

  auto fd = connect_unix_socket(listener.path);
  ASSERT_TRUE(fd);
  std::optional<AppConnection> conn;
  {
    auto c = app_connect(*fd, "racer", LoginOptions{{"chat"}, false}, ReconnectInfo{listener.path, "racer", {"chat"}, false, {}});
    ASSERT_TRUE(c) << c.error().display();
    conn.emplace(std::move(*c));
  }
  std::shared_ptr<RpcClient> client = conn->client_handle();
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 3; t++) {
    callers.emplace_back([&] {
      while (!stop) {
        if (rpc_call(*client, "version", A({}))) answered++;
      }
    });
  }
  std::atomic<int> reconnects{0};
  std::atomic<bool> events_open{true};
  std::thread taker([&] {
    while (events_open) {
      auto e = conn->next_event(milliseconds(50));
      if (e && e->kind == PeerEvent::Kind::Reconnected) reconnects++;
    }
  });
  auto end = Clock::now() + std::chrono::seconds(30);
  while (reconnects < 2 && Clock::now() < end) std::this_thread::sleep_for(milliseconds(10));
  events_open = false;
  taker.join();
  conn.reset();  // while the callers still call
  stop = true;
  for (auto &t : callers) t.join();
  client.reset();
  sessions.join();
  EXPECT_EQ(reconnects.load(), 2);
  EXPECT_GT(answered.load(), 0);
}

}  // namespace
}  // namespace peer_events_race_test
}  // namespace vorn
