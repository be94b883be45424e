/* The relay client: one control connection per (relay server, local identity), the relayed sessions
 * it opens for peers that reach this core through a relay, the address parsers and the "relay." ops. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/core.h"
#include "core/rpc.h"

#define RELAY_SESSION_ID_LEN 10
#define RELAY_HELLO_LEN 67
#define RELAY_SESSION_HELLO_LEN 13
#define RELAY_INPUT_SIZE 64
/* Entries one relay text makes: one per local identity, as many as the table lists at most. */
#define RELAY_MAX_IDENTITIES 8
/* Local identities beyond which no identity is registered with a relay any more. */
#define RELAY_IDENTITY_LIMIT 3
#define RELAY_CONNECT_TIMEOUT 30
#define RELAY_SILENCE_TIMEOUT 45
#define RELAY_RECONNECT_DELAY 10
/* The built-in relay server, used while no other is configured; a deployment value. */
#ifndef VORN_DEFAULT_RELAY
#define VORN_DEFAULT_RELAY "127.0.0.1:40000"
#endif

enum relay_state : uint32_t {
  RELAY_INITIAL = 0,
  RELAY_CONNECTING = 1,
  RELAY_OPEN = 2,
  RELAY_READ_SESSION_ID = 3,
  RELAY_CONNECTED = 4,
  RELAY_WAIT_RECONNECT = 6,
};

typedef long (*relay_write_fn)(int fd, const uint8_t *data, size_t length);

typedef struct relay_entry {
  int socket; /* the control connection; -1 when none */
  uint8_t uid[VORN_ID_LEN];
  uint8_t session_id[RELAY_SESSION_ID_LEN];
  relay_state state;
  relay_write_fn write;
  uint8_t input[RELAY_INPUT_SIZE]; /* control bytes read and not yet handled */
  uint32_t input_length;
  uint8_t ipv4[4];
  uint16_t port;
  uint32_t last_change_tick; /* the state last changed or input last arrived */
  int poll_slot;             /* where this loop pass watches the socket; -1 when it does not */
  struct relay_entry *next;
} relay_entry;

void relay_init(vorn_core *core);
void relay_add_configured(vorn_core *core);
/* One entry per local identity for the server at `address`; none with 4 or more local identities. */
void relay_add_defaults(vorn_core *core, const char *address);
/* Without uid, the first local identity. The new entry, or none (unparsable, duplicate or no identity). */
relay_entry *relay_entry_add(vorn_core *core, const char *text, const uint8_t *uid);
/* A new local identity is registered with every relay server this core uses: those of the list,
 * else the configured ones, else the built-in default. */
void relay_add_for_identity(vorn_core *core, const uint8_t *uid);
void relay_socket_connect(vorn_core *core, relay_entry *e);
void relay_client_process(vorn_core *core, relay_entry *e);
void relay_client_periodic(vorn_core *core);
void relay_input(vorn_core *core, relay_entry *e, const uint8_t *data, size_t length);
void relay_close(vorn_core *core, relay_entry *e);
void relay_failed(vorn_core *core, relay_entry *e);
void relay_connect_failed(vorn_core *core, relay_entry *e);
void relay_connected(vorn_core *core, relay_entry *e);
long relay_write(int fd, const uint8_t *data, size_t length);
/* The entries serving uid close their control connections and register again at the next timer run. */
void relay_restart_for_uid(vorn_core *core, const uint8_t *uid);
/* The entries serving uid close their control connections and wait as any failed one does. */
void relay_close_for_uid(vorn_core *core, const uint8_t *uid);
/* Removes every entry of that server, whatever its identity; how many. */
int relay_remove_server(vorn_core *core, const uint8_t *ipv4, uint16_t port);
/* Frees every entry (a test core's teardown). */
void relay_free_all(vorn_core *core);

void relay_loop_watch(vorn_core *core, core_pollset *set);
void relay_loop_serve(vorn_core *core, const core_pollset *set);

/* The distinct servers of the list, in list order (each once, however many identities it serves);
 * with the fallback, the configured texts while the list is empty. At most max; the count. */
int relay_servers(vorn_core *core, uint8_t (*ipv4)[4], uint16_t *ports, int max, bool configured_fallback);

/* "scheme://a.b.c.d:port" or "a.b.c.d:port": 0 on success. A missing or zero port leaves *port as it was. */
int parse_url_ip_port(const char *text, size_t length, uint8_t *ipv4, uint16_t *port);
int parse_ipv4(const char *text, size_t length, uint8_t *ipv4);
int parse_port(const char *text, size_t length, uint16_t *port);
bool is_relay_url(const char *text, size_t length);
void relay_transport_text(char *buffer, size_t size, const uint8_t *ipv4, uint16_t port);
void relay_default_transport_text(char *buffer, size_t size);

int relay_list_op_handler(rpc_server_request *req, const uint8_t *args, size_t args_length);
int relay_add_op_handler(rpc_server_request *req, const uint8_t *args, size_t args_length);
int relay_remove_op_handler(rpc_server_request *req, const uint8_t *args, size_t args_length);
