// The fixture of tests of the real program under the test's own display in a private network
// namespace: a fresh HOME with its XDG folders for each case, the display, and a session bus.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include "core/tests/support/temp_files.h"
#include "dashboard/backend/tests/support/dashboard_process.hpp"
#include "dashboard/shell/gtk/tests/support/display.hpp"

namespace dashtest {

using Env = std::map<std::string, std::optional<std::string>>;

class WindowedTest : public ::testing::Test {
 protected:
  static inline std::string skip_;
  static inline shelltest::TestDisplay *display_ = nullptr;

  static void SetUpTestSuite() { skip_ = shelltest::enter_private_display(display_); }
  static void TearDownTestSuite() { delete display_; }

  // A derived SetUp goes on only when neither IsSkipped() nor HasFatalFailure().
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    home_ = std::make_unique<coretest::TempDir>("windowed");
    ASSERT_FALSE(home_->path.empty());
    for (const char *d : {"config", "data", "cache", "runtime", "run", "here", "tmp"})
      std::filesystem::create_directories(home_->file(d));
    chmod(home_->file("runtime").c_str(), 0700);
    x_ = std::make_unique<shelltest::XConn>(display_->name);
    ASSERT_NE(x_->d, nullptr);
  }

  // A session bus of the test's own, which ends with it (and with it any bus it started on demand).
  // What it starts keeps its sockets in the case's HOME: the accessibility bus otherwise sits at one
  // path per user, which a second test or the user's own session takes over.
  void start_bus() {
    bus_address_ = "unix:path=" + home_->file("bus");
    bus_ = std::make_unique<Child>(std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--nopidfile",
                                                            "--address=" + bus_address_, "--print-address=1"},
                                   Env{{"HOME", home_->path},
                                       {"XDG_RUNTIME_DIR", home_->file("runtime")},
                                       {"XDG_CACHE_HOME", home_->file("cache")}},
                                   true);
    ASSERT_TRUE(bus_->wait_text("\n", 10s)) << "dbus-daemon did not start";
  }

  // The program's environment in the case's HOME, on the test's bus when it started one; the core
  // of an empty socket path keeps its files in TMPDIR.
  Env home_env(std::optional<std::string> socket) {
    return {
        {"DISPLAY", display_->name},
        {"HOME", home_->path},
        {"XDG_CONFIG_HOME", home_->file("config")},
        {"XDG_DATA_HOME", home_->file("data")},
        {"XDG_CACHE_HOME", home_->file("cache")},
        {"XDG_RUNTIME_DIR", home_->file("runtime")},
        {"DBUS_SESSION_BUS_ADDRESS", bus_ ? bus_address_ : "unix:path=" + home_->file("no-bus")},
        {"NO_AT_BRIDGE", "1"},
        {"GDK_BACKEND", "x11"},
        {"VORN_SOCKET", socket},
        {"TMPDIR", home_->file("tmp")},
    };
  }

  std::unique_ptr<coretest::TempDir> home_;
  std::unique_ptr<shelltest::XConn> x_;
  std::string bus_address_;
  std::unique_ptr<Child> bus_;
};

}  // namespace dashtest
