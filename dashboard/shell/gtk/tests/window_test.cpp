// The shell's real window under a private Xvfb in a private network namespace: the page served
// from the scheme, commands and their answers, channels, navigation and origin rules, the window
// commands, Tab going round the page, tooltips going with their controls, the kept state and the
// autostart entry.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <webkit2/webkit2.h>

#include <X11/Xatom.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "core/tests/support/temp_files.h"
#include "dashboard/shell/gtk/app.hpp"
#include "dashboard/shell/gtk/tests/support/page_driver.hpp"

namespace window_test {

using namespace vorn::shell;
using namespace std::chrono_literals;

namespace {

// Answers every connection with one small page and counts them.
struct RemoteSite {
  // The listening socket; -1 before start and after stop.
  int fd = -1;
  int port = 0;
  // Counted on the server thread and read by the tests, hence atomic.
  std::atomic<int> requests{0};
  std::thread t;

  // Binds port 0 on loopback, so the kernel picks a free port, and getsockname then tells which.
  // On false no thread was started.
  bool start() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 16) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n) != 0)
      return false;
    port = ntohs(a.sin_port);
    // The thread uses this object through its pointer, so stop() must have joined it before the
    // object goes. Connections are served one after another.
    t = std::thread([this] {
      for (;;) {
        // A failed accept is the way out of the loop; stop() causes it by shutting the socket
        // down.
        int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        char buf[4096];
        ssize_t got = recv(c, buf, sizeof buf, 0);
        // A connection closed without sending a byte is not counted.
        if (got > 0) requests++;
        const char reply[] =
            "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: 39\r\n\r\n"
            "<html><title>Remote</title>hello</html>";
        // The size less one leaves out the closing NUL, so the body is the 39 bytes announced.
        // MSG_NOSIGNAL keeps a client that has already gone from ending the test with SIGPIPE.
        ssize_t sent = send(c, reply, sizeof reply - 1, MSG_NOSIGNAL);
        (void)sent;
        close(c);
      }
    });
    return true;
  }
  void stop() {
    // The order matters: shutdown wakes the blocked accept, the join waits for the thread, and
    // only then is the descriptor closed, so the thread never accepts on a number already reused.
    // A second call finds nothing to do.
    if (fd >= 0) shutdown(fd, SHUT_RDWR);
    if (t.joinable()) t.join();
    if (fd >= 0) close(fd);
    fd = -1;
  }
};

// The title tells this page from the remote one, and tests that change the body set it back to
// "index".
const char *kIndex = "<!doctype html><html><head><title>Fixture</title></head><body>index</body></html>";

AppContext fixture_context(std::unique_ptr<AssetTable> assets) {
  AppContext ctx;
  ctx.config.product_name = "Shell Test";
  ctx.config.version = "1.0.0";
  ctx.config.identifier = "vorn-shell-test";
  WindowConfig w;
  w.label = "main";
  w.title = "Shell Test";
  w.width = 640;
  w.height = 480;
  ctx.config.windows.push_back(w);
  ctx.assets = std::move(assets);
  auto main_only = GlobPattern::compile("main");
  // These commands are granted to local content in the window main. "theme" is granted although
  // the shell does not serve it, and set_title is left out, so the two refusals can be told apart.
  for (const char *cmd : {"minimize", "toggle_maximize", "is_maximized", "close", "show", "unminimize", "set_focus",
                          "start_dragging", "theme"})
    ctx.authority.grants[grant_key("window", cmd)] = {{Origin::Local, {*main_only}}};
  return ctx;
}

}  // namespace

// The tests share one app, window and page, as GTK is set up once for the process. A test that
// navigates, hides the window or rewrites the body therefore puts it back for the next one.
class ShellWindow : public ::testing::Test {
 protected:
  // Empty when the session is ready; otherwise the reason why each test is skipped.
  static inline std::string skip_;
  static inline shelltest::PageSession session_;
  static inline std::unique_ptr<App> app_;
  // Borrowed from app_, which owns the window.
  static inline vorn::shell::Window *win_ = nullptr;
  static inline RemoteSite *site_ = nullptr;
  // The channel of the latest "open", used by "burst" and by the reload test.
  static inline std::optional<Channel> stored_;
  // Guards stored_ and workers_.
  static inline std::mutex stored_m_;
  static inline std::vector<std::thread> workers_;

  static void SetUpTestSuite() {
    // Comes first because the network namespace must be entered before any thread exists. The
    // remote site follows, so that its socket belongs to the private namespace.
    skip_ = session_.start(kIndex);
    if (!skip_.empty()) return;
    site_ = new RemoteSite();
    ASSERT_TRUE(site_->start());
    Builder b;
    b.plugin(window_state_plugin()).plugin(std::make_unique<AutostartPlugin>()).invoke_handler(handle);
    auto built = b.build(fixture_context(session_.assets()));
    ASSERT_TRUE(built.ok()) << built.error();
    app_ = std::move(*built);
    win_ = app_->window("main");
    ASSERT_NE(win_, nullptr);
    // The first test may run script at once, so the page has to be loaded here.
    ASSERT_TRUE(wait_loaded("vorn://localhost/index.html"));
  }

  static void TearDownTestSuite() {
    // Workers are joined first, since they hold answers and a channel of the app. The stored
    // channel goes next, then the app, then the site its page may have been talking to. After a
    // skip all of these are empty and nothing happens.
    for (auto &t : workers_) t.join();
    workers_.clear();
    stored_.reset();
    app_.reset();
    if (site_) site_->stop();
    delete site_;
  }

  void SetUp() override {
    // The suite's set-up can only return early, so the skip is repeated here for each test.
    if (!skip_.empty()) GTEST_SKIP() << skip_;
  }

  // The fixture's commands.
  static bool handle(Command &c) {
    if (c.name == "echo") {
      // The reply's key, raw or json, tells the page which form the body had on arrival. Bytes go
      // back as an array of numbers.
      if (auto *raw = std::get_if<Bytes>(&c.body)) {
        c.answer.resolve(Json{{"raw", *raw}});
      } else {
        c.answer.resolve(Json{{"json", std::get<Json>(c.body)}});
      }
    } else if (c.name == "open") {
      auto ch = c.channel_arg("channel");
      if (!ch) {
        // Covers both a missing argument and one that is no channel reference; the error text
        // tells them apart.
        c.answer.reject(ch.error());
      } else {
        std::lock_guard<std::mutex> l(stored_m_);
        stored_ = *ch;
        // The page compares this id with the one its own Channel object holds.
        c.answer.resolve(ch->id());
      }
    } else if (c.name == "burst") {
      // Needs an "open" before it, because the stored channel is dereferenced below. Without an n
      // only the large message is sent.
      int n = std::get<Json>(c.body).value("n", 0);
      std::lock_guard<std::mutex> l(stored_m_);
      // The worker gets its own copies of channel and answer, so it does not touch stored_ and a
      // later "open" cannot redirect it. The handler returns at once, leaving the main loop free
      // to deliver.
      workers_.emplace_back([ch = *stored_, n, answer = c.answer] {
        for (int i = 0; i < n; i++) {
          // The counter goes out with its highest byte first: i = 258 is sent as 0, 0, 1, 2.
          Bytes m = {uint8_t(i >> 24), uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i)};
          if (!ch.send(m)) return answer.reject("send failed");
        }
        // One message of 1 MiB follows the small ones, so a burst of n makes n + 1 messages.
        Bytes big(1 << 20);
        for (size_t i = 0; i < big.size(); i++) big[i] = uint8_t(i * 31);
        if (!ch.send(std::move(big))) return answer.reject("send failed");
        answer.resolve(nullptr);
      });
    } else if (c.name == "later") {
      std::lock_guard<std::mutex> l(stored_m_);
      // Answers from another thread after the handler has returned. The rejection comes second and
      // must change nothing.
      workers_.emplace_back([answer = c.answer] {
        std::this_thread::sleep_for(50ms);
        answer.resolve(42);
        answer.reject("too late");
      });
    } else if (c.name == "refuse") {
      // The reverse of "later": here the rejection comes first and the value must be ignored.
      c.answer.reject("refused on purpose");
      c.answer.resolve(1);
    } else if (c.name == "drop") {
      // taken and never answered
    } else {
      // Not taken, which the page sees as "unknown command".
      return false;
    }
    // Taken, even if unanswered: for "drop" the last copy of the answer goes away unused, and the
    // page is told so.
    return true;
  }

  static Json js(const std::string &body) { return shelltest::js(*win_, body); }
  static std::string uri() { return shelltest::uri(*win_); }
  static bool wait_loaded(const std::string &want) { return shelltest::wait_loaded(*win_, want); }
  static bool pump_until(const std::function<bool()> &done, std::chrono::milliseconds limit) {
    return shelltest::pump_until(done, limit);
  }

  // The folder is the configured identifier under XDG_CONFIG_HOME, which the session points at
  // config in its temporary home.
  static std::string state_file() { return session_.home->file("config") + "/vorn-shell-test/.window-state.json"; }
};

TEST_F(ShellWindow, ThePageComesFromTheSchemeInAWindowOfTheConfiguredSize) {
  EXPECT_EQ(js("return document.title")["ok"], "Fixture");
  EXPECT_EQ(js("return location.origin + ' ' + window.isSecureContext")["ok"], "vorn://localhost true");
  // Any other path is the page's own route: the entry document answers it.
  EXPECT_EQ(js("return (await (await fetch('/people/42')).text()).includes('<title>Fixture')")["ok"], true);
  shelltest::XConn x(session_.display->name);
  ASSERT_NE(x.d, nullptr);
  auto w = x.wait_for("Shell Test", 5s);
  ASSERT_TRUE(w);
  int width = 0, height = 0;
  // The size settles through X events, so the loop is pumped until it fits. The checks after it
  // print the real numbers if it never does.
  pump_until([&] { x.geometry(*w, width, height); return width == 640 && height == 480; }, 5s);
  EXPECT_EQ(width, 640);
  EXPECT_EQ(height, 480);
}

TEST_F(ShellWindow, BodiesReachTheDispatcherAsTheyWereSent) {
  struct Case {
    const char *args;
    Json want;
  };
  // The subarray row has to send 6 and 7 alone, not the whole buffer under the view. An empty
  // array stays raw, and undefined arguments become an empty object.
  const Case cases[] = {
      {"new Uint8Array([0, 255, 1])", {{"raw", {0, 255, 1}}}},
      {"new Uint8Array([5, 6, 7, 8]).subarray(1, 3)", {{"raw", {6, 7}}}},
      {"new Uint8Array([9, 10]).buffer", {{"raw", {9, 10}}}},
      {"new Uint8Array(0)", {{"raw", Json::array()}}},
      {"[1, 2, 256]", {{"json", {1, 2, 256}}}},
      {"[]", {{"json", Json::array()}}},
      {"{a: 1, b: 'x', c: null}", {{"json", {{"a", 1}, {"b", "x"}, {"c", nullptr}}}}},
      {"undefined", {{"json", Json::object()}}},
      {"'text'", {{"json", "text"}}},
  };
  for (const Case &c : cases) {
    Json got = js(std::string("return await __vornShell.invoke('echo', ") + c.args + ")");
    EXPECT_EQ(got["ok"], c.want) << c.args << " -> " << got.dump();
  }
  Json ch = js("const c = new __vornShell.Channel(); return [c.id, JSON.stringify({channel: c}),"
               " (await __vornShell.invoke('echo', {channel: c})).json.channel]");
  ASSERT_TRUE(ch["ok"].is_array()) << ch.dump();
  // The expected reference is built from the page's own id and must match both what JSON.stringify
  // makes of a Channel and what the shell received.
  std::string ref = "__CHANNEL__:" + std::to_string(ch["ok"][0].get<uint64_t>());
  EXPECT_EQ(ch["ok"][1], "{\"channel\":\"" + ref + "\"}");
  EXPECT_EQ(ch["ok"][2], ref);
}

TEST_F(ShellWindow, EachCommandSettlesOnceWithTheFirstAnswer) {
  struct Case {
    const char *call;
    Json want;
  };
  // "later" and "refuse" both answer twice, and the first answer counts. Names match exactly, so a
  // capital or a trailing space makes a command unknown. A raw body has no named arguments, so its
  // channel is missing, not malformed.
  const Case cases[] = {
      {"'later'", {{"ok", 42}}},
      {"'refuse'", {{"err", "refused on purpose"}}},
      {"'drop'", {{"err", "command dropped unanswered"}}},
      {"'nope'", {{"err", "unknown command nope"}}},
      {"'Echo'", {{"err", "unknown command Echo"}}},
      {"'echo '", {{"err", "unknown command echo "}}},
      {"'open', {}", {{"err", "missing argument channel of open"}}},
      {"'open', {channel: 'x'}", {{"err", "argument channel of open is not a channel"}}},
      {"'open', new Uint8Array(1)", {{"err", "missing argument channel of open"}}},
  };
  for (const Case &c : cases) EXPECT_EQ(js(std::string("return await __vornShell.invoke(") + c.call + ")"), c.want) << c.call;
  // A page that posts past the helper still gets the shell's envelope.
  EXPECT_EQ(js("return await window.webkit.messageHandlers.vornShell.postMessage('{')")["ok"],
            R"({"err":"malformed command message: not a JSON object"})");
}

TEST_F(ShellWindow, ChannelMessagesArriveInOrderFromAnyThread) {
  // The handler is set before "open", so no message can come too early. The page waits for 1001
  // messages, the 1000 counters and the large one, and checks position i against the number sent
  // in it.
  Json got = js(R"(
    const ch = new __vornShell.Channel();
    const got = [];
    const all = new Promise(r => { ch.onmessage = m => { got.push(m); if (got.length === 1001) r(); }; });
    const id = await __vornShell.invoke('open', {channel: ch});
    await __vornShell.invoke('burst', {n: 1000});
    await all;
    let inOrder = true;
    for (let i = 0; i < 1000; i++) {
      const m = got[i];
      if (!(m instanceof Uint8Array) || m.length !== 4 || ((m[0] << 24) | (m[1] << 16) | (m[2] << 8) | m[3]) !== i)
        inOrder = false;
    }
    const big = got[1000];
    let bigOk = big.length === 1 << 20;
    for (let i = 0; bigOk && i < big.length; i++) if (big[i] !== ((i * 31) & 255)) bigOk = false;
    return {sameId: id === ch.id, inOrder, bigOk};
  )");
  // The extra parentheses keep the macro from splitting the braces at their commas.
  EXPECT_EQ(got["ok"], (Json{{"sameId", true}, {"inOrder", true}, {"bigOk", true}})) << got.dump();
}

TEST_F(ShellWindow, WindowCommandsNeedAGrantAndOnlyServedOnesRun) {
  struct Case {
    const char *cmd;
    Json want;
  };
  // The grant is looked up before the command: theme passes it and is then unknown, while
  // set_title and the capitalised Show stop at the grant.
  const Case cases[] = {
      {"plugin:window|is_maximized", {{"ok", false}}},
      {"plugin:window|show", {{"ok", nullptr}}},
      {"plugin:window|set_focus", {{"ok", nullptr}}},
      {"plugin:window|unminimize", {{"ok", nullptr}}},
      {"plugin:window|start_dragging", {{"ok", nullptr}}},
      {"plugin:window|theme", {{"err", "unknown command plugin:window|theme"}}},
      {"plugin:window|set_title", {{"err", "command plugin:window|set_title not allowed on window main"}}},
      {"plugin:window|Show", {{"err", "command plugin:window|Show not allowed on window main"}}},
  };
  for (const Case &c : cases)
    EXPECT_EQ(js(std::string("return await __vornShell.invoke('") + c.cmd + "')"), c.want) << c.cmd;
  EXPECT_TRUE(win_->is_visible());
}

TEST_F(ShellWindow, ThePageCannotLeaveAndOtherContentCannotCommand) {
  const std::string home = "vorn://localhost/index.html";
  const std::string remote = "http://127.0.0.1:" + std::to_string(site_->port) + "/";
  // Several ways to leave: a script's navigation, a posted form, a clicked link, a new window and
  // a local file.
  const std::string leaves[] = {
      "location.href = '" + remote + "'",
      "const f = document.createElement('form'); f.method = 'post'; f.action = '" + remote +
          "x'; document.body.appendChild(f); f.submit()",
      "const a = document.createElement('a'); a.href = '" + remote + "'; document.body.appendChild(a); a.click()",
      "window.open('" + remote + "')",
      "location.href = 'file:///etc/hostname'",
  };
  for (const std::string &leave : leaves) {
    js(leave + "; return 0");
    // The condition never holds, so this pumps the loop for the full 300 ms and gives a navigation
    // the time to happen.
    pump_until([] { return false; }, 300ms);
    EXPECT_EQ(uri(), home) << leave;
    EXPECT_EQ(js("return document.title")["ok"], "Fixture") << leave;
  }
  // Read before the shell itself loads the remote page, so a single count here would mean that one
  // of the attempts reached the network.
  EXPECT_EQ(site_->requests.load(), 0);

  // Content the shell itself was sent to shows, but may call nothing.
  win_->load_url(remote);
  ASSERT_TRUE(wait_loaded(remote));
  EXPECT_EQ(js("return document.title")["ok"], "Remote");
  // The origin is judged before the name: a served command, a granted one and an unknown one get
  // the same refusal, which does not tell the page which commands exist.
  for (const char *cmd : {"echo", "plugin:window|is_maximized", "nope"}) {
    EXPECT_EQ(js(std::string("return await __vornShell.invoke('") + cmd + "', {})"),
              (Json{{"err", std::string("command ") + cmd + " refused: the page is not the app's own content"}}))
        << cmd;
  }
  win_->load_url(home);
  ASSERT_TRUE(wait_loaded(home));
}

TEST_F(ShellWindow, AReloadEndsTheOldPagesChannelsAndNeverReusesTheirIds) {
  const std::string home = "vorn://localhost/index.html";
  Json first = js("return await __vornShell.invoke('open', {channel: new __vornShell.Channel()})");
  ASSERT_TRUE(first["ok"].is_number()) << first.dump();
  std::optional<Channel> old;
  {
    std::lock_guard<std::mutex> l(stored_m_);
    // A copy that outlives the page, as a background task in the app would hold.
    old = stored_;
  }
  ASSERT_TRUE(old->send(Bytes{1}).ok());
  win_->load_url(home);
  ASSERT_TRUE(wait_loaded(home));
  // Sending to a page that has gone must return an error, so that a worker can stop.
  auto sent = old->send(Bytes{1});
  ASSERT_FALSE(sent.ok());
  EXPECT_NE(sent.error().find("is gone"), std::string::npos) << sent.error();
  Json second = js("return new __vornShell.Channel().id");
  ASSERT_TRUE(second["ok"].is_number());
  // Numbering goes on across the reload. If it began again, a message for an old channel could
  // land in a new one with the same id.
  EXPECT_GT(second["ok"].get<uint64_t>(), first["ok"].get<uint64_t>());
}

TEST_F(ShellWindow, SizeChangesReachTheStateFileWithinASecond) {
  GtkWindow *gw = GTK_WINDOW(win_->native_window());
  gtk_window_resize(gw, 700, 500);
  auto start = std::chrono::steady_clock::now();
  WindowStates states;
  // The file is read again on each turn. Waiting up to 3 s with a limit of 2 s below lets a late
  // save be reported as late, not as missing.
  bool seen = pump_until(
      [&] {
        states = load_window_states(state_file());
        return states.count("main") && states["main"].width == 700 && states["main"].height == 500;
      },
      3s);
  ASSERT_TRUE(seen) << coretest::read_file(state_file());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(states["main"].visible);
  EXPECT_TRUE(states["main"].decorated);
  EXPECT_FALSE(states["main"].maximized);
}

TEST_F(ShellWindow, AutostartEntryNamesTheProductAndLaunchesThisProgram) {
  auto *autostart = dynamic_cast<AutostartPlugin *>(app_->plugin("autostart"));
  ASSERT_NE(autostart, nullptr);
  // The entry goes under .config in HOME, although XDG_CONFIG_HOME points at another folder in
  // this session.
  EXPECT_EQ(autostart->entry_path(), session_.home->path + "/.config/autostart/Shell Test.desktop");
  // The file is compared byte for byte, including the space after the program and the missing
  // final line break.
  auto entry_for = [](const std::string &program) {
    return "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Shell Test\nComment=Shell Teststartup script\nExec=" +
           program + " \nStartupNotify=false\nTerminal=false";
  };
  // APPIMAGE takes precedence over the running binary's path, so one inherited from outside must
  // not decide the first check.
  unsetenv("APPIMAGE");
  std::string config = session_.home->path + "/.config";
  std::filesystem::remove_all(config);
  // A first start on a fresh HOME finds no .config yet: the whole path is made.
  ASSERT_TRUE(autostart->enable().ok());
  EXPECT_TRUE(autostart->is_enabled());
  EXPECT_EQ(coretest::read_file(autostart->entry_path()),
            entry_for(std::filesystem::read_symlink("/proc/self/exe").string()));
  setenv("APPIMAGE", "/opt/Vorn.AppImage", 1);
  // Enabling over an existing entry rewrites it with the new program.
  ASSERT_TRUE(autostart->enable().ok());
  EXPECT_EQ(coretest::read_file(autostart->entry_path()), entry_for("/opt/Vorn.AppImage"));
  unsetenv("APPIMAGE");
  ASSERT_TRUE(autostart->disable().ok());
  EXPECT_FALSE(autostart->is_enabled());
  // Disabling with no entry left is a success too.
  EXPECT_TRUE(autostart->disable().ok());
}

// Tab and Shift+Tab from the keyboard, as X delivers them, past a page's last control and before
// its first: the focus comes round inside the page, which has it all along; a page with nothing to
// focus takes one more key and no more.
TEST_F(ShellWindow, TabPastTheEndsOfThePageComesRoundInsideIt) {
  shelltest::XConn x(session_.display->name);
  auto w = x.wait_for("Shell Test", 5s);
  ASSERT_TRUE(w);
  // Nothing else on this display hands out the focus, so the test does; without it the keys would
  // not reach the window.
  XSetInputFocus(x.d, *w, RevertToParent, CurrentTime);
  XSync(x.d, False);
  ASSERT_TRUE(pump_until([] { return gtk_window_is_active(GTK_WINDOW(win_->native_window())); }, 5s));
  auto press = [&](const char *key) {
    std::atomic<bool> done{false};
    // xdotool runs on a thread of its own because system() blocks, and the main loop has to keep
    // taking the keys meanwhile. The thread refers to local variables, so it is joined before they
    // go.
    std::thread t([&] {
      int rc = system((std::string("xdotool key --clearmodifiers ") + key).c_str());
      (void)rc;
      done = true;
    });
    pump_until([&] { return done.load(); }, 10s);
    t.join();
  };
  // Returns what was last seen, so a failed comparison shows where the focus really was: an id, a
  // tag name such as BODY, or "nothing" when the document lacks the focus.
  auto focused = [&](const std::string &want) {
    std::string seen;
    pump_until(
        [&] {
          seen = js("return document.hasFocus() ? document.activeElement.id || document.activeElement.tagName : 'nothing'")["ok"]
                     .get<std::string>();
          return seen == want;
        },
        3s);
    return seen;
  };
  // tabs counts the Tab presses the page sees and last holds the latest other key. The focus
  // starts on c, so the very first Tab goes past the end.
  js("window.tabs = 0; addEventListener('keydown', (e) => { if (e.key === 'Tab') tabs++; else window.last = e.key; });"
     "document.body.innerHTML = '<button id=a>a</button><input id=b><button id=c>c</button>';"
     "document.getElementById('c').focus(); return 1");
  press("Tab");
  EXPECT_EQ(focused("a"), "a") << "Tab past the last control";
  press("shift+Tab");
  EXPECT_EQ(focused("c"), "c") << "Shift+Tab before the first";
  // From c back to b is an ordinary step inside the page, which shows that coming round leaves
  // normal movement alone.
  press("shift+Tab");
  EXPECT_EQ(focused("b"), "b");
  EXPECT_EQ(gtk_window_get_focus(GTK_WINDOW(win_->native_window())), win_->native_view());

  // The key typed right behind it arrives behind everything the Tab set going, and sets no more
  // going itself.
  js("tabs = 0; document.body.innerHTML = 'no controls'; return 1");
  // One xdotool call sends both keys, so x follows the Tab closely.
  press("Tab x");
  EXPECT_TRUE(pump_until([&] { return js("return window.last === 'x' && tabs >= 2")["ok"] == true; }, 3s));
  // y comes behind whatever the Tab set going. Once the page has seen it, a third Tab would
  // already be counted, which is why the exact count is checked only afterwards.
  press("y");
  EXPECT_TRUE(pump_until([&] { return js("return window.last === 'y'")["ok"] == true; }, 3s));
  EXPECT_EQ(js("return tabs")["ok"], 2) << "the user's Tab and the one sent round, no more";
  EXPECT_EQ(gtk_window_get_focus(GTK_WINDOW(win_->native_window())), win_->native_view());

  // The same while the page is busy with the Tab, so that the key behind it reaches the window
  // before WebKit hands the unused Tab back.
  js("tabs = 0; window.last = ''; onkeydown = (e) => { if (e.key === 'Tab' && tabs === 1) { const t = Date.now(); "
     "while (Date.now() - t < 300) {} } }; return 1");
  // The counting listener was added first, so tabs is already 1 when the handler sees the user's
  // Tab. It then blocks for 300 ms; the Tab sent round finds 2 and passes at once.
  press("Tab z");
  EXPECT_TRUE(pump_until([&] { return js("return window.last === 'z' && tabs >= 2")["ok"] == true; }, 3s));
  press("y");
  EXPECT_TRUE(pump_until([&] { return js("return window.last === 'y'")["ok"] == true; }, 3s));
  EXPECT_EQ(js("return tabs")["ok"], 2) << "a busy page: the user's Tab and the one sent round, no more";
  // The busy handler sits on the window and would stay active in the next test if it were not
  // removed.
  js("onkeydown = null; document.body.innerHTML = 'index'; return 1");
}

// Whether X shows a tooltip window (one GTK mapped for the page's title text) anywhere on screen.
bool tooltip_on_screen(shelltest::XConn &x) {
  Atom type = XInternAtom(x.d, "_NET_WM_WINDOW_TYPE", False), tip = XInternAtom(x.d, "_NET_WM_WINDOW_TYPE_TOOLTIP", False);
  ::Window root = DefaultRootWindow(x.d), parent, *kids = nullptr;
  unsigned n = 0;
  bool shown = false;
  XSync(x.d, False);
  // Only the root's direct children are searched, which is where GTK's tooltip windows are when no
  // window manager reparents them.
  if (!XQueryTree(x.d, root, &root, &parent, &kids, &n)) return false;
  for (unsigned i = 0; i < n && !shown; i++) {
    XWindowAttributes a;
    // A window may vanish after the listing. XConn's error handler ignores that, the call returns
    // 0 and the window is passed over.
    if (!XGetWindowAttributes(x.d, kids[i], &a) || a.map_state != IsViewable) continue;
    Atom got;
    int format;
    unsigned long count, after;
    unsigned char *data = nullptr;
    // The property is a list of types, so any entry may match. Xlib hands 32-bit items back as
    // longs, the size of Atom, which is why the data is indexed as Atoms. The 8 allows up to eight
    // of them.
    if (XGetWindowProperty(x.d, kids[i], type, 0, 8, False, XA_ATOM, &got, &format, &count, &after, &data) == Success && data) {
      for (unsigned long k = 0; k < count; k++)
        if (reinterpret_cast<Atom *>(data)[k] == tip) shown = true;
      XFree(data);
    }
  }
  if (kids) XFree(kids);
  return shown;
}

// A tooltip the page's title text brought up leaves the screen with its control: when the page
// removes or hides the control under a pointer that stays put, when the page goes, and when the
// window hides.
TEST_F(ShellWindow, ATooltipGoesWithItsControl) {
  shelltest::XConn x(session_.display->name);
  ASSERT_NE(x.d, nullptr);
  const std::string home = "vorn://localhost/index.html";
  struct Case {
    const char *what;
    std::function<void()> take_away;
  };
  const Case cases[] = {
      {"the control removed", [] { js("document.getElementById('tip').remove(); return 1"); }},
      {"the control hidden", [] { js("document.getElementById('tip').style.visibility = 'hidden'; return 1"); }},
      {"the page reloaded", [&] { win_->load_url(home); }},
      {"the window hidden", [] { win_->hide(); }},
  };
  for (const Case &c : cases) {
    // A case may have left the window hidden, and it has to be mapped before X can find it.
    if (!win_->is_visible()) win_->show();
    auto w = x.wait_for("Shell Test", 5s);
    ASSERT_TRUE(w) << c.what;
    js("document.body.innerHTML = '<button id=tip title=\"Tip of the control\" style=\"position: fixed; left: 100px; "
       "top: 100px; width: 160px; height: 80px\">control</button>';"
       "window.under = ''; onmousemove = (e) => { under = e.target.id || e.target.tagName; }; return 1");
    // Read again for each case, as a window shown anew may stand elsewhere.
    const std::pair<int, int> origin = x.position(*w);
    // In from outside the control, as a hand brings the pointer.
    auto point_at = [&](int px, int py, bool on_control) {
      XWarpPointer(x.d, None, DefaultRootWindow(x.d), 0, 0, 0, 0, origin.first + px, origin.second + py);
      XSync(x.d, False);
      // Until the page has seen a move, under is empty and the script gives null, which equals
      // neither true nor false, so the wait goes on.
      return pump_until([&] { return js("return under === '' ? null : under === 'tip'")["ok"] == on_control; }, 5s);
    };
    // The control covers 100 to 260 across and 100 to 180 down, so (20, 20) lies outside it and
    // (170, 130) inside.
    ASSERT_TRUE(point_at(20, 20, false)) << c.what;
    // A tooltip left from the case before would otherwise pass for the new one.
    ASSERT_TRUE(pump_until([&] { return !tooltip_on_screen(x); }, 5s)) << c.what << ": a tooltip from before";
    ASSERT_TRUE(point_at(170, 130, true)) << c.what;
    ASSERT_TRUE(pump_until([&] { return tooltip_on_screen(x); }, 10s)) << c.what << ": no tooltip came";
    c.take_away();
    EXPECT_TRUE(pump_until([&] { return !tooltip_on_screen(x); }, 5s)) << c.what << ": the tooltip stayed";
    if (std::string(c.what) == "the page reloaded") {
      // Without this wait the page still loading would wipe out the next case's control.
      ASSERT_TRUE(wait_loaded(home));
    }
  }
  if (!win_->is_visible()) win_->show();
  js("document.body.innerHTML = 'index'; return 1");
}

// For half a second after a tooltip goes GTK shows the next one quickly, and when that half second
// ran out while the next one waited to come up it dropped it until the pointer moved again. The
// pointer comes to rest on a second control at moments across the end of that half second (the
// time it reaches the control is the fault's, not a wait): its tooltip comes every time.
TEST_F(ShellWindow, ATooltipComesHoweverSoonAfterTheLastOneWent) {
  shelltest::XConn x(session_.display->name);
  ASSERT_NE(x.d, nullptr);
  if (!win_->is_visible()) win_->show();
  auto w = x.wait_for("Shell Test", 5s);
  ASSERT_TRUE(w);
  // The buttons begin at 100 and 300 and are 160 wide, so x = 170 lies on a and x = 370 on b, with
  // (20, 20) off both.
  js("document.body.innerHTML = ['a', 'b'].map((id, i) => `<button id=${id} title=\"Tip ${id}\" style=\"position: fixed; "
     "left: ${100 + 200 * i}px; top: 100px; width: 160px; height: 80px\">${id}</button>`).join('');"
     "window.under = ''; onmousemove = (e) => { under = e.target.id || e.target.tagName; }; return 1");
  const std::pair<int, int> origin = x.position(*w);
  auto point_at = [&](int px, int py, const char *id) {
    XWarpPointer(x.d, None, DefaultRootWindow(x.d), 0, 0, 0, 0, origin.first + px, origin.second + py);
    XSync(x.d, False);
    // Off the controls the page's move lands on the document itself.
    return pump_until([&] { return js("return under")["ok"] == id; }, 5s);
  };
  // The waits stop short of 500 ms because moving the pointer and asking the page take time as
  // well. Several values spread the arrival across the end of the half second.
  for (int after_ms : {380, 410, 440, 470}) {
    ASSERT_TRUE(point_at(20, 20, "HTML")) << after_ms;
    ASSERT_TRUE(pump_until([&] { return !tooltip_on_screen(x); }, 5s)) << after_ms << ": a tooltip from before";
    ASSERT_TRUE(point_at(170, 130, "a")) << after_ms;
    ASSERT_TRUE(pump_until([&] { return tooltip_on_screen(x); }, 10s)) << after_ms << ": no first tooltip";
    // The pointer leaves a without touching b, so the first tooltip goes before the second control
    // is reached.
    ASSERT_TRUE(point_at(20, 20, "HTML")) << after_ms;
    ASSERT_TRUE(pump_until([&] { return !tooltip_on_screen(x); }, 5s)) << after_ms << ": the first tooltip stayed";
    const auto went = std::chrono::steady_clock::now();
    // Pumped and not slept through, so that GTK's own timers run during the wait as they would in
    // use.
    pump_until([&] { return std::chrono::steady_clock::now() - went >= std::chrono::milliseconds(after_ms); }, 1s);
    ASSERT_TRUE(point_at(370, 130, "b")) << after_ms;
    EXPECT_TRUE(pump_until([&] { return tooltip_on_screen(x); }, 5s)) << after_ms << " ms after the last went: no tooltip came";
  }
  js("document.body.innerHTML = 'index'; return 1");
}

}  // namespace window_test
