/* The core's uTP sockets: the manager with its endpoint and 32 slots, the stream layer's callbacks,
 * routing of datagrams between slots and ICE paths by their synthetic addresses. */
#include "core/utp_sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <time.h>

#include "core/hooks.h"
#include "core/ice.h"

/* The core record for the callbacks, the ICE path whose datagram is being fed right now, and the
 * slot a connection that datagram opened was given. */
static vorn_core *utp_core;
static struct ice_upgrade_slot *current_ice;
static utp_slot *accepted_on_ice;

static utp_manager *manager(vorn_core *core) { return core ? core->utp : nullptr; }

// Takes the lowest-numbered unused slot but does not claim it. The caller must set in_use before
// anything else can ask for a slot, or two streams would share one.
static utp_slot *free_slot(utp_manager *m) {
  for (utp_slot &s : m->slots)
    if (!s.in_use) return &s;
  return nullptr;
}

// Wipes whatever the last stream left behind, such as callbacks, held bytes and path_released. The
// index has to be written again because the wipe clears it too.
static void slot_reset(utp_slot *s, int index) {
  memset(s, 0, sizeof *s);
  s->index = index;
}

static void synthetic_address(utp_slot *s, uint8_t third, uint8_t fourth, uint16_t port) {
  struct sockaddr_in *in = (struct sockaddr_in *)&s->remote;
  memset(&s->remote, 0, sizeof s->remote);
  in->sin_family = AF_INET;
  in->sin_addr.s_addr = htonl(0x7f000000u | (uint32_t)third << 8 | fourth);
  in->sin_port = htons(port);
  s->remote_length = sizeof *in;
}

// The layer's millisecond and microsecond times both come from this one clock, so replacing it
// moves them together.
static utp_clock_fn clock_us = vorn_ice_monotonic_us;

void utp_transport_set_clock(utp_clock_fn clock) { clock_us = clock ? clock : vorn_ice_monotonic_us; }

/* ---- the layer's callbacks ---- */

static uint64_t cb_accept(utp_callback_args *a) {
  utp_manager *m = manager(utp_core);
  utp_slot *s = m ? free_slot(m) : nullptr;
  if (!s) {
    core_log_line("uTP: No free sockets in pool");
    utp_conn_close(a->conn);
    // Cleared only after the close, so that a datagram sent during the close can still fall back
    // to this path in cb_send.
    current_ice = nullptr;
    return 0;
  }
  slot_reset(s, (int)(s - m->slots));
  s->in_use = 1;
  s->conn = a->conn;
  s->state = UTP_SLOT_OPEN;
  // Every later callback finds its slot through this pointer and returns early when it is null, so
  // it is set before the owner can act on the stream.
  utp_conn_set_user(a->conn, s);
  socklen_t len = a->address_length < sizeof s->remote ? a->address_length : (socklen_t)sizeof s->remote;
  memcpy(&s->remote, a->address, len);
  s->remote_length = len;
  // An incoming stream reaches its owner in one of two ways: as the return value of
  // utp_transport_input_ice, or through the accept function. The accept function is not called for
  // a stream that came in over an ICE path.
  if (current_ice) {
    /* Goes back to the ICE layer through utp_transport_input_ice. */
    s->ice = current_ice;
    // From here the slot's own ice carries the replies, and the same datagram cannot bind a second
    // slot.
    current_ice = nullptr;
    accepted_on_ice = s;
  } else if (m->accept) {
    m->accept(utp_core, s, m->accept_user);
  }
  return 0;
}

/* A failed or finished stream is closed here once its owner heard of it: owners forget the slot
 * on these events, and the layer frees a connection only after a close. */
static uint64_t cb_error(utp_callback_args *a) {
  utp_slot *s = (utp_slot *)utp_conn_user(a->conn);
  if (!s) return 0;
  // Set before the owner is told, so a utp_slot_close or utp_slot_write from inside on_error has
  // no effect and the close below is not doubled.
  s->state = UTP_SLOT_ERROR;
  if (s->on_error) s->on_error(utp_core, s, a->value, s->user);
  utp_conn_close(a->conn);
  return 0;
}

static uint64_t cb_read(utp_callback_args *a) {
  utp_slot *s = (utp_slot *)utp_conn_user(a->conn);
  if (!s) return 0;
  s->bytes_received += a->length;
  if (s->on_read) s->on_read(utp_core, s, a->data, a->length, s->user);
  // Comes after on_read because the owner may change held there, and cb_read_buffer reports held
  // to the layer.
  utp_conn_read_drained(a->conn);
  return 0;
}

static uint64_t cb_state(utp_callback_args *a) {
  utp_slot *s = (utp_slot *)utp_conn_user(a->conn);
  if (!s) return 0;
  switch (a->value) {
    case UTP_STATE_CONNECT:
      s->state = UTP_SLOT_OPEN;
      if (s->on_connect) s->on_connect(utp_core, s, s->user);
      break;
    case UTP_STATE_WRITABLE:
      if (s->on_writable) s->on_writable(utp_core, s, s->user);
      break;
    case UTP_STATE_EOF:
      // As with an error, the state changes first, so an owner that calls utp_slot_close from
      // on_eof does not close the connection twice.
      s->state = UTP_SLOT_CLOSING;
      if (s->on_eof) s->on_eof(utp_core, s, s->user);
      utp_conn_close(a->conn);
      break;
    case UTP_STATE_DESTROYING:
      // The only place where a slot with a connection becomes free again. Its ice and remote stay
      // filled in until the next slot_reset, which is why the search in cb_send also checks
      // in_use.
      s->state = UTP_SLOT_DESTROYED;
      s->conn = nullptr;
      s->in_use = 0;
      // The slot may be given to a new stream from now on, so a late callback for the old
      // connection must not find it.
      utp_conn_set_user(a->conn, nullptr);
      break;
  }
  return 0;
}

/* What the owner keeps of what it read counts against the window, so a peer that writes faster
 * than the owner takes is told to wait instead of filling the owner's memory. */
static uint64_t cb_read_buffer(utp_callback_args *a) {
  utp_slot *s = (utp_slot *)utp_conn_user(a->conn);
  return s ? s->held : 0;
}

static uint64_t cb_mtu(utp_callback_args *) { return UTP_SLOT_MTU; }
static uint64_t cb_milliseconds(utp_callback_args *) { return clock_us() / 1000; }
static uint64_t cb_microseconds(utp_callback_args *) { return clock_us(); }
static uint64_t cb_log(utp_callback_args *) { return 0; }

static uint64_t cb_random(utp_callback_args *) { return vorn_ice_random32(); }

/* Synthetic destinations: 127.0.0.x names a connection this core opened, 127.0.1.x one that came
 * in over an ICE path. Nothing else is ours to send. */
static uint64_t cb_send(utp_callback_args *a) {
  utp_manager *m = manager(utp_core);
  if (!m || !a->address || a->address->sa_family != AF_INET) return 0;
  const struct sockaddr_in *to = (const struct sockaddr_in *)a->address;
  uint32_t ip = ntohl(to->sin_addr.s_addr);
  if ((ip & 0xfffffe00u) != 0x7f000000u) return 0;
  /* A connection speaks only on its own slot's path: another pair may reuse the address it names
   * once that path is gone, and what is still closing has nowhere left to send. */
  utp_slot *own = a->conn ? (utp_slot *)utp_conn_user(a->conn) : nullptr;
  if (own && own->ice) {
    m->path_send(utp_core, own->ice, a->data, a->length);
    return 0;
  }
  if (own && own->path_released) return 0;
  // Reached when the datagram has no slot behind it, or a slot that never had a path. The path is
  // then found by the destination, and address and port must both match.
  struct ice_upgrade_slot *ice = nullptr;
  for (utp_slot &s : m->slots) {
    const struct sockaddr_in *r = (const struct sockaddr_in *)&s.remote;
    if (s.in_use && s.ice && r->sin_addr.s_addr == to->sin_addr.s_addr && r->sin_port == to->sin_port) {
      ice = s.ice;
      break;
    }
  }
  // While an ICE datagram is being handled, a reply to a sender without a slot goes back along the
  // path it came from. At other times current_ice is null and the datagram is dropped.
  if (!ice) ice = current_ice;
  if (!ice) {
    core_log_line("uTP: ICE address but no matching socket");
    return 0;
  }
  m->path_send(utp_core, ice, a->data, a->length);
  return 0;
}

/* ---- the manager ---- */

int utp_transport_init(vorn_core *core) {
  if (core->utp) {
    core_log_line("uTP already initialized");
    return -1;
  }
  utp_manager *m = (utp_manager *)core_malloc(sizeof *m);
  if (!m) {
    core_log_line("Failed to allocate uTP context");
    return -1;
  }
  memset(m, 0, sizeof *m);
  for (int i = 0; i < UTP_SLOT_COUNT; i++) slot_reset(&m->slots[i], i);
  m->endpoint = utp_endpoint_create(2);
  if (!m->endpoint) {
    core_log_line("Failed to create uTP context");
    core_free(m);
    return -1;
  }
  m->path_send = ice_slot_send;
  // The callbacks take the core from this variable and not from the endpoint, so they act for the
  // core that was initialised last.
  utp_core = core;
  const struct {
    int index;
    utp_callback fn;
  } table[] = {
      {UTP_CB_ACCEPT, cb_accept},       {UTP_CB_ERROR, cb_error},
      {UTP_CB_READ, cb_read},           {UTP_CB_STATE_CHANGE, cb_state},
      {UTP_CB_MTU, cb_mtu},             {UTP_CB_MILLISECONDS, cb_milliseconds},
      {UTP_CB_MICROSECONDS, cb_microseconds}, {UTP_CB_RANDOM, cb_random},
      {UTP_CB_LOG, cb_log},             {UTP_CB_SEND, cb_send},
      {UTP_CB_READ_BUFFER, cb_read_buffer},
  };
  for (const auto &t : table) utp_endpoint_set_callback(m->endpoint, t.index, t.fn);
  utp_endpoint_set_user(m->endpoint, core);
  m->initialised = 1;
  // Stored last, so a failed start leaves core->utp null and init can be called again.
  core->utp = m;
  return 0;
}

void utp_transport_free(vorn_core *core) {
  utp_manager *m = manager(core);
  if (!m) return;
  // The endpoint goes first, because its connections hold pointers to slots that live inside the
  // manager's memory.
  utp_endpoint_destroy(m->endpoint);
  core_free(m);
  core->utp = nullptr;
  if (utp_core == core) utp_core = nullptr;
}

void utp_transport_set_accept(vorn_core *core, utp_slot_event_fn accept, void *user) {
  utp_manager *m = manager(core);
  if (!m) return;
  m->accept = accept;
  m->accept_user = user;
}

void utp_transport_set_path(vorn_core *core, utp_path_send_fn send) {
  utp_manager *m = manager(core);
  // Never left null, since cb_send calls path_send without checking it.
  if (m) m->path_send = send ? send : ice_slot_send;
}

// Replaces the whole set at once. An owner lets go by passing null for everything; the layer's
// callbacks then still track the state, count bytes and close a finished stream, but tell nobody.
void utp_slot_set_callbacks(utp_slot *slot, utp_slot_event_fn on_connect, utp_slot_read_fn on_read,
                            utp_slot_event_fn on_writable, utp_slot_error_fn on_error, utp_slot_event_fn on_eof,
                            void *user) {
  if (!slot) return;
  slot->on_connect = on_connect;
  slot->on_read = on_read;
  slot->on_writable = on_writable;
  slot->on_error = on_error;
  slot->on_eof = on_eof;
  slot->user = user;
}

long utp_slot_write(utp_slot *slot, const uint8_t *data, size_t length) {
  if (!slot || !slot->conn || slot->state != UTP_SLOT_OPEN) return -1;
  long n = utp_conn_write(slot->conn, data, length);
  if (n > 0) slot->bytes_sent += (uint64_t)n;
  return n;
}

void utp_slot_set_held(utp_slot *slot, size_t held) {
  if (!slot) return;
  // Compared before held is overwritten, and held is stored before the layer is told, because
  // cb_read_buffer reads it. Going from 5000 to 2000 notifies the layer; going from 2000 to 5000
  // does not.
  bool less = held < slot->held;
  slot->held = held;
  if (less && slot->conn) utp_conn_read_drained(slot->conn);
}

uint64_t utp_slot_unanswered_ms(utp_slot *slot) { return slot ? utp_conn_unanswered_ms(slot->conn) : 0; }

void utp_slot_close(utp_slot *slot) {
  if (!slot || !slot->conn) return;
  if (slot->state != UTP_SLOT_CONNECTING && slot->state != UTP_SLOT_OPEN) return;
  // Set before the call, so that a destroy event raised during the close would not have its state
  // overwritten. The slot stays in use until that event arrives.
  slot->state = UTP_SLOT_CLOSING;
  utp_conn_close(slot->conn);
}

void utp_slot_reset(utp_slot *slot) {
  if (!slot || !slot->conn) return;
  if (slot->state != UTP_SLOT_CONNECTING && slot->state != UTP_SLOT_OPEN) return;
  slot->state = UTP_SLOT_CLOSING;
  utp_conn_reset(slot->conn);
}

int utp_transport_wait_ms(vorn_core *core) {
  utp_manager *m = manager(core);
  return m ? utp_next_timeout_ms(m->endpoint) : -1;
}

void utp_transport_periodic(vorn_core *core) {
  utp_manager *m = manager(core);
  if (!m) return;
  utp_check_timeouts(m->endpoint);
  // Runs after the timers, so an ack deferred while they ran goes out in the same pass.
  utp_flush_acks(m->endpoint);
}

utp_slot *utp_transport_connect(vorn_core *core, struct ice_upgrade_slot *ice) {
  utp_manager *m = manager(core);
  if (!ice || !m) return nullptr;
  utp_slot *s = free_slot(m);
  if (!s) {
    core_log_line("uTP: No free sockets in pool");
    return nullptr;
  }
  int n = (int)(s - m->slots);
  slot_reset(s, n);
  synthetic_address(s, 0, (uint8_t)(1 + n), (uint16_t)(10000 + n));
  s->in_use = 1;
  s->ice = ice;
  s->conn = utp_conn_create(m->endpoint);
  if (!s->conn) {
    // With no connection there will be no destroy event to free the slot, so it is released by
    // hand.
    s->in_use = 0;
    s->state = UTP_SLOT_DESTROYED;
    return nullptr;
  }
  // The slot must be linked, with its ice already set, before connecting, so that cb_send can find
  // the path for the first datagram.
  utp_conn_set_user(s->conn, s);
  s->state = UTP_SLOT_CONNECTING;
  if (utp_conn_connect(s->conn, (const struct sockaddr *)&s->remote, s->remote_length) == 0) return s;
  /* The layer frees the slot when it destroys the connection. */
  s->state = UTP_SLOT_CLOSING;
  utp_conn_close(s->conn);
  return nullptr;
}

void utp_transport_input(vorn_core *core, utp_slot *slot, const uint8_t *data, size_t length) {
  utp_manager *m = manager(core);
  if (!m || !slot || !data || length == 0) return;
  // The slot's synthetic address is given as the sender, because the layer looks connections up by
  // address and knows this one by no other.
  utp_endpoint_receive(m->endpoint, data, length, (const struct sockaddr *)&slot->remote, slot->remote_length);
  utp_check_timeouts(m->endpoint);
  utp_flush_acks(m->endpoint);
}

utp_slot *utp_transport_input_ice(vorn_core *core, struct ice_upgrade_slot *ice, const uint8_t *data, size_t length) {
  utp_manager *m = manager(core);
  if (!m || !ice || !data || length == 0) return nullptr;
  int index = ice->index;
  struct sockaddr_in from;
  memset(&from, 0, sizeof from);
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(0x7f000100u | (uint32_t)(index & 0xff));
  from.sin_port = htons((uint16_t)(20000 + index));
  current_ice = ice;
  accepted_on_ice = nullptr;
  utp_endpoint_receive(m->endpoint, data, length, (const struct sockaddr *)&from, sizeof from);
  // Flushed while current_ice may still be set, so that a datagram without a slot can use the
  // path.
  utp_flush_acks(m->endpoint);
  current_ice = nullptr;
  utp_slot *s = accepted_on_ice;
  accepted_on_ice = nullptr;
  // Null as well when the datagram opened nothing new, or when the new slot was freed or lost its
  // path during the calls above.
  return s && s->in_use && s->ice == ice ? s : nullptr;
}

void utp_transport_unbind_ice(vorn_core *core, struct ice_upgrade_slot *ice) {
  utp_manager *m = manager(core);
  // The test for a null ice matters: without it, every slot that has no path would match and be
  // marked as released. The loop does not stop at the first match, because several slots can share
  // a path.
  for (int i = 0; m && ice && i < UTP_SLOT_COUNT; i++)
    if (m->slots[i].ice == ice) {
      m->slots[i].ice = nullptr;
      // Clearing ice alone would let cb_send go on to search by address and perhaps pick another
      // slot's path; this flag stops it before that.
      m->slots[i].path_released = 1;
    }
}
