// The request client's inner parts, for sdk/ alone: reply channels of open calls, the table
// that routes replies to them, the socket slot a close shuts down, the peer event queue, the
// reader thread, and a walk over CBOR heads that reads top-level keys without decoding.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "document-store/model/cbor.hpp"
#include "sdk/peer.hpp"
#include "sdk/rpc.hpp"

namespace vorn {

// What travels on a reply channel.
struct Reply {
  enum class Kind : uint8_t { Item, Ack, Err };
  Kind kind = Kind::Ack;
  CborItem data;   // Item, Ack
  SdkError error;  // Err: Remote, or CborDecode for a reply that could not be decoded
};

struct ReplyQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Reply> replies;
  bool closed = false;
  // Set before the channel is shared, never changed: called after each reply and at the close,
  // outside mu and outside the client's pending lock, for a waiter that blocks on nothing. It may
  // run after the waiter has gone, so it holds only shared state.
  std::function<void()> wake;
};

// The sending end of one request's unbounded reply channel. Destroying it closes the channel,
// which is how a "fin", fail_all_pending and the removal of an entry reach the waiter.
class PendingEntry {
 public:
  explicit PendingEntry(std::shared_ptr<ReplyQueue> q) : q_(std::move(q)) {}
  PendingEntry(PendingEntry &&o) noexcept : q_(std::move(o.q_)) {}
  PendingEntry &operator=(PendingEntry &&o) noexcept;
  PendingEntry(const PendingEntry &) = delete;
  PendingEntry &operator=(const PendingEntry &) = delete;
  ~PendingEntry() { close(); }

  // Never blocks; a receiver that has gone is ignored.
  void send(Reply reply) const;
  // send for a caller under the client's pending lock: the wake to call once it is let go.
  std::function<void()> send_unwoken(Reply reply) const;

 private:
  void close();
  std::shared_ptr<ReplyQueue> q_;
};

class ReplyReceiver {
 public:
  enum class Status : uint8_t { Got, Closed, TimedOut };

  explicit ReplyReceiver(std::shared_ptr<ReplyQueue> q) : q_(std::move(q)) {}
  // The next reply; queued replies are handed out before a close is reported.
  Status recv(Reply &out, std::optional<std::chrono::steady_clock::time_point> deadline);

 private:
  std::shared_ptr<ReplyQueue> q_;
};

std::pair<PendingEntry, ReplyReceiver> reply_channel();

struct PendingMap {
  std::mutex mu;
  std::unordered_map<uint64_t, PendingEntry> entries;
  bool closed = false;  // rpc_client_close: no entry is taken in any more
};

// The descriptor that closing uses to shut the socket down; the reader may replace it after a
// reconnect. Closes its descriptor when it goes.
struct SocketSlot {
  explicit SocketSlot(int f) : fd(f) {}
  ~SocketSlot();
  SocketSlot(const SocketSlot &) = delete;
  SocketSlot &operator=(const SocketSlot &) = delete;
  std::mutex mu;
  int fd;
};

// Close-on-exec, and never 0 to 2, so that nothing of ours can be mistaken for a standard stream.
int dup_descriptor(int fd);

// What queued frames one peer (a remote identity, all its hosts and services together) can make
// us hold while nobody takes them: room for a frame of the largest size. And all peers at once.
inline constexpr size_t MAX_QUEUED_FRAME_BYTES_PER_PEER = size_t{8} << 20;
inline constexpr size_t MAX_QUEUED_FRAME_BYTES = size_t{64} << 20;

// What one queued event holds: its record, its ids and its data.
size_t queued_event_bytes(const PeerEvent &event);

// The reader thread's events for the connection's owner. Each peer's events wait in a share of
// their own, in order, and the shares are served in turn, one event each, so a peer's flood never
// delays another's frames. Frames are bounded by what they hold (queued_event_bytes, so a stream
// of tiny frames costs what it holds too): past its share a peer's new frames are dropped, with
// one standard-error line per burst; when all shares together reach the whole bound, a peer
// holding less than an equal part still gets in, the newest frames of the peer holding most
// dropped for it. A peer's Offline takes its Online back out while that waits untaken, so
// reports hold at most one Online and one Offline per service the owner may count online; they
// are never dropped. A loss of the core or a login again is taken after every event before it.
class EventQueue {
 public:
  void push(PeerEvent event);
  // Nothing when the time is up, or when the queue is empty and the reader has ended.
  std::optional<PeerEvent> pop(std::optional<std::chrono::steady_clock::time_point> deadline);
  // The reader has ended: waiting takers return.
  void end();
  // The reader has ended and every event has been taken.
  bool drained();
  // Runs after each event queued and at the end, outside the lock: for a taker that polls.
  void set_notice(std::function<void()> notice);

 private:
  struct Item {
    PeerEvent event;
    uint64_t epoch;  // losses and logins before it
  };
  struct Share {
    std::list<Item> items;
    size_t frame_bytes = 0;
    bool dropping = false;
  };
  using Shares = std::unordered_map<std::string, Share>;
  std::optional<PeerEvent> take();
  void drop_frames_for(size_t bytes, const std::string &for_share);
  void note_drop(const std::string &key, Share &share);

  std::mutex mu_;
  std::condition_variable cv_;
  Shares shares_;                 // only shares with events waiting, or with a turn still due
  std::deque<std::string> turns_;  // shares in the order they are served; each at most once
  std::deque<PeerEvent> losses_;   // Disconnected and Reconnected: each ends an epoch
  uint64_t epoch_ = 0;             // of events pushed now
  uint64_t serving_ = 0;           // of events taken now
  std::unordered_map<uint64_t, size_t> in_epoch_;  // events waiting in shares, per epoch
  // Each Online not yet taken, by peer key, with its share. A loss or a login again clears it:
  // the core then reports every peer afresh, and what it said before is no longer taken back.
  std::unordered_map<std::string, std::pair<std::string, std::list<Item>::iterator>> waiting_online_;
  size_t frame_bytes_ = 0;
  size_t sharing_ = 0;  // shares holding frames
  bool ended_ = false;
  std::function<void()> notice_;
};

// A frame from the core that could not be decoded costs only the request it answers: when its
// reply id can be read from the bytes, an ack or err ends that call with `why`, a fin ends it, a
// stream item is dropped; a frame without one is dropped. Each drop is one line on standard error.
void rpc_client_handle_undecodable(RpcClient &client, ByteView message, const SdkError &why);

// The argument of a definite head whose additional information is `info`, its bytes read on from
// p; false when there is none of that width or the bytes end first.
inline bool cbor_head_argument(const uint8_t *&p, const uint8_t *end, uint8_t info, uint64_t &arg) {
  if (info < 24) {
    arg = info;
    return true;
  }
  if (info > 27) return false;
  const size_t n = size_t{1} << (info - 24);
  if (static_cast<size_t>(end - p) < n) return false;
  arg = 0;
  for (size_t i = 0; i < n; ++i) arg = arg << 8 | *p++;
  return true;
}

// Walks CBOR bytes far enough to find the keys at the top of a map without decoding it: heads
// only, no text or depth rules (the reply keys of undecodable frames, whether a peer's frame is
// a request). Nesting is counted on a heap stack, bounded so that a frame of nested heads cannot
// make it grow without end.
class LenientWalk {
 public:
  explicit LenientWalk(ByteView b) : p_(b.data()), end_(b.data() + b.size()) {}

  // The head at the current place: its major type and argument; false when it is not one.
  bool head(uint8_t &major, uint64_t &arg, bool &indefinite) {
    if (p_ >= end_) return false;
    const uint8_t ib = *p_++;
    major = ib >> 5;
    const uint8_t info = ib & 0x1f;
    indefinite = info == 31;
    arg = info;
    if (indefinite) return major >= 2 && major != 6;
    return cbor_head_argument(p_, end_, info, arg);
  }

  // Steps over one whole item; false when the bytes end first or nest past the bound.
  bool skip() {
    std::vector<uint64_t> left;  // items still due per open container; UINT64_MAX: indefinite
    do {
      if (!left.empty() && left.back() == UINT64_MAX && p_ < end_ && *p_ == 0xff) {
        ++p_;
        left.pop_back();
      } else {
        uint8_t major;
        uint64_t arg;
        bool indefinite;
        if (!head(major, arg, indefinite)) return false;
        if ((major == 2 || major == 3) && !indefinite) {
          if (arg > static_cast<uint64_t>(end_ - p_)) return false;
          p_ += arg;
        } else if (major >= 2 && major <= 6) {
          if (left.size() >= kMaxLevels) return false;
          if (!indefinite && major != 6 && arg > static_cast<uint64_t>(end_ - p_)) return false;
          left.push_back(indefinite ? UINT64_MAX : major == 5 ? arg * 2 : major == 6 ? 1 : arg);
          if (major == 6 || indefinite || left.back() > 0) continue;
          left.pop_back();
        }
      }
      // One item is complete: count it against each definite container it completes in turn.
      while (!left.empty() && left.back() != UINT64_MAX && --left.back() == 0) left.pop_back();
    } while (!left.empty());
    return true;
  }

  // The text at the current place when it is a definite one; its bytes as they are.
  std::optional<std::string_view> text() {
    const uint8_t *at = p_;
    uint8_t major;
    uint64_t arg;
    bool indefinite;
    if (head(major, arg, indefinite) && major == 3 && !indefinite && arg <= static_cast<uint64_t>(end_ - p_)) {
      std::string_view t(reinterpret_cast<const char *>(p_), static_cast<size_t>(arg));
      p_ += arg;
      return t;
    }
    p_ = at;
    return std::nullopt;
  }

  // An integer in the signed 64-bit range at the current place, taken as its bits; the place
  // moves past whatever item is there.
  std::optional<uint64_t> id() {
    const uint8_t *at = p_;
    uint8_t major;
    uint64_t arg;
    bool indefinite;
    if (head(major, arg, indefinite) && major <= 1 && arg <= static_cast<uint64_t>(INT64_MAX))
      return major == 0 ? arg : static_cast<uint64_t>(-1 - static_cast<int64_t>(arg));
    p_ = at;
    if (!skip()) p_ = end_;
    return std::nullopt;
  }

  bool at_break() const { return p_ < end_ && *p_ == 0xff; }
  bool at_end() const { return p_ >= end_; }

 private:
  static constexpr size_t kMaxLevels = 1 << 16;
  const uint8_t *p_;
  const uint8_t *end_;
};

// What the reader thread of a core connection holds.
struct ReaderState {
  int read_fd = -1;  // owned: closed when the thread ends
  std::shared_ptr<RpcClient> client;
  std::optional<ReconnectInfo> reconnect;
  std::shared_ptr<SocketSlot> slot;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<EventQueue> events;
};

// The only reader of the core socket: peer reports and tunnelled frames become events, every
// other message is routed as a reply. A lost socket ends every open call; with ReconnectInfo
// the thread then logs in again on the path, with growing waits, until stopped.
void reader_thread(ReaderState state);

}  // namespace vorn
