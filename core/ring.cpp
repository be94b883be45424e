/* The byte ring shared by peer connections and app slots. An emptied ring starts again at offset 0,
 * so a frame that arrives into an empty ring lies in one piece unless it is larger than what is left. */
#include "core/ring.h"

#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

static uint32_t min_u32(uint32_t a, uint32_t b) { return a < b ? a : b; }

static void consumed(vorn_ring *ring, uint32_t n) {
  ring->used -= n;
  ring->read = ring->used == 0 ? 0 : (ring->read + n) % ring->capacity;
}

void ring_init(vorn_ring *ring, uint8_t *storage, uint32_t capacity) {
  ring->data = storage;
  ring->capacity = capacity;
  ring->read = 0;
  ring->used = 0;
}

void ring_clear(vorn_ring *ring) {
  ring->read = 0;
  ring->used = 0;
}

void ring_release(vorn_ring *ring) {
  ring_clear(ring);
  /* Whole pages inside the storage only: the bytes around it may belong to its allocator. */
  const uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
  uintptr_t start = ((uintptr_t)ring->data + page - 1) & ~(page - 1);
  uintptr_t end = ((uintptr_t)ring->data + ring->capacity) & ~(page - 1);
  if (ring->data && end > start) madvise((void *)start, end - start, MADV_DONTNEED);
}

uint32_t ring_used(const vorn_ring *ring) { return ring->used; }
uint32_t ring_free(const vorn_ring *ring) { return ring->capacity - ring->used; }

uint32_t ring_write(vorn_ring *ring, const uint8_t *data, uint32_t length) {
  uint32_t n = min_u32(length, ring_free(ring));
  if (n == 0) return 0;
  uint32_t at = (ring->read + ring->used) % ring->capacity;
  uint32_t first = min_u32(ring->capacity - at, n);
  memcpy(ring->data + at, data, first);
  if (n > first) memcpy(ring->data, data + first, n - first);
  ring->used += n;
  return n;
}

uint32_t ring_read(vorn_ring *ring, uint8_t *out, uint32_t length) {
  vorn_ring_pieces p = ring_pieces(ring, length);
  if (p.first_length) memcpy(out, p.first, p.first_length);
  if (p.second_length) memcpy(out + p.first_length, p.second, p.second_length);
  uint32_t n = p.first_length + p.second_length;
  if (n) consumed(ring, n);
  return n;
}

uint32_t ring_skip(vorn_ring *ring, uint32_t length) {
  uint32_t n = min_u32(length, ring->used);
  if (n) consumed(ring, n);
  return n;
}

uint32_t ring_space(vorn_ring *ring, uint8_t **at) {
  if (ring->capacity == 0 || ring->used == ring->capacity) {
    *at = ring->data;
    return 0;
  }
  uint32_t end = (ring->read + ring->used) % ring->capacity;
  *at = ring->data + end;
  /* Free bytes run to the storage's end, or up to the oldest byte when the stored ones wrap. */
  return end >= ring->read ? ring->capacity - end : ring->read - end;
}

void ring_commit(vorn_ring *ring, uint32_t length) { ring->used += min_u32(length, ring_free(ring)); }

vorn_ring_pieces ring_pieces(const vorn_ring *ring, uint32_t length) { return ring_pieces_at(ring, 0, length); }

vorn_ring_pieces ring_pieces_at(const vorn_ring *ring, uint32_t offset, uint32_t length) {
  vorn_ring_pieces p = {ring->data, 0, ring->data, 0};
  if (offset >= ring->used) return p;
  uint32_t n = min_u32(length, ring->used - offset);
  if (n == 0) return p;
  uint32_t start = (uint32_t)(((uint64_t)ring->read + offset) % ring->capacity);
  p.first = ring->data + start;
  p.first_length = min_u32(ring->capacity - start, n);
  p.second_length = n - p.first_length;
  return p;
}
