/* Tearing down an in-process core record that tests gave a connection pool: live connections
 * closed, rings, pool, timers and the two core-to-core servers freed, so ASan sees no leak. */
#pragma once

#include "core/connection.h"
#include "core/core.h"
#include "core/hooks.h"
#include "core/rpc.h"
#include "core/timers.h"

inline void pool_core_free(vorn_core *core) {
  for (int i = 0; i < VORN_POOL_SIZE; i++) {
    vorn_context *c = &core->pool[i];
    if (c->state != CTX_IDLE) connection_close(core, c);
    core_free_large(c->ring_storage);
  }
  core_free(core->pool);
  link_resume_free(core);
  while (core->timers) {
    core_timer *next = core->timers->next;
    core_free(core->timers);
    core->timers = next;
  }
  rpc_server_destroy(core->c2c_rpc_server);
  rpc_server_destroy(core->c2c_insecure_server);
}
