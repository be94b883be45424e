/* A ring of pointers indexed by a 32-bit sequence number: power-of-two size, grown by doubling
 * so that every live index keeps its entry. */
#pragma once

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#define UTP_RING_START 16

typedef struct utp_ring {
  void **items;
  uint32_t mask; /* size - 1 */
} utp_ring;

static inline int utp_ring_init(utp_ring *r) {
  r->items = (void **)calloc(UTP_RING_START, sizeof(void *));
  r->mask = UTP_RING_START - 1;
  return r->items ? 0 : -1;
}

static inline uint32_t utp_ring_size(const utp_ring *r) { return r->mask + 1; }
static inline void *utp_ring_get(const utp_ring *r, uint32_t index) { return r->items[index & r->mask]; }
static inline void utp_ring_put(utp_ring *r, uint32_t index, void *item) { r->items[index & r->mask] = item; }

/* Makes room for `count` consecutive indexes from `first`; the live entries must all lie in
 * [first, first + size). 0, or -1 without memory (the ring is unchanged). */
static inline int utp_ring_reserve(utp_ring *r, uint32_t first, uint32_t count) {
  uint32_t size = utp_ring_size(r);
  if (count <= size) return 0;
  uint32_t grown = size;
  while (grown < count) grown *= 2;
  void **items = (void **)calloc(grown, sizeof(void *));
  if (!items) return -1;
  for (uint32_t i = 0; i < size; i++) items[(first + i) & (grown - 1)] = r->items[(first + i) & r->mask];
  free(r->items);
  r->items = items;
  r->mask = grown - 1;
  return 0;
}

/* Frees every entry with free() and the ring itself. */
static inline void utp_ring_free_all(utp_ring *r) {
  if (!r->items) return;
  for (uint32_t i = 0; i <= r->mask; i++) free(r->items[i]);
  free(r->items);
  r->items = NULL;
}
