// The product's registrations driven through vorn-backend-harness --dashboard: the page's signal
// streams, the core's relay and the bus forwarding, as the window's page meets them.
#include <gtest/gtest.h>

#include <string>

#include "app-base/tests/support/harness_page.hpp"

namespace vorn::test {
namespace registrations_test {

namespace {

class DashboardHarness : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(h_.start({"--dashboard", "--state-dir", h_.state_dir, "--data-dir", h_.data_dir, "--", "-t", "inproc",
                          "-b", "-l", "-p", std::to_string(coretest::free_tcp_port())}));
    auto ready = h_.next();
    ASSERT_TRUE(ready && ready->get("ready") != nullptr) << h_.stderr_text();
    ASSERT_TRUE(page_.command(M({{T("init"), I(1)}})));
  }

  HarnessProcess h_;
  Page page_{h_};
};

TEST_F(DashboardHarness, SignalStreamsOpenAndTheBusStillForwardsToTheDashboardsSignals) {
  ASSERT_TRUE(page_.command(send_cmd(request("signals", 1))));
  ASSERT_TRUE(page_.command(send_cmd(request("core.signals", 2))));
  const CborItem connected = A({T("core.connected"), CborItem::boolean(true)});
  EXPECT_EQ(page_.until(1, A({T("ok")})).front(), sig(1, A({T("ok")}))) << h_.stderr_text();
  EXPECT_EQ(page_.until(2, connected).back(), sig(2, connected)) << h_.stderr_text();

  ASSERT_TRUE(page_.command(M({{T("publish"), A({T("peer.notify"), I(7)})}})));
  EXPECT_EQ(page_.until(1, A({T("peer.notify"), I(7)})).back(), sig(1, A({T("peer.notify"), I(7)})));
}

}  // namespace
}  // namespace registrations_test
}  // namespace vorn::test
