/* App transports and app slots: listening and accepting on tcp/unix, stdio and in-process pairs,
 * the legacy App TCP server, the per-slot hello/frame reader and the bounded writer back to apps. */
#include "core/app_transport.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>
#include <linux/sockios.h>

#include <atomic>

#include "core/byte_order.h"
#include "core/cbor.h"
#include "core/hooks.h"
#include "core/timers.h"
#include "core/local_owner.h"
#include "core/net.h"
#include "core/ring.h"
#include "core/services.h"

struct app_transport;

/* One kind of transport. init returns the listening descriptor, or -1 (normal for stdio and
 * inproc, a failure for tcp and unix). write_fd is the descriptor a pending output waits on. */
typedef struct app_transport_ops {
  int (*init)(vorn_core *core, app_transport *t);
  int (*accept)(int listen_fd);
  long (*read)(int fd, void *buf, size_t size);
  long (*write)(int fd, const struct iovec *pieces, int count);
  void (*close)(int fd);
  void (*cleanup)(app_transport *t);
  int (*write_fd)(int fd);
} app_transport_ops;

struct app_transport {
  app_transport_spec spec;
  const app_transport_ops *ops;
  int listen_fd;
  uint8_t enabled;
};

typedef struct app_slot {
  uint8_t used;
  int fd;
  int transport; /* -1: the legacy server */
  uint8_t state;
  uint32_t expected;
  uint8_t logged_in;
  uint8_t vsid[VORN_ID_LEN];
  vorn_ring ring; /* received bytes not yet taken as frames */
  /* Frame bytes the app has not taken yet, per source (taken when output first waits); the loop
   * writes them on when the app's socket takes more. Emptied chunks are kept as spares (linked by
   * their next), at most APP_OUT_SPARES. */
  struct app_out_sources *out;
  struct app_out_chunk *out_spare;
  uint8_t out_spares;
  size_t out_pending;
  uint8_t out_full;        /* its output passed APP_OUT_HIGH and has not yet fallen to APP_OUT_LOW */
  uint32_t serial;         /* counts the apps the slot took, so a hold on one app is not kept for the next */
  uint32_t last_busy_tick; /* when the app last wrote or took output, or output last waited for it */
  uint8_t given_back;      /* the ring's pages and the spares went back since either */
  /* The app's requests are not read while the core's own bytes waiting for it are above their
   * share, as a link is held. */
  uint8_t own_held;
  long unread_seen;                    /* what the socket held unread at the last look; -1 unknown */
} app_slot;

/* Its bytes follow the record: [start, end) of them wait. */
typedef struct app_out_chunk {
  struct app_out_chunk *next;
  size_t capacity, start, end;
} app_out_chunk;

#define APP_SOURCE_KEY (3 * VORN_ID_LEN)
/* Queues of a slot's sources: the core's own, and the one shared by sources that found no queue. */
#define APP_OUT_OWN 0
#define APP_OUT_SHARED 1
#define APP_OUT_INDEX (2 * APP_OUT_QUEUES) /* a power of two: the index stays at most half full */
#define APP_OUT_NONE 0xffff

/* One source's frames waiting for an app, in order, in a list of chunks. */
typedef struct app_out_queue {
  uint8_t key[APP_SOURCE_KEY]; /* luid, ruid, rhid */
  uint32_t hash;
  struct app_out_chunk *head, *tail;
  size_t bytes;
  size_t deficit;     /* bytes of frames it may still write before its turn ends */
  uint16_t next_free; /* in the free list */
} app_out_queue;

/* What waits for one app, by source. The queues with bytes waiting take turns in `turns`; the one
 * at its head writes whole frames while its deficit covers them, `span` bytes of which are still
 * to go before the turn may pass (a frame is never split between sources). */
typedef struct app_out_sources {
  app_out_queue queues[APP_OUT_QUEUES];
  uint16_t index[APP_OUT_INDEX]; /* queue by its key's hash, linear probing; APP_OUT_NONE is empty */
  uint16_t turns[APP_OUT_QUEUES];
  uint16_t turns_head, turns_count;
  uint16_t free_head;
  uint8_t turn_open; /* the head's deficit got this turn's quantum */
  size_t span;
} app_out_sources;

static uint8_t *chunk_bytes(app_out_chunk *c) { return (uint8_t *)(c + 1); }

static app_transport transports[APP_TRANSPORT_MAX];
static int transport_count;
static int stdio_redirected;
static int stdio_out_fd = -1;
static int stdio_ready;

static app_slot slots[APP_SLOT_MAX];
/* The source of the frames being written to apps (app_output_source). */
static uint8_t source_key[APP_SOURCE_KEY];
static int source_set;
static int slots_ready;
static int legacy_fd = -1;
static int legacy_active;
/* The slot whose frame is being delivered: its replies go back on it even when another
 * connection carries the same vsid. */
static int delivering_slot = -1;

static int inproc_core_fd[APP_INPROC_MAX];
static int inproc_app_fd[APP_INPROC_MAX];
/* Written by the core thread after every pair exists; read by the application's thread. */
static std::atomic<int> inproc_pairs{0};
/* The app ends and their generations change on the core thread when a pair is made anew, while
 * the application's thread claims them. */
static pthread_mutex_t inproc_lock = PTHREAD_MUTEX_INITIALIZER;
static uint32_t inproc_generation[APP_INPROC_MAX];
/* An app end handed out as it is (vorn_inproc_app_fd) is its caller's from then on: closing it at
 * a renewal could close whatever later takes its number. Claimed duplicates leave it ours. */
static bool inproc_app_lent[APP_INPROC_MAX];

static int listen_poll[APP_TRANSPORT_MAX];
static int legacy_poll = -1;
static int slot_poll[APP_SLOT_MAX];
static int slot_out_poll[APP_SLOT_MAX];
static unsigned bad_slot_count;
static listener_rest listeners_rest; /* the transports' and the legacy server's listeners */

/* ---- transport kinds ---- */

static long plain_read(int fd, void *buf, size_t size) { return (long)read(fd, buf, size); }
static long plain_write(int fd, const struct iovec *pieces, int count) { return (long)writev(fd, pieces, count); }
static long socket_write(int fd, const struct iovec *pieces, int count) {
  struct msghdr m;
  memset(&m, 0, sizeof m);
  m.msg_iov = const_cast<struct iovec *>(pieces);
  m.msg_iovlen = (size_t)count;
  return (long)sendmsg(fd, &m, MSG_NOSIGNAL);
}
static void plain_close(int fd) { close(fd); }
static int same_fd(int fd) { return fd; }
static int no_accept(int) { return -1; }
static int socket_accept(int listen_fd) { return accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC); }
static void no_cleanup(app_transport *) {}

/* The bound fd listening with a backlog of one, or -1 (reported, fd closed). */
static int listen_or_close(int fd, const char *listen_error) {
  if (listen(fd, 1) < 0) {
    perror(listen_error);
    close(fd);
    return -1;
  }
  return fd;
}

static int tcp_init(vorn_core *core, app_transport *t) {
  long port = strtol(t->spec.arg, nullptr, 10);
  if ((port & 0xffff) == 0) {
    printf("TCP transport: invalid port '%s'\n", t->spec.arg);
    return -1;
  }
  int fd = socket_bind_ipv4(SOCK_STREAM, core->api_any_address ? INADDR_ANY : INADDR_LOOPBACK, (uint16_t)port,
                            "TCP transport socket creation", "TCP transport bind");
  if (fd < 0) return -1;
  return listen_or_close(fd, "TCP transport listen");
}

/* Only a socket left by an earlier run is replaced: any other file at the path is someone's data. */
static int unix_clear_path(const char *path) {
  struct stat st;
  if (lstat(path, &st) != 0) {
    if (errno == ENOENT) return 0;
    perror("Unix transport stat");
    return -1;
  }
  if (!S_ISSOCK(st.st_mode)) {
    printf("Unix transport: '%s' exists and is not a socket, leaving it untouched\n", path);
    return -1;
  }
  if (unlink(path) != 0) {
    perror("Unix transport unlink");
    return -1;
  }
  return 0;
}

static int unix_init(vorn_core *, app_transport *t) {
  const char *path = t->spec.arg;
  if (!path[0]) {
    printf("Unix transport: path required\n");
    return -1;
  }
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  size_t length = strlen(path);
  if (length >= sizeof addr.sun_path) {
    printf("Unix transport: path of %zu bytes is too long (at most %zu)\n", length, sizeof addr.sun_path - 1);
    return -1;
  }
  if (unix_clear_path(path) != 0) return -1;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    perror("Unix transport socket creation");
    return -1;
  }
  socket_set_nonblocking(fd);
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, path, length);
  if (bind(fd, (struct sockaddr *)&addr, sizeof addr) < 0) {
    perror("Unix transport bind");
    close(fd);
    return -1;
  }
  /* Owner-only before anyone can connect: nothing is accepted until listen(). */
  if (chmod(path, 0600) != 0) {
    perror("Unix transport chmod");
    close(fd);
    unlink(path);
    return -1;
  }
  return listen_or_close(fd, "Unix transport listen");
}

static void unix_cleanup(app_transport *t) { unlink(t->spec.arg); }

static int stdio_init(vorn_core *, app_transport *) {
  if (app_transport_stdio_redirect() != 0) return -1;
  int flags = fcntl(STDIN_FILENO, F_GETFL, 0);
  if (flags < 0) {
    perror("stdio transport: fcntl(F_GETFL)");
    return -1;
  }
  if (fcntl(STDIN_FILENO, F_SETFL, flags | O_NONBLOCK) < 0) {
    perror("stdio transport: fcntl(F_SETFL)");
    return -1;
  }
  /* Frames out wait for the app as pending output, never in a blocking write(). */
  flags = fcntl(stdio_out_fd, F_GETFL, 0);
  if (flags >= 0) fcntl(stdio_out_fd, F_SETFL, flags | O_NONBLOCK);
  stdio_ready = 1;
  return -1;
}

static long stdio_read(int, void *buf, size_t size) { return (long)read(STDIN_FILENO, buf, size); }
static long stdio_write(int, const struct iovec *pieces, int count) { return (long)writev(stdio_out_fd, pieces, count); }
static void stdio_close(int) { stdio_ready = 0; }
static int stdio_write_fd(int) { return stdio_out_fd; }

static int inproc_init(vorn_core *, app_transport *t) {
  int count = 1;
  if (t->spec.arg[0]) {
    long n = strtol(t->spec.arg, nullptr, 10);
    count = n <= 0 ? 1 : n > APP_INPROC_MAX ? APP_INPROC_MAX : (int)n;
  }
  for (int i = 0; i < count; i++) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      perror("inproc transport: socketpair");
      for (int j = 0; j < i; j++) {
        close(inproc_core_fd[j]);
        close(inproc_app_fd[j]);
      }
      return -1;
    }
    socket_set_nonblocking(pair[0]); /* the core's end; the app's end stays blocking */
    inproc_core_fd[i] = pair[0];
    inproc_app_fd[i] = pair[1];
  }
  inproc_pairs.store(count, std::memory_order_release);
  return -1;
}

static void inproc_cleanup(app_transport *) {
  int count = inproc_pairs.exchange(0, std::memory_order_acq_rel);
  for (int i = 0; i < count; i++) {
    close(inproc_core_fd[i]);
    close(inproc_app_fd[i]);
  }
}

static const app_transport_ops tcp_ops = {tcp_init, socket_accept, plain_read, socket_write, plain_close, no_cleanup, same_fd};
static const app_transport_ops unix_ops = {unix_init, socket_accept, plain_read, socket_write, plain_close, unix_cleanup, same_fd};
static const app_transport_ops stdio_ops = {stdio_init, no_accept, stdio_read, stdio_write, stdio_close, no_cleanup, stdio_write_fd};
static const app_transport_ops inproc_ops = {inproc_init, no_accept, plain_read, plain_write, plain_close, inproc_cleanup, same_fd};

int vorn_inproc_app_fd(int index) {
  int count = inproc_pairs.load(std::memory_order_acquire);
  if (index < 0 || index >= count) return -1;
  pthread_mutex_lock(&inproc_lock);
  int fd = inproc_app_fd[index];
  if (fd >= 0) inproc_app_lent[index] = true;
  pthread_mutex_unlock(&inproc_lock);
  return fd;
}

int vorn_inproc_app_claim(int index, uint32_t *generation) {
  int count = inproc_pairs.load(std::memory_order_acquire);
  if (index < 0 || index >= count) return -1;
  pthread_mutex_lock(&inproc_lock);
  int fd = inproc_app_fd[index] < 0 ? -1 : fcntl(inproc_app_fd[index], F_DUPFD_CLOEXEC, 3);
  if (generation) *generation = inproc_generation[index];
  pthread_mutex_unlock(&inproc_lock);
  return fd;
}

/* ---- specs ---- */

static void copy_arg(char *out, const char *arg) {
  size_t n = strlen(arg);
  if (n >= APP_TRANSPORT_ARG_SIZE) n = APP_TRANSPORT_ARG_SIZE - 1;
  memcpy(out, arg, n);
  out[n] = 0;
}

int app_transport_add(const char *spec) {
  if (transport_count >= APP_TRANSPORT_MAX) {
    printf("Error: Maximum %d transports supported\n", APP_TRANSPORT_MAX);
    return -1;
  }
  app_transport t;
  memset(&t, 0, sizeof t);
  t.listen_fd = -1;
  if (strncmp(spec, "tcp:", 4) == 0) {
    t.spec.kind = APP_TRANSPORT_TCP;
    t.ops = &tcp_ops;
    copy_arg(t.spec.arg, spec + 4);
  } else if (strncmp(spec, "unix:", 5) == 0) {
    t.spec.kind = APP_TRANSPORT_UNIX;
    t.ops = &unix_ops;
    copy_arg(t.spec.arg, spec + 5);
  } else if (strcmp(spec, "stdio") == 0) {
    t.spec.kind = APP_TRANSPORT_STDIO;
    t.ops = &stdio_ops;
    if (app_transport_stdio_redirect() != 0) return -1;
  } else if (strcmp(spec, "inproc") == 0 || strncmp(spec, "inproc:", 7) == 0) {
    t.spec.kind = APP_TRANSPORT_INPROC;
    t.ops = &inproc_ops;
    copy_arg(t.spec.arg, spec[6] == ':' ? spec + 7 : "");
  } else {
    printf("Error: Unknown transport spec '%s'\n", spec);
    printf("  Supported: tcp:<port>, unix:<path>, stdio, inproc\n");
    return -1;
  }
  t.enabled = 1;
  transports[transport_count++] = t;
  return 0;
}

int app_transport_count(void) { return transport_count; }

const app_transport_spec *app_transport_get(int index) {
  if (index < 0 || index >= transport_count) return nullptr;
  return &transports[index].spec;
}

int app_transport_stdio_redirect(void) {
  if (stdio_redirected) return 0;
  int copy = dup(STDOUT_FILENO);
  if (copy < 0) {
    perror("stdio transport: dup(stdout)");
    return -1;
  }
  if (dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    perror("stdio transport: dup2(stderr -> stdout)");
    close(copy);
    return -1;
  }
  fcntl(copy, F_SETFD, FD_CLOEXEC);
  stdio_out_fd = copy;
  stdio_redirected = 1;
  return 0;
}

int app_transport_stdio_out(void) { return stdio_out_fd; }

/* ---- slots ---- */

static void slots_allocate(void) {
  if (slots_ready) return;
  for (int i = 0; i < APP_SLOT_MAX; i++) {
    memset(&slots[i], 0, sizeof slots[i]);
    slots[i].fd = -1;
    slots[i].transport = -1;
    slot_poll[i] = -1;
    slot_out_poll[i] = -1;
  }
  slots_ready = 1;
}

/* A slot's ring is taken when its first app comes and kept across later ones, as a peer
 * connection's is: a core that few apps use never holds the rest. -1 when memory is short. */
static int slot_ring_ready(app_slot *s) {
  if (s->ring.data) return 0;
  uint8_t *storage = (uint8_t *)core_malloc_large(APP_SLOT_RING_SIZE);
  if (!storage) {
    printf("Could not allocate app connection rb backing\n");
    return -1;
  }
  /* Most apps only send small frames: the ring's first huge page stays in small pages, so such
   * an app costs what it touches; a large frame reaching past it finds huge pages. */
  madvise(storage, CORE_LARGE_ALIGN, MADV_NOHUGEPAGE);
  ring_init(&s->ring, storage, APP_SLOT_RING_SIZE);
  return 0;
}

static int stdio_index(void) {
  for (int i = 0; i < transport_count; i++)
    if (transports[i].spec.kind == APP_TRANSPORT_STDIO) return i;
  return -1;
}

static const app_transport_ops *slot_ops(const app_slot *s) {
  if (s->transport < 0 || s->transport >= transport_count) return nullptr;
  return transports[s->transport].ops;
}

static int slot_take(int index, int fd, int transport) {
  app_slot *s = &slots[index];
  if (slot_ring_ready(s) != 0) return -1;
  s->used = 1;
  s->fd = fd;
  s->transport = transport;
  s->serial++;
  s->state = APP_WAIT_HELLO;
  s->expected = 0;
  s->logged_in = 0;
  memset(s->vsid, 0, sizeof s->vsid);
  ring_clear(&s->ring);
  return 0;
}

static int free_slot(void) {
  for (int i = 0; i < APP_SLOT_MAX; i++)
    if (!slots[i].used) return i;
  return -1;
}

static void chunk_free(app_out_chunk *c);
static void slot_out_release(app_slot *s);
static void slots_drop_stalled(vorn_core *core);
static long slot_unread(const app_slot *s);

/* An app that stays but has been quiet gives back what its bursts took: the ring's pages and the
 * spare output chunk, which a large frame leaves at its size. */
static void slots_give_back_idle(vorn_core *core) {
  for (int i = 0; slots_ready && i < APP_SLOT_MAX; i++) {
    app_slot *s = &slots[i];
    if (!s->used || s->given_back || core->tick - s->last_busy_tick < VORN_APP_IDLE_BUFFERS_TICKS) continue;
    if (ring_used(&s->ring) != 0 || s->out_pending) continue;
    ring_release(&s->ring);
    slot_out_release(s);
    s->given_back = 1;
  }
}

int app_transports_setup(vorn_core *core) {
  slots_allocate();
  for (int i = 0; i < transport_count; i++) {
    app_transport *t = &transports[i];
    t->listen_fd = t->ops->init(core, t);
    switch (t->spec.kind) {
      case APP_TRANSPORT_STDIO:
        printf("App transport: stdio\n");
        break;
      case APP_TRANSPORT_INPROC: {
        int pairs = inproc_pairs.load(std::memory_order_acquire);
        printf("App transport: inproc (%d app%s, fd0 %d)\n", pairs, pairs == 1 ? "" : "s", inproc_app_fd[0]);
        break;
      }
      case APP_TRANSPORT_TCP:
      case APP_TRANSPORT_UNIX:
        if (t->listen_fd < 0) {
          printf("Error: Failed to setup transport %d\n", i);
          return -1;
        }
        printf("App transport: %s:%s (fd %d)\n", t->spec.kind == APP_TRANSPORT_TCP ? "tcp" : "unix", t->spec.arg,
               t->listen_fd);
        break;
    }
  }
  for (int i = 0; i < APP_SLOT_MAX; i++) slots[i].transport = -1;
  core_timer_add(core, [](vorn_core *c, void *) { slots_give_back_idle(c); }, nullptr, 1);
  core_timer_add(core, [](vorn_core *c, void *) { slots_drop_stalled(c); }, nullptr, 1);
  return 0;
}

void app_transports_attach(vorn_core *) {
  int stdio = stdio_index();
  if (stdio >= 0 && stdio_ready && slot_take(0, STDIN_FILENO, stdio) != 0) core_fatal(1);
  for (int t = 0; t < transport_count; t++) {
    if (transports[t].spec.kind != APP_TRANSPORT_INPROC) continue;
    int pairs = inproc_pairs.load(std::memory_order_acquire);
    for (int i = 0; i < pairs; i++) {
      int slot = free_slot();
      if (slot < 0) {
        printf("inproc transport: no free app connection slot for app %d\n", i);
        break;
      }
      if (slot_take(slot, inproc_core_fd[i], t) != 0) core_fatal(1);
    }
  }
}

void app_tcp_server_start(vorn_core *core, uint16_t port) {
  slots_allocate();
  int fd = socket_bind_ipv4(SOCK_STREAM, core->api_any_address ? INADDR_ANY : INADDR_LOOPBACK, port,
                            "App server socket creation", "ERROR on binding");
  if (fd < 0) core_fatal(1);
  if (listen(fd, 1) < 0) perror("listen()");
  legacy_fd = fd;
  legacy_active = 1;
}

/* ---- ending an app ---- */

static int another_slot_with_vsid(int index) {
  for (int i = 0; i < APP_SLOT_MAX; i++) {
    if (i == index || !slots[i].used || !slots[i].logged_in) continue;
    if (memcmp(slots[i].vsid, slots[index].vsid, VORN_ID_LEN) == 0) return 1;
  }
  return 0;
}

void app_connection_cleanup(vorn_core *core, int index) {
  if (index < 0 || index >= APP_SLOT_MAX || !slots[index].used) {
    core_log_line("Illegal app state when app_connection_cleanup was called!");
    return;
  }
  app_slot *s = &slots[index];
  s->state = APP_CLOSING; /* nothing more is written to it while its service goes */
  /* A second connection of the same app keeps the service it shares. */
  if (s->logged_in && !another_slot_with_vsid(index) && service_find(core, s->vsid))
    service_unregister(core, s->vsid);
  s->used = 0;
  s->state = APP_WAIT_HELLO;
  s->expected = 0;
  s->logged_in = 0;
  memset(s->vsid, 0, sizeof s->vsid);
  /* What a burst of large frames took comes back once the app is gone. */
  ring_release(&s->ring);
  slot_out_release(s);
}

static void slot_close_fd(int fd, int transport) {
  if (transport >= 0 && transport < transport_count)
    transports[transport].ops->close(fd);
  else
    close(fd);
}

/* The app on an in-process pair ended, whatever ended it: the pair is made anew on a free slot and
 * its generation counts up, so the application can log in again. Its old app end is closed; the
 * application works on duplicates it claimed. */
static void inproc_pair_renew(int transport, int ended_fd) {
  int count = inproc_pairs.load(std::memory_order_acquire);
  for (int i = 0; i < count; i++) {
    if (inproc_core_fd[i] != ended_fd) continue;
    inproc_core_fd[i] = -1;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      core_log_line("inproc transport: pair %d not made anew: %s", i, strerror(errno));
      return;
    }
    socket_set_nonblocking(pair[0]);
    pthread_mutex_lock(&inproc_lock);
    int old_app = inproc_app_fd[i];
    bool lent = inproc_app_lent[i];
    inproc_app_fd[i] = pair[1];
    inproc_app_lent[i] = false;
    inproc_generation[i]++;
    pthread_mutex_unlock(&inproc_lock);
    if (!lent) close(old_app);
    inproc_core_fd[i] = pair[0];
    int slot = free_slot();
    if (slot < 0 || slot_take(slot, pair[0], transport) != 0) {
      core_log_line("inproc transport: no free app connection slot for app %d", i);
      close(pair[0]);
      inproc_core_fd[i] = -1;
    }
    return;
  }
}

/* Cleans the slot and closes its descriptor through its transport. */
static void slot_end(vorn_core *core, int index, int guard_std) {
  app_slot *s = &slots[index];
  int fd = s->fd, transport = s->transport;
  app_connection_cleanup(core, index);
  int is_stdio = transport >= 0 && transport == stdio_index();
  if (guard_std && fd >= 0 && fd < 3 && !is_stdio) {
    core_log_line("App slot %d had bad fd %d — slot reset, fd not closed (would have killed stdin/stdout/stderr)",
                  index, fd);
  } else if (fd >= 0) {
    slot_close_fd(fd, transport);
  }
  s->fd = -1;
  s->transport = -1;
  if (fd >= 0 && transport >= 0 && transport < transport_count && transports[transport].spec.kind == APP_TRANSPORT_INPROC)
    inproc_pair_renew(transport, fd);
}

/* ---- reader ---- */

/* Takes the vsid a frame claims. The connection is logged in only once the login handler accepts
 * it (app_login_accepted); until then it receives nothing addressed to that app. */
static void check_login(app_slot *s, int index, const uint8_t *payload, uint32_t length) {
  cbor_reader reader;
  cbor_value v;
  if (cbor_reader_find(&reader, payload, length, "vsid", &v) != 0) {
    core_log_line("app_server: bad login on connection %d, len=%u", index, length);
    return;
  }
  size_t n = 0;
  const uint8_t *id = cbor_reader_bytes_ptr(&v, &n);
  if (!id || n != VORN_ID_LEN) {
    core_log_line("app_server: bad login message on connection %d, len=%u", index, length);
    return;
  }
  memcpy(s->vsid, id, VORN_ID_LEN);
}

void app_login_accepted(void) {
  if (delivering_slot >= 0) slots[delivering_slot].logged_in = 1;
}

int app_delivering_logged_in(void) { return delivering_slot < 0 || slots[delivering_slot].logged_in; }

/* A payload across a ring's end is put together in this buffer, kept from one such payload to the
 * next: fresh megabytes every time would pay their page faults on every large frame. A delivery
 * that reads another slot meanwhile takes a fresh buffer. */
static uint8_t *joined_buffer;
static size_t joined_capacity;
static int joined_in_use;

static uint8_t *joined_take(size_t length) {
  if (joined_in_use) return (uint8_t *)core_malloc(length);
  if (joined_capacity < length) {
    core_free_large(joined_buffer);
    joined_capacity = 0;
    joined_buffer = (uint8_t *)core_malloc_large(length);
    if (!joined_buffer) return nullptr;
    joined_capacity = length;
  }
  joined_in_use = 1;
  return joined_buffer;
}

static void joined_give_back(uint8_t *buffer) {
  if (buffer == joined_buffer)
    joined_in_use = 0;
  else
    core_free(buffer);
}

/* Takes every whole frame the slot's ring holds and delivers it; stops at a partial one or once the
 * slot is closing. */
static void app_reader_run(vorn_core *core, int index) {
  app_slot *s = &slots[index];
  for (;;) {
    switch (s->state) {
      case APP_WAIT_HELLO: {
        if (ring_used(&s->ring) < 3) return;
        uint8_t hello[3];
        ring_read(&s->ring, hello, 3);
        if (hello[0] != 'V' || hello[1] != '.' || hello[2] != 0x2A) {
          if (hello[2] == 0x18)
            core_log_line("Error: App server secure handshake not implemented.");
          else
            core_log_line(
                "App server handshake error, version %d, type %d (got 0x%02x) - require extended protocol 0x2A",
                hello[2] >> 4, hello[2] & 0x0f, hello[2]);
          s->state = APP_CLOSING;
          return;
        }
        s->state = APP_WAIT_HEADER;
        break;
      }
      case APP_WAIT_HEADER: {
        if (ring_used(&s->ring) < 5) return;
        uint8_t head[5];
        ring_read(&s->ring, head, 5);
        if (head[0] < 0x20 || head[0] > 0x23) {
          core_log_line("app_server: Invalid frame version byte 0x%02x", head[0]);
          s->state = APP_CLOSING;
          return;
        }
        uint32_t len = get_be32(head + 1);
        if (len == 0) break; /* an empty frame */
        if (len > APP_FRAME_MAX) {
          core_log_line("app_server: Frame too large! %u (max: %u)", len, APP_FRAME_MAX);
          s->state = APP_CLOSING;
          return;
        }
        s->expected = len;
        s->state = APP_WAIT_PAYLOAD;
        break;
      }
      case APP_WAIT_PAYLOAD: {
        if (ring_used(&s->ring) < s->expected) return;
        uint32_t len = s->expected;
        /* The payload is read where it lies; only one that wraps past the ring's end is copied. The
         * bytes are consumed first and stay in place: nothing reads into this ring while it is delivered. */
        vorn_ring_pieces pieces = ring_pieces(&s->ring, len);
        const uint8_t *payload = pieces.first;
        uint8_t *copy = nullptr;
        if (pieces.second_length > 0) {
          copy = joined_take(len);
          if (!copy) {
            core_log_line("app_server: Failed to allocate payload buffer of size %u", len);
            s->state = APP_CLOSING;
            return;
          }
          memcpy(copy, pieces.first, pieces.first_length);
          memcpy(copy + pieces.first_length, pieces.second, pieces.second_length);
          payload = copy;
        }
        ring_skip(&s->ring, len);
        s->state = APP_WAIT_HEADER;
        if (!s->logged_in) check_login(s, index, payload, len);
        size_t item = cbor_encoded_length(payload, len);
        if (item != len) {
          core_log_line("Payload size mismatch, %zu while expecting %u", item, len);
          if (copy) joined_give_back(copy);
          s->state = APP_CLOSING;
          return;
        }
        uint8_t vsid[VORN_ID_LEN];
        memcpy(vsid, s->vsid, VORN_ID_LEN);
        int previous = delivering_slot;
        delivering_slot = index;
        int rc = app_message_entry(core, vsid, payload, len);
        delivering_slot = previous;
        if (copy) joined_give_back(copy);
        /* A refused login leaves nothing behind: the connection neither speaks for that app nor
         * keeps its service alive when the app's own connection ends. */
        if (!s->logged_in) memset(s->vsid, 0, sizeof s->vsid);
        if (rc < 0) s->state = APP_CLOSING;
        /* A reply that found the app not reading marks it closing as well. */
        if (s->state == APP_CLOSING) return;
        break;
      }
      default:
        core_log_line("This transport is in CLOSING state, server is disregarding.");
        return;
    }
  }
}

void app_server(vorn_core *core, int index, const uint8_t *bytes, size_t length) {
  app_slot *s = &slots[index];
  if (s->state == APP_CLOSING) {
    core_log_line("This transport is in CLOSING state, server is disregarding.");
    return;
  }
  /* This ring refuses what does not fit: a partial write would only feed a slot that closes. */
  if (length > UINT32_MAX || ring_write(&s->ring, bytes, (uint32_t)length) != length) {
    core_log_line("app_server: receive buffer overflow");
    s->state = APP_CLOSING;
    return;
  }
  app_reader_run(core, index);
}

int app_message_entry(vorn_core *core, const uint8_t *vsid, const uint8_t *payload, size_t length) {
  return app_message_handler(core, vsid, payload, length);
}

/* ---- writing to apps ---- */

static int slot_matches(int i, const uint8_t *vsid) {
  const app_slot *s = &slots[i];
  return s->used && s->logged_in && s->state != APP_CLOSING && memcmp(s->vsid, vsid, VORN_ID_LEN) == 0;
}

void app_connections_close(const uint8_t *vsid) {
  for (int i = 0; i < APP_SLOT_MAX; i++)
    if (slot_matches(i, vsid)) slots[i].state = APP_CLOSING;
}

static int find_slot(const uint8_t *vsid) {
  if (delivering_slot >= 0 && slot_matches(delivering_slot, vsid)) return delivering_slot;
  for (int i = 0; i < APP_SLOT_MAX; i++)
    if (slot_matches(i, vsid)) return i;
  return -1;
}

/* A frame's payload goes out in at most this many pieces: a head, a body taken where it lies, a tail. */
#define APP_FRAME_PIECES_MAX 3

static long slot_write(app_slot *s, const struct iovec *pieces, int count) {
  const app_transport_ops *ops = slot_ops(s);
  for (;;) {
    long n = ops ? ops->write(s->fd, pieces, count) : socket_write(s->fd, pieces, count);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

/* A large chunk is one huge page, record and bytes: touching fresh memory 4 KiB at a time would
 * cost more than the copy into it, and a chunk a byte over the page would take a second one. */
#define APP_OUT_LARGE_CHUNK (CORE_LARGE_ALIGN - sizeof(app_out_chunk))
/* Emptied chunks a slot keeps while its app is busy: what its output holds at the high mark. Its
 * bursts then reuse them rather than take aligned memory again, which left the gaps beside each
 * chunk to small blocks and grew the heap by a chunk's room each time. */
#define APP_OUT_SPARES (APP_OUT_HIGH / APP_OUT_LARGE_CHUNK + 2)

static app_out_chunk *chunk_new(size_t capacity) {
  size_t size = sizeof(app_out_chunk) + capacity;
  app_out_chunk *c = (app_out_chunk *)(capacity > APP_OUT_CHUNK ? core_malloc_large(size) : core_malloc(size));
  if (c) c->capacity = capacity;
  return c;
}

static void chunk_free(app_out_chunk *c) {
  if (c && c->capacity > APP_OUT_CHUNK)
    core_free_large(c);
  else
    core_free(c);
}

/* ---- whose output waits ---- */

static void key_of(const app_source *from, uint8_t *key) {
  memcpy(key, from->luid, VORN_ID_LEN);
  memcpy(key + VORN_ID_LEN, from->ruid, VORN_ID_LEN);
  memcpy(key + 2 * VORN_ID_LEN, from->rhid, VORN_ID_LEN);
}

void app_output_source(const app_source *from) {
  source_set = from != nullptr;
  if (from) key_of(from, source_key);
}

/* FNV-1a: a peer that picks ids to collide only makes its own lookups walk the index. */
static uint32_t key_hash(const uint8_t *key) {
  uint32_t h = 2166136261u;
  for (int i = 0; i < APP_SOURCE_KEY; i++) h = (h ^ key[i]) * 16777619u;
  return h;
}

static app_out_sources *sources_new(void) {
  app_out_sources *o = (app_out_sources *)core_malloc(sizeof *o);
  if (!o) return nullptr;
  memset(o, 0, sizeof *o);
  for (uint16_t &slot : o->index) slot = APP_OUT_NONE;
  o->free_head = APP_OUT_NONE;
  for (int i = APP_OUT_QUEUES - 1; i > APP_OUT_SHARED; i--) {
    o->queues[i].next_free = o->free_head;
    o->free_head = (uint16_t)i;
  }
  return o;
}

/* The queue of the source with that key and hash, or APP_OUT_NONE. */
static uint16_t queue_find(const app_out_sources *o, const uint8_t *key, uint32_t hash) {
  for (uint32_t at = hash & (APP_OUT_INDEX - 1);; at = (at + 1) & (APP_OUT_INDEX - 1)) {
    uint16_t q = o->index[at];
    if (q == APP_OUT_NONE) return APP_OUT_NONE;
    if (o->queues[q].hash == hash && memcmp(o->queues[q].key, key, APP_SOURCE_KEY) == 0) return q;
  }
}

static uint16_t source_queue(const app_out_sources *o, const app_source *from) {
  if (!o || !from) return APP_OUT_NONE;
  uint8_t key[APP_SOURCE_KEY];
  key_of(from, key);
  return queue_find(o, key, key_hash(key));
}

/* The queue the current source's frames go to: its own, taken when it has none; the shared one
 * while that holds anything (a source that went there keeps its order) or no queue is free. */
static uint16_t queue_for_source(app_out_sources *o) {
  if (!source_set) return APP_OUT_OWN;
  const uint32_t hash = key_hash(source_key);
  uint16_t q = queue_find(o, source_key, hash);
  if (q != APP_OUT_NONE) return q;
  if (o->queues[APP_OUT_SHARED].bytes > 0 || o->free_head == APP_OUT_NONE) return APP_OUT_SHARED;
  q = o->free_head;
  app_out_queue *queue = &o->queues[q];
  o->free_head = queue->next_free;
  memcpy(queue->key, source_key, APP_SOURCE_KEY);
  queue->hash = hash;
  uint32_t at = hash & (APP_OUT_INDEX - 1);
  while (o->index[at] != APP_OUT_NONE) at = (at + 1) & (APP_OUT_INDEX - 1);
  o->index[at] = q;
  return q;
}

/* An emptied source's queue goes back to the free list; the entries after it in the index move up
 * where their probe allows. */
static void queue_release(app_out_sources *o, uint16_t q) {
  if (q <= APP_OUT_SHARED) return;
  const uint32_t mask = APP_OUT_INDEX - 1;
  uint32_t hole = o->queues[q].hash & mask;
  while (o->index[hole] != q) hole = (hole + 1) & mask;
  for (uint32_t at = (hole + 1) & mask; o->index[at] != APP_OUT_NONE; at = (at + 1) & mask) {
    uint32_t home = o->queues[o->index[at]].hash & mask;
    /* An entry may fill the hole only when its home is not between the hole and where it lies. */
    if (((at - home) & mask) >= ((at - hole) & mask)) {
      o->index[hole] = o->index[at];
      hole = at;
    }
  }
  o->index[hole] = APP_OUT_NONE;
  o->queues[q].next_free = o->free_head;
  o->free_head = q;
}

static void turns_push(app_out_sources *o, uint16_t q) {
  o->turns[(o->turns_head + o->turns_count) % APP_OUT_QUEUES] = q;
  o->turns_count++;
}

/* The head's turn is over: it goes last while it has bytes waiting, else its queue is free again. */
static void turn_pass(app_out_sources *o) {
  uint16_t q = o->turns[o->turns_head];
  o->turns_head = (uint16_t)((o->turns_head + 1) % APP_OUT_QUEUES);
  o->turns_count--;
  o->turn_open = 0;
  if (o->queues[q].bytes > 0) {
    turns_push(o, q);
    return;
  }
  o->queues[q].deficit = 0;
  queue_release(o, q);
}

/* The length of the frame, header included, that starts `at` bytes into the queue. */
static size_t queue_frame_at(const app_out_queue *q, size_t at) {
  uint8_t header[5];
  size_t got = 0;
  for (app_out_chunk *c = q->head; c && got < sizeof header; c = c->next) {
    size_t here = c->end - c->start;
    if (at >= here) {
      at -= here;
      continue;
    }
    size_t n = here - at < sizeof header - got ? here - at : sizeof header - got;
    memcpy(header + got, chunk_bytes(c) + c->start + at, n);
    got += n;
    at = 0;
  }
  return 5 + (size_t)get_be32(header + 1);
}

/* Whole frames of the queue in turn join the span while its deficit covers them; its turn opens with
 * a quantum more. A source alone need wait for no one. The span, 0 when the turn should pass. */
static size_t turn_span(app_out_sources *o) {
  app_out_queue *q = &o->queues[o->turns[o->turns_head]];
  if (!o->turn_open) {
    q->deficit += APP_OUT_QUANTUM;
    o->turn_open = 1;
  }
  while (o->span < q->bytes && o->span < APP_OUT_QUANTUM) {
    size_t frame = queue_frame_at(q, o->span);
    if (frame > q->deficit) {
      if (o->turns_count > 1 || o->span > 0) break;
      q->deficit = frame;
    }
    q->deficit -= frame;
    o->span += frame;
  }
  return o->span;
}

/* The slot's record of what waits per source, taken when output first waits; none when memory is short. */
static app_out_sources *slot_sources(app_slot *s) {
  if (!s->out) s->out = sources_new();
  return s->out;
}

static void slot_out_release(app_slot *s) {
  if (app_out_sources *o = s->out) {
    for (app_out_queue &q : o->queues)
      for (app_out_chunk *c = q.head; c;) {
        app_out_chunk *next = c->next;
        chunk_free(c);
        c = next;
      }
    core_free(o);
  }
  for (app_out_chunk *c = s->out_spare; c;) {
    app_out_chunk *next = c->next;
    chunk_free(c);
    c = next;
  }
  s->out = nullptr;
  s->out_spare = nullptr;
  s->out_spares = 0;
  s->out_pending = 0;
  s->out_full = 0;
  s->own_held = 0;
}

/* The app is given up: its reader closes it on the loop's next pass. */
static void slot_drop(int index, const char *why) {
  app_slot *s = &slots[index];
  core_log_line("send_core_to_app: dropping app on slot %d (fd %d): %s, %zu bytes pending", index, s->fd, why,
                s->out_pending);
  s->state = APP_CLOSING;
  slot_out_release(s);
}

/* An emptied chunk: kept as a spare, in place of the smallest when they are all taken and it is
 * larger, else freed. */
static void chunk_done(app_slot *s, app_out_chunk *c) {
  if (s->out_spares >= APP_OUT_SPARES) {
    app_out_chunk **smallest = &s->out_spare;
    for (app_out_chunk **at = &s->out_spare; *at; at = &(*at)->next)
      if ((*at)->capacity < (*smallest)->capacity) smallest = at;
    if ((*smallest)->capacity >= c->capacity) {
      chunk_free(c);
      return;
    }
    app_out_chunk *gone = *smallest;
    *smallest = gone->next;
    chunk_free(gone);
    s->out_spares--;
  }
  c->next = s->out_spare;
  s->out_spare = c;
  s->out_spares++;
}

/* A spare of the capacity wanted, else any; none when there is none. */
static app_out_chunk *spare_take(app_slot *s, size_t capacity) {
  app_out_chunk **pick = &s->out_spare;
  for (app_out_chunk **at = &s->out_spare; *at; at = &(*at)->next)
    if ((*at)->capacity == capacity) {
      pick = at;
      break;
    }
  app_out_chunk *c = *pick;
  if (c) {
    *pick = c->next;
    s->out_spares--;
  }
  return c;
}

/* The queue's last chunk while it has room, else a new one (the spare, when there is one): a large
 * one once the source has a large one's worth waiting with what is still to be placed, so a source
 * with one frame waiting holds small chunks. Chunks are filled to their end, a frame running on into
 * the next, so what waits costs what it holds. */
static app_out_chunk *queue_room(app_slot *s, app_out_queue *q, size_t more) {
  app_out_chunk *t = q->tail;
  if (t && t->end < t->capacity) return t;
  const size_t capacity = q->bytes + more >= APP_OUT_LARGE_CHUNK ? APP_OUT_LARGE_CHUNK : APP_OUT_CHUNK;
  app_out_chunk *c = spare_take(s, capacity);
  if (!c) c = chunk_new(capacity);
  if (!c) return nullptr;
  c->next = nullptr;
  c->start = c->end = 0;
  if (t)
    t->next = c;
  else
    q->head = c;
  q->tail = c;
  return c;
}

/* The app took `n` bytes of the queue in turn, from its front. */
static void queue_taken(app_slot *s, app_out_queue *q, size_t n) {
  q->bytes -= n;
  s->out_pending -= n;
  s->out->span -= n;
  while (n > 0) {
    app_out_chunk *c = q->head;
    size_t here = c->end - c->start;
    if (n < here) {
      c->start += n;
      break;
    }
    n -= here;
    q->head = c->next;
    if (!q->head) q->tail = nullptr;
    chunk_done(s, c);
  }
  if (s->out_pending <= APP_OUT_LOW) s->out_full = 0;
}

/* A frame's pieces at most in one write. */
#define APP_OUT_WRITE_PIECES 8

/* Writes what the socket takes now of the pending output, the sources in turn; -1 when the app
 * cannot be written to. */
static int slot_flush(int index) {
  app_slot *s = &slots[index];
  app_out_sources *o = s->out;
  while (o && o->turns_count > 0) {
    if (turn_span(o) == 0) {
      turn_pass(o);
      continue;
    }
    app_out_queue *q = &o->queues[o->turns[o->turns_head]];
    struct iovec pieces[APP_OUT_WRITE_PIECES];
    int count = 0;
    size_t total = 0;
    for (app_out_chunk *c = q->head; c && count < APP_OUT_WRITE_PIECES && total < o->span; c = c->next) {
      size_t n = c->end - c->start < o->span - total ? c->end - c->start : o->span - total;
      if (n == 0) continue;
      pieces[count++] = {chunk_bytes(c) + c->start, n};
      total += n;
    }
    long n = slot_write(s, pieces, count);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    if (n <= 0) {
      slot_drop(index, n == 0 ? "wrote nothing" : strerror(errno));
      return -1;
    }
    queue_taken(s, q, (size_t)n);
    if ((size_t)n < total) return 0; /* the socket is full */
    if (q->bytes == 0) turn_pass(o);
  }
  return 0;
}

static void slot_busy(vorn_core *core, app_slot *s) {
  s->last_busy_tick = core->tick;
  s->given_back = 0;
}

/* One frame after its 5-byte header, its payload in pieces: written at once as far as the socket
 * takes it when nothing waits, else (and the rest) copied whole behind what waits from its source. */
static int slot_send(vorn_core *core, int index, const struct iovec *payload, int count) {
  app_slot *s = &slots[index];
  size_t length = 0;
  for (int i = 0; i < count; i++) length += payload[i].iov_len;
  uint8_t header[5];
  header[0] = 0x20;
  put_be32(header + 1, (uint32_t)length);
  struct iovec pieces[APP_FRAME_PIECES_MAX + 1];
  pieces[0] = {header, 5};
  for (int i = 0; i < count; i++) pieces[1 + i] = payload[i];
  size_t total = 5 + length, done = 0;
  if (s->out_pending == 0) {
    long n = slot_write(s, pieces, 1 + count);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      slot_drop(index, strerror(errno));
      return -1;
    }
    if (n == 0) {
      slot_drop(index, "wrote nothing");
      return -1;
    }
    if (n > 0) done = (size_t)n;
    if (done == total) return 0;
  }
  app_out_sources *o = slot_sources(s);
  if (!o) {
    slot_drop(index, "no memory for its pending output");
    return -1;
  }
  const size_t rest = total - done;
  /* Output starting to wait counts as the app's progress: the spell it has to take some runs from here. */
  if (s->out_pending == 0) {
    slot_busy(core, s);
    s->unread_seen = slot_unread(s);
  }
  const uint16_t qn = queue_for_source(o);
  app_out_queue *q = &o->queues[qn];
  size_t placed = 0;
  for (int i = 0; i <= count; i++) {
    const struct iovec &p = pieces[i];
    if (done >= p.iov_len) {
      done -= p.iov_len;
      continue;
    }
    const uint8_t *from = (const uint8_t *)p.iov_base + done;
    size_t left = p.iov_len - done;
    done = 0;
    while (left > 0) {
      app_out_chunk *c = queue_room(s, q, rest - placed);
      if (!c) {
        slot_drop(index, "no memory for its pending output");
        return -1;
      }
      size_t n = c->capacity - c->end < left ? c->capacity - c->end : left;
      memcpy(chunk_bytes(c) + c->end, from, n);
      c->end += n;
      from += n;
      left -= n;
      placed += n;
      q->bytes += n;
    }
  }
  /* A frame the socket took part of is finished first: nothing else may come between. */
  if (s->out_pending == 0 && rest < total) {
    o->turn_open = 1;
    o->span = rest;
  }
  if (q->bytes == rest) turns_push(o, qn);
  s->out_pending += rest;
  if (s->out_pending > APP_OUT_HIGH) s->out_full = 1;
  return 0;
}

int send_core_to_app_pieces(vorn_core *core, const uint8_t *vsid, const uint8_t *head, size_t head_length,
                            const uint8_t *body, size_t body_length, const uint8_t *tail, size_t tail_length) {
  size_t length = head_length + body_length + tail_length;
  if (length == 0) {
    core_log_line("send_core_to_app with data length 0!");
    return -1;
  }
  if (!slots_ready || !vsid) return -1;
  int index = find_slot(vsid);
  if (index < 0) return -1;
  if (!legacy_active && !slot_ops(&slots[index])) {
    core_log_line("Invalid transport index for app %d", index);
    return -1;
  }
  if (length > APP_FRAME_MAX) {
    core_log_line("send_core_to_app: frame of %zu bytes is too large", length);
    return -EMSGSIZE;
  }
  const struct iovec payload[APP_FRAME_PIECES_MAX] = {
      {const_cast<uint8_t *>(head), head_length}, {const_cast<uint8_t *>(body), body_length}, {const_cast<uint8_t *>(tail), tail_length}};
  return slot_send(core, index, payload, APP_FRAME_PIECES_MAX);
}

int send_core_to_app(vorn_core *core, const uint8_t *vsid, const uint8_t *bytes, size_t length) {
  return send_core_to_app_pieces(core, vsid, bytes, length, nullptr, 0, nullptr, 0);
}

size_t app_pending_output(int index) {
  if (!slots_ready || index < 0 || index >= APP_SLOT_MAX) return 0;
  return slots[index].out_pending;
}

/* The slot's index below, the app's serial above. */
#define APP_FULL_SLOT_BITS 5

uint32_t app_output_full(const uint8_t *vsid) {
  if (!slots_ready || !vsid) return 0;
  int index = find_slot(vsid);
  if (index < 0 || !slots[index].out_full) return 0;
  return slots[index].serial << APP_FULL_SLOT_BITS | (uint32_t)(index + 1);
}

int app_output_room(uint32_t full) {
  uint32_t index = (full & ((1u << APP_FULL_SLOT_BITS) - 1)) - 1;
  if (!slots_ready || index >= APP_SLOT_MAX) return 1;
  const app_slot *s = &slots[index];
  return !s->used || s->state == APP_CLOSING || s->serial != full >> APP_FULL_SLOT_BITS || !s->out_full;
}

static const app_slot *full_slot(uint32_t full) {
  uint32_t index = (full & ((1u << APP_FULL_SLOT_BITS) - 1)) - 1;
  return index < APP_SLOT_MAX ? &slots[index] : nullptr;
}

/* A source's share of a mark: the mark over the sources with bytes waiting for the app. */
static size_t source_share(const app_slot *s, uint32_t mark) {
  uint32_t sources = s->out ? s->out->turns_count : 0;
  return mark / (sources ? sources : 1);
}

/* Whether the app's own requests wait: while its output is full, only when what the core itself
 * has waiting for it is past its share (to its share of the low mark), so the replies to an app
 * that links flood still go out. */
static int slot_own_held(app_slot *s) {
  const size_t own = s->out ? s->out->queues[APP_OUT_OWN].bytes : 0;
  if (!s->out_full)
    s->own_held = 0;
  else if (own > source_share(s, APP_OUT_HIGH))
    s->own_held = 1;
  else if (own <= source_share(s, APP_OUT_LOW))
    s->own_held = 0;
  return s->own_held;
}

/* The bytes that source has waiting for the app; the shared queue's when it went there. */
static size_t source_waiting(const app_slot *s, const app_source *from) {
  uint16_t q = source_queue(s->out, from);
  if (q == APP_OUT_NONE) return 0;
  return s->out->queues[q].bytes;
}

static int source_in_shared(const app_slot *s, const app_source *from) {
  return s->out && s->out->queues[APP_OUT_SHARED].bytes > 0 && source_queue(s->out, from) == APP_OUT_NONE;
}

uint32_t app_output_over_share(const uint8_t *vsid, const app_source *from) {
  uint32_t full = app_output_full(vsid);
  const app_slot *s = full_slot(full);
  if (!s || !from || source_in_shared(s, from)) return full;
  return source_waiting(s, from) > source_share(s, APP_OUT_HIGH) ? full : 0;
}

int app_output_link_room(uint32_t full, const app_source *from) {
  if (app_output_room(full)) return 1;
  const app_slot *s = full_slot(full);
  if (!s || !from) return 0;
  if (source_in_shared(s, from)) return 0;
  return source_waiting(s, from) <= source_share(s, APP_OUT_LOW);
}

int send_core_to_app_from(vorn_core *core, const uint8_t *vsid, const app_source *from, const uint8_t *bytes,
                          size_t length) {
  uint8_t was[APP_SOURCE_KEY];
  const int was_set = source_set;
  memcpy(was, source_key, sizeof was);
  app_output_source(from);
  int rc = send_core_to_app(core, vsid, bytes, length);
  memcpy(source_key, was, sizeof was);
  source_set = was_set;
  return rc;
}

/* What the app's socket (or pipe) holds that the app has not read yet; -1 when it cannot tell. */
static long slot_unread(const app_slot *s) {
  const app_transport_ops *ops = slot_ops(s);
  int fd = ops ? ops->write_fd(s->fd) : s->fd, n = 0;
  if (ioctl(fd, SIOCOUTQ, &n) == 0 || ioctl(fd, FIONREAD, &n) == 0) return n;
  return -1;
}

/* The app took some of what its socket held since the last look: progress, also while the socket
 * has too little room to be reported writable (a Unix socket waits for three quarters of it). */
static void slot_took_some(vorn_core *core, app_slot *s) {
  long unread = slot_unread(s);
  if (unread >= 0 && s->unread_seen >= 0 && unread < s->unread_seen) slot_busy(core, s);
  s->unread_seen = unread;
}

/* An app that takes none of its waiting output for the spell has stopped reading: it is closed,
 * never handed part of a frame followed by another. */
static void slots_drop_stalled(vorn_core *core) {
  for (int i = 0; slots_ready && i < APP_SLOT_MAX; i++) {
    app_slot *s = &slots[i];
    if (!s->used || s->state == APP_CLOSING || s->out_pending == 0) continue;
    slot_took_some(core, s);
    if (core->tick - s->last_busy_tick <= APP_OUT_STALL_TICKS) continue;
    char why[64];
    snprintf(why, sizeof why, "stopped reading, took nothing for %d s", APP_OUT_STALL_TICKS);
    slot_drop(i, why);
  }
}

/* ---- the loop ---- */

void app_loop_watch(vorn_core *core, core_pollset *set) {
  for (int i = 0; i < APP_TRANSPORT_MAX; i++) listen_poll[i] = -1;
  for (int i = 0; i < transport_count; i++)
    if (transports[i].enabled && transports[i].listen_fd >= 0)
      listen_poll[i] = listener_watch(core, &listeners_rest, set, transports[i].listen_fd);
  legacy_poll = legacy_fd >= 0 ? listener_watch(core, &listeners_rest, set, legacy_fd) : -1;
  for (int i = 0; i < APP_SLOT_MAX; i++) {
    slot_poll[i] = slot_out_poll[i] = -1;
    app_slot *s = &slots[i];
    if (!slots_ready || !s->used || s->fd < 0 || s->state == APP_CLOSING) continue;
    /* Its own requests wait while the core's replies to it are past their share of a full output;
     * a hang-up shows on the output's poll. */
    if (!slot_own_held(s)) slot_poll[i] = core_pollset_add(set, s->fd, POLLIN);
    if (s->out_pending > 0) {
      const app_transport_ops *ops = slot_ops(s);
      slot_out_poll[i] = core_pollset_add(set, ops ? ops->write_fd(s->fd) : s->fd, POLLOUT);
    }
  }
}

static void log_refusal(const char *where, uint32_t owner, int known) {
  if (known)
    core_log_line("App connection from %s refused: it belongs to user %u, not to the core's user %u", where, owner,
                  (unsigned)geteuid());
  else
    core_log_line("App connection from %s refused: no local user could be found for it", where);
}

/* Apps of the core's own user only: any other local user could ask for admin at login and then
 * sign as every identity. A TCP peer that no socket table of this host lists is remote (reachable
 * only with "-g", whose risk that is), except on the loopback, where it must be found. */
static int app_peer_admitted(int fd, int transport) {
  uint32_t owner = 0;
  if (transport >= 0 && transports[transport].spec.kind == APP_TRANSPORT_UNIX) {
    int known = unix_peer_owner(fd, &owner) == 0;
    if (known && owner == (uint32_t)geteuid()) return 1;
    log_refusal(transports[transport].spec.arg, owner, known);
    return 0;
  }
  struct sockaddr_in peer;
  socklen_t length = sizeof peer;
  char where[32] = "an unknown address";
  if (getpeername(fd, (struct sockaddr *)&peer, &length) == 0 && peer.sin_family == AF_INET) {
    const uint8_t *a = (const uint8_t *)&peer.sin_addr.s_addr;
    snprintf(where, sizeof where, "%u.%u.%u.%u:%u", a[0], a[1], a[2], a[3], ntohs(peer.sin_port));
    int known = tcp_peer_owner(fd, &owner) == 0;
    if (known && owner == (uint32_t)geteuid()) return 1;
    if (!known && a[0] != 127) return 1;
    log_refusal(where, owner, known);
    return 0;
  }
  log_refusal(where, 0, 0);
  return 0;
}

static void accept_app(int fd, int transport) {
  if (!app_peer_admitted(fd, transport)) {
    slot_close_fd(fd, transport);
    return;
  }
  socket_set_nonblocking(fd);
  int index = free_slot();
  if (index < 0) {
    printf("No vacant app connection found!\n");
    slot_close_fd(fd, transport);
    return;
  }
  if (slot_take(index, fd, transport) != 0) slot_close_fd(fd, transport);
}

/* Up to APP_READ_CHUNK bytes straight into the slot's ring (a second read when the free room wraps):
 * the per-pass bound keeps apps fair without making a large frame take thousands of passes. The
 * first read's result, or the total once it took anything. */
static long slot_read(app_slot *s) {
  const app_transport_ops *ops = slot_ops(s);
  long total = 0;
  while (total < APP_READ_CHUNK) {
    uint8_t *at = nullptr;
    uint32_t room = ring_space(&s->ring, &at);
    if (room > APP_READ_CHUNK - total) room = (uint32_t)(APP_READ_CHUNK - total);
    if (room == 0) { /* never: between passes a ring holds less than one frame */
      if (total > 0) break;
      errno = EAGAIN;
      return -1;
    }
    long n = ops ? ops->read(s->fd, at, room) : plain_read(s->fd, at, room);
    if (n <= 0) return total > 0 ? total : n;
    ring_commit(&s->ring, (uint32_t)n);
    total += n;
    if ((uint32_t)n < room) break;
  }
  return total;
}

void app_loop_serve(vorn_core *core, const core_pollset *set) {
  if (!slots_ready) return;
  /* Slots are served first: a connection that ended frees its slot before a new one asks. */
  int stdio = stdio_index();
  for (int i = 0; i < APP_SLOT_MAX; i++) {
    app_slot *s = &slots[i];
    if (!s->used) continue;
    if (s->fd >= 0 && s->fd < 3 && (stdio < 0 || s->transport != stdio)) {
      if (core_log_allowed(&bad_slot_count))
        core_log_line("App slot %d is CONNECTED with bad fd %d (stdin/stdout/stderr) — resetting slot", i, s->fd);
      app_connection_cleanup(core, i);
      s->fd = -1;
      s->transport = -1;
      continue;
    }
    if (s->state == APP_CLOSING) {
      slot_end(core, i, 1);
      continue;
    }
    if (core_pollset_writable(set, slot_out_poll[i])) {
      slot_busy(core, s);
      if (slot_flush(i) != 0) {
        slot_end(core, i, 1);
        continue;
      }
    }
    if (!core_pollset_readable(set, slot_poll[i])) continue;
    long n = slot_read(s);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (n <= 0) {
      slot_end(core, i, 0);
      continue;
    }
    slot_busy(core, s);
    app_reader_run(core, i);
    if (s->used && s->state == APP_CLOSING) {
      core_log_line("App slot %d parser → CLOSING (fd %d) — cleaning up", i, s->fd);
      slot_end(core, i, 1);
    }
  }

  for (int i = 0; i < transport_count; i++) {
    if (!core_pollset_readable(set, listen_poll[i])) continue;
    int fd = transports[i].ops->accept(transports[i].listen_fd);
    if (fd < 0) {
      listener_accept_failed(core, &listeners_rest, errno, "transport accept");
      continue;
    }
    accept_app(fd, i);
  }
  if (core_pollset_readable(set, legacy_poll)) {
    int fd = accept4(legacy_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      listener_accept_failed(core, &listeners_rest, errno, "on accept");
    } else {
      accept_app(fd, -1);
    }
  }
}
