// The core's command line and folders, and the checks made before it starts: the in-process
// core ends the whole process when it cannot listen, so the hook looks first.
#include "dashboard/backend/core_plan.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/errno_text.hpp"
#include "base/private_files.hpp"

namespace vorn::dashboard {

namespace fs = std::filesystem;

namespace {

constexpr uint16_t kAppPort = 9094;
constexpr uint16_t kPeerPort = 38001;
constexpr const char *kDhtPort = "6882";
constexpr size_t kSocketPathRoom = 108;  // sun_path, its terminating zero included

// Binds like the core's listeners do (address reuse on), so a port held only by connections in
// TIME_WAIT still counts as free.
Result<void, std::string> bindable(uint32_t address, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("port " + std::to_string(port) + " in use: " + errno_text(errno));
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(address);
  int rc = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  // Saved before close(), which may overwrite errno and so change the reason given in the message.
  int err = errno;
  // Closing frees the port again for the core, so success describes this moment and reserves
  // nothing.
  close(fd);
  if (rc != 0) return fail("port " + std::to_string(port) + " in use: " + errno_text(err));
  return {};
}

// Follows symbolic links, so a linked parent is judged by its target. A folder stat cannot read,
// such as a missing one, counts as not writable, which sends prepare_dir to make_private_dir.
bool writable_by_others(const fs::path &dir) {
  struct stat st;
  return stat(dir.c_str(), &st) == 0 && (st.st_mode & S_IWOTH) != 0;
}

}  // namespace

CorePlan plan_core(const std::string &socket, const std::string &cwd, const std::string &tmp) {
  CorePlan plan;
  // Joining keeps an absolute socket as it is and puts a relative one under cwd: "run/core.sock"
  // with cwd "/home/u" gives "/home/u/run/core.sock", and state_dir becomes "/home/u/run/core".
  if (!socket.empty()) plan.socket = (fs::path(cwd) / socket).lexically_normal().string();
  fs::path sock(plan.socket);
  if (plan.socket.empty() || sock == sock.root_path()) {
    plan.state_dir = (fs::path(tmp) / "vorn-core").lexically_normal().string();
  } else {
    plan.state_dir = (sock.parent_path() / "core").lexically_normal().string();
  }
  // Normalizing keeps a trailing slash, so "/run/x/" has no filename and gets no unix transport,
  // though its state folder is still "/run/x/core". The strict comparison leaves room for the
  // terminating zero: 107 bytes pass, 108 do not.
  plan.unix_transport = sock.has_filename() && plan.socket.size() < kSocketPathRoom &&
                        plan.socket.find('\0') == std::string::npos;
  plan.args = {"-t", "inproc"};
  if (plan.unix_transport) plan.args.insert(plan.args.end(), {"-t", "unix:" + plan.socket});
  plan.args.insert(plan.args.end(), {"-t", "tcp:" + std::to_string(kAppPort), "-p", std::to_string(kPeerPort), "-d",
                                     kDhtPort, "-r", "-s", "-B", VORN_DEFAULT_DHT_BOOTSTRAP});
  return plan;
}

Result<void, std::string> prepare_dir(const std::string &dir) {
  fs::path path = fs::path(dir).lexically_normal();
  // The parent_path() of "/a/b/" is "/a/b" itself; dropping the slash makes the check below look
  // at "/a".
  if (path.has_parent_path() && !path.has_filename()) path = path.parent_path();
  if (!writable_by_others(path.parent_path())) return make_private_dir(path.string());
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return fail(dir + ": " + errno_text(errno));
  struct stat st;
  // lstat looks at the entry itself; stat would follow a link and report its target, so the link
  // test could never match.
  if (lstat(path.c_str(), &st) != 0) return fail(dir + ": " + errno_text(errno));
  if (S_ISLNK(st.st_mode)) return fail(dir + " is a symbolic link");
  if (!S_ISDIR(st.st_mode)) return fail(dir + ": " + errno_text(ENOTDIR));
  if (st.st_uid != geteuid()) return fail(dir + " belongs to another user");
  if ((st.st_mode & 077) != 0) return fail(dir + " is open to group or others");
  return {};
}

Result<void, std::string> check_core_ports() {
  // Loopback goes first, so when both ports are taken only the 9094 failure is reported.
  if (auto r = bindable(INADDR_LOOPBACK, kAppPort); !r) return r;
  return bindable(INADDR_ANY, kPeerPort);
}

}  // namespace vorn::dashboard
