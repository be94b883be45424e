// The real vorn-dashboard under a private Xvfb in a private network namespace, with its own HOME,
// XDG folders and core socket path: the window on the page and the page drawn in it, the web
// view's environment, the refusal beside a served socket, starting beside anything else, the
// kept window size, and the pointer moving the window only from the title bar's bare parts.
#include <fcntl.h>
#include <netinet/in.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <nlohmann/json.hpp>

#include "core/tests/support/temp_files.h"
#include "dashboard/backend/tests/support/dashboard_process.hpp"
#include "dashboard/backend/tests/support/windowed_test.hpp"
#include "dashboard/shell/gtk/tests/support/display.hpp"
#include "dashboard/shell/gtk/window_state.hpp"

namespace window_process_test {

using namespace std::chrono_literals;

namespace {

using dashtest::Dashboard;
using dashtest::run_tool;

// The web process the program started: its environment's value of name.
std::optional<std::string> web_process_env(pid_t parent, const std::string &name) {
  for (auto &e : std::filesystem::directory_iterator("/proc")) {
    std::string pid = e.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = coretest::read_file("/proc/" + pid + "/stat");
    size_t close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) continue;
    int ppid = 0;
    char state;
    if (sscanf(stat.c_str() + close_paren + 1, " %c %d", &state, &ppid) != 2 || ppid != parent) continue;
    if (coretest::read_file("/proc/" + pid + "/comm").find("WebKitWebProces") == std::string::npos) continue;
    std::string env = coretest::read_file("/proc/" + pid + "/environ");
    size_t at = 0;
    while (at < env.size()) {
      size_t end = env.find('\0', at);
      std::string kv = env.substr(at, end - at);
      if (kv.starts_with(name + "=")) return kv.substr(name.size() + 1);
      at = end == std::string::npos ? env.size() : end + 1;
    }
    return std::string("(unset)");
  }
  return std::nullopt;
}

}  // namespace

class DashboardProcess : public dashtest::WindowedTest {
 protected:
  dashtest::Env env(std::optional<std::string> socket) {
    auto e = home_env(std::move(socket));
    e["WEBKIT_DISABLE_DMABUF_RENDERER"] = std::nullopt;
    return e;
  }

  std::string socket_path() { return home_->file("run/core.sock"); }

  // The program's window, once it shows, checked for its size.
  std::optional<::Window> window_of_size(const Dashboard &d, int want_width, int want_height) {
    auto w = x_->wait_for("Vorn", 60s);
    EXPECT_TRUE(w) << d.stderr_text;
    if (!w) return w;
    int width = 0, height = 0;
    x_->geometry(*w, width, height);
    EXPECT_EQ(width, want_width);
    EXPECT_EQ(height, want_height);
    return w;
  }

};

TEST_F(DashboardProcess, OpensItsWindowOnThePageAndTheWebViewSeesTheRendererSwitch) {
  struct Case {
    std::optional<std::string> preset;
    std::string seen;
  };
  const Case cases[] = {{std::nullopt, "1"}, {"0", "0"}};
  for (const Case &c : cases) {
    auto e = env(socket_path());
    e["WEBKIT_DISABLE_DMABUF_RENDERER"] = c.preset;
    Dashboard d(e);
    auto w = window_of_size(d, 1200, 800);
    ASSERT_TRUE(w);
    std::optional<std::string> seen;
    for (int i = 0; i < 200 && !seen; i++, std::this_thread::sleep_for(50ms)) seen = web_process_env(d.pid, "WEBKIT_DISABLE_DMABUF_RENDERER");
    EXPECT_EQ(seen, c.seen);

    // No window manager runs here, so the test sends what one sends on close.
    x_->send_delete(*w);
    EXPECT_EQ(d.wait_exit(10s), 0) << d.stderr_text;
  }
}

// A fresh home holds no identity, and the page's onboarding face draws nothing yet; an outside
// app's identity brings the page's main layout without a reload, and its title bar draws at the
// window's top: the page's script runs, reaches the core through the backend and paints.
TEST_F(DashboardProcess, DrawsThePageInItsWindow) {
  Dashboard d(env(socket_path()));
  auto w = window_of_size(d, 1200, 800);
  ASSERT_TRUE(w);
  ASSERT_TRUE(d.wait_stderr("services initialised", 60s)) << d.stderr_text;
  auto made = dashtest::app_calls(socket_path(), nlohmann::json::parse(R"([["identity.create", ["Outside"]]])"));
  ASSERT_TRUE(made.is_array() && !made.empty() && made[0].contains("ack")) << made.dump();

  std::string shot = home_->file("window.png");
  bool drawn = dashtest::main_layout_drawn(display_->name, *w, shot, 60s);
  EXPECT_TRUE(drawn) << d.stderr_text;
  if (const char *keep = getenv("VORN_KEEP_SCREENSHOT")) std::filesystem::copy_file(shot, keep, std::filesystem::copy_options::overwrite_existing);
  x_->send_delete(*w);
  EXPECT_EQ(d.wait_exit(10s), 0) << d.stderr_text;
}

TEST_F(DashboardProcess, RefusesBesideAnythingServingTheSocket) {
  std::string path = socket_path();
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  memcpy(a.sun_path, path.data(), path.size());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 4), 0);

  Dashboard d(env(path));
  std::string comm;
  std::getline(std::ifstream("/proc/self/comm"), comm);
  std::string line = "[vorn] refusing to start: A vorn-core is already running on " + path + ", process " +
                     std::to_string(getpid()) + " (" + comm +
                     ").\n\nVorn manages vorn-core itself and won't attach to a core it didn't start.";
  EXPECT_TRUE(d.wait_stderr(line, 20s)) << d.stderr_text;
  auto dialog = x_->wait_for("Vorn can't start", 20s);
  ASSERT_TRUE(dialog) << d.stderr_text;
  EXPECT_FALSE(d.wait_exit(300ms)) << "ended before the dialog was answered";
  XSetInputFocus(x_->d, *dialog, RevertToParent, CurrentTime);
  XSync(x_->d, False);
  run_tool({"xdotool", "key", "--clearmodifiers", "Return"});
  EXPECT_EQ(d.wait_exit(10s), 1) << d.stderr_text;
  EXPECT_TRUE(x_->find("Vorn").empty());

  // Without a display: the line and status 1, no dialog.
  auto e = env(path);
  e["DISPLAY"] = std::nullopt;
  Dashboard headless(e);
  EXPECT_EQ(headless.wait_exit(20s), 1);
  EXPECT_TRUE(headless.wait_stderr("[vorn] refusing to start: ", 1s)) << headless.stderr_text;
  close(fd);
}

// A start that cannot run says why in a window, not only on standard error: beside another
// user's Vorn (stood in for by a listener on its app port) it names the port taken. A start of the
// same user from another network namespace, where the running one's call name cannot be
// reached, has the running window shown all the same.
TEST_F(DashboardProcess, ASecondStartThatCannotCallTheRunningOneSaysWhyOrShowsIt) {
  {
    int port = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(9094);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(port, reinterpret_cast<sockaddr *>(&a), sizeof a), 0) << strerror(errno);
    ASSERT_EQ(listen(port, 4), 0);
    Dashboard d(env(socket_path()));
    auto dialog = x_->wait_for("Vorn can't start", 30s);
    ASSERT_TRUE(dialog) << d.stderr_text;
    EXPECT_TRUE(d.wait_stderr("[vorn] refusing to start: Vorn needs ports on this computer that another program "
                              "holds (port 9094 in use",
                              5s))
        << d.stderr_text;
    EXPECT_TRUE(x_->find("Vorn").empty()) << "a window beside the refusal";
    XSetInputFocus(x_->d, *dialog, RevertToParent, CurrentTime);
    XSync(x_->d, False);
    run_tool({"xdotool", "key", "--clearmodifiers", "Return"});
    EXPECT_EQ(d.wait_exit(10s), 101) << d.stderr_text;
    close(port);
  }

  Dashboard running(env(socket_path()));
  auto w = x_->wait_for("Vorn", 60s);
  ASSERT_TRUE(w) << running.stderr_text;
  ASSERT_TRUE(running.wait_stderr("services initialised", 60s)) << running.stderr_text;
  ASSERT_EQ(run_tool({"xdotool", "windowunmap", "--sync", std::to_string(*w)}), 0);
  ASSERT_TRUE(x_->find("Vorn").empty());
  dashtest::Child elsewhere({"unshare", "-n", dashtest::kProgram}, dashtest::with_webkit_suppressions(env(socket_path())));
  EXPECT_EQ(elsewhere.wait_exit(30s), 0) << elsewhere.text;
  EXPECT_NE(elsewhere.text.find("Vorn is already running (process " + std::to_string(running.pid) + "): its window is shown"),
            std::string::npos)
      << elsewhere.text;
  EXPECT_TRUE(x_->wait_for("Vorn", 10s)) << running.stderr_text;
  EXPECT_FALSE(running.wait_exit(200ms)) << running.stderr_text;
  x_->send_delete(*x_->wait_for("Vorn", 10s));
  EXPECT_EQ(running.wait_exit(10s), 0) << running.stderr_text;
}

TEST_F(DashboardProcess, StartsWhereNothingServesTheSocket) {
  std::string stale = home_->file("run/stale.sock");
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  memcpy(a.sun_path, stale.data(), stale.size());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  close(fd);  // the file stays, nothing listens
  std::string long_path = home_->path + "/" + std::string(108 - home_->path.size() - 1, 'p');
  ASSERT_EQ(long_path.size(), 108u);

  struct Case {
    const char *what;
    std::string socket;
  };
  const Case cases[] = {{"a stale socket file", stale}, {"a path of 108 bytes", long_path}, {"an empty path", ""}};
  for (const Case &c : cases) {
    Dashboard d(env(c.socket));
    EXPECT_TRUE(x_->wait_for("Vorn", 60s)) << c.what << ": " << d.stderr_text;
    d.terminate();
    for (int i = 0; i < 100 && !x_->find("Vorn").empty(); i++) std::this_thread::sleep_for(50ms);
  }
}

TEST_F(DashboardProcess, KeepsTheWindowSizeAcrossStarts) {
  std::string file = home_->file("config") + "/vorn-dashboard/.window-state.json";
  {
    Dashboard d(env(socket_path()));
    auto w = window_of_size(d, 1200, 800);
    ASSERT_TRUE(w);
    // The setup hook holds the main loop until the services run; the timing counts from then.
    ASSERT_TRUE(d.wait_stderr("services initialised", 60s)) << d.stderr_text;
    ASSERT_EQ(run_tool({"xdotool", "windowsize", std::to_string(*w), "900", "700"}), 0);
    auto start = std::chrono::steady_clock::now();
    vorn::shell::WindowStates states;
    while (std::chrono::steady_clock::now() - start < 3s) {
      states = vorn::shell::load_window_states(file);
      if (states.count("main") && states["main"].width == 900 && states["main"].height == 700) break;
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(states["main"].width, 900) << coretest::read_file(file);
    EXPECT_EQ(states["main"].height, 700);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    std::string text = coretest::read_file(file);
    for (const char *key : {"width", "height", "x", "y", "prev_x", "prev_y", "maximized", "visible", "decorated",
                            "fullscreen"})
      EXPECT_NE(text.find(std::string("\"") + key + "\""), std::string::npos) << key;
    d.terminate();
  }
  for (int i = 0; i < 100 && !x_->find("Vorn").empty(); i++) std::this_thread::sleep_for(50ms);
  Dashboard again(env(socket_path()));
  EXPECT_TRUE(window_of_size(again, 900, 700));
  again.terminate();
}

// Clicks on the page's controls, also those inside the title bar and the rail (both drag regions),
// leave the window where it was once the pointer moves on; a press held on the title text and
// moved takes the window along; a click in the title bar's search field lets it take the keys.
// No window manager runs, so the shell moves the window itself.
TEST_F(DashboardProcess, MovesOnlyWhenTheTitleBarIsDragged) {
  Dashboard d(env(socket_path()));
  auto w = window_of_size(d, 1200, 800);
  ASSERT_TRUE(w);
  ASSERT_TRUE(d.wait_stderr("services initialised", 60s)) << d.stderr_text;
  auto made = dashtest::app_calls(socket_path(), nlohmann::json::parse(R"([["identity.create", ["Mover"]]])"));
  ASSERT_TRUE(made.is_array() && !made.empty() && made[0].contains("ack")) << made.dump();

  std::string shot = home_->file("window.png"), out = home_->file("out.txt");
  // A crop of the window as its colour count and pixel hash, so two looks compare as text.
  auto look = [&](const std::string &crop) {
    if (run_tool({"import", "-display", display_->name, "-window", std::to_string(*w), shot}) != 0) return std::string();
    run_tool({"sh", "-c", "convert '" + shot + "' -crop " + crop + " +repage -format '%k %#' info: > '" + out + "'"});
    return coretest::read_file(out);
  };
  bool drawn = false;  // the main layout writes the product's name at the title bar's left end
  for (int i = 0; i < 300 && !drawn; i++, std::this_thread::sleep_for(100ms)) drawn = atoi(look("400x34+0+0").c_str()) > 1;
  ASSERT_TRUE(drawn) << d.stderr_text;
  std::this_thread::sleep_for(1s);  // the page's first reads settle

  auto pointer = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    return run_tool(args);
  };
  auto at = [&](std::pair<int, int> origin, int x, int y) {
    return std::vector<std::string>{"mousemove", std::to_string(origin.first + x), std::to_string(origin.second + y)};
  };
  auto settled = [&] {
    std::this_thread::sleep_for(600ms);  // a drag request, when the page sends one, has arrived
    XSync(x_->d, False);
  };

  // Places in the window's 1200 by 800 layout: the rail's buttons in its 60px column under the
  // 34px title bar, the theme button last of the actions 110px from the right, Maximize the
  // middle window control.
  struct Press {
    const char *what;
    int x, y;
  };
  const Press clicks[] = {
      {"People", 28, 62}, {"Apps", 28, 110}, {"Settings", 28, 772}, {"Theme", 1077, 17}, {"Maximize", 1151, 17},
      {"the title text, pressed and released", 22, 17},
  };
  auto origin = x_->position(*w);
  for (const Press &c : clicks) {
    auto a = at(origin, c.x, c.y);
    a.insert(a.end(), {"click", "1"});
    ASSERT_EQ(pointer(a), 0);
    settled();
    ASSERT_EQ(pointer(at(origin, c.x + 160, c.y + 140)), 0);
    settled();
    EXPECT_EQ(x_->position(*w), origin) << "after a click on " << c.what;
    ASSERT_EQ(pointer({"mouseup", "1"}), 0);  // drops a window that did follow, so the next case starts clean
    origin = x_->position(*w);
  }

  auto press = at(origin, 22, 17);
  press.insert(press.end(), {"mousedown", "1"});
  ASSERT_EQ(pointer(press), 0);
  settled();
  for (int step = 1; step <= 4; step++) ASSERT_EQ(pointer(at(origin, 22 + 50 * step, 17 + 25 * step)), 0);
  settled();
  ASSERT_EQ(pointer({"mouseup", "1"}), 0);
  settled();
  auto moved = x_->position(*w);
  EXPECT_NEAR(moved.first - origin.first, 200, 2);
  EXPECT_NEAR(moved.second - origin.second, 100, 2);

  const std::string field = "300x20+450+7";
  std::string before = look(field);
  auto into = at(moved, 640, 17);
  into.insert(into.end(), {"click", "1"});
  ASSERT_EQ(pointer(into), 0);
  settled();
  XSetInputFocus(x_->d, *w, RevertToParent, CurrentTime);
  XSync(x_->d, False);
  ASSERT_EQ(pointer({"type", "--delay", "50", "zzzz"}), 0);
  settled();
  EXPECT_NE(look(field), before) << "the search field took no focus and no text";
  EXPECT_EQ(x_->position(*w), moved);
  if (const char *keep = getenv("VORN_KEEP_SCREENSHOT")) std::filesystem::copy_file(shot, keep, std::filesystem::copy_options::overwrite_existing);

  x_->send_delete(*w);
  EXPECT_EQ(d.wait_exit(10s), 0) << d.stderr_text;
}

}  // namespace window_process_test
