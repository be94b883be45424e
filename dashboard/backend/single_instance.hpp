// One dashboard per core socket: the call a later start makes to show a running dashboard's
// window, the probe that finds something else serving the socket path, and the refusal.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::dashboard {

// A running dashboard listens on an abstract socket named after this user and its core socket
// path (made absolute), so it goes with the process and leaves no file behind. Binding the name
// is what makes a start the running one; a later start connects, the running one shows its
// window and answers "shown". Both sides take only a peer of this user.
std::string window_call_name(std::string_view core_socket);

// The bound, listening socket, or -1 with errno (EADDRINUSE: a dashboard holds the name).
int listen_for_window_calls(std::string_view core_socket);

// Main thread; show runs on the main loop once per call.
void serve_window_calls(int fd, std::function<void()> show);

// The pid of the running dashboard that showed its window; none when nothing of this user
// answered within wait_ms.
std::optional<pid_t> show_running_window(std::string_view core_socket, int wait_ms);

// The abstract name is per network namespace; the socket path is not. A start that reaches only
// the path asks the dashboard serving it, when that is this program run by this user, by SIGUSR2
// (the web engine takes SIGUSR1). Main thread, before the core serves its socket: the signal's
// default would end the process.
void serve_window_signal(std::function<void()> show);

// The pid of the dashboard serving the core socket that was signalled; none when the socket's
// server is not this program of this user.
std::optional<pid_t> signal_running_window(const ucred &server);

// The process serving the path, as the kernel recorded it at its listen, when a connect succeeds.
// A path with a zero byte or of 108 bytes or more is not tried; an empty one fails to connect.
std::optional<ucred> socket_server(std::string_view path);
inline bool core_socket_served(std::string_view path) { return socket_server(path).has_value(); }

// The process listening on the path as "process PID (NAME)", or "" when it cannot be told.
std::string socket_holder(std::string_view path);

// The three paragraphs of the refusal, naming the path and, when known, the process serving it.
std::string refusal_text(std::string_view path, std::string_view holder = "");

// The line on standard error, the blocking dialog "Vorn can't start" when there is a display to
// show it on, then exit status 1.
[[noreturn]] void refuse_to_start(std::string_view path);

// What a start that cannot run tells the user: why, and what to do about it.
std::string ports_taken_text(std::string_view why);

// "[vorn] refusing to start: {text}" on standard error, the dialog "Vorn can't start" when there
// is a display, then the status.
[[noreturn]] void cannot_start(const std::string &text, int status);

}  // namespace vorn::dashboard
