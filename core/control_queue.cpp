/* The per-connection queue of control messages: core-to-core requests, replies and pongs that
 * wait, in order, behind output the transport has not taken yet. */
#include <string.h>

#include "core/connection.h"
#include "core/hooks.h"

bool connection_send_taken(int result) {
  return result == SEND_OK || result == SEND_PARTIAL || result == SEND_QUEUED;
}

static bool output_waiting(const vorn_context *c) {
  return c->write_blocked || c->pending.bytes || c->control.head;
}

/* The connection cannot keep its messages: it ends rather than lose one. It is closed from the
 * next tick's ping check, not here, since the send may come from deep inside a reply or a request
 * whose caller still holds the connection's records. */
static int give_up(vorn_context *c, const char *why) {
  core_log_line("Connection %u: %s (%u control messages, %u bytes waiting), closing it", c->id, why,
                c->control.count, c->control.bytes);
  connection_control_clear(c);
  c->state = CTX_CLOSING;
  return SEND_REFUSED;
}

static int keep(vorn_context *c, const uint8_t *plaintext, size_t length) {
  if (c->control.count >= VORN_CONTROL_QUEUE_MESSAGES || length > VORN_CONTROL_QUEUE_BYTES - c->control.bytes)
    return give_up(c, "control message queue full");
  vorn_control_message *m = (vorn_control_message *)core_malloc(sizeof *m + (length ? length : 1));
  if (!m) return give_up(c, "no memory for a waiting control message");
  m->next = nullptr;
  m->bytes = (uint8_t *)(m + 1);
  m->length = (uint32_t)length;
  memcpy(m->bytes, plaintext, length);
  if (c->control.tail)
    c->control.tail->next = m;
  else
    c->control.head = m;
  c->control.tail = m;
  c->control.count++;
  c->control.bytes += (uint32_t)length;
  return SEND_QUEUED;
}

int connection_send_control(vorn_core *core, vorn_context *c, const uint8_t *plaintext, size_t length) {
  if (c->state != CTX_IN_MAKING && c->state != CTX_CONNECTED) return connection_send(core, c, plaintext, length);
  if (output_waiting(c)) return keep(c, plaintext, length);
  int rc = connection_encrypt_send(c, plaintext, length);
  if (rc == SEND_FAILED) core_log_line("Connection %u: the transport refused a control message", c->id);
  return rc;
}

static void pop(vorn_context *c) {
  vorn_control_message *m = c->control.head;
  c->control.head = m->next;
  if (!c->control.head) c->control.tail = nullptr;
  c->control.count--;
  c->control.bytes -= m->length;
  core_free(m);
}

int connection_control_drain(vorn_core *, vorn_context *c) {
  while (c->control.head && !c->write_blocked && !c->pending.bytes) {
    if (c->state != CTX_IN_MAKING && c->state != CTX_CONNECTED) return -1;
    int rc = connection_encrypt_send(c, c->control.head->bytes, c->control.head->length);
    if (rc == SEND_FAILED) {
      /* Kept: tried again when the transport is writable, unless the connection ends first. */
      c->write_blocked = 1;
      return -1;
    }
    if (rc == SEND_REFUSED) {
      give_up(c, "a waiting control message could not be sealed");
      return -1;
    }
    pop(c);
    if (rc == SEND_PARTIAL) return 1;
  }
  return c->control.head || c->pending.bytes ? 1 : 0;
}

void connection_control_clear(vorn_context *c) {
  while (c->control.head) pop(c);
}
