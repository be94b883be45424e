// The whole life of the dashboard process after its entry: the web view's environment, the
// single-instance guard, the shell built from the application context, and its event loop.
#pragma once

#include <string>

namespace vorn::dashboard {

// The core's Unix socket path: VORN_SOCKET when set (empty included), else ~/.vorn/core.sock,
// else /tmp/vorn-core.sock.
std::string instance_socket_path();

// On the main thread; never returns.
[[noreturn]] void run();

}  // namespace vorn::dashboard
