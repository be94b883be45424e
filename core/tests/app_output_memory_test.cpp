/* What a core's memory pays for apps that stopped reading: the output waiting for them, held up to
 * the high mark each (past it their senders are refused as busy), costs what waits and no more. */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "core/app_transport.h"
#include "core/tests/app_client.h"
#include "core/tests/peer_apps.h"

namespace app_output_memory_test {

namespace {

using namespace peerapps;

long rss_kib(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

/* Memory the sanitizer adds to each byte the core touches: one shadow byte in eight. */
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SHADOW_SHARE (1.0 / 8)
#endif
#endif
#ifndef SHADOW_SHARE
#define SHADOW_SHARE 0.0
#endif

/* 2 MiB payloads to eight apps that never read, each until its sender is refused as busy: one frame
 * past the high mark at most waits for each, and the core's resident memory grows by what waits,
 * within a tenth. */
TEST(AppOutputMemory, WaitingOutputOfAppsThatStoppedReadingCostsTheStatedBound) {
  Node core;
  ASSERT_TRUE(core.start()) << core.proc.log();
  ASSERT_TRUE(core.create_identity("carol")) << core.proc.log();
  auto sender = core.app("sender", {"feed"});
  ASSERT_TRUE(sender);
  App &reader = core.admin; /* the core serves ten apps at most: the admin reads the warm-up */
  std::vector<std::unique_ptr<App>> stopped;
  for (int i = 0; i < 8; i++) {
    stopped.push_back(core.app("stopped-" + std::to_string(i), {"feed"}));
    ASSERT_TRUE(stopped.back()) << i << core.proc.log();
  }
  const size_t size = 2 * 1024 * 1024;
  /* Requests are written by hand around one payload: building each through libcbor, three copies
   * of 2 MiB in fresh memory, took most of this test's time under the sanitizer, none of it the
   * core's. */
  const Bytes payload = numbered(0, size);
  /* The reply's error code, "<none>" for an ack. */
  auto send = [&](const App &to, uint32_t) -> std::string {
    uint64_t id = sender->next_id++;
    coretest::HandCbor request;
    request.b.reserve(size + 512);
    request.map(3).text("op").text("peer.send").text("args").array(2);
    request.raw(appclient::encode(peer_map(core.uid, core.uid, core.hid, to.vsid, "feed"))).bytes(payload);
    request.text("id").uint(id);
    if (!sender->conn->send_frame(request.b)) return "not sent";
    auto r = sender->reply(id, 20000);
    return r ? appclient::at(*r, "data.code") : "no reply";
  };
  /* The sender's own buffers warm first, on an app that reads. */
  for (uint32_t n = 0; n < 4; n++) {
    ASSERT_EQ(send(reader, n), "<none>");
    ASSERT_TRUE(reader.wait_for(is_delivery, 10000));
  }
  const long before = rss_kib(core.proc.pid);

  size_t frames = 0;
  for (auto &app : stopped) {
    uint32_t n = 0;
    for (std::string code; (code = send(*app, n)) != "507"; n++) {
      ASSERT_EQ(code, "<none>") << core.proc.log();
      ASSERT_LE(n * size, (size_t)APP_OUT_HIGH + size) << "never refused as busy";
    }
    frames += n;
  }
  const long grown = rss_kib(core.proc.pid) - before;
  EXPECT_EQ(core.proc.log().find("stopped reading"), std::string::npos) << "an app was closed";

  const double waiting_kib = (double)frames * size / 1024 * (1 + SHADOW_SHARE);
  printf("8 apps holding %zu frames of 2 MiB in all: %ld KiB resident more, %.0f KiB waiting\n", frames, grown,
         waiting_kib);
  EXPECT_LE(grown, 1.1 * waiting_kib) << "waiting output costs more than what waits";
  EXPECT_GE(grown, 0.8 * waiting_kib) << "the frames did not wait in the core";
}

}  // namespace

}  // namespace app_output_memory_test
