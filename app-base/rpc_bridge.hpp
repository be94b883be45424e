// The page's end of the backend: requests in through rpc_send, replies out over the reply
// channel the page attached with rpc_init, its console lines, and the ops' argument readers.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "document-store/model/cbor_item.hpp"
#include "sdk/message_sink.hpp"
#include "sdk/rpc_server.hpp"

namespace vorn::appbase {

// The page's reply channel as the window shell provides it: one raw message per send. Called
// from whatever thread answers a request, several at once.
class ReplyChannel {
 public:
  virtual ~ReplyChannel() = default;
  // The error text when the page cannot take the message.
  virtual Result<void, std::string> send(Bytes message) = 0;
};

// A command body as the shell delivers it: raw bytes, or a JSON value in the page's key order.
using CommandBody = std::variant<Bytes, nlohmann::ordered_json>;

// Shared by the shell's commands. The session is the web view's and is never closed.
class RpcBridge {
 public:
  // Opens the web view's session on server; no channel until init.
  static std::shared_ptr<RpcBridge> open(RpcServer server);
  RpcBridge(RpcServer server, uint64_t session) : server_(std::move(server)), session_(session) {}

  // Replaces the reply channel; requests already in flight keep answering on theirs.
  void init(std::shared_ptr<ReplyChannel> channel);

  // Hands one request or cancel to the server. The result only says whether it got there:
  // "rpc_send: body wasn't raw bytes or a JSON byte array: {}" or "decode cbor: {}". Replies
  // come later over the channel that was current now, or are dropped when there was none.
  Result<void, std::string> send(const CommandBody &body);

  const RpcServer &server() const { return server_; }
  uint64_t session() const { return session_; }

 private:
  RpcServer server_;
  uint64_t session_;
  std::mutex mu_;  // guards channel_ only, never held while sending
  std::shared_ptr<ReplyChannel> channel_;
};

// The bytes of an rpc_send body: raw bytes as they are, or a JSON array of integers 0..255.
// Anything else is the reader's explanation (without the "rpc_send: ..." prefix).
Result<Bytes, std::string> command_body_bytes(const CommandBody &body);

// The web view session's reply sink: encodes reply and sends it over channel; with no channel
// the reply is dropped and counts as sent. "channel send: {}" when the channel refuses.
SendResult bridge_send_reply(const std::shared_ptr<ReplyChannel> &channel, const CborItem &reply);

// The line webui_log writes for body, without the newline: "[webui:{level}] {msg}" followed by
// " {args}" when args is a non-empty array. Raw bytes: "webui_log expects JSON payload, got
// raw bytes".
Result<std::string, std::string> webui_log_line(const CommandBody &body);

// webui_log_line, written to standard error as one line.
Result<void, std::string> webui_log(const CommandBody &body);

// An op's argument at index (from 0): "missing arg {} ({})", "arg {} ({}) must be a string"
// or "arg {} ({}) must be bytes".
Result<std::string, std::string> arg_string(std::span<const CborItem> args, size_t index, std::string_view name);
Result<Bytes, std::string> arg_bytes_named(std::span<const CborItem> args, size_t index, std::string_view name);
// A copy of an argument of any kind: only "missing arg {} ({})".
Result<CborItem, std::string> arg_any(std::span<const CborItem> args, size_t index, std::string_view name);

}  // namespace vorn::appbase
