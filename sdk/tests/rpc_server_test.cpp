// RpcServer as its callers see it: a client talking to it, the server's own replies to odd
// messages, replies through contexts, and which open requests an emit reaches.
#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "sdk/rpc_server.hpp"
#include "sdk/tests/support/rpc_test_util.hpp"

namespace rpc_server_test {

using namespace vorn;
using namespace vorn::test;

namespace {

// A request client in miniature, joined to the server by in-memory sinks: numbers requests
// from 1, sends {"op", "args", "id"}, and sorts replies into per-request outcomes.
class MiniClient {
 public:
  // Items hold the stream values in order of arrival. Ack, err and fin each mark the end of the
  // request, and route() flags whatever comes after the first of them.
  struct Outcome {
    std::vector<CborItem> items;
    std::optional<CborItem> ack;
    std::optional<CborItem> err;
    bool fin = false;
  };

  // The session is opened through the member, not the parameter, which has been moved from by
  // then. The sink captures this, so the client must stay at its address and outlive every send to
  // its open requests.
  explicit MiniClient(RpcServer server) : server_(std::move(server)), session_(rpc_server_open_session(server_)) {
    sink_ = [this](const CborItem &m) -> SendResult {
      route(m);
      return {};
    };
  }

  uint64_t request(const std::string &op, CborItem args) {
    uint64_t id = next_id_++;
    // Creates the empty outcome before the message goes out. A handler may reply while the
    // dispatch call is still running, and route() fails on an id it doesn't find: "echo" as
    // request 1 is acked before request() returns 1.
    outcomes_[id];
    rpc_server_handle_message(server_, M({{T("op"), T(op)}, {T("args"), std::move(args)}, {T("id"), I(id)}}), sink_,
                              session_);
    return id;
  }
  // Uses the client's own sink, because the fin goes out through the sink passed with the cancel
  // and must land in route().
  void cancel(uint64_t id) { rpc_server_handle_message(server_, M({{T("end"), I(id)}}), sink_, session_); }
  // Throws for an id that request() did not hand out. The reference stays good while later
  // requests are added, since map entries don't move.
  const Outcome &outcome(uint64_t id) { return outcomes_.at(id); }
  uint64_t session() const { return session_; }

 private:
  // The key that names the kind of a reply also carries its id: {"err": 2, "data": ...} is an
  // error for request 2. The function returns void because the ASSERT below needs that; the sink
  // lambda, which returns a SendResult, could not hold it.
  void route(const CborItem &m) {
    for (const char *key : {"ack", "err", "sig", "fin"}) {
      const CborItem *id = m.get(key);
      if (id == nullptr || !id->is_integer()) continue;
      auto it = outcomes_.find(static_cast<uint64_t>(id->as_integer()));
      ASSERT_NE(it, outcomes_.end()) << "reply for an id never sent";
      Outcome &o = it->second;
      // Checked before the reply is stored, so the first final reply passes and a second one, or a
      // stream item after it, fails the test. Tests that expect replies after the end therefore
      // use Capture in place of this client.
      EXPECT_FALSE(o.ack || o.err || o.fin) << "reply after the request ended";
      const CborItem *data = m.get("data");
      // A reply without data is stored as null, so a bare ack still fills its optional and differs
      // from no ack at all.
      CborItem value = data ? *data : CborItem::null();
      // The std::string makes this compare text; two plain char pointers would be compared by
      // address.
      if (key == std::string("ack")) o.ack = value;
      if (key == std::string("err")) o.err = value;
      if (key == std::string("sig")) o.items.push_back(value);
      if (key == std::string("fin")) o.fin = true;
      return;
    }
    ADD_FAILURE() << "unroutable reply";
  }

  // A handle: copies act on the same server, which is why a test can emit through its own variable
  // and reach this client. It must be declared before session_, whose initializer uses it.
  RpcServer server_;
  uint64_t session_;
  MessageSink sink_;
  uint64_t next_id_ = 1;
  std::map<uint64_t, Outcome> outcomes_;
};

// A server whose "ticks" handler only keeps its context: the request stays open as a stream.
struct StreamServer {
  RpcServer server = rpc_server_new();
  // One context for each "ticks" request, in dispatch order. Cancels and closes don't remove
  // entries, so a test can still reply through an ended request.
  std::vector<RequestContext> contexts;
  StreamServer() {
    register_builtin_methods(server);
    // The handler captures this, so a StreamServer must not be copied or moved once built; a
    // copy's handler would still fill the contexts of the first object.
    rpc_server_register(server, "ticks", [this](Request, RequestContext ctx) { contexts.push_back(ctx); });
  }
  // Needs at least one dispatched "ticks" request. The reference may dangle after the next one,
  // because the vector can grow, so copy the context to keep it.
  RequestContext &last() { return contexts.back(); }
};

// Leaves out "args"; the handler then gets an empty array.
CborItem request_msg(const std::string &op, uint64_t id) { return M({{T("op"), T(op)}, {T("id"), I(id)}}); }

}  // namespace

TEST(RpcServerClient, AcksErrorsAndSignalStream) {
  RpcServer server = rpc_server_new();
  register_builtin_methods(server);
  rpc_server_register(server, "echo", [](Request r, RequestContext ctx) { respond_ok(ctx, r.args); });
  rpc_server_register(server, "missing", [](Request r, RequestContext ctx) {
    respond_error(ctx, 404, "no such thing: " + r.args.as_array().at(0).as_text());
  });
  MiniClient client(server);

  uint64_t echo = client.request("echo", A({I(1), T("two")}));
  // Stops the test here if the ack is absent, so the next line doesn't dereference an empty
  // optional.
  ASSERT_TRUE(client.outcome(echo).ack);
  EXPECT_EQ(*client.outcome(echo).ack, A({I(1), T("two")}));

  uint64_t missing = client.request("missing", A({T("x")}));
  ASSERT_TRUE(client.outcome(missing).err);
  EXPECT_EQ(*client.outcome(missing).err, M({{T("code"), I(404)}, {T("msg"), T("no such thing: x")}}));

  uint64_t sigs = client.request("signals", A({}));
  // The builtin "signals" method sends ["ok"] as soon as the request opens, so each later count of
  // items starts from one.
  EXPECT_EQ(client.outcome(sigs).items, std::vector<CborItem>{A({T("ok")})});
  rpc_server_emit(server, "signals", A({T("identity")}));
  // No request with this op is open, so the message must not show up between the two "signals"
  // items below.
  rpc_server_emit(server, "other", A({T("nobody")}));
  rpc_server_emit(server, "signals", A({T("nearby"), I(3)}));
  EXPECT_EQ(client.outcome(sigs).items, (std::vector<CborItem>{A({T("ok")}), A({T("identity")}), A({T("nearby"), I(3)})}));
  EXPECT_FALSE(client.outcome(sigs).fin);

  client.cancel(sigs);
  EXPECT_TRUE(client.outcome(sigs).fin);
  rpc_server_emit(server, "signals", A({T("late")}));
  // Still three items: ["ok"], "identity" and "nearby". Had "late" been delivered, route() would
  // have failed as well, because fin is already set.
  EXPECT_EQ(client.outcome(sigs).items.size(), 3u);
}

TEST(RpcServerClient, HandlersMayCallBackIntoTheServer) {
  // Handlers run with no lock held: registering, opening and closing sessions, replying and
  // emitting from inside a handler must not deadlock.
  RpcServer server = rpc_server_new();
  register_builtin_methods(server);
  rpc_server_register(server, "busy", [](Request, RequestContext ctx) {
    // The handler reaches the server through its context, so it needs no capture.
    const RpcServer &server = ctx.server;
    rpc_server_register(server, "later", [](Request, RequestContext c) { respond_ok(c, T("later")); });
    rpc_server_close_session(server, rpc_server_open_session(server));
    rpc_server_emit(server, "signals", A({T("from handler")}));
    respond_ok(ctx, T("done"));
  });
  MiniClient client(server);
  // Must be open before "busy" runs, or the emit inside that handler would have no recipient.
  uint64_t sigs = client.request("signals", A({}));
  uint64_t busy = client.request("busy", A({}));
  EXPECT_EQ(*client.outcome(busy).ack, T("done"));
  EXPECT_EQ(client.outcome(sigs).items.back(), A({T("from handler")}));
  // "later" exists because "busy" registered it, so this ack also proves that the nested
  // registration took effect.
  EXPECT_EQ(*client.outcome(client.request("later", A({}))).ack, T("later"));
}

TEST(RpcServerDispatch, MessagesTheServerAnswersItself) {
  // Widened to 128 bits before use, so that adding 1 in the "id 2^64" case gives 2^64 and doesn't
  // wrap round to 0.
  const CborItem max_id = I(static_cast<Int128>(UINT64_MAX));
  struct Case {
    const char *name;
    CborItem message;
    bool on_open_session;
    std::vector<CborItem> replies;
    std::optional<CborItem> handler_args;  // set when the "echo" handler must run, with these args
  };
  // The cases pin an order of checks. An "end" naming an open id wins even over an op. Without an
  // id that fits 64 unsigned bits there is no reply, even to a bad op. The op is looked up before
  // the session: on an unopened session "nope" gets error 300, while "echo" gets silence and its
  // handler doesn't run.
  const Case cases[] = {
      {"not a map", A({T("op"), T("echo")}), true, {}, {}},
      {"empty map", M({}), true, {}, {}},
      {"op not text, id readable", M({{T("op"), I(5)}, {T("id"), I(7)}}), true, {err(7, 400, "Invalid message format")}, {}},
      {"op absent, id readable", M({{T("id"), I(8)}}), true, {err(8, 400, "Invalid message format")}, {}},
      {"op not text, no id", M({{T("op"), I(5)}}), true, {}, {}},
      {"op text, no id", M({{T("op"), T("echo")}}), true, {}, {}},
      {"id -1", M({{T("op"), T("echo")}, {T("id"), I(-1)}}), true, {}, {}},
      {"id 2^64", M({{T("op"), T("echo")}, {T("id"), I(max_id.as_integer() + 1)}}), true, {}, {}},
      {"id as float", M({{T("op"), T("echo")}, {T("id"), CborItem::floating(1)}}), true, {}, {}},
      {"id 2^64-1 comes back unchanged", M({{T("op"), T("echo")}, {T("id"), max_id}}), true,
       {ack(UINT64_MAX, A({}))}, A({})},
      {"unknown op", request_msg("nope", 3), true, {err(3, 300, "No method found: nope")}, {}},
      {"unknown op on a session never opened", request_msg("nope", 3), false, {err(3, 300, "No method found: nope")}, {}},
      {"known op on a session never opened", request_msg("echo", 3), false, {}, {}},
      {"first op entry decides: text", M({{T("op"), T("echo")}, {T("op"), I(5)}, {T("id"), I(1)}}), true,
       {ack(1, A({}))}, A({})},
      {"first op entry decides: number", M({{T("op"), I(5)}, {T("op"), T("echo")}, {T("id"), I(1)}}), true,
       {err(1, 400, "Invalid message format")}, {}},
      {"non-text keys are passed over", M({{I(1), T("x")}, {CborItem::bytes({'o', 'p'}), I(9)}, {T("op"), T("echo")}, {T("id"), I(2)}}),
       true, {ack(2, A({}))}, A({})},
      {"end as text is a request", M({{T("end"), T("x")}, {T("op"), T("echo")}, {T("id"), I(4)}}), true,
       {ack(4, A({}))}, A({})},
      {"end negative is a request", M({{T("end"), I(-4)}, {T("op"), T("echo")}, {T("id"), I(4)}}), true,
       {ack(4, A({}))}, A({})},
      {"end of an open id, with an op, is a cancel", M({{T("end"), I(40)}, {T("op"), T("echo")}, {T("id"), I(5)}}), true,
       {fin(40)}, {}},
      {"end of an id not open", M({{T("end"), I(41)}}), true, {}, {}},
      {"end on a session never opened", M({{T("end"), I(40)}}), false, {}, {}},
      {"args absent", request_msg("echo", 6), true, {ack(6, A({}))}, A({})},
      {"args a map", M({{T("op"), T("echo")}, {T("args"), M({{T("k"), I(1)}})}, {T("id"), I(6)}}), true,
       {ack(6, M({{T("k"), I(1)}}))}, M({{T("k"), I(1)}})},
      {"args a number", M({{T("op"), T("echo")}, {T("args"), I(12)}, {T("id"), I(6)}}), true, {ack(6, I(12))}, I(12)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Capture out;
    StreamServer s;
    // Stays empty unless the "echo" handler runs, which lets a case tell a reply by the server
    // from one by the handler.
    std::optional<Request> seen;
    rpc_server_register(s.server, "echo", [&seen](Request r, RequestContext ctx) {
      seen = r;
      respond_ok(ctx, r.args);
    });
    uint64_t session = rpc_server_open_session(s.server);
    // Gives the "end" cases an open request to cancel. The "ticks" handler sends nothing, so the
    // captured replies still come from the case's message alone.
    rpc_server_handle_message(s.server, request_msg("ticks", 40), out.sink(), session);
    // A new server hands out session 1 first, so 99 is not open here.
    uint64_t target = c.on_open_session ? session : 99;

    rpc_server_handle_message(s.server, c.message, out.sink(), target);
    EXPECT_EQ(out.take(), c.replies);
    // Fails both when the handler should have run and didn't and when it ran uninvited. It also
    // guards the two dereferences below.
    ASSERT_EQ(seen.has_value(), c.handler_args.has_value());
    if (seen) {
      EXPECT_EQ(seen->args, *c.handler_args);
      EXPECT_EQ(seen->op, "echo");
      EXPECT_EQ(seen->session, session);
      // The first entry of the expected ack holds the id, so the handler must see the same id that
      // goes back: 2^64-1 has to survive both ways.
      EXPECT_EQ(I(seen->id), c.replies.at(0).as_map()[0].value);
    }
  }
}

TEST(RpcServerDispatch, CancelSendsFinOnceThroughTheCancellingSink) {
  // Two captures, to tell the sink stored with the request from the one passed with the cancel.
  Capture stored, canceller;
  StreamServer s;
  uint64_t session = rpc_server_open_session(s.server);
  rpc_server_handle_message(s.server, request_msg("signals", 3), stored.sink(), session);
  EXPECT_EQ(stored.take(), std::vector<CborItem>{sig(3, A({T("ok")}))});

  rpc_server_handle_message(s.server, M({{T("end"), I(3)}}), canceller.sink(), session);
  // The first cancel removed the request, so this one finds nothing open and must stay silent.
  rpc_server_handle_message(s.server, M({{T("end"), I(3)}}), canceller.sink(), session);
  EXPECT_EQ(canceller.take(), std::vector<CborItem>{fin(3)});
  rpc_server_emit(s.server, "signals", T("after"));
  // Covers two things at once: neither the fin nor the emitted item went to the sink of the
  // request.
  EXPECT_TRUE(stored.take().empty());
  EXPECT_EQ(rpc_server_endpoint_count(s.server, "signals"), 0u);
}

TEST(RpcServerSessions, IdsCountUpAndAreNotReused) {
  RpcServer server = rpc_server_new();
  EXPECT_EQ(rpc_server_open_session(server), 1u);
  EXPECT_EQ(rpc_server_open_session(server), 2u);
  rpc_server_close_session(server, 2);
  rpc_server_close_session(server, 77);  // unknown: nothing happens
  // Gives 3 although 2 was closed, so a stale session id can't come to mean a newer session.
  EXPECT_EQ(rpc_server_open_session(server), 3u);
}

TEST(RpcServerSessions, LaterRegistrationReplacesTheHandler) {
  Capture out;
  RpcServer server = rpc_server_new();
  register_builtin_methods(server);
  // The builtin handler would have sent ["ok"] as a stream item; a lone ack shows that it no
  // longer runs.
  rpc_server_register(server, "signals", [](Request, RequestContext ctx) { respond_ok(ctx, T("mine")); });
  uint64_t session = rpc_server_open_session(server);
  rpc_server_handle_message(server, request_msg("signals", 1), out.sink(), session);
  EXPECT_EQ(out.take(), std::vector<CborItem>{ack(1, T("mine"))});
}

TEST(RpcServerSessions, BuiltinDocumentMethodsAreRegisteredWhenGiven) {
  Capture out;
  RpcServer server = rpc_server_new();
  // Captures a pointer, not a copy of the text. That holds for the string literals passed here,
  // which live as long as the program.
  auto answer = [](const char *name) {
    return [name](Request, RequestContext ctx) { respond_ok(ctx, T(name)); };
  };
  // The middle entry is empty, so "document.pull" stays unregistered and is answered like an
  // unknown op, with error 300.
  register_builtin_methods(server, {answer("discover"), {}, answer("find")});
  uint64_t session = rpc_server_open_session(server);
  rpc_server_handle_message(server, request_msg("document.discover", 1), out.sink(), session);
  rpc_server_handle_message(server, request_msg("document.pull", 2), out.sink(), session);
  rpc_server_handle_message(server, request_msg("document.find", 3), out.sink(), session);
  EXPECT_EQ(out.take(), (std::vector<CborItem>{ack(1, T("discover")), err(2, 300, "No method found: document.pull"),
                                               ack(3, T("find"))}));
}

TEST(RpcServerReplies, StreamItemsThenOneFinalReply) {
  Capture out;
  StreamServer s;
  uint64_t session = rpc_server_open_session(s.server);
  rpc_server_handle_message(s.server, request_msg("ticks", 9), out.sink(), session);
  RequestContext ctx = s.last();
  // Copies of a context share the state of the final reply: once ctx has sent its ack, an error
  // through the copy must be dropped.
  RequestContext copy = ctx;

  for (int i = 0; i < 3; i++) respond_signal(ctx, I(i));
  respond_ok(ctx, T("done"));
  respond_err(copy, T("too late"));
  respond_error(ctx, 500, "later still");
  // The ack above already took the request out of the emit index, so this reaches nobody.
  rpc_server_emit(s.server, "ticks", T("emitted"));
  respond_signal(copy, T("after the end"));  // stream items are not stopped by the final reply

  EXPECT_EQ(out.take(), (std::vector<CborItem>{sig(9, I(0)), sig(9, I(1)), sig(9, I(2)), ack(9, T("done")),
                                               sig(9, T("after the end"))}));
  EXPECT_EQ(rpc_server_endpoint_count(s.server, "ticks"), 0u);
}

TEST(RpcServerReplies, ErrorReplyShapes) {
  struct Case {
    const char *name;
    std::function<void(const RequestContext &)> reply;
    CborItem want;
  };
  // respond_error() wraps its arguments as {"code": -2, "msg": "bad"}, whereas respond_err() sends
  // the given value as the data unchanged.
  const Case cases[] = {
      {"code and text", [](const RequestContext &c) { respond_error(c, -2, "bad"); }, err(4, -2, "bad")},
      {"any value", [](const RequestContext &c) { respond_err(c, A({T("x")})); },
       M({{T("err"), I(4)}, {T("data"), A({T("x")})}})},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Capture out;
    StreamServer s;
    uint64_t session = rpc_server_open_session(s.server);
    rpc_server_handle_message(s.server, request_msg("ticks", 4), out.sink(), session);
    c.reply(s.last());
    EXPECT_EQ(out.take(), std::vector<CborItem>{c.want});
    // An error ends the request just as an ack does, so the emit index must be empty again.
    EXPECT_EQ(rpc_server_endpoint_count(s.server, "ticks"), 0u);
  }
  // Builds the message with no server or context involved. The largest id shows that it is not
  // narrowed on the way.
  EXPECT_EQ(build_error_reply(UINT64_MAX, 403, "unknown session"), err(UINT64_MAX, 403, "unknown session"));
}

TEST(RpcServerReplies, HandlerStillAnswersAfterCancel) {
  Capture out;
  StreamServer s;
  uint64_t session = rpc_server_open_session(s.server);
  rpc_server_handle_message(s.server, request_msg("ticks", 2), out.sink(), session);
  rpc_server_handle_message(s.server, M({{T("end"), I(2)}}), out.sink(), session);
  rpc_server_emit(s.server, "ticks", T("not delivered"));
  // A cancel stops emits but doesn't use up the context's final reply, so the ack still follows
  // the fin.
  respond_ok(s.last(), T("finished anyway"));
  EXPECT_EQ(out.take(), (std::vector<CborItem>{fin(2), ack(2, T("finished anyway"))}));
}

TEST(RpcServerEmit, ReachesExactlyTheOpenRequestsOfItsOp) {
  StreamServer s;
  Capture c1, c2;
  uint64_t s1 = rpc_server_open_session(s.server), s2 = rpc_server_open_session(s.server);
  // Each session has a "signals" (id 1) and a "ticks" (id 2) request open.
  for (auto [session, cap] : {std::pair{s1, &c1}, std::pair{s2, &c2}}) {
    rpc_server_handle_message(s.server, request_msg("signals", 1), cap->sink(), session);
    rpc_server_handle_message(s.server, request_msg("ticks", 2), cap->sink(), session);
    // Drops the ["ok"] of the "signals" request, so that each step below compares just its own
    // messages.
    cap->take();
  }
  // Index 0 belongs to session 1, whose "ticks" request is dispatched first in the loop above.
  RequestContext s1_ticks = s.contexts.at(0);

  struct Step {
    const char *what;
    std::function<void()> act;
    std::vector<CborItem> want1, want2;  // after emitting "signals" then "ticks"
  };
  // The steps build on each other and their order matters. After the ack and the cancel, session 1
  // has "signals" left and session 2 has "ticks", so closing session 1 silences the first capture
  // and leaves the second with its "t". A close sends no fin to the requests it ends.
  const Step steps[] = {
      {"all open", [] {}, {sig(1, T("s")), sig(2, T("t"))}, {sig(1, T("s")), sig(2, T("t"))}},
      {"session 1 ticks acked", [&] { respond_ok(s1_ticks, T("ok")); },
       {ack(2, T("ok")), sig(1, T("s"))}, {sig(1, T("s")), sig(2, T("t"))}},
      {"session 2 signals cancelled",
       [&] { rpc_server_handle_message(s.server, M({{T("end"), I(1)}}), c2.sink(), s2); },
       {sig(1, T("s"))}, {fin(1), sig(2, T("t"))}},
      {"session 1 closed", [&] { rpc_server_close_session(s.server, s1); }, {}, {sig(2, T("t"))}},
      {"session 2 closed", [&] { rpc_server_close_session(s.server, s2); }, {}, {}},
  };
  for (const Step &step : steps) {
    SCOPED_TRACE(step.what);
    // Runs before the emits, so a reply it causes comes first in the wanted list, as in {ack(2),
    // sig(1)}.
    step.act();
    rpc_server_emit(s.server, "signals", T("s"));
    rpc_server_emit(s.server, "ticks", T("t"));
    EXPECT_EQ(c1.take(), step.want1);
    EXPECT_EQ(c2.take(), step.want2);
  }
  EXPECT_EQ(rpc_server_endpoint_count(s.server, "signals"), 0u);
  EXPECT_EQ(rpc_server_endpoint_count(s.server, "ticks"), 0u);
}

TEST(RpcServerEmit, ReplacedRequestIdLeavesNothingBehind) {
  struct Case {
    const char *name;
    const char *first_op, *second_op;
  };
  // A leftover index entry shows up differently in each case: as a stray "t" when the ops differ,
  // and as a doubled "s" when they are the same.
  const Case cases[] = {{"other op", "ticks", "signals"}, {"same op", "signals", "signals"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Capture out;
    StreamServer s;
    std::vector<RequestContext> signal_contexts;
    uint64_t session = rpc_server_open_session(s.server);
    rpc_server_handle_message(s.server, request_msg(c.first_op, 5), out.sink(), session);
    rpc_server_handle_message(s.server, request_msg(c.second_op, 5), out.sink(), session);
    // Clears whatever opening and replacing the request sent; the checks below are about emits.
    out.take();

    rpc_server_emit(s.server, "ticks", T("t"));
    rpc_server_emit(s.server, "signals", T("s"));
    EXPECT_EQ(out.take(), std::vector<CborItem>{sig(5, T("s"))});
    EXPECT_EQ(rpc_server_endpoint_count(s.server, "ticks"), 0u);
    EXPECT_EQ(rpc_server_endpoint_count(s.server, "signals"), 1u);

    // A late final reply of the replaced request goes out but does not end the new one.
    if (!s.contexts.empty()) {
      // Just the "other op" case gets here, as the "signals" handler doesn't store into contexts.
      respond_ok(s.contexts.front(), T("old done"));
      EXPECT_EQ(out.take(), std::vector<CborItem>{ack(5, T("old done"))});
      // Both requests have id 5, so ending by id alone would have closed the new one. This item
      // shows that it is still indexed.
      rpc_server_emit(s.server, "signals", T("still open"));
      EXPECT_EQ(out.take(), std::vector<CborItem>{sig(5, T("still open"))});
    }
    rpc_server_close_session(s.server, session);
    EXPECT_EQ(rpc_server_endpoint_count(s.server, "signals"), 0u);
  }
}

TEST(RpcServerEmit, FailingRecipientDoesNotStopTheOthers) {
  Capture broken, fine;
  StreamServer s;
  uint64_t s1 = rpc_server_open_session(s.server), s2 = rpc_server_open_session(s.server);
  // This sink fails from the start, so the ["ok"] already fails; the request must stay open all
  // the same. The capture still records what it was asked to send, which is how the attempts are
  // checked below.
  rpc_server_handle_message(s.server, request_msg("signals", 1), broken.sink(/*failing=*/true), s1);
  rpc_server_handle_message(s.server, request_msg("signals", 1), fine.sink(), s2);
  broken.take();
  fine.take();
  rpc_server_emit(s.server, "signals", T("a"));
  rpc_server_emit(s.server, "signals", T("b"));
  // The failing recipient keeps its request open and is tried again.
  EXPECT_EQ(broken.take(), (std::vector<CborItem>{sig(1, T("a")), sig(1, T("b"))}));
  EXPECT_EQ(fine.take(), (std::vector<CborItem>{sig(1, T("a")), sig(1, T("b"))}));
}

TEST(RpcServerEmit, SinksMayCallBackIntoTheServer) {
  // Sends happen with no lock held: a sink that cancels its own request and emits again
  // must not deadlock, and the cancelled request gets nothing more.
  StreamServer s;
  uint64_t session = rpc_server_open_session(s.server);
  std::vector<CborItem> got;
  MessageSink reentrant = [&](const CborItem &m) -> SendResult {
    got.push_back(m);
    // Matches the first emitted item alone, so the nested emit can't set off another round.
    if (m == sig(1, T("first"))) {
      // The cancel gets a throwaway sink, which keeps the fin out of the recorded messages.
      rpc_server_handle_message(s.server, M({{T("end"), I(1)}}), [](const CborItem &) { return SendResult{}; },
                                session);
      rpc_server_emit(s.server, "signals", T("second"));
    }
    return {};
  };
  rpc_server_handle_message(s.server, request_msg("signals", 1), reentrant, session);
  rpc_server_emit(s.server, "signals", T("first"));
  // "second" is absent because the cancel had already removed the request when the nested emit
  // looked for recipients.
  EXPECT_EQ(got, (std::vector<CborItem>{sig(1, A({T("ok")})), sig(1, T("first"))}));
}

TEST(SdkErrorText, DisplayForms) {
  // The version is shown as two hex digits, so 5 becomes 0x05 and 255 becomes 0xff, while remote
  // codes keep their sign.
  const std::pair<SdkError, const char *> cases[] = {
      {SdkError::bad_version(5), "unexpected frame version 0x05"},
      {SdkError::bad_version(255), "unexpected frame version 0xff"},
      {SdkError::oversized_frame(4194305), "frame too large (4194305 bytes)"},
      {SdkError::remote(-3, "nope"), "rpc error -3: nope"},
      {SdkError::remote(507, "peer.send: buffer full for 15s, giving up"),
       "rpc error 507: peer.send: buffer full for 15s, giving up"},
      {SdkError::timeout(std::chrono::seconds(15)), "request timed out after 15s"},
      {SdkError::io("failed to fill whole buffer"), "io: failed to fill whole buffer"},
      {SdkError::decode("unexpected sig frame on one-shot request"), "decode: unexpected sig frame on one-shot request"},
      {SdkError::no_data(), "rpc returned no data"},
      {SdkError::disconnected(), "disconnected from vorn-core"},
  };
  for (const auto &[e, text] : cases) EXPECT_EQ(sdk_error_display(e), text);
  // The debug form names the kind and its fields and puts the message in quotes; a kind without
  // fields is just its name.
  EXPECT_EQ(sdk_error_debug(SdkError::remote(500, "x")), "Remote { code: 500, msg: \"x\" }");
  EXPECT_EQ(sdk_error_debug(SdkError::disconnected()), "Disconnected");
  // An empty sink fails instead of crashing.
  EXPECT_EQ(MessageSink()(CborItem::null()).error().kind(), SdkError::Kind::Disconnected);
}

}  // namespace rpc_server_test
