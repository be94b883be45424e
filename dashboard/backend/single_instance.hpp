// One dashboard per core socket: the probe that finds something already serving the socket path,
// and the refusal that tells the user and ends the process.
#pragma once

#include <string>
#include <string_view>

namespace vorn::dashboard {

// True only when a connect to the path succeeds. A path with a zero byte or of 108 bytes or more
// is not tried; an empty one fails to connect.
bool core_socket_served(std::string_view path);

// The three paragraphs of the refusal, naming the path.
std::string refusal_text(std::string_view path);

// The line on standard error, the blocking dialog "Vorn can't start" when there is a display to
// show it on, then exit status 1.
[[noreturn]] void refuse_to_start(std::string_view path);

}  // namespace vorn::dashboard
