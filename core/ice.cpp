/* The ICE wrapper: 16 agents, each on a private GLib context that the core's loop prepares, polls,
 * checks and dispatches itself, so the library never runs a thread or a main loop of its own. */
#include "core/ice.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include <glib-object.h>
#include <nice/agent.h>

#include "core/hooks.h"

/* Bytes asked for; the kernel caps it at net.core.rmem_max and counts its own overhead in it. */
#define VORN_ICE_RECEIVE_QUEUE (4 << 20)

/* The loop hands the contexts' descriptors to poll() as they are. */
static_assert(sizeof(GPollFD) == sizeof(struct pollfd), "GPollFD must have struct pollfd's layout");
// Equal size alone would not notice two fields that changed places. The same slots are filled
// through a GPollFD pointer and then read by poll(), so the offsets must agree too.
static_assert(offsetof(GPollFD, events) == offsetof(struct pollfd, events), "GPollFD layout");
static_assert(offsetof(GPollFD, revents) == offsetof(struct pollfd, revents), "GPollFD layout");

/* A STUN host name looked up once off the loop. The thread writes only here; the loop reads the
 * address once done is set. */
struct vorn_ice_resolver {
  // Joined once, in resolver_collect, which then deletes the struct.
  pthread_t thread;
  // A copy of the name, so the thread has no need to look into vorn_ice_state.
  char host[VORN_ICE_STUN_HOST_SIZE];
  char address[VORN_ICE_ADDRESS_SIZE]; /* empty when the name did not resolve */
  // Stored last by the thread with release order and read by the loop with acquire order, which
  // makes the finished address visible along with it.
  std::atomic<int> done;
};

// Null for a null core, before vorn_ice_init and after vorn_ice_free. The public functions test
// for it and then do nothing or report failure.
static vorn_ice_state *state_of(vorn_core *core) { return core ? core->ice : nullptr; }

/* ---- the STUN server's address ---- */

static int is_numeric_address(const char *host) {
  // Sixteen bytes hold an IPv6 address, the larger of the two forms tried here.
  uint8_t buf[16];
  return inet_pton(AF_INET, host, buf) == 1 || inet_pton(AF_INET6, host, buf) == 1;
}

// Takes the first address the lookup returns, IPv4 or IPv6. A failed lookup leaves the address
// empty, and done is set in that case too, so the loop can collect the thread either way.
static void *resolve_thread(void *arg) {
  vorn_ice_resolver *r = (vorn_ice_resolver *)arg;
  struct addrinfo hints, *found = nullptr;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  if (getaddrinfo(r->host, nullptr, &hints, &found) == 0 && found) {
    // The address bytes sit at different offsets in the two socket address types, so the family
    // has to pick the right one.
    const void *bytes = found->ai_family == AF_INET6 ? (const void *)&((struct sockaddr_in6 *)found->ai_addr)->sin6_addr
                                                     : (const void *)&((struct sockaddr_in *)found->ai_addr)->sin_addr;
    if (!inet_ntop(found->ai_family, bytes, r->address, sizeof r->address)) r->address[0] = 0;
  }
  if (found) freeaddrinfo(found);
  r->done.store(1, std::memory_order_release);
  return nullptr;
}

static void resolver_start(vorn_ice_state *s) {
  // The parentheses zero the struct, so address starts out empty and done starts at 0.
  vorn_ice_resolver *r = new (std::nothrow) vorn_ice_resolver();
  if (!r) return;
  snprintf(r->host, sizeof r->host, "%s", s->stun_host);
  if (pthread_create(&r->thread, nullptr, resolve_thread, r) != 0) {
    core_log_line("vorn_ice: Failed to resolve STUN server %s", s->stun_host);
    // No thread exists in this case, so the struct is deleted here and s->resolver stays null. A
    // resolver stored in the state has a thread that must be joined.
    delete r;
    return;
  }
  s->resolver = r;
}

/* Takes the resolved address once the thread is done; wait: block until it is. */
static void resolver_collect(vorn_ice_state *s, int wait) {
  vorn_ice_resolver *r = s->resolver;
  if (!r || (!wait && !r->done.load(std::memory_order_acquire))) return;
  // When done is already set the thread has nothing left to do but return, so this join hardly
  // waits. With wait set it lasts as long as the lookup does.
  pthread_join(r->thread, nullptr);
  if (r->address[0])
    snprintf(s->stun_address, sizeof s->stun_address, "%s", r->address);
  else
    core_log_line("vorn_ice: Failed to resolve STUN server %s", s->stun_host);
  delete r;
  s->resolver = nullptr;
}

/* ---- whether the STUN server is there ---- */

/* A binding request on a connected socket: a host with nothing on the port refuses it at once,
 * while the library would resend its own requests for seconds before it ends gathering. */
static void stun_probe_send(vorn_ice_state *s) {
  // A STUN header is 20 bytes. The first 8 are fixed here, and the last 12 are the transaction id,
  // filled with random bytes for each request.
  uint8_t request[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42};
  core_random_bytes(nullptr, request + 8, 12);
  // On a connected UDP socket the refusal of an earlier datagram is reported by a later call, so
  // this send can return the answer to the request before it. Other errors say nothing about the
  // server and are ignored.
  if (send(s->stun_probe, request, sizeof request, MSG_DONTWAIT) < 0 && errno == ECONNREFUSED) s->stun_refused = 1;
}

static void stun_probe_open(vorn_ice_state *s) {
  struct sockaddr_storage to;
  memset(&to, 0, sizeof to);
  socklen_t length = 0;
  // Both pointers look at the same zeroed storage. Only the one whose family matches the address
  // text is used to fill it.
  struct sockaddr_in *in4 = (struct sockaddr_in *)&to;
  struct sockaddr_in6 *in6 = (struct sockaddr_in6 *)&to;
  if (inet_pton(AF_INET, s->stun_address, &in4->sin_addr) == 1) {
    in4->sin_family = AF_INET;
    in4->sin_port = htons(s->stun_port);
    length = sizeof *in4;
  } else if (inet_pton(AF_INET6, s->stun_address, &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(s->stun_port);
    length = sizeof *in6;
  } else {
    return;
  }
  int fd = socket(to.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return;
  // For UDP this sends nothing. It fixes the peer, and that is what lets the kernel report a
  // refusal on this socket. After a failure stun_probe stays -1 and the next check tries again.
  if (connect(fd, (struct sockaddr *)&to, length) != 0) {
    close(fd);
    return;
  }
  s->stun_probe = fd;
  stun_probe_send(s);
}

/* Whether agents made now should ask the STUN server: not while its host refuses the probe. An
 * answer, or nothing yet, keeps the server; each check asks again for the next one. */
static bool stun_usable(vorn_ice_state *s) {
  // The address is empty while the lookup still runs and after it failed, so agents made then
  // gather without the STUN server.
  if (!s->stun_address[0]) return false;
  if (s->stun_probe < 0) stun_probe_open(s);
  // Without a probe there is no sign against the server, so it is used.
  if (s->stun_probe < 0) return true;
  uint8_t reply[64];
  // Empties the socket, and the latest event decides: a refusal followed by a reply leaves the
  // server usable. An interrupted call is repeated, while an empty queue ends the loop and keeps
  // the earlier verdict.
  for (;;) {
    ssize_t n = recv(s->stun_probe, reply, sizeof reply, MSG_DONTWAIT);
    if (n >= 0)
      s->stun_refused = 0;
    else if (errno == ECONNREFUSED)
      s->stun_refused = 1;
    else if (errno != EINTR)
      break;
  }
  bool usable = !s->stun_refused;
  if (!usable) {
    static unsigned refused_logs;
    if (core_log_allowed(&refused_logs))
      core_log_line("vorn_ice: STUN server %s:%u refused, gathering without it", s->stun_address, s->stun_port);
  }
  // Sent after usable was settled, so a refusal that this send reports counts for the next check
  // and not for this one.
  stun_probe_send(s);
  return usable;
}

/* ---- local addresses for tests ---- */

static void read_local_addresses(vorn_ice_state *s) {
  const char *list = getenv(VORN_ICE_LOCAL_ADDRESSES_ENV);
  if (!list) return;
  const char *p = list;
  while (*p && s->local_address_count < VORN_ICE_LOCAL_ADDRESS_MAX) {
    // Length of the entry up to the next comma or the end of the list. Empty entries have length 0
    // and are passed over.
    size_t n = strcspn(p, ",");
    if (n > 0 && n < VORN_ICE_ADDRESS_SIZE) {
      char *out = s->local_addresses[s->local_address_count];
      memcpy(out, p, n);
      out[n] = 0;
      // The text is already in the slot, but the slot counts only when the address parses. In a
      // list of a good, a malformed and another good entry, the third overwrites the second and
      // the count ends at 2.
      if (is_numeric_address(out)) s->local_address_count++;
    }
    p += n;
    if (*p == ',') p++;
  }
}

/* ---- the context ---- */

int vorn_ice_init(vorn_core *core, const char *stun_host, uint16_t stun_port) {
  if (!core) return -1;
  // A second call changes nothing and still succeeds: the STUN host and port of the first one
  // stay.
  if (core->ice) return 0;
  vorn_ice_state *s = (vorn_ice_state *)core_malloc(sizeof *s);
  if (!s) {
    core_log_line("vorn_ice: Failed to allocate ICE context");
    return -1;
  }
  memset(s, 0, sizeof *s);
  // Zero is a valid agent index, and a valid descriptor for stun_probe below, so "none" has to be
  // -1 in both.
  s->dispatching = -1;
  s->stun_probe = -1;
  s->stun_port = stun_port ? stun_port : VORN_STUN_DEFAULT_PORT;
  // The index is the slot's fixed place in the array. teardown keeps it, and
  // vorn_ice_destroy_agent compares it with dispatching.
  for (int i = 0; i < VORN_ICE_AGENT_MAX; i++) s->agents[i].index = i;
  if (stun_host && stun_host[0]) {
    snprintf(s->stun_host, sizeof s->stun_host, "%s", stun_host);
    if (is_numeric_address(s->stun_host))
      snprintf(s->stun_address, sizeof s->stun_address, "%s", s->stun_host);
    else
      resolver_start(s);
  }
  read_local_addresses(s);
  core->ice = s;
  return 0;
}

// Call this from outside the agents' callbacks. While dispatching names an agent,
// vorn_ice_destroy_agent only marks it, and the state it lives in would be freed underneath the
// running dispatch.
void vorn_ice_free(vorn_core *core) {
  vorn_ice_state *s = state_of(core);
  if (!s) return;
  for (int i = 0; i < VORN_ICE_AGENT_MAX; i++) {
    s->agents[i].destroy_pending = 0;
    if (s->agents[i].used) vorn_ice_destroy_agent(&s->agents[i]);
  }
  // Waits for a lookup that is still running, because the thread writes to its resolver until it
  // ends. This can take as long as the name lookup itself.
  resolver_collect(s, 1);
  if (s->stun_probe >= 0) close(s->stun_probe);
  core_free(s);
  core->ice = nullptr;
}

/* ---- the library's signals, forwarded to the owner ---- */

static int live(const vorn_ice_agent *a) { return a->used && !a->destroy_pending; }

static void on_nice_state(NiceAgent *, guint, guint, guint nice_state, gpointer data) {
  vorn_ice_agent *a = (vorn_ice_agent *)data;
  if (!live(a)) return;
  /* The library counts disconnected as 0; ours is 6, the others keep their numbers. */
  a->state = nice_state == NICE_COMPONENT_STATE_DISCONNECTED ? VORN_ICE_DISCONNECTED : (int)nice_state;
  // The state is stored before the owner hears of it, so a vorn_ice_send made from inside this
  // callback already passes its state check.
  if (a->on_state) a->on_state(a, a->state, a->user);
}

static void on_nice_candidate(NiceAgent *agent, NiceCandidate *candidate, gpointer data) {
  vorn_ice_agent *a = (vorn_ice_agent *)data;
  if (!live(a) || !a->on_candidate) return;
  gchar *line = nice_agent_generate_local_candidate_sdp(agent, candidate);
  // The line is freed as soon as the callback returns, so an owner that wants to keep it must copy
  // it.
  if (line) a->on_candidate(a, line, a->user);
  g_free(line);
}

static void on_nice_gathering_done(NiceAgent *, guint, gpointer data) {
  vorn_ice_agent *a = (vorn_ice_agent *)data;
  if (live(a) && a->on_gathering_done) a->on_gathering_done(a, a->user);
}

// Nothing is forwarded here. The flag stays in the slot until teardown clears it.
static void on_nice_first_check(NiceAgent *, guint, gpointer data) {
  vorn_ice_agent *a = (vorn_ice_agent *)data;
  if (live(a)) a->peer_checking = 1;
}

// Serves the remote candidate as well as the local one: the library call turns whichever candidate
// it is given into a line of text.
static void describe_candidate(NiceAgent *agent, const NiceCandidate *c, char *line, int *type, char *address) {
  gchar *text = nice_agent_generate_local_candidate_sdp(agent, (NiceCandidate *)c);
  snprintf(line, VORN_ICE_CANDIDATE_SIZE, "%s", text ? text : "");
  g_free(text);
  *type = (int)c->type; /* host, srflx, prflx, relay: the library's order is ours */
  char host[NICE_ADDRESS_STRING_LEN];
  nice_address_to_string(&c->addr, host);
  // An IPv6 host gets no brackets, so the port is what follows the last colon.
  snprintf(address, VORN_ICE_ADDRESS_SIZE, "%s:%u", host, nice_address_get_port(&c->addr));
}

/* The uTP stream on the path advertises a window of 1 MiB; a socket queue of the system's default
 * size holds a tenth of that, and whatever a busy loop leaves unread beyond it is lost. */
static void deepen_receive_queue(NiceAgent *agent, guint stream_id, guint component_id) {
  GSocket *socket = nice_agent_get_selected_socket(agent, stream_id, component_id);
  if (!socket) return;
  // 4 << 20 is 4194304 bytes, four times the 1 MiB window. The result of the call below is not
  // checked: when it fails, the queue just keeps its size.
  int size = VORN_ICE_RECEIVE_QUEUE;
  setsockopt(g_socket_get_fd(socket), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  // Gives back the reference that the getter handed out. The agent keeps its own, so the socket
  // stays open.
  g_object_unref(socket);
}

// When the library moves to another pair this runs again: the descriptions are overwritten, and
// the socket of the new pair gets its deep queue as well.
static void on_nice_selected_pair(NiceAgent *agent, guint stream_id, guint component_id, NiceCandidate *local,
                                  NiceCandidate *remote, gpointer data) {
  vorn_ice_agent *a = (vorn_ice_agent *)data;
  if (!live(a) || !local || !remote) return;
  describe_candidate(agent, local, a->selected_local, &a->selected_local_type, a->selected_local_address);
  describe_candidate(agent, remote, a->selected_remote, &a->selected_remote_type, a->selected_remote_address);
  deepen_receive_queue(agent, stream_id, component_id);
}

static void on_nice_recv(NiceAgent *, guint, guint, guint length, gchar *data, gpointer user) {
  vorn_ice_agent *a = (vorn_ice_agent *)user;
  if (live(a) && a->on_recv) a->on_recv(a, (const uint8_t *)data, length, a->user);
}

/* ---- agents ---- */

static void add_local_addresses(const vorn_ice_state *s, NiceAgent *nice) {
  for (int i = 0; i < s->local_address_count; i++) {
    NiceAddress addr;
    nice_address_init(&addr);
    // When no address is added the library gathers from the interfaces it finds itself, which is
    // the case whenever the environment variable is not set.
    if (nice_address_set_from_string(&addr, s->local_addresses[i])) nice_agent_add_local_address(nice, &addr);
  }
}

/* Drops the library agent and drains its context until nothing is left to run, so every socket
 * and source the agent had is gone before the context is. */
static void teardown(vorn_ice_state *s, vorn_ice_agent *a) {
  GMainContext *ctx = (GMainContext *)a->context;
  NiceAgent *nice = (NiceAgent *)a->nice;
  if (nice) {
    // Comes before the drain below, which may still dispatch events: with the signals and the
    // receive function detached, none of them reaches an agent that is being taken apart.
    g_signal_handlers_disconnect_by_data(nice, a);
    if (a->stream_id) nice_agent_attach_recv(nice, a->stream_id, 1, ctx, nullptr, nullptr);
    g_object_unref(nice);
  }
  if (ctx) {
    // Runs without blocking and stops at the first round that dispatches nothing.
    while (g_main_context_iteration(ctx, FALSE)) {
    }
    g_main_context_release(ctx);
    g_main_context_unref(ctx);
  }
  // The agent still owns a range of the shared poll array, and its sockets are now closed. poll()
  // ignores negative descriptors, so vorn_ice_process does not watch a number the system may
  // already have given to something else.
  if (s && a->prepared)
    for (int i = 0; i < a->poll_count; i++) s->poll_fds[a->poll_offset + i].fd = -1;
  int index = a->index;
  // Clearing the slot also sets used to 0, which makes it free for the next agent.
  memset(a, 0, sizeof *a);
  a->index = index;
}

// Fills the first free slot. A slot with a pending destroy still counts as used, so it is not
// handed out before its teardown. Gathering does not start here, which leaves the caller time to
// install its callbacks.
vorn_ice_agent *vorn_ice_create_agent(vorn_core *core, const uint8_t *luid, const uint8_t *ruid, int initiator) {
  vorn_ice_state *s = state_of(core);
  if (!s) return nullptr;
  vorn_ice_agent *a = nullptr;
  for (int i = 0; i < VORN_ICE_AGENT_MAX && !a; i++)
    if (!s->agents[i].used) a = &s->agents[i];
  if (!a) {
    core_log_line("vorn_ice: Agent pool exhausted");
    return nullptr;
  }
  resolver_collect(s, 0);

  GMainContext *ctx = g_main_context_new();
  // Makes the calling thread the owner of the context. Preparing, checking and dispatching it need
  // that ownership, so the loop must run on the thread that creates the agents.
  if (!g_main_context_acquire(ctx)) {
    core_log_line("vorn_ice: Failed to create ICE agent");
    g_main_context_unref(ctx);
    return nullptr;
  }
  // From here on the failure paths go through teardown, which copes with a missing library agent
  // or stream and frees the slot again.
  a->used = 1;
  a->core = core;
  a->context = (struct _GMainContext *)ctx;
  a->initiator = initiator ? 1 : 0;
  if (luid) memcpy(a->luid, luid, VORN_ID_LEN);
  if (ruid) memcpy(a->ruid, ruid, VORN_ID_LEN);

  NiceAgent *nice = nice_agent_new_full(ctx, NICE_COMPATIBILITY_RFC5245, NICE_AGENT_OPTION_NONE);
  if (!nice) {
    core_log_line("vorn_ice: Failed to create ICE agent");
    teardown(s, a);
    return nullptr;
  }
  a->nice = (struct _NiceAgent *)nice;
  // The property list takes its values as variable arguments, so their types must match the
  // properties exactly, hence the casts, and a null must end the list.
  g_object_set(nice, "controlling-mode", (gboolean)a->initiator, "ice-tcp", FALSE, "upnp", FALSE, nullptr);
  if (stun_usable(s))
    g_object_set(nice, "stun-server", s->stun_address, "stun-server-port", (guint)s->stun_port, nullptr);
  add_local_addresses(s, nice);
  // One stream with one component, which is why the later calls pass component 1.
  a->stream_id = nice_agent_add_stream(nice, 1);
  // Received data is tied to the agent's own context, so on_nice_recv runs when vorn_ice_process
  // dispatches it.
  if (!a->stream_id || !nice_agent_attach_recv(nice, a->stream_id, 1, ctx, on_nice_recv, a)) {
    core_log_line("vorn_ice: Failed to create ICE agent");
    teardown(s, a);
    return nullptr;
  }
  // The slot is passed as the data of all five handlers, which is how teardown finds and
  // disconnects them in one call.
  g_signal_connect(nice, "component-state-changed", G_CALLBACK(on_nice_state), a);
  g_signal_connect(nice, "new-candidate-full", G_CALLBACK(on_nice_candidate), a);
  g_signal_connect(nice, "candidate-gathering-done", G_CALLBACK(on_nice_gathering_done), a);
  g_signal_connect(nice, "new-selected-pair-full", G_CALLBACK(on_nice_selected_pair), a);
  g_signal_connect(nice, "initial-binding-request-received", G_CALLBACK(on_nice_first_check), a);
  return a;
}

// Replaces the whole set. Null functions are allowed, as the handlers test them before calling.
// Events that come while none is set are not kept, so install the callbacks before
// vorn_ice_start_gathering.
void vorn_ice_set_callbacks(vorn_ice_agent *agent, vorn_ice_state_fn on_state, vorn_ice_candidate_fn on_candidate,
                            vorn_ice_gathering_done_fn on_gathering_done, vorn_ice_recv_fn on_recv, void *user) {
  if (!agent) return;
  agent->on_state = on_state;
  agent->on_candidate = on_candidate;
  agent->on_gathering_done = on_gathering_done;
  agent->on_recv = on_recv;
  agent->user = user;
}

int vorn_ice_start_gathering(vorn_ice_agent *agent) {
  if (!agent || !live(agent)) return -1;
  if (!nice_agent_gather_candidates((NiceAgent *)agent->nice, agent->stream_id)) {
    core_log_line("vorn_ice: Failed to start gathering: %d", -1);
    return -1;
  }
  // Only a new agent moves to gathering here. If the library already reported a state during the
  // call above, on_nice_state has stored it and it must not be overwritten.
  if (agent->state == VORN_ICE_NEW) agent->state = VORN_ICE_GATHERING;
  return 0;
}

int vorn_ice_get_local_sdp(vorn_ice_agent *agent, char *buffer, size_t size) {
  if (!agent || !live(agent) || !buffer || size == 0) return -1;
  gchar *sdp = nice_agent_generate_local_sdp((NiceAgent *)agent->nice);
  size_t length = sdp ? strlen(sdp) : 0;
  int rc = -1;
  // Strictly less in both tests, which leaves room for the terminator. The text goes into both
  // buffers or into neither.
  if (sdp && length < size && length < sizeof agent->local_sdp) {
    memcpy(buffer, sdp, length + 1);
    memcpy(agent->local_sdp, sdp, length + 1);
    rc = 0;
  }
  g_free(sdp);
  return rc;
}

int vorn_ice_set_remote_sdp(vorn_ice_agent *agent, const char *sdp) {
  if (!agent || !live(agent) || !sdp) return -1;
  // Looks no further than the size of remote_sdp, so a longer or unterminated text is refused
  // without being read to its end.
  size_t length = strnlen(sdp, sizeof agent->remote_sdp);
  if (length >= sizeof agent->remote_sdp) {
    core_log_line("vorn_ice: Failed to set remote SDP: %d", -1);
    return -1;
  }
  int parsed = nice_agent_parse_remote_sdp((NiceAgent *)agent->nice, sdp);
  // The library returns the number of candidates it added, or a negative error, so a description
  // without a candidate is a failure too.
  if (parsed < 1) {
    core_log_line("vorn_ice: Failed to set remote SDP: %d", parsed);
    return -1;
  }
  memcpy(agent->remote_sdp, sdp, length + 1);
  return 0;
}

int vorn_ice_send(vorn_ice_agent *agent, const uint8_t *data, size_t length) {
  if (!agent || !live(agent) || !data) return -1;
  if (agent->state != VORN_ICE_CONNECTED && agent->state != VORN_ICE_COMPLETED) return -1;
  gint sent = nice_agent_send((NiceAgent *)agent->nice, agent->stream_id, 1, (guint)length, (const gchar *)data);
  // A datagram counts only when it went out whole. When the library cannot take it now the caller
  // gets -1 as well, and nothing is queued here for another try.
  if (sent < 0 || (size_t)sent != length) {
    core_log_line("vorn_ice: Send failed: %d", sent);
    return -1;
  }
  return 0;
}

void vorn_ice_destroy_agent(vorn_ice_agent *agent) {
  if (!agent || !agent->used) return;
  vorn_ice_state *s = state_of(agent->core);
  // Cleared before the pending check, so an agent whose teardown has to wait makes no more calls
  // to its owner.
  agent->on_state = nullptr;
  agent->on_candidate = nullptr;
  agent->on_gathering_done = nullptr;
  agent->on_recv = nullptr;
  agent->user = nullptr;
  if (s && s->dispatching == agent->index) {
    /* Its context is running this call; the library must unwind before the agent goes. */
    agent->destroy_pending = 1;
    // The slot stays used until vorn_ice_process has returned from the dispatch and tears it down.
    return;
  }
  teardown(s, agent);
}

/* ---- the user-polled mode ---- */

int vorn_ice_get_poll_fds(vorn_core *core, struct pollfd *fds, int max, int *timeout_ms) {
  if (!fds || max <= 0) return -1;
  vorn_ice_state *s = state_of(core);
  // The idle timeout is the upper limit, and agents can only shorten it. Waits of 50, none and 20
  // ms give 20 when the idle timeout is longer than that.
  int timeout = VORN_ICE_IDLE_TIMEOUT_MS;
  if (!s) {
    if (timeout_ms) *timeout_ms = timeout;
    return 0;
  }
  resolver_collect(s, 0);
  s->poll_count = 0;
  for (int i = 0; i < VORN_ICE_AGENT_MAX; i++) {
    vorn_ice_agent *a = &s->agents[i];
    a->prepared = 0;
    if (!live(a)) continue;
    GMainContext *ctx = (GMainContext *)a->context;
    gint priority = 0, wait = -1;
    gboolean ready = g_main_context_prepare(ctx, &priority);
    int room = VORN_ICE_POLL_MAX - s->poll_count;
    // An agent gets at most its own share, and less when the array is nearly full, so one with
    // many sockets cannot push out the others.
    if (room > VORN_ICE_AGENT_FDS) room = VORN_ICE_AGENT_FDS;
    GPollFD *mine = (GPollFD *)&s->poll_fds[s->poll_count];
    // Writes at most room descriptors but returns how many the context wants, so a larger result
    // means that some were left out. A wait of -1 means no timer is due.
    int wanted = g_main_context_query(ctx, priority, &wait, mine, room);
    if (wanted > room) {
      static unsigned too_many;
      if (core_log_allowed(&too_many))
        core_log_line("vorn_ice: agent %d watches %d of its %d descriptors", i, room, wanted);
      wanted = room;
      wait = 10; /* what is not watched is checked soon */
    }
    a->prepared = 1;
    a->max_priority = priority;
    a->poll_offset = s->poll_count;
    a->poll_count = wanted;
    s->poll_count += wanted;
    if (ready) wait = 0;
    if (wait >= 0 && wait < timeout) timeout = wait;
  }
  // The caller's array may be shorter than the list. Descriptors left out of it do not wake the
  // caller, but vorn_ice_process still polls them from its own array.
  int n = s->poll_count < max ? s->poll_count : max;
  for (int i = 0; i < n; i++) {
    fds[i] = s->poll_fds[i];
    fds[i].revents = 0;
  }
  if (timeout_ms) *timeout_ms = timeout;
  return n;
}

// Second half of the round. It polls its own array again without waiting, so the caller need not
// hand back the results of its own poll().
void vorn_ice_process(vorn_core *core, int *timeout_ms) {
  if (timeout_ms) *timeout_ms = VORN_ICE_IDLE_TIMEOUT_MS;
  vorn_ice_state *s = state_of(core);
  if (!s) return;
  for (int i = 0; i < s->poll_count; i++) s->poll_fds[i].revents = 0;
  if (s->poll_count > 0 && poll(s->poll_fds, (nfds_t)s->poll_count, 0) < 0 && errno != EINTR && errno != EAGAIN) {
    static unsigned poll_failures;
    if (core_log_allowed(&poll_failures)) core_log_line("vorn_ice: poll failed: %s", strerror(errno));
  }
  for (int i = 0; i < VORN_ICE_AGENT_MAX; i++) {
    vorn_ice_agent *a = &s->agents[i];
    if (!a->used || !a->prepared) continue; /* created or freed since the descriptors were taken */
    // A preparation is used up once. Calling this again before vorn_ice_get_poll_fds dispatches
    // nothing.
    a->prepared = 0;
    GMainContext *ctx = (GMainContext *)a->context;
    GPollFD *mine = (GPollFD *)&s->poll_fds[a->poll_offset];
    if (g_main_context_check(ctx, a->max_priority, mine, a->poll_count)) {
      // Names the agent whose callbacks may now run, so that destroying it from one of them is put
      // off, while another agent can be torn down at once.
      s->dispatching = i;
      g_main_context_dispatch(ctx);
      s->dispatching = -1;
    }
    // Out of the dispatch now, so the library has unwound and the context can be released.
    if (a->destroy_pending) teardown(s, a);
  }
  s->poll_count = 0;
}

/* ---- what the uTP layer takes ---- */

uint32_t vorn_ice_random32(void) {
  uint32_t r = 0;
  core_random_bytes(nullptr, (unsigned char *)&r, sizeof r);
  return r;
}

uint64_t vorn_ice_monotonic_us(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // The cast comes before the multiplication, so it is done in 64 bits. 2 s and 500000 ns give
  // 2000000 + 500 = 2000500 us, and vorn_ice_monotonic_ms makes 2000 of that, rounding down.
  return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}

uint64_t vorn_ice_monotonic_ms(void) { return vorn_ice_monotonic_us() / 1000u; }
