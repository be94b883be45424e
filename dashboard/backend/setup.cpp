// setup_app as a short driver over its steps. The hook blocks the main thread twice on the task
// runtime (the rendered database, the services); nothing it starts is stopped in order.
#include "dashboard/backend/setup.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "app-base/core-bridge/paths.hpp"
#include "app-base/core-bridge/services.hpp"
#include "app-base/rpc_bridge.hpp"
#include "app-base/signal_bus.hpp"
#include "base/private_files.hpp"
#include "dashboard/backend/core_plan.hpp"
#include "dashboard/backend/registrations.hpp"
#include "document-store/persistence/render_notifier.hpp"
#include "document-store/persistence/render_sqlite.hpp"
#include "runtime/runtime.hpp"

namespace vorn::dashboard {

namespace fs = std::filesystem;

namespace {

// The same name serves the close hook and both tray callbacks, so it has to match the window's
// label in the application's configuration; a lookup that finds no such window is skipped without
// an error.
constexpr const char *kMainWindow = "main";

// The error_code overload keeps a deleted or unreadable working directory from throwing; the root
// stands in for it.
std::string current_dir() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  return ec ? std::string("/") : cwd.string();
}

std::string temp_dir() {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  return ec ? std::string("/tmp") : tmp.string();
}

// Hides instead of closing while a tray can bring the window back; without one the close goes
// on and, as the last window, ends the process with 0.
void keep_on_close(shell::Window &main, bool tray) {
  // The window gets no frame from the toolkit, whether or not there is a tray.
  main.set_decorations(false);
  main.on_close([tray](shell::Window &w) {
    // The hook's return value decides the close: false lets it go on, true keeps the window alive,
    // merely hidden.
    if (!tray) return false;
    w.hide();
    return true;
  });
}

// Has three outcomes: true with a tray in place, false when the desktop offers none, and an error
// when making one fails. The caller treats false as normal and shows the window, while an error
// ends the setup.
Result<bool, std::string> make_tray(shell::App &app, const std::string &data_dir) {
  if (std::string why = shell::tray_unavailable(); !why.empty()) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return false;
  }
  shell::TraySettings s;
  s.id = "vorn-dashboard-tray";
  s.title = "Vorn";
  s.rgba = tray_glyph();
  // Must agree with the glyph's array, which holds 22 * 22 * 4 bytes.
  s.width = s.height = 22;
  s.icon_dir = (fs::path(data_dir) / "tray").string();
  // The first string of each pair is the id that on_tray_menu_event compares; a renamed id would
  // make its entry do nothing.
  s.menu = {{"show", "Show Vorn"}, {"quit", "Quit Vorn"}};
  // Both callbacks keep this pointer after the function returns, so the App has to outlive the
  // tray.
  shell::App *a = &app;
  s.on_menu = [a](const std::string &id) { on_tray_menu_event(*a, id); };
  s.on_icon = [a](const shell::TrayIconEvent &e) { on_tray_icon_event(*a, e); };
  auto tray = shell::create_tray(std::move(s));
  if (!tray) return fail(std::move(tray).error());
  app.manage(std::move(*tray));
  return true;
}

}  // namespace

Result<void, std::string> setup_app(shell::App &app) {
  // A missing plugin, or one of another type, gives null and skips the step; a failed enable is
  // only logged, because the program works without autostart.
  if (auto *autostart = dynamic_cast<shell::AutostartPlugin *>(app.plugin("autostart"))) {
    if (auto on = autostart->enable(); !on)
      std::fprintf(stderr, "vorn-dashboard: autostart enable failed: %s\n", on.error().c_str());
  }

  CorePlan plan = plan_core(appbase::core_socket_path(), current_dir(), temp_dir());
  if (!plan.socket.empty() && !plan.unix_transport)
    std::fprintf(stderr, "vorn-dashboard: no socket can listen on %s; the core serves no Unix socket\n",
                 plan.socket.c_str());
  std::string data_dir = appbase::app_base_data_dir(app.context().config.identifier);
  if (auto made = prepare_dir(data_dir); !made) return made;
  if (auto made = prepare_dir(plan.state_dir); !made) return made;
  if (auto own = appbase::own_socket_dir()) close_to_others(*own);

  // The main thread waits here since the notifier and the operations below both need the open
  // database.
  auto rendered = rt::block_on(open_render_db((fs::path(data_dir) / "rendered.db").string()));
  if (!rendered) return fail(std::move(rendered).error());

  // One bus joins the two sides: the render handler publishes to it, and the registered operations
  // are given the same object.
  auto bus = std::make_shared<appbase::SignalBus>();
  appbase::ServicesConfig config;
  config.mode = appbase::EmbeddedMode{{"dashboard"}, plan.args};
  config.state_dir = plan.state_dir;
  config.app_name = "Dashboard";
  config.render_handler = std::make_shared<RenderNotifier>(rendered->renderer, appbase::bus_publisher(bus));
  auto started = rt::block_on(appbase::init_services(std::move(config)));
  if (!started) return fail(std::move(started).error());
  auto services = std::make_shared<appbase::AppServices>(std::move(*started));

  RpcServer server = rpc_server_new();
  auto bridge = appbase::RpcBridge::open(server);
  register_operations(server, services, bus, *rendered);
  // Once the types are known: rows a stop between a commit and its render left behind.
  if (auto again = rt::block_on(services->store->render_all_again()); !again)
    std::fprintf(stderr, "vorn-dashboard: render again failed: %s\n", again.error().to_string().c_str());

  // The local references end with this function, so the app is handed its own.
  app.manage(services);
  app.manage(bridge);
  app.manage(bus);

  auto tray = make_tray(app, data_dir);
  if (!tray) return fail(std::move(tray).error());
  if (shell::Window *main = app.window(kMainWindow)) {
    keep_on_close(*main, *tray);
    // Without a tray a hidden window could never come back.
    if (!*tray) main->show();
  }
  return {};
}

// Also reached from outside the tray: run() calls it with "show" for a second start's window call
// and for the window signal.
void on_tray_menu_event(shell::App &app, const std::string &id) {
  if (id == "show") {
    if (shell::Window *w = app.window(kMainWindow)) {
      w->show();
      w->set_focus();
    }
  } else if (id == "quit") {
    app.request_exit(0);
  }
}

void on_tray_icon_event(shell::App &app, const shell::TrayIconEvent &event) {
  using E = shell::TrayIconEvent;
  // One click brings a press and a release; acting on the release alone toggles the window once
  // rather than hiding and showing it again.
  if (event.kind != E::Kind::Click || event.button != E::Button::Left || event.state != E::State::Up) return;
  shell::Window *w = app.window(kMainWindow);
  if (w == nullptr) return;
  if (w->is_visible()) {
    w->hide();
  } else {
    w->show();
    w->set_focus();
  }
}

// Drawn on the first call and kept for the life of the process, so the returned reference stays
// valid.
const std::array<uint8_t, 22 * 22 * 4> &tray_glyph() {
  // A "V" of two strokes, its alpha falling off over one pixel at the edges.
  static const auto glyph = [] {
    std::array<uint8_t, 22 * 22 * 4> px{};
    // Distance from (x, y) to the segment a-b. Clamping t to 0..1 measures from the nearer end
    // once the point lies past it: for the stroke from (4, 4) to (11, 18.5), the point (4, 0)
    // gives t = 0 and distance 4.
    auto stroke = [](double x, double y, double ax, double ay, double bx, double by) {
      double dx = bx - ax, dy = by - ay;
      double t = std::clamp(((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
      return std::hypot(x - (ax + t * dx), y - (ay + t * dy));
    };
    for (int y = 0; y < 22; y++) {
      for (int x = 0; x < 22; x++) {
        // Distances are taken at pixel centres, which keeps the two strokes mirror images about x
        // = 11.
        double cx = x + 0.5, cy = y + 0.5;
        double d = std::min(stroke(cx, cy, 4, 4, 11, 18.5), stroke(cx, cy, 18, 4, 11, 18.5));
        // Opaque up to 1.6 from a stroke's centre line and clear from 2.6 on; at d = 2.0 alpha is
        // 0.6, stored as 153.
        double alpha = std::clamp(2.6 - d, 0.0, 1.0);
        uint8_t *p = &px[(y * 22 + x) * 4];
        p[0] = p[1] = p[2] = 255;
        p[3] = static_cast<uint8_t>(std::lround(alpha * 255));
      }
    }
    return px;
  }();
  return glyph;
}

}  // namespace vorn::dashboard
