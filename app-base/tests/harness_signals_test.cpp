// The page's two signal streams through the backend process: the bus's "signals" and the relay
// "core.signals", fed by a core whose admin app makes an identity; and a core that comes later.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app-base/tests/support/harness_page.hpp"
#include "sdk/app.hpp"

namespace vorn::test {
namespace harness_signals_test {

namespace {

// The streams are told apart by request id: 1 is the bus's "signals", 2 is "core.signals". Each
// expectation reads one id, so the order in which items of different streams arrive does not
// matter.
TEST(HarnessSignals, CoreSignalsReachBothStreamsAndAnEndedStreamStaysQuiet) {
  HarnessProcess h;
  const std::string sock = h.app_socket();
  ASSERT_TRUE(h.start_with_app_socket());
  auto ready = h.next();
  ASSERT_TRUE(ready && ready->get("ready") != nullptr) << h.stderr_text();
  Page page(h);
  ASSERT_TRUE(page.command(M({{T("init"), I(1)}})));
  ASSERT_TRUE(page.command(send_cmd(request("signals", 1))));
  ASSERT_TRUE(page.command(send_cmd(request("core.signals", 2))));
  const CborItem t = CborItem::boolean(true), f = CborItem::boolean(false);
  EXPECT_EQ(page.until(1, A({T("ok")})).front(), sig(1, A({T("ok")})));
  auto relay = page.until(2, A({T("core.connected"), t}));
  // The size check must end the test before the indexing below, which would read past the end. The
  // relay has to open with false and then true, in that order.
  ASSERT_GE(relay.size(), 2u);
  EXPECT_EQ(relay[0], sig(2, A({T("core.connected"), f})));
  EXPECT_EQ(relay[1], sig(2, A({T("core.connected"), t})));

  // The identity is made over a second connection, straight to the core's socket, so the
  // "identity" items can reach the page only by way of the core.
  auto fd = connect_unix_socket(sock);
  ASSERT_TRUE(fd) << fd.error().display();
  auto app = app_connect(*fd, "observer", LoginOptions{{"test"}, true}, std::nullopt);
  ASSERT_TRUE(app) << app.error().display();
  auto made = rpc_call(app->client(), "identity.create", A({T("alice")}));
  ASSERT_TRUE(made) << made.error().display();
  EXPECT_EQ(page.until(1, A({T("identity")})).back(), sig(1, A({T("identity")})));
  EXPECT_EQ(page.until(2, A({T("identity")})).back(), sig(2, A({T("identity")})));

  ASSERT_TRUE(page.command(M({{T("publish"), A({T("peer.notify")})}})));
  EXPECT_EQ(page.until(1, A({T("peer.notify")})).back(), sig(1, A({T("peer.notify")})));
  ASSERT_TRUE(page.command(send_cmd(M({{T("end"), I(1)}}))));
  // Waiting for the end item first keeps the next publish from overtaking the end of the stream.
  EXPECT_EQ(page.until(1, fin(1)).back(), fin(1));
  ASSERT_TRUE(page.command(M({{T("publish"), A({T("after.end")})}})));
  // Silence has no event to wait for, so a stray item gets 300 ms to arrive; the end item must
  // still be the last on stream 1.
  page.drain(300);
  EXPECT_EQ(page.of(1).back(), fin(1));
}

TEST(HarnessSignals, ACoreStartedLaterOnTheSocketConnectsThePage) {
  HarnessProcess h;
  std::string sock = h.dir + "/";
  // Pads the path to 100 bytes: a 30-byte directory gives 31 with its slash, then 64 fillers and 5
  // for ".sock". A directory over 94 bytes would wrap the unsigned subtraction.
  sock += std::string(100 - sock.size() - 5, 'x') + ".sock";
  ASSERT_TRUE(h.start({"--state-dir", h.state_dir, "--data-dir", h.data_dir, "--socket", sock}));
  auto ready = h.next();
  ASSERT_TRUE(ready && ready->get("ready") != nullptr) << h.stderr_text();
  Page page(h);
  ASSERT_TRUE(page.command(M({{T("init"), I(1)}})));
  // Subscribed before the core exists, so the change to connected cannot be missed.
  ASSERT_TRUE(page.command(send_cmd(request("signals", 1))));
  const CborItem connected = A({T("core.connected"), CborItem::boolean(true)});

  pid_t core = coretest::spawn_core(h.dir, {"-b", "-l", "-p", std::to_string(coretest::free_tcp_port()), "-t",
                                            "unix:" + sock});
  ASSERT_GT(core, 0);
  auto got = page.until(1, connected, 10000 + 5000);  // the reconnect waits at most 5 s between tries
  EXPECT_EQ(got.back(), sig(1, connected)) << h.stderr_text();
  coretest::kill_and_reap(core);
}

}  // namespace
}  // namespace harness_signals_test
}  // namespace vorn::test
