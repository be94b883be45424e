/* App transports: the "-t" specs kept in option order, and the early take-over of standard output.
 * Listening, accepting and the app slots are not built yet: those entry points are empty. */
#include "core/app_transport.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

static app_transport_spec transports[APP_TRANSPORT_MAX];
static int transport_count;
static int stdio_redirected;
static int stdio_out_fd = -1;

static int copy_arg(char *out, const char *arg) {
  size_t n = strlen(arg);
  if (n >= APP_TRANSPORT_ARG_SIZE) n = APP_TRANSPORT_ARG_SIZE - 1;
  memcpy(out, arg, n);
  out[n] = 0;
  return 0;
}

int app_transport_add(const char *spec) {
  if (transport_count >= APP_TRANSPORT_MAX) {
    printf("Error: Maximum %d transports supported\n", APP_TRANSPORT_MAX);
    return -1;
  }
  app_transport_spec t;
  memset(&t, 0, sizeof t);
  if (strncmp(spec, "tcp:", 4) == 0) {
    t.kind = APP_TRANSPORT_TCP;
    copy_arg(t.arg, spec + 4);
  } else if (strncmp(spec, "unix:", 5) == 0) {
    t.kind = APP_TRANSPORT_UNIX;
    copy_arg(t.arg, spec + 5);
  } else if (strcmp(spec, "stdio") == 0) {
    t.kind = APP_TRANSPORT_STDIO;
    if (app_transport_stdio_redirect() != 0) return -1;
  } else if (strcmp(spec, "inproc") == 0 || strncmp(spec, "inproc:", 7) == 0) {
    t.kind = APP_TRANSPORT_INPROC;
    copy_arg(t.arg, spec[6] == ':' ? spec + 7 : "");
  } else {
    printf("Error: Unknown transport spec '%s'\n", spec);
    printf("  Supported: tcp:<port>, unix:<path>, stdio, inproc\n");
    return -1;
  }
  transports[transport_count++] = t;
  return 0;
}

int app_transport_count(void) { return transport_count; }

const app_transport_spec *app_transport_get(int index) {
  if (index < 0 || index >= transport_count) return nullptr;
  return &transports[index];
}

int app_transport_stdio_redirect(void) {
  if (stdio_redirected) return 0;
  int copy = dup(STDOUT_FILENO);
  if (copy < 0) {
    perror("stdio transport: dup(stdout)");
    return -1;
  }
  if (dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    perror("stdio transport: dup2(stderr -> stdout)");
    close(copy);
    return -1;
  }
  stdio_out_fd = copy;
  stdio_redirected = 1;
  return 0;
}

int app_transport_stdio_out(void) { return stdio_out_fd; }

/* Not built yet: no transport listens, so "-t" specs are accepted but serve nothing. */
int app_transports_setup(vorn_core *core) {
  (void)core;
  return 0;
}

void app_transports_attach(vorn_core *core) { (void)core; }

void app_tcp_server_start(vorn_core *core, uint16_t port) {
  (void)core;
  (void)port;
}

void app_loop_watch(vorn_core *core, core_pollset *set) {
  (void)core;
  (void)set;
}

void app_loop_serve(vorn_core *core, const core_pollset *set) {
  (void)core;
  (void)set;
}
