// The pool of pulled changes the store refused only over where it stands now: each kept under
// what may release it (a change of one root, or this clock reaching its time), within a share
// per author, for a bounded while.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

#include "document-store/engine/signed_edit.hpp"

namespace vorn {

// Most changes, and their bytes, kept at once, and of those what one author may hold: past its
// share an author's further changes are let go, so one author's flood leaves room for others.
inline constexpr size_t MAX_WAITING_CHANGES = 1024;
inline constexpr size_t MAX_WAITING_BYTES = 64 * 1024 * 1024;
inline constexpr size_t MAX_WAITING_SHARE = 256;
inline constexpr size_t MAX_WAITING_SHARE_BYTES = 16 * 1024 * 1024;
// How long a change waits for its cause before it is let go; one held for its time waits that
// long past its time, but for its time no longer than MAX_HELD_FOR_TIME.
inline constexpr std::chrono::minutes MAX_WAITING_AGE{60};
inline constexpr std::chrono::hours MAX_HELD_FOR_TIME{24 * 30};

// A change kept to be offered to the store again.
struct WaitingChange {
  SignedEdit edit;
  Bytes luid;    // the local identity it came in under
  Bytes author;  // whose share it takes: its signer, else the peer it came from
  // What releases it: a change of this root, or this clock (ms since the epoch) reaching `due`.
  std::optional<Hash> cause;
  std::optional<int64_t> due;
  // When it was first kept: kept again after an offer, it keeps its first while.
  std::optional<std::chrono::steady_clock::time_point> since;
};

class WaitingPool {
 public:
  using Clock = std::chrono::steady_clock;

  enum class Kept : uint8_t { Yes, Already, ShareFull };

  // Keeps the change, unless its author's share is full. When the whole pool is full the oldest
  // change of the author holding most makes room, if that author holds more than this one.
  Kept keep(WaitingChange change, Clock::time_point now);
  bool holds(const Hash &edit) const { return entries_.count(edit) != 0; }

  // Takes out the changes a change of `root` may release, in the order they came.
  std::vector<WaitingChange> release(const Hash &root);
  // Takes out the changes whose time has come by `now_ms`, in the order they came.
  std::vector<WaitingChange> release_due(int64_t now_ms);
  // The earliest time a kept change waits for.
  std::optional<int64_t> next_due() const;
  // Lets go of the changes kept past their while; how many.
  size_t expire(Clock::time_point now);

  size_t size() const { return entries_.size(); }
  size_t bytes() const { return bytes_; }
  size_t held_by(const Bytes &author) const;

 private:
  struct Entry {
    WaitingChange change;
    uint64_t seq = 0;
    Clock::time_point until;
  };
  // One author's changes, oldest first, as (edit, seq); pairs whose change is gone are skipped.
  struct Share {
    size_t count = 0, bytes = 0;
    std::deque<std::pair<Hash, uint64_t>> order;
  };
  bool live(const std::pair<Hash, uint64_t> &at) const;
  // Takes the change out of every index.
  std::optional<WaitingChange> remove(const Hash &edit);
  std::vector<WaitingChange> take(const std::vector<Hash> &edits);
  // Makes room for one more change by `author`; false when the author itself holds most.
  bool evict_for(const Bytes &author);

  uint64_t next_seq_ = 0;
  size_t bytes_ = 0;
  std::unordered_map<Hash, Entry> entries_;
  std::unordered_map<Hash, std::vector<Hash>> by_cause_;  // root -> edits it may release
  std::multimap<int64_t, Hash> by_due_;
  std::multimap<Clock::time_point, std::pair<Hash, uint64_t>> by_until_;
  std::map<Bytes, Share> shares_;
};

}  // namespace vorn
