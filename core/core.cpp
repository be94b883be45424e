/* The core's entry: options, start-up order, the peer listener, the local-discovery socket and the poll loop.
 * All state lives in one static vorn_core record and a few process-wide values, touched by the core thread only. */
#include "core/core.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/app_transport.h"
#include "core/apps.h"
#include "core/c2c.h"
#include "core/connection.h"
#include "core/dht_glue.h"
#include "core/dispatch.h"
#include "core/handshake.h"
#include "core/hooks.h"
#include "core/host_config.h"
#include "core/ice.h"
#include "core/identity.h"
#include "core/nearby.h"
#include "core/ops.h"
#include "core/relay.h"
#include "core/services.h"
#include "core/timers.h"
#include "core/utp_sockets.h"

#ifndef VORN_DEFAULT_RELAY
#define VORN_DEFAULT_RELAY "127.0.0.1:40000"
#endif
#ifndef VORN_DEFAULT_STUN_HOST
#define VORN_DEFAULT_STUN_HOST "127.0.0.1"
#endif

#define CORE_BANNER "Vorn Core 332c"
#define ICE_POLL_MAX 32

static vorn_core the_core;
static core_options options;
static int options_ready;

static int peer_listen_fd = -1;
static int nearby_fd = -1;
static time_t last_tick_second;
static int ticked_once;

static unsigned presweep_count;
static unsigned accept_failures;
/* While accept() lacks descriptors the listener stays readable; it rests until the next tick
 * instead of turning the loop into a busy spin. */
static int listener_resting;
static uint32_t listener_rest_tick;

static core_clock_fn loop_clock = time;
static core_poll_fn loop_poll = poll;

vorn_core *vorn_core_get(void) { return &the_core; }

const char *vorn_core_version_string(void) { return "rogue-build"; }

void error(const char *msg) {
  perror(msg);
  exit(0);
}

int core_log_allowed(unsigned *counter) {
  (*counter)++;
  return *counter <= 5 || *counter % 100 == 0;
}

void core_loop_set_clock(core_clock_fn fn) { loop_clock = fn ? fn : time; }
void core_loop_set_poll(core_poll_fn fn) { loop_poll = fn ? fn : poll; }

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

/* ---- options ---- */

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

static uint16_t option_number(const char *text) { return (uint16_t)strtol(text, nullptr, 10); }

static void copy_text(char *out, size_t size, const char *text, size_t len) {
  if (len >= size) len = size - 1;
  memcpy(out, text, len);
  out[len] = 0;
}

/* "host:port": the host is cut to its field; false when there is no colon. */
static bool parse_host_port(const char *text, char *host, size_t host_size, uint16_t *port) {
  const char *colon = strrchr(text, ':');
  if (!colon) return false;
  copy_text(host, host_size, text, (size_t)(colon - text));
  *port = option_number(colon + 1);
  return true;
}

void core_parse_options(vorn_core *core, core_options *o, int argc, char **argv) {
  int c;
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
        core->port = o->core_port;
        break;
      case 'a':
        o->app_legacy_port = option_number(optarg);
        o->app_server = 1;
        o->app_legacy = 1;
        break;
      case 't':
        if (app_transport_add(optarg) != 0) exit(1);
        o->transports_given = 1;
        o->app_server = 1;
        o->app_legacy = 0;
        break;
      case 'd':
        o->dht = 1;
        o->dht_port = option_number(optarg);
        break;
      case 'B':
        if (!parse_host_port(optarg, o->dht_bootstrap_host, sizeof o->dht_bootstrap_host,
                             &o->dht_bootstrap_port)) {
          printf("Invalid bootstrap format, expected host:port\n");
          exit(1);
        }
        break;
      case 'S':
        o->stun_server = 1;
        o->stun_server_port = option_number(optarg);
        break;
      case 'T':
        if (!parse_host_port(optarg, o->stun_host, sizeof o->stun_host, &o->stun_port)) {
          printf("Invalid -T format, expected host:port\n");
          exit(1);
        }
        break;
      case 'c': {
        struct in_addr addr;
        if (inet_pton(AF_INET, optarg, &addr) != 1) {
          printf("Invalid IP address format\n");
          exit(1);
        }
        copy_text(o->direct_ip, sizeof o->direct_ip, optarg, strlen(optarg));
        break;
      }
      case 'C':
        o->direct_port = option_number(optarg);
        break;
      case 'R':
        copy_text(o->direct_alias, sizeof o->direct_alias, optarg, strlen(optarg));
        break;
      case 'h':
      default:
        print_usage(argv[0]);
        exit(1);
    }
  }
}

/* ---- start-up ---- */

void vorn_core_init(vorn_core *core) {
  config_load(core);
  core->broadcast = core_get_options()->nearby_broadcast;
  uint8_t host_id[VORN_ID_LEN];
  core_get_host_id(core, host_id);
  if (core->port == 0) core->port = VORN_CORE_DEFAULT_PORT;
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
  if (!core->relays) relay_add_defaults(core, VORN_DEFAULT_RELAY);
}

void core_set_port(vorn_core *core, uint16_t port) { core->port = port; }
uint16_t core_get_port(vorn_core *core) { return core->port; }

static void seed_random(void) {
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  bool ok = fd >= 0;
  for (int i = 0; ok && i < 32; i++) {
    unsigned int seed;
    ok = read(fd, &seed, sizeof seed) == (ssize_t)sizeof seed;
    if (ok) srandom(seed);
  }
  if (fd >= 0) close(fd);
  if (!ok) {
    printf("Failed to read from /dev/urandom, this is dangerous, bailing out.\n");
    exit(1);
  }
}

static bool args_use_stdio(int argc, char **argv) {
  for (int i = 1; i + 1 < argc; i++)
    if (strcmp(argv[i], "-t") == 0 && strcmp(argv[i + 1], "stdio") == 0) return true;
  return false;
}

static void start_dht(vorn_core *core) {
  uint16_t port = options.dht_port;
  if (dht_start(core, port) != 0) {
    printf("Failed to initialize DHT on port %hu\n", port);
    return;
  }
  printf("DHT initialized on port %hu%s\n", port, port == 0 ? " (random)" : "");
  if (options.dht_bootstrap_host[0] && options.dht_bootstrap_port != 0) {
    if (dht_bootstrap_host(core, options.dht_bootstrap_host, options.dht_bootstrap_port) == 0)
      printf("DHT bootstrap initiated from %s:%hu\n", options.dht_bootstrap_host, options.dht_bootstrap_port);
    else
      printf("Failed to bootstrap DHT from %s:%hu\n", options.dht_bootstrap_host, options.dht_bootstrap_port);
  }
}

int vorn_core_main(int argc, char **argv) {
  setvbuf(stdout, nullptr, _IONBF, 0);
  setvbuf(stderr, nullptr, _IONBF, 0);
  signal(SIGPIPE, SIG_IGN);

  if (args_use_stdio(argc, argv) && app_transport_stdio_redirect() != 0) {
    fprintf(stderr, "Failed to setup stdio transport\n");
    exit(1);
  }

  vorn_hooks_install_defaults();
  seed_random();

  vorn_core *core = &the_core;
  core_get_options();
  if (argc <= 1)
    printf("Using default parameters. Start with -h for options.\n");
  else
    core_parse_options(core, &options, argc, argv);

  vorn_core_init(core);
  core->broadcast = options.nearby_broadcast;
  core->skip_connection_acl = options.skip_connection_acl;
  core->api_any_address = options.api_any_address;

  core_load_state(core);
  identity_add_own_host(core);

  if (options.peer_server) setup_vorn_server(core);
  if (options.nearby_listen) nearby_socket_open();

  if (options.app_server) {
    if (app_transport_count() > 0 && !options.app_legacy) {
      if (app_transports_setup(core) != 0) {
        printf("Failed to setup app transports\n");
        exit(1);
      }
      app_transports_attach(core);
    } else {
      app_tcp_server_start(core, options.app_legacy_port);
    }
  }

  if (options.dht) start_dht(core);

  if (utp_transport_init(core) != 0)
    printf("Failed to initialize uTP\n");
  else
    printf("uTP initialized%s\n", core->dht ? " (sharing DHT socket)" : " (ICE-only mode)");

  const char *stun_host = options.stun_host[0] ? options.stun_host : VORN_DEFAULT_STUN_HOST;
  uint16_t stun_port = options.stun_host[0] ? options.stun_port : VORN_STUN_DEFAULT_PORT;
  if (vorn_ice_init(core, stun_host, stun_port) != 0) {
    printf("Failed to initialize ICE\n");
  } else {
    printf("ICE initialized with STUN server %s:%hu\n", stun_host, stun_port);
    if (ice_upgrade_init(core) != 0) printf("Failed to initialize ICE connections\n");
  }

  if (options.stun_server) {
    if (stun_server_start(core, options.stun_server_port) != 0)
      printf("Failed to initialize STUN server on port %hu\n", options.stun_server_port);
    else
      printf("STUN server listening on port %hu\n", stun_server_port(core));
  }

  /* The core has no stop: the process ends it (a signal, or the application exiting). */
  for (;;) core_loop_pass(core);
}

/* ---- sockets ---- */

void socket_set_nonblocking(int fd) {
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    perror("When setting socket to non-blocking mode");
    exit(1);
  }
}

int socket_bind_ipv4(int type, uint32_t address, uint16_t port, const char *socket_error, const char *bind_error) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    perror(socket_error);
    return SOCKET_BIND_NO_SOCKET;
  }
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  socket_set_nonblocking(fd);
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(address);
  addr.sin_port = htons(port);
  if (bind(fd, (struct sockaddr *)&addr, sizeof addr) < 0) {
    perror(bind_error);
    close(fd);
    return SOCKET_BIND_NO_BIND;
  }
  return fd;
}

void setup_vorn_server(vorn_core *core) {
  int fd = socket_bind_ipv4(SOCK_STREAM, INADDR_ANY, core->port, "server socket creation",
                            "ERROR on binding vorn server socket");
  if (fd == SOCKET_BIND_NO_BIND) printf("setup_vorn_server: Trying to bind port %d failed.\n", core->port);
  if (fd < 0) exit(1);
  if (listen(fd, 1) < 0) perror("listen()");
  peer_listen_fd = fd;
}

void nearby_socket_open(void) {
  /* As error() does: the failure is already reported, and the process ends with status 0. */
  int fd = socket_bind_ipv4(SOCK_DGRAM, INADDR_ANY, VORN_NEARBY_PORT, "udp socket", "local discovery bind()");
  if (fd < 0) exit(0);
  nearby_fd = fd;
}

void nearby_socket_read(void) {
  uint8_t buf[1024];
  struct sockaddr_in from;
  socklen_t from_len = sizeof from;
  ssize_t n = recvfrom(nearby_fd, buf, sizeof buf, 0, (struct sockaddr *)&from, &from_len);
  if (n < 0) {
    /* Readiness can be spurious; only a real failure ends the process. */
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
    error("recvfrom()");
  }
  if (n >= 1) nearby_receive(&the_core, (const uint8_t *)&from.sin_addr.s_addr, buf, (int)n);
}

void nearby_broadcast(vorn_core *core, const void *data, int len) {
  (void)core;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    /* Out of descriptors: this announcement is skipped and the core serves on. */
    perror("Could not create socket for broadcasting");
    return;
  }
  int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) < 0) error("set sock opt");
  struct sockaddr_in any;
  memset(&any, 0, sizeof any);
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(fd, (struct sockaddr *)&any, sizeof any) < 0) error("Send local discovery: bind()");
  struct sockaddr_in to;
  memset(&to, 0, sizeof to);
  to.sin_family = AF_INET;
  to.sin_port = htons(VORN_NEARBY_PORT);
  inet_pton(AF_INET, "255.255.255.255", &to.sin_addr);
  if (sendto(fd, data, (size_t)len, 0, (struct sockaddr *)&to, sizeof to) < 0) {
    if (errno == EPERM) {
      printf("nearby: Network returned EPERM\n");
    } else if (errno != ENETDOWN && errno != ENETUNREACH) {
      error("sendto()");
    }
  }
  close(fd);
}

void default_route_interface(const char *table, char *name, int name_size) {
  name[0] = 0;
  const char *line = strchr(table, '\n'); /* the header line */
  while (line && *line) {
    line++;
    const char *end = strchr(line, '\n');
    size_t len = end ? (size_t)(end - line) : strlen(line);
    char buf[100];
    copy_text(buf, sizeof buf, line, len);
    char *save = nullptr;
    char *iface = strtok_r(buf, " \t", &save);
    char *dest = iface ? strtok_r(nullptr, " \t", &save) : nullptr;
    if (iface && dest && strcmp(dest, "00000000") == 0) {
      copy_text(name, (size_t)(name_size < 32 ? name_size : 32), iface, strlen(iface));
      return;
    }
    line = end;
  }
}

void default_route_ipv4(char *buf, int len) {
  if (len <= 0) return;
  buf[0] = 0;
  char table[16384];
  size_t used = 0;
  FILE *f = fopen("/proc/net/route", "re");
  if (f) {
    used = fread(table, 1, sizeof table - 1, f);
    fclose(f);
  }
  table[used] = 0;
  char iface[32];
  default_route_interface(table, iface, sizeof iface);

  struct ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0) {
    perror("getifaddrs");
    return;
  }
  for (struct ifaddrs *ifa = list; ifa; ifa = ifa->ifa_next) {
    if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_INET) continue;
    if (strcmp(ifa->ifa_name, "lo") == 0 || strcmp(ifa->ifa_name, "lo0") == 0) continue;
    if (iface[0] && strcmp(ifa->ifa_name, iface) != 0) continue;
    char host[NI_MAXHOST];
    int rc = getnameinfo(ifa->ifa_addr, sizeof(struct sockaddr_in), host, sizeof host, nullptr, 0,
                         NI_NUMERICHOST);
    if (rc != 0) {
      printf("getnameinfo() failed: %s\n", gai_strerror(rc));
      continue;
    }
    copy_text(buf, (size_t)len, host, strlen(host));
    break;
  }
  freeifaddrs(list);
}

int core_local_ipv4(vorn_core *core, char *buf, int len) {
  (void)core;
  if (len > 0) memset(buf, 0, (size_t)len);
  default_route_ipv4(buf, len);
  return 0;
}

/* ---- the loop ---- */

int core_pollset_add(core_pollset *set, int fd, short events) {
  if (fd < 0 || set->count >= CORE_POLL_MAX) return -1;
  struct pollfd *p = &set->fds[set->count];
  p->fd = fd;
  p->events = events;
  p->revents = 0;
  return set->count++;
}

static short pollset_revents(const core_pollset *set, int slot) {
  if (slot < 0 || slot >= set->count || set->fds[slot].fd < 0) return 0;
  return set->fds[slot].revents;
}

/* Errors and hang-ups count as ready, so the reader sees the end of stream or the error. */
int core_pollset_readable(const core_pollset *set, int slot) {
  return (pollset_revents(set, slot) & (POLLIN | POLLHUP | POLLERR)) != 0;
}

int core_pollset_writable(const core_pollset *set, int slot) {
  return (pollset_revents(set, slot) & (POLLOUT | POLLERR | POLLHUP)) != 0;
}

static void presweep(core_pollset *set) {
  for (int i = 0; i < set->count; i++) {
    int fd = set->fds[i].fd;
    if (fd < 0 || fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    if (++presweep_count <= 5) {
      core_log("select pre-sweep: fd %d is closed but still in mask — clearing", fd);
      core_log("\n");
    }
    set->fds[i].fd = -1; /* poll skips negative descriptors */
  }
}

static void dht_socket_read(vorn_core *core, int fd) {
  uint8_t buf[2048];
  struct sockaddr_storage from;
  socklen_t from_len = sizeof from;
  ssize_t n = recvfrom(fd, buf, sizeof buf - 1, 0, (struct sockaddr *)&from, &from_len);
  if (n < 0) return;
  buf[n] = 0;
  if (dht_looks_like_message(buf, (int)n)) dht_receive(core, buf, (int)n, (struct sockaddr *)&from, from_len);
}

static void peer_listener_accept(vorn_core *core) {
  int fd = accept4(peer_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    /* Out of descriptors, or a client that gave up before the accept: the core serves on. */
    int e = errno;
    if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR) return;
    if (core_log_allowed(&accept_failures)) perror("on accept");
    if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
      listener_resting = 1;
      listener_rest_tick = core->tick;
    }
    return;
  }
  socket_set_nonblocking(fd);
  uint8_t zero[VORN_ID_LEN] = {0};
  struct vorn_context *context = connection_alloc(core, zero, zero);
  if (!context) {
    printf("No new Vorn connections can be accepted!\n");
    close(fd);
    return;
  }
  connection_accept_tcp(core, context, fd);
}

void core_loop_pass(vorn_core *core) {
  const core_options *o = core_get_options();
  static core_pollset set;
  set.count = 0;

  if (listener_resting && core->tick != listener_rest_tick) listener_resting = 0;
  int listen_slot = o->peer_server && !listener_resting ? core_pollset_add(&set, peer_listen_fd, POLLIN) : -1;
  int nearby_slot = o->nearby_listen ? core_pollset_add(&set, nearby_fd, POLLIN) : -1;
  int dht_fd = core->dht ? dht_socket(core) : -1;
  int dht_slot = core_pollset_add(&set, dht_fd, POLLIN);
  if (o->relay_sockets) relay_loop_watch(core, &set);
  if (o->app_server) app_loop_watch(core, &set);
  connection_loop_watch(core, &set);

  int timeout = 100;
  if (core->ice) {
    struct pollfd ice_fds[ICE_POLL_MAX];
    int wanted = 100;
    int n = vorn_ice_get_poll_fds(core, ice_fds, ICE_POLL_MAX, &wanted);
    for (int i = 0; i < n && i < ICE_POLL_MAX; i++) core_pollset_add(&set, ice_fds[i].fd, POLLIN);
    if (wanted < timeout) timeout = wanted < 0 ? 0 : wanted;
  }

  presweep(&set);

  int ready = loop_poll(set.fds, (nfds_t)set.count, timeout);
  if (ready < 0) {
    if (errno == EINTR) return;
    int e = errno;
    core_log("select() failed: %s (errno=%d) — fatal", strerror(e), e);
    core_log("\n");
    exit(1);
  }

  if (ready > 0) {
    if (core_pollset_readable(&set, nearby_slot)) nearby_socket_read();
    if (core_pollset_readable(&set, dht_slot)) dht_socket_read(core, dht_fd);
    if (o->relay_sockets) relay_loop_serve(core, &set);
    if (o->app_server) app_loop_serve(core, &set);
    connection_loop_serve(core, &set);
    if (core_pollset_readable(&set, listen_slot)) peer_listener_accept(core);
  }

  core_event *event;
  while ((event = core_event_pop()) != nullptr) core_event_dispatch(core, event);

  /* Any change of the second ticks, so a clock stepped backwards does not stall the timers. */
  time_t now = loop_clock(nullptr);
  if (!ticked_once || now != last_tick_second) {
    ticked_once = 1;
    last_tick_second = now;
    core_tick(core);
    dht_glue_periodic(core);
  }

  if (core->ice) {
    int ice_timeout = 0;
    vorn_ice_process(core, &ice_timeout);
  }
  utp_transport_periodic(core);
  ice_upgrade_periodic(core);
}
