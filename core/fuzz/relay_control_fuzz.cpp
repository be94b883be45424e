/* Fuzz target for a relay server's control bytes (session id, keep-alives, waiting peers) in reads
 * of any size and any state; a waiting peer's session dials 127.0.0.1:1, where nothing listens. */
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "core/connection.h"
#include "core/hooks.h"
#include "core/relay.h"

namespace {

vorn_core the_core;
relay_entry *entry;

int quiet(const char *, va_list) { return 0; }
long discard(int, const uint8_t *, size_t length) { return (long)length; }

void setup() {
  static bool done = false;
  if (done) return;
  done = true;
  vorn_hooks_install_defaults();
  vorn_set_log_hook(quiet);
  memset(the_core.host_id, 3, sizeof the_core.host_id);
  context_pool(&the_core);
  uint8_t uid[VORN_ID_LEN];
  memset(uid, 7, sizeof uid);
  entry = relay_entry_add(&the_core, "127.0.0.1:1", uid);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  setup();
  if (!entry || size < 1 || size > 1024) return 0;
  static const relay_state states[] = {RELAY_OPEN, RELAY_READ_SESSION_ID, RELAY_CONNECTED};
  entry->state = states[data[0] % 3];
  entry->write = discard;
  entry->input_length = 0;
  data++;
  size--;
  /* Reads as the socket gives them: a length byte, then that many bytes. */
  while (size > 0) {
    size_t n = data[0] % 32;
    data++;
    size--;
    if (n > size) n = size;
    relay_input(&the_core, entry, data, n);
    relay_client_process(&the_core, entry);
    data += n;
    size -= n;
  }
  for (int i = 0; i < VORN_POOL_SIZE; i++)
    if (the_core.pool[i].state != CTX_IDLE) connection_close(&the_core, &the_core.pool[i]);
  return 0;
}
