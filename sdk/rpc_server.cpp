// Dispatch, sessions, replies and emit of RpcServer.
// Three locks (methods, sessions, endpoints); no path holds two, and no send or handler runs under one.
#include "sdk/rpc_server.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

namespace vorn {
namespace {

// Every opening of a (session, request id) gets its own serial, so that clean-up and emits
// can tell a request from a later one that reused its id.
struct OpenRequest {
  std::string op;
  MessageSink sink;
  uint64_t serial = 0;
};

using SessionTable = std::unordered_map<uint64_t, OpenRequest>;
using EndpointKey = std::pair<uint64_t, uint64_t>;  // (session id, request id)
using EndpointSet = std::map<EndpointKey, uint64_t>;  // -> serial of the opening

}  // namespace

struct RpcServerState {
  std::shared_mutex methods_mu;
  std::map<std::string, std::shared_ptr<const MethodHandler>, std::less<>> methods;
  std::map<std::string, size_t, std::less<>> keep_newest;  // op -> open requests a session keeps; under methods_mu

  std::mutex sessions_mu;
  std::unordered_map<uint64_t, SessionTable> sessions;

  std::mutex endpoints_mu;
  std::map<std::string, EndpointSet, std::less<>> endpoints;

  std::atomic<uint64_t> next_session{1};
  std::atomic<uint64_t> next_serial{1};
};

namespace {

bool unsigned_value(const CborItem *item, uint64_t &out) {
  if (item == nullptr || !item->is_integer()) return false;
  Int128 v = item->as_integer();
  if (v < 0 || v > static_cast<Int128>(UINT64_MAX)) return false;
  out = static_cast<uint64_t>(v);
  return true;
}

CborItem uint_item(uint64_t v) { return CborItem::integer(static_cast<Int128>(v)); }

CborItem reply_map(const char *kind, uint64_t id, CborItem data) {
  CborMap m;
  m.reserve(2);
  m.push_back({CborItem::text(kind), uint_item(id)});
  m.push_back({CborItem::text("data"), std::move(data)});
  return CborItem::map(std::move(m));
}

void send_ignoring_errors(const MessageSink &sink, const CborItem &message) { (void)sink(message); }

// Caller holds endpoints_mu. Only the opening with this serial is removed.
void remove_endpoint(RpcServerState &s, const std::string &op, EndpointKey key, uint64_t serial) {
  auto it = s.endpoints.find(op);
  if (it == s.endpoints.end()) return;
  auto p = it->second.find(key);
  if (p != it->second.end() && p->second == serial) it->second.erase(p);
  if (it->second.empty()) s.endpoints.erase(it);
}

bool still_open(RpcServerState &s, uint64_t session, uint64_t id, uint64_t serial) {
  std::lock_guard lock(s.sessions_mu);
  auto sit = s.sessions.find(session);
  if (sit == s.sessions.end()) return false;
  auto rit = sit->second.find(id);
  return rit != sit->second.end() && rit->second.serial == serial;
}

// serial 0 takes whatever is open under (session, id). Nothing when nothing was open there.
std::optional<OpenRequest> take_request(RpcServerState &s, uint64_t session, uint64_t id, uint64_t serial) {
  OpenRequest removed;
  {
    std::lock_guard lock(s.sessions_mu);
    auto sit = s.sessions.find(session);
    if (sit == s.sessions.end()) return std::nullopt;
    auto rit = sit->second.find(id);
    if (rit == sit->second.end() || (serial != 0 && rit->second.serial != serial)) return std::nullopt;
    removed = std::move(rit->second);
    sit->second.erase(rit);
  }
  std::lock_guard lock(s.endpoints_mu);
  remove_endpoint(s, removed.op, {session, id}, removed.serial);
  return removed;
}

bool forget_request(RpcServerState &s, uint64_t session, uint64_t id, uint64_t serial) {
  return take_request(s, session, id, serial).has_value();
}

CborItem fin_map(uint64_t id) {
  CborMap fin;
  fin.push_back({CborItem::text("fin"), uint_item(id)});
  return CborItem::map(std::move(fin));
}

// Ends the session's open requests of the op beyond the newest `most`, each with its own
// {"fin"}. The op's index holds only what was kept before, so the walk is short.
void end_older_requests(RpcServerState &s, const std::string &op, uint64_t session, size_t most) {
  std::vector<std::pair<uint64_t, uint64_t>> open;  // (serial, id)
  {
    std::lock_guard lock(s.endpoints_mu);
    auto it = s.endpoints.find(op);
    if (it == s.endpoints.end()) return;
    for (auto p = it->second.lower_bound({session, 0}); p != it->second.end() && p->first.first == session; ++p)
      open.emplace_back(p->second, p->first.second);
  }
  if (open.size() <= most) return;
  std::sort(open.begin(), open.end());
  open.resize(open.size() - most);
  for (const auto &[serial, id] : open)
    if (auto ended = take_request(s, session, id, serial)) send_ignoring_errors(ended->sink, fin_map(id));
}

CborItem error_data(int64_t code, std::string msg) {
  CborMap data;
  data.push_back({CborItem::text("code"), CborItem::integer(code)});
  data.push_back({CborItem::text("msg"), CborItem::text(std::move(msg))});
  return CborItem::map(std::move(data));
}

void final_reply(const RequestContext &ctx, const char *kind, CborItem value) {
  if (ctx.done->exchange(true)) return;
  send_ignoring_errors(ctx.sink, reply_map(kind, ctx.id, std::move(value)));
  forget_request(ctx.server.state(), ctx.session, ctx.id, ctx.serial);
}

}  // namespace

RpcServer rpc_server_new() { return RpcServer(std::make_shared<RpcServerState>()); }

void rpc_server_register(const RpcServer &server, std::string op, MethodHandler handler) {
  auto fresh = std::make_shared<const MethodHandler>(std::move(handler));
  RpcServerState &s = server.state();
  std::unique_lock lock(s.methods_mu);
  // The replaced handler is released after the lock, in case its destructor does real work.
  fresh.swap(s.methods[std::move(op)]);
}

void rpc_server_keep_newest(const RpcServer &server, std::string op, size_t most) {
  RpcServerState &s = server.state();
  std::unique_lock lock(s.methods_mu);
  s.keep_newest[std::move(op)] = std::max<size_t>(most, 1);
}

uint64_t rpc_server_open_session(const RpcServer &server) {
  RpcServerState &s = server.state();
  uint64_t id = s.next_session.fetch_add(1);
  SessionTable replaced;
  std::lock_guard lock(s.sessions_mu);
  std::swap(replaced, s.sessions[id]);
  return id;
}

void rpc_server_close_session(const RpcServer &server, uint64_t session) {
  RpcServerState &s = server.state();
  SessionTable removed;
  {
    std::lock_guard lock(s.sessions_mu);
    auto it = s.sessions.find(session);
    if (it == s.sessions.end()) return;
    removed = std::move(it->second);
    s.sessions.erase(it);
  }
  std::lock_guard lock(s.endpoints_mu);
  for (const auto &[id, req] : removed) remove_endpoint(s, req.op, {session, id}, req.serial);
}

void finish_request(const RpcServer &server, uint64_t session, uint64_t id) {
  forget_request(server.state(), session, id, 0);
}

CborItem build_error_reply(uint64_t id, int64_t code, std::string msg) {
  return reply_map("err", id, error_data(code, std::move(msg)));
}

void rpc_server_handle_message(const RpcServer &server, const CborItem &message, const MessageSink &sink,
                               uint64_t session) {
  if (!message.is_map() || message.as_map().empty()) return;
  RpcServerState &s = server.state();

  uint64_t end_id = 0;
  if (unsigned_value(message.get("end"), end_id)) {
    if (!forget_request(s, session, end_id, 0)) return;
    send_ignoring_errors(sink, fin_map(end_id));
    return;
  }

  const CborItem *op_item = message.get("op");
  uint64_t id = 0;
  bool has_id = unsigned_value(message.get("id"), id);
  if (op_item == nullptr || !op_item->is_text()) {
    if (has_id) send_ignoring_errors(sink, build_error_reply(id, 400, "Invalid message format"));
    return;
  }
  if (!has_id) return;
  const std::string &op = op_item->as_text();
  const CborItem *args_item = message.get("args");
  CborItem args = args_item != nullptr ? *args_item : CborItem::array();

  std::shared_ptr<const MethodHandler> handler;
  size_t keep = 0;  // 0: no limit
  {
    std::shared_lock lock(s.methods_mu);
    auto it = s.methods.find(op);
    if (it != s.methods.end()) handler = it->second;
    if (auto k = s.keep_newest.find(op); k != s.keep_newest.end()) keep = k->second;
  }
  if (!handler) {
    send_ignoring_errors(sink, build_error_reply(id, 300, "No method found: " + op));
    return;
  }

  auto done = std::make_shared<std::atomic<bool>>(false);
  const uint64_t serial = s.next_serial.fetch_add(1);
  OpenRequest replaced;
  bool did_replace = false;
  {
    std::lock_guard lock(s.sessions_mu);
    auto sit = s.sessions.find(session);
    if (sit == s.sessions.end()) return;
    auto [rit, inserted] = sit->second.try_emplace(id);
    if (!inserted) {
      replaced = std::move(rit->second);
      did_replace = true;
    }
    rit->second = OpenRequest{op, sink, serial};
  }
  {
    std::lock_guard lock(s.endpoints_mu);
    // The replaced request leaves the emit index with its own op, or emits of that op would
    // reach the new request and the pair would never be removed.
    if (did_replace) remove_endpoint(s, replaced.op, {session, id}, replaced.serial);
    s.endpoints[op][{session, id}] = serial;
  }
  replaced = OpenRequest{};
  // A cancel, close or replacement on another thread may have come between the two steps
  // above and found nothing to remove from the index yet; take the entry back out then.
  if (!still_open(s, session, id, serial)) {
    std::lock_guard lock(s.endpoints_mu);
    remove_endpoint(s, op, {session, id}, serial);
  }
  if (keep > 0) end_older_requests(s, op, session, keep);

  (*handler)(Request{op, std::move(args), id, session},
             RequestContext{sink, server, std::move(done), id, session, serial});
}

void respond_signal(const RequestContext &ctx, CborItem value) {
  send_ignoring_errors(ctx.sink, reply_map("sig", ctx.id, std::move(value)));
}

void respond_ok(const RequestContext &ctx, CborItem value) { final_reply(ctx, "ack", std::move(value)); }

void respond_err(const RequestContext &ctx, CborItem value) { final_reply(ctx, "err", std::move(value)); }

void respond_error(const RequestContext &ctx, int64_t code, std::string msg) {
  respond_err(ctx, error_data(code, std::move(msg)));
}

void rpc_server_emit(const RpcServer &server, std::string_view name, const CborItem &value) {
  RpcServerState &s = server.state();
  std::vector<std::pair<EndpointKey, uint64_t>> pairs;
  {
    std::lock_guard lock(s.endpoints_mu);
    auto it = s.endpoints.find(name);
    if (it == s.endpoints.end()) return;
    pairs.assign(it->second.begin(), it->second.end());
  }
  std::vector<std::pair<uint64_t, MessageSink>> targets;
  targets.reserve(pairs.size());
  {
    std::lock_guard lock(s.sessions_mu);
    for (const auto &[key, serial] : pairs) {
      auto sit = s.sessions.find(key.first);
      if (sit == s.sessions.end()) continue;
      auto rit = sit->second.find(key.second);
      if (rit == sit->second.end() || rit->second.serial != serial) continue;
      targets.emplace_back(key.second, rit->second.sink);
    }
  }
  if (targets.empty()) return;
  // One message, its id rewritten per recipient: the value is copied once, not per recipient.
  CborItem item = reply_map("sig", 0, value);
  CborItem &id_slot = item.as_map()[0].value;
  for (const auto &[id, sink] : targets) {
    id_slot = uint_item(id);
    send_ignoring_errors(sink, item);
  }
}

size_t rpc_server_endpoint_count(const RpcServer &server, std::string_view name) {
  RpcServerState &s = server.state();
  std::lock_guard lock(s.endpoints_mu);
  auto it = s.endpoints.find(name);
  return it == s.endpoints.end() ? 0 : it->second.size();
}

void handle_signals(Request, RequestContext ctx) {
  CborArray ok;
  ok.push_back(CborItem::text("ok"));
  respond_signal(ctx, CborItem::array(std::move(ok)));
}

void register_builtin_methods(const RpcServer &server, BuiltinDocumentMethods document_methods) {
  rpc_server_register(server, "signals", handle_signals);
  rpc_server_keep_newest(server, "signals", MAX_SIGNALS_PER_SESSION);
  if (document_methods.discover) rpc_server_register(server, "document.discover", std::move(document_methods.discover));
  if (document_methods.pull) rpc_server_register(server, "document.pull", std::move(document_methods.pull));
  if (document_methods.find) rpc_server_register(server, "document.find", std::move(document_methods.find));
}

}  // namespace vorn
