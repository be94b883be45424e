// The application context from constants: the window record, the grants the page's title bar and
// window handling need (plus the shell's default read-only sets), and the package record.
#include "dashboard/backend/app_context.hpp"

#include <array>
#include <string_view>
#include <vector>

#include "dashboard/backend/embedded.hpp"

namespace vorn::dashboard {

namespace {

struct GrantGroup {
  std::string_view group;
  std::vector<std::string_view> commands;
};

// The page may call these shell commands and no others. Everything beyond the default sets is a
// window command the title bar uses; nothing resizes, moves, retitles or redecorates the window,
// and nothing switches login autostart or the saved window state (the backend owns both).
const std::array<GrantGroup, 9> &granted_commands() {
  static const std::array<GrantGroup, 9> groups{{
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
        "version", "shell_version"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
        "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
        "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text",
        "text"}},
      {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
        "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
        "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
        "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
        "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position",
        "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "theme", "title",
        // beyond the default set: the title bar's buttons, dragging, and bringing the window back
        "close", "minimize", "set_focus", "show", "start_dragging", "toggle_maximize", "unminimize"}},
  }};
  return groups;
}

shell::WindowConfig main_window() {
  shell::WindowConfig w;
  w.label = "main";
  w.url = "index.html";
  w.width = 1200;
  w.height = 800;
  w.title = "Vorn";
  // The page draws its own title bar; the setup hook drops the system decorations once the
  // window exists.
  w.title_bar_style = shell::TitleBarStyle::Overlay;
  w.hidden_title = true;
  return w;
}

}  // namespace

Result<shell::AppContext, std::string> build_app_context(shell::AssetTable assets) {
  shell::AppContext ctx;
  ctx.config.product_name = "Vorn";
  ctx.config.version = "0.1.6";
  // Names the data and configuration folders only; the login-autostart entry is named after the
  // product ("Vorn.desktop").
  ctx.config.identifier = kAppIdentifier;
  ctx.config.windows.push_back(main_window());
  ctx.config.dev_url = "http://localhost:5173";

  ctx.assets = std::make_unique<shell::AssetTable>(assets);
  ctx.default_icon = default_window_icon();

  auto version = shell::SemVer::parse(ctx.config.version);
  if (!version) return fail(version.error());
  ctx.package.name = ctx.config.product_name;
  ctx.package.version = std::move(*version);
  ctx.package.authors = {"The Vorn developers"};
  ctx.package.description = "The Vorn dashboard: the admin dashboard backend running on vorn-app-base";
  ctx.package.package_name = "vorn-dashboard-backend";

  auto main_pattern = shell::GlobPattern::compile("main");
  if (!main_pattern) return fail(main_pattern.error());
  for (const GrantGroup &g : granted_commands())
    for (std::string_view command : g.commands)
      ctx.authority.grants[shell::grant_key(g.group, command)] = {{shell::Origin::Local, {*main_pattern}}};
  return ctx;
}

}  // namespace vorn::dashboard
