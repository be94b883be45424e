// The single-instance probe and the refusal to start beside a running core.
#include "dashboard/backend/single_instance.hpp"

#include <stdio.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

#include "dashboard/shell/gtk/app.hpp"

namespace vorn::dashboard {

bool core_socket_served(std::string_view path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  bool served = false;
  if (path.find('\0') == std::string_view::npos && path.size() < sizeof addr.sun_path) {
    memcpy(addr.sun_path, path.data(), path.size());
    // An empty path gives just the family, which no connect accepts.
    socklen_t len = path.empty() ? offsetof(sockaddr_un, sun_path)
                                 : static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    served = connect(fd, reinterpret_cast<sockaddr *>(&addr), len) == 0;
  }
  close(fd);
  return served;
}

std::string refusal_text(std::string_view path) {
  return "A vorn-core is already running on " + std::string(path) +
         ".\n\nVorn manages vorn-core itself and won't attach to a core it didn't start. This is usually a "
         "leftover from a previous Vorn that didn't shut down cleanly.\n\nQuit the existing vorn-core (or the other "
         "Vorn instance), then launch Vorn again.";
}

void refuse_to_start(std::string_view path) {
  std::string text = refusal_text(path);
  std::string line = "[vorn] refusing to start: " + text + "\n";
  fputs(line.c_str(), stderr);
  fflush(stderr);
  shell::error_dialog("Vorn can't start", text);
  shell::end_process(1);
}

}  // namespace vorn::dashboard
