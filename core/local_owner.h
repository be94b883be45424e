/* Which local user is at the other end of an app connection: the owner of the connecting TCP socket
 * as /proc/net/tcp and /proc/net/tcp6 list it, or a Unix socket's peer credentials. */
#pragma once

#include <netinet/in.h>
#include <stdint.h>

/* One end of a TCP connection: an IPv6 address (IPv4 as ::ffff:a.b.c.d) and a port. */
typedef struct tcp_endpoint {
  uint8_t address[16];
  uint16_t port;
} tcp_endpoint;

void tcp_endpoint_from_ipv4(const struct sockaddr_in *in, tcp_endpoint *out);

/* One line of /proc/net/tcp or /proc/net/tcp6: 1 when it is a live socket whose own end is `socket`
 * and whose other end is `connected_to`, with its owner in *uid; 0 for any other line. */
int tcp_table_line_owner(const char *line, const tcp_endpoint *socket, const tcp_endpoint *connected_to,
                         uint32_t *uid);

/* The owner of the socket at the other end of an accepted IPv4 TCP connection, when that socket is
 * on this host: 0 with *uid set, -1 when no table lists it (a remote peer, or one already gone). */
int tcp_peer_owner(int fd, uint32_t *uid);

/* The user of the process that connected a Unix stream socket: 0 with *uid set, or -1. */
int unix_peer_owner(int fd, uint32_t *uid);
