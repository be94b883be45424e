/* Outgoing connects, pings and the once-a-minute connection maintenance.
 * Everything runs from timers or app requests on the core thread. */
#pragma once

#include <stdint.h>

#include "core/core.h"
#include "core/dht_presence.h"
#include "core/identity.h"

void connection_maintenance(vorn_core *core);
void connection_ping_check(vorn_core *core);
void pin_keeper(vorn_core *core);
/* rhid may be none (any host). */
void connect_to_address(vorn_core *core, const uint8_t *luid, const uint8_t *ruid, const uint8_t *rhid,
                        const uint8_t *ipv4, uint16_t port);
/* Whether a stored host lists an address this core dials directly (not through a relay). */
bool host_has_direct_transport(const identity_host *host);
void connect_to_host(vorn_core *core, const uint8_t *luid, const uint8_t *ruid, const identity_host *host);
int connect_identity_to_contact(vorn_core *core, const uint8_t *luid, const uint8_t *ruid, const uint8_t *rhid);
void connect_without_hosts(vorn_core *core, const uint8_t *luid, const uint8_t *ruid);
void connect_pinned_peer(vorn_core *core, const uint8_t *luid, const uint8_t *ruid, const uint8_t *rhid, int policy);
/* The result of a contact's presence lookup: each host with a relay becomes a "dht" host of uid. */
void presence_lookup_done(vorn_core *core, const uint8_t *uid, const parsed_presence *record, void *user);

