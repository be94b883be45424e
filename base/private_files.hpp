// Folders and files that hold one user's data: made closed to every other user, and closed again
// where an earlier version left them open. Only what this user owns is ever changed.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/errno_text.hpp"
#include "base/result.hpp"

namespace vorn {

// Closes path (a folder or a file) to group and others when this user owns it; anything else is
// left as it is. Never fails: a file that cannot be changed stays as it was.
inline void close_to_others(const std::string &path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || st.st_uid != geteuid()) return;
  if ((st.st_mode & 077) != 0) chmod(path.c_str(), st.st_mode & 0700);
}

// Creates dir and each missing folder above it 0700, then closes dir itself to others. Fails with
// "{folder}: {system's error}".
inline Result<void, std::string> make_private_dir(const std::string &dir) {
  for (size_t at = dir.find('/', 1); ; at = dir.find('/', at + 1)) {
    std::string folder = dir.substr(0, at);
    if (!folder.empty() && mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
      return fail(folder + ": " + errno_text(errno));
    if (at == std::string::npos) break;
  }
  close_to_others(dir);
  return {};
}

}  // namespace vorn
