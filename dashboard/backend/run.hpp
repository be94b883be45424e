// The whole life of the dashboard process after its entry: the web view's environment, the
// single-instance guard, the shell built from the application context, and its event loop.
#pragma once

namespace vorn::dashboard {

// The argument the login-autostart entry starts the program with: a start the login made stays
// in the tray when there is one; every other start shows the window.
inline constexpr const char *kLoginStart = "--autostart";

// On the main thread, with the program's arguments; never returns.
[[noreturn]] void run(int argc, char **argv);

}  // namespace vorn::dashboard
