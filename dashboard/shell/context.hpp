// What the shell is built from: the application's configuration with its window records, the
// embedded page, the default window icon, the package record and the command authority.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "dashboard/shell/assets.hpp"
#include "dashboard/shell/authority.hpp"

namespace vorn::shell {

// A semantic version; pre-release and build parts are kept as their texts.
struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;    // without its "-"; empty when none
  std::string build;  // without its "+"; ignored when comparing

  static Result<SemVer, std::string> parse(std::string_view text);
  // Precedence: numbers, then a version with a pre-release below the same one without.
  std::strong_ordering operator<=>(const SemVer &o) const;
  bool operator==(const SemVer &o) const { return (*this <=> o) == 0; }
};

enum class Theme { Light, Dark };
enum class TitleBarStyle { Visible, Transparent, Overlay };

// One window the shell creates at start. Unset sizes and positions leave the choice to the
// window system.
struct WindowConfig {
  std::string label = "main";
  bool create = true;
  std::string url = "index.html";  // a path inside the embedded page
  bool drag_drop_enabled = true;
  bool center = false;
  std::optional<double> x, y;
  double width = 800, height = 600;
  std::optional<double> min_width, min_height, max_width, max_height;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  std::string title;
  bool fullscreen = false;
  bool focus = true, focusable = true;
  bool transparent = false;
  bool maximized = false;
  bool visible = true;
  bool decorations = true;
  bool always_on_bottom = false, always_on_top = false, visible_on_all_workspaces = false;
  bool skip_taskbar = false;
  std::optional<Theme> theme;  // none: follow the system
  TitleBarStyle title_bar_style = TitleBarStyle::Visible;
  bool hidden_title = false;
  bool shadow = true;
  bool incognito = false;
  bool zoom_hotkeys_enabled = false;
  std::optional<bool> devtools;  // none: on in debug builds only
  bool javascript_disabled = false;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;  // names the per-user data and configuration folders
  std::vector<WindowConfig> windows;
  std::string dev_url;     // kept for tooling; the shell always serves the embedded page
  std::optional<std::string> content_security_policy;  // none: the shell adds no policy header
};

// An image as rows of RGBA pixels, 4 bytes each.
struct Icon {
  uint32_t width = 0, height = 0;
  std::span<const uint8_t> rgba;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::vector<std::string> authors;
  std::string description;
  std::string package_name;
};

struct AppContext {
  AppConfig config;
  std::unique_ptr<AssetTable> assets;
  Icon default_icon;
  PackageInfo package;
  CommandAuthority authority;

  const WindowConfig *window(std::string_view label) const;
};

}  // namespace vorn::shell
