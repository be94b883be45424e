// The waiting pool's bookkeeping: shares per author, the index by cause and by time, and the
// while each change may wait.
#include "sdk/waiting_pool.hpp"

#include <algorithm>
#include <utility>

namespace vorn {

// Matching the sequence number as well as the hash matters because a change can be taken out and
// kept again: its old pair in the author's queue then names a held hash, but with an outdated
// number.
bool WaitingPool::live(const std::pair<Hash, uint64_t> &at) const {
  auto it = entries_.find(at.first);
  return it != entries_.end() && it->second.seq == at.second;
}

WaitingPool::Kept WaitingPool::keep(WaitingChange change, Clock::time_point now) {
  if (holds(change.edit.hash)) return Kept::Already;
  const size_t size = change.edit.data.size();
  if (auto mine = shares_.find(change.author); mine != shares_.end())
    if (mine->second.count >= MAX_WAITING_SHARE || mine->second.bytes + size > MAX_WAITING_SHARE_BYTES)
      return Kept::ShareFull;
  // Each successful eviction drops one change for good, so a large newcomer may push out several
  // before its bytes fit.
  while (entries_.size() >= MAX_WAITING_CHANGES || bytes_ + size > MAX_WAITING_BYTES)
    if (!evict_for(change.author)) return Kept::ShareFull;
  const Hash edit = change.edit.hash;
  Entry e;
  e.seq = next_seq_++;
  // A change released and kept again still carries `since`, so its while is not restarted: offered
  // back after 50 minutes, it has 10 left.
  if (!change.since) change.since = now;
  e.until = *change.since + MAX_WAITING_AGE;
  if (change.due) {
    // Waiting for its time, it may wait until then and a while more.
    const int64_t wall = static_cast<int64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    // The wall clock only supplies a distance, which is added to the steady-clock deadline. First
    // kept with `due` an hour ahead, a change may stay two hours; a `due` already past adds
    // nothing.
    if (*change.due > wall)
      e.until += std::min<std::chrono::milliseconds>(std::chrono::milliseconds(*change.due - wall), MAX_HELD_FOR_TIME);
    by_due_.emplace(*change.due, edit);
  }
  if (change.cause) by_cause_[*change.cause].push_back(edit);
  by_until_.emplace(e.until, std::make_pair(edit, e.seq));
  Share &share = shares_[change.author];
  share.count += 1;
  share.bytes += size;
  share.order.emplace_back(edit, e.seq);
  // Pairs of changes gone meanwhile are shed once they outnumber the live ones.
  if (share.order.size() > 2 * share.count + 16)
    std::erase_if(share.order, [this](const auto &at) { return !live(at); });
  bytes_ += size;
  // The move comes last because the index and share updates above still read the cause, due time
  // and author from `change`.
  e.change = std::move(change);
  entries_.emplace(edit, std::move(e));
  return Kept::Yes;
}

// Picks the author with the highest count, not the most bytes; on a tie the first in key order is
// taken. The newcomer must hold strictly fewer, so two authors at 256 each cannot displace one
// another.
bool WaitingPool::evict_for(const Bytes &author) {
  auto most = shares_.end();
  for (auto it = shares_.begin(); it != shares_.end(); ++it)
    if (it->second.count > 0 && (most == shares_.end() || it->second.count > most->second.count)) most = it;
  if (most == shares_.end() || most->first == author) return false;
  auto mine = shares_.find(author);
  if (mine != shares_.end() && mine->second.count >= most->second.count) return false;
  Share &share = most->second;
  while (!share.order.empty() && !live(share.order.front())) share.order.pop_front();
  if (share.order.empty()) return false;
  // Copied, since removing an author's last change erases the share that this queue belongs to.
  const Hash oldest = share.order.front().first;
  return remove(oldest).has_value();
}

// Extracting the node first keeps the change alive while its index rows are cleared. The pair in
// the share's queue stays behind and is skipped later through `live`.
std::optional<WaitingChange> WaitingPool::remove(const Hash &edit) {
  auto node = entries_.extract(edit);
  if (node.empty()) return std::nullopt;
  Entry &e = node.mapped();
  WaitingChange &c = e.change;
  if (c.cause) {
    auto causes = by_cause_.find(*c.cause);
    if (causes != by_cause_.end()) {
      std::erase(causes->second, edit);
      if (causes->second.empty()) by_cause_.erase(causes);
    }
  }
  if (c.due) {
    auto [from, to] = by_due_.equal_range(*c.due);
    for (auto d = from; d != to; ++d)
      if (d->second == edit) {
        by_due_.erase(d);
        break;
      }
  }
  auto [from, to] = by_until_.equal_range(e.until);
  for (auto u = from; u != to; ++u)
    if (u->second.first == edit && u->second.second == e.seq) {
      by_until_.erase(u);
      break;
    }
  auto share = shares_.find(c.author);
  if (share != shares_.end()) {
    share->second.count -= 1;
    share->second.bytes -= c.edit.data.size();
    if (share->second.count == 0) shares_.erase(share);
  }
  bytes_ -= c.edit.data.size();
  return std::move(c);
}

std::vector<WaitingChange> WaitingPool::take(const std::vector<Hash> &edits) {
  std::vector<std::pair<uint64_t, Hash>> order;
  for (const Hash &h : edits)
    if (auto it = entries_.find(h); it != entries_.end()) order.emplace_back(it->second.seq, h);
  // Sequence numbers restore the order of keeping, whatever order the index gave.
  std::sort(order.begin(), order.end());
  std::vector<WaitingChange> out;
  out.reserve(order.size());
  for (const auto &at : order)
    if (auto c = remove(at.second)) out.push_back(std::move(*c));
  return out;
}

std::vector<WaitingChange> WaitingPool::release(const Hash &root) {
  auto it = by_cause_.find(root);
  if (it == by_cause_.end()) return {};
  // A copy is needed because each removal shrinks this list and finally erases it.
  const std::vector<Hash> edits = it->second;
  return take(edits);
}

std::vector<WaitingChange> WaitingPool::release_due(int64_t now_ms) {
  std::vector<Hash> edits;
  // The bound is inclusive, and rows come by due time; `take` then reorders them by arrival.
  for (auto it = by_due_.begin(); it != by_due_.end() && it->first <= now_ms; ++it) edits.push_back(it->second);
  return take(edits);
}

std::optional<int64_t> WaitingPool::next_due() const {
  if (by_due_.empty()) return std::nullopt;
  return by_due_.begin()->first;
}

size_t WaitingPool::expire(Clock::time_point now) {
  size_t n = 0;
  while (!by_until_.empty() && by_until_.begin()->first <= now) {
    const Hash edit = by_until_.begin()->second.first;
    // Dropping a row that has no entry lets the loop move on.
    if (!remove(edit)) by_until_.erase(by_until_.begin());
    ++n;
  }
  return n;
}

size_t WaitingPool::held_by(const Bytes &author) const {
  auto it = shares_.find(author);
  return it == shares_.end() ? 0 : it->second.count;
}

}  // namespace vorn
