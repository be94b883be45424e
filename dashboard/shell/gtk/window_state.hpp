// The kept state of the shell's windows: one record of ten keys per window label, read from and
// written to one JSON file in the application's configuration folder.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vorn::shell {

struct WindowState {
  int width = 0, height = 0;
  int x = 0, y = 0;
  int prev_x = 0, prev_y = 0;  // where the window stood before it was last maximized
  bool maximized = false;
  bool visible = true;
  bool decorated = true;
  bool fullscreen = false;
  bool operator==(const WindowState &) const = default;
};

using WindowStates = std::map<std::string, WindowState, std::less<>>;

inline constexpr const char *kWindowStateFile = ".window-state.json";

// The user's configuration folder joined with the identifier: XDG_CONFIG_HOME when it is an
// absolute path, else ".config" under HOME; none when neither is known.
std::optional<std::string> config_dir(std::string_view identifier);

// Records whose every key is present with the right kind; anything else in the text is ignored,
// and a text that is not a JSON object gives no records.
WindowStates parse_window_states(std::string_view text);
std::string format_window_states(const WindowStates &states);

// All of text to fd, again after interrupted or short writes; the failure as errno's text.
Result<void, std::string> write_all(int fd, std::string_view text);

// The whole text through a temporary file in the same folder and a rename, creating the folder
// when needed, so a reader never sees half a file.
Result<void, std::string> write_file_atomically(const std::string &path, std::string_view text);

// Missing or unreadable: no records.
WindowStates load_window_states(const std::string &path);
Result<void, std::string> save_window_states(const std::string &path, const WindowStates &states);

}  // namespace vorn::shell
