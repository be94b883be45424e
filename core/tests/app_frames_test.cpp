/* Large app frames through the core's own loop passes, in-process over two in-process pairs: frames
 * read straight into the slot's ring, across its end, arrive whole; one app's 4 MiB frame is read a
 * bounded slice per pass, so another app's request is answered meanwhile. One core per process. */
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/app_transport.h"
#include "core/apps.h"
#include "core/cbor.h"
#include "core/crypto.h"
#include "core/hooks.h"
#include "core/ops.h"
#include "core/rpc.h"
#include "core/services.h"
#include "core/tests/peer_wire.h"
#include "core/tests/support/hand_cbor.h"

namespace app_frames_test {

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using coretest::frame;

vorn_core g_core;
std::string g_log;

int capture_log(const char *format, va_list args) {
  char line[1024];
  int n = vsnprintf(line, sizeof line, format, args);
  g_log += line;
  return n;
}

/* Acks the SHA-256 of its encoded args, so the test sees whether every byte arrived. */
int digest_op(rpc_server_request *req, const uint8_t *args, size_t length) {
  uint8_t hash[VORN_SHA256_LEN + 2] = {0x58, 32};
  vorn_sha256(args, length, hash + 2);
  return rpc_server_send_ack(req, hash, sizeof hash);
}

rpc_op_record g_digest = {"test.digest", nullptr, nullptr, digest_op, nullptr};

/* {"op": op, "args": [h'fill...' of size bytes], "id": id} and the encoded args it carries. */
struct Request {
  Bytes payload, args;
};

Request request(const char *op, size_t size, uint32_t id) {
  Request r;
  coretest::HandCbor args;
  args.array(1).bytes(Bytes(size, (uint8_t)(id * 37)));
  r.args = args.b;
  coretest::HandCbor c;
  c.map(3).text("op").text(op).text("args").raw(args.b).text("id").uint(id);
  r.payload = c.b;
  return r;
}

Bytes login(const std::string &name) {
  coretest::HandCbor c;
  Bytes vsid(32, 0);
  memcpy(vsid.data(), name.data(), name.size());
  c.map(4).text("vsid").bytes(vsid).text("name").text(name).text("protocols").array(1).text("test");
  c.text("permissions").map(1).text("admin").boolean(false);
  return c.b;
}

bool read_exactly(int fd, uint8_t *out, size_t n, int timeout_ms) {
  auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (n > 0) {
    int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left < 0 || poll(&p, 1, left) <= 0) return false;
    ssize_t r = read(fd, out, n);
    if (r <= 0) return false;
    out += r;
    n -= (size_t)r;
  }
  return true;
}

std::optional<Bytes> read_frame(int fd, int timeout_ms) {
  uint8_t head[5];
  if (!read_exactly(fd, head, 5, timeout_ms)) return std::nullopt;
  size_t len = (size_t)head[1] << 24 | (size_t)head[2] << 16 | (size_t)head[3] << 8 | head[4];
  Bytes payload(len);
  if (!read_exactly(fd, payload.data(), len, 5000)) return std::nullopt;
  return payload;
}

bool write_all(int fd, const Bytes &b) {
  for (size_t done = 0; done < b.size();) {
    ssize_t n = write(fd, b.data() + done, b.size() - done);
    if (n <= 0) return false;
    done += (size_t)n;
  }
  return true;
}

int32_t ack_of(const Bytes &reply) {
  cbor_reader r;
  cbor_value v;
  int32_t id = -1;
  if (cbor_reader_find(&r, reply.data(), reply.size(), "ack", &v) != 0 || cbor_reader_get_int(&v, &id) != 0) return -1;
  return id;
}

Bytes data_bytes(const Bytes &reply) {
  cbor_reader r;
  cbor_value v;
  size_t n = 0;
  const uint8_t *p = cbor_reader_find(&r, reply.data(), reply.size(), "data", &v) == 0 ? cbor_reader_bytes_ptr(&v, &n)
                                                                                    : nullptr;
  return p ? Bytes(p, p + n) : Bytes{};
}

/* One pass of the loop's app work: watch, wait at most timeout_ms, serve. */
void pass(int timeout_ms) {
  static core_pollset set;
  set.count = 0;
  app_loop_watch(&g_core, &set);
  poll(set.fds, (nfds_t)set.count, timeout_ms);
  app_loop_serve(&g_core, &set);
}

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

class AppFrames : public ::testing::Test {
 protected:
  static std::string dir, old_cwd;

  static void SetUpTestSuite() {
    vorn_hooks_install_defaults();
    vorn_set_log_hook(capture_log);
    old_cwd = std::filesystem::current_path();
    char tmpl[] = "/tmp/vorn-app-frames-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    ASSERT_EQ(chdir(dir.c_str()), 0);
    service_registry_init(&g_core);
    core_app_server_init(&g_core);
    ASSERT_NE(g_core.app_rpc_server, nullptr);
    rpc_server_add_op(g_core.app_rpc_server, &g_digest);
    ASSERT_EQ(app_transport_add("inproc:2"), 0);
    ASSERT_EQ(app_transports_setup(&g_core), 0);
    app_transports_attach(&g_core);
    for (int slot = 0; slot < 2; slot++) {
      int fd = vorn_inproc_app_fd(slot);
      ASSERT_TRUE(write_all(fd, Bytes{'V', '.', 0x2A}) && write_all(fd, frame(login("frames-" + std::to_string(slot)))));
      std::optional<Bytes> ready;
      for (int i = 0; i < 50 && !ready; i++) {
        pass(20);
        if (readable(fd)) ready = read_frame(fd, 1000);
      }
      ASSERT_TRUE(ready) << g_log;
      ASSERT_TRUE(write_all(fd, frame(Bytes{0xa1, 0x65, 'r', 'e', 'a', 'd', 'y', 0xf5})));
      pass(20);
    }
  }
  static void TearDownTestSuite() {
    app_db_clear(&g_core);
    vorn_hooks_install_defaults();
    if (chdir(old_cwd.c_str()) != 0) ADD_FAILURE() << "chdir back";
    std::filesystem::remove_all(dir);
  }
};

std::string AppFrames::dir;
std::string AppFrames::old_cwd;

/* 3 MiB, then frames of the largest size: the third starts 7 MiB into the slot's 8 MiB ring and runs
 * past its end, and reads straight into the ring meet its end with room left at the start. */
TEST_F(AppFrames, LargeFramesReadStraightIntoTheRingArriveWholeAcrossItsEnd) {
  int fd = vorn_inproc_app_fd(0);
  const size_t largest = APP_FRAME_MAX - 64;
  std::vector<Request> requests;
  for (size_t size : {(size_t)3 << 20, largest, largest, largest, (size_t)100, largest})
    requests.push_back(request("test.digest", size, (uint32_t)requests.size() + 1));
  /* One stream written at once keeps the socket full, so a slice never ends where a frame does and the
   * ring never runs empty (which would start it again at offset 0). */
  Bytes stream;
  for (const auto &r : requests) {
    Bytes f = frame(r.payload);
    stream.insert(stream.end(), f.begin(), f.end());
  }
  std::thread writer([&] { write_all(fd, stream); });
  std::vector<Bytes> replies;
  auto end = Clock::now() + std::chrono::seconds(60);
  while (replies.size() < requests.size() && Clock::now() < end) {
    pass(50);
    while (readable(fd) && replies.size() < requests.size())
      if (auto reply = read_frame(fd, 5000)) replies.push_back(*reply);
  }
  writer.join();
  ASSERT_EQ(replies.size(), requests.size()) << g_log;
  for (size_t i = 0; i < requests.size(); i++) {
    EXPECT_EQ(ack_of(replies[i]), (int32_t)i + 1);
    EXPECT_EQ(data_bytes(replies[i]), peerwire::sha256(requests[i].args)) << "frame " << i + 1 << " arrived altered";
  }
}

/* With 100-byte reads a 4 MiB frame took about 42,000 passes; a slice of APP_READ_CHUNK per pass
 * takes about 64, and in none of them may it keep another app waiting. */
TEST_F(AppFrames, AnotherAppsRequestIsAnsweredWhileALargeFrameIsReadSliceBySlice) {
  int big_fd = vorn_inproc_app_fd(0), small_fd = vorn_inproc_app_fd(1);
  Request big = request("test.digest", APP_FRAME_MAX - 64, 7);
  Request small = request("version", 0, 8);
  std::thread writer([&] { write_all(big_fd, frame(big.payload)); });
  /* The big frame is under way before the small request is sent. */
  for (int i = 0; i < 3; i++) pass(50);
  ASSERT_TRUE(write_all(small_fd, frame(small.payload)));
  int passes = 3, small_answered_at = -1;
  std::optional<Bytes> big_reply;
  auto end = Clock::now() + std::chrono::seconds(60);
  while (!big_reply && Clock::now() < end) {
    pass(50);
    passes++;
    if (small_answered_at < 0 && readable(small_fd)) {
      auto reply = read_frame(small_fd, 1000);
      ASSERT_TRUE(reply);
      EXPECT_EQ(ack_of(*reply), 8);
      small_answered_at = passes;
    }
    if (readable(big_fd)) big_reply = read_frame(big_fd, 5000);
  }
  writer.join();
  ASSERT_TRUE(big_reply) << g_log;
  EXPECT_EQ(data_bytes(*big_reply), peerwire::sha256(big.args));
  ASSERT_GE(small_answered_at, 0);
  EXPECT_LE(small_answered_at, 5) << "the small request waited for the large frame";
  EXPECT_GE(passes, (int)((APP_FRAME_MAX - 64) / APP_READ_CHUNK)) << "more than a slice was read in one pass";
  EXPECT_LT(passes, 2000) << "the frame was read in small pieces";
}

}  // namespace

}  // namespace app_frames_test
