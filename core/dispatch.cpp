/* Dispatch of queued core events: an established connection becomes connected, duplicates of the
 * same (luid, ruid, rhid) are resolved by transport preference, then as both sides agree (a link
 * moved to a direct path the peer dialled around ends), the apps are told and the peer is asked for
 * its services. */
#include "core/dispatch.h"

#include <string.h>

#include "core/c2c.h"
#include "core/connection.h"
#include "core/handshake.h"
#include "core/hooks.h"
#include "core/ice.h"
#include "core/services.h"
#include "core/timers.h"

/* Relay < direct uTP < direct TCP. */
static int preference(const vorn_context *c) {
  if (c->via_relay) return 0;
  return c->transport_kind == TRANSPORT_UTP ? 1 : 2;
}

/* A core dials a host only while it holds no link to it, so the peer's dial beside a link it dialled
 * too, or one moved to a direct path, says the peer gave that link up: its path is dead there,
 * whatever this side has heard (one whose input is held for a slow app hears no silence). */
static bool given_up_by_peer(const vorn_context *e, const vorn_context *n) {
  return n->incoming && (e->incoming || e->transport_kind == TRANSPORT_UTP);
}

/* Of two links alike, whether the new one stays. When each side dialled one (their dials crossed),
 * both sides keep the one the higher host dialled: by which finished first, each side could keep its
 * own and close the other's, and both links end. When this side dialled both, the older stays. */
static bool fresh_one_stays(vorn_core *core, const vorn_context *e, const vorn_context *n) {
  if (e->incoming == n->incoming) return false;
  uint8_t own[VORN_ID_LEN];
  core_get_host_id(core, own);
  int order = memcmp(own, n->rhid, VORN_ID_LEN);
  if (order == 0) return false;
  bool dialled_here = !n->incoming;
  return dialled_here == (order > 0);
}

static void established(vorn_core *core, vorn_context *n) {
  n->state = CTX_CONNECTED;
  for (int i = 0; i < VORN_POOL_SIZE; i++) {
    vorn_context *e = &core->pool[i];
    if (e == n || e->state != CTX_CONNECTED) continue;
    if (memcmp(e->luid, n->luid, VORN_ID_LEN) != 0 || memcmp(e->ruid, n->ruid, VORN_ID_LEN) != 0 ||
        memcmp(e->rhid, n->rhid, VORN_ID_LEN) != 0)
      continue;
    if (given_up_by_peer(e, n)) {
      core_log_line("Connection %u: the peer made the link again (connection %u), its path is dead", e->id, n->id);
      ice_upgrade_path_died(core, e);
      continue;
    }
    /* The better transport survives; of two alike, the one both sides choose. */
    if (preference(n) > preference(e) || (preference(n) == preference(e) && fresh_one_stays(core, e, n))) {
      connection_close(core, e);
      continue;
    }
    connection_close(core, n);
    return;
  }
  ice_upgrade_wait_over(core, n->luid, n->ruid, n->rhid);
  link_resume_start(core, n);
  core_signal_all(core, "connection");
  if (n->via_relay && core->ice_upgrade && !ice_slot_find(core, n->luid, n->ruid)) ice_upgrade_start(core, n);
  vorn_core_send_peers_rpc_req(core, n);
}

void core_event_dispatch(vorn_core *core, core_event *event) {
  if (event->type != CORE_EVENT_ESTABLISHED) {
    core_log_line("Uknown event type %d\n\r", (int)event->type);
    return;
  }
  vorn_context *n = event->context;
  /* The connection may have closed, and its slot been taken again, since the handshake ended. */
  if (!connection_in_pool(core, n) || n->state != CTX_IN_MAKING || n->id != (uint32_t)event->word ||
      n->protocol_state != PS_VORN_RUNNING)
    return;
  established(core, n);
}
