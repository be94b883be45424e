// Document sync's shared state and its wire: the envelope of RPC in peer frames, the outgoing
// queue and peer sinks, the per-peer records, cursors, and the short forms of its log lines.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "document-store/engine/store.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/runtime.hpp"
#include "sdk/message_sink.hpp"
#include "sdk/peer.hpp"
#include "sdk/rpc.hpp"
#include "sdk/waiting_pool.hpp"

namespace vorn {

// ---- envelope ----

// One map per peer frame, definite lengths, entries in the map's own order.
Bytes encode_envelope(const CborItem &map);
// The first item of the data (at most 256 levels deep); bytes after it are ignored.
Result<CborItem, std::string> decode_envelope(const Bytes &data);
// A look at the top keys of the data without decoding it: true for a map whose keys are all
// definite texts, one of them "op" and none "end". Data only decoding can tell about gives false.
bool envelope_is_request(const Bytes &data);

// ---- the way out ----

struct OutgoingFrame {
  Peer peer;
  Bytes data;  // one encoded map
  // The client whose request the frame carries and the request's id, else none: a frame the
  // core does not take fails that request at once, which would otherwise wait out its time.
  std::weak_ptr<RpcClient> caller;
  uint64_t call_id = 0;
  // What the frame keeps counted against its receiver while it waits: the bytes of an answer
  // to a peer, and the request it answers. Released when the frame is sent or dropped.
  std::shared_ptr<const void> held;
};

// Bytes of frames one peer may have waiting beyond the one being sent to it: a reply is at most
// MAX_SYNC_REPLY_BYTES, and a peer that takes nothing makes this side hold no more. A frame to a
// peer with nothing waiting is always taken.
inline constexpr size_t MAX_PEER_OUTGOING_BYTES = size_t{4} << 20;
// Room beyond that kept for stream items ({"sig"}), so that answers the peer asked for never
// push out the item that tells it of a change. Its streams are few (one "signals" a session).
inline constexpr size_t PEER_STREAM_ITEM_ROOM = size_t{64} << 10;

// Wakes the runner's thread before its next pass is due: a frame queued, a send answered.
class RunnerWake {
 public:
  void notify();
  // Until notified or the time is up; the notice is used up.
  void wait_for(std::chrono::milliseconds limit);
  void wait_until(std::chrono::steady_clock::time_point until);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool notified_ = false;
};

// Each peer's frames in a queue of its own, bounded in bytes; any number of writers, one reader
// (the runner's thread). Never blocks a writer.
class OutgoingQueue {
 public:
  enum class Pushed : uint8_t { Queued, Full, Closed };
  // A stream item may also take PEER_STREAM_ITEM_ROOM beyond the peer's bound.
  Pushed push(OutgoingFrame frame, bool stream_item = false);
  // The peer's next frame.
  std::optional<OutgoingFrame> try_pop(const std::string &key);
  // The frame queued first over all peers.
  std::optional<OutgoingFrame> try_pop();
  // Every frame waiting for the peer, taken out.
  std::vector<OutgoingFrame> take_all(const std::string &key);
  // The peers with frames waiting.
  std::vector<std::string> waiting();
  // The same keys written over the first elements of `out`, whose texts keep their room, and
  // their count; `out` grows when it is shorter.
  size_t waiting_into(std::vector<std::string> &out);
  // The reader is gone: later pushes fail.
  void close();
  size_t size();
  // Bytes waiting for the peer.
  size_t bytes(const std::string &key);
  const std::shared_ptr<RunnerWake> &wake() const { return wake_; }

 private:
  struct Frames {
    std::deque<std::pair<uint64_t, OutgoingFrame>> frames;  // with the order they came in
    size_t bytes = 0;
  };
  std::mutex mu_;
  std::map<std::string, Frames> peers_;  // only peers with frames waiting
  uint64_t next_ = 0;
  size_t count_ = 0;
  bool closed_ = false;
  std::shared_ptr<RunnerWake> wake_ = std::make_shared<RunnerWake>();
};

// Writes each map as one frame to `peer`: "encode reply: …" when it cannot be encoded,
// Disconnected when the queue is closed, an Io error when the peer's queue is full. A request's frame names `caller` as its caller.
MessageSink peer_session_sink(std::shared_ptr<OutgoingQueue> queue, Peer peer,
                              std::weak_ptr<RpcClient> caller = {});

class ContactGates;
class RequestHold;

// The sink of one request a peer made here: as peer_session_sink, each answer counted against
// the contact of `hold` while it waits, and the request held until its last answer has left.
MessageSink peer_request_sink(std::shared_ptr<OutgoingQueue> queue, Peer peer, std::shared_ptr<RequestHold> hold);

// ---- diagnostics ----

// VORN_SYNC_LOG present (empty too) at the first call; fixed for the life of the process.
bool sync_log_enabled();
// Writes one line to standard error, only when sync_log_enabled().
void sync_log(const std::string &line);

// The first 8 characters of a longer all-hex text; any other text unchanged.
std::string short_hex(std::string_view text);
// A hex service id as the readable name it holds (trailing NULs dropped), else short_hex of it:
// bytes that are no UTF-8, or hold control characters, stay hex.
std::string service_id_text(std::string_view text);
// "luid8>ruid8@rhid8/service/protocol" from a peer key.
std::string short_peer_key(std::string_view key);

// ---- shared state ----

// (luid, root, peer key) -> the peer's receive time of the last edit taken from it.
class CursorStore {
 public:
  virtual ~CursorStore() = default;
  virtual rt::Task<uint64_t> cursor_get(Bytes luid, Hash root, std::string peer_key) = 0;
  virtual rt::Task<void> cursor_set(Bytes luid, Hash root, std::string peer_key, uint64_t value) = 0;
  virtual rt::Task<void> cursor_flush() = 0;
};

// "hex(luid):hex(root):peer key".
std::string cursor_key(const Bytes &luid, const Hash &root, std::string_view peer_key);

// Kept in memory only: every cursor is 0 again after a restart.
class MemoryCursorStore final : public CursorStore {
 public:
  rt::Task<uint64_t> cursor_get(Bytes luid, Hash root, std::string peer_key) override;
  rt::Task<void> cursor_set(Bytes luid, Hash root, std::string peer_key, uint64_t value) override;
  rt::Task<void> cursor_flush() override;

 private:
  std::mutex mu_;
  std::unordered_map<std::string, uint64_t> cursors_;
};

using RootsProvider = std::function<std::vector<Hash>(const Bytes &luid)>;
using AfterPullHook = std::function<void(bool changed)>;

struct SyncHooks {
  rt::Runtime *runtime = nullptr;  // none: the runtime current where the protocol is built
  RootsProvider roots;
  std::shared_ptr<CursorStore> cursors;  // none: a MemoryCursorStore
  AfterPullHook after_pull;
  std::function<void(const Peer &, std::shared_ptr<RpcClient>)> on_online;
  std::function<void(const Peer &)> on_offline;
};

// What the link to a peer's host has taken in so far, as the core counts it (modulo 2^32);
// nothing where that cannot be told.
using LinkBytesIn = std::function<rt::Task<std::optional<uint32_t>>()>;

// Calls to one peer waiting for their replies at once; one more fails at once.
inline constexpr int MAX_CALLS_PER_PEER = 4;
// A call is given up for want of progress, not for being long: once RPC_CALL_TIMEOUT has passed
// without its reply, it waits on only while the peer's link took in at least CALL_PROGRESS_BYTES
// in each CALL_PROGRESS_WINDOW (pings take far less), and never past CALL_LIFE_MOST: a reply of
// the largest size still arrives at some 7 KB a second.
inline constexpr std::chrono::seconds CALL_PROGRESS_WINDOW{5};
inline constexpr uint32_t CALL_PROGRESS_BYTES = 4096;
inline constexpr std::chrono::minutes CALL_LIFE_MOST{10};

// One online peer as sync knows it; never changed once built.
struct PeerContext {
  std::string key;  // peer_key of the peer
  Bytes ruid;
  std::shared_ptr<RpcClient> client;
  LinkBytesIn link_bytes_in;  // may be empty: a call then waits RPC_CALL_TIMEOUT at most
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);  // waiting now
};

std::shared_ptr<const PeerContext> peer_context_new(std::shared_ptr<RpcClient> client, const Peer &peer,
                                                    LinkBytesIn link_bytes_in = {});

// One call to the peer, its reply awaited without holding a thread: the reply's data, or the
// error's display text ("request timed out after 15s" once it is given up).
rt::Task<Result<CborItem, std::string>> peer_context_call(std::shared_ptr<const PeerContext> context, std::string op,
                                                          CborItem args);

// One call on `client` awaited without holding a thread: its reply, or nothing when `limit`
// passed first.
rt::Task<std::optional<Result<CborItem, SdkError>>> call_within(std::shared_ptr<RpcClient> client, std::string op,
                                                                CborItem args, std::chrono::milliseconds limit);

// What is started on a peer's link once it settles, and may fail to start: a pull pass that a
// call to the peer or the store left unfinished, a "signals" stream that never opened (the core
// busy or refusing the request, the peer not answering).
enum class SyncStart : uint8_t { Pull, Watch };

// A failed start is made again after a wait that doubles with each failure in a row, from the
// first to the most, and starts over once it succeeds; a link keeps at most one of each due.
inline constexpr std::chrono::milliseconds SYNC_RETRY_FIRST{1000};
inline constexpr std::chrono::milliseconds SYNC_RETRY_MOST{30000};

// How starts of one kind fare on a peer's link.
struct StartRetry {
  std::chrono::milliseconds wait{0};                         // before the next one; 0 after a success
  std::optional<std::chrono::steady_clock::time_point> due;  // when the one to come is due
};

struct SyncPeer {
  Bytes luid;
  std::shared_ptr<const PeerContext> context;
  uint64_t last_discover = 0;  // the peer's receive time; raised by the pulls
  bool running = false;        // a pull task runs for this peer
  bool again = false;          // it makes one more pass when this pass ends
  StartRetry pull_retry, watch_retry;
};

// session id -> the peer whose requests arrive on it; written by the runner's thread only.
struct SessionPeers {
  std::mutex mu;
  std::map<uint64_t, Peer> peers;
  std::optional<Peer> find(uint64_t session);
};

// A contact: a remote identity as one local identity sees it, all its links together; what its
// requests make this side hold is bounded per contact, never shared with another.
std::string contact_key(const Peer &peer);

// Most method tasks of one contact that run at once; later ones wait in arrival order.
inline constexpr int MAX_METHOD_TASKS_PER_CONTACT = 4;
// Requests of one contact held here at once: waiting, running, open as streams, or with answers
// (the {"fin"} of a stream her newer request ended too) not yet sent. One more is answered busy
// at once.
inline constexpr size_t MAX_REQUESTS_HELD_PER_CONTACT = 64;
// Busy answers of one contact waiting to be sent, each held like a request; past it her requests
// are dropped unanswered. So what waits for her is a few hundred frames, however fast she asks,
// and an item of her live stream never waits behind thousands of refusals.
inline constexpr size_t MAX_REFUSALS_HELD_PER_CONTACT = 64;
// Bytes of one contact's requests and of the answers queued for her (each frame counted with
// FRAME_HOLD_OVERHEAD). Past it, a new request is answered busy, and a request whose turn
// comes is answered busy instead of served; past it a busy answer is not even queued.
inline constexpr size_t MAX_BYTES_HELD_PER_CONTACT = 16u << 20;
inline constexpr size_t FRAME_HOLD_OVERHEAD = 512;
// The answer to a request over a contact's limits, as the core answers a send it cannot take.
inline constexpr int64_t CONTACT_BUSY_CODE = 507;
inline constexpr const char *CONTACT_BUSY_TEXT = "busy: too many requests of this contact, try again later";

// One contact's request while it is held here; counted from its arrival until it and every
// copy of its sink are gone, its answers sent.
class RequestHold {
 public:
  RequestHold(std::shared_ptr<ContactGates> gates, std::string contact, size_t bytes, bool refusal = false)
      : gates_(std::move(gates)), contact_(std::move(contact)), bytes_(bytes), refusal_(refusal) {}
  RequestHold(const RequestHold &) = delete;
  RequestHold &operator=(const RequestHold &) = delete;
  ~RequestHold();
  const std::shared_ptr<ContactGates> &gates() const { return gates_; }
  const std::string &contact() const { return contact_; }

 private:
  std::shared_ptr<ContactGates> gates_;
  std::string contact_;
  size_t bytes_;
  bool refusal_;
};

// Per-contact admission: how many of her requests are held and their bytes, and which of her
// method tasks run, first come first served.
class ContactGates {
 public:
  class Ticket {
   public:
    Ticket(std::shared_ptr<ContactGates> gates, std::string contact)
        : gates_(std::move(gates)), contact_(std::move(contact)) {}
    Ticket(Ticket &&o) noexcept : gates_(std::move(o.gates_)), contact_(std::move(o.contact_)) {}
    Ticket(const Ticket &) = delete;
    Ticket &operator=(const Ticket &) = delete;
    Ticket &operator=(Ticket &&) = delete;
    ~Ticket() {
      if (gates_) gates_->leave(contact_);
    }

   private:
    std::shared_ptr<ContactGates> gates_;
    std::string contact_;
  };

  // A hold for one more request of `bytes`, or none when the contact is at a limit.
  static std::shared_ptr<RequestHold> admit(const std::shared_ptr<ContactGates> &gates, const std::string &contact,
                                            size_t bytes);
  // A hold for the busy answer of a request `admit` refused, or none when her refusals waiting
  // are at their own limit or she is at the byte limit.
  static std::shared_ptr<RequestHold> admit_refusal(const std::shared_ptr<ContactGates> &gates,
                                                    const std::string &contact, size_t bytes);
  // Counts `bytes` of a frame for the contact until the returned token goes; none (nothing
  // counted) when `only_below` and the contact is at the byte limit already.
  static std::shared_ptr<const void> charge(const std::shared_ptr<ContactGates> &gates, const std::string &contact,
                                            size_t bytes, bool only_below);
  // Waits for one of the contact's running places.
  static rt::Task<Ticket> enter(std::shared_ptr<ContactGates> gates, std::string contact);
  // The contact holds MAX_BYTES_HELD_PER_CONTACT or more.
  bool over_bytes(const std::string &contact);
  // Neither `admit` nor `admit_refusal` would give the contact a hold now.
  bool refusing_all(const std::string &contact);
  // Tasks running, requests held and their bytes now; for tests.
  int running(const std::string &contact);
  size_t held(const std::string &contact);
  size_t held_bytes(const std::string &contact);

 private:
  friend class RequestHold;
  struct Charge;
  using Wake = rt::detail::Oneshot<int>;
  struct Gate {
    int running = 0;
    std::deque<std::shared_ptr<Wake>> waiting;
    size_t requests = 0;
    size_t refusals = 0;
    size_t bytes = 0;
    bool idle() const { return running == 0 && waiting.empty() && requests == 0 && refusals == 0 && bytes == 0; }
  };
  void leave(const std::string &contact);
  void release(const std::string &contact, size_t requests, size_t bytes, size_t refusals = 0);

  std::mutex mu_;
  std::unordered_map<std::string, Gate> gates_;
};

struct SyncProtocol {
  rt::Runtime *runtime = nullptr;
  DocumentStore store;
  RootsProvider roots;
  std::shared_ptr<CursorStore> cursors;
  std::mutex peers_mu;
  std::map<std::string, SyncPeer> peers;  // by peer key
  // Failed starts to make again, soonest first; a record's own due says which entry is still its.
  // Under peers_mu.
  std::set<std::tuple<std::chrono::steady_clock::time_point, std::string, SyncStart>> retries;
  int pulls_running = 0;                  // pull tasks started and not ended; under peers_mu
  std::condition_variable pulls_ended;    // notified under peers_mu when one ends
  AfterPullHook after_pull;
  std::shared_ptr<ContactGates> gates = std::make_shared<ContactGates>();
  // Pulled changes the store refused only over where it stands now (a child whose parent is
  // in the trash here), kept to be offered again once a change here may release them: the
  // pass that met them moves on past them.
  std::mutex waiting_mu;
  WaitingPool waiting;                   // under waiting_mu
  std::vector<WaitingChange> released;   // out of the pool, to be offered; under waiting_mu
  uint64_t releases = 0;                 // roots changed here so far; under waiting_mu
  bool offer_scheduled = false;          // a task is to offer the released; under waiting_mu
  std::optional<int64_t> timer_due;      // the time a timer task waits for; under waiting_mu
  rt::AsyncMutex offering;               // one offer of released changes at a time

  explicit SyncProtocol(DocumentStore s) : store(std::move(s)) {}
};

std::shared_ptr<SyncProtocol> sync_protocol_new(DocumentStore store, const SyncHooks &hooks);

// Notes how a start on the link of `client` fared, unless the record of `key` now holds another
// link or none: a success starts its wait over, a failure makes it due after the wait, which then
// doubles (nothing more while one is due).
void note_start(SyncProtocol &sync, const std::string &key, const RpcClient *client, SyncStart what, bool ok);

struct DueStart {
  std::string key;
  SyncStart what;
  const RpcClient *client;  // of the link it failed on
};
// The starts due by `now`, taken out of the set.
std::vector<DueStart> take_due_starts(SyncProtocol &sync, std::chrono::steady_clock::time_point now);
// When the earliest start waiting is due; none while none waits.
std::optional<std::chrono::steady_clock::time_point> next_start_due(SyncProtocol &sync);

// Under peers_mu: drops whatever start of the record is due, before the record goes or is replaced.
void drop_due_starts(SyncProtocol &sync, const std::string &key, const SyncPeer &record);

}  // namespace vorn
