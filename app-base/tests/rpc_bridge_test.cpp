// The page's bridge: what rpc_send accepts and refuses, which channel a reply takes, the
// page's log lines and the ops' argument readers.
#include <gtest/gtest.h>

#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "app-base/rpc_bridge.hpp"
#include "document-store/model/cbor.hpp"
#include "sdk/tests/support/rpc_test_util.hpp"

namespace vorn::appbase {
namespace rpc_bridge_test {

namespace {

using namespace vorn::test;
using OJson = nlohmann::ordered_json;

// Keeps every message it is given, decoded; can be told to refuse them.
class RecordingChannel final : public ReplyChannel {
 public:
  explicit RecordingChannel(bool refuse = false) : refuse_(refuse) {}
  Result<void, std::string> send(Bytes message) override {
    // The lock lets a reply arrive on one thread while the test takes the messages on another.
    std::lock_guard lock(mu_);
    auto item = decode_cbor(ByteView(message.data(), message.size()));
    // Recorded before the refusal is decided, so a refusing channel also keeps what it was
    // offered.
    got_.push_back(item ? *item : T("undecodable"));
    if (refuse_) return fail(std::string("window closed"));
    return {};
  }
  std::vector<CborItem> take() {
    std::lock_guard lock(mu_);
    // Leaves the list empty, so each check sees just the messages since the previous take.
    return std::exchange(got_, {});
  }

 private:
  bool refuse_;
  std::mutex mu_;
  std::vector<CborItem> got_;
};

// The page can hand over a body in two forms, raw bytes or parsed JSON; this helper and the next
// make one of each. The JSON type keeps keys in the order written, which the log lines below
// depend on.
CommandBody raw(const CborItem &item) { return encode_cbor(item); }
CommandBody json(const char *text) { return OJson::parse(text); }
CborItem request(std::string op, uint64_t id) { return M({{T("op"), T(std::move(op))}, {T("args"), A({})}, {T("id"), I(id)}}); }

std::string text_of(const Result<void, std::string> &r) { return r ? "ok" : r.error(); }

// A server with "echo" (acks its args at once) and "stream" (one item, stays open).
struct BridgeFixture {
  BridgeFixture() {
    rpc_server_register(server, "echo", [](Request r, RequestContext ctx) { respond_ok(ctx, r.args); });
    // Sends one item and doesn't finish the request, so the stream stays open for later emits
    // until the client ends it.
    rpc_server_register(server, "stream", [](Request, RequestContext ctx) { respond_signal(ctx, T("first")); });
    bridge = RpcBridge::open(server);
  }
  // Members are destroyed in reverse order, so the fixture lets go of the bridge before the server
  // it was opened on.
  RpcServer server = rpc_server_new();
  std::shared_ptr<RpcBridge> bridge;
};

TEST(RpcBridgeSend, BodiesAcceptedOrRefusedWithTheirText) {
  const std::string not_bytes = "rpc_send: body wasn't raw bytes or a JSON byte array: ";
  struct Case {
    const char *what;
    CommandBody body;
    std::string result_prefix;   // "ok" or the start of the refusal
    std::vector<CborItem> replies;
  };
  // A body of the wrong shape fails before any decoding, with the not_bytes text. An empty array
  // has the right shape and gets as far as the decoder, just like empty raw bytes, and bytes left
  // over after the first item are refused there too.
  const std::vector<Case> cases = {
      {"json byte array of {id: 1}", json("[161, 98, 105, 100, 1]"), "ok", {err(1, 400, "Invalid message format")}},
      {"raw request", raw(M({{T("op"), T("echo")}, {T("args"), A({I(7)})}, {T("id"), I(3)}})), "ok",
       {ack(3, A({I(7)}))}},
      {"json array of a request", json("[163,98,111,112,100,101,99,104,111,100,97,114,103,115,128,98,105,100,4]"), "ok",
       {ack(4, A({}))}},
      {"256", json("[256]"), not_bytes, {}},
      {"negative", json("[-1]"), not_bytes, {}},
      {"fraction", json("[1.5]"), not_bytes, {}},
      {"text element", json("[\"a\"]"), not_bytes, {}},
      {"object", json("{}"), not_bytes, {}},
      {"number", json("7"), not_bytes, {}},
      {"null", json("null"), not_bytes, {}},
      {"text", json("\"abc\""), not_bytes, {}},
      {"empty array", json("[]"), "decode cbor: ", {}},
      {"empty raw bytes", CommandBody(Bytes{}), "decode cbor: ", {}},
      {"two items", CommandBody(Bytes{0x01, 0x02}), "decode cbor: ", {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh server and bridge for each case, so no reply or open request of one case can reach
    // the next.
    BridgeFixture f;
    auto channel = std::make_shared<RecordingChannel>();
    f.bridge->init(channel);
    std::string got = text_of(f.bridge->send(c.body));
    EXPECT_EQ(got.substr(0, c.result_prefix.size()), c.result_prefix) << got;
    // A refusal must say more than its fixed beginning.
    if (c.result_prefix != "ok") {
      EXPECT_GT(got.size(), c.result_prefix.size()) << "no explanation: " << got;
    }
    // Nothing waits between send and take, so a reply must be on the channel by the time send
    // returns. A refused body leaves the channel empty: the refusal travels in send's result
    // alone.
    EXPECT_EQ(channel->take(), c.replies);
  }
}

TEST(RpcBridgeSend, RepliesTakeTheChannelCurrentWhenTheRequestArrived) {
  BridgeFixture f;
  // Before any channel: served, but the reply has nowhere to go.
  auto echoed = std::make_shared<std::vector<CborItem>>();
  // The handler holds the list by shared pointer, so the list lives as long as the handler does,
  // whatever becomes of the test's own pointer.
  rpc_server_register(f.server, "note", [echoed](Request r, RequestContext ctx) {
    echoed->push_back(r.args);
    respond_ok(ctx, T("noted"));
  });
  CborItem early = M({{T("op"), T("note")}, {T("args"), A({T("early")})}, {T("id"), I(1)}});
  // "ok" means that the request was taken in, not that a reply was delivered.
  EXPECT_EQ(text_of(f.bridge->send(raw(early))), "ok");
  EXPECT_EQ(*echoed, std::vector<CborItem>{A({T("early")})});

  auto first = std::make_shared<RecordingChannel>();
  f.bridge->init(first);
  EXPECT_EQ(text_of(f.bridge->send(raw(request("stream", 5)))), "ok");
  auto second = std::make_shared<RecordingChannel>();
  f.bridge->init(second);
  EXPECT_EQ(text_of(f.bridge->send(raw(request("echo", 6)))), "ok");
  // Emitted after the second init, yet it must reach the first channel, because request 5 came in
  // while that one was current.
  rpc_server_emit(f.server, "stream", T("later"));

  EXPECT_EQ(first->take(), (std::vector<CborItem>{sig(5, T("first")), sig(5, T("later"))}));
  EXPECT_EQ(second->take(), std::vector<CborItem>{ack(6, A({}))});

  // The cancel comes in on the new channel; so does its fin, and the stream sends nothing more.
  EXPECT_EQ(text_of(f.bridge->send(raw(M({{T("end"), I(5)}})))), "ok");
  rpc_server_emit(f.server, "stream", T("after end"));
  // The earlier take emptied this channel, so an empty list here shows that neither the fin nor
  // the later emit went to it.
  EXPECT_EQ(first->take(), std::vector<CborItem>{});
  EXPECT_EQ(second->take(), std::vector<CborItem>{fin(5)});
}

TEST(RpcBridgeReply, RefusedChannelAndMissingChannel) {
  auto refusing = std::make_shared<RecordingChannel>(true);
  auto r = bridge_send_reply(refusing, ack(1, T("x")));
  ASSERT_FALSE(r);
  // The channel's own text, "window closed", stays readable at the end of the wrapped error.
  EXPECT_EQ(r.error().display(), "io: channel send: window closed");
  // No channel counts as success. That is why a request sent before the first init is still
  // answered with "ok".
  EXPECT_TRUE(bridge_send_reply(nullptr, ack(1, T("x"))));
}

TEST(WebuiLog, Lines) {
  struct Case {
    CommandBody body;
    std::string line;
  };
  // Each arg is added with a space in front, texts without quotes and other values as JSON. With
  // level 7 and msg false the level falls back to "log" and the message to the empty text, so two
  // spaces stand before "null". Args that aren't a list are left out, and a payload that isn't an
  // object gives the bare prefix.
  const std::vector<Case> cases = {
      {json(R"({"msg":"hi"})"), "[webui:log] hi"},
      {json(R"({"level":"warn","msg":"hi","args":[1,"x",{"a":1}]})"), R"([webui:warn] hi 1 x {"a":1})"},
      {json(R"({"level":"error","msg":"hi","args":[]})"), "[webui:error] hi"},
      {json(R"({"level":"info","msg":"m","args":"not a list"})"), "[webui:info] m"},
      {json(R"({"level":7,"msg":false,"args":[null,true,[1,2],{"b":1,"a":2},1.5]})"),
       R"([webui:log]  null true [1,2] {"b":1,"a":2} 1.5)"},
      {json(R"({"msg":"text arg keeps quotes out","args":["a b","\"q\""]})"),
       R"([webui:log] text arg keeps quotes out a b "q")"},
      {json("[1,2]"), "[webui:log] "},
      {json("null"), "[webui:log] "},
  };
  for (const auto &c : cases) {
    auto line = webui_log_line(c.body);
    ASSERT_TRUE(line) << line.error();
    EXPECT_EQ(*line, c.line);
  }
  // Raw bytes are refused outright, even though rpc_send accepts them.
  auto refused = webui_log(CommandBody(Bytes{1, 2}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "webui_log expects JSON payload, got raw bytes");
}

TEST(ArgReaders, Texts) {
  // The cases hold spans, which don't own their elements, so both lists need names and must
  // outlive the table.
  const std::vector<CborItem> one_text = {T("abc")};
  const std::vector<CborItem> mixed = {CborItem::bytes(Bytes{1, 2}), T("t"), I(3)};
  struct Case {
    std::span<const CborItem> args;
    size_t index;
    std::string string_result;
    std::string bytes_result;
  };
  // An index past the end is reported as missing by both readers, whatever type was wanted; a
  // wrong type is reported with the index and the name the caller passed in.
  const std::vector<Case> cases = {
      {one_text, 0, "abc", "arg 0 (uid) must be bytes"},
      {one_text, 1, "missing arg 1 (uid)", "missing arg 1 (uid)"},
      {{}, 0, "missing arg 0 (uid)", "missing arg 0 (uid)"},
      {mixed, 0, "arg 0 (uid) must be a string", "bytes 2"},
      {mixed, 2, "arg 2 (uid) must be a string", "arg 2 (uid) must be bytes"},
  };
  for (const auto &c : cases) {
    auto s = arg_string(c.args, c.index, "uid");
    EXPECT_EQ(s ? *s : s.error(), c.string_result);
    auto b = arg_bytes_named(c.args, c.index, "uid");
    // Bytes are shown as their count, so {1, 2} becomes "bytes 2" and one text column can hold
    // both results and errors.
    EXPECT_EQ(b ? "bytes " + std::to_string(b->size()) : b.error(), c.bytes_result);
  }
}

}  // namespace
}  // namespace rpc_bridge_test
}  // namespace vorn::appbase
