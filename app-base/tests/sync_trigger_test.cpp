// The sync trigger: no runner without a core, and "sync.trigger_pull" on the bus pulls again
// from exactly the linked peers of the named local identity.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app-base/sync_trigger.hpp"
#include "sdk/tests/support/scripted_peers.hpp"
#include "sdk/tests/support/sync_peers.hpp"

namespace vorn::appbase {
namespace sync_trigger_test {

namespace {

using vorn::testing::id_bytes;
using vorn::testing::SyncSide;

// Peers made here differ only in the local identity that sees them and in the service byte, so the
// tests can count requests for each service.
Peer peer_of(uint8_t luid, uint8_t service) {
  return Peer{id_bytes(luid), Bytes(32, 0xb2), Bytes(32, 0x7c), Bytes(32, service), "dashboard", true};
}

// Checks up to 1000 times, 5 ms apart, so it gives up after about five seconds plus the time pred
// takes. pred runs once more after the loop, even when it has just held, so it must be repeatable
// and stay true.
template <class Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 1000 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return pred();
}

TEST(SyncTrigger, WithoutACoreNothingStarts) {
  SyncSide side{0x11, id_bytes(0xa1), id_bytes(0x1a)};
  SignalBus bus;
  AppServices services{"/nowhere", std::make_shared<DocumentStore>(*side.store), nullptr};
  EXPECT_FALSE(install_sync_trigger(services, bus, "dashboard", SyncHooks{}));
  // With no runner installed, this publish only has to return.
  bus.publish("sync.trigger_pull", {CborItem::bytes(id_bytes(0x1a))});
}

TEST(SyncTrigger, OnlyABytesFirstArgumentPullsFromThatIdentitysPeers) {
  SyncSide side{0x11, id_bytes(0xa1), id_bytes(0x1a)};
  // Two services seen by local identity 0x1a, one by 0x2a.
  vorn::test::ScriptedPeers core({peer_of(0x1a, 1), peer_of(0x1a, 2), peer_of(0x2a, 3)});
  auto conn = app_from_fd(core.app_fd(), "dashboard", LoginOptions{{"dashboard"}, true});
  ASSERT_TRUE(conn);
  AppServices services{"/nowhere", std::make_shared<DocumentStore>(*side.store),
                       std::make_shared<SharedApp>(std::move(*conn))};
  SignalBus bus;
  SyncHooks hooks;
  hooks.roots = [](const Bytes &) { return std::vector<Hash>{}; };
  auto runner = install_sync_trigger(services, bus, "dashboard", hooks);
  ASSERT_TRUE(runner);
  // Discover requests so far for services 1, 2 and 3. They are compared for equality, so one pull
  // too many fails as surely as one missing.
  auto discovers = [&] {
    return std::vector<long>{core.count("document.discover", 1), core.count("document.discover", 2),
                             core.count("document.discover", 3)};
  };
  // One pull each at Online.
  ASSERT_TRUE(eventually([&] { return discovers() == std::vector<long>{1, 1, 1}; }));

  // Right identity, but as hex text instead of bytes.
  bus.publish("sync.trigger_pull", {CborItem::text(hex_encode(id_bytes(0x1a)))});
  bus.publish("sync.trigger_pull", {});
  // One letter more than the real signal name, so matching by prefix would show up as an extra
  // pull.
  bus.publish("sync.trigger_pullx", {CborItem::bytes(id_bytes(0x1a))});
  // Bytes come first, and the extra integer does not prevent the pull: 1, 1, 1 becomes 2, 2, 1.
  bus.publish("sync.trigger_pull", {CborItem::bytes(id_bytes(0x1a)), CborItem::integer(5)});
  EXPECT_TRUE(eventually([&] { return discovers() == std::vector<long>{2, 2, 1}; }));
  // The wait above ends at the first match, so this leaves time for a late, unwanted pull to be
  // counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(discovers(), (std::vector<long>{2, 2, 1})) << "only the last publish pulls";

  // Stopping the core must end the runner; the bounded wait turns a hang into a failure.
  core.stop();
  EXPECT_EQ(runner->ended.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

}  // namespace
}  // namespace sync_trigger_test
}  // namespace vorn::appbase
