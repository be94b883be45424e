/* The byte ring shared by peer connections and app slots: what a read() straight into it may
 * fill, where stored bytes lie (one piece or two across the end), and the restart at offset 0. */
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/ring.h"

namespace ring_test {

namespace {

using Bytes = std::vector<uint8_t>;

Bytes joined(const vorn_ring_pieces &p) {
  Bytes b(p.first, p.first + p.first_length);
  b.insert(b.end(), p.second, p.second + p.second_length);
  return b;
}

Bytes counting(uint8_t from, size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = (uint8_t)(from + i);
  return b;
}

/* A ring of 10 bytes holding the counting bytes 0..used-1 from offset `read` on. One byte stays
 * stored while the padding before it is skipped, so the ring never empties (and never restarts at 0). */
struct Shaped {
  uint8_t storage[10];
  vorn_ring ring;
  Shaped(uint32_t read, uint32_t used) {
    memset(storage, 0xee, sizeof storage);
    ring_init(&ring, storage, sizeof storage);
    Bytes pad(read, 0xaa), bytes = counting(0, used);
    ring_write(&ring, pad.data(), read);
    ring_write(&ring, bytes.data(), 1);
    ring_skip(&ring, read);
    ring_write(&ring, bytes.data() + 1, used - 1);
  }
};

TEST(Ring, PiecesAndFreeRoomWhereverTheBytesLie) {
  struct Case {
    const char *name;
    uint32_t read, used;
    uint32_t offset, length; /* asked of ring_pieces_at */
    uint32_t first, second;  /* piece lengths it must give */
    uint32_t room;           /* contiguous free room after the stored bytes */
  };
  const Case cases[] = {
      {"at the start", 0, 4, 0, 4, 4, 0, 6},
      {"middle, no wrap", 3, 4, 1, 3, 3, 0, 3},
      {"wraps: two pieces", 7, 6, 0, 6, 3, 3, 4},
      {"wraps, asked past the end of the first piece", 7, 6, 2, 4, 1, 3, 4},
      {"wraps, asked only beyond the end: one piece at the start", 7, 6, 4, 9, 2, 0, 4},
      {"full, wrapped", 6, 10, 0, 10, 4, 6, 0},
      {"ends exactly at the storage's end", 6, 4, 0, 4, 4, 0, 6},
      {"offset beyond what is stored", 2, 3, 3, 5, 0, 0, 5},
  };
  for (const auto &c : cases) {
    Shaped s(c.read, c.used);
    ASSERT_EQ(ring_used(&s.ring), c.used) << c.name;
    vorn_ring_pieces p = ring_pieces_at(&s.ring, c.offset, c.length);
    EXPECT_EQ(p.first_length, c.first) << c.name;
    EXPECT_EQ(p.second_length, c.second) << c.name;
    uint32_t n = c.first + c.second;
    EXPECT_EQ(joined(p), counting((uint8_t)c.offset, n)) << c.name << ": the bytes in order";
    uint8_t *at = nullptr;
    EXPECT_EQ(ring_space(&s.ring, &at), c.room) << c.name;
    if (c.room) {
      EXPECT_EQ(at, s.storage + (c.read + c.used) % 10) << c.name;
    }
  }
}

TEST(Ring, BytesReadIntoTheFreeRoomAreCountedAndComeOutInOrder) {
  uint8_t storage[8];
  vorn_ring r;
  ring_init(&r, storage, sizeof storage);
  Bytes in = counting(1, 20), out;
  size_t fed = 0;
  /* Feed as a read() would: at most the contiguous room, here also at most 3 at a time. */
  while (out.size() < in.size()) {
    uint8_t *at = nullptr;
    uint32_t room = ring_space(&r, &at);
    uint32_t n = (uint32_t)std::min<size_t>({room, 3, in.size() - fed});
    memcpy(at, in.data() + fed, n);
    ring_commit(&r, n);
    fed += n;
    uint8_t two[2];
    uint32_t got = ring_read(&r, two, 2); /* the reader lags behind, so the ring wraps */
    out.insert(out.end(), two, two + got);
    if (fed == in.size()) {
      uint8_t rest[8];
      got = ring_read(&r, rest, sizeof rest);
      out.insert(out.end(), rest, rest + got);
    }
  }
  EXPECT_EQ(out, in);
  /* Committing more than is free cannot count bytes that were never there. */
  ring_commit(&r, 100);
  EXPECT_EQ(ring_used(&r), 8u);
}

TEST(Ring, EmptiedRingStartsAgainAtTheStartSoTheNextFrameLiesInOnePiece) {
  uint8_t storage[16];
  vorn_ring r;
  ring_init(&r, storage, sizeof storage);
  Bytes a = counting(0, 11), b = counting(50, 12);
  ASSERT_EQ(ring_write(&r, a.data(), 11), 11u);
  ASSERT_EQ(ring_skip(&r, 11), 11u);
  ASSERT_EQ(ring_write(&r, b.data(), 12), 12u);
  vorn_ring_pieces p = ring_pieces(&r, 12);
  EXPECT_EQ(p.first, storage);
  EXPECT_EQ(p.second_length, 0u) << "without the restart these 12 bytes would wrap after 5";
  EXPECT_EQ(joined(p), b);
  /* The same after a read that empties it, and after a clear. */
  uint8_t out[12];
  ASSERT_EQ(ring_read(&r, out, 12), 12u);
  ASSERT_EQ(ring_write(&r, a.data(), 3), 3u);
  EXPECT_EQ(ring_pieces(&r, 3).first, storage);
  ring_clear(&r);
  uint8_t *at = nullptr;
  EXPECT_EQ(ring_space(&r, &at), 16u);
  EXPECT_EQ(at, storage);
}

TEST(Ring, WritesTakeWhatFitsAndSaySoEvenWithNoStorage) {
  uint8_t storage[4];
  vorn_ring r;
  ring_init(&r, storage, sizeof storage);
  Bytes six = counting(9, 6);
  EXPECT_EQ(ring_write(&r, six.data(), 6), 4u) << "a caller that refuses compares the count with its length";
  EXPECT_EQ(ring_write(&r, six.data(), 1), 0u);
  vorn_ring none;
  ring_init(&none, nullptr, 0);
  EXPECT_EQ(ring_write(&none, six.data(), 6), 0u);
  EXPECT_EQ(ring_skip(&none, 3), 0u);
  uint8_t *at = nullptr;
  EXPECT_EQ(ring_space(&none, &at), 0u);
  EXPECT_EQ(ring_pieces(&none, 5).first_length, 0u);
}

}  // namespace

}  // namespace ring_test
