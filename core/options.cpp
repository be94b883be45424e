/* The core's start-up options: their defaults, the usage text and the command-line parser.
 * The options are process-wide, read once at start-up and only read afterwards. */
#include <arpa/inet.h>
#include <getopt.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/app_transport.h"
#include "core/core.h"

#ifndef VORN_DEFAULT_STUN_HOST
// Turns the command line into one static options record that other code reads through a const
// pointer. core_options_load fills in the defaults through core_get_options and then lets
// core_parse_options overwrite single fields, so a reader that comes before loading sees plain
// defaults. Parsing also acts outside the record: -p sets the core's port and -t registers a
// transport at once. Input that is refused goes to core_fatal.
#define VORN_DEFAULT_STUN_HOST "127.0.0.1"
#endif

// Written separately from CORE_PROTOCOL_VERSION in core/ops.h, so a new version has to be entered
// in both.
#define CORE_BANNER "Vorn Core 332c"

static core_options options;
// Set once the defaults are in place, so later calls of core_get_options do not wipe out what the
// command line has set.
static int options_ready;

// Clears the record first, so a field not named below starts as 0, off or an empty text.
void core_options_defaults(core_options *o) {
  memset(o, 0, sizeof *o);
  o->nearby_listen = 1;
  o->nearby_broadcast = 1;
  o->peer_server = 1;
  o->relay_sockets = 1;
  o->app_server = 1;
  o->app_legacy = 1;
  o->app_legacy_port = VORN_APP_LEGACY_PORT;
  o->stun_port = VORN_STUN_DEFAULT_PORT;
}

const core_options *core_get_options(void) {
  if (!options_ready) {
    core_options_defaults(&options);
    options_ready = 1;
  }
  return &options;
}

static void print_usage(const char *argv0) {
  printf("%s\n\n", CORE_BANNER);
  printf("  Usage: %s [options]\n\n", argv0);
  printf("  -b don't broadcast own uid over local discovery\n");
  printf("  -l don't listen to local discovery broadcasts\n\n");
  printf("  -s start accepting incoming connections (\"server\" mode)\n");
  printf("  -p <port> listen for incoming connections at this TCP port\n");
  printf("  -r connect to a relay server, for accepting incoming connections via the relay.\n");
  printf("  -g bind api to 0.0.0.0\n\n");
  printf("  -a <port> start \"App TCP\" interface server at port (legacy)\n");
  printf("  -t <transport> app transport: tcp:<port>, unix:<path>, or stdio\n");
  printf("       (can be specified multiple times for multiple transports)\n");
  printf("       Examples: -t tcp:9094 -t unix:/tmp/vorn.sock\n\n");
  printf("  -d <port> initialize DHT on specified UDP port (0 = random)\n");
  printf("  -B <host:port> bootstrap DHT from specified node\n");
  printf("  -S <port> start STUN server on specified UDP port (0 = random, 3478 = standard)\n");
  printf("  -T <host:port> use this STUN server for ICE (%s:%d)\n\n", VORN_DEFAULT_STUN_HOST,
         VORN_STUN_DEFAULT_PORT);
  printf("Direct client connection:\n");
  printf("  -c <ip_addr> open a direct client connection to this IP addr\n");
  printf("  -C <port> use specified TCP destination port when connecting as direct client\n");
  printf("  -R <alias> The remote party's alias name (in local contact DB)\n");
}

// Reads decimal digits up to the first other character and keeps the low 16 bits: "80x" gives 80,
// "abc" gives 0 and "70000" gives 4464.
static uint16_t option_number(const char *text) { return (uint16_t)strtol(text, nullptr, 10); }

/* "host:port": the host is cut to its field; false when there is no colon. */
static bool parse_host_port(const char *text, char *host, size_t host_size, uint16_t *port) {
  // Splitting at the last colon keeps a host that has colons itself in one piece: "::1:3478" gives
  // the host "::1" and port 3478.
  const char *colon = strrchr(text, ':');
  if (!colon) return false;
  core_copy_text(host, host_size, text, (size_t)(colon - text));
  *port = option_number(colon + 1);
  return true;
}

// Changes only the fields of options that are given, so the record must already hold its defaults.
// When an option with a single value is repeated, the last one wins.
void core_parse_options(vorn_core *core, core_options *o, int argc, char **argv) {
  int c;
  // getopt keeps its position in this global; setting it back makes each call start at the first
  // argument.
  optind = 1;
  while ((c = getopt(argc, argv, "hbilgc:C:R:sp:ra:t:d:B:S:T:")) != -1) {
    switch (c) {
      case 'b':
        o->nearby_broadcast = 0;
        printf("Nearby broadcast disabled\n");
        break;
      case 'l':
        o->nearby_listen = 0;
        printf("Nearby listen disabled\n");
        break;
      case 'i':
        o->skip_connection_acl = 1;
        break;
      case 'g':
        o->api_any_address = 1;
        printf("API bound to 0.0.0.0!\n");
        break;
      case 's':
        o->peer_server = 1;
        break;
      case 'r':
        o->relay_sockets = 1;
        break;
      case 'p':
        o->core_port = option_number(optarg);
        // The port is kept in the core as well as in the options, so both must be set together.
        core->port = o->core_port;
        break;
      case 'a':
        o->app_legacy_port = option_number(optarg);
        o->app_server = 1;
        o->app_legacy = 1;
        break;
      case 't':
        // Each -t adds a transport right away, which is how several can be given.
        if (app_transport_add(optarg) != 0) core_fatal(1);
        o->transports_given = 1;
        o->app_server = 1;
        // The order of -a and -t matters: "-a 9000 -t stdio" ends with the legacy interface off,
        // "-t stdio -a 9000" with it on.
        o->app_legacy = 0;
        break;
      case 'd':
        // A separate flag is needed because port 0 is a valid choice, meaning a random port.
        o->dht = 1;
        o->dht_port = option_number(optarg);
        break;
      case 'B':
        if (!parse_host_port(optarg, o->dht_bootstrap_host, sizeof o->dht_bootstrap_host,
                             &o->dht_bootstrap_port)) {
          printf("Invalid bootstrap format, expected host:port\n");
          core_fatal(1);
        }
        break;
      case 'S':
        o->stun_server = 1;
        o->stun_server_port = option_number(optarg);
        break;
      case 'T':
        if (!parse_host_port(optarg, o->stun_host, sizeof o->stun_host, &o->stun_port)) {
          printf("Invalid -T format, expected host:port\n");
          core_fatal(1);
        }
        break;
      case 'c': {
        struct in_addr addr;
        // The parsed address is used only as a check; the text itself is stored. Host names and
        // IPv6 addresses are refused, since AF_INET takes dotted IPv4 only.
        if (inet_pton(AF_INET, optarg, &addr) != 1) {
          printf("Invalid IP address format\n");
          core_fatal(1);
        }
        core_copy_text(o->direct_ip, sizeof o->direct_ip, optarg, strlen(optarg));
        break;
      }
      case 'C':
        o->direct_port = option_number(optarg);
        break;
      case 'R':
        core_copy_text(o->direct_alias, sizeof o->direct_alias, optarg, strlen(optarg));
        break;
      case 'h':
      // getopt returns '?' for an unknown letter or a missing argument, which lands here and gets
      // the same usage text as -h.
      default:
        print_usage(argv[0]);
        core_fatal(1);
    }
  }
}

void core_options_load(vorn_core *core, int argc, char **argv) {
  // Called for its effect, not its result: it fills in the defaults before the parser writes over
  // them.
  core_get_options();
  if (argc <= 1)
    printf("Using default parameters. Start with -h for options.\n");
  else
    core_parse_options(core, &options, argc, argv);
}
