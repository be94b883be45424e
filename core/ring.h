/* A byte ring over fixed storage: the input buffer of every peer connection and every app slot.
 * Writes take what fits and say how much; readers either copy bytes out or look at them in place. */
#pragma once

#include <stdint.h>

typedef struct vorn_ring {
  uint8_t *data;     /* the storage, owned by the caller */
  uint32_t capacity; /* bytes of storage */
  uint32_t read;     /* offset of the oldest stored byte */
  uint32_t used;     /* bytes stored */
} vorn_ring;

/* The oldest stored bytes where they lie: one piece, or two when they wrap past the end. */
typedef struct vorn_ring_pieces {
  const uint8_t *first;
  uint32_t first_length;
  const uint8_t *second; /* the storage's start; second_length is 0 when nothing wraps */
  uint32_t second_length;
} vorn_ring_pieces;

void ring_init(vorn_ring *ring, uint8_t *storage, uint32_t capacity);
void ring_clear(vorn_ring *ring);
/* Empties the ring and gives the pages of its storage back to the system: they read as zeros and
 * are faulted in again when next written. For a ring that may stay unused a long time. */
void ring_release(vorn_ring *ring);
uint32_t ring_used(const vorn_ring *ring);
uint32_t ring_free(const vorn_ring *ring);
/* Copies as much of data as fits, wrapping at the end; returns the count copied, so a caller that
 * must store all or nothing compares it with length. */
uint32_t ring_write(vorn_ring *ring, const uint8_t *data, uint32_t length);
/* Copies up to length of the oldest bytes out and consumes them; returns the count. */
uint32_t ring_read(vorn_ring *ring, uint8_t *out, uint32_t length);
/* Consumes up to length of the oldest bytes; returns the count. */
uint32_t ring_skip(vorn_ring *ring, uint32_t length);

/* Free room right after the stored bytes, up to the end of the storage, for a read() straight into
 * the ring: *at points at it. ring_commit then counts the bytes written there. */
uint32_t ring_space(vorn_ring *ring, uint8_t **at);
void ring_commit(vorn_ring *ring, uint32_t length);
/* The oldest min(length, used) bytes in place; nothing is consumed. */
vorn_ring_pieces ring_pieces(const vorn_ring *ring, uint32_t length);
/* Likewise for the stored bytes from offset on (offset 0 is the oldest). */
vorn_ring_pieces ring_pieces_at(const vorn_ring *ring, uint32_t offset, uint32_t length);
