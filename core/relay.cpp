/* The relay client: control connections to relay servers, one per (server, local identity), the
 * relayed sessions they announce, the address parsers of relay and transport URLs and the "relay." ops. */
#include "core/relay.h"

#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/cbor.h"
#include "core/connection.h"
#include "core/connection_manager.h"
#include "core/handshake.h"
#include "core/hooks.h"
#include "core/host_config.h"
#include "core/ice.h"
#include "core/identity.h"
#include "core/net.h"
#include "core/op_args.h"
#include "core/ops.h"
#include "core/timers.h"

// The text buffer size of the add and remove handlers' server argument.
#define RELAY_TEXT_MAX 256
// The whole "relay.list" reply is built in one buffer of this size.
#define RELAY_LIST_BUFFER 16384
#define RELAY_ADDRESS_EXAMPLE "192.0.2.1:40000"
/* The servers one report or one save names at most: far more than any list holds in practice. */
#define RELAY_SERVERS_MAX 64

// The codes of the "relay." ops: 305 for a reply that could not be encoded, 306 for an argument
// that is absent or unusable. A change that could not be saved is answered with RPC_ERR_INTERNAL
// instead.
enum {
  RELAY_OP_WRITE_FAILED = 305,
  RELAY_OP_BAD_ARG = 306,
};

// An entry whose uid equals this is not dialled by relay_client_periodic.
static const uint8_t zero_id[VORN_ID_LEN] = {0};

/* ---- addresses ---- */

bool is_relay_url(const char *text, size_t length) { return length >= 8 && strncmp(text, "relay://", 8) == 0; }

int parse_ipv4(const char *text, size_t length, uint8_t *ipv4) {
  const char *start = text, *end = text + length;
  // Stopping one short of the end keeps p[1] inside the text, which need not be zero-terminated.
  for (const char *p = text; p + 1 < end; p++)
    if (p[0] == '/' && p[1] == '/') {
      start = p + 2;
      break;
    }
  const char *colon = (const char *)memchr(start, ':', (size_t)(end - start));
  if (!colon) {
    core_log_line("IP addr parse error");
    return 1;
  }
  size_t n = (size_t)(colon - start);
  if (n > 15) {
    core_log_line("Parse error, IP part seems too long");
    return 1;
  }
  if (n < 7) {
    core_log_line("Parse error, IP part seems too short");
    return 1;
  }
  char part[16];
  memcpy(part, start, n);
  part[n] = 0;
  const char *p = part;
  uint8_t out[4];
  for (int i = 0; i < 4; i++) {
    char *after = nullptr;
    // strtol would take leading blanks or a sign, as in " 1" or "+1", so a part has to begin with
    // a digit.
    if (*p < '0' || *p > '9') {
      core_log_line("IP addr parse error");
      return 1;
    }
    long v = strtol(p, &after, 10);
    // The first three numbers must end at a dot and the fourth at the end of the copy, which turns
    // down both "1.2.3" and "1.2.3.4.5".
    if (v < 0 || v > 255 || after == p || (i < 3 && *after != '.') || (i == 3 && *after != 0)) {
      core_log_line("IP addr parse error");
      return 1;
    }
    out[i] = (uint8_t)v;
    p = after + 1;
  }
  memcpy(ipv4, out, 4);
  return 0;
}

int parse_port(const char *text, size_t length, uint16_t *port) {
  const char *colon = nullptr;
  for (size_t i = 0; i < length; i++)
    if (text[i] == ':') colon = text + i;
  if (!colon) return 1;
  char digits[16];
  size_t n = length - (size_t)(colon + 1 - text);
  if (n == 0 || n >= sizeof digits) return 1;
  // The text is bounded by its length, not by a zero, so the digits are copied and terminated
  // before strtol reads them.
  memcpy(digits, colon + 1, n);
  digits[n] = 0;
  long v = strtol(digits, nullptr, 10);
  if ((v & 0xffff) == 0) return 1;
  *port = (uint16_t)v;
  return 0;
}

// Only the address decides the result: without a usable port this still returns 0 and *port keeps
// the caller's value. Callers therefore set the port to 0 beforehand and, where a port is
// required, test it afterwards as parse_server does.
int parse_url_ip_port(const char *text, size_t length, uint8_t *ipv4, uint16_t *port) {
  if (parse_ipv4(text, length, ipv4) != 0) return 1;
  parse_port(text, length, port);
  return 0;
}

void relay_transport_text(char *buffer, size_t size, const uint8_t *ipv4, uint16_t port) {
  snprintf(buffer, size, "vorn://%d.%d.%d.%d:%d", ipv4[0], ipv4[1], ipv4[2], ipv4[3], (int)port);
}

void relay_default_transport_text(char *buffer, size_t size) {
  uint8_t ip[4] = {0};
  uint16_t port = 0;
  const char *text = VORN_DEFAULT_RELAY;
  parse_url_ip_port(text, strlen(text), ip, &port);
  relay_transport_text(buffer, size, ip, port);
}

static void server_text(char *buffer, size_t size, const uint8_t *ipv4, uint16_t port) {
  snprintf(buffer, size, "%d.%d.%d.%d:%d", ipv4[0], ipv4[1], ipv4[2], ipv4[3], (int)port);
}

/* A server address with a port, as every relay needs; false (logged by the parser) otherwise. */
static bool parse_server(const char *text, size_t length, uint8_t *ipv4, uint16_t *port) {
  *port = 0;
  return parse_url_ip_port(text, length, ipv4, port) == 0 && *port != 0;
}

/* ---- the list ---- */

static bool is_local_identity(vorn_core *core, const uint8_t *uid) {
  // An identity that is known but has no private key here does not count as local.
  vorn_identity *r = identity_find(core, uid);
  return r && r->has_privkey;
}

// Restarts the entry's clock along with the change, even when the state stays the same.
// relay_client_periodic measures its time-outs from last_change_tick, so a state assigned without
// this would inherit the age of the one before.
static void set_state(vorn_core *core, relay_entry *e, relay_state state) {
  e->state = state;
  e->last_change_tick = core->tick;
}

// Appends an entry for one server and one identity, the first local identity when uid is null. The
// result is null for a duplicate as well as for a bad address, no local identity or no memory, so
// null does not by itself mean failure. No socket is opened here: the entry waits in RELAY_INITIAL
// for the periodic timer.
relay_entry *relay_entry_add(vorn_core *core, const char *text, const uint8_t *uid) {
  uint8_t first[1][VORN_ID_LEN];
  if (!uid) {
    if (local_identity_uids(core, first, 1) < 1) return nullptr;
    uid = first[0];
  }
  uint8_t ip[4];
  uint16_t port;
  /* An address that does not parse would be dialled, failing, for ever: it makes no entry. */
  if (!parse_server(text, strlen(text), ip, &port)) return nullptr;
  // The duplicate search also finds the end of the list: tail ends up at the last next field, or
  // at core->relays when the list is empty, so the new entry goes last.
  relay_entry **tail = &core->relays;
  for (relay_entry *e = core->relays; e; e = e->next) {
    if (memcmp(e->ipv4, ip, 4) == 0 && e->port == port && memcmp(e->uid, uid, VORN_ID_LEN) == 0) return nullptr;
    tail = &e->next;
  }
  relay_entry *e = (relay_entry *)core_malloc(sizeof *e);
  if (!e) {
    core_log_line("Could not allocate relay entry");
    return nullptr;
  }
  memset(e, 0, sizeof *e);
  // Zero is a valid descriptor and -1 is the mark for none, so the memset is not enough for these
  // two fields.
  e->socket = -1;
  e->poll_slot = -1;
  memcpy(e->uid, uid, VORN_ID_LEN);
  memcpy(e->ipv4, ip, 4);
  e->port = port;
  /* Stamped now, so the first connect has its full time however late the timer first runs. */
  set_state(core, e, RELAY_INITIAL);
  *tail = e;
  return e;
}

// One entry per local identity for this server. With more than RELAY_IDENTITY_LIMIT identities
// none is added at all, rather than entries for some of them.
void relay_add_defaults(vorn_core *core, const char *address) {
  if (local_identity_count(core) > RELAY_IDENTITY_LIMIT) return;
  uint8_t uids[RELAY_MAX_IDENTITIES][VORN_ID_LEN];
  int n = local_identity_uids(core, uids, RELAY_MAX_IDENTITIES);
  for (int i = 0; i < n; i++) relay_entry_add(core, address, uids[i]);
}

void relay_add_configured(vorn_core *core) {
  for (int i = 0; i < core->configured_relay_count && i < VORN_CONFIG_RELAYS; i++)
    relay_add_defaults(core, core->configured_relays[i]);
}

// Collects distinct servers into the two parallel arrays and returns how many. Two identities on
// the same two servers make four entries but two servers. The configured servers are consulted
// only when the list has no entry and the caller asked for the fallback.
int relay_servers(vorn_core *core, uint8_t (*ipv4)[4], uint16_t *ports, int max, bool configured_fallback) {
  int n = 0;
  auto note = [&](const uint8_t *ip, uint16_t port) {
    for (int i = 0; i < n; i++)
      if (memcmp(ipv4[i], ip, 4) == 0 && ports[i] == port) return;
    // The duplicate test comes first; a new server beyond max is left out without a sign to the
    // caller.
    if (n >= max) return;
    memcpy(ipv4[n], ip, 4);
    ports[n++] = port;
  };
  for (relay_entry *e = core->relays; e; e = e->next) note(e->ipv4, e->port);
  if (n > 0 || !configured_fallback) return n;
  for (int i = 0; i < core->configured_relay_count && i < VORN_CONFIG_RELAYS; i++) {
    const char *t = core->configured_relays[i];
    uint8_t ip[4];
    uint16_t port;
    if (parse_server(t, strnlen(t, VORN_CONFIG_RELAY_SIZE), ip, &port)) note(ip, port);
  }
  return n;
}

// Gives an identity the servers already in use, so that it is reachable where the others are:
// those of the list, else the configured ones, else the built-in default. Calling it again is
// harmless because relay_entry_add turns duplicates away.
void relay_add_for_identity(vorn_core *core, const uint8_t *uid) {
  if (local_identity_count(core) > RELAY_IDENTITY_LIMIT) return;
  uint8_t ips[RELAY_SERVERS_MAX][4];
  uint16_t ports[RELAY_SERVERS_MAX];
  int n = relay_servers(core, ips, ports, RELAY_SERVERS_MAX, true);
  char text[VORN_CONFIG_RELAY_SIZE];
  if (n == 0) {
    relay_default_transport_text(text, sizeof text);
    relay_entry_add(core, text, uid);
    return;
  }
  for (int i = 0; i < n; i++) {
    relay_transport_text(text, sizeof text, ips[i], ports[i]);
    relay_entry_add(core, text, uid);
  }
}

/* Relayed sessions copied their id when they were opened; none keeps a pointer to a freed entry. */
static void entry_free(vorn_core *core, relay_entry *e) {
  // Contexts in the pool may still point at the entry, so their pointers are cleared before the
  // memory goes. The pool itself may be absent.
  for (int i = 0; core->pool && i < VORN_POOL_SIZE; i++)
    if (core->pool[i].relay == e) core->pool[i].relay = nullptr;
  core_free(e);
}

// May be called with no socket open. Resetting to -1 keeps a second call from closing a descriptor
// number that has since been given to something else.
static void close_socket(relay_entry *e) {
  if (e->socket >= 0) close(e->socket);
  e->socket = -1;
}

// Starts the reconnect delay and also fails the pending ICE upgrade answers, of the whole core and
// not just of this entry. The socket is left to the caller; relay_close does both.
void relay_failed(vorn_core *core, relay_entry *e) {
  set_state(core, e, RELAY_WAIT_RECONNECT);
  ice_upgrade_fail_pending_answers(core);
}

void relay_close(vorn_core *core, relay_entry *e) {
  close_socket(e);
  relay_failed(core, e);
}

// For an attempt that never got connected. Unlike relay_failed it leaves the pending ICE answers
// alone, and the caller has already closed the socket.
void relay_connect_failed(vorn_core *core, relay_entry *e) {
  core_log_line("Relay control connection fails");
  set_state(core, e, RELAY_WAIT_RECONNECT);
}

void relay_connected(vorn_core *core, relay_entry *e) { set_state(core, e, RELAY_OPEN); }

// Back to RELAY_INITIAL rather than RELAY_WAIT_RECONNECT, so the next periodic pass dials again
// without the reconnect delay.
void relay_restart_for_uid(vorn_core *core, const uint8_t *uid) {
  for (relay_entry *e = core->relays; e; e = e->next) {
    if (memcmp(e->uid, uid, VORN_ID_LEN) != 0) continue;
    close_socket(e);
    set_state(core, e, RELAY_INITIAL);
  }
}

// The entries stay in the list and wait out the reconnect delay. After that they are dialled again
// only if the identity is still a local one.
void relay_close_for_uid(vorn_core *core, const uint8_t *uid) {
  for (relay_entry *e = core->relays; e; e = e->next)
    if (memcmp(e->uid, uid, VORN_ID_LEN) == 0) relay_close(core, e);
}

/* Unlinks and frees the entries `match` accepts; how many. */
template <class Match>
static int remove_entries(vorn_core *core, Match match) {
  int removed = 0;
  // link is the field that points at the current entry, which makes the head no special case.
  // After a removal it stays where it is, since it then already points at the next entry.
  relay_entry **link = &core->relays;
  while (*link) {
    relay_entry *e = *link;
    if (!match(e)) {
      link = &e->next;
      continue;
    }
    close_socket(e);
    *link = e->next;
    entry_free(core, e);
    removed++;
  }
  return removed;
}

// Returns the number of entries removed, one for each identity that used the server.
int relay_remove_server(vorn_core *core, const uint8_t *ipv4, uint16_t port) {
  return remove_entries(core, [&](const relay_entry *e) { return memcmp(e->ipv4, ipv4, 4) == 0 && e->port == port; });
}

void relay_free_all(vorn_core *core) {
  remove_entries(core, [](const relay_entry *) { return true; });
}

/* ---- the control connection ---- */

long relay_write(int fd, const uint8_t *data, size_t length) {
  // The count is returned as it is, so a short write is not an error here; the caller has to
  // compare it with the length it asked for.
  ssize_t n = write(fd, data, length);
  if (n < 0) perror("ERROR writing to relay");
  return (long)n;
}

// Starts a connect without waiting for it. The entry stays in RELAY_CONNECTING until the loop
// finds the socket writable and serve_connect reads the outcome, or until RELAY_CONNECT_TIMEOUT
// passes.
void relay_socket_connect(vorn_core *core, relay_entry *e) {
  set_state(core, e, RELAY_CONNECTING);
  // Bytes left from an earlier connection would otherwise be taken for the start of the new
  // session id.
  e->input_length = 0;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    /* Out of descriptors: this attempt waits its turn like any other failure. */
    perror("relay control socket()");
    set_state(core, e, RELAY_WAIT_RECONNECT);
    return;
  }
  // Must come before connect(), which would otherwise block the whole loop while the relay does
  // not answer.
  socket_set_nonblocking(fd);
  e->socket = fd;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  memcpy(&to.sin_addr.s_addr, e->ipv4, 4);
  to.sin_port = htons(e->port);
  if (connect(fd, (sockaddr *)&to, sizeof to) == 0) {
    core_log_line("Relay client connection succeeded but we expected error.");
    // An immediate success needs no path of its own: the state is still RELAY_CONNECTING, the
    // socket polls writable, and serve_connect then finds no error.
    e->write = relay_write;
  } else if (errno == EINPROGRESS) {
    e->write = relay_write;
  } else {
    perror("relay server connect()");
    close_socket(e);
    set_state(core, e, RELAY_WAIT_RECONNECT);
  }
}

// Appends to the entry's input and drops what exceeds the room. serve_input reads no more than the
// room, so nothing is lost on that path.
void relay_input(vorn_core *core, relay_entry *e, const uint8_t *data, size_t length) {
  size_t room = RELAY_INPUT_SIZE - e->input_length;
  if (length > room) length = room;
  memcpy(e->input + e->input_length, data, length);
  e->input_length += (uint32_t)length;
  // Received bytes of whatever kind count as a sign of life and push back RELAY_SILENCE_TIMEOUT.
  e->last_change_tick = core->tick;
}

/* This core's host in the identity carries the relay's URL, so that an export reaches it there. */
static void publish_relay_transport(vorn_core *core, relay_entry *e) {
  identity_host own;
  memset(&own, 0, sizeof own);
  core_get_host_id(core, own.host_id);
  // The transport is added to a host record, so one is made first when the identity does not list
  // this host yet.
  if (!identity_find_host(core, e->uid, own.host_id)) {
    identity_copy_text(own.role, sizeof own.role, "desktop");
    own.last_seen = core->tick;
    identity_add_host(core, e->uid, &own);
  }
  char url[IDENTITY_TRANSPORT_SIZE];
  snprintf(url, sizeof url, "relay://%d.%d.%d.%d:%d", e->ipv4[0], e->ipv4[1], e->ipv4[2], e->ipv4[3], (int)e->port);
  identity_host_add_transport(core, e->uid, own.host_id, url);
}

/* A peer waits at the relay: a context of its own dials the relay and serves the peer's handshake. */
static void open_session(vorn_core *core, relay_entry *e) {
  // The control connection stays open for further announcements; the peer's session gets a context
  // and a TCP connection of its own to the same server. With no context to be had, the
  // announcement is dropped and the entry carries on.
  vorn_context *c = connection_alloc_incoming(core);
  if (!c) {
    core_log_line("Cannot accept new connections at this time. Please try again later!");
    return;
  }
  c->via_relay = 1;
  c->relay = e;
  // A copy, because the entry may be freed or get a new id on reconnecting while this session
  // lives on.
  memcpy(c->relay_session_id, e->session_id, RELAY_SESSION_ID_LEN);
  core_tcp_connect(core, c, e->ipv4, e->port);
}

// Handles the buffered bytes one at a time and leaves the buffer empty: ".:.:" opens two sessions.
// A '.' asks for nothing, its arrival having already refreshed the clock in relay_input.
static void serve_announcements(vorn_core *core, relay_entry *e) {
  uint32_t n = e->input_length;
  e->input_length = 0;
  for (uint32_t i = 0; i < n; i++) {
    if (e->input[i] == '.') continue;
    if (e->input[i] == ':')
      open_session(core, e);
    else
      core_log_line("Relay error: Unexepected data");
  }
}

// Takes the entry one step on from its present state: the hello once connected, then the session
// id, then announcements. It is called after a connect, after input and from the periodic timer,
// so it has to cope with input that is incomplete or empty.
void relay_client_process(vorn_core *core, relay_entry *e) {
  switch (e->state) {
    case RELAY_OPEN: {
      // The three fixed bytes are followed by the identity's id and then this host's id.
      uint8_t hello[RELAY_HELLO_LEN] = {'V', '.', 0x16};
      memcpy(hello + 3, e->uid, VORN_ID_LEN);
      core_get_host_id(core, hello + 3 + VORN_ID_LEN);
      // The hello is not buffered for a later retry, so a partial write is treated like a failed
      // one and the connection is closed.
      if (!e->write || e->write(e->socket, hello, sizeof hello) != (long)sizeof hello) {
        core_log_line("Relay hello could not be sent");
        relay_close(core, e);
        return;
      }
      set_state(core, e, RELAY_READ_SESSION_ID);
      return;
    }
    case RELAY_READ_SESSION_ID: {
      // TCP may deliver the id in pieces; they gather in input until it is complete.
      if (e->input_length < RELAY_SESSION_ID_LEN) return;
      memcpy(e->session_id, e->input, RELAY_SESSION_ID_LEN);
      e->input_length -= RELAY_SESSION_ID_LEN;
      // What followed the id in the same read moves to the front. With two bytes more than the id,
      // those two remain and are handled as announcements below, since no further input may come
      // to trigger them.
      memmove(e->input, e->input + RELAY_SESSION_ID_LEN, e->input_length);
      set_state(core, e, RELAY_CONNECTED);
      publish_relay_transport(core, e);
      connection_maintenance(core);
      serve_announcements(core, e);
      return;
    }
    case RELAY_CONNECTED:
      serve_announcements(core, e);
      return;
    case RELAY_INITIAL:
      core_log_line("Illegal vorn relay state");
      return;
    default:
      return;
  }
}

// Drives dialling, time-outs and reconnects for the list. It changes states and closes sockets but
// unlinks no entry, so walking the list meanwhile holds.
void relay_client_periodic(vorn_core *core) {
  uint32_t now = core->tick;
  for (relay_entry *e = core->relays; e; e = e->next) {
    // Unsigned subtraction stays right when the tick counter wraps: with a last change at
    // 0xfffffffe and now at 3, since is 5.
    uint32_t since = now - e->last_change_tick;
    switch (e->state) {
      case RELAY_INITIAL:
        // An entry whose identity has no private key here simply stays in RELAY_INITIAL and is
        // looked at again on the next pass, so it starts once the key is there.
        if (memcmp(e->uid, zero_id, VORN_ID_LEN) != 0 && is_local_identity(core, e->uid)) relay_socket_connect(core, e);
        break;
      case RELAY_CONNECTING:
        if (since > RELAY_CONNECT_TIMEOUT) relay_close(core, e);
        break;
      case RELAY_OPEN:
      case RELAY_READ_SESSION_ID:
      case RELAY_CONNECTED:
        /* A relay that accepted but never sent its id holds the entry no longer than a silent one. */
        if (since > RELAY_SILENCE_TIMEOUT) {
          core_log_line("Relay control connection time-out");
          relay_close(core, e);
        } else if (e->state == RELAY_CONNECTED) {
          relay_client_process(core, e);
        }
        break;
      case RELAY_WAIT_RECONNECT:
        // This pass only resets the state; the dialling follows on the next one.
        if (since > RELAY_RECONNECT_DELAY) set_state(core, e, RELAY_INITIAL);
        break;
    }
  }
}

// The built-in relay is added only to an empty list, so entries put there earlier take its place.
void relay_init(vorn_core *core) {
  if (!core->relays) relay_add_defaults(core, VORN_DEFAULT_RELAY);
  core_timer_add(core, [](vorn_core *c, void *) { relay_client_periodic(c); }, nullptr, 1);
}

/* ---- the loop ---- */

static bool watched_for_input(const relay_entry *e) {
  return e->state != RELAY_INITIAL && e->state != RELAY_WAIT_RECONNECT && e->state != RELAY_CONNECTING;
}

// Fills the poll set for one round: writability tells that a connect has finished, readability
// that the relay sent something or closed.
void relay_loop_watch(vorn_core *core, core_pollset *set) {
  for (relay_entry *e = core->relays; e; e = e->next) {
    // Cleared for each round, so that relay_loop_serve skips an entry not in this set instead of
    // reading a slot number from an earlier one.
    e->poll_slot = -1;
    if (e->socket < 0) continue;
    if (e->state == RELAY_CONNECTING)
      e->poll_slot = core_pollset_add(set, e->socket, POLLOUT);
    else if (watched_for_input(e))
      e->poll_slot = core_pollset_add(set, e->socket, POLLIN);
  }
}

static void serve_connect(vorn_core *core, relay_entry *e) {
  int err = 0;
  socklen_t len = sizeof err;
  // Writable means the connect is over, not that it succeeded. SO_ERROR holds its outcome, and a
  // failing getsockopt counts as a failed connect.
  if (getsockopt(e->socket, SOL_SOCKET, SO_ERROR, &err, &len) < 0) err = errno;
  if (err != 0) {
    printf("relay control connect() failed: %s\n", strerror(err));
    close_socket(e);
    relay_connect_failed(core, e);
    return;
  }
  relay_connected(core, e);
  // The hello goes out at once, since in RELAY_OPEN the relay is not waited for and the periodic
  // timer sends nothing.
  relay_client_process(core, e);
}

static void serve_input(vorn_core *core, relay_entry *e) {
  uint8_t buf[RELAY_INPUT_SIZE];
  size_t room = RELAY_INPUT_SIZE - e->input_length;
  // A read of zero bytes returns 0, which the test below would take for a disconnect.
  if (room == 0) return;
  ssize_t n = read(e->socket, buf, room);
  if (n == 0) {
    printf("Relay control connection disconnected\n");
    relay_close(core, e);
    return;
  }
  if (n < 0) {
    // These say only that there is nothing to read now; the connection is still good.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
    perror("relay control read() error (closing connection): ");
    relay_close(core, e);
    return;
  }
  relay_input(core, e, buf, (size_t)n);
  relay_client_process(core, e);
}

void relay_loop_serve(vorn_core *core, const core_pollset *set) {
  for (relay_entry *e = core->relays; e; e = e->next) {
    // A socket opened after the set was built has no slot yet and waits for the next round.
    if (e->socket < 0 || e->poll_slot < 0) continue;
    if (e->state == RELAY_CONNECTING) {
      if (core_pollset_writable(set, e->poll_slot)) serve_connect(core, e);
    } else if (watched_for_input(e) && core_pollset_readable(set, e->poll_slot)) {
      serve_input(core, e);
    }
  }
}

/* ---- configured servers ---- */

static bool configured_index(vorn_core *core, const uint8_t *ipv4, uint16_t port, int *index) {
  for (int i = 0; i < core->configured_relay_count && i < VORN_CONFIG_RELAYS; i++) {
    const char *t = core->configured_relays[i];
    uint8_t ip[4];
    uint16_t p;
    if (parse_server(t, strnlen(t, VORN_CONFIG_RELAY_SIZE), ip, &p) && memcmp(ip, ipv4, 4) == 0 && p == port) {
      *index = i;
      return true;
    }
  }
  return false;
}

/* An added server is kept among the configured ones too, so it outlives a list that has no entry
 * for it (no local identity yet); a removed one leaves both. */
static void configured_note(vorn_core *core, const uint8_t *ipv4, uint16_t port) {
  int i;
  // Nothing is written when the server is already there in some spelling or when the table is
  // full.
  if (configured_index(core, ipv4, port, &i) || core->configured_relay_count >= VORN_CONFIG_RELAYS) return;
  server_text(core->configured_relays[core->configured_relay_count++], VORN_CONFIG_RELAY_SIZE, ipv4, port);
}

static void configured_forget(vorn_core *core, const uint8_t *ipv4, uint16_t port) {
  int i;
  // Repeated because the same server may stand in the table more than once, for example with and
  // without a scheme. The later texts move down one place each time, keeping their order.
  while (configured_index(core, ipv4, port, &i)) {
    for (int k = i + 1; k < core->configured_relay_count; k++)
      memcpy(core->configured_relays[k - 1], core->configured_relays[k], VORN_CONFIG_RELAY_SIZE);
    core->configured_relay_count--;
  }
}

/* ---- the "relay." operations ---- */

/* What "relay.add" and "relay.remove" change, kept until the file holds the change: a change the
 * file could not take is undone, so what runs is what a restart finds. */
typedef struct relay_undo {
  // Pointers to the entries themselves, not copies, so a restored entry still has its socket and
  // state.
  relay_entry **order; /* the list as it was */
  int count;
  // Linked through the entries' own next fields; their former places are known only from order.
  relay_entry *detached; /* entries taken out, freed once the save holds */
  char configured[VORN_CONFIG_RELAYS][VORN_CONFIG_RELAY_SIZE];
  int configured_count;
} relay_undo;

// Must come before the change. On true the caller owes one undo_commit, which frees order; on
// false nothing was changed and there is nothing to commit.
static bool undo_begin(vorn_core *core, relay_undo *u) {
  memset(u, 0, sizeof *u);
  for (relay_entry *e = core->relays; e; e = e->next) u->count++;
  // Room for at least one pointer, so that an empty list does not ask for zero bytes, where a null
  // result need not mean failure.
  u->order = (relay_entry **)core_malloc(sizeof *u->order * (size_t)(u->count > 0 ? u->count : 1));
  if (!u->order) {
    core_log_line("Could not allocate relay list copy");
    return false;
  }
  int i = 0;
  for (relay_entry *e = core->relays; e; e = e->next) u->order[i++] = e;
  memcpy(u->configured, core->configured_relays, sizeof u->configured);
  u->configured_count = core->configured_relay_count;
  return true;
}

/* Takes a server's entries out of the list without closing them; how many. */
static int detach_server(vorn_core *core, const uint8_t *ipv4, uint16_t port, relay_undo *u) {
  int n = 0;
  relay_entry **link = &core->relays;
  while (*link) {
    relay_entry *e = *link;
    if (memcmp(e->ipv4, ipv4, 4) != 0 || e->port != port) {
      link = &e->next;
      continue;
    }
    *link = e->next;
    e->next = u->detached;
    u->detached = e;
    n++;
  }
  return n;
}

/* Saves; true when the file holds the change. Otherwise the list and the configured servers are
 * as they were, entries added since undo_begin freed and detached ones back in their places. */
static bool undo_commit(vorn_core *core, relay_undo *u) {
  // The save runs with the change already in place. Sockets of detached entries are still open at
  // this point, so a failed save does not cost them their connections.
  bool saved = config_save(core) >= 0;
  if (saved) {
    while (u->detached) {
      relay_entry *e = u->detached;
      u->detached = e->next;
      close_socket(e);
      entry_free(core, e);
    }
  } else {
    for (relay_entry *e = core->relays, *next; e; e = next) {
      next = e->next;
      bool kept = false;
      for (int i = 0; i < u->count && !kept; i++) kept = u->order[i] == e;
      // Not in order means added since undo_begin. Such an entry has not been dialled yet, as no
      // timer ran in between, so it has no socket to close.
      if (!kept) entry_free(core, e);
    }
    core->relays = nullptr;
    // Rebuilt from the last entry to the first, each put in front of the one before: for A, B, C
    // the list becomes C, then B C, then A B C. This also overwrites the next fields that
    // detach_server changed.
    for (int i = u->count - 1; i >= 0; i--) {
      u->order[i]->next = core->relays;
      core->relays = u->order[i];
    }
    memcpy(core->configured_relays, u->configured, sizeof u->configured);
    core->configured_relay_count = u->configured_count;
  }
  core_free(u->order);
  return saved;
}

static vorn_core *request_core(rpc_server_request *req) { return (vorn_core *)req->server->context; }

static const char *relay_state_name(uint32_t s) {
  // Indexed by the state's number, so the order has to follow the relay_state enum.
  static const char *const names[] = {"initial", "connecting", "open", "read_session_id", "connected", "unknown",
                                      "wait_reconnect"};
  return s < 7 ? names[s] : "unknown";
}

static int send_bool(rpc_server_request *req, int flag) {
  uint8_t buf[4];
  cbor_writer w;
  cbor_writer_init_empty(&w, buf, sizeof buf);
  cbor_writer_root_bool(&w, flag);
  size_t n = cbor_writer_finish(&w);
  if (n == 0) return vorn_rpc_server_error(req, RELAY_OP_WRITE_FAILED, "Failed writing cbor.");
  return rpc_server_send_ack(req, buf, n);
}

int relay_list_op_handler(rpc_server_request *req, const uint8_t *, size_t) {
  if (!ops_require_admin(req)) return 0;
  vorn_core *core = request_core(req);
  uint8_t *buf = (uint8_t *)core_malloc(RELAY_LIST_BUFFER);
  if (!buf) return vorn_rpc_server_error(req, RELAY_OP_WRITE_FAILED, "Failed writing cbor.");
  cbor_writer w;
  cbor_writer_init_empty(&w, buf, RELAY_LIST_BUFFER);
  cbor_writer_root_array(&w);
  for (relay_entry *e = core->relays; e; e = e->next) {
    char host[32];
    server_text(host, sizeof host, e->ipv4, e->port);
    cbor_writer_open_map_item(&w);
    cbor_writer_put_string(&w, "host", host);
    cbor_writer_put_bool(&w, "connected", e->state == RELAY_CONNECTED);
    cbor_writer_put_string(&w, "state", relay_state_name(e->state));
    cbor_writer_put_bytes(&w, "uid", e->uid, VORN_ID_LEN);
    cbor_writer_close(&w);
  }
  cbor_writer_close_array(&w);
  size_t n = cbor_writer_finish(&w);
  // A list that could not be encoded is answered with the error, not with a part of it. The buffer
  // is freed on both paths.
  int rc = n == 0 ? vorn_rpc_server_error(req, RELAY_OP_WRITE_FAILED, "Failed writing cbor.")
                  : rpc_server_send_ack(req, buf, n);
  core_free(buf);
  return rc;
}

// The wording in which "relay.add" and "relay.remove" differ; server_argument is otherwise the
// same for both.
typedef struct relay_arg_texts {
  const char *missing;
  const char *not_text;
} relay_arg_texts;

/* Argument 0 as a server text: 0 with the text in out (RELAY_TEXT_MAX bytes), or -1 after the error reply. */
static int server_argument(rpc_server_request *req, const relay_arg_texts *texts, char *out, size_t *length) {
  cbor_value v;
  // The comma sends the error reply and then yields -1. The handlers return 0 on that, since the
  // request has been answered.
  if (op_arg(req, 0, &v) != 0) return vorn_rpc_server_error(req, RELAY_OP_BAD_ARG, texts->missing), -1;
  int rc = op_arg_text(&v, out, RELAY_TEXT_MAX - 1, length);
  if (rc == OP_ARG_WRONG_KIND) return vorn_rpc_server_error(req, RELAY_OP_BAD_ARG, texts->not_text), -1;
  if (rc != OP_ARG_OK) return vorn_rpc_server_error(req, RELAY_OP_BAD_ARG, "Could not read relay address string."), -1;
  return 0;
}

int relay_add_op_handler(rpc_server_request *req, const uint8_t *, size_t) {
  if (!ops_require_admin(req)) return 0;
  static const relay_arg_texts texts = {
      "Could not add relay. Missing parameter 0.",
      "Could not add relay. Expecting string parameter host: " RELAY_ADDRESS_EXAMPLE "."};
  char text[RELAY_TEXT_MAX];
  size_t length = 0;
  if (server_argument(req, &texts, text, &length) != 0) return 0;
  uint8_t ip[4];
  uint16_t port;
  // Checked before undo_begin, so a bad address neither copies the list nor writes the file. A
  // port is required here.
  if (!parse_server(text, length, ip, &port)) return vorn_rpc_server_error(req, RELAY_OP_BAD_ARG, texts.not_text);
  vorn_core *core = request_core(req);
  char server[32];
  server_text(server, sizeof server, ip, port);
  relay_undo undo;
  if (!undo_begin(core, &undo)) return vorn_rpc_server_error(req, RPC_ERR_INTERNAL, CONFIG_NOT_SAVED_TEXT);
  // Noted apart from the entries because relay_add_defaults adds none without a local identity or
  // with too many.
  configured_note(core, ip, port);
  relay_add_defaults(core, server);
  if (!undo_commit(core, &undo)) return vorn_rpc_server_error(req, RPC_ERR_INTERNAL, CONFIG_NOT_SAVED_TEXT);
  // True also when the server was already there: the duplicates are turned away, the file is saved
  // and the answer is the same.
  send_bool(req, 1);
  return 0;
}

int relay_remove_op_handler(rpc_server_request *req, const uint8_t *, size_t) {
  if (!ops_require_admin(req)) return 0;
  static const relay_arg_texts texts = {
      "Could not remove relay. Missing parameter 0.",
      "Could not remove relay. Expecting string parameter host: " RELAY_ADDRESS_EXAMPLE "."};
  char text[RELAY_TEXT_MAX];
  size_t length = 0;
  if (server_argument(req, &texts, text, &length) != 0) return 0;
  vorn_core *core = request_core(req);
  uint8_t ip[4] = {0};
  uint16_t port = 0;
  int removed = 0;
  relay_undo undo;
  if (!undo_begin(core, &undo)) return vorn_rpc_server_error(req, RPC_ERR_INTERNAL, CONFIG_NOT_SAVED_TEXT);
  // A text that does not parse is no error here: nothing is taken out and, once the save succeeds,
  // the answer is false.
  if (parse_url_ip_port(text, length, ip, &port) == 0) {
    removed = detach_server(core, ip, port, &undo);
    configured_forget(core, ip, port);
  }
  if (!undo_commit(core, &undo)) return vorn_rpc_server_error(req, RPC_ERR_INTERNAL, CONFIG_NOT_SAVED_TEXT);
  // Counts entries taken out of the list, not texts dropped from the configured servers.
  send_bool(req, removed > 0);
  return 0;
}
