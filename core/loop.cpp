/* The poll loop: the descriptor set each part fills and reads, and one pass of the loop with its
 * phases in order. The clock and the poll call can be replaced, so tests drive passes without waiting. */
#include <errno.h>
#include <fcntl.h>
#include <string.h>

#include "core/app_news.h"
#include "core/app_transport.h"
#include "core/connection.h"
#include "core/dht_glue.h"
#include "core/dispatch.h"
#include "core/handshake.h"
#include "core/hooks.h"
#include "core/ice.h"
#include "core/net.h"
#include "core/relay.h"
#include "core/stun_server.h"
#include "core/timers.h"
#include "core/utp_sockets.h"

/* The longest a pass waits for something to serve. */
#define LOOP_WAIT_MS 100

static core_clock_fn loop_clock = time;
static core_poll_fn loop_poll = poll;
static time_t last_tick_second;
static int ticked_once;
static unsigned presweep_count;

void core_loop_set_clock(core_clock_fn fn) { loop_clock = fn ? fn : time; }
void core_loop_set_poll(core_poll_fn fn) { loop_poll = fn ? fn : poll; }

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

/* A descriptor closed behind the loop's back makes poll() answer at once with POLLNVAL. The loop
 * then checks every descriptor before polling (one system call each), pass after pass, until a pass
 * finds none closed; in the usual case no pass pays for those checks. */
static int descriptors_suspect;

static void log_presweep(int fd) {
  if (++presweep_count <= 5) core_log_line("select pre-sweep: fd %d is closed but still in mask — clearing", fd);
}

/* Takes descriptors that are closed out of the set before polling; how many there were. */
static int presweep(core_pollset *set) {
  int found = 0;
  for (int i = 0; i < set->count; i++) {
    int fd = set->fds[i].fd;
    if (fd < 0 || fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    log_presweep(fd);
    set->fds[i].fd = -1; /* poll skips negative descriptors */
    found++;
  }
  return found;
}

/* The same after polling, for what poll() found closed; how many there were. */
static int sweep_closed(core_pollset *set) {
  int found = 0;
  for (int i = 0; i < set->count; i++) {
    int fd = set->fds[i].fd;
    if (fd < 0 || !(set->fds[i].revents & POLLNVAL)) continue;
    log_presweep(fd);
    set->fds[i].fd = -1; /* its slot reads as not ready */
    found++;
  }
  return found;
}

/* Where this pass put the loop's own descriptors in the set; -1 when not watched. */
typedef struct loop_slots {
  int peer_listener;
  int nearby;
  int dht_fd;
  int dht;
  int stun;
} loop_slots;

/* Every part adds what it waits on; returns the poll timeout (100 ms, or sooner when ICE or the
 * uTP timers ask). */
static int watch_phase(vorn_core *core, const core_options *o, core_pollset *set, loop_slots *slots) {
  set->count = 0;
  slots->peer_listener = o->peer_server ? peer_listener_watch(core, set) : -1;
  slots->nearby = o->nearby_listen ? core_pollset_add(set, nearby_socket_fd(), POLLIN) : -1;
  slots->dht_fd = core->dht ? dht_socket(core) : -1;
  slots->dht = core_pollset_add(set, slots->dht_fd, POLLIN);
  slots->stun = core_pollset_add(set, stun_server_fd(core), POLLIN);
  if (o->relay_sockets) relay_loop_watch(core, set);
  if (o->app_server) app_loop_watch(core, set);
  connection_loop_watch(core, set);

  int timeout = LOOP_WAIT_MS;
  /* A resend or probe on a quiet path is due within the streams' timer interval, not at the
   * next datagram or the loop's own tick. */
  int streams = utp_transport_wait_ms(core);
  if (streams >= 0 && streams < timeout) timeout = streams;
  if (core->ice) {
    /* Each with the events its context asks for: a socket whose send would block waits for POLLOUT. */
    struct pollfd ice_fds[VORN_ICE_POLL_MAX];
    int wanted = 100;
    int n = vorn_ice_get_poll_fds(core, ice_fds, VORN_ICE_POLL_MAX, &wanted);
    for (int i = 0; i < n; i++) core_pollset_add(set, ice_fds[i].fd, ice_fds[i].events);
    if (wanted < timeout) timeout = wanted < 0 ? 0 : wanted;
  }
  if (descriptors_suspect) descriptors_suspect = presweep(set) > 0;
  return timeout;
}

/* In fixed order; the listener comes last, so connections that ended this pass free their
 * contexts before a new one asks. */
static void serve_phase(vorn_core *core, const core_options *o, core_pollset *set, const loop_slots *slots) {
  if (sweep_closed(set) > 0) descriptors_suspect = 1;
  if (core_pollset_readable(set, slots->nearby)) nearby_socket_read();
  if (core_pollset_readable(set, slots->dht)) dht_socket_read(core, slots->dht_fd);
  if (core_pollset_readable(set, slots->stun)) stun_server_read(core);
  if (o->relay_sockets) relay_loop_serve(core, set);
  if (o->app_server) app_loop_serve(core, set);
  app_news_drain(core);
  connection_loop_serve(core, set);
  if (core_pollset_readable(set, slots->peer_listener)) peer_listener_accept(core);
}

static void dispatch_events(vorn_core *core) {
  core_event *event;
  while ((event = core_event_pop()) != nullptr) core_event_dispatch(core, event);
}

/* Any change of the second ticks, so a clock stepped backwards does not stall the timers. */
static void tick_phase(vorn_core *core) {
  time_t now = loop_clock(nullptr);
  if (ticked_once && now == last_tick_second) return;
  ticked_once = 1;
  last_tick_second = now;
  core_tick(core);
  dht_glue_periodic(core);
}

static void drive_paths(vorn_core *core) {
  if (core->ice) {
    int ice_timeout = 0;
    vorn_ice_process(core, &ice_timeout);
  }
  utp_transport_periodic(core);
  ice_upgrade_periodic(core);
  link_resume_periodic(core);
}

/* Polls, and makes the next handshake's key pair in idle time when one is wanted: when nothing
 * waits to be served and no handshake is under way (its next message would wait behind the work),
 * or when a whole wait passed with nothing to serve. */
static int poll_and_make_key(vorn_core *core, core_pollset *set, int timeout) {
  if (!handshake_key_wanted(core)) return loop_poll(set->fds, (nfds_t)set->count, timeout);
  if (!handshake_under_way(core)) {
    int ready = loop_poll(set->fds, (nfds_t)set->count, 0);
    if (ready != 0) return ready;
    handshake_make_key(core);
    return loop_poll(set->fds, (nfds_t)set->count, timeout);
  }
  int ready = loop_poll(set->fds, (nfds_t)set->count, timeout);
  if (ready == 0 && timeout >= LOOP_WAIT_MS) handshake_make_key(core);
  return ready;
}

void core_loop_pass(vorn_core *core) {
  const core_options *o = core_get_options();
  static core_pollset set;
  loop_slots slots;

  int timeout = watch_phase(core, o, &set, &slots);
  int ready = poll_and_make_key(core, &set, timeout);
  if (ready < 0) {
    if (errno == EINTR) return;
    int e = errno;
    core_log_line("select() failed: %s (errno=%d) — fatal", strerror(e), e);
    core_fatal(1);
  }
  /* Served even when nothing is ready: an app dropped for a failed write during the last pass is
   * no longer watched, and only the serve phase ends it and tells the others it left. */
  serve_phase(core, o, &set, &slots);
  dispatch_events(core);
  tick_phase(core);
  drive_paths(core);
}
