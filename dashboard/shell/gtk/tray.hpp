// The tray icon: the desktop's indicator library loaded at run time, a menu of plain items, and
// the glyph written once as a PNG the indicator names.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace vorn::shell {

struct TrayMenuItem {
  std::string id;
  std::string text;
};

// What happened at the icon. The indicator reports no clicks of its own (hosts open the menu);
// its secondary activation arrives as a left-button click, released.
struct TrayIconEvent {
  enum class Kind { Click, Enter, Leave, Move } kind = Kind::Click;
  enum class Button { Left, Right, Middle } button = Button::Left;
  enum class State { Down, Up } state = State::Up;
};

struct TraySettings {
  std::string id;     // the indicator's id on the bus
  std::string title;  // its title and tooltip
  // The glyph, RGBA row by row, and the folder its PNG goes to (created 0700 when missing).
  std::span<const uint8_t> rgba;
  int width = 0, height = 0;
  std::string icon_dir;
  std::vector<TrayMenuItem> menu;
  std::function<void(const std::string &id)> on_menu;  // main thread
  std::function<void(const TrayIconEvent &)> on_icon;  // main thread
};

class Tray {
 public:
  virtual ~Tray() = default;
};

// The indicator sonames in the order they are tried.
extern const char *const kIndicatorLibraries[4];

// Why there can be no tray here ("" when there can): no indicator library loads, or nobody owns
// org.kde.StatusNotifierWatcher on the session bus.
std::string tray_unavailable();

// Main thread, after gtk_init. The tray, or the error of making its icon or menu; call
// tray_unavailable() first.
Result<std::shared_ptr<Tray>, std::string> create_tray(TraySettings settings);

}  // namespace vorn::shell
