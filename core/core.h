/* The peer core's one state record, its start-up options, its process-style entry point and the poll
 * loop's phases. vorn_core_main reads the command line, starts every part of the core in order and runs the loop. */
#pragma once

#include <poll.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "core/crypto.h"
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
struct dht_context;
struct vorn_ice_state;
struct utp_manager;
struct ice_upgrade_state;
struct stun_server;
struct app_permission_entry;
struct nearby_entry;
struct pending_contact_request;
struct resume_record;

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
  uint8_t broadcast; /* 0: nothing is broadcast on the local network (-b) */
  struct nearby_entry *nearby; /* the 64 slots of hosts heard on the local network */
  struct dht_context *dht;   /* none while the DHT is off */
  struct vorn_ice_state *ice; /* none when ICE failed to start */
  struct utp_manager *utp;    /* the uTP sockets; none until utp_transport_init */
  struct ice_upgrade_state *ice_upgrade; /* the upgrade slots of relayed connections; none until ice_upgrade_init */
  struct stun_server *stun_server; /* the own STUN server (-S); none when not running */
  struct app_permission_entry *apps; /* the app permission table, keyed by vsid */
  struct pending_contact_request *contact_requests; /* received and unanswered, oldest first */
  struct resume_record *resume_records; /* links whose path died, kept for the next one; none until the first */
  size_t resume_held;                   /* room the resume copies of all links and records take */
  /* The next handshake's own DH key pair, made while the loop is idle (handshake_make_key) and taken
   * by the one handshake that needs one next, so that none waits on its own exponentiation. */
  vorn_dh_key next_key;
  uint8_t next_key_public[VORN_DH_LEN];
  uint8_t next_key_ready;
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

/* Every failure the core cannot serve on past ends here, after its caller has reported it: the one
 * place that decides what such a failure does. Today the process ends with that status. */
[[noreturn]] void core_fatal(int status);
/* perror(msg), then core_fatal(0). */
[[noreturn]] void error(const char *msg);

vorn_core *vorn_core_get(void);
const core_options *core_get_options(void);
void core_options_defaults(core_options *opts);
/* Fills opts (and the core's port for -p) from a command line; exits the process on bad options. */
void core_parse_options(vorn_core *core, core_options *opts, int argc, char **argv);
/* The process's own options: the defaults, then its command line when it has one. */
void core_options_load(vorn_core *core, int argc, char **argv);

void vorn_core_init(vorn_core *core);
void core_load_state(vorn_core *core);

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

/* One pass of the loop, in phases:
 *   watch      every part adds the descriptors it waits on (peer listener, local discovery, DHT, STUN server,
 *              relays, app transports and slots, peer connections, ICE), closed ones are swept out;
 *   poll       at most 100 ms, sooner when ICE asks;
 *   serve      the ready ones in that order, the peer listener last;
 *   events     the queued core events are dispatched;
 *   tick       once per new second of the clock: timers, then the DHT's periodic work;
 *   paths      ICE, uTP and the ICE upgrade are driven.
 * A poll interrupted by a signal ends the pass early; any other poll failure ends the process. */
void core_loop_pass(vorn_core *core);

/* The loop's clock and poll call; tests put their own in to drive passes without waiting. */
typedef time_t (*core_clock_fn)(time_t *out);
typedef int (*core_poll_fn)(struct pollfd *fds, nfds_t count, int timeout_ms);
void core_loop_set_clock(core_clock_fn fn);
void core_loop_set_poll(core_poll_fn fn);

/* The repeated-log rule: lets a line through for the first five occurrences, then every hundredth. */
int core_log_allowed(unsigned *counter);
/* Copies len bytes of text into out as a terminated string, cut to fit size. */
void core_copy_text(char *out, size_t size, const char *text, size_t len);
