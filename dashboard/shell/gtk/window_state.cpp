// Reading and writing the kept window state file; written whole, by temporary file and rename, so
// a reader never sees half a file.
#include "dashboard/shell/gtk/window_state.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "base/private_files.hpp"

namespace vorn::shell {

// Window states are held as a map from window label to record: loading reads the whole file and
// hands its text to the parser, while saving formats the map and hands the text to the atomic
// writer. Loading reports no error, so a file that can't be opened and one that isn't a JSON
// object both give an empty map. Saving returns the reason it failed.
std::optional<std::string> config_dir(std::string_view identifier) {
  std::string base;
  const char *xdg = getenv("XDG_CONFIG_HOME");
  const char *home = getenv("HOME");
  // A relative or empty XDG_CONFIG_HOME is passed over: with HOME=/home/u, the identifier "app"
  // then gives /home/u/.config/app.
  if (xdg && xdg[0] == '/') {
    base = xdg;
  } else if (home && home[0]) {
    base = std::string(home) + "/.config";
  } else {
    return std::nullopt;
  }
  return base + "/" + std::string(identifier);
}

namespace {

// Writes out only on success; a missing key or a value of another type returns false and leaves it
// as it was.
template <class T>
bool take(const nlohmann::json &o, const char *key, T &out) {
  auto it = o.find(key);
  if (it == o.end()) return false;
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return false;
    out = it->get<bool>();
  } else {
    if (!it->is_number_integer()) return false;
    long long v = it->get<long long>();
    // Tested before the narrowing cast, so 3000000000 is refused instead of turning into a
    // negative int.
    if (v < INT32_MIN || v > INT32_MAX) return false;
    out = static_cast<int>(v);
  }
  return true;
}

}  // namespace

WindowStates parse_window_states(std::string_view text) {
  WindowStates out;
  // With exceptions off, malformed or empty text gives a discarded value, which the object check
  // below also turns away.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object()) return out;
  for (auto &[label, rec] : doc.items()) {
    if (!rec.is_object()) continue;
    WindowState s;
    // One missing or mistyped field drops the whole record but not its neighbours; x and y may be
    // negative, the size may not.
    if (take(rec, "width", s.width) && take(rec, "height", s.height) && take(rec, "x", s.x) && take(rec, "y", s.y) &&
        take(rec, "prev_x", s.prev_x) && take(rec, "prev_y", s.prev_y) && take(rec, "maximized", s.maximized) &&
        take(rec, "visible", s.visible) && take(rec, "decorated", s.decorated) &&
        take(rec, "fullscreen", s.fullscreen) && s.width > 0 && s.height > 0)
      out[label] = s;
  }
  return out;
}

std::string format_window_states(const WindowStates &states) {
  // Starting from an object makes an empty map come out as {} rather than null.
  nlohmann::json doc = nlohmann::json::object();
  for (const auto &[label, s] : states) {
    doc[label] = {{"width", s.width},         {"height", s.height},   {"x", s.x},
                  {"y", s.y},                 {"prev_x", s.prev_x},   {"prev_y", s.prev_y},
                  {"maximized", s.maximized}, {"visible", s.visible}, {"decorated", s.decorated},
                  {"fullscreen", s.fullscreen}};
  }
  return doc.dump();
}

WindowStates load_window_states(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return parse_window_states(text);
}

// A write may accept only part of the text, so done marks where the next one resumes.
Result<void, std::string> write_all(int fd, std::string_view text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as failure, or the loop could spin without progress.
    if (n <= 0) return fail(std::string(n == 0 ? "nothing written" : strerror(errno)));
    done += static_cast<size_t>(n);
  }
  return {};
}

Result<void, std::string> write_file_atomically(const std::string &path, std::string_view text) {
  std::filesystem::path p(path);
  if (auto made = make_private_dir(p.parent_path().string()); !made) return fail("create " + made.error());
  std::string tmp = path + ".XXXXXX";
  // mkostemp fills in the X's in place, so tmp now names the real file; it sits beside the target,
  // as rename can't cross filesystems.
  int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return fail("create " + tmp + ": " + strerror(errno));
  if (auto wrote = write_all(fd, text); !wrote) {
    close(fd);
    unlink(tmp.c_str());
    return fail("write " + tmp + ": " + wrote.error());
  }
  // close can report a late write error, so it is checked before the old file is replaced.
  if (close(fd) != 0) {
    std::string why = strerror(errno);
    unlink(tmp.c_str());
    return fail("write " + tmp + ": " + why);
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    // Copied first, because unlink may change errno.
    std::string why = strerror(errno);
    unlink(tmp.c_str());
    return fail("rename to " + path + ": " + why);
  }
  return {};
}

Result<void, std::string> save_window_states(const std::string &path, const WindowStates &states) {
  return write_file_atomically(path, format_window_states(states));
}

}  // namespace vorn::shell
