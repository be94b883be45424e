/* Outgoing connects, pings and the once-a-minute connection maintenance.
 * Hosts are tried direct transports first, then relay URLs; dead connections are closed after 40 s. */
#include "core/connection_manager.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/apps.h"
#include "core/cbor.h"
#include "core/connection.h"
#include "core/dht_glue.h"
#include "core/dht_presence.h"
#include "core/handshake.h"
#include "core/hooks.h"
#include "core/ice.h"
#include "core/identity.h"
#include "core/nearby.h"
#include "core/relay.h"

static const uint8_t zero_id[VORN_ID_LEN] = {0};

static bool dht_ready(vorn_core *core) { return dht_state(core) == DHT_STATE_READY; }

void presence_lookup_done(vorn_core *core, const uint8_t *uid, const parsed_presence *record, void *) {
  if (!record) return;
  for (int i = 0; i < record->host_count && i < PRESENCE_MAX_HOSTS; i++) {
    const presence_host *p = &record->hosts[i];
    if (!p->relay_host[0] || p->relay_port == 0) continue;
    identity_host h;
    memset(&h, 0, sizeof h);
    memcpy(h.host_id, p->hid, VORN_ID_LEN);
    identity_copy_text(h.role, sizeof h.role, "dht");
    char url[16 + PRESENCE_RELAY_HOST_SIZE];
    snprintf(url, sizeof url, "relay://%s:%u", p->relay_host, (unsigned)p->relay_port);
    identity_copy_text(h.transports[0], sizeof h.transports[0], url);
    h.transport_count = 1;
    identity_add_host(core, uid, &h);
  }
}

/* A record found here is recorded for the next attempt; the lookup itself connects nowhere. */
static void start_presence_lookup(vorn_core *core, const uint8_t *ruid) {
  dht_presence_lookup(core, ruid, presence_lookup_done, nullptr);
}

/* ---- connecting ---- */

/* Connects to where local discovery last heard ruid (on that host, when given); false when it
 * knows no address there that can be dialled. */
static bool connect_heard_address(vorn_core *core, const uint8_t *luid, const uint8_t *ruid, const uint8_t *rhid) {
  const nearby_entry *e = rhid ? nearby_find(core, ruid, rhid) : nearby_find_by_uid(core, ruid);
  if (!e || e->port == 0) return false;
  uint8_t host[VORN_ID_LEN], ip[4];
  memcpy(host, e->host_id, sizeof host);
  memcpy(ip, e->ip, sizeof ip);
  connect_to_address(core, luid, ruid, host, ip, e->port);
  return true;
}

void connect_to_address(vorn_core *core, const uint8_t *luid, const uint8_t *ruid, const uint8_t *rhid,
                        const uint8_t *ipv4, uint16_t port) {
  if (!identity_find(core, luid) || !identity_find(core, ruid)) {
    core_log_line("Cannot connect: identity not found");
    return;
  }
  if (rhid) {
    vorn_context *existing = connection_find(core, luid, ruid, rhid);
    if (existing && existing->state != CTX_CLOSING) return;
  } else if (connection_is_connected_or_connecting(core, luid, ruid)) {
    return;
  }
  vorn_context *c = connection_alloc(core, luid, ruid);
  if (!c) return;
  if (rhid) memcpy(c->rhid, rhid, VORN_ID_LEN);
  core_tcp_connect(core, c, ipv4, port);
}

bool host_has_direct_transport(const identity_host *host) {
  int count = host->transport_count < IDENTITY_HOST_TRANSPORTS ? host->transport_count : IDENTITY_HOST_TRANSPORTS;
  for (int i = 0; i < count; i++) {
    const char *t = host->transports[i];
    size_t n = strnlen(t, IDENTITY_TRANSPORT_SIZE);
    uint8_t ip[4];
    uint16_t port = 0;
    if (!is_relay_url(t, n) && parse_url_ip_port(t, n, ip, &port) == 0 && port != 0) return true;
  }
  return false;
}

void connect_to_host(vorn_core *core, const uint8_t *luid, const uint8_t *ruid, const identity_host *host) {
  vorn_context *existing = connection_find(core, luid, ruid, host->host_id);
  if (existing && existing->state != CTX_CLOSING) return;
  /* Where local discovery heard the host is anyone's say: it serves only a host stored without a
   * direct transport. */
  if (!host_has_direct_transport(host) && connect_heard_address(core, luid, ruid, host->host_id)) return;
  uint8_t ip[4];
  uint16_t port = 0;
  if (host->transport_count == 0) return;
  int count = host->transport_count < IDENTITY_HOST_TRANSPORTS ? host->transport_count : IDENTITY_HOST_TRANSPORTS;
  for (int pass = 0; pass < 2; pass++) {
    for (int i = 0; i < count; i++) {
      const char *t = host->transports[i];
      size_t n = strnlen(t, IDENTITY_TRANSPORT_SIZE);
      if (is_relay_url(t, n) != (pass == 1)) continue;
      port = 0;
      if (parse_url_ip_port(t, n, ip, &port) != 0 || port == 0) continue;
      connect_to_address(core, luid, ruid, host->host_id, ip, port);
      return;
    }
  }
}

int connect_identity_to_contact(vorn_core *core, const uint8_t *luid, const uint8_t *ruid, const uint8_t *rhid) {
  vorn_identity *local = identity_find(core, luid);
  if (!local || !local->has_privkey) return 0;
  if (memcmp(luid, ruid, VORN_ID_LEN) != 0 && !contact_exists(core, luid, ruid)) return 0;
  vorn_identity *remote = identity_find(core, ruid);
  if (!remote || !remote->hosts) return 0;
  int tried = 0;
  for (identity_host *h = remote->hosts; h; h = h->next) {
    if (rhid && memcmp(h->host_id, rhid, VORN_ID_LEN) != 0) continue;
    connect_to_host(core, luid, ruid, h);
    tried++;
  }
  return tried;
}

void connect_without_hosts(vorn_core *core, const uint8_t *luid, const uint8_t *ruid) {
  if (connection_is_connected_or_connecting(core, luid, ruid)) return;
  if (connect_heard_address(core, luid, ruid, nullptr)) return;
  if (dht_ready(core)) start_presence_lookup(core, ruid);
}

void connect_pinned_peer(vorn_core *core, const uint8_t *luid, const uint8_t *ruid, const uint8_t *rhid, int policy) {
  vorn_identity *remote = identity_find(core, ruid);
  if (!remote) return;
  if (!rhid || memcmp(rhid, zero_id, VORN_ID_LEN) == 0) {
    if (remote->hosts) {
      for (identity_host *h = remote->hosts; h; h = h->next) connect_to_host(core, luid, ruid, h);
    } else if (policy == APP_PIN_ALWAYS) {
      connect_without_hosts(core, luid, ruid);
    } else {
      connect_heard_address(core, luid, ruid, nullptr);
    }
    return;
  }
  identity_host *h = identity_find_host(core, ruid, rhid);
  if (h)
    connect_to_host(core, luid, ruid, h);
  else if (policy == APP_PIN_ALWAYS && dht_ready(core))
    start_presence_lookup(core, ruid);
}

static bool is_local(vorn_core *core, const uint8_t *uid) {
  vorn_identity *r = identity_find(core, uid);
  return r && r->has_privkey;
}

void pin_keeper(vorn_core *core) {
  app_pin *pins = pinned_peers_list(core);
  for (app_pin *p = pins; p; p = p->next)
    if (p->policy == APP_PIN_ALWAYS && is_local(core, p->luid)) connect_pinned_peer(core, p->luid, p->ruid, p->rhid, p->policy);
  app_pin_list_free(pins);
}

void connection_maintenance(vorn_core *core) {
  if (local_identity_count(core) == 0) return;
  uint8_t own_host[VORN_ID_LEN];
  core_get_host_id(core, own_host);
  app_pin *pins = pinned_peers_list(core);

  /* Connecting can save identities (hosts learnt), so the walks collect uids first. */
  int locals = local_identity_count(core);
  uint8_t(*uids)[VORN_ID_LEN] = (uint8_t(*)[VORN_ID_LEN])core_malloc((size_t)(locals > 0 ? locals : 1) * VORN_ID_LEN);
  int n = uids ? local_identity_uids(core, uids, locals) : 0;

  for (int i = 0; i < n; i++) {
    vorn_identity *self = identity_find(core, uids[i]);
    for (identity_host *h = self ? self->hosts : nullptr; h; h = h->next)
      if (memcmp(h->host_id, own_host, VORN_ID_LEN) != 0) connect_to_host(core, uids[i], uids[i], h);
  }
  for (app_pin *p = pins; p; p = p->next)
    if (is_local(core, p->luid)) connect_pinned_peer(core, p->luid, p->ruid, p->rhid, p->policy);

  for (int i = 0; i < n; i++) {
    vorn_identity *self = identity_find(core, uids[i]);
    if (!self) continue;
    for (int k = 0; k < self->contact_count; k++) {
      uint8_t ruid[VORN_ID_LEN];
      memcpy(ruid, self->contacts[k], VORN_ID_LEN);
      if (!pins) {
        vorn_identity *contact = identity_find(core, ruid);
        if (!contact) continue;
        if (contact->hosts) {
          for (identity_host *h = contact->hosts; h; h = h->next) connect_to_host(core, uids[i], ruid, h);
        } else {
          connect_without_hosts(core, uids[i], ruid);
        }
      } else {
        bool pinned = false;
        for (app_pin *p = pins; p && !pinned; p = p->next)
          pinned = memcmp(p->luid, uids[i], VORN_ID_LEN) == 0 && memcmp(p->ruid, ruid, VORN_ID_LEN) == 0;
        if (pinned) continue;
        connect_heard_address(core, uids[i], ruid, nullptr);
      }
      /* A connect never removes contacts, but keep the walk safe if the record moved. */
      self = identity_find(core, uids[i]);
      if (!self) break;
    }
  }
  if (uids) core_free(uids);
  app_pin_list_free(pins);
}

/* ---- pings ---- */

/* The last sign that the peer is there: input from it, or output of this core it took off the
 * transport (a one-way stream gets no input, yet its peer drains it). */
static uint32_t last_life_tick(const vorn_context *c) {
  return c->last_drain_tick > c->last_input_tick ? c->last_drain_tick : c->last_input_tick;
}

/* A control message: it waits behind pending output rather than being dropped, and the output's
 * draining counts as life until it leaves. */
static int send_ping(vorn_core *core, vorn_context *c) {
  uint8_t buf[128];
  cbor_writer w;
  cbor_writer_init(&w, buf, sizeof buf);
  cbor_writer_put_bool(&w, "ping", 1);
  size_t n = cbor_writer_finish(&w);
  return connection_send_control(core, c, buf, n);
}

void connection_ping_check(vorn_core *core) {
  uint32_t now = core->tick;
  for (int i = 0; core->pool && i < VORN_POOL_SIZE; i++) {
    vorn_context *c = &core->pool[i];
    if (c->state == CTX_CONNECTED && c->input_held) {
      /* Not read on purpose, its pongs included: the peer hears a ping every so often instead, and
       * the silence counts from the release. */
      if (now - c->last_ping_tick > 10 && connection_send_taken(send_ping(core, c))) c->last_ping_tick = now;
    } else if (c->state == CTX_CONNECTED) {
      uint32_t life = last_life_tick(c);
      bool pinged_since_life = c->last_ping_tick != 0 && c->last_ping_tick > life;
      if (life + 10 < now && !pinged_since_life) {
        int rc = send_ping(core, c);
        if (connection_send_taken(rc)) {
          c->last_ping_tick = now;
          pinged_since_life = true;
        } else if (!c->send) {
          core_log_line("Ping failed: transport dead (send=NULL), closing connection %d", i);
          connection_close(core, c);
          continue;
        } else {
          core_log_line("Ping send failed (ret=%d), will retry", rc);
        }
      }
      if (c->state == CTX_CONNECTED && life + 40 < now && pinged_since_life) {
        core_log_line("Connection lost: ping timeout");
        /* Its path died, whichever it was: a peer that resumes gets what it held on the next link. */
        if (c->resume.supported)
          ice_upgrade_path_died(core, c);
        else
          connection_close(core, c);
      }
    } else if (c->state == CTX_IN_MAKING) {
      if (c->last_input_tick + 40 < now) {
        core_log_line("Ping timeout. Closing connection. (luid: %02x %02x, ruid: %02x %02x)", c->luid[0], c->luid[1],
                      c->ruid[0], c->ruid[1]);
        connection_close(core, c);
      }
    } else if (c->state == CTX_CLOSING) {
      core_log_line("Connection ping: Found context in closing state! Forcibly closing it.");
      connection_close(core, c);
    }
  }
}
