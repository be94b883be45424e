/* The peer core's one state record, its start-up options and its process-style entry point.
 * vorn_core_main reads the command line, starts every part of the core in order and runs the poll loop. */
#pragma once

#include <poll.h>
#include <stdint.h>
#include <time.h>

#include "core/rpc.h"

#define VORN_ID_LEN 32
#define VORN_CORE_DEFAULT_PORT 37009
#define VORN_APP_LEGACY_PORT 9094
#define VORN_STUN_DEFAULT_PORT 3478
#define VORN_NEARBY_PORT 9090
#define VORN_HOST_NAME_SIZE 48
#define VORN_CONFIG_RELAYS 4
#define VORN_CONFIG_RELAY_SIZE 64
#define VORN_OPTION_HOST_SIZE 256

struct vorn_context;
struct relay_entry;
struct service_entry;
struct core_timer;
struct dht_state;
struct vorn_ice_state;
struct app_permission_entry;

typedef struct vorn_core {
  uint8_t skip_connection_acl;
  uint8_t api_any_address;
  uint8_t host_id[VORN_ID_LEN];
  char host_name[VORN_HOST_NAME_SIZE];
  uint16_t port;
  struct service_entry *services; /* 10 entries, owned by the service registry */
  uint32_t tick;
  struct core_timer *timers;
  struct vorn_context *pool; /* 100 contexts, owned by the connection pool */
  uint32_t next_connection_id;
  struct relay_entry *relays;
  char configured_relays[VORN_CONFIG_RELAYS][VORN_CONFIG_RELAY_SIZE];
  int configured_relay_count;
  uint8_t broadcast;
  struct dht_state *dht;     /* none while the DHT is off */
  struct vorn_ice_state *ice; /* none when ICE failed to start */
  struct app_permission_entry *apps; /* the app permission table, keyed by vsid */
  /* The three RPC servers; created by the operation table and the core-to-core layer. */
  struct rpc_server *app_rpc_server;      /* "core-from-app" */
  struct rpc_server *c2c_rpc_server;      /* "core-to-core" */
  struct rpc_server *c2c_insecure_server; /* "c2c insecure" */
} vorn_core;

/* Start-up settings from the command line; core_options_defaults gives the values used without options. */
typedef struct core_options {
  uint8_t nearby_listen;
  uint8_t nearby_broadcast;
  uint8_t peer_server;
  uint8_t relay_sockets;
  uint8_t app_server;
  uint8_t app_legacy;
  uint16_t app_legacy_port;
  uint8_t dht;
  uint16_t dht_port;
  char dht_bootstrap_host[VORN_OPTION_HOST_SIZE];
  uint16_t dht_bootstrap_port;
  char stun_host[VORN_OPTION_HOST_SIZE];
  uint16_t stun_port;
  uint8_t stun_server;
  uint16_t stun_server_port;
  uint16_t core_port;
  uint8_t skip_connection_acl;
  uint8_t api_any_address;
  uint8_t transports_given;
  char direct_ip[16];
  uint16_t direct_port;
  char direct_alias[VORN_HOST_NAME_SIZE];
} core_options;

/* Runs the core on the calling thread; returns only when the process is ending. */
int vorn_core_main(int argc, char **argv);
const char *vorn_core_version_string(void);

/* perror(msg), then ends the process with status 0. */
[[noreturn]] void error(const char *msg);

vorn_core *vorn_core_get(void);
const core_options *core_get_options(void);
void core_options_defaults(core_options *opts);
/* Fills opts (and the core's port for -p) from a command line; exits the process on bad options. */
void core_parse_options(vorn_core *core, core_options *opts, int argc, char **argv);

void vorn_core_init(vorn_core *core);
void core_load_state(vorn_core *core);

void socket_set_nonblocking(int fd);
#define SOCKET_BIND_NO_SOCKET -1
#define SOCKET_BIND_NO_BIND -2
/* A nonblocking, address-reusing IPv4 socket (SOCK_STREAM or SOCK_DGRAM) bound to address:port in
 * host order; the fd, or SOCKET_BIND_NO_SOCKET / SOCKET_BIND_NO_BIND after perror of the given text. */
int socket_bind_ipv4(int type, uint32_t address, uint16_t port, const char *socket_error, const char *bind_error);
void setup_vorn_server(vorn_core *core);
void nearby_socket_open(void);
void nearby_socket_read(void);
void nearby_broadcast(vorn_core *core, const void *data, int len);
int core_local_ipv4(vorn_core *core, char *buf, int len);
void default_route_ipv4(char *buf, int len);
/* Name of the default-route interface in the text of /proc/net/route ("" when there is none). */
void default_route_interface(const char *route_table, char *name, int name_size);
void core_set_port(vorn_core *core, uint16_t port);
uint16_t core_get_port(vorn_core *core);

/* Descriptors watched by one loop pass. Each part adds its own and later asks what became ready;
 * a slot index of -1 (set full, or no descriptor) is never ready. */
#define CORE_POLL_MAX 512
typedef struct core_pollset {
  struct pollfd fds[CORE_POLL_MAX];
  int count;
} core_pollset;
int core_pollset_add(core_pollset *set, int fd, short events);
int core_pollset_readable(const core_pollset *set, int slot);
int core_pollset_writable(const core_pollset *set, int slot);

/* One pass of the loop: collect descriptors, poll (at most 100 ms), serve them in fixed order,
 * dispatch the queued events, tick once per new second, then drive ICE and uTP. */
void core_loop_pass(vorn_core *core);

/* The loop's clock and poll call; tests put their own in to drive passes without waiting. */
typedef time_t (*core_clock_fn)(time_t *out);
typedef int (*core_poll_fn)(struct pollfd *fds, nfds_t count, int timeout_ms);
void core_loop_set_clock(core_clock_fn fn);
void core_loop_set_poll(core_poll_fn fn);

/* The repeated-log rule: lets a line through for the first five occurrences, then every hundredth. */
int core_log_allowed(unsigned *counter);
