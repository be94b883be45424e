// The core socket path and the app base's data directory under different environments.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "app-base/core-bridge/paths.hpp"

namespace vorn::appbase {
namespace paths_test {

namespace {

using Env = std::map<std::string, std::string>;

// Captures a copy of the map, so the lookup does not depend on the argument's lifetime. A missing
// key gives nullopt and a key with an empty value gives an empty string, a difference the rows
// below rely on.
EnvLookup lookup(const Env &env) {
  return [env](const char *name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// The folder the program keeps closed to others is its own default one, never one the user named.
TEST(CoreSocketPath, FromTheEnvironment) {
  // Each row runs through both functions, since they must agree: own_dir is set just where the
  // path comes from HOME, and is nullopt for the user's own path and for the "/tmp" fallback.
  struct Case {
    const char *what;
    Env env;
    std::string path;
    std::optional<std::string> own_dir;
  };
  // Byte 0xff never occurs in UTF-8, and 0xc3 opens a two-byte sequence that is cut off here, so
  // both values count as unset. In the trailing slash row, joining paths adds no second separator.
  const std::vector<Case> cases = {
      {"VORN_SOCKET wins", {{"VORN_SOCKET", "/run/x.sock"}, {"HOME", "/home/u"}}, "/run/x.sock", std::nullopt},
      {"empty VORN_SOCKET is kept", {{"VORN_SOCKET", ""}, {"HOME", "/home/u"}}, "", std::nullopt},
      {"relative VORN_SOCKET unchanged", {{"VORN_SOCKET", "rel/c.sock"}}, "rel/c.sock", std::nullopt},
      {"VORN_SOCKET not UTF-8 counts as unset", {{"VORN_SOCKET", "/tmp/\xff.sock"}, {"HOME", "/home/u"}},
       "/home/u/.vorn/core.sock", "/home/u/.vorn"},
      {"HOME", {{"HOME", "/home/u"}}, "/home/u/.vorn/core.sock", "/home/u/.vorn"},
      {"HOME with a trailing slash", {{"HOME", "/home/u/"}}, "/home/u/.vorn/core.sock", "/home/u/.vorn"},
      {"neither", {}, "/tmp/vorn-core.sock", std::nullopt},
      {"bad VORN_SOCKET and no HOME", {{"VORN_SOCKET", "\xc3"}}, "/tmp/vorn-core.sock", std::nullopt},
  };
  for (const auto &c : cases) {
    // The row's name is printed on failure, as all rows share one test.
    EXPECT_EQ(core_socket_path(lookup(c.env)), c.path) << c.what;
    EXPECT_EQ(own_socket_dir(lookup(c.env)), c.own_dir) << c.what;
  }
}

TEST(AppBaseDataDir, FromTheEnvironment) {
  struct Case {
    const char *what;
    Env env;
    std::string dir;
  };
  // An empty or relative XDG_DATA_HOME falls through to HOME, and TMPDIR matters only once both
  // have failed. The last three rows show that this fallback ends in "vorn-app-base" and drops the
  // "app.id" passed in.
  const std::vector<Case> cases = {
      {"absolute XDG_DATA_HOME", {{"XDG_DATA_HOME", "/data"}, {"HOME", "/home/u"}}, "/data/app.id"},
      {"relative XDG_DATA_HOME is ignored", {{"XDG_DATA_HOME", "data"}, {"HOME", "/home/u"}},
       "/home/u/.local/share/app.id"},
      {"empty XDG_DATA_HOME is ignored", {{"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.local/share/app.id"},
      {"HOME only", {{"HOME", "/home/u"}}, "/home/u/.local/share/app.id"},
      {"no user data directory", {{"TMPDIR", "/var/tmp"}}, "/var/tmp/vorn-app-base"},
      {"relative XDG_DATA_HOME and no HOME", {{"XDG_DATA_HOME", "data"}}, "/tmp/vorn-app-base"},
      {"nothing at all", {}, "/tmp/vorn-app-base"},
  };
  for (const auto &c : cases) EXPECT_EQ(app_base_data_dir("app.id", lookup(c.env)), c.dir) << c.what;
}

}  // namespace
}  // namespace paths_test
}  // namespace vorn::appbase
