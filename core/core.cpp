/* The core's entry: the one state record, the start-up order and the process-wide set-up around it.
 * All state lives in one static vorn_core record and a few process-wide values, touched by the core thread only. */
#include "core/core.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "core/app_transport.h"
#include "core/apps.h"
#include "core/c2c.h"
#include "core/connection.h"
#include "core/connection_manager.h"
#include "core/dht_glue.h"
#include "core/handshake.h"
#include "core/hooks.h"
#include "core/host_config.h"
#include "core/ice.h"
#include "core/identity.h"
#include "core/nearby.h"
#include "core/net.h"
#include "core/ops.h"
#include "core/relay.h"
#include "core/services.h"
#include "core/stun_server.h"
#include "core/timers.h"
#include "core/utp_connection.h"

#ifndef VORN_DEFAULT_STUN_HOST
// A build may define its own default; this one applies only where none was defined, and is used
// only when the options name no STUN host.
#define VORN_DEFAULT_STUN_HOST "127.0.0.1"
#endif

// Static storage starts zeroed, so every list is empty and each optional part (DHT, ICE, uTP, STUN
// server) reads as absent until its start-up step fills it in.
static vorn_core the_core;

vorn_core *vorn_core_get(void) { return &the_core; }

const char *vorn_core_version_string(void) { return "rogue-build"; }

void core_fatal(int status) { exit(status); }

// perror prints the text of the current errno, so call this before anything else can change it.
void error(const char *msg) {
  perror(msg);
  core_fatal(0);
}

// Suppressed occurrences are counted too: calls 1 to 5 pass, 6 to 99 do not, then 100, 200 and so
// on. Each kind of message needs a counter of its own that outlives the call.
int core_log_allowed(unsigned *counter) {
  (*counter)++;
  return *counter <= 5 || *counter % 100 == 0;
}

void core_copy_text(char *out, size_t size, const char *text, size_t len) {
  // One byte is kept for the terminator: with size 48, a text of 60 bytes is cut to 47. size must
  // be at least 1, since size - 1 would wrap at 0.
  if (len >= size) len = size - 1;
  memcpy(out, text, len);
  out[len] = 0;
}

// Reads the start-up options, so they must be loaded first.
void vorn_core_init(vorn_core *core) {
  config_load(core);
  core->broadcast = core_get_options()->nearby_broadcast;
  uint8_t host_id[VORN_ID_LEN];
  core_get_host_id(core, host_id);
  // Zero means that no port has been set by this point, and becomes 37009.
  if (core->port == 0) core->port = VORN_CORE_DEFAULT_PORT;
  // Emptied before the parts below are set up; clearing it later would lose any timer they had
  // added.
  core->timers = nullptr;
  context_pool(core);
  c2c_servers_init(core);
  core_app_server_init(core);
  service_registry_init(core);
  relay_init(core);
  nearby_init(core);
}

void core_load_state(vorn_core *core) {
  identity_db_init(core);
  app_db_load(core);
  relay_add_configured(core);
  // The defaults are a fallback only: one relay in the list after the configured ones are added
  // keeps them out.
  if (!core->relays) relay_add_defaults(core, VORN_DEFAULT_RELAY);
}

void core_set_port(vorn_core *core, uint16_t port) { core->port = port; }
uint16_t core_get_port(vorn_core *core) { return core->port; }

static void seed_random(void) {
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  bool ok = fd >= 0;
  for (int i = 0; ok && i < 32; i++) {
    unsigned int seed;
    // A short read counts as a failure, which ends the loop and, once the descriptor is closed,
    // the process.
    ok = read(fd, &seed, sizeof seed) == (ssize_t)sizeof seed;
    if (ok) srandom(seed);
  }
  if (fd >= 0) close(fd);
  if (!ok) {
    printf("Failed to read from /dev/urandom, this is dangerous, bailing out.\n");
    core_fatal(1);
  }
}

// Scans the raw arguments because stdio must be redirected before option parsing or any later step
// prints. A final "-t" without a value does not match.
static bool args_use_stdio(int argc, char **argv) {
  for (int i = 1; i + 1 < argc; i++)
    if (strcmp(argv[i], "-t") == 0 && strcmp(argv[i + 1], "stdio") == 0) return true;
  return false;
}

// No failure here is fatal: without a socket the core runs on without the DHT, and a failed
// bootstrap leaves the started DHT in place.
static void start_dht(vorn_core *core, const core_options *options) {
  uint16_t port = options->dht_port;
  if (dht_start(core, port) != 0) {
    printf("Failed to initialize DHT on port %hu\n", port);
    return;
  }
  printf("DHT initialized on port %hu%s\n", port, port == 0 ? " (random)" : "");
  if (options->dht_bootstrap_host[0] && options->dht_bootstrap_port != 0) {
    if (dht_bootstrap_host(core, options->dht_bootstrap_host, options->dht_bootstrap_port) != 0) {
      printf("Failed to bootstrap DHT from %s:%hu\n", options->dht_bootstrap_host, options->dht_bootstrap_port);
      return;
    }
    printf("DHT bootstrap initiated from %s:%hu\n", options->dht_bootstrap_host, options->dht_bootstrap_port);
    /* Loopback senders stay dropped (anyone on the host could pose as nodes), so say why the DHT
     * will not turn ready. */
    if (dht_bootstrap_is_loopback(options->dht_bootstrap_host, options->dht_bootstrap_port))
      core_log_line("DHT bootstrap %s:%hu is a loopback address, whose answers the DHT drops: it stays bootstrapping "
                    "until VORN_DEFAULT_DHT_BOOTSTRAP (or -B) names a reachable node",
                    options->dht_bootstrap_host, options->dht_bootstrap_port);
  }
}

int vorn_core_main(int argc, char **argv) {
  setvbuf(stdout, nullptr, _IONBF, 0);
  setvbuf(stderr, nullptr, _IONBF, 0);
  // Writing to a closed socket or pipe then fails with EPIPE instead of killing the process.
  signal(SIGPIPE, SIG_IGN);

  if (args_use_stdio(argc, argv) && app_transport_stdio_redirect() != 0) {
    fprintf(stderr, "Failed to setup stdio transport\n");
    core_fatal(1);
  }

  vorn_hooks_install_defaults();
  seed_random();

  vorn_core *core = &the_core;
  core_options_load(core, argc, argv);
  const core_options *options = core_get_options();

  vorn_core_init(core);
  core->broadcast = options->nearby_broadcast;
  core->skip_connection_acl = options->skip_connection_acl;
  core->api_any_address = options->api_any_address;

  core_load_state(core);
  identity_add_own_host(core);

  if (options->peer_server) setup_vorn_server(core);
  if (options->nearby_listen) nearby_socket_open();

  if (options->app_server) {
    // The configured transports are used unless legacy mode is asked for; with none configured,
    // the TCP server starts instead. A transport set-up failure ends the process, unlike a DHT,
    // uTP or ICE failure.
    if (app_transport_count() > 0 && !options->app_legacy) {
      if (app_transports_setup(core) != 0) {
        printf("Failed to setup app transports\n");
        core_fatal(1);
      }
      app_transports_attach(core);
    } else {
      app_tcp_server_start(core, options->app_legacy_port);
    }
  }

  if (options->dht) start_dht(core, options);

  // Comes after the DHT start, because uTP shares the DHT's socket when there is one.
  if (utp_transport_init(core) != 0) {
    printf("Failed to initialize uTP\n");
  } else {
    printf("uTP initialized%s\n", core->dht ? " (sharing DHT socket)" : " (ICE-only mode)");
    utp_transport_set_accept(core, utp_accept_callback, nullptr);
  }

  const char *stun_host = options->stun_host[0] ? options->stun_host : VORN_DEFAULT_STUN_HOST;
  // Host and port are chosen as a pair: a port given without a host is ignored and 3478 is used.
  uint16_t stun_port = options->stun_host[0] ? options->stun_port : VORN_STUN_DEFAULT_PORT;
  if (vorn_ice_init(core, stun_host, stun_port) != 0) {
    printf("Failed to initialize ICE\n");
  } else {
    printf("ICE initialized with STUN server %s:%hu\n", stun_host, stun_port);
    // Tried only once ICE itself is running.
    if (ice_upgrade_init(core) != 0) printf("Failed to initialize ICE connections\n");
  }

  if (options->stun_server) {
    if (stun_server_start(core, options->stun_server_port) != 0)
      printf("Failed to initialize STUN server on port %hu\n", options->stun_server_port);
    else
      printf("STUN server listening on port %hu\n", stun_server_port(core));
  }

  /* Contacts are dialled as the core starts, as they are once a relay takes its registration, not
   * first at the once-a-minute run: a peer may be waiting for a link this core dialled before it
   * stopped. */
  connection_maintenance(core);

  /* The core has no stop: the process ends it (a signal, or the application exiting). */
  for (;;) core_loop_pass(core);
}
