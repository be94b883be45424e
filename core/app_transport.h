/* App transports: the "-t" specs (tcp, unix, stdio, inproc), the app slots and the legacy App TCP server.
 * The specs are parsed and kept now; listening, accepting and the slots come with the app protocol. */
#pragma once

#include <stdint.h>

#include "core/core.h"

#define APP_TRANSPORT_MAX 4
#define APP_TRANSPORT_ARG_SIZE 256

typedef enum app_transport_kind {
  APP_TRANSPORT_TCP,
  APP_TRANSPORT_UNIX,
  APP_TRANSPORT_STDIO,
  APP_TRANSPORT_INPROC,
} app_transport_kind;

typedef struct app_transport_spec {
  app_transport_kind kind;
  char arg[APP_TRANSPORT_ARG_SIZE]; /* the port, the path or the inproc count */
} app_transport_spec;

/* Adds one transport from its spec text; prints the refusal and returns -1 for an unknown spec
 * or a fifth transport. */
int app_transport_add(const char *spec);
int app_transport_count(void);
const app_transport_spec *app_transport_get(int index);

/* Keeps a copy of standard output for app frames and sends everything printed to standard error.
 * Done at most once; 0, or -1 when the descriptors cannot be duplicated. */
int app_transport_stdio_redirect(void);
/* The saved copy of standard output that carries app frames, or -1 before the take-over. */
int app_transport_stdio_out(void);

int app_transports_setup(vorn_core *core);
void app_transports_attach(vorn_core *core);
void app_tcp_server_start(vorn_core *core, uint16_t port);
void app_loop_watch(vorn_core *core, core_pollset *set);
void app_loop_serve(vorn_core *core, const core_pollset *set);
