// The request client: app frames on the core socket, the locked socket writer, request ids,
// reply channels of open calls, routing of reply maps, one-shot calls and the reader loop.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "document-store/model/cbor_item.hpp"
#include "sdk/message_sink.hpp"

namespace vorn {

// Largest frame payload the core accepts; it closes a connection that sends more.
inline constexpr uint32_t MAX_FRAME_PAYLOAD = 4194304;
inline constexpr uint8_t FRAME_BYTE = 0x20;
inline constexpr std::chrono::seconds RPC_CALL_TIMEOUT{15};

// One app frame read from a blocking stream socket.
Result<CborItem, SdkError> read_frame(int fd);

// One app frame written straight on the descriptor, without any lock (the login handshake).
// A payload over MAX_FRAME_PAYLOAD is refused with OversizedFrame and nothing is written.
SendResult write_frame_raw(int fd, const CborItem &message);

// Writes every byte with send(MSG_NOSIGNAL), resending after partial writes and EINTR.
SendResult send_all(int fd, const uint8_t *data, size_t size);

// The core connection's byte stream behind one lock; owns the descriptor and closes it.
class SocketWriter {
 public:
  explicit SocketWriter(int fd) : fd_(fd) {}
  ~SocketWriter();
  SocketWriter(const SocketWriter &) = delete;
  SocketWriter &operator=(const SocketWriter &) = delete;

 private:
  friend SendResult write_frame(SocketWriter &writer, const CborItem &message);
  std::mutex mu_;
  int fd_;
};

// The core connection's MessageSink: encoding and both writes of a frame under one lock hold,
// so frames of concurrent callers never interleave. Oversized payloads are refused as above.
SendResult write_frame(SocketWriter &writer, const CborItem &message);

// What travels on a reply channel.
struct Reply {
  enum class Kind : uint8_t { Item, Ack, Err };
  Kind kind = Kind::Ack;
  CborItem data;   // Item, Ack
  SdkError error;  // Err: always Remote
};

struct ReplyQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Reply> replies;
  bool closed = false;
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
};

struct RpcClient {
  MessageSink sink;
  std::shared_ptr<PendingMap> pending = std::make_shared<PendingMap>();
  std::atomic<uint64_t> next_id{1};
  // Only for the core connection, so that a new socket can be put behind it after a reconnect.
  std::shared_ptr<SocketWriter> socket_writer;
};

std::shared_ptr<RpcClient> rpc_client_new(MessageSink sink);

// Routes one reply map ("ack", "err", "sig", "fin") to the waiting call or subscription.
void rpc_client_handle_incoming(RpcClient &client, const CborItem &message);

// One request and its final reply, waiting at most RPC_CALL_TIMEOUT. args is sent unchanged.
Result<CborItem, SdkError> rpc_call(RpcClient &client, std::string_view op, CborItem args);

// Ends every open call (they see Disconnected) and every subscription.
void fail_all_pending(RpcClient &client);

// What a connection made on a Unix socket path needs to log in again after a loss.
struct ReconnectInfo {
  std::string path;
  std::string name;
  std::vector<std::string> protocols;
  bool admin = false;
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

// What the reader thread of a core connection holds.
struct ReaderState {
  int read_fd = -1;  // owned: closed when the thread ends
  std::shared_ptr<RpcClient> client;
  std::optional<ReconnectInfo> reconnect;
  std::shared_ptr<SocketSlot> slot;
  std::shared_ptr<std::atomic<bool>> stop;
};

// The only reader of the core socket: routes replies until the socket is lost, then ends
// every open call. Peer reports and tunnelled frames are not replies and are not routed.
void reader_thread(ReaderState state);

}  // namespace vorn
