// RpcServer under threads that race: final replies, emits against session close, dispatch
// against close, and two requests with one id. Run under ThreadSanitizer as well (label tsan).
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "sdk/rpc_server.hpp"
#include "sdk/tests/support/rpc_test_util.hpp"

namespace rpc_server_race_test {

using namespace vorn;
using namespace vorn::test;

namespace {

CborItem request_msg(const std::string &op, uint64_t id) { return M({{T("op"), T(op)}, {T("id"), I(id)}}); }

struct Counts {
  std::atomic<int> sig{0}, ack{0}, err{0}, fin{0};
  MessageSink sink() {
    return [this](const CborItem &m) -> SendResult {
      if (m.get("sig")) sig++;
      if (m.get("ack")) ack++;
      if (m.get("err")) err++;
      if (m.get("fin")) fin++;
      return {};
    };
  }
};

MessageSink quiet_sink() {
  return [](const CborItem &) { return SendResult{}; };
}

}  // namespace

TEST(RpcServerRace, RacingFinalRepliesSendExactlyOne) {
  constexpr int kRequests = 200, kRepliers = 4;
  Counts counts;
  RpcServer server = rpc_server_new();
  std::vector<RequestContext> contexts;
  rpc_server_register(server, "work", [&contexts](Request, RequestContext ctx) { contexts.push_back(ctx); });
  uint64_t session = rpc_server_open_session(server);

  for (int r = 0; r < kRequests; r++) {
    rpc_server_handle_message(server, request_msg("work", r), counts.sink(), session);
    const RequestContext ctx = contexts.back();
    std::latch start(kRepliers);
    std::vector<std::thread> threads;
    for (int t = 0; t < kRepliers; t++) {
      threads.emplace_back([&start, ctx, t] {  // each thread its own copy of the context
        start.arrive_and_wait();
        respond_signal(ctx, I(t));
        if (t % 2) respond_ok(ctx, I(t));
        else respond_error(ctx, 500, "racing");
      });
    }
    for (auto &th : threads) th.join();
    ASSERT_EQ(counts.ack + counts.err, r + 1) << "request " << r;
  }
  EXPECT_EQ(counts.sig, kRequests * kRepliers);
  EXPECT_EQ(rpc_server_endpoint_count(server, "work"), 0u);
}

TEST(RpcServerRace, EmitsRacingSessionChurn) {
  constexpr int kChurners = 2, kRounds = 150, kRequestsPerSession = 3;
  RpcServer server = rpc_server_new();
  register_builtin_methods(server);
  Counts counts;
  std::atomic<bool> stop{false};

  std::vector<std::thread> emitters;
  for (int e = 0; e < 2; e++) {
    emitters.emplace_back([&, e] {
      for (int n = 0; !stop; n++) rpc_server_emit(server, "signals", A({T("tick"), I(e), I(n)}));
    });
  }
  std::vector<std::thread> churners;
  for (int c = 0; c < kChurners; c++) {
    churners.emplace_back([&] {
      for (int round = 0; round < kRounds; round++) {
        uint64_t session = rpc_server_open_session(server);
        for (int id = 1; id <= kRequestsPerSession; id++)
          rpc_server_handle_message(server, request_msg("signals", id), counts.sink(), session);
        rpc_server_handle_message(server, M({{T("end"), I(2)}}), counts.sink(), session);
        rpc_server_close_session(server, session);
      }
    });
  }
  for (auto &th : churners) th.join();
  stop = true;
  for (auto &th : emitters) th.join();

  // Each newer "signals" request of a session ends the one before it; the end of an ended one
  // and the close end nothing more.
  EXPECT_EQ(counts.fin, kChurners * kRounds * (kRequestsPerSession - 1));
  EXPECT_GE(counts.sig, kChurners * kRounds * kRequestsPerSession);  // at least every ["ok"]
  EXPECT_EQ(counts.ack + counts.err, 0);
  EXPECT_EQ(rpc_server_endpoint_count(server, "signals"), 0u);
}

TEST(RpcServerRace, DispatchRacingCloseLeavesNoIndexEntries) {
  // A close (or cancel) that lands between a request's entry into its session and its entry
  // into the emit index must not leave the index entry behind.
  constexpr int kRounds = 300, kRequests = 40;
  RpcServer server = rpc_server_new();
  register_builtin_methods(server);
  for (int round = 0; round < kRounds; round++) {
    uint64_t session = rpc_server_open_session(server);
    std::latch start(3);
    std::thread dispatcher([&] {
      start.arrive_and_wait();
      for (int id = 1; id <= kRequests; id++)
        rpc_server_handle_message(server, request_msg("signals", id), quiet_sink(), session);
    });
    std::thread canceller([&] {
      start.arrive_and_wait();
      for (int id = 1; id <= kRequests; id++)
        rpc_server_handle_message(server, M({{T("end"), I(id)}}), quiet_sink(), session);
    });
    std::thread closer([&] {
      start.arrive_and_wait();
      std::this_thread::yield();
      rpc_server_close_session(server, session);
    });
    dispatcher.join();
    canceller.join();
    closer.join();
    ASSERT_EQ(rpc_server_endpoint_count(server, "signals"), 0u) << "round " << round;
  }
}

TEST(RpcServerRace, TwoRequestsWithOneIdLeaveOneOpen) {
  constexpr int kRounds = 300;
  RpcServer server = rpc_server_new();
  register_builtin_methods(server);
  rpc_server_register(server, "ticks", [](Request, RequestContext) {});
  for (int round = 0; round < kRounds; round++) {
    uint64_t session = rpc_server_open_session(server);
    std::latch start(2);
    std::thread a([&] {
      start.arrive_and_wait();
      rpc_server_handle_message(server, request_msg("ticks", 7), quiet_sink(), session);
    });
    std::thread b([&] {
      start.arrive_and_wait();
      rpc_server_handle_message(server, request_msg("signals", 7), quiet_sink(), session);
    });
    a.join();
    b.join();
    // Whichever came second is the open request; the index knows it under its op alone.
    ASSERT_EQ(rpc_server_endpoint_count(server, "ticks") + rpc_server_endpoint_count(server, "signals"), 1u)
        << "round " << round;
    rpc_server_close_session(server, session);
    ASSERT_EQ(rpc_server_endpoint_count(server, "ticks") + rpc_server_endpoint_count(server, "signals"), 0u);
  }
}

}  // namespace rpc_server_race_test
