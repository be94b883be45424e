// The backend process end to end: the harness runs the core inside, logs in as "Dashboard",
// opens its databases, and serves the page's commands; an admin app looks on over app.sock.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "app-base/tests/support/harness_page.hpp"
#include "sdk/app.hpp"
#include "sdk/tests/support/rpc_test_util.hpp"

namespace vorn::test {
namespace harness_test {

namespace {

namespace fs = std::filesystem;

// A missing key and a value that isn't text both come back as the empty text, so a caller that
// must tell them apart has to look at the item itself.
std::string text_at(const CborItem &m, const char *key) {
  const CborItem *v = m.get(key);
  return v != nullptr && v->is_text() ? v->as_text() : "";
}

// A harness with an embedded core that also serves admin apps on DIR/app.sock.
class EmbeddedHarness : public ::testing::Test {
 protected:
  // The harness's first message says either "ready" or "failed", and SetUp reads it before any
  // command goes out. A failed ASSERT here makes gtest skip the test body, so the bodies may take
  // a running harness for granted.
  void SetUp() override {
    sock_ = h_.app_socket();
    ASSERT_TRUE(h_.start_with_app_socket());
    auto ready = h_.next();
    ASSERT_TRUE(ready) << h_.stderr_text();
    const CborItem *r = ready->get("ready");
    ASSERT_TRUE(r != nullptr) << "not ready: " << text_at(*ready, "failed") << "\n" << h_.stderr_text();
    state_dir_ = text_at(*r, "stateDir");
  }

  // The harness's answer to one command; channel messages that come first are kept.
  std::string command(const CborItem &c) {
    // Takes the first message with "done" as the answer and doesn't compare its name or seq, so
    // one command must be finished before the next is sent through here. The texts in angle
    // brackets stand for a lost harness and match none of the expected answers.
    if (!h_.send(c)) return "<not sent>";
    for (;;) {
      auto m = h_.next();
      if (!m) return "<no answer>";
      if (m->get("done") != nullptr) {
        const CborItem *e = m->get("error");
        return e != nullptr && e->is_text() ? e->as_text() : "ok";
      }
      // Replies and signals may come ahead of the "done"; they are kept in arrival order for the
      // next channel() call.
      channel_.push_back(std::move(*m));
    }
  }
  // Channel messages as {ch, decoded reply}, including those that arrive within wait_ms.
  std::vector<CborItem> channel(int wait_ms = 0) {
    while (auto m = h_.next(wait_ms)) channel_.push_back(std::move(*m));
    std::vector<CborItem> out;
    // The exchange leaves channel_ empty, so each call returns just what came since the one
    // before.
    for (auto &m : std::exchange(channel_, {})) {
      const CborItem *msg = m.get("msg");
      // A message without bytes is treated like one that fails to decode: both turn into the text
      // "undecodable", which shows up in a test's comparison instead of dropping out of it.
      auto reply = msg != nullptr && msg->is_bytes() ? decode_cbor(ByteView(msg->as_bytes())) : fail(CodecError{});
      out.push_back(A({*m.get("ch"), reply ? *reply : T("undecodable")}));
    }
    return out;
  }
  // A socket that can't be reached and a failure in app_connect come back through the same result,
  // so the caller can print either with display().
  Result<AppConnection, SdkError> admin_app() {
    auto fd = connect_unix_socket(sock_);
    if (!fd) return fail(std::move(fd).error());
    return app_connect(*fd, "observer", LoginOptions{{"test"}, true}, std::nullopt);
  }

  HarnessProcess h_;
  std::string sock_;
  std::string state_dir_;
  // Filled by command() while it waits for an answer and by channel(), which also empties it.
  std::vector<CborItem> channel_;
};


// Reads the name of each thread from /proc. The ";" after each name lets a search pin the end of a
// name, not just its beginning.
std::string thread_names(pid_t pid) {
  std::string names;
  for (const auto &task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream f(task.path() / "comm");
    std::string n;
    std::getline(f, n);
    names += n + ";";
  }
  return names;
}

TEST_F(EmbeddedHarness, RunsTheCoreInsideAndLogsInAsDashboard) {
  EXPECT_EQ(state_dir_, h_.state_dir);
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(h_.pid) + "/cwd").string(), h_.state_dir);
  EXPECT_TRUE(fs::exists(h_.state_dir + "/vorn.conf"));
  EXPECT_TRUE(fs::exists(h_.state_dir + "/ds.db"));
  // Linux keeps 15 characters of a thread's name, and "vorn-core-kerne" is exactly 15 long, hence
  // the cut-off word before the ";".
  EXPECT_NE(thread_names(h_.pid).find("vorn-core-kerne;"), std::string::npos) << thread_names(h_.pid);

  const std::string err = h_.stderr_text();
  // The second entry stops before the descriptor's number, which may differ from run to run.
  const std::vector<std::string> lines = {"vorn-app-base: state dir = " + h_.state_dir + "\n",
                                          "vorn-app-base: kernel inproc fd = ",
                                          "vorn-app-base: services initialised (embedded)\n"};
  size_t at = 0;
  for (const auto &l : lines) {
    size_t found = err.find(l, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << l << "\n" << err;
    // The next search starts behind this match, which is what checks the order; other log lines
    // may stand in between.
    at = found + l.size();
  }

  // Opened read-only and without the create flag, so a missing rendered.db fails here instead of
  // being made by the test. WAL mode is recorded in the database file, so this second connection
  // sees what the harness set.
  sqlite3 *db = nullptr;
  ASSERT_EQ(sqlite3_open_v2((h_.data_dir + "/rendered.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt *st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(sqlite3_column_text(st, 0))), "wal");
  sqlite3_finalize(st);
  sqlite3_close(db);

  auto app = admin_app();
  ASSERT_TRUE(app) << app.error().display();
  auto list = rpc_call(app->client(), "app.list", A({}));
  ASSERT_TRUE(list) << list.error().display();
  // Without this flag a list that lacks Dashboard would pass, since the checks in the loop would
  // not run at all.
  bool seen = false;
  for (const auto &e : list->as_array()) {
    if (text_at(e, "name") != "Dashboard") continue;
    seen = true;
    EXPECT_EQ(*e.get("online"), CborItem::boolean(true));
    EXPECT_EQ(*e.get("admin"), CborItem::boolean(true));
    EXPECT_EQ(text_at(e, "protocol"), "dashboard");
  }
  EXPECT_TRUE(seen) << "no Dashboard in app.list";

  // The end of its input is the harness's signal to stop, and a stop asked for this way must exit
  // with 0.
  h_.close_input();
  EXPECT_EQ(h_.wait_exit(), 0);
}

// The harness runs the backend without a window: the toolkit's libraries (about 180 with what
// they pull in) cost every start most of its CPU under the sanitizers, and tests start many.
TEST_F(EmbeddedHarness, MapsNoWindowToolkit) {
  std::ifstream maps("/proc/" + std::to_string(h_.pid) + "/maps");
  std::string line;
  // One library is mapped in several pieces, each with a line of its own; the set reduces them to
  // one path. The names searched for leave out what follows them, so another release of a library
  // matches too.
  std::set<std::string> toolkit;
  while (std::getline(maps, line))
    for (const char *lib : {"/libgtk-3.so", "/libgdk-3.so", "/libwebkit2gtk-", "/libjavascriptcoregtk-", "/libgstreamer-"})
      if (line.find(lib) != std::string::npos) toolkit.insert(line.substr(line.find('/')));
  EXPECT_TRUE(toolkit.empty()) << ::testing::PrintToString(toolkit);
}

TEST_F(EmbeddedHarness, PageCommandsAnswerWithTheirTexts) {
  const std::string not_bytes = "rpc_send: body wasn't raw bytes or a JSON byte array: ";
  struct Case {
    CborItem command;
    std::string answer;
  };
  // Each answer is compared as a prefix. The last case publishes while no "signals" stream is
  // open, so it is answered "ok" and puts nothing on the channel.
  const std::vector<Case> cases = {
      {M({{T("sendJson"), T("[256]")}}), not_bytes + "invalid value: integer `256` at index 0, expected u8 (an integer from 0 to 255)"},
      {M({{T("sendJson"), T("[-1]")}}), not_bytes + "invalid value: integer `-1` at index 0, expected u8 (an integer from 0 to 255)"},
      {M({{T("sendJson"), T("[1.5]")}}), not_bytes + "invalid value: floating point `1.5` at index 0, expected u8 (an integer from 0 to 255)"},
      {M({{T("sendJson"), T("{}")}}), not_bytes + "invalid type: map, expected a sequence of bytes"},
      {M({{T("sendJson"), T("[]")}}), "decode cbor: "},
      {M({{T("sendJson"), T("[161, 98, 105, 100, 1]")}}), "ok"},
      {M({{T("log"), T(R"({"msg":"hi"})")}}), "ok"},
      {M({{T("log"), T(R"({"level":"warn","msg":"hi","args":[1,"x",{"a":1}]})")}}), "ok"},
      {M({{T("log"), T(R"({"level":"info","msg":"bare","args":[]})")}}), "ok"},
      {M({{T("log"), CborItem::bytes(Bytes{1})}}), "webui_log expects JSON payload, got raw bytes"},
      {M({{T("publish"), A({T("peer.notify")})}}), "ok"},
  };
  // The channel has to be set before the cases run, or the reply expected at the end would be
  // dropped.
  ASSERT_EQ(command(M({{T("init"), I(1)}})), "ok");
  for (const auto &c : cases) {
    std::string got = command(c.command);
    EXPECT_EQ(got.substr(0, c.answer.size()), c.answer);
    // The decoder's own wording isn't fixed here, but some explanation must follow the prefix.
    if (c.answer == "decode cbor: ") {
      EXPECT_GT(got.size(), c.answer.size());
    }
  }
  // Only the {id: 1} body reached the server, which answered it itself.
  EXPECT_EQ(channel(), std::vector<CborItem>{A({I(1), err(1, 400, "Invalid message format")})});

  // The expected lines include the line breaks on both sides, so "hi" without args must end right
  // after the message.
  const std::string log = h_.stderr_text();
  for (const char *line : {"\n[webui:log] hi\n", "\n[webui:warn] hi 1 x {\"a\":1}\n", "\n[webui:info] bare\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  EXPECT_EQ(log.find(" \n"), std::string::npos) << "a line with a trailing space:\n" << log;
}

// A driver with several commands in flight tells their answers apart by the seq each carries.
TEST_F(EmbeddedHarness, DoneEchoesTheSeqOfItsCommand) {
  struct Case {
    CborItem command;
    std::string done;
    std::string error;  // empty: none
  };
  // The seq stands behind the command, before it, and beside a malformed one. With two commands or
  // none the name comes back as "?", yet the seq must still be echoed, or the driver couldn't tell
  // which command failed.
  const std::vector<Case> cases = {
      {M({{T("init"), I(1)}, {T("seq"), I(7)}}), "init", ""},
      {M({{T("seq"), I(8)}, {T("publish"), A({T("x")})}}), "publish", ""},
      {M({{T("init"), I(1)}, {T("publish"), A({T("x")})}, {T("seq"), I(9)}}), "?", "command must be a map of one entry"},
      {M({{T("seq"), I(10)}}), "?", "command must be a map of one entry"},
  };
  for (const auto &c : cases) {
    ASSERT_TRUE(h_.send(c.command));
    std::optional<CborItem> done;
    while (auto m = h_.next()) {
      if (m->get("done") != nullptr) {
        done = std::move(*m);
        break;
      }
    }
    ASSERT_TRUE(done);
    const CborItem *error = done->get("error");
    EXPECT_EQ(text_at(*done, "done"), c.done);
    EXPECT_EQ(error != nullptr && error->is_text() ? error->as_text() : "", c.error);
    const CborItem *seq = done->get("seq");
    const CborItem *sent = c.command.get("seq");
    ASSERT_TRUE(seq != nullptr && sent != nullptr);
    EXPECT_EQ(*seq, *sent);
  }
  ASSERT_TRUE(h_.send(M({{T("init"), I(1)}})));
  // This test opens no stream, so the next message is expected to be the "done" itself, and
  // without a seq in the command it must carry none.
  auto plain = h_.next();
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->get("seq"), nullptr);
}

TEST_F(EmbeddedHarness, RepliesFollowTheChannelOfTheirRequest) {
  // Before any init the request is served and its reply dropped.
  EXPECT_EQ(command(send_cmd(request("no.such.op", 9))), "ok");
  ASSERT_EQ(command(M({{T("init"), I(1)}})), "ok");
  // The "signals" stream opens on channel 1 and stays bound to it: after the second init,
  // "peer.notify" still arrives on 1, while the answers to request 2 and to the end of stream 1
  // arrive on 2.
  EXPECT_EQ(command(send_cmd(request("signals", 1))), "ok");
  ASSERT_EQ(command(M({{T("init"), I(2)}})), "ok");
  EXPECT_EQ(command(send_cmd(request("no.such.op", 2))), "ok");
  EXPECT_EQ(command(M({{T("publish"), A({T("peer.notify"), I(5)})}})), "ok");
  EXPECT_EQ(command(send_cmd(M({{T("end"), I(1)}}))), "ok");
  EXPECT_EQ(command(M({{T("publish"), A({T("after.end")})}})), "ok");
  // The core's own signals reach the open "signals" stream whenever the core sends them: its
  // connection state and the "ok" that opens the core's own stream.
  std::vector<CborItem> got;
  // The first "ok" is the answer that opens the page's stream and is kept; a later one belongs to
  // the core and is skipped, as are names starting with "core.".
  bool opened = false;
  // The wait gives a signal sent after the end, such as "after.end", time to turn up and spoil the
  // comparison.
  for (auto &m : channel(200)) {
    const CborItem *data = m.as_array()[1].get("data");
    // A message whose data is absent or doesn't start with a text gets the empty name, which the
    // filter below lets through.
    const std::string name = data != nullptr && data->is_array() && !data->as_array().empty() &&
                                     data->as_array()[0].is_text()
                                 ? data->as_array()[0].as_text()
                                 : "";
    if (name.rfind("core.", 0) == 0 || (name == "ok" && opened)) continue;
    opened = opened || name == "ok";
    got.push_back(std::move(m));
  }
  EXPECT_EQ(got, (std::vector<CborItem>{
                              A({I(1), sig(1, A({T("ok")}))}),
                              A({I(2), err(2, 300, "No method found: no.such.op")}),
                              A({I(1), sig(1, A({T("peer.notify"), I(5)}))}),
                              A({I(2), fin(1)}),
                          }));
}

TEST(HarnessStart, AStateDirBelowARegularFileFails) {
  HarnessProcess h;
  { std::ofstream(h.dir + "/plain") << "x"; }
  // Starting the process succeeds even though the state directory can't be made; the failure
  // arrives as the first message. A directory can't be created below "plain" because that is a
  // regular file.
  ASSERT_TRUE(h.start({"--state-dir", h.dir + "/plain/state", "--data-dir", h.data_dir}));
  auto first = h.next();
  ASSERT_TRUE(first) << h.stderr_text();
  const CborItem *failed = first->get("failed");
  ASSERT_TRUE(failed != nullptr && failed->is_text()) << h.stderr_text();
  // The system's reason follows the path and isn't compared word for word, just required to be
  // there.
  const std::string prefix = "create state dir " + h.dir + "/plain/state: ";
  EXPECT_EQ(failed->as_text().substr(0, prefix.size()), prefix);
  EXPECT_GT(failed->as_text().size(), prefix.size());
  // The input is still open at this point, so the harness must end of its own accord.
  EXPECT_EQ(h.wait_exit(), 1);
}

}  // namespace
}  // namespace harness_test
}  // namespace vorn::test
