/* What the heap pays for an app whose output fills and drains again and again while other code
 * allocates beside it, in-process with the C library's allocator: the slot reuses its chunks. */
#include <gtest/gtest.h>

#include <malloc.h>
#include <poll.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/freed_memory.hpp"
#include "core/app_transport.h"
#include "core/cbor.h"
#include "core/hooks.h"
#include "core/ops.h"
#include "core/services.h"
#include "core/tests/support/hand_cbor.h"

namespace app_output_reuse_memory_test {

namespace {

using Bytes = std::vector<uint8_t>;

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SANITIZED_ALLOCATOR 1
#endif
#endif

vorn_core g_core;

int quiet_log(const char *, va_list) { return 0; }

Bytes login(const uint8_t *vsid) {
  Bytes buf(256);
  cbor_writer w;
  cbor_writer_init(&w, buf.data(), buf.size());
  cbor_writer_put_bytes(&w, "vsid", vsid, VORN_ID_LEN);
  cbor_writer_put_string(&w, "name", "bursts");
  cbor_writer_open_array(&w, "protocols");
  cbor_writer_add_text(&w, "test");
  cbor_writer_close(&w);
  buf.resize(cbor_writer_finish(&w));
  return buf;
}

// One loop pass over the app slots.
void pass() {
  core_pollset set;
  set.count = 0;
  app_loop_watch(&g_core, &set);
  poll(set.fds, (nfds_t)set.count, 0);
  app_loop_serve(&g_core, &set);
}

// Reads what the app's end holds now; false when it is closed.
bool take(int fd) {
  uint8_t buf[1 << 16];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return true;
    if (read(fd, buf, sizeof buf) <= 0) return false;
  }
}

// The core's side with one in-process pair, on slot 0. One core per process: the slots are static.
class AppOutputReuse : public ::testing::Test {
 protected:
  static std::string dir, old_cwd;
  static void SetUpTestSuite() {
    // As the dashboard's backend allocates: buffers of megabytes from the heap, not mappings.
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(vorn::FREED_MEMORY_MAPPED_FROM));
    mallopt(M_TRIM_THRESHOLD, static_cast<int>(vorn::FREED_MEMORY_MAPPED_FROM));
    vorn_hooks_install_defaults();
    vorn_set_log_hook(quiet_log);
    old_cwd = std::filesystem::current_path();
    char tmpl[] = "/tmp/vorn-app-reuse-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    ASSERT_EQ(chdir(dir.c_str()), 0);
    service_registry_init(&g_core);
    core_app_server_init(&g_core);
    ASSERT_EQ(app_transport_add("inproc:1"), 0);
    ASSERT_EQ(app_transports_setup(&g_core), 0);
    app_transports_attach(&g_core);
  }
  static void TearDownTestSuite() {
    vorn_hooks_install_defaults();
    if (chdir(old_cwd.c_str()) != 0) ADD_FAILURE() << "chdir back";
    std::filesystem::remove_all(dir);
  }
};

std::string AppOutputReuse::dir;
std::string AppOutputReuse::old_cwd;

}  // namespace

/* Forty bursts of 6 MiB to an app that then reads them all, each frame beside a small block that
 * other code keeps (as a backend's reader keeps its events while its core writes): the heap grows
 * for the first bursts only. Before, each chunk emptied was freed and each new one taken aligned
 * again, which the small blocks in the gaps beside the old ones made the heap grow for: about 2 MiB
 * a burst. */
TEST_F(AppOutputReuse, AnAppsOutputFilledAndTakenAgainReusesItsChunks) {
#ifdef SANITIZED_ALLOCATOR
  GTEST_SKIP() << "the sanitizer's allocator places blocks its own way; the C library's is what users get";
#endif
  uint8_t vsid[VORN_ID_LEN] = {'b', 'u', 'r', 's', 't', 's'};
  const Bytes hello{'V', '.', 0x2A};
  app_server(&g_core, 0, hello.data(), hello.size());
  const Bytes login_frame = coretest::frame(login(vsid));
  app_server(&g_core, 0, login_frame.data(), login_frame.size());
  const int fd = vorn_inproc_app_fd(0);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(take(fd));

  const Bytes payload(60000, 0x61);
  std::vector<std::unique_ptr<uint8_t[]>> beside;
  size_t after_first = 0;
  constexpr int kBursts = 40;
  for (int burst = 0; burst < kBursts; burst++) {
    SCOPED_TRACE(burst);
    while (app_pending_output(0) < (size_t{6} << 20)) {
      ASSERT_EQ(send_core_to_app(&g_core, vsid, payload.data(), payload.size()), 0);
      beside.emplace_back(new uint8_t[512]);
      beside.back()[0] = 1;
    }
    for (int i = 0; i < 100000 && app_pending_output(0) > 0; i++) {
      pass();
      ASSERT_TRUE(take(fd));
    }
    ASSERT_EQ(app_pending_output(0), 0u);
    if (burst == 3) after_first = mallinfo2().arena;
  }
  const size_t grown = mallinfo2().arena - after_first;
  printf("heap %zu KiB after 4 bursts, %zu KiB more after %d\n", after_first / 1024, grown / 1024, kBursts);
  EXPECT_LE(grown, size_t{4} << 20) << "the heap grew with the bursts";
}

}  // namespace app_output_reuse_memory_test
