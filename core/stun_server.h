/* The core's own STUN server (-S): one UDP socket in the loop's pollset that answers binding
 * requests with the asker's address, so cores can serve each other's ICE agents. */
#pragma once

#include <stdint.h>

#include "core/core.h"

/* Binds the UDP port (0: any) on every address, once; 0, or -1 (logged). */
int stun_server_start(vorn_core *core, uint16_t port);
/* The bound port; 0 when the server does not run. */
uint16_t stun_server_port(vorn_core *core);
/* The socket the loop watches for reading; -1 when the server does not run. */
int stun_server_fd(vorn_core *core);
/* Answers what has arrived: binding requests only (error 420 for one it cannot understand), one
 * answer each, no state kept per asker. */
void stun_server_read(vorn_core *core);
/* Closes the socket. The core never stops; tests end what they started here. */
void stun_server_stop(vorn_core *core);
