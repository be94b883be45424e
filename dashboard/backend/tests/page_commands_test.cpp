// The page's three commands in the real window: a fixture page calls them through the shell, the
// backend's RpcBridge answers over the page's channel, and console lines reach standard error.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "app-base/rpc_bridge.hpp"
#include "dashboard/backend/commands.hpp"
#include "dashboard/shell/gtk/tests/support/page_driver.hpp"
#include "document-store/model/cbor.hpp"
#include "sdk/rpc_server.hpp"

namespace page_commands_test {

using namespace vorn;
using namespace std::chrono_literals;

namespace {

// In CBOR the top three bits of a head byte hold the major type, so uint(3, 5) gives 0x65, the
// head of the text "count". A number under 24 sits in the head itself, one under 256 takes one
// more byte, and larger ones take two: 1000 becomes 25, 3, 232. That limits n to 65535, and text()
// to ASCII. 0xa3 opens a map of three pairs and 0x81 an array of one.
const char *kIndex = R"(<!doctype html><html><head><title>Commands</title><script>
// One request {"op": "count", "args": [n], "id": id} in CBOR, written out by hand.
function uint(major, n) {
  if (n < 24) return [major << 5 | n];
  if (n < 256) return [major << 5 | 24, n];
  return [major << 5 | 25, n >> 8, n & 255];
}
function text(s) { return [...uint(3, s.length), ...Array.from(s, c => c.charCodeAt(0))]; }
function countRequest(n, id) {
  return [0xa3, ...text("op"), ...text("count"), ...text("args"), 0x81, ...uint(0, n), ...text("id"), ...uint(0, id)];
}
</script></head><body>commands</body></html>)";

// Members go in reverse order, so the app ends before the session whose assets it was built with.
// `win` points at a window obtained from the app and is not owned here. A non-empty `skip` is the
// reason the tests can't run.
struct Fixture {
  shelltest::PageSession session;
  std::unique_ptr<shell::App> app;
  shell::Window *win = nullptr;
  std::string skip;
};

Fixture &fixture() {
  static Fixture f;
  static bool started = false;
  if (started) return f;
  // Set before the work, so a failed start is not tried again: later tests get the same `skip`
  // text at once.
  started = true;
  f.skip = f.session.start(kIndex);
  if (!f.skip.empty()) return f;
  shell::AppContext ctx;
  ctx.config.identifier = "vorn-commands-test";
  shell::WindowConfig w;
  w.title = "Commands";
  ctx.config.windows.push_back(w);
  ctx.assets = f.session.assets();
  auto built = shell::Builder().invoke_handler(dashboard::invoke_handler).build(std::move(ctx));
  if (!built) {
    f.skip = "build: " + built.error();
    return f;
  }
  f.app = std::move(*built);
  f.win = f.app->window("main");
  // Scripts run in this page and call its countRequest, so they must not start before it has
  // loaded.
  if (!shelltest::wait_loaded(*f.win, "vorn://localhost/index.html")) f.skip = "the fixture page did not load";
  return f;
}

// "count" [n]: n stream items 0..n-1, then an ack.
RpcServer counting_server() {
  RpcServer server = rpc_server_new();
  rpc_server_register(server, "count", [](Request req, RequestContext ctx) {
    // Missing, empty or non-integer arguments count as 0, which gives the ack alone.
    int64_t n = req.args.is_array() && !req.args.as_array().empty() && req.args.as_array()[0].is_integer()
                    ? static_cast<int64_t>(req.args.as_array()[0].as_integer())
                    : 0;
    for (int64_t i = 0; i < n; i++) respond_signal(ctx, CborItem::integer(i));
    respond_ok(ctx, CborItem::text("done"));
  });
  return server;
}

// Standard error written to a file while it lives.
struct CapturedStderr {
  // Members are destroyed after the destructor's body, so descriptor 2 is back in place before the
  // directory goes.
  coretest::TempDir dir{"stderr"};
  int saved = -1;
  CapturedStderr() {
    // Text already buffered belongs to the old target and must leave before descriptor 2 is
    // switched. The switch is made on the descriptor, so it catches direct writes as well as
    // stdio.
    fflush(stderr);
    saved = dup(2);
    int fd = open(dir.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(fd, 2);
    // Descriptor 2 keeps the file open by itself after dup2.
    close(fd);
  }
  std::string text() {
    fflush(stderr);
    return coretest::read_file(dir.file("err"));
  }
  ~CapturedStderr() {
    // Whatever is still buffered goes to the file, not to the restored standard error.
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
  }
};

}  // namespace

class PageCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    Fixture &f = fixture();
    // Skipping in SetUp keeps the test body from running, so the null `win_` is never used.
    if (!f.skip.empty()) GTEST_SKIP() << f.skip;
    win_ = f.win;
    app_ = f.app.get();
  }
  // Runs `body` in the page and gives {"ok": value} when it returns or {"err": text} when it is
  // rejected.
  shell::Json js(const std::string &body) { return shelltest::js(*win_, body); }
  shell::Window *win_ = nullptr;
  shell::App *app_ = nullptr;
};

TEST_F(PageCommands, WithoutABridgeOnlyTheLogRuns) {
  // The app is shared by the tests, so a bridge from an earlier one may still be in place. Setting
  // null makes the result independent of their order.
  app_->manage<appbase::RpcBridge>(nullptr);
  EXPECT_EQ(js("return await __vornShell.invoke('rpc_send', new Uint8Array([0xa0]))"),
            (shell::Json{{"err", "no RpcBridge in the managed state for rpc_send"}}));
  EXPECT_EQ(js("return await __vornShell.invoke('rpc_init', {channel: new __vornShell.Channel()})"),
            (shell::Json{{"err", "no RpcBridge in the managed state for rpc_init"}}));
  CapturedStderr err;
  EXPECT_EQ(js("return await __vornShell.invoke('webui_log', {level: 'info', msg: 'still here'})"),
            (shell::Json{{"ok", nullptr}}));
  EXPECT_NE(err.text().find("[webui:info] still here\n"), std::string::npos) << err.text();
}

TEST_F(PageCommands, SendBodiesAreTakenOrRefusedWithTheirTexts) {
  app_->manage(appbase::RpcBridge::open(counting_server()));
  struct Case {
    const char *body;
    std::string outcome;  // "ok", or the start of the rejection
  };
  // A body may be raw bytes or a JSON array of integers from 0 to 255, so 256, -1 and 1.5 fail as
  // bytes. An empty body has a valid form and fails only in decoding, as does 0x82, 1: an array
  // announced with two elements that holds one. "ok" says the request was taken, not that a reply
  // arrived.
  const Case cases[] = {
      {"new Uint8Array(countRequest(0, 1))", "ok"},
      {"countRequest(0, 2)", "ok"},
      {"[256]", "rpc_send: body wasn't raw bytes or a JSON byte array: "},
      {"[-1]", "rpc_send: body wasn't raw bytes or a JSON byte array: "},
      {"[1.5]", "rpc_send: body wasn't raw bytes or a JSON byte array: "},
      {"{}", "rpc_send: body wasn't raw bytes or a JSON byte array: "},
      {"'a0'", "rpc_send: body wasn't raw bytes or a JSON byte array: "},
      {"[]", "decode cbor: "},
      {"new Uint8Array(0)", "decode cbor: "},
      {"new Uint8Array([0x82, 1])", "decode cbor: "},
  };
  for (const Case &c : cases) {
    shell::Json got = js(std::string("return await __vornShell.invoke('rpc_send', ") + c.body + ")");
    if (c.outcome == "ok") {
      EXPECT_EQ(got, (shell::Json{{"ok", nullptr}})) << c.body;
    } else {
      ASSERT_TRUE(got.contains("err")) << c.body << " -> " << got.dump();
      EXPECT_TRUE(got["err"].get<std::string>().starts_with(c.outcome)) << c.body << " -> " << got.dump();
    }
  }
  // Names must match in full: a trailing space, other case, an extra letter or a mere prefix all
  // count as unknown.
  for (const char *name : {"rpc_send ", "RPC_SEND", "rpc_sendx", "rpc"})
    EXPECT_EQ(js(std::string("return await __vornShell.invoke('") + name + "', [])"),
              (shell::Json{{"err", std::string("unknown command ") + name}}));
}

TEST_F(PageCommands, RepliesComeBackInOrderOnTheAttachedChannel) {
  // A fresh bridge has no channel attached, which the first half of the script depends on.
  app_->manage(appbase::RpcBridge::open(counting_server()));
  // The 1000 items and the ack make 1001 messages, at which `all` resolves. The further 200 ms
  // give a surplus message time to show up in the size check. Had the first request's replies been
  // queued instead of dropped, its three items and ack would have come first on `ch` and upset
  // both order and count.
  shell::Json got = js(R"(
    const before = [];
    const early = new __vornShell.Channel();
    early.onmessage = m => before.push(m);
    // Answered, but no channel is attached yet: the replies are dropped.
    await __vornShell.invoke('rpc_send', new Uint8Array(countRequest(3, 7)));
    const ch = new __vornShell.Channel();
    const got = [];
    const all = new Promise(r => { ch.onmessage = m => { got.push(Array.from(m)); if (got.length === 1001) r(); }; });
    await __vornShell.invoke('rpc_init', {channel: ch});
    await __vornShell.invoke('rpc_send', new Uint8Array(countRequest(1000, 9)));
    await all;
    await new Promise(r => setTimeout(r, 200));
    return {before: before.length, got};
  )");
  ASSERT_TRUE(got.contains("ok")) << got.dump().substr(0, 300);
  EXPECT_EQ(got["ok"]["before"], 0);
  const auto &messages = got["ok"]["got"];
  // Must hold before the loop, which takes index 1000 to be the ack.
  ASSERT_EQ(messages.size(), 1001u);
  for (size_t i = 0; i < messages.size(); i++) {
    Bytes bytes = messages[i].get<Bytes>();
    auto item = decode_cbor(ByteView(bytes.data(), bytes.size()));
    ASSERT_TRUE(item.ok()) << i;
    const CborItem *data = item->get("data");
    ASSERT_NE(data, nullptr) << i;
    // Each item carries its own number, so item i must hold the value i; a swapped or lost message
    // shows at its index.
    if (i < 1000) {
      ASSERT_NE(item->get("sig"), nullptr) << i;
      ASSERT_TRUE(data->is_integer()) << i;
      EXPECT_EQ(static_cast<int64_t>(data->as_integer()), static_cast<int64_t>(i)) << "out of order at " << i;
    } else {
      EXPECT_NE(item->get("ack"), nullptr);
      EXPECT_EQ(*data, CborItem::text("done"));
    }
  }
  EXPECT_EQ(js("return await __vornShell.invoke('rpc_init', {channel: 'nope'})"),
            (shell::Json{{"err", "argument channel of rpc_init is not a channel"}}));
}

TEST_F(PageCommands, ConsoleLinesReachStandardError) {
  struct Case {
    const char *args;
    std::string line;  // "" for a rejection
  };
  // A level that isn't a string becomes "log" and a missing msg becomes empty text, with its
  // leading space kept: hence two spaces before "t". Each of `args` follows after a space, strings
  // bare and other values as compact JSON with keys in their given order. A payload that isn't an
  // object prints the defaults, but raw bytes are rejected.
  const Case cases[] = {
      {"{level: 'info', msg: 'hi', args: []}", "[webui:info] hi\n"},
      {"{level: 7, msg: 'hi'}", "[webui:log] hi\n"},
      {"{level: 'warn', args: ['t', 1, {b: 1, a: [2]}]}", "[webui:warn]  t 1 {\"b\":1,\"a\":[2]}\n"},
      {"[1, 2]", "[webui:log] \n"},
      {"'text'", "[webui:log] \n"},
      {"new Uint8Array([1])", ""},
  };
  for (const Case &c : cases) {
    // A new capture for each case, so the text can be compared whole and holds no line from the
    // case before.
    CapturedStderr err;
    shell::Json got = js(std::string("return await __vornShell.invoke('webui_log', ") + c.args + ")");
    if (c.line.empty()) {
      EXPECT_EQ(got, (shell::Json{{"err", "webui_log expects JSON payload, got raw bytes"}})) << c.args;
      EXPECT_EQ(err.text(), "") << c.args;
    } else {
      EXPECT_EQ(got, (shell::Json{{"ok", nullptr}})) << c.args;
      EXPECT_EQ(err.text(), c.line) << c.args;
    }
  }
}

}  // namespace page_commands_test
