/* Loop passes around peer sockets: one closed behind the pool's back is logged and served nothing
 * without spinning the loop, and quiet ones add nothing to what a pass hands poll() or asks of the
 * kernel, while the one with something to read is served. */
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "core/c2c.h"
#include "core/connection.h"
#include "core/core.h"
#include "core/hooks.h"
#include "core/rpc.h"
#include "core/timers.h"
#include "core/tests/support/pool_core.h"

/* Every epoll_ctl of this binary is counted on its way to the kernel. */
static int epoll_ctl_calls;
extern "C" int epoll_ctl(int epfd, int op, int fd, struct epoll_event *event) {
  epoll_ctl_calls++;
  return (int)syscall(SYS_epoll_ctl, epfd, op, fd, event);
}

namespace loop_sweep_test {

namespace {

std::string captured_log;
int capture_log(const char *format, va_list args) {
  char buf[512];
  int n = vsnprintf(buf, sizeof buf, format, args);
  captured_log += buf;
  return n;
}

size_t count(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

TEST(LoopSweep, SocketClosedBehindThePoolsBackIsLoggedSkippedAndDoesNotSpinTheLoop) {
  vorn_hooks_install_defaults();
  vorn_set_log_hook(capture_log);
  vorn_core core{};
  context_pool(&core);
  c2c_servers_init(&core);
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  uint8_t zero[VORN_ID_LEN] = {0};
  vorn_context *c = connection_alloc(&core, zero, zero);
  ASSERT_NE(c, nullptr);
  connection_accept_tcp(&core, c, pair[0]);
  ASSERT_EQ(c->transport_state, TS_SERVER_WAIT_INITIAL);
  close(pair[0]); /* behind the pool's back: the holder keeps the number */

  auto started = std::chrono::steady_clock::now();
  for (int pass = 0; pass < 4; pass++) core_loop_pass(&core);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();

  std::string line = "connection pool[0] sockfd=" + std::to_string(pair[0]) + " is closed";
  EXPECT_EQ(count(captured_log, line), 4u) << "once per pass, as the context is skipped each time\n" << captured_log;
  EXPECT_EQ(c->state, CTX_IN_MAKING) << "skipped, not served: nothing was read from it";
  EXPECT_GE(ms, 250) << "the passes after the first waited their timeout instead of spinning";

  ((tcp_holder *)c->transport)->fd = -1; /* the number may belong to someone else by now */
  connection_close(&core, c);
  close(pair[1]);
  while (core_event_pop()) {
  }
  pool_core_free(&core);
  vorn_hooks_install_defaults();
}

int polled_descriptors;
int counting_poll(struct pollfd *fds, nfds_t n, int timeout_ms) {
  polled_descriptors = (int)n;
  return poll(fds, n, timeout_ms);
}

/* A quiet connection must cost a pass nothing: polling every socket each pass made an idle core's
 * CPU grow with its peers. */
TEST(LoopSweep, QuietConnectionsAddNothingToAPassAndTheOneThatHangsUpIsServed) {
  vorn_hooks_install_defaults();
  vorn_set_log_hook(capture_log);
  core_loop_set_poll(counting_poll);
  vorn_core core{};
  context_pool(&core);
  c2c_servers_init(&core);
  core_loop_pass(&core);
  const int without = polled_descriptors;

  uint8_t zero[VORN_ID_LEN] = {0};
  std::vector<vorn_context *> contexts(40);
  std::vector<int> peers(40);
  auto open_one = [&](size_t i) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair), 0);
    contexts[i] = connection_alloc(&core, zero, zero);
    ASSERT_NE(contexts[i], nullptr);
    connection_accept_tcp(&core, contexts[i], pair[0]);
    peers[i] = pair[1];
  };
  for (size_t i = 0; i < contexts.size(); i++) open_one(i);
  core_loop_pass(&core);
  EXPECT_EQ(polled_descriptors, without) << "40 quiet connections";

  /* An ended connection's slot, and its descriptor's number, go to the next one: the new socket is
   * watched, not mistaken for the old one's. */
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    vorn_context *gone = contexts[17];
    close(peers[17]);
    core_loop_pass(&core);
    EXPECT_EQ(gone->state, CTX_IDLE) << "its peer hung up: closed in the pass that saw it";
    for (size_t i = 0; i < contexts.size(); i++)
      if (i != 17) {
        EXPECT_EQ(contexts[i]->state, CTX_IN_MAKING) << i;
      }
    open_one(17);
    EXPECT_EQ(contexts[17], gone) << "the first free slot";
    core_loop_pass(&core);
  }
  EXPECT_EQ(polled_descriptors, without);

  for (int fd : peers) close(fd);
  while (core_event_pop()) {
  }
  core_loop_set_poll(nullptr);
  pool_core_free(&core);
  vorn_hooks_install_defaults();
}

/* 100 quiet connections: after the pass that registers them, a pass makes no epoll_ctl call at
 * all; re-registering every socket each pass cost a system call per connection per pass. */
TEST(LoopSweep, APassOverQuietConnectionsRegistersNothingAgain) {
  vorn_hooks_install_defaults();
  vorn_set_log_hook(capture_log);
  vorn_core core{};
  context_pool(&core);
  c2c_servers_init(&core);
  uint8_t zero[VORN_ID_LEN] = {0};
  std::vector<int> peers;
  for (int i = 0; i < VORN_POOL_SIZE; i++) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair), 0);
    vorn_context *c = connection_alloc(&core, zero, zero);
    ASSERT_NE(c, nullptr) << i;
    connection_accept_tcp(&core, c, pair[0]);
    peers.push_back(pair[1]);
  }
  epoll_ctl_calls = 0;
  core_loop_pass(&core);
  EXPECT_EQ(epoll_ctl_calls, VORN_POOL_SIZE) << "each new socket registered once";
  for (int pass = 0; pass < 3; pass++) {
    epoll_ctl_calls = 0;
    core_loop_pass(&core);
    EXPECT_EQ(epoll_ctl_calls, 0) << "pass " << pass;
  }
  for (int fd : peers) close(fd);
  while (core_event_pop()) {
  }
  pool_core_free(&core);
  vorn_hooks_install_defaults();
}

}  // namespace

}  // namespace loop_sweep_test
