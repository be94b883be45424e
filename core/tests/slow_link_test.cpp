/* Two cores streaming app payloads one way through a link in the test that carries 100 KB a second:
 * the connection outlives the ping check and each payload whose send was acknowledged arrives. */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/tests/app_client.h"
#include "core/tests/peer_apps.h"
#include "core/tests/support/shaping_proxy.h"

namespace slow_link_test {

namespace {

using namespace peerapps;

/* The sender never hears from its peer but for pongs, and its output waits on the link all the
 * time: pings must still leave, and the peer taking the output must count as life. */
TEST(SlowLink, OneWayStreamStaysUpAndDeliversEveryAcknowledgedPayload) {
  Node a, b;
  ASSERT_TRUE(a.start()) << a.proc.log();
  ASSERT_TRUE(b.start()) << b.proc.log();
  ASSERT_TRUE(a.create_identity("alice")) << a.proc.log();
  ASSERT_TRUE(b.create_identity("bob")) << b.proc.log();
  coretest::ShapingProxy link(b.port, 20, 100 * 1000, 65536);
  ASSERT_NE(link.port, 0);
  ASSERT_TRUE(a.add_contact(b, link.port));
  ASSERT_TRUE(b.add_contact(a));
  auto sender = a.app("a-stream", {"stream"});
  auto receiver = b.app("b-stream", {"stream"});
  ASSERT_TRUE(sender && receiver);
  ASSERT_TRUE(a.call("connection.connect", Array({Blob(a.uid), Blob(b.uid)})));
  ASSERT_TRUE(receiver->wait_for(peer_frame(sender->vsid, true), 10000)) << a.proc.log();

  const size_t size = 16384;
  std::atomic<uint32_t> acked{0};
  std::atomic<bool> sending{true};
  std::vector<Bytes> got;
  std::thread reading([&] {
    auto quiet_since = Clock::now();
    while (sending || (got.size() < acked && Clock::now() - quiet_since < std::chrono::seconds(10))) {
      auto f = receiver->wait_for(is_delivery, 500);
      if (!f) continue;
      got.push_back(unhex(appclient::at(*f, "data")));
      quiet_since = Clock::now();
    }
  });
  std::string refused;
  /* 50 s of sending, then about 40 s while the sender's socket buffer drains: some 90 s of stream. */
  auto started = Clock::now(), end = started + std::chrono::seconds(50);
  for (uint32_t n = 0; Clock::now() < end && refused.empty();) {
    auto r = sender->call("peer.send",
                          Array({peer_map(a.uid, b.uid, b.hid, receiver->vsid, "stream"), Blob(numbered(n, size))}),
                          30000);
    if (!r) {
      refused = "no reply";
    } else if (appclient::at(*r, "err") == "<none>") {
      acked = ++n;
    } else if (appclient::at(*r, "data.code") == "507") {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } else {
      refused = appclient::diag(*r);
    }
  }
  sending = false;
  reading.join();

  EXPECT_EQ(refused, "") << "after " << acked << " payloads\n" << a.proc.log();
  EXPECT_GT(acked, 50u * 100000 / size / 2) << "the link carried far less than it could";
  ASSERT_EQ(got.size(), (size_t)acked) << "acknowledged payloads were lost\n" << a.proc.log() << "\n----\n"
                                       << b.proc.log();
  for (uint32_t n = 0; n < acked; n++) ASSERT_EQ(got[n], numbered(n, size)) << n;
  EXPECT_EQ(a.proc.log().find("ping timeout"), std::string::npos) << a.proc.log();
  EXPECT_EQ(a.running_connections(), 1);
  EXPECT_EQ(link.accepted, 1u) << "the connection was made again";
  printf("stream of %u payloads over %lld s\n", (unsigned)acked,
         (long long)std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count());
}

}  // namespace

}  // namespace slow_link_test
