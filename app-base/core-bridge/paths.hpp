// Where the backend finds things before anything runs: the core's Unix socket path and the
// app base's data directory, both read from the environment.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::appbase {

// Reads one environment variable as raw bytes; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const char *name)>;

// The process's own environment.
std::optional<std::string> process_env(const char *name);

// VORN_SOCKET when set and valid UTF-8 (an empty value included), else HOME/.vorn/core.sock,
// else "/tmp/vorn-core.sock". Never fails.
std::string core_socket_path(const EnvLookup &env = process_env);

// HOME/.vorn when the socket path is the one that folder holds by default: the program's own
// folder, which it keeps closed to others; nullopt for a path the user chose.
std::optional<std::string> own_socket_dir(const EnvLookup &env = process_env);

// The user data directory (XDG_DATA_HOME when set and absolute, else HOME/.local/share) joined
// with app_identifier; without one, TMPDIR (else "/tmp") joined with "vorn-app-base". Only
// computes the path.
std::string app_base_data_dir(std::string_view app_identifier, const EnvLookup &env = process_env);

}  // namespace vorn::appbase
