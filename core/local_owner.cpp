/* Owners of the other end of app connections: TCP sockets looked up by their address pair in the
 * kernel's socket tables, Unix sockets by the credentials the kernel kept at connect(). */
#include "core/local_owner.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#define TCP_TABLE_LINE 512

void tcp_endpoint_from_ipv4(const struct sockaddr_in *in, tcp_endpoint *out) {
  memset(out, 0, sizeof *out);
  out->address[10] = 0xff;
  out->address[11] = 0xff;
  memcpy(out->address + 12, &in->sin_addr.s_addr, 4);
  out->port = ntohs(in->sin_port);
}

/* "0100007F:1F90" (tcp) or 32 hex digits and a port (tcp6). The kernel prints each 32-bit word of
 * the address as the number it is in its own memory, so writing the parsed word back the same way
 * gives the address bytes in network order. */
static int parse_endpoint(const char *text, tcp_endpoint *out) {
  const char *colon = strchr(text, ':');
  if (!colon) return -1;
  size_t digits = (size_t)(colon - text);
  if (digits != 8 && digits != 32) return -1;
  uint8_t raw[16];
  for (size_t w = 0; w < digits / 8; w++) {
    char word[9];
    memcpy(word, text + w * 8, 8);
    word[8] = 0;
    char *end = nullptr;
    uint32_t v = (uint32_t)strtoul(word, &end, 16);
    if (*end) return -1;
    memcpy(raw + w * 4, &v, 4);
  }
  memset(out, 0, sizeof *out);
  if (digits == 8) {
    out->address[10] = 0xff;
    out->address[11] = 0xff;
    memcpy(out->address + 12, raw, 4);
  } else {
    memcpy(out->address, raw, 16);
  }
  char *end = nullptr;
  unsigned long port = strtoul(colon + 1, &end, 16);
  if (end == colon + 1 || port > 0xffff) return -1;
  out->port = (uint16_t)port;
  return 0;
}

static int same_endpoint(const tcp_endpoint *a, const tcp_endpoint *b) {
  return a->port == b->port && memcmp(a->address, b->address, sizeof a->address) == 0;
}

int tcp_table_line_owner(const char *line, const tcp_endpoint *socket, const tcp_endpoint *connected_to,
                         uint32_t *uid) {
  char own[65], other[65];
  unsigned state = 0, owner = 0;
  unsigned long inode = 0;
  /* sl: local rem st tx:rx tr:when retrnsmt uid timeout inode */
  if (sscanf(line, " %*[0-9]: %64[0-9A-Fa-f:] %64[0-9A-Fa-f:] %x %*s %*s %*s %u %*s %lu", own, other, &state, &owner,
             &inode) != 5)
    return 0;
  /* A socket already closed (TIME_WAIT) has no inode and no owner worth the name. */
  if (inode == 0) return 0;
  tcp_endpoint a, b;
  if (parse_endpoint(own, &a) != 0 || parse_endpoint(other, &b) != 0) return 0;
  if (!same_endpoint(&a, socket) || !same_endpoint(&b, connected_to)) return 0;
  *uid = owner;
  return 1;
}

static int table_owner(const char *path, const tcp_endpoint *socket, const tcp_endpoint *connected_to,
                       uint32_t *uid) {
  FILE *f = fopen(path, "re");
  if (!f) return 0;
  char line[TCP_TABLE_LINE];
  int found = 0;
  while (!found && fgets(line, sizeof line, f)) found = tcp_table_line_owner(line, socket, connected_to, uid);
  fclose(f);
  return found;
}

int tcp_peer_owner(int fd, uint32_t *uid) {
  struct sockaddr_in peer, local;
  socklen_t peer_length = sizeof peer, local_length = sizeof local;
  if (getpeername(fd, (struct sockaddr *)&peer, &peer_length) != 0 || peer.sin_family != AF_INET) return -1;
  if (getsockname(fd, (struct sockaddr *)&local, &local_length) != 0 || local.sin_family != AF_INET) return -1;
  /* The connecting socket's own end is our peer address, and it is connected to our end. */
  tcp_endpoint theirs, ours;
  tcp_endpoint_from_ipv4(&peer, &theirs);
  tcp_endpoint_from_ipv4(&local, &ours);
  if (table_owner("/proc/net/tcp", &theirs, &ours, uid) || table_owner("/proc/net/tcp6", &theirs, &ours, uid))
    return 0;
  return -1;
}

int unix_peer_owner(int fd, uint32_t *uid) {
  struct ucred cred;
  socklen_t length = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof cred) return -1;
  *uid = (uint32_t)cred.uid;
  return 0;
}
