// The shell's setup hook: the whole backend wired into the window's process (autostart, the
// rendered database, the core and services, every operation, the tray, hide-on-close).
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "base/result.hpp"
#include "dashboard/shell/gtk/app.hpp"
#include "dashboard/shell/gtk/tray.hpp"

namespace vorn::dashboard {

// Once, on the main thread, inside the build. The error fails the build (exit status 101).
Result<void, std::string> setup_app(shell::App &app);

// "show": shows window "main" and gives it the focus; "quit": the process ends with 0; any
// other id: nothing.
void on_tray_menu_event(shell::App &app, const std::string &id);

// A left-button click, released: hides a visible window "main", else shows and focuses it.
// Every other event: nothing.
void on_tray_icon_event(shell::App &app, const shell::TrayIconEvent &event);

// The tray's 22 x 22 glyph, RGBA row by row: white with soft edges on a clear ground.
const std::array<uint8_t, 22 * 22 * 4> &tray_glyph();

}  // namespace vorn::dashboard
