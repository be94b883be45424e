// Driving a shell window's page from a test: a private display and home with a fixture page to
// serve, pumping the main loop, and running script in the page with its outcome as JSON.
#pragma once

#include <gtk/gtk.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/tests/support/temp_files.h"
#include "dashboard/shell/gtk/app.hpp"
#include "dashboard/shell/gtk/tests/support/display.hpp"
#include "dashboard/shell/tools/asset_pack.hpp"

namespace shelltest {

using namespace std::chrono_literals;

// Everything a window test runs in: network namespace, display, a temporary HOME with its XDG
// folders, no session bus, and the fixture page as the shell's asset table. Lives for the process.
struct PageSession {
  TestDisplay *display = nullptr;
  coretest::TempDir *home = nullptr;
  vorn::shell::pack::PackedFolder folder;
  vorn::shell::pack::PackedView *page = nullptr;

  // "" when ready, else why the test must skip or what failed.
  std::string start(const std::string &index_html) {
    std::string skip = enter_private_display(display);
    if (!skip.empty()) return skip;
    home = new coretest::TempDir("shell-page");
    for (const char *d : {"config", "data", "cache", "runtime", "page"})
      std::filesystem::create_directories(home->file(d));
    chmod(home->file("runtime").c_str(), 0700);
    setenv("HOME", home->path.c_str(), 1);
    setenv("XDG_CONFIG_HOME", home->file("config").c_str(), 1);
    setenv("XDG_DATA_HOME", home->file("data").c_str(), 1);
    setenv("XDG_CACHE_HOME", home->file("cache").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", home->file("runtime").c_str(), 1);
    // No session bus: nothing may start one that outlives the test.
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + home->file("no-bus")).c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
    setenv("GDK_BACKEND", "x11", 1);
    std::ofstream(home->file("page/index.html")) << index_html;
    auto packed = vorn::shell::pack::pack_folder(home->file("page"), 1);
    if (!packed) return "packing the fixture page: " + packed.error();
    folder = std::move(*packed);
    page = new vorn::shell::pack::PackedView(folder);
    if (!gtk_init_check(nullptr, nullptr)) return "gtk_init_check failed on " + display->name;
    return "";
  }

  std::unique_ptr<vorn::shell::AssetTable> assets() const {
    return std::make_unique<vorn::shell::AssetTable>(page->table());
  }

  ~PageSession() {
    delete page;
    delete display;
    delete home;
  }
};

inline bool pump_until(const std::function<bool()> &done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(2ms);
  }
  return true;
}

// The script's value as JSON text; none when it threw.
inline std::optional<std::string> eval(vorn::shell::Window &w, const std::string &script) {
  std::optional<std::string> out;
  bool finished = false;
  w.evaluate(script, [&](vorn::Result<std::string, std::string> r) {
    if (r) out = *r;
    finished = true;
  });
  pump_until([&] { return finished; }, 10s);
  return out;
}

// Runs body as an async function in the page: {"ok": value} or {"err": text}; null on time-out.
inline vorn::shell::Json js(vorn::shell::Window &w, const std::string &body, std::chrono::milliseconds limit = 20s) {
  eval(w, "window.__t = undefined; (async () => {" + body +
              "})().then(v => { window.__t = JSON.stringify({ok: v === undefined ? null : v}); },"
              " e => { window.__t = JSON.stringify({err: String(e)}); }); 0");
  vorn::shell::Json result;
  pump_until(
      [&] {
        auto v = eval(w, "window.__t === undefined ? null : window.__t");
        if (!v || *v == "null") {
          std::this_thread::sleep_for(10ms);
          return false;
        }
        result = vorn::shell::Json::parse(vorn::shell::Json::parse(*v).get<std::string>());
        return true;
      },
      limit);
  return result;
}

inline std::string uri(vorn::shell::Window &w) {
  const char *u = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(w.native_view()));
  return u ? u : "";
}

// Until the view shows want with the shell's script in place.
inline bool wait_loaded(vorn::shell::Window &w, const std::string &want) {
  return pump_until(
      [&] {
        if (webkit_web_view_is_loading(WEBKIT_WEB_VIEW(w.native_view())) || uri(w) != want) return false;
        auto v = eval(w, "typeof window.__vornShell");
        return v && *v == "\"object\"";
      },
      20s);
}

}  // namespace shelltest
