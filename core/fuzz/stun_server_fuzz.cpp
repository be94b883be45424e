/* Fuzz target for the STUN responder: any datagram sent from the loopback to its socket, answered or
 * ignored by stun_server_read; the answer, when there is one, is read back and dropped. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/hooks.h"
#include "core/stun_server.h"

namespace {

vorn_core the_core;
int sender = -1;
sockaddr_in server{};

int quiet(const char *, va_list) { return 0; }

bool setup() {
  static bool done = false, ready = false;
  if (done) return ready;
  done = true;
  vorn_hooks_install_defaults();
  vorn_set_log_hook(quiet);
  if (stun_server_start(&the_core, 0) != 0) return false;
  sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sender < 0) return false;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(sender, (sockaddr *)&local, sizeof local) != 0) return false;
  server.sin_family = AF_INET;
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  server.sin_port = htons(stun_server_port(&the_core));
  ready = true;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (!setup() || size > 2000) return 0;
  if (sendto(sender, data, size, 0, (sockaddr *)&server, sizeof server) < 0) return 0;
  stun_server_read(&the_core);
  uint8_t answer[2048];
  while (recv(sender, answer, sizeof answer, MSG_DONTWAIT) > 0) {
  }
  return 0;
}
