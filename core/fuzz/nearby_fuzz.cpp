/* Fuzz target for local-discovery announcements: any datagram heard from a neighbour, heard twice
 * (stored, then refreshed) on a table that is emptied after each input. */
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "core/hooks.h"
#include "core/nearby.h"

namespace {

vorn_core the_core;
const uint8_t kSource[4] = {192, 168, 7, 9};

int quiet(const char *, va_list) { return 0; }

void setup() {
  static bool done = false;
  if (done) return;
  done = true;
  vorn_hooks_install_defaults();
  vorn_set_log_hook(quiet);
  memset(the_core.host_id, 3, sizeof the_core.host_id);
  nearby_init(&the_core);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  setup();
  if (size > 65536) return 0;
  nearby_receive(&the_core, kSource, data, (int)size);
  the_core.tick += 1;
  nearby_receive(&the_core, kSource, data, (int)size);
  nearby_table_clear(&the_core);
  return 0;
}
