// The request client: app frames on the core socket, the locked socket writer, request ids,
// routing of reply maps, one-shot calls and subscriptions. Its channels and reader live in
// rpc_internal.hpp.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "document-store/model/cbor_item.hpp"
#include "sdk/message_sink.hpp"

namespace vorn {

// Largest frame payload the core accepts; it closes a connection that sends more.
inline constexpr uint32_t MAX_FRAME_PAYLOAD = 4194304;
inline constexpr uint8_t FRAME_BYTE = 0x20;
inline constexpr std::chrono::seconds RPC_CALL_TIMEOUT{15};

// One app frame read from a blocking stream socket. CborDecode means the frame was read whole
// and only its payload could not be decoded: the stream is still in step.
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

  // Puts a new socket behind the writer after a reconnect; the old descriptor is closed.
  void replace(int fd);

 private:
  friend SendResult write_frame(SocketWriter &writer, const CborItem &message);
  std::mutex mu_;
  int fd_;
};

// The core connection's MessageSink: encoding and both writes of a frame under one lock hold,
// so frames of concurrent callers never interleave. Oversized payloads are refused as above.
SendResult write_frame(SocketWriter &writer, const CborItem &message);

struct PendingMap;  // the open calls, keyed by request id (sdk/rpc_internal.hpp)
struct SocketSlot;  // the descriptor a close shuts down (sdk/rpc_internal.hpp)
struct ReplyQueue;  // one request's reply channel (sdk/rpc_internal.hpp)

struct RpcClient {
  RpcClient();
  ~RpcClient();
  MessageSink sink;
  std::shared_ptr<PendingMap> pending;
  std::atomic<uint64_t> next_id{1};
  // Only for the core connection, so that a new socket can be put behind it after a reconnect.
  std::shared_ptr<SocketWriter> socket_writer;
};

std::shared_ptr<RpcClient> rpc_client_new(MessageSink sink);

// Routes one reply map ("ack", "err", "sig", "fin") to the waiting call or subscription.
void rpc_client_handle_incoming(RpcClient &client, const CborItem &message);

// True while a call or subscription still waits under the id; a sink that holds requests back
// (the directory's queue) drops those whose caller has given up.
bool rpc_client_waiting(const RpcClient &client, uint64_t id);

// One request and its final reply, waiting at most RPC_CALL_TIMEOUT. args is sent unchanged.
Result<CborItem, SdkError> rpc_call(RpcClient &client, std::string_view op, CborItem args);
// As rpc_call, with the arguments lent rather than given: they are the same when it returns,
// whatever the outcome, so a large request is built once for all its attempts.
Result<CborItem, SdkError> rpc_call_lending(RpcClient &client, std::string_view op, CborItem &args);

// A request on its way whose reply nobody blocks for: the owner takes the reply once it has come.
// Dropping it forgets the request; a reply that comes later finds nothing.
class PendingCall {
 public:
  PendingCall(std::shared_ptr<ReplyQueue> replies, std::shared_ptr<PendingMap> pending, uint64_t id);
  PendingCall(PendingCall &&o) noexcept;
  PendingCall &operator=(PendingCall &&o) noexcept;
  PendingCall(const PendingCall &) = delete;
  PendingCall &operator=(const PendingCall &) = delete;
  ~PendingCall() { drop(); }

  uint64_t id() const { return id_; }
  // The final reply as rpc_call gives it, once it has come (Disconnected once the client lost
  // it); nothing while it has not.
  std::optional<Result<CborItem, SdkError>> take();

 private:
  void drop();
  std::shared_ptr<ReplyQueue> replies_;
  std::shared_ptr<PendingMap> pending_;
  uint64_t id_ = 0;
};

// Writes the request and returns at once. `wake` runs on whichever thread delivers the reply or
// ends the call, each time it may be there, outside the client's locks; it must be quick.
// The arguments are lent, as to rpc_call_lending. A failed write leaves nothing behind.
Result<PendingCall, SdkError> rpc_start_call(RpcClient &client, std::string_view op, CborItem &args,
                                             std::function<void()> wake);

// Ends every open call (they see Disconnected) and every subscription.
void fail_all_pending(RpcClient &client);

// Ends the call or subscription waiting under `id` with `why`, as an error answer would: for a
// request that never left, whose answer cannot come. Nothing when none waits.
void rpc_client_fail_call(RpcClient &client, uint64_t id, SdkError why);

// As fail_all_pending, and every later call or subscription fails at once with Disconnected
// without sending anything: for a client whose peer link is gone for good.
void rpc_client_close(RpcClient &client);

// A streaming request: stream items until the other side ends it ("ack", "err", "fin"), the
// connection is lost or closed, or the owner drops it. Dropping sends {"end": id}, even when
// the stream has already ended. Move-only; one thread reads it at a time.
class Subscription {
 public:
  Subscription(std::shared_ptr<ReplyQueue> replies, std::shared_ptr<PendingMap> pending, MessageSink sink,
               uint64_t id);
  Subscription(Subscription &&o) noexcept;
  Subscription &operator=(Subscription &&o) noexcept;
  Subscription(const Subscription &) = delete;
  Subscription &operator=(const Subscription &) = delete;
  ~Subscription() { cancel(); }

  uint64_t id() const { return id_; }

 private:
  friend std::optional<CborItem> subscription_recv(Subscription &subscription,
                                                   std::optional<std::chrono::steady_clock::time_point> deadline);
  friend bool subscription_ended(const Subscription &subscription);
  void cancel();

  std::shared_ptr<ReplyQueue> replies_;
  std::shared_ptr<PendingMap> pending_;
  MessageSink sink_;
  uint64_t id_ = 0;
  bool ended_ = false;
};

// Sends {"op", "args", "id"} and keeps the id open for stream items. A failed send leaves
// nothing behind and is returned.
Result<Subscription, SdkError> rpc_subscribe(RpcClient &client, std::string_view op, CborItem args);

// The next stream item, waiting until `deadline` (without a limit when none); nothing once the
// stream has ended, and on every later call, or when the time ran out, which leaves the stream
// open. A final "ack" ends it quietly; an "err" ends it with one standard-error line naming the id.
std::optional<CborItem> subscription_recv(Subscription &subscription,
                                          std::optional<std::chrono::steady_clock::time_point> deadline = {});
// True once subscription_recv has met the stream's end.
bool subscription_ended(const Subscription &subscription);

// What a connection needs to log in again after a loss: where a new stream comes from, and the login.
struct ReconnectInfo {
  std::string path;  // the core's Unix socket, unless dial is set
  std::string name;
  std::vector<std::string> protocols;
  bool admin = false;
  // A connected stream the caller then owns, for a core reached otherwise (its in-process pair).
  std::function<Result<int, SdkError>()> dial;
};

}  // namespace vorn
