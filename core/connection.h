/* The pool of 100 peer connection contexts: allocation, lookups and the input rings.
 * Only the entry points that the core's start-up and loop call exist so far. */
#pragma once

#include <stdint.h>

#include "core/core.h"

void context_pool(vorn_core *core);
struct vorn_context *connection_alloc(vorn_core *core, const uint8_t *luid, const uint8_t *ruid);
/* Gives an accepted socket to a taken context: socket holder, write_to_tcp, transport event accepted. */
void connection_accept_tcp(vorn_core *core, struct vorn_context *context, int fd);
/* The loop pass over the pool: add live TCP contexts to the set, then serve them in pool order. */
void connection_loop_watch(vorn_core *core, core_pollset *set);
void connection_loop_serve(vorn_core *core, const core_pollset *set);
