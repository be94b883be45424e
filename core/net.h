/* The core's own sockets, as a list of calls: the bound IPv4 helper, the peer listener, the
 * local-discovery socket, reads of the DHT socket and the address of the default route. */
#pragma once

#include <stdint.h>

#include "core/core.h"

void socket_set_nonblocking(int fd);
#define SOCKET_BIND_NO_SOCKET -1
#define SOCKET_BIND_NO_BIND -2
/* A nonblocking, address-reusing IPv4 socket (SOCK_STREAM or SOCK_DGRAM) bound to address:port in
 * host order; the fd, or SOCKET_BIND_NO_SOCKET / SOCKET_BIND_NO_BIND after perror of the given text. */
int socket_bind_ipv4(int type, uint32_t address, uint16_t port, const char *socket_error, const char *bind_error);

/* The accept() failures of one set of listeners. While accept() lacks descriptors a listening
 * socket stays readable: the set rests until the next tick instead of turning the loop into a busy spin. */
typedef struct listener_rest {
  unsigned failures;   /* failed accepts so far, for the repeated-log rule */
  uint8_t resting;     /* the listeners stay out of the poll set */
  uint32_t since_tick; /* the tick the rest began; the next one ends it */
} listener_rest;
/* Adds a listening descriptor to the set unless its rest holds; the slot, or -1. */
int listener_watch(vorn_core *core, listener_rest *rest, core_pollset *set, int fd);
/* After accept() failed with errno e: a transient failure passes; any other is reported as
 * perror(what) under the repeated-log rule, and a lack of descriptors or memory starts a rest.
 * A failed accept never ends the core. */
void listener_accept_failed(vorn_core *core, listener_rest *rest, int e, const char *what);

/* The peer listener on the core's port, on every address; exits the process when it cannot bind. */
void setup_vorn_server(vorn_core *core);
/* Adds the listener to the set unless it rests after running out of descriptors; the slot or -1. */
int peer_listener_watch(vorn_core *core, core_pollset *set);
/* Takes one waiting connection onto a free context; a failed accept never ends the core. */
void peer_listener_accept(vorn_core *core);

/* The local-discovery socket on UDP 9090; when it cannot be bound the core runs without listening. */
void nearby_socket_open(void);
int nearby_socket_fd(void);
/* Reads one datagram and hands it to local discovery; a failed read is logged and passed over. */
void nearby_socket_read(void);
/* One datagram to 255.255.255.255:9090; nothing at all while the core's broadcast flag is off.
 * A failure is logged and loses this datagram only. */
void nearby_broadcast(vorn_core *core, const void *data, int len);

/* Reads one datagram from the DHT's socket and hands it on when it looks like a DHT message. */
void dht_socket_read(vorn_core *core, int fd);

int core_local_ipv4(vorn_core *core, char *buf, int len);
void default_route_ipv4(char *buf, int len);
/* Name of the default-route interface in the text of /proc/net/route ("" when there is none). */
void default_route_interface(const char *route_table, char *name, int name_size);
