// The window call between starts on one core socket, the single-instance probe, and the refusal
// to start beside anything else serving the socket.
#include "dashboard/backend/single_instance.hpp"

#include <glib-unix.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "dashboard/shell/gtk/app.hpp"

namespace vorn::dashboard {

namespace {

// Both ends use this text: the listener sends it and the caller accepts nothing else as a yes.
constexpr std::string_view kShown = "shown\n";

// The address of the path's bytes; none for a path with a zero byte or too long for the address.
// An empty path gives just the family, which no connect accepts.
std::optional<socklen_t> path_address(std::string_view path, sockaddr_un &addr) {
  // The zeroed address also supplies the terminator, which is why a path as long as sun_path is
  // refused: it would leave no room for it. The returned length counts that terminator, hence the
  // + 1.
  addr = {};
  addr.sun_family = AF_UNIX;
  if (path.find('\0') != std::string_view::npos || path.size() >= sizeof addr.sun_path) return std::nullopt;
  memcpy(addr.sun_path, path.data(), path.size());
  if (path.empty()) return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path));
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
}

// A leading zero byte puts the name in Linux's abstract namespace: no file is made, and the name
// is free again once its socket is closed. The length must cover just the bytes used, since
// trailing zeros would count as part of the name and the two ends would no longer meet.
socklen_t abstract_address(std::string_view name, sockaddr_un &addr) {
  addr = {};
  addr.sun_family = AF_UNIX;
  size_t n = std::min(name.size(), sizeof addr.sun_path - 1);
  memcpy(addr.sun_path + 1, name.data(), n);
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
}

// A connected stream socket, or -1.
int connect_to(const sockaddr_un &addr, socklen_t len) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<const sockaddr *>(&addr), len) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The other end's process, as the kernel recorded it at its connect or listen.
std::optional<ucred> peer_of(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // A result of another size is treated as no answer, so a half-filled record is never used.
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return std::nullopt;
  return cred;
}

// An abstract name has no file permissions, so the user check has to be made on each connection;
// unknown credentials count as another user.
bool same_user(int fd) {
  auto cred = peer_of(fd);
  return cred && cred->uid == getuid();
}

// Takes every waiting caller in one wake-up and leaves when accept reports none, which works only
// because the listening socket is non-blocking. Always returning G_SOURCE_CONTINUE keeps the
// source alive for later starts.
gboolean on_window_call(gint fd, GIOCondition, gpointer data) {
  auto &show = *static_cast<std::function<void()> *>(data);
  for (;;) {
    int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) {
      // An interrupted accept, or a caller that gave up while queued, says nothing about the next
      // one in line.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) fprintf(stderr, "vorn-dashboard: window call: %s\n", strerror(errno));
      return G_SOURCE_CONTINUE;
    }
    if (same_user(c)) {
      // The window is shown before the reply, so a caller that reads the answer knows the call was
      // carried out. Another user's connection is closed without a word, which that caller reads
      // as end of input.
      show();
      ssize_t sent = send(c, kShown.data(), kShown.size(), MSG_NOSIGNAL);
      (void)sent;  // a caller gone already has nothing left to learn
    }
    close(c);
  }
}

}  // namespace

std::string window_call_name(std::string_view core_socket) {
  // Two starts in different folders on "core.sock" run two cores; "" names one core wherever.
  std::string path(core_socket);
  if (!path.empty() && path[0] != '/') {
    std::error_code ec;
    // Only the text is normalised, with no look at the disk: "core.sock" started in "/home/a"
    // becomes "/home/a/core.sock". An absolute path is hashed exactly as given.
    path = (std::filesystem::current_path(ec) / path).lexically_normal().string();
  }
  uint64_t h = 14695981039346656037ull;  // FNV-1a: stable across builds, and the name's length fixed
  for (unsigned char c : path) h = (h ^ c) * 1099511628211ull;
  char name[64];
  // At most 42 characters (15 of prefix, 10 of user id, a slash, 16 hex digits), so neither this
  // buffer nor the socket address cuts it short.
  snprintf(name, sizeof name, "vorn-dashboard/%u/%016llx", static_cast<unsigned>(getuid()),
           static_cast<unsigned long long>(h));
  return name;
}

int listen_for_window_calls(std::string_view core_socket) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_un addr;
  socklen_t len = abstract_address(window_call_name(core_socket), addr);
  if (bind(fd, reinterpret_cast<sockaddr *>(&addr), len) != 0 || listen(fd, 8) != 0) {
    // close may overwrite errno, and run() reads it to tell a name already taken (EADDRINUSE) from
    // other failures.
    int why = errno;
    close(fd);
    errno = why;
    return -1;
  }
  return fd;
}

// The GLib source owns the heap copy of show and frees it when the source is destroyed. Calls that
// arrived since listen wait in the socket's queue until the main loop runs.
void serve_window_calls(int fd, std::function<void()> show) {
  g_unix_fd_add_full(G_PRIORITY_DEFAULT, fd, G_IO_IN, on_window_call, new std::function<void()>(std::move(show)),
                     [](gpointer p) { delete static_cast<std::function<void()> *>(p); });
}

std::optional<pid_t> show_running_window(std::string_view core_socket, int wait_ms) {
  sockaddr_un addr;
  int fd = connect_to(addr, abstract_address(window_call_name(core_socket), addr));
  if (fd < 0) return std::nullopt;
  auto cred = peer_of(fd);
  std::string got;
  // The wait applies to each poll; a timeout, an error or a closed connection ends the loop with
  // whatever has been read.
  pollfd p{fd, POLLIN, 0};
  // A dashboard still starting answers once its main loop runs.
  while (cred && cred->uid == getuid() && got.size() < kShown.size() && poll(&p, 1, wait_ms) > 0) {
    char buf[16];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  // A match also proves that cred is set and belongs to this user, because the loop reads nothing
  // otherwise; the dereference below relies on that.
  if (got != kShown) return std::nullopt;
  return cred->pid;
}

// GLib catches the signal and runs show from the main loop, so show may use the toolkit, which a
// bare signal handler could not.
void serve_window_signal(std::function<void()> show) {
  g_unix_signal_add_full(
      G_PRIORITY_DEFAULT, SIGUSR2,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()> *>(data))();
        return G_SOURCE_CONTINUE;
      },
      new std::function<void()>(std::move(show)), [](gpointer p) { delete static_cast<std::function<void()> *>(p); });
}

std::optional<pid_t> signal_running_window(const ucred &server) {
  // kill with pid 0 would signal this process's own group, and a negative pid a whole group, so
  // neither may get through.
  if (server.pid <= 0 || server.uid != getuid()) return std::nullopt;
  // Only a dashboard of this very build handles the signal; a rebuilt binary shows as "(deleted)".
  std::error_code a, b;
  auto theirs = std::filesystem::read_symlink("/proc/" + std::to_string(server.pid) + "/exe", a);
  auto ours = std::filesystem::read_symlink("/proc/self/exe", b);
  // SIGUSR2 ends a process that does not handle it, so it is sent only when both links were read
  // and are equal.
  if (a || b || theirs != ours || kill(server.pid, SIGUSR2) != 0) return std::nullopt;
  return server.pid;
}

std::optional<ucred> socket_server(std::string_view path) {
  sockaddr_un addr;
  auto len = path_address(path, addr);
  int fd = len ? connect_to(addr, *len) : -1;
  if (fd < 0) return std::nullopt;
  auto cred = peer_of(fd);
  close(fd);
  // A server that accepts but cannot be identified still counts as present. Its pid 0 makes
  // signal_running_window decline and socket_holder return an empty text, so the start is refused
  // without a name.
  return cred ? *cred : ucred{0, static_cast<uid_t>(-1), static_cast<gid_t>(-1)};
}

std::string socket_holder(std::string_view path) {
  auto cred = socket_server(path);
  if (!cred || cred->pid <= 0) return "";
  std::string name;
  // The process may have ended by now; the name then stays empty and only the number is given, as
  // in "process 42" instead of "process 42 (vorn-core)".
  std::ifstream comm("/proc/" + std::to_string(cred->pid) + "/comm");
  std::getline(comm, name);
  return "process " + std::to_string(cred->pid) + (name.empty() ? "" : " (" + name + ")");
}

std::string refusal_text(std::string_view path, std::string_view holder) {
  std::string by = holder.empty() ? "" : ", " + std::string(holder);
  return "A vorn-core is already running on " + std::string(path) + by +
         ".\n\nVorn manages vorn-core itself and won't attach to a core it didn't start. This is usually a "
         "leftover from a previous Vorn that didn't shut down cleanly.\n\nQuit the existing vorn-core (or the other "
         "Vorn instance), then launch Vorn again.";
}

void refuse_to_start(std::string_view path) { cannot_start(refusal_text(path, socket_holder(path)), 1); }

std::string ports_taken_text(std::string_view why) {
  return "Vorn needs ports on this computer that another program holds (" + std::string(why) +
         ").\n\nThis is usually Vorn running for another user of this computer, or a vorn-core started by "
         "hand.\n\nQuit it (or ask its user to quit Vorn), then launch Vorn again.";
}

void cannot_start(const std::string &text, int status) {
  std::string line = "[vorn] refusing to start: " + text + "\n";
  fputs(line.c_str(), stderr);
  // Puts the line out before the dialog opens, so a start from a terminal shows the reason there
  // as well.
  fflush(stderr);
  shell::error_dialog("Vorn can't start", text);
  shell::end_process(status);
}

}  // namespace vorn::dashboard
