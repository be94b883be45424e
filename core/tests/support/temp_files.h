/* Files for tests: a temporary directory that goes with everything in it when the test ends, and
 * reading a whole file back. */
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace coretest {

/* /tmp/<prefix>-XXXXXX; path stays empty when it cannot be made. */
struct TempDir {
  std::string path;
  explicit TempDir(const std::string &prefix) {
    std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
    if (mkdtemp(tmpl.data())) path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  std::string file(const std::string &name) const { return path + "/" + name; }
};

/* The file's bytes, or "" when it cannot be read. */
inline std::string read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace coretest
