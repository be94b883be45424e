/* The registry of the 10 services (logged-in apps), the app message handler (login, ready, RPC)
 * and the core's signals to subscribed apps and peers. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/core.h"

#define SERVICE_MAX 10
#define SERVICE_NAME_SIZE 32 /* a 32-byte name fills the field without a terminator */
#define SERVICE_PROTOCOL_SIZE 11
#define SERVICE_PROTOCOLS 2

typedef struct service_entry {
  uint8_t vsid[VORN_ID_LEN];
  char name[SERVICE_NAME_SIZE]; /* the slot is in use exactly while this is not empty */
  char protocols[SERVICE_PROTOCOLS][SERVICE_PROTOCOL_SIZE];
  uint8_t admin;
} service_entry;

void service_registry_init(vorn_core *core);

/* Every complete frame of a logged-in or logging-in app. 0, or -1 when the app's connection
 * must be closed (its login can never be served). */
int app_message_handler(vorn_core *core, const uint8_t *vsid, const uint8_t *payload, size_t length);

/* 0 registered (or already registered); -1 registry full; -2 empty name. */
int service_register(vorn_core *core, const uint8_t *vsid, const char *name, const uint8_t *login, size_t length);
void service_unregister(vorn_core *core, const uint8_t *vsid);
service_entry *service_find(vorn_core *core, const uint8_t *vsid);
int app_has_identity(vorn_core *core, const uint8_t *vsid, const uint8_t *uid);

void core_signal_all(vorn_core *core, const char *name);
void core_signal_app(vorn_core *core, const uint8_t *vsid, const char *name);
/* Signals whose data is already encoded (a name and a map): to every subscribed admin app, or to
 * the first "signals" request of one app. Both return how many requests the data reached. */
int core_signal_admins_data(vorn_core *core, const uint8_t *data, size_t length);
int core_signal_app_data(vorn_core *core, const uint8_t *vsid, const uint8_t *data, size_t length);
/* The op "signals": one sig ["ok"], and the request stays open for later signals. */
int signals_op_handler(rpc_server_request *req, const uint8_t *args, size_t args_length);

void app_rpc_receive(vorn_core *core, const uint8_t *vsid, const uint8_t *payload, size_t length);
void app_requests_drop(vorn_core *core, service_entry *service);
/* Tells app a, with a "peer" frame per pair of local identities the two apps may use, that app b
 * on this host is online or offline. */
void local_peers_notify(vorn_core *core, const service_entry *a, const service_entry *b, int online);
