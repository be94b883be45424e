/* Fuzz target for what an app sends the core: one unix-socket connection per input, served by the
 * core's loop passes through framing, login, ready and requests; byte 0 chooses whether hello goes first. */
#include <poll.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "core/app_transport.h"
#include "core/apps.h"
#include "core/hooks.h"
#include "core/ops.h"
#include "core/services.h"
#include "core/timers.h"

namespace {

vorn_core the_core;
std::string socket_path;

int quiet(const char *, va_list) { return 0; }

bool setup() {
  static bool done = false, ready = false;
  if (done) return ready;
  done = true;
  vorn_hooks_install_defaults();
  vorn_set_log_hook(quiet);
  /* The app table is never written: a login's save fails quietly and the login goes on. */
  vorn_set_fs_open_hook([](const char *) { return -1; });
  char dir[] = "/tmp/vorn-app-fuzz-XXXXXX";
  if (!mkdtemp(dir)) return false;
  socket_path = std::string(dir) + "/app.sock";
  static std::string folder = dir;
  atexit([] {
    unlink(socket_path.c_str());
    rmdir(folder.c_str());
  });
  service_registry_init(&the_core);
  core_app_server_init(&the_core);
  if (app_transport_add(("unix:" + socket_path).c_str()) != 0 || app_transports_setup(&the_core) != 0) return false;
  app_transports_attach(&the_core);
  ready = true;
  return true;
}

void pass(int timeout_ms) {
  static core_pollset set;
  set.count = 0;
  app_loop_watch(&the_core, &set);
  poll(set.fds, (nfds_t)set.count, timeout_ms);
  app_loop_serve(&the_core, &set);
}

int connect_app() {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path, sizeof a.sun_path, "%s", socket_path.c_str());
  if (fd >= 0 && connect(fd, (sockaddr *)&a, sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

/* Reads what the core answers; false once the core has closed the connection. */
bool drain(int fd) {
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) continue;
    return n < 0;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (!setup() || size < 1 || size > 200000) return 0;
  bool hello = data[0] & 1;
  data++;
  size--;
  int fd = connect_app();
  if (fd < 0) return 0;
  pass(0); /* accepted */
  if (hello) {
    static const uint8_t h[3] = {'V', '.', 0x2A};
    if (write(fd, h, 3) != 3) abort();
  }
  size_t done = 0;
  bool open = true;
  for (int round = 0; round < 1000 && open && done < size; round++) {
    ssize_t n = write(fd, data + done, size - done);
    if (n > 0) done += (size_t)n;
    pass(0);
    open = drain(fd);
  }
  shutdown(fd, SHUT_WR);
  for (int round = 0; round < 100 && open; round++) {
    pass(1);
    open = drain(fd);
  }
  close(fd);
  pass(0);
  app_db_clear(&the_core);
  return 0;
}
