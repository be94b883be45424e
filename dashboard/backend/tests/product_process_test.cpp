// The whole product in one process: vorn-dashboard under a private Xvfb in a private network
// namespace, with a private session bus and a tray watcher double, its own HOME and XDG folders;
// an independent app on its core's socket, the files it keeps, the tray and the window, and its
// refusals beside a running one.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "core/tests/support/temp_files.h"
#include "dashboard/backend/tests/support/dashboard_process.hpp"
#include "dashboard/backend/tests/support/windowed_test.hpp"
#include "dashboard/shell/gtk/tests/support/display.hpp"
#include "dashboard/shell/gtk/window_state.hpp"

namespace product_process_test {

namespace {

using namespace std::chrono_literals;
using dashtest::app_calls;
using dashtest::Child;
using dashtest::Dashboard;
namespace fs = std::filesystem;
using dashtest::Env;

std::string core_version(const std::string &socket) {
  auto answers = app_calls(socket, nlohmann::json::array({nlohmann::json::array({"version", nlohmann::json::array()})}));
  if (!answers.is_array() || answers.empty() || !answers[0].contains("ack")) return "";
  return answers[0]["ack"].is_string() ? answers[0]["ack"].get<std::string>() : answers[0]["ack"].dump();
}

// Listening TCP sockets of /proc/net/tcp as "a.b.c.d:port".
std::vector<std::string> tcp_listeners() {
  std::vector<std::string> out;
  std::ifstream f("/proc/net/tcp");
  std::string line;
  std::getline(f, line);
  while (std::getline(f, line)) {
    char local[64] = {}, remote[64] = {};
    unsigned state = 0;
    if (sscanf(line.c_str(), " %*d: %63s %63s %x", local, remote, &state) != 3 || state != 0x0A) continue;
    unsigned addr = 0, port = 0;
    sscanf(local, "%8X:%X", &addr, &port);
    out.push_back(std::to_string(addr & 0xff) + "." + std::to_string((addr >> 8) & 0xff) + "." +
                  std::to_string((addr >> 16) & 0xff) + "." + std::to_string(addr >> 24) + ":" + std::to_string(port));
  }
  return out;
}

bool has(const std::vector<std::string> &v, const std::string &x) { return std::find(v.begin(), v.end(), x) != v.end(); }

// n bytes counting up from first, as the app takes bytes.
nlohmann::json hex_bytes(size_t n, unsigned first) {
  std::string h;
  char pair[3];
  for (size_t i = 0; i < n; i++) {
    snprintf(pair, sizeof pair, "%02x", static_cast<unsigned>((first + i) & 0xff));
    h += pair;
  }
  return {{"hex", h}};
}

// One call of the independent app and how long it took, its start-up included.
std::pair<nlohmann::json, std::chrono::milliseconds> timed_call(const std::string &socket, const std::string &op,
                                                                const nlohmann::json &args) {
  auto start = std::chrono::steady_clock::now();
  auto answers = app_calls(socket, nlohmann::json::array({nlohmann::json::array({op, args})}));
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return {answers.is_array() && !answers.empty() ? answers[0] : nlohmann::json(), took};
}

// The rendered "pullRoots" rows whose uid is uid and that ask for uid itself; -1 while the
// table cannot be read.
// The rendered "identity" rows of uid that list host hid (hex both).
int hosted_identity_rows(const std::string &rendered, const std::string &uid_hex, const std::string &hid_hex) {
  Child q({"sqlite3", rendered,
           "SELECT count(*) FROM identity i WHERE lower(hex(i.hash)) = '" + uid_hex +
               "' AND EXISTS (SELECT 1 FROM json_each(i.content, '$.hosts') h WHERE json_extract(h.value, "
               "'$.hostId.__buf') = '" + hid_hex + "')"},
          {}, true);
  q.wait_exit(20s);
  return q.text.empty() || !std::isdigit(static_cast<unsigned char>(q.text[0])) ? -1 : std::stoi(q.text);
}

class Product : public dashtest::WindowedTest {
 protected:
  // No ~/.config: a first start on a fresh HOME makes it.
  void SetUp() override {
    WindowedTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    chmod(home_->file("tmp").c_str(), 01777);  // a temporary folder as others share it
    start_bus();
  }

  Env env(std::optional<std::string> socket) {
    Env e = home_env(std::move(socket));
    e["APPIMAGE"] = std::nullopt;
    return e;
  }

  // The watcher double on the test's bus, once it owns the watcher's name.
  std::unique_ptr<Child> start_watcher() {
    auto w = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/python3", VORN_SOURCE_DIR "/dashboard/backend/tests/support/tray_watcher.py"},
        Env{{"DBUS_SESSION_BUS_ADDRESS", bus_address_}}, true, "", true);
    EXPECT_TRUE(w->wait_text("{\"ready\"", 20s)) << w->text;
    return w;
  }

  // One command to the watcher and its one-line answer.
  nlohmann::json ask(Child &watcher, const std::string &command) {
    size_t from = watcher.text.size();
    watcher.write_line(command);
    // A registration notice may come in at any time: the answer is the first other line.
    for (;;) {
      if (!watcher.wait_text("\n", 20s, from)) return nullptr;
      size_t end = watcher.text.find('\n', from);
      auto line = nlohmann::json::parse(watcher.text.substr(from, end - from), nullptr, false);
      if (!line.is_object() || !line.contains("registered")) return line;
      from = end + 1;
    }
  }

  bool window_gone(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!x_->find("Vorn").empty()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

};

TEST_F(Product, RunsCoreBackendTrayAndHideOnCloseInOneProcess) {
  auto watcher = start_watcher();
  const std::string socket = home_->file("run/core.sock");
  Dashboard d(env(socket));
  ASSERT_TRUE(watcher->wait_text("{\"registered\"", 90s)) << d.stderr_text << watcher->text;
  auto w = x_->wait_for("Vorn", 60s);
  ASSERT_TRUE(w) << d.stderr_text;

  // The core in the process, seen by an independent app on the socket.
  EXPECT_EQ(core_version(socket), "332c") << d.stderr_text;
  auto apps = app_calls(socket, nlohmann::json::array({nlohmann::json::array({"app.list", nlohmann::json::array()})}));
  bool dashboard_online = false;
  for (auto &a : apps[0]["ack"])
    if (a["name"] == "Dashboard" && a["online"] == true) dashboard_online = true;
  EXPECT_TRUE(dashboard_online) << apps.dump();
  auto listening = tcp_listeners();
  EXPECT_TRUE(has(listening, "127.0.0.1:9094"));
  EXPECT_FALSE(has(listening, "0.0.0.0:9094"));
  EXPECT_TRUE(has(listening, "0.0.0.0:38001"));

  // Its files: rendered.db in the data folder, the core's and ds.db in the state folder, which is
  // the working directory, and the autostart entry.
  std::string rendered = home_->file("data") + "/vorn-dashboard/rendered.db";
  Child mode({"sqlite3", rendered, "PRAGMA journal_mode"}, {}, true);
  mode.wait_exit(20s);
  EXPECT_EQ(mode.text, "wal\n");
  std::string state = home_->file("run/core");
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(d.pid) + "/cwd").string(), state);
  EXPECT_TRUE(fs::exists(state + "/vorn.conf"));
  EXPECT_TRUE(fs::exists(state + "/ds.db"));
  std::string entry_path = home_->file(".config/autostart/Vorn.desktop");
  EXPECT_EQ(coretest::read_file(entry_path),
            "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Vorn\nComment=Vornstartup script\nExec=" +
                fs::canonical(dashtest::kProgram).string() + " --autostart\nStartupNotify=false\nTerminal=false");

  // The tray as a host sees it.
  auto item = ask(*watcher, "describe");
  EXPECT_EQ(item["id"], "vorn-dashboard-tray") << item.dump();
  EXPECT_EQ(item["title"], "Vorn");
  EXPECT_EQ(item["menu"], nlohmann::json::array({"Show Vorn", "Quit Vorn"}));
  EXPECT_TRUE(fs::exists(item["iconThemePath"].get<std::string>() + "/" + item["iconName"].get<std::string>() + ".png"));

  // Closing hides the window and leaves the core answering; "Show Vorn" brings it back.
  x_->send_delete(*w);
  EXPECT_TRUE(window_gone(10s));
  EXPECT_FALSE(d.wait_exit(200ms));
  EXPECT_EQ(core_version(socket), "332c");
  EXPECT_EQ(ask(*watcher, "click Show Vorn")["clicked"], "Show Vorn");
  EXPECT_TRUE(x_->wait_for("Vorn", 10s));
  // The icon's secondary activation toggles the window.
  EXPECT_EQ(ask(*watcher, "secondary")["secondary"], true);
  EXPECT_TRUE(window_gone(10s));
  EXPECT_EQ(ask(*watcher, "secondary")["secondary"], true);
  EXPECT_TRUE(x_->wait_for("Vorn", 10s));

  // A second start on the same socket, with the window closed into the tray, shows the running
  // one's window and ends; on another socket the taken port is named.
  x_->send_delete(*x_->wait_for("Vorn", 10s));
  EXPECT_TRUE(window_gone(10s));
  Env headless = env(socket);
  headless["DISPLAY"] = std::nullopt;
  Dashboard same(headless);
  EXPECT_EQ(same.wait_exit(30s), 0) << same.stderr_text;
  EXPECT_NE(same.stderr_text.find("Vorn is already running (process " + std::to_string(d.pid) + "): its window is shown"),
            std::string::npos)
      << same.stderr_text;
  EXPECT_TRUE(x_->wait_for("Vorn", 10s));
  // (Its dialog is the window test's; here it is seen without a display.)
  Env other_socket = env(home_->file("run/other.sock"));
  other_socket["DISPLAY"] = std::nullopt;
  Dashboard other(other_socket);
  EXPECT_EQ(other.wait_exit(60s), 101) << other.stderr_text;
  EXPECT_NE(other.stderr_text.find("port 9094 in use"), std::string::npos) << other.stderr_text;
  EXPECT_EQ(core_version(socket), "332c") << "the first is unharmed";

  // Closed into the tray, then quit from it: the next start shows its window all the same.
  x_->send_delete(*x_->wait_for("Vorn", 10s));
  EXPECT_TRUE(window_gone(10s));
  EXPECT_EQ(ask(*watcher, "click Quit Vorn")["clicked"], "Quit Vorn");
  EXPECT_EQ(d.wait_exit(20s), 0) << d.stderr_text;

  // The start the entry makes stays in the tray and writes the entry again; a start the user makes
  // then shows the window.
  fs::remove(entry_path);
  size_t heard = watcher->text.size();
  Dashboard login(env(socket), "", {"--autostart"});
  ASSERT_TRUE(watcher->wait_text("{\"registered\"", 90s, heard)) << login.stderr_text << watcher->text;
  EXPECT_TRUE(x_->find("Vorn").empty()) << "the login's start showed its window";
  EXPECT_TRUE(fs::exists(entry_path));
  // Another login start beside it ends and leaves the window where it was.
  Dashboard login_again(headless, "", {"--autostart"});
  EXPECT_EQ(login_again.wait_exit(30s), 0) << login_again.stderr_text;
  EXPECT_NE(login_again.stderr_text.find("[vorn] Vorn is already running\n"), std::string::npos) << login_again.stderr_text;
  EXPECT_TRUE(x_->find("Vorn").empty()) << "a second login start showed the window";
  Dashboard user(headless);
  EXPECT_EQ(user.wait_exit(30s), 0) << user.stderr_text;
  EXPECT_TRUE(x_->wait_for("Vorn", 10s)) << login.stderr_text;
  login.terminate();
}

// Closed into the tray and quit from there, the window comes back where the user left it (a
// hidden window reads its place as 0,0); the folders and databases an earlier version left open
// to others are its user's alone after a start.
TEST_F(Product, ComesBackWhereItWasAfterTheTrayAndKeepsItsFilesToItsUser) {
  const std::string own = home_->file(".vorn"), state = own + "/core";
  const std::string data = home_->file("data") + "/vorn-dashboard", config = home_->file("config") + "/vorn-dashboard";
  for (const std::string &dir : {state, data, config}) fs::create_directories(dir);
  for (const std::string &dir : {own, state, data, config}) ASSERT_EQ(chmod(dir.c_str(), 0755), 0) << dir;
  const std::vector<std::string> databases = {state + "/ds.db", data + "/rendered.db"};
  for (const std::string &db : databases) {
    std::ofstream{db};
    ASSERT_EQ(chmod(db.c_str(), 0644), 0) << db;
  }

  auto watcher = start_watcher();
  Dashboard d(env(std::nullopt));
  ASSERT_TRUE(watcher->wait_text("{\"registered\"", 90s)) << d.stderr_text << watcher->text;
  auto w = x_->wait_for("Vorn", 60s);
  ASSERT_TRUE(w) << d.stderr_text;
  ASSERT_TRUE(d.wait_stderr("services initialised", 60s)) << d.stderr_text;
  const std::pair<int, int> place{150, 60};
  ASSERT_EQ(dashtest::run_tool({"xdotool", "windowmove", std::to_string(*w), "150", "60"}), 0);
  const std::string file = config + "/.window-state.json";
  auto recorded = [&](bool visible) {
    auto end = std::chrono::steady_clock::now() + 10s;
    for (;; std::this_thread::sleep_for(50ms)) {
      auto states = vorn::shell::load_window_states(file);
      if (states.count("main") && states["main"].visible == visible) return states["main"];
      if (std::chrono::steady_clock::now() > end) return vorn::shell::WindowState{};
    }
  };
  for (int i = 0; i < 200 && x_->position(*w) != place; i++) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(x_->position(*w), place);
  x_->send_delete(*w);
  EXPECT_TRUE(window_gone(10s));
  auto hidden = recorded(false);
  EXPECT_EQ(std::make_pair(hidden.x, hidden.y), place) << coretest::read_file(file);
  const nlohmann::json quit = ask(*watcher, "click Quit Vorn");
  EXPECT_EQ(quit.value("clicked", ""), "Quit Vorn") << quit.dump();
  EXPECT_EQ(d.wait_exit(20s), 0) << d.stderr_text;

  auto mode = [](const std::string &p) {
    struct stat st {};
    return stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 01000u;
  };
  for (const std::string &dir : {own, state, data, config}) EXPECT_EQ(mode(dir), 0700u) << dir;
  for (const std::string &db : databases)
    for (const char *suffix : {"", "-wal", "-shm"})
      if (fs::exists(db + suffix)) {
        EXPECT_EQ(mode(db + suffix), 0600u) << db << suffix;
      }

  Dashboard again(env(std::nullopt));
  auto back = x_->wait_for("Vorn", 60s);
  ASSERT_TRUE(back) << again.stderr_text;
  for (int i = 0; i < 100 && x_->position(*back) != place; i++) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(x_->position(*back), place);
  again.terminate();
}

// The workers as an app on the core's socket meets them: an identity made there gets its
// document, listing this host, from the mirror, and a check by a signer the core does not hold is
// answered at once.
TEST_F(Product, MirrorsNewIdentitiesAndAnswersVerifications) {
  const std::string socket = home_->file("run/core.sock");
  const std::string rendered = home_->file("data") + "/vorn-dashboard/rendered.db";
  Dashboard d(env(socket));
  ASSERT_EQ(core_version(socket), "332c") << d.stderr_text;

  auto [host, host_took] = timed_call(socket, "host.get", nlohmann::json::array());
  const std::string hid = host["ack"]["hid"].value("hex", "");
  ASSERT_EQ(hid.size(), 64u) << host.dump();
  auto mirrored = [&](const std::string &name) {
    auto [made, took] = timed_call(socket, "identity.create", nlohmann::json::array({name}));
    const std::string uid = made["ack"]["uid"].value("hex", "");
    EXPECT_EQ(uid.size(), 64u) << made.dump();
    auto end = std::chrono::steady_clock::now() + 10s;
    while (hosted_identity_rows(rendered, uid, hid) != 1 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(100ms);
    return hosted_identity_rows(rendered, uid, hid) == 1;
  };
  EXPECT_TRUE(mirrored("bar")) << d.stderr_text;

  // An unknown identity's signer: false from the dashboard, where null would mean no admin app
  // listened, and also without a claim.
  auto [baseline, base_took] = timed_call(socket, "version", nlohmann::json::array());
  const nlohmann::json check = {hex_bytes(32, 1), hex_bytes(32, 2), hex_bytes(64, 3), hex_bytes(32, 4)};
  nlohmann::json with_claim = check;
  with_claim.push_back(hex_bytes(16, 5));
  for (const nlohmann::json &args : {with_claim, check}) {
    auto [answer, took] = timed_call(socket, "identity.verify", args);
    EXPECT_EQ(answer, nlohmann::json({{"ack", false}})) << args.size() << " arguments: " << answer.dump();
    EXPECT_LT(took, base_took + 2s) << args.size() << " arguments";
  }

  EXPECT_TRUE(mirrored("baz")) << d.stderr_text;
  Child rows({"sqlite3", rendered, "SELECT count(*) FROM identity"}, {}, true);
  rows.wait_exit(20s);
  EXPECT_EQ(rows.text, "2\n");
  d.terminate();
}

TEST_F(Product, WithoutAWatcherTheWindowShowsAndClosingItQuits) {
  // Saved hidden, as a window closed into the tray is.
  vorn::shell::WindowStates states;
  states["main"].width = 1000;
  states["main"].height = 700;
  states["main"].visible = false;
  states["main"].decorated = false;
  ASSERT_TRUE(vorn::shell::save_window_states(home_->file("config") + "/vorn-dashboard/.window-state.json", states).ok());
  // A ~/.config that is no folder: the autostart entry cannot be written, which is said and
  // stops nothing.
  std::ofstream(home_->file(".config")) << "not a folder";
  // The login's start too: with no tray to bring a hidden window back, it shows.
  Dashboard d(env(home_->file("run/core.sock")), "", {"--autostart"});
  auto w = x_->wait_for("Vorn", 90s);
  ASSERT_TRUE(w) << d.stderr_text;
  EXPECT_TRUE(d.wait_stderr("no tray: nobody owns org.kde.StatusNotifierWatcher", 5s)) << d.stderr_text;
  EXPECT_TRUE(d.wait_stderr("autostart enable failed: autostart: create ", 5s)) << d.stderr_text;
  x_->send_delete(*w);
  EXPECT_EQ(d.wait_exit(20s), 0) << d.stderr_text;
}

// A second start on the same path shows the first one's window and ends: a relative path in the
// same folder, or the empty path, whose core is the same wherever it starts.
TEST_F(Product, EmptyAndRelativeSocketPathsStartAndASecondStartOnTheSamePathShowsTheFirst) {
  // The empty path's core keeps its files in a private folder of the shared temporary folder.
  struct Case {
    const char *socket;
    std::string state_dir;
  };
  const Case cases[] = {{"core.sock", home_->file("here/core")}, {"", home_->file("tmp/vorn-core")}};
  for (const Case &c : cases) {
    Env e = env(c.socket);
    Dashboard first(e, home_->file("here"));
    ASSERT_TRUE(x_->wait_for("Vorn", 90s)) << c.socket << ": " << first.stderr_text;
    if (std::string(c.socket) == "core.sock") {
      EXPECT_EQ(core_version(home_->file("here/core.sock")), "332c");
    }
    std::string cwd;  // the window shows before the core starts
    for (int i = 0; i < 600 && cwd != c.state_dir; i++, std::this_thread::sleep_for(50ms))
      cwd = fs::read_symlink("/proc/" + std::to_string(first.pid) + "/cwd").string();
    EXPECT_EQ(cwd, c.state_dir);
    struct stat st {};
    ASSERT_EQ(stat(c.state_dir.c_str(), &st), 0);
    if (c.socket[0] == '\0') {
      EXPECT_EQ(st.st_mode & 077, 0u);
    }
    e["DISPLAY"] = std::nullopt;
    Dashboard second(e, home_->file("here"));
    EXPECT_EQ(second.wait_exit(60s), 0) << c.socket << ": " << second.stderr_text;
    EXPECT_NE(second.stderr_text.find("its window is shown"), std::string::npos) << second.stderr_text;
    EXPECT_FALSE(first.wait_exit(100ms)) << first.stderr_text;
    first.terminate();
    window_gone(10s);
  }
}

}  // namespace

}  // namespace product_process_test
