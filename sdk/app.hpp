// An application's connection to the core: hello, login, the wait for ready, the descriptors
// it owns, its request client, reader thread and peer events, sending to a peer through the
// core, and the close that runs when it is dropped.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/result.hpp"
#include "sdk/message_sink.hpp"
#include "sdk/ops/signals.hpp"
#include "sdk/peer.hpp"
#include "sdk/rpc.hpp"

namespace vorn {

struct LoginOptions {
  std::vector<std::string> protocols;  // sent in this order
  bool admin = false;
};

class EventQueue;  // sdk/rpc_internal.hpp

// Move-only. Dropping it closes the connection: the socket is shut down, every waiting call
// returns Disconnected, and the reader thread is joined.
class AppConnection {
 public:
  AppConnection(std::shared_ptr<EventQueue> events, std::shared_ptr<RpcClient> client,
                std::shared_ptr<SocketSlot> slot, std::shared_ptr<std::atomic<bool>> stop, std::thread reader);
  AppConnection(AppConnection &&) noexcept = default;
  AppConnection &operator=(AppConnection &&o) noexcept;
  AppConnection(const AppConnection &) = delete;
  AppConnection &operator=(const AppConnection &) = delete;
  ~AppConnection() { close(); }

  // Every call to the core goes through it; any thread may use it.
  RpcClient &client() const { return *client_; }
  const std::shared_ptr<RpcClient> &client_handle() const { return client_; }

  // The next peer or connection event without waiting; nothing when none is queued, also
  // once the reader thread has ended. Any thread may take events.
  std::optional<PeerEvent> try_next_event();
  // As try_next_event, waiting up to the timeout for one.
  std::optional<PeerEvent> next_event(std::chrono::milliseconds timeout);
  // The reader thread has ended (the core is gone and no reconnect follows) and every event
  // has been taken: no event will come any more.
  bool events_ended();
  // Runs on the reader's thread after each event queued and once it has ended; it must be quick.
  void set_event_notice(std::function<void()> notice);

 private:
  void close();

  std::shared_ptr<EventQueue> events_;
  std::shared_ptr<RpcClient> client_;
  std::shared_ptr<SocketSlot> slot_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::thread reader_;
};

// The first 32 bytes of the name, padded with zero bytes.
std::array<uint8_t, 32> app_vsid(const std::string &name);

// Connects on a duplicate of fd; the caller's descriptor stays open and stays the caller's.
// fd must not be -1.
Result<AppConnection, SdkError> app_from_fd(int fd, const std::string &name, const LoginOptions &options);

// Takes ownership of fd, a connected stream socket: hello, login, wait for ready, reader thread.
// On failure fd is closed.
Result<AppConnection, SdkError> app_connect(int fd, const std::string &name, const LoginOptions &options,
                                            std::optional<ReconnectInfo> reconnect);

// Builds the connection around fd without a handshake and starts the reader thread.
Result<AppConnection, SdkError> spawn_reader_thread(int fd, std::optional<ReconnectInfo> reconnect);

SendResult write_app_login(int fd, const std::string &name, const LoginOptions &options);

// Discards every frame until the ready signal, then answers {"ready": true}. No time limit.
SendResult wait_core_ready(int fd);

// A close-on-exec Unix stream socket connected to path.
Result<int, SdkError> connect_unix_socket(const std::string &path);

// How long rpc_peer_send keeps retrying while the core's buffer toward the peer is full.
inline constexpr std::chrono::seconds PEER_SEND_PATIENCE{15};

// Sends data to the peer's service through the core ("peer.send"), retrying every 30 ms while
// the core answers 507 (its buffer toward the peer is full) for up to PEER_SEND_PATIENCE; then
// Remote 507 "peer.send: buffer full for 15s, giving up". Every other error ends it at once.
Result<void, SdkError> rpc_peer_send(AppConnection &connection, const Peer &peer, const Bytes &data);

// One "peer.send" call with the given arguments: the reply's data or the error. The arguments are
// lent (see rpc_call_lending): the same request serves every attempt.
using PeerSendAttempt = std::function<Result<CborItem, SdkError>(CborItem &args)>;
// rpc_peer_send's retries over calls the caller makes, so that a shared connection can be let
// go of between attempts instead of being held while the core's buffer stays full.
Result<void, SdkError> peer_send_retrying(const Peer &peer, const Bytes &data, const PeerSendAttempt &attempt);
// The arguments of one "peer.send" of data to the peer.
CborItem peer_send_args(const Peer &peer, const Bytes &data);
// What a send answered 507 for PEER_SEND_PATIENCE gives up with.
SdkError peer_send_gave_up();

}  // namespace vorn
