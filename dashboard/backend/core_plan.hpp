// What the setup hook decides before the core starts: the core's command line, the folders it
// and the backend keep their files in, and the checks that keep a failed start inside the hook.
#pragma once

#include <string>
#include <vector>

#include "base/result.hpp"

namespace vorn::dashboard {

struct CorePlan {
  std::string socket;             // absolute, or empty
  bool unix_transport = false;    // the core listens on socket
  std::string state_dir;          // absolute: the core's files and "ds.db"
  std::vector<std::string> args;  // after the program name
};

// socket is the core socket path as configured, relative ones taken against cwd; tmp is the
// system's temporary folder. The state folder is the socket's parent joined with "core", or
// tmp/"vorn-core" for an empty path or "/". "-t unix:" is left out for a path no socket can
// have (empty, a folder's, with a zero byte, or 108 bytes or longer), which the core would die on.
CorePlan plan_core(const std::string &socket, const std::string &cwd, const std::string &tmp);

// Creates dir with its missing parents, each 0700, and closes dir to others where an earlier
// version left it open. One whose parent others may write to (the temporary folder) must
// also be a real folder of this user closed to everyone else:
// "{dir} is a symbolic link", "{dir} belongs to another user", "{dir} is open to group or
// others", or the system's error.
Result<void, std::string> prepare_dir(const std::string &dir);

// The TCP ports the core would otherwise end the whole process over: 9094 on loopback (apps)
// and 38001 on every interface (peers). "port {} in use: {}".
Result<void, std::string> check_core_ports();

}  // namespace vorn::dashboard
