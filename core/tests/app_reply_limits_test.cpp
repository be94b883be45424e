/* Replies to apps at the edges of the write path, in-process: the "core-from-app" server and the
 * in-process transport driven by hand, with a test op whose reply size the test chooses. A reply
 * over the frame limit is answered with an error; frames an app does not take at once wait whole on
 * its slot without holding the core, up to a bound that closes the app. One core per process: the
 * slots are static. */
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <atomic>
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
#include "core/hooks.h"
#include "core/ops.h"
#include "core/rpc.h"
#include "core/services.h"
#include "core/tests/support/hand_cbor.h"

namespace app_reply_limits_test {

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

vorn_core g_core;
std::string g_log;
size_t g_reply_bytes = 0;  // the size of the byte string "test.reply" acks

int capture_log(const char *format, va_list args) {
  char line[1024];
  int n = vsnprintf(line, sizeof line, format, args);
  g_log += line;
  return n;
}

int sized_reply(rpc_server_request *req, const uint8_t *, size_t) {
  Bytes item(5 + g_reply_bytes, 0x5a);
  item[0] = 0x5a;  // a byte string with a four-byte length
  for (int i = 0; i < 4; i++) item[1 + i] = (uint8_t)(g_reply_bytes >> (24 - 8 * i));
  return rpc_server_send_ack(req, item.data(), item.size());
}

rpc_op_record g_reply_op = {"test.reply", nullptr, nullptr, sized_reply, nullptr};

Bytes finish(cbor_writer &w, Bytes &buf) {
  size_t n = cbor_writer_finish(&w);
  buf.resize(n);
  return buf;
}

Bytes login(const std::string &name) {
  Bytes buf(256);
  uint8_t vsid[VORN_ID_LEN] = {};
  memcpy(vsid, name.data(), name.size());
  cbor_writer w;
  cbor_writer_init(&w, buf.data(), buf.size());
  cbor_writer_put_bytes(&w, "vsid", vsid, sizeof vsid);
  cbor_writer_put_string(&w, "name", name.c_str());
  cbor_writer_open_array(&w, "protocols");
  cbor_writer_add_text(&w, "test");
  cbor_writer_close(&w);
  cbor_writer_open_map(&w, "permissions");
  cbor_writer_put_bool(&w, "admin", 1);
  cbor_writer_close(&w);
  return finish(w, buf);
}

Bytes request(const char *op, int32_t id) {
  Bytes buf(128);
  cbor_writer w;
  cbor_writer_init(&w, buf.data(), buf.size());
  cbor_writer_put_string(&w, "op", op);
  cbor_writer_open_array(&w, "args");
  cbor_writer_close(&w);
  cbor_writer_put_int(&w, "id", id);
  return finish(w, buf);
}

using coretest::frame;

bool read_exactly(int fd, uint8_t *out, size_t n, int timeout_ms) {
  auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (n > 0) {
    int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, left) <= 0) return false;
    ssize_t r = read(fd, out, n);
    if (r <= 0) return false;
    out += r;
    n -= (size_t)r;
  }
  return true;
}

std::optional<Bytes> read_frame(int fd, int timeout_ms = 5000) {
  uint8_t head[5];
  if (!read_exactly(fd, head, 5, timeout_ms)) return std::nullopt;
  size_t len = (size_t)head[1] << 24 | (size_t)head[2] << 16 | (size_t)head[3] << 8 | head[4];
  Bytes payload(len);
  if (!read_exactly(fd, payload.data(), len, timeout_ms)) return std::nullopt;
  return payload;
}

int32_t int_at(const Bytes &b, const char *path) {
  cbor_reader r;
  cbor_value v;
  int32_t n = -1;
  if (cbor_reader_find(&r, b.data(), b.size(), path, &v) != 0 || cbor_reader_get_int(&v, &n) != 0) return -1;
  return n;
}

std::string text_at(const Bytes &b, const char *path) {
  cbor_reader r;
  cbor_value v;
  char out[256];
  size_t n = 0;
  if (cbor_reader_find(&r, b.data(), b.size(), path, &v) != 0 || cbor_reader_get_text(&v, out, sizeof out, &n) != 0)
    return "<none>";
  return std::string(out, n);
}

class AppReplyLimits : public ::testing::Test {
 protected:
  static std::string dir, old_cwd;

  // The core's side as vorn_core_main would build it, with two in-process pairs on slots 0 and 1.
  static void SetUpTestSuite() {
    vorn_hooks_install_defaults();
    vorn_set_log_hook(capture_log);
    old_cwd = std::filesystem::current_path();
    char tmpl[] = "/tmp/vorn-app-reply-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    ASSERT_EQ(chdir(dir.c_str()), 0);
    service_registry_init(&g_core);
    core_app_server_init(&g_core);
    ASSERT_NE(g_core.app_rpc_server, nullptr);
    rpc_server_add_op(g_core.app_rpc_server, &g_reply_op);
    ASSERT_EQ(app_transport_add("inproc:2"), 0);
    ASSERT_EQ(app_transports_setup(&g_core), 0);
    app_transports_attach(&g_core);
  }
  static void TearDownTestSuite() {
    app_db_clear(&g_core);
    vorn_hooks_install_defaults();
    if (chdir(old_cwd.c_str()) != 0) ADD_FAILURE() << "chdir back";
    std::filesystem::remove_all(dir);
  }

  // What the loop does with bytes read from the slot.
  static void deliver(int slot, const Bytes &bytes) { app_server(&g_core, slot, bytes.data(), bytes.size()); }

  // Loop passes over the app slots while the slot's output waits and the time lasts.
  static void pump(int slot, int timeout_ms) {
    auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (app_pending_output(slot) > 0 && Clock::now() < end) {
      core_pollset set;
      set.count = 0;
      app_loop_watch(&g_core, &set);
      poll(set.fds, (nfds_t)set.count, 50);
      app_loop_serve(&g_core, &set);
    }
  }

  // Delivers a request on the core's side, and writes what waits, while this thread reads the reply.
  static std::optional<Bytes> call(int slot, const Bytes &request_payload) {
    std::thread core_side([&] {
      deliver(slot, frame(request_payload));
      pump(slot, 20000);
    });
    auto reply = read_frame(vorn_inproc_app_fd(slot), 20000);
    core_side.join();
    return reply;
  }

  static void log_in(int slot, const std::string &name) {
    Bytes hello{'V', '.', 0x2A};
    deliver(slot, hello);
    deliver(slot, frame(login(name)));
    auto ready = read_frame(vorn_inproc_app_fd(slot));
    ASSERT_TRUE(ready) << g_log;
    EXPECT_EQ(text_at(*ready, "signal"), "ready");
  }
};

std::string AppReplyLimits::dir;
std::string AppReplyLimits::old_cwd;

TEST_F(AppReplyLimits, ReplyOverTheFrameLimitIsAnsweredWithAnError) {
  log_in(0, "large-replies");
  const size_t overhead = 5 + 32;  // the data's head and the ack map around it, generously
  struct Case {
    size_t data;
    bool fits;
  };
  int32_t id = 1;
  for (const Case &c : {Case{APP_FRAME_MAX - overhead, true}, Case{APP_FRAME_MAX, false}}) {
    g_reply_bytes = c.data;
    auto reply = call(0, request("test.reply", id));
    ASSERT_TRUE(reply) << c.data << "\n" << g_log;
    if (c.fits) {
      EXPECT_EQ(int_at(*reply, "ack"), id);
      EXPECT_LE(reply->size(), APP_FRAME_MAX);
    } else {
      EXPECT_EQ(int_at(*reply, "err"), id) << c.data;
      EXPECT_EQ(int_at(*reply, "data.code"), 500);
      EXPECT_EQ(text_at(*reply, "data.msg"), "Reply too large");
      EXPECT_NE(g_log.find("is too large"), std::string::npos);
    }
    EXPECT_EQ(g_core.app_rpc_server->requests, nullptr) << "the request ended with its reply";
    id++;
  }
  // The connection goes on.
  auto version = call(0, request("version", id));
  ASSERT_TRUE(version);
  EXPECT_EQ(int_at(*version, "ack"), id);
}

TEST_F(AppReplyLimits, FramesAnAppDoesNotTakeWaitWholeOnItsSlotUpToTheBound) {
  log_in(1, "slow-reader");
  int fd = vorn_inproc_app_fd(1);
  // Nobody reads: the large reply and the one behind it wait, and the core goes on at once.
  g_reply_bytes = APP_FRAME_MAX - 64;
  auto started = Clock::now();
  deliver(1, frame(request("test.reply", 1)));
  deliver(1, frame(request("version", 2)));
  EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(1000));
  EXPECT_GT(app_pending_output(1), 0u);
  EXPECT_EQ(g_log.find("stopped reading"), std::string::npos) << g_log;

  // Read at last, they arrive whole and in order.
  std::thread loop([] { pump(1, 20000); });
  auto large = read_frame(fd, 20000);
  auto small = read_frame(fd, 20000);
  loop.join();
  ASSERT_TRUE(large && small) << g_log;
  EXPECT_EQ(int_at(*large, "ack"), 1);
  EXPECT_GT(large->size(), APP_FRAME_MAX - 64);
  EXPECT_EQ(int_at(*small, "ack"), 2);
  EXPECT_EQ(app_pending_output(1), 0u);

  // An app that leaves more than the bound unread is closed; whole frames reach it up to its end.
  g_log.clear();
  int32_t id = 10;
  while (g_log.find("stopped reading") == std::string::npos && id < 40) deliver(1, frame(request("test.reply", id++)));
  EXPECT_NE(g_log.find("stopped reading"), std::string::npos) << g_log;
  EXPECT_GE((id - 10) * (int64_t)APP_FRAME_MAX, (int64_t)APP_OUT_PENDING_MAX);
  EXPECT_EQ(app_pending_output(1), 0u) << "nothing more is written to it";
  core_pollset set;
  set.count = 0;
  app_loop_watch(&g_core, &set);
  app_loop_serve(&g_core, &set);  // the closing slot is ended and its descriptor closed
  int32_t expect = 10;
  for (;;) {
    auto f = read_frame(fd, 2000);
    if (!f) break;
    EXPECT_EQ(int_at(*f, "ack"), expect++);
  }
  EXPECT_LT(expect, id) << "the frames behind the bound never reach the app";
}

}  // namespace

}  // namespace app_reply_limits_test
