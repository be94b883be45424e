/* The core's own sockets: the bound IPv4 helper, the peer listener and its accepts, the
 * local-discovery socket and broadcast, reads of the DHT socket and the default route's address. */
#include "core/net.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/connection.h"
#include "core/dht_glue.h"
#include "core/hooks.h"
#include "core/nearby.h"

// Opens, polls and reads the core's sockets and hands on what arrives: accepted connections to
// connection_accept_tcp, discovery datagrams to nearby_receive, DHT datagrams to dht_receive. The
// two descriptors below stay -1 until setup_vorn_server and nearby_socket_open fill them, so those
// run before the matching watch, accept and read calls. Sending a broadcast shares nothing with
// the listening socket, as each datagram gets a short-lived socket. The last functions work out
// this machine's IPv4 address from the kernel's routing table and interface list.
static int peer_listen_fd = -1;
static int nearby_fd = -1;

static listener_rest peer_rest;

void socket_set_nonblocking(int fd) {
  // The present flags are read first so that O_NONBLOCK is added to them instead of replacing
  // them.
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    perror("When setting socket to non-blocking mode");
    core_fatal(1);
  }
}

int socket_bind_ipv4(int type, uint32_t address, uint16_t port, const char *socket_error, const char *bind_error) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    perror(socket_error);
    return SOCKET_BIND_NO_SOCKET;
  }
  int on = 1;
  // Has to come before bind(): it lets a restarted core take its TCP port again while old
  // connections linger in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  socket_set_nonblocking(fd);
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(address);
  addr.sin_port = htons(port);
  if (bind(fd, (struct sockaddr *)&addr, sizeof addr) < 0) {
    perror(bind_error);
    close(fd);
    return SOCKET_BIND_NO_BIND;
  }
  return fd;
}

void setup_vorn_server(vorn_core *core) {
  int fd = socket_bind_ipv4(SOCK_STREAM, INADDR_ANY, core->port, "server socket creation",
                            "ERROR on binding vorn server socket");
  // Both error codes are negative, so the next line ends the core for either; only a failed bind
  // has a port worth naming.
  if (fd == SOCKET_BIND_NO_BIND) printf("setup_vorn_server: Trying to bind port %d failed.\n", core->port);
  if (fd < 0) core_fatal(1);
  if (listen(fd, 1) < 0) perror("listen()");
  peer_listen_fd = fd;
}

int listener_watch(vorn_core *core, listener_rest *rest, core_pollset *set, int fd) {
  // A rest begun at tick 41 holds for every pass within tick 41 and ends on the first pass that
  // sees another value. Testing for a difference, not for a larger tick, keeps this right when the
  // counter wraps.
  if (rest->resting && core->tick != rest->since_tick) rest->resting = 0;
  return rest->resting ? -1 : core_pollset_add(set, fd, POLLIN);
}

void listener_accept_failed(vorn_core *core, listener_rest *rest, int e, const char *what) {
  /* A client that gave up before the accept, or a wake-up with nothing to take. */
  if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == ECONNABORTED) return;
  errno = e;
  if (core_log_allowed(&rest->failures)) perror(what);
  // These shortages leave the connection waiting in the backlog, so poll() would report the
  // listener readable again at once. Other errors are logged without a rest.
  if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
    rest->resting = 1;
    rest->since_tick = core->tick;
  }
}

int peer_listener_watch(vorn_core *core, core_pollset *set) {
  return listener_watch(core, &peer_rest, set, peer_listen_fd);
}

/* Connections taken off the backlog in one pass of the loop: with a backlog of one, a pass that
 * took one while a flood keeps it full would leave a real peer's SYN dropped, and its next a second
 * later. */
#define PEER_ACCEPTS_PER_PASS 16

// Accepts until the nonblocking listener answers EAGAIN, which listener_accept_failed passes over
// silently, or until this pass has used up its count.
void peer_listener_accept(vorn_core *core) {
  for (int i = 0; i < PEER_ACCEPTS_PER_PASS; i++) {
    int fd = accept4(peer_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      listener_accept_failed(core, &peer_rest, errno, "on accept");
      return;
    }
    // On Linux an accepted socket does not inherit O_NONBLOCK from its listener.
    socket_set_nonblocking(fd);
    // Asked for only after the accept, so that with no context free the connection is closed
    // rather than left in the backlog, where it would keep the listener readable.
    struct vorn_context *context = connection_alloc_incoming(core);
    if (!context) {
      printf("No new Vorn connections can be accepted!\n");
      close(fd);
      return;
    }
    connection_accept_tcp(core, context, fd);
  }
}

void nearby_socket_open(void) {
  /* Without the socket the core serves on and only stops hearing its neighbours. */
  int fd = socket_bind_ipv4(SOCK_DGRAM, INADDR_ANY, VORN_NEARBY_PORT, "udp socket", "local discovery bind()");
  if (fd < 0) {
    core_log_line("nearby: not listening for local discovery");
    return;
  }
  nearby_fd = fd;
}

static unsigned nearby_read_failures;

void nearby_socket_read(void) {
  uint8_t buf[1024];
  struct sockaddr_in from;
  socklen_t from_len = sizeof from;
  ssize_t n = recvfrom(nearby_fd, buf, sizeof buf, 0, (struct sockaddr *)&from, &from_len);
  if (n < 0) {
    /* Readiness can be spurious, and a failed read (a stray ICMP error, no buffers) loses one datagram at most. */
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && core_log_allowed(&nearby_read_failures))
      perror("recvfrom()");
    return;
  }
  // An empty datagram is valid UDP and is dropped here. The address is passed as its four bytes in
  // network order, as nearby_receive expects.
  if (n >= 1) nearby_receive(vorn_core_get(), (const uint8_t *)&from.sin_addr.s_addr, buf, (int)n);
}

int nearby_socket_fd(void) { return nearby_fd; }

static unsigned broadcast_failures;

/* A broadcast that fails loses one announcement; the next one comes with the timer. */
static void broadcast_failed(int fd, const char *what) {
  if (core_log_allowed(&broadcast_failures)) perror(what);
  close(fd);
}

void nearby_broadcast(vorn_core *core, const void *data, int len) {
  if (!core->broadcast) return;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (core_log_allowed(&broadcast_failures)) perror("Could not create socket for broadcasting");
    return;
  }
  int on = 1;
  // Without SO_BROADCAST the kernel refuses a send to the broadcast address.
  if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) < 0) return broadcast_failed(fd, "set sock opt");
  struct sockaddr_in any;
  memset(&any, 0, sizeof any);
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  // The port is still zero from the memset, so the kernel picks a free source port and the bind
  // does not collide with the listener on VORN_NEARBY_PORT.
  if (bind(fd, (struct sockaddr *)&any, sizeof any) < 0) return broadcast_failed(fd, "Send local discovery: bind()");
  struct sockaddr_in to;
  memset(&to, 0, sizeof to);
  to.sin_family = AF_INET;
  to.sin_port = htons(VORN_NEARBY_PORT);
  to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  if (sendto(fd, data, (size_t)len, 0, (struct sockaddr *)&to, sizeof to) < 0) {
    /* Without a network there is nobody to tell. */
    if (errno == ENETDOWN || errno == ENETUNREACH) {
      close(fd);
      return;
    }
    if (errno == EPERM) {
      printf("nearby: Network returned EPERM\n");
      close(fd);
      return;
    }
    return broadcast_failed(fd, "sendto()");
  }
  close(fd);
}

void dht_socket_read(vorn_core *core, int fd) {
  uint8_t buf[2048];
  struct sockaddr_storage from;
  socklen_t from_len = sizeof from;
  // One byte is held back for the terminating zero written below, so at most 2047 bytes are taken
  // and a longer datagram is cut.
  ssize_t n = recvfrom(fd, buf, sizeof buf - 1, 0, (struct sockaddr *)&from, &from_len);
  if (n < 0) return;
  buf[n] = 0;
  if (dht_looks_like_message(buf, (int)n)) dht_receive(core, buf, (int)n, (struct sockaddr *)&from, from_len);
}

// Returns the first row whose destination column is 00000000, without comparing metrics: a row
// starting "eth0 00000000" gives "eth0". The name is emptied first, so name_size must be at least
// 1, and a table with no newline yields "".
void default_route_interface(const char *table, char *name, int name_size) {
  name[0] = 0;
  const char *line = strchr(table, '\n'); /* the header line */
  while (line && *line) {
    line++;
    const char *end = strchr(line, '\n');
    size_t len = end ? (size_t)(end - line) : strlen(line);
    // A copy is needed because strtok_r writes into the text it splits; only the first two columns
    // are used.
    char buf[100];
    core_copy_text(buf, sizeof buf, line, len);
    char *save = nullptr;
    char *iface = strtok_r(buf, " \t", &save);
    char *dest = iface ? strtok_r(nullptr, " \t", &save) : nullptr;
    if (iface && dest && strcmp(dest, "00000000") == 0) {
      core_copy_text(name, (size_t)(name_size < 32 ? name_size : 32), iface, strlen(iface));
      return;
    }
    // Points at the newline that the next round steps over, or is null after the last row, which
    // ends the loop.
    line = end;
  }
}

// Leaves the first matching interface's address in buf as dotted text, or an empty string when
// none matches or the interface list cannot be read.
void default_route_ipv4(char *buf, int len) {
  if (len <= 0) return;
  buf[0] = 0;
  char table[16384];
  size_t used = 0;
  FILE *f = fopen("/proc/net/route", "re");
  if (f) {
    used = fread(table, 1, sizeof table - 1, f);
    fclose(f);
  }
  // When the route file cannot be opened, used is still 0 and the table becomes an empty string,
  // which yields no interface name.
  table[used] = 0;
  char iface[32];
  default_route_interface(table, iface, sizeof iface);

  struct ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0) {
    perror("getifaddrs");
    return;
  }
  for (struct ifaddrs *ifa = list; ifa; ifa = ifa->ifa_next) {
    // getifaddrs() may list an interface that has no address at all, so the pointer is tested
    // before the family.
    if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_INET) continue;
    if (strcmp(ifa->ifa_name, "lo") == 0 || strcmp(ifa->ifa_name, "lo0") == 0) continue;
    // With no default route known the name is empty and this filter is off, so the first IPv4
    // interface other than loopback is taken.
    if (iface[0] && strcmp(ifa->ifa_name, iface) != 0) continue;
    char host[NI_MAXHOST];
    int rc = getnameinfo(ifa->ifa_addr, sizeof(struct sockaddr_in), host, sizeof host, nullptr, 0,
                         NI_NUMERICHOST);
    if (rc != 0) {
      printf("getnameinfo() failed: %s\n", gai_strerror(rc));
      continue;
    }
    core_copy_text(buf, (size_t)len, host, strlen(host));
    break;
  }
  freeifaddrs(list);
}

// The result is 0 even when no address was found; a caller can tell only by buf being empty.
int core_local_ipv4(vorn_core *core, char *buf, int len) {
  (void)core;
  if (len > 0) memset(buf, 0, (size_t)len);
  default_route_ipv4(buf, len);
  return 0;
}
