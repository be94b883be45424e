/* The app protocol's wire side: the "-t" transports (tcp, unix, stdio, inproc) and the legacy App
 * TCP server, the 20 app slots with their hello/frame reader, and frames written back to apps. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/core.h"

#define APP_TRANSPORT_MAX 4
#define APP_TRANSPORT_ARG_SIZE 256
#define APP_SLOT_MAX 20
#define APP_FRAME_MAX 4194304u
#define APP_SLOT_RING_SIZE (2u * APP_FRAME_MAX - 1u)
/* Bytes read from one app per loop pass at most. */
#define APP_READ_CHUNK 65536
#define APP_INPROC_MAX 4
/* Output an app has not taken yet waits on its slot. Above the high mark the core stops taking
 * what feeds it past its share (below): a peer link, or the app's own requests once the core's
 * replies to them are past theirs, until that share falls to its part of the low mark or the
 * output to the low mark: each link adds at most the frame it was handling past its share. An
 * app is closed as one that stopped reading only when, with output waiting, it takes none of it
 * for the spell: neither gets its socket writable nor takes any of what the socket holds. */
#define APP_OUT_HIGH (8u * 1024u * 1024u)
#define APP_OUT_LOW (2u * 1024u * 1024u)
#define APP_OUT_STALL_TICKS 20
/* What waits for an app is kept per source, each in the order it came: the frames of one remote
 * pair and host (whichever of its links brought them, and the news of its services), and the core's
 * own (replies to the app, signals, local apps' frames). The app's socket takes whole frames from
 * the sources in turn, about APP_OUT_QUANTUM bytes a turn, so a source that sends now and then waits
 * for no other's backlog. Past the high mark only the links of a source whose bytes waiting are above
 * its share of the mark (the mark over the sources with bytes waiting) are held, until they fall to
 * its share of the low mark. Of APP_OUT_QUEUES one is the core's and one shared: a source that finds
 * no queue free waits in the shared one, and while that holds anything every link that feeds the
 * full app is held. */
#define APP_OUT_QUEUES 128
#define APP_OUT_QUANTUM 65536u
/* A small chunk of a source's pending output; a source with more waiting takes chunks of one huge page. */
#define APP_OUT_CHUNK 65536u

/* A source of frames for apps: the remote pair and host they come from or tell of. */
typedef struct app_source {
  const uint8_t *luid, *ruid, *rhid;
} app_source;

typedef enum app_transport_kind {
  APP_TRANSPORT_TCP,
  APP_TRANSPORT_UNIX,
  APP_TRANSPORT_STDIO,
  APP_TRANSPORT_INPROC,
} app_transport_kind;

typedef struct app_transport_spec {
  app_transport_kind kind;
  char arg[APP_TRANSPORT_ARG_SIZE]; /* the port, the path or the inproc count */
} app_transport_spec;

enum app_reader_state { APP_WAIT_HELLO = 0, APP_WAIT_HEADER = 1, APP_WAIT_PAYLOAD = 2, APP_CLOSING = 3 };

/* Adds one transport from its spec text; prints the refusal and returns -1 for an unknown spec
 * or a fifth transport. */
int app_transport_add(const char *spec);
int app_transport_count(void);
const app_transport_spec *app_transport_get(int index);

/* Keeps a copy of standard output for app frames and sends everything printed to standard error.
 * Done at most once; 0, or -1 when the descriptors cannot be duplicated. */
int app_transport_stdio_redirect(void);
/* The saved copy of standard output that carries app frames, or -1 before the take-over. */
int app_transport_stdio_out(void);

/* Allocates the slots and starts every configured transport; -1 when a tcp or unix one fails. */
int app_transports_setup(vorn_core *core);
/* Puts the stdio transport on slot 0 and each in-process pair on a free slot. */
void app_transports_attach(vorn_core *core);
void app_tcp_server_start(vorn_core *core, uint16_t port);
void app_loop_watch(vorn_core *core, core_pollset *set);
void app_loop_serve(vorn_core *core, const core_pollset *set);

/* The app end of the index-th in-process pair, or -1. Safe to call from any thread: the pair
 * count is published only after every pair exists. The core never closes an end it handed out
 * this way before it ends, also when the pair is made anew. */
int vorn_inproc_app_fd(int index);
/* A duplicate of the index-th pair's app end that the caller owns (close-on-exec), or -1, and which
 * pair it is: when the app on a pair ends, whatever ended it, the core makes the pair anew, so an app
 * that lost its link logs in again on the next generation. Safe to call from any thread. */
int vorn_inproc_app_claim(int index, uint32_t *generation);

/* Feeds received bytes to a slot's reader. */
void app_server(vorn_core *core, int slot, const uint8_t *bytes, size_t length);
void app_connection_cleanup(vorn_core *core, int slot);
/* Marks every logged-in connection of the app with that vsid for closing; the loop closes them on
 * its next pass. */
void app_connections_close(const uint8_t *vsid);
/* Writes one frame to the app with that vsid; a frame for an app that is gone is dropped. What the
 * app's socket does not take at once waits whole on its slot, in order behind what waits from the same
 * source (the loop writes it on).
 * 0 or -1; -EMSGSIZE, nothing sent, for a frame over APP_FRAME_MAX. */
int send_core_to_app(vorn_core *core, const uint8_t *vsid, const uint8_t *bytes, size_t length);
/* The same for a frame whose payload is head, body and tail, written from where they lie. */
int send_core_to_app_pieces(vorn_core *core, const uint8_t *vsid, const uint8_t *head, size_t head_length,
                            const uint8_t *body, size_t body_length, const uint8_t *tail, size_t tail_length);
/* Bytes of frames that wait on a slot for its app to read them. */
size_t app_pending_output(int slot);
/* Non-zero when the output waiting for the app with that vsid is above APP_OUT_HIGH: what feeds it
 * should wait. The value names the slot and the app on it for app_output_room. */
uint32_t app_output_full(const uint8_t *vsid);
/* Whether what waited on app_output_full's answer may go on: that app's output fell to APP_OUT_LOW,
 * or the app is gone. */
int app_output_room(uint32_t full);
/* The source of what the core writes to apps until the next call; none for the core's own. */
void app_output_source(const app_source *from);
/* The same as send_core_to_app for one frame from that source, whatever the current one is. */
int send_core_to_app_from(vorn_core *core, const uint8_t *vsid, const app_source *from, const uint8_t *bytes,
                          size_t length);
/* app_output_full's answer when that source's bytes waiting for the app are above its share; else
 * 0: the link need not wait for the app. */
uint32_t app_output_over_share(const uint8_t *vsid, const app_source *from);
/* Whether a link of that source held on that answer may go on: app_output_room, or the source's
 * bytes waiting fell to its share of the low mark. */
int app_output_link_room(uint32_t full, const app_source *from);
/* Hands one frame payload to the app message handler; -1 asks for the connection to close. */
int app_message_entry(vorn_core *core, const uint8_t *vsid, const uint8_t *payload, size_t length);
/* The login handler's acceptance of the login in the frame being delivered: only then is the
 * connection logged in as the vsid it claimed. */
void app_login_accepted(void);
/* Whether the frame being delivered came on a connection whose login was accepted (true outside a
 * delivery). A connection that never logged in carries the all-zero vsid, which must not let it
 * speak for an app that logged in with that vsid. */
int app_delivering_logged_in(void);
