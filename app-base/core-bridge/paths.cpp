// The core socket path and the app base's data directory, from the environment.
// Pure over the lookup, so every environment can be tried without touching the process's.
#include "app-base/core-bridge/paths.hpp"

#include <cstdlib>
#include <filesystem>

#include "document-store/model/utf8.hpp"

namespace vorn::appbase {

namespace fs = std::filesystem;

std::optional<std::string> process_env(const char *name) {
  const char *v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string core_socket_path(const EnvLookup &env) {
  if (auto sock = env("VORN_SOCKET"); sock && is_valid_utf8(*sock)) return *sock;
  if (auto dir = own_socket_dir(env)) return (fs::path(*dir) / "core.sock").string();
  return "/tmp/vorn-core.sock";
}

std::optional<std::string> own_socket_dir(const EnvLookup &env) {
  if (auto sock = env("VORN_SOCKET"); sock && is_valid_utf8(*sock)) return std::nullopt;
  if (auto home = env("HOME")) return (fs::path(*home) / ".vorn").string();
  return std::nullopt;
}

std::string app_base_data_dir(std::string_view app_identifier, const EnvLookup &env) {
  std::optional<fs::path> data;
  if (auto xdg = env("XDG_DATA_HOME"); xdg && fs::path(*xdg).is_absolute()) {
    data = fs::path(*xdg);
  } else if (auto home = env("HOME"); home && !home->empty()) {
    data = fs::path(*home) / ".local" / "share";
  }
  if (data) return (*data / fs::path(app_identifier)).string();
  auto tmp = env("TMPDIR");
  fs::path base = tmp && !tmp->empty() ? fs::path(*tmp) : fs::path("/tmp");
  return (base / "vorn-app-base").string();
}

}  // namespace vorn::appbase
