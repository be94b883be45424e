/* Replies to apps at the edges of the write path, in-process: the "core-from-app" server and the
 * in-process transport driven by hand, with a test op whose reply size the test chooses. A reply
 * over the frame limit is answered with an error; frames an app does not take at once wait whole on
 * its slot without holding the core, what feeds it is told to wait past the high mark, and only an
 * app that takes none for the spell is closed; apps coming and going on an in-process pair log in
 * again on the pair made anew and reuse the slot. One core per process: the slots are static. */
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <map>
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
#include "core/timers.h"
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

TEST_F(AppReplyLimits, FramesAnAppDoesNotTakeWaitWholeAndItIsClosedOnlyWhenItTakesNoneForTheSpell) {
  log_in(1, "slow-reader");
  // A duplicate of the app's end: the core closes its own once the app ends.
  int fd = vorn_inproc_app_claim(1, nullptr);
  ASSERT_GE(fd, 0);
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

  // Past the high mark whatever feeds the app is told to wait, by one frame past it at most; the
  // app is not closed while the spell lasts, however much waits.
  uint8_t vsid[VORN_ID_LEN] = {};
  memcpy(vsid, "slow-reader", 11);
  g_log.clear();
  int32_t id = 10;
  while (!app_output_full(vsid) && id < 40) deliver(1, frame(request("test.reply", id++)));
  const uint32_t full = app_output_full(vsid);
  ASSERT_NE(full, 0u);
  EXPECT_GT(app_pending_output(1), (size_t)APP_OUT_HIGH);
  EXPECT_LE(app_pending_output(1), (size_t)APP_OUT_HIGH + APP_FRAME_MAX + 64);
  EXPECT_FALSE(app_output_room(full));
  for (int t = 0; t < APP_OUT_STALL_TICKS; t++) core_tick(&g_core);
  EXPECT_EQ(g_log.find("stopped reading"), std::string::npos) << g_log;

  // Taken down to the low mark, what waited may go on.
  loop = std::thread([] { pump(1, 20000); });
  for (int32_t expect = 10; expect < id; expect++) {
    auto f = read_frame(fd, 20000);
    ASSERT_TRUE(f) << expect << g_log;
    EXPECT_EQ(int_at(*f, "ack"), expect);
  }
  loop.join();
  EXPECT_TRUE(app_output_room(full));
  EXPECT_EQ(app_output_full(vsid), 0u);

  // Quiet for longer than the spell, an app whose output then starts to wait has the spell from
  // there to take some of it.
  for (int t = 0; t < APP_OUT_STALL_TICKS + 5; t++) core_tick(&g_core);
  const int32_t last = id;
  deliver(1, frame(request("test.reply", id++)));
  ASSERT_GT(app_pending_output(1), 0u);
  core_tick(&g_core);
  EXPECT_EQ(g_log.find("stopped reading"), std::string::npos) << "closed as soon as its output waited\n" << g_log;

  // Taking none of it for the spell closes it; whole frames reach it up to its end.
  for (int t = 0; t < APP_OUT_STALL_TICKS; t++) core_tick(&g_core);
  EXPECT_NE(g_log.find("stopped reading"), std::string::npos) << g_log;
  EXPECT_EQ(app_pending_output(1), 0u) << "nothing more is written to it";
  core_pollset set;
  set.count = 0;
  app_loop_watch(&g_core, &set);
  app_loop_serve(&g_core, &set);  // the closing slot is ended and its descriptor closed
  for (;;) {
    auto f = read_frame(fd, 2000);
    if (!f) break;
    EXPECT_EQ(int_at(*f, "ack"), last) << "a whole frame, the one that waited";
  }
  close(fd);
}

/* An app that reads its backlog steadily and writes nothing is not one that stopped reading, however
 * slowly it reads: taking output is progress also when its socket never gets room enough to be
 * written to. Each second (a tick) the app takes a little (4 KiB) or a lot (1 MiB) of output kept
 * waiting above 4 MiB, for longer than the spell. Before, only its socket being writable counted,
 * which a Unix socket is once three quarters of what it held are taken: the 4 KiB reader was closed
 * after the spell as one that took nothing. */
TEST_F(AppReplyLimits, AnAppReadingItsBacklogSteadilyWithoutWritingIsNotClosed) {
  auto pass = [] {
    core_pollset set;
    set.count = 0;
    app_loop_watch(&g_core, &set);
    poll(set.fds, (nfds_t)set.count, 0);
    app_loop_serve(&g_core, &set);
  };
  struct Case {
    const char *name;
    size_t per_tick;
  };
  for (const Case &c : {Case{"4 KiB a second", 4096}, Case{"1 MiB a second", 1u << 20}}) {
    SCOPED_TRACE(c.name);
    g_log.clear();
    int fd = vorn_inproc_app_claim(1, nullptr);
    ASSERT_GE(fd, 0);
    Bytes hello{'V', '.', 0x2A};
    Bytes login_frame = frame(login("steady-reader"));
    hello.insert(hello.end(), login_frame.begin(), login_frame.end());
    ASSERT_EQ(write(fd, hello.data(), hello.size()), (ssize_t)hello.size());
    std::optional<Bytes> ready;
    for (int i = 0; i < 20 && !ready; i++) {
      pass();
      ready = read_frame(fd, 50);
    }
    ASSERT_TRUE(ready) << g_log;
    g_reply_bytes = (1u << 20) - 64;
    int32_t id = 1;
    size_t taken = 0;
    for (int t = 0; t < APP_OUT_STALL_TICKS + 10; t++) {
      while (app_pending_output(1) < 4u * 1024 * 1024) deliver(1, frame(request("test.reply", id++)));
      uint8_t buf[65536];
      for (size_t got = 0; got < c.per_tick;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0) break;
        ssize_t n = read(fd, buf, std::min(sizeof buf, c.per_tick - got));
        ASSERT_GT(n, 0) << "closed after " << t << " s, " << taken << " bytes taken\n" << g_log;
        got += (size_t)n;
        taken += (size_t)n;
        pass();
      }
      core_tick(&g_core);
      pass();
      ASSERT_EQ(g_log.find("stopped reading"), std::string::npos) << "after " << t << " s, " << taken << " bytes taken\n" << g_log;
    }
    signal(SIGPIPE, SIG_IGN); /* as the core's own main has it: what waits meets the closed end */
    shutdown(fd, SHUT_RDWR);
    close(fd);
    for (int i = 0; i < 5; i++) pass(); /* its end is read and the pair made anew */
  }
}

/* Large blocks the core holds, by address: what its buffers cost across apps that come and go. */
std::map<void *, size_t> g_large;
void *counting_malloc(size_t n) {
  void *p = malloc(n);
  if (p && n >= ((size_t)1 << 20)) g_large[p] = n;
  return p;
}
void *counting_aligned_malloc(size_t align, size_t n) {
  void *p = nullptr;
  if (posix_memalign(&p, align, n) != 0) return nullptr;
  g_large[p] = n;
  return p;
}
void counting_free(void *p) {
  g_large.erase(p);
  free(p);
}
size_t large_held() {
  size_t n = 0;
  for (const auto &[p, size] : g_large) n += size;
  return n;
}

/* Whatever ends the app on an in-process pair, the core makes the pair anew and the app logs in
 * again on it; twenty apps coming and going that way reuse the slot's ring, the core's large
 * buffers staying as they were after the first. */
TEST_F(AppReplyLimits, AppsComingAndGoingOnAnInProcessPairLogInAgainAndReuseTheirSlot) {
  vorn_set_malloc_hook(counting_malloc);
  vorn_set_aligned_malloc_hook(counting_aligned_malloc);
  vorn_set_free_hook(counting_free);
  auto pass = [] {
    core_pollset set;
    set.count = 0;
    app_loop_watch(&g_core, &set);
    poll(set.fds, (nfds_t)set.count, 50);
    app_loop_serve(&g_core, &set);
  };
  uint32_t generation = 0;
  size_t after_first = 0;
  for (int round = 0; round < 20; round++) {
    SCOPED_TRACE(round);
    uint32_t g = 0;
    int fd = vorn_inproc_app_claim(1, &g);
    ASSERT_GE(fd, 0);
    if (round > 0) {
      EXPECT_NE(g, generation) << "the pair was not made anew";
    }
    generation = g;
    Bytes hello{'V', '.', 0x2A};
    Bytes login_frame = frame(login("comes-and-goes"));
    hello.insert(hello.end(), login_frame.begin(), login_frame.end());
    ASSERT_EQ(write(fd, hello.data(), hello.size()), (ssize_t)hello.size());
    std::optional<Bytes> ready;
    for (int i = 0; i < 20 && !ready; i++) {
      pass();
      ready = read_frame(fd, 50);
    }
    ASSERT_TRUE(ready) << g_log;
    EXPECT_EQ(text_at(*ready, "signal"), "ready");
    shutdown(fd, SHUT_RDWR);
    close(fd);
    pass();  // the end is read, the slot ended and the pair made anew
    if (round == 0) after_first = large_held();
  }
  EXPECT_EQ(large_held(), after_first) << "large buffers taken per login and not given back";
  vorn_hooks_install_defaults();
  vorn_set_log_hook(capture_log);
}

}  // namespace

}  // namespace app_reply_limits_test
