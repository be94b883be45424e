// The waiting pool alone: shares per author and who makes room when the pool is full, release
// by cause and by time in the order changes came, and the while a change may wait.
#include <gtest/gtest.h>

#include <chrono>

#include "document-store/model/cbor.hpp"
#include "document-store/model/domain.hpp"
#include "sdk/waiting_pool.hpp"

namespace vorn {
namespace waiting_pool_test {

namespace {

using Clock = WaitingPool::Clock;

int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Hash hash_of(uint64_t n) {
  const std::string s = std::to_string(n);
  return sha256_digest(ByteView(reinterpret_cast<const uint8_t *>(s.data()), s.size()));
}

Bytes author(char c) { return Bytes(32, static_cast<uint8_t>(c)); }

WaitingChange change(uint64_t n, char by, std::optional<Hash> cause, size_t bytes = 100) {
  WaitingChange w;
  w.edit.hash = hash_of(n);
  w.edit.data = Bytes(bytes, 0x01);
  w.luid = Bytes(32, 0x0f);
  w.author = author(by);
  w.cause = cause;
  return w;
}

std::vector<Hash> hashes(const std::vector<WaitingChange> &changes) {
  std::vector<Hash> out;
  for (const auto &c : changes) out.push_back(c.edit.hash);
  return out;
}

}  // namespace

// One author's flood fills its own share only; another author's change still finds room, and
// with the whole pool full the author holding most gives up its oldest change for it.
TEST(WaitingPool, EachAuthorHasItsShareAndTheLargestMakesRoom) {
  WaitingPool pool;
  const Clock::time_point now = Clock::now();
  const Hash parent = hash_of(1'000'000);
  uint64_t n = 0;
  for (size_t i = 0; i < MAX_WAITING_SHARE; ++i)
    ASSERT_EQ(pool.keep(change(n++, 'a', parent), now), WaitingPool::Kept::Yes);
  EXPECT_EQ(pool.keep(change(n++, 'a', parent), now), WaitingPool::Kept::ShareFull);
  EXPECT_EQ(pool.keep(change(0, 'a', parent), now), WaitingPool::Kept::Already);
  EXPECT_EQ(pool.held_by(author('a')), MAX_WAITING_SHARE);

  // Other authors fill the rest.
  for (char by : {'b', 'c', 'd'})
    for (size_t i = 0; i < MAX_WAITING_SHARE && pool.size() < MAX_WAITING_CHANGES; ++i)
      ASSERT_EQ(pool.keep(change(n++, by, parent), now), WaitingPool::Kept::Yes);
  ASSERT_EQ(pool.size(), MAX_WAITING_CHANGES);

  // A newcomer pushes out the oldest change of an author holding most, never one of its own.
  EXPECT_EQ(pool.keep(change(n++, 'e', parent), now), WaitingPool::Kept::Yes);
  EXPECT_EQ(pool.size(), MAX_WAITING_CHANGES);
  EXPECT_FALSE(pool.holds(hash_of(0)));
  EXPECT_EQ(pool.held_by(author('a')), MAX_WAITING_SHARE - 1);
  EXPECT_EQ(pool.held_by(author('e')), 1u);

  // Bytes count as well as changes.
  WaitingPool bytes;
  const size_t big = MAX_WAITING_SHARE_BYTES / 4 + 1;
  for (uint64_t i = 0; i < 3; ++i) ASSERT_EQ(bytes.keep(change(i, 'a', parent, big), now), WaitingPool::Kept::Yes);
  EXPECT_EQ(bytes.keep(change(3, 'a', parent, big), now), WaitingPool::Kept::ShareFull);
  EXPECT_EQ(bytes.keep(change(4, 'b', parent, big), now), WaitingPool::Kept::Yes);
  EXPECT_EQ(bytes.bytes(), 4 * big);
}

TEST(WaitingPool, AChangeOfARootReleasesWhatWaitsForItInTheOrderItCame) {
  WaitingPool pool;
  const Clock::time_point now = Clock::now();
  const Hash p = hash_of(100), q = hash_of(101);
  for (uint64_t i : {1, 2, 3, 4, 5}) ASSERT_EQ(pool.keep(change(i, i % 2 ? 'a' : 'b', i == 3 ? q : p), now), WaitingPool::Kept::Yes);
  EXPECT_TRUE(pool.release(hash_of(999)).empty());
  EXPECT_EQ(hashes(pool.release(p)), (std::vector<Hash>{hash_of(1), hash_of(2), hash_of(4), hash_of(5)}));
  EXPECT_TRUE(pool.release(p).empty());
  EXPECT_EQ(pool.size(), 1u);
  EXPECT_EQ(pool.held_by(author('a')), 1u);
  EXPECT_EQ(pool.held_by(author('b')), 0u);
  EXPECT_EQ(hashes(pool.release(q)), (std::vector<Hash>{hash_of(3)}));
  EXPECT_EQ(pool.size(), 0u);
  EXPECT_EQ(pool.bytes(), 0u);
}

TEST(WaitingPool, AChangeHeldForItsTimeComesWhenThatTimeDoes) {
  WaitingPool pool;
  const Clock::time_point now = Clock::now();
  const int64_t t = wall_ms();
  for (const auto &[n, due] : std::vector<std::pair<uint64_t, int64_t>>{{1, t + 5000}, {2, t + 1000}, {3, t + 9000}}) {
    WaitingChange w = change(n, 'a', std::nullopt);
    w.due = due;
    ASSERT_EQ(pool.keep(std::move(w), now), WaitingPool::Kept::Yes);
  }
  EXPECT_EQ(pool.next_due(), t + 1000);
  EXPECT_TRUE(pool.release_due(t).empty());
  EXPECT_EQ(hashes(pool.release_due(t + 5000)), (std::vector<Hash>{hash_of(1), hash_of(2)}));
  EXPECT_EQ(pool.next_due(), t + 9000);
  EXPECT_EQ(hashes(pool.release_due(t + 60'000)), (std::vector<Hash>{hash_of(3)}));
  EXPECT_EQ(pool.next_due(), std::nullopt);
}

// A change waits a bounded while for its cause; one held for its time waits until that time and
// the same while past it; kept again after an offer, a change keeps its first while.
TEST(WaitingPool, ChangesAreLetGoOnceTheirWhileIsOver) {
  WaitingPool pool;
  const Clock::time_point now = Clock::now();
  const Hash p = hash_of(100);
  ASSERT_EQ(pool.keep(change(1, 'a', p), now), WaitingPool::Kept::Yes);
  WaitingChange later = change(2, 'a', std::nullopt);
  later.due = wall_ms() + 3'600'000;
  ASSERT_EQ(pool.keep(std::move(later), now), WaitingPool::Kept::Yes);

  EXPECT_EQ(pool.expire(now + MAX_WAITING_AGE - std::chrono::seconds(1)), 0u);
  std::vector<WaitingChange> back = pool.release(p);
  ASSERT_EQ(back.size(), 1u);
  ASSERT_EQ(pool.keep(std::move(back[0]), now + MAX_WAITING_AGE - std::chrono::seconds(1)), WaitingPool::Kept::Yes);
  EXPECT_EQ(pool.expire(now + MAX_WAITING_AGE), 1u);
  EXPECT_FALSE(pool.holds(hash_of(1)));
  EXPECT_TRUE(pool.holds(hash_of(2)));
  EXPECT_EQ(pool.expire(now + MAX_WAITING_AGE + std::chrono::minutes(59)), 0u);
  EXPECT_EQ(pool.expire(now + MAX_WAITING_AGE + std::chrono::minutes(61)), 1u);
  EXPECT_EQ(pool.size(), 0u);
  EXPECT_EQ(pool.next_due(), std::nullopt);

  // Stamped at the end of time, it waits for it no longer than the bound.
  WaitingChange last = change(3, 'a', std::nullopt);
  last.due = INT64_MAX - 1;
  ASSERT_EQ(pool.keep(std::move(last), now), WaitingPool::Kept::Yes);
  EXPECT_EQ(pool.expire(now + MAX_HELD_FOR_TIME), 0u);
  EXPECT_EQ(pool.expire(now + MAX_HELD_FOR_TIME + MAX_WAITING_AGE), 1u);
}

}  // namespace waiting_pool_test
}  // namespace vorn
