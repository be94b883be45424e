// The relay of local document changes: which bus signals reach the peers' "signals" streams,
// and in what form.
#include <gtest/gtest.h>

#include "dashboard/backend/sync_relay.hpp"
#include "sdk/tests/support/rpc_test_util.hpp"

namespace vorn::dashboard {
namespace sync_relay_test {

namespace {

using namespace vorn::test;

TEST(SyncRelay, OnlyDocumentChangedReachesEveryPeerAndWithoutItsArguments) {
  RpcServer server = rpc_server_new();
  rpc_server_register(server, "signals", handle_signals);
  Capture peers[2];
  for (auto &p : peers) {
    const uint64_t session = rpc_server_open_session(server);
    // Both peers ask with the same id 7, so their sessions are what tells the two streams apart.
    rpc_server_handle_message(server, M({{T("op"), T("signals")}, {T("args"), A({})}, {T("id"), I(7)}}), p.sink(),
                              session);
    // Takes the opening "ok" now, so that the comparisons below see only what a publish adds.
    EXPECT_EQ(p.take(), (std::vector<CborItem>{sig(7, A({T("ok")}))}));
  }
  appbase::SignalBus bus;
  bus.add_listener(relay_document_changed(server));

  // One name extends "document.changed" and one cuts it short, so a prefix match either way would
  // fail.
  struct Case {
    const char *name;
    std::vector<CborItem> args;
    bool relayed;
  } cases[] = {
      {"document.changed", {}, true},
      {"document.changed", {T("contact"), CborItem::bytes(Bytes(32, 1))}, true},
      {"document.changed.extra", {}, false},
      {"document.change", {}, false},
      {"peer.notify", {}, false},
      {"sync.trigger_pull", {CborItem::bytes(Bytes(32, 1))}, false},
  };
  for (const auto &c : cases) {
    // Nothing waits between publish and take: a relayed item must be in both sinks once publish
    // returns.
    bus.publish(c.name, c.args);
    for (auto &p : peers) {
      // The second case publishes two arguments, yet wants one item holding the name alone.
      const std::vector<CborItem> want =
          c.relayed ? std::vector<CborItem>{sig(7, A({T("document.changed")}))} : std::vector<CborItem>{};
      EXPECT_EQ(p.take(), want) << c.name << " with " << c.args.size() << " arguments";
    }
  }
}

}  // namespace
}  // namespace sync_relay_test
}  // namespace vorn::dashboard
