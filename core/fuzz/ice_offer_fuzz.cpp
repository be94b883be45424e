/* Fuzz target for the description an "iceOffer" carries: the request's arguments as a peer sends
 * them, their first text taken as the offer handler takes it and given to a fresh agent as the
 * remote description. Nothing gathers, so no socket is opened. */
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "core/cbor.h"
#include "core/hooks.h"
#include "core/ice.h"
#include "core/op_args.h"

namespace {

vorn_core the_core;

int quiet(const char *, va_list) { return 0; }

void setup() {
  static bool done = false;
  if (done) return;
  done = true;
  vorn_hooks_install_defaults();
  vorn_set_log_hook(quiet);
  vorn_ice_init(&the_core, nullptr, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  setup();
  if (size > 65536) return 0;
  cbor_reader reader;
  cbor_value v;
  static char sdp[VORN_ICE_SDP_SIZE];
  if (cbor_reader_array_at(&reader, data, size, 0, &v) != 0 ||
      op_arg_text(&v, sdp, VORN_ICE_SDP_SIZE - 1, nullptr) != OP_ARG_OK)
    return 0;
  uint8_t luid[VORN_ID_LEN] = {1}, ruid[VORN_ID_LEN] = {2};
  vorn_ice_agent *agent = vorn_ice_create_agent(&the_core, luid, ruid, 0);
  if (!agent) return 0;
  if (vorn_ice_set_remote_sdp(agent, sdp) == 0) {
    char local[VORN_ICE_SDP_SIZE];
    vorn_ice_get_local_sdp(agent, local, sizeof local);
  }
  vorn_ice_destroy_agent(agent);
  return 0;
}
