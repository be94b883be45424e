// An application's server of named operations: handlers, sessions, dispatch of incoming
// messages, the reply operations handlers answer through, and fan-out of stream items by op.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "document-store/model/cbor_item.hpp"
#include "sdk/message_sink.hpp"

namespace vorn {

struct RpcServerState;
struct RequestContext;

struct Request {
  std::string op;
  CborItem args;  // as it came, or an empty array when the message had none
  uint64_t id = 0;
  uint64_t session = 0;
};

using MethodHandler = std::function<void(Request, RequestContext)>;

// A shared handle: every copy refers to the same server, which lives while any copy does.
class RpcServer {
 public:
  explicit RpcServer(std::shared_ptr<RpcServerState> state) : state_(std::move(state)) {}
  RpcServerState &state() const { return *state_; }
  bool operator==(const RpcServer &o) const { return state_ == o.state_; }

 private:
  std::shared_ptr<RpcServerState> state_;
};

// What a handler answers through. Copies share the done flag, so of all final replies
// through any copy exactly one is sent. Dropping it sends nothing: the request stays open.
struct RequestContext {
  MessageSink sink;
  RpcServer server;
  std::shared_ptr<std::atomic<bool>> done;
  uint64_t id = 0;
  uint64_t session = 0;
  // Which opening of (session, id) this answers, so that a late final reply does not end a
  // newer request that reused the id; 0 matches whatever is open under the id.
  uint64_t serial = 0;
};

RpcServer rpc_server_new();

// A later registration of the same op replaces the earlier handler.
void rpc_server_register(const RpcServer &server, std::string op, MethodHandler handler);

// A session keeps at most `most` (1 or more) open requests of the op: a newer one ends the
// oldest beyond it with {"fin": id}, as a cancel would. For streams a client may open again and
// again ("signals"): each stays open for every later emit, so without it a client holds and is
// sent as many as it likes.
void rpc_server_keep_newest(const RpcServer &server, std::string op, size_t most);

// Session ids start at 1 and are never reused.
uint64_t rpc_server_open_session(const RpcServer &server);

// Forgets the session and every request still open in it; nothing is sent to them.
void rpc_server_close_session(const RpcServer &server, uint64_t session);

// Dispatches one incoming message that arrived on the session; replies go through sink.
// Handlers run on the calling thread, with no lock of the server held.
void rpc_server_handle_message(const RpcServer &server, const CborItem &message, const MessageSink &sink,
                               uint64_t session);

// Forgets an open request after its final reply.
void finish_request(const RpcServer &server, uint64_t session, uint64_t id);

// {"err": id, "data": {"code": code, "msg": msg}}
CborItem build_error_reply(uint64_t id, int64_t code, std::string msg);

void respond_signal(const RequestContext &ctx, CborItem value);
void respond_ok(const RequestContext &ctx, CborItem value);
void respond_err(const RequestContext &ctx, CborItem value);
void respond_error(const RequestContext &ctx, int64_t code, std::string msg);

// Sends value as a stream item to every open request made with the op `name`, in every session.
void rpc_server_emit(const RpcServer &server, std::string_view name, const CborItem &value);

// Number of requests of the op `name` that an emit would currently look at; for diagnostics.
size_t rpc_server_endpoint_count(const RpcServer &server, std::string_view name);

// The built-in "signals": answers ["ok"] and leaves the request open for later emits.
void handle_signals(Request request, RequestContext ctx);

// The handlers of the built-ins that need document sync; an empty one is not registered.
struct BuiltinDocumentMethods {
  MethodHandler discover;  // "document.discover"
  MethodHandler pull;      // "document.pull"
  MethodHandler find;      // "document.find"
};

// Most "signals" requests a session of the built-ins keeps open; the newest win.
inline constexpr size_t MAX_SIGNALS_PER_SESSION = 1;

// Registers "signals", then "document.discover", "document.pull" and "document.find", in
// that order, so an application may override any of them by registering after this. A session
// keeps MAX_SIGNALS_PER_SESSION "signals" requests open, whichever handler serves them.
void register_builtin_methods(const RpcServer &server, BuiltinDocumentMethods document_methods = {});

}  // namespace vorn
