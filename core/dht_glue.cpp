/* The DHT inside the core: its UDP socket and context, start, bootstrap, the received datagrams,
 * the once-a-second work with its ready state, and the hooks the engine calls. */
#include "core/dht_glue.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "core/crypto.h"
#include "core/dht/dht.h"
#include "core/dht_presence.h"
#include "core/hooks.h"
#include "core/identity.h"

static const uint8_t dht_version_tag[DHT_VERSION_LEN] = {'V', 'Q', 0, 0};

static int dht_hook_send(int socket, const void *data, size_t length, int flags, const struct sockaddr *to,
                         socklen_t to_len) {
  ssize_t rc = sendto(socket, data, length, flags, to, to_len);
  if (rc < 0) {
    // errno is saved first and put back at the end, because inet_ntop and the logging may change
    // it and the caller needs the reason sendto failed. A destination that is not IPv4 is logged
    // as "?:0".
    int err = errno;
    char ip[INET_ADDRSTRLEN] = "?";
    int port = 0;
    if (to->sa_family == AF_INET && to_len >= (socklen_t)sizeof(struct sockaddr_in)) {
      const struct sockaddr_in *sin = (const struct sockaddr_in *)to;
      inet_ntop(AF_INET, &sin->sin_addr, ip, sizeof ip);
      port = ntohs(sin->sin_port);
    }
    core_log_line("DHT: sendto to %s:%d failed: %s", ip, port, strerror(err));
    errno = err;
  }
  return (int)rc;
}

static void dht_hook_hash(void *out, int out_size, const void *a, int a_len, const void *b, int b_len,
                          const void *c, int c_len) {
  uint8_t digest[VORN_SHA256_LEN];
  // A null part, or one with a length of 0 or less, is hashed as empty, so a negative int never
  // turns into a huge size_t.
  vorn_sha256_parts(a, a && a_len > 0 ? (size_t)a_len : 0, b, b && b_len > 0 ? (size_t)b_len : 0, c,
                    c && c_len > 0 ? (size_t)c_len : 0, digest);
  // A shorter output gets the front of the digest, for example its first 20 bytes for out_size 20.
  // Beyond 32 the rest of the buffer is left as it was.
  if (out_size > 0) memcpy(out, digest, out_size < 32 ? (size_t)out_size : 32);
  memset(digest, 0, sizeof digest);
}

static int dht_hook_random(void *buffer, size_t length) {
  return core_random_bytes(nullptr, (unsigned char *)buffer, length);
}

/* The core blocks no address; the engine's own blocklist still applies. */
static int dht_hook_is_blocked(const struct sockaddr *, int) { return 0; }

static time_t dht_hook_now(void) { return time(nullptr); }

/* Events raised outside a presence lookup's own call carry nothing the core acts on. */
void dht_ignore_event(void *, int, const uint8_t *, const void *, size_t) {}

// Takes the uid of the first identity that has a private key. Without one the id is random, so the
// node gets a different id at each start.
static void dht_node_id(vorn_core *core, uint8_t *id) {
  for (vorn_identity *i = identity_first(core); i; i = identity_next(i)) {
    if (!i->has_privkey) continue;
    memcpy(id, i->uid, VORN_ID_LEN);
    return;
  }
  core_random_bytes(nullptr, id, VORN_ID_LEN);
}

int dht_start(vorn_core *core, uint16_t port) {
  // core->dht is set only as the last step of a successful start, so a non-null pointer means the
  // engine is running. Each failure further down closes the socket, if there is one, and frees the
  // context, which leaves the core ready for another try.
  if (core->dht) {
    core_log_line("DHT already initialized");
    return -1;
  }
  dht_context *ctx = (dht_context *)core_malloc(sizeof *ctx);
  if (!ctx) {
    core_log_line("Failed to allocate DHT context");
    return -1;
  }
  memset(ctx, 0, sizeof *ctx);
  ctx->state = DHT_STATE_STARTING;
  ctx->socket = -1;

  /* No SO_REUSEADDR: a second process must not share the port and take this one's datagrams. */
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    core_log_line("Failed to create DHT UDP socket: %s", strerror(errno));
    core_free(ctx);
    return -1;
  }
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(port);
  if (bind(fd, (struct sockaddr *)&addr, sizeof addr) != 0) {
    core_log_line("Failed to bind DHT socket: %s", strerror(errno));
    close(fd);
    core_free(ctx);
    return -1;
  }
  socklen_t len = sizeof addr;
  ctx->port = port;
  // With port 0 the system picks a free port at bind, and only getsockname can tell which. If that
  // call fails, the requested number stays.
  if (getsockname(fd, (struct sockaddr *)&addr, &len) == 0) ctx->port = ntohs(addr.sin_port);
  ctx->socket = fd;

  dht_node_id(core, ctx->node_id);
  dht_engine_hooks hooks = {dht_hook_send, dht_hook_hash, dht_hook_random, dht_hook_is_blocked, dht_hook_now};
  // The hooks have to be in place before the engine starts, since it has no other way to send,
  // hash, get random bytes or read the time.
  dht_engine_set_hooks(&hooks);
  if (dht_engine_init(fd, -1, ctx->node_id, dht_version_tag) < 0) {
    core_log_line("Failed to initialize DHT");
    close(fd);
    core_free(ctx);
    return -1;
  }
  ctx->running = 1;
  ctx->state = DHT_STATE_BOOTSTRAPPING;
  ctx->publish_interval = DHT_PUBLISH_INTERVAL;
  ctx->last_publish = 0;
  core->dht = ctx;
  return 0;
}

/* The first IPv4 address of host; none (with one log line) when it does not resolve. */
static struct addrinfo *resolve_bootstrap(const char *host, uint16_t port) {
  // Room for "65535" and its terminator. The result belongs to the caller, who must release it
  // with freeaddrinfo.
  char service[8];
  snprintf(service, sizeof service, "%u", (unsigned)port);
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  // Restricting the lookup to IPv4 fits the IPv4 socket and lets dht_bootstrap_is_loopback cast
  // the address to sockaddr_in.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  struct addrinfo *found = nullptr;
  int rc = getaddrinfo(host, service, &hints, &found);
  if (rc != 0 || !found) {
    core_log_line("Failed to resolve bootstrap host %s: %s", host, rc != 0 ? gai_strerror(rc) : "no address");
    if (found) freeaddrinfo(found);
    return nullptr;
  }
  return found;
}

// 0 means that the ping was sent, not that the host answered; progress shows later in the node
// counts. The name lookup can block the calling thread.
int dht_bootstrap_host(vorn_core *core, const char *host, uint16_t port) {
  if (!core->dht) {
    core_log_line("DHT not initialized");
    return -1;
  }
  struct addrinfo *found = resolve_bootstrap(host, port);
  if (!found) return -1;
  int rc = dht_engine_ping(found->ai_addr, (int)found->ai_addrlen);
  freeaddrinfo(found);
  if (rc < 0) {
    core_log_line("DHT: ping bootstrap failed with rc=%d", rc);
    return -1;
  }
  return 0;
}

bool dht_bootstrap_is_loopback(const char *host, uint16_t port) {
  struct addrinfo *found = resolve_bootstrap(host, port);
  if (!found) return false;
  const struct sockaddr_in *sin = (const struct sockaddr_in *)found->ai_addr;
  bool loopback = (ntohl(sin->sin_addr.s_addr) >> 24) == 127;
  freeaddrinfo(found);
  return loopback;
}

int dht_socket(vorn_core *core) { return core->dht ? core->dht->socket : -1; }

void dht_receive(vorn_core *core, const uint8_t *data, int len, const struct sockaddr *from, socklen_t from_len) {
  // An empty datagram must not reach the engine, because a call with no data is how
  // dht_glue_periodic asks for the timed work.
  if (!core->dht || len <= 0) return;
  time_t sleep = 0;
  dht_engine_process(data, (size_t)len, from, (int)from_len, &sleep, dht_ignore_event, core);
}

void dht_glue_periodic(vorn_core *core) {
  dht_context *ctx = core->dht;
  if (!ctx) return;
  time_t sleep = 0;
  dht_engine_process(nullptr, 0, nullptr, 0, &sleep, dht_ignore_event, core);
  int good = 0, dubious = 0, cached = 0;
  dht_engine_node_counts(AF_INET, &good, &dubious, &cached, nullptr);
  // The counts are kept in the context so that dht_node_counts can answer without asking the
  // engine; they are as old as the last periodic run.
  ctx->good = good;
  ctx->dubious = dubious;
  ctx->cached = cached;
  /* Ready takes 4 good nodes, and only losing all of them takes it away again. */
  if (ctx->state == DHT_STATE_BOOTSTRAPPING) {
    // With 4 good nodes the state turns ready and this same run goes on to the publish check. A
    // drop to 1 changes nothing, but after a drop to 0 it takes 4 again, so the state does not
    // flip back and forth around the limit.
    if (good < DHT_READY_GOOD_NODES) return;
    ctx->state = DHT_STATE_READY;
  } else if (ctx->state == DHT_STATE_READY) {
    if (good == 0) {
      ctx->state = DHT_STATE_BOOTSTRAPPING;
      return;
    }
  } else {
    return;
  }
  /* The first ready run publishes at once, as last_publish starts at 0. */
  time_t now = time(nullptr);
  // last_publish survives a fall back to bootstrapping, so getting ready again does not bring the
  // next publish forward.
  if (now - ctx->last_publish < ctx->publish_interval) return;
  dht_presence_publish_all(core);
  ctx->last_publish = now;
}

// A bencoded dictionary starts with 'd', so this cheap test can sort datagrams before parsing. It
// says nothing about the rest of the content.
bool dht_looks_like_message(const uint8_t *data, int len) { return len > 0 && data[0] == 'd'; }

int32_t dht_state(vorn_core *core) { return core->dht ? core->dht->state : DHT_STATE_UNINIT; }

const char *dht_state_name(int32_t state) {
  switch (state) {
    case DHT_STATE_STARTING: return "starting";
    case DHT_STATE_BOOTSTRAPPING: return "bootstrapping";
    case DHT_STATE_READY: return "ready";
    case DHT_STATE_ERROR: return "error";
    default: return "uninit";
  }
}

// Any of the output pointers may be null, and without a context the counts are 0.
void dht_node_counts(vorn_core *core, int *good, int *dubious, int *cached) {
  const dht_context *ctx = core->dht;
  if (good) *good = ctx ? ctx->good : 0;
  if (dubious) *dubious = ctx ? ctx->dubious : 0;
  if (cached) *cached = ctx ? ctx->cached : 0;
}

int dht_search_signer(vorn_core *core, const uint8_t *id) {
  // A core without a context reports DHT_STATE_UNINIT, so this one test also covers a DHT that was
  // not started. A result of 0 means only that the search has begun.
  if (dht_state(core) != DHT_STATE_READY) return -1;
  if (dht_search_start(id, 0, AF_INET, dht_ignore_event, core) < 0) {
    core_log_line("Failed to start DHT search");
    return -1;
  }
  return 0;
}
