// vorn-embed: the build step that turns the page's built folder, or a PNG icon, into C++ source.
// An unchanged output is left untouched so nothing downstream recompiles.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "dashboard/shell/tools/asset_pack.hpp"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: vorn-embed assets <folder> <out.cpp> <header> <function>\n"
               "       vorn-embed icon <file.png> <out.cpp> <header> <function>\n");
  return 2;
}

// True means the file now holds exactly this text, whether it was rewritten or already matched. A
// file that can't be opened for reading counts as different, so a first build goes on to write it.
bool write_if_changed(const std::string &path, const std::string &text) {
  {
    std::ifstream in(path, std::ios::binary);
    if (in && std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()) == text) return true;
  }
  // The text goes to a neighbouring file first, so a failed write leaves the old output as it was.
  // The inner block closes the stream before the rename, and a failed open also shows up in the
  // flush test.
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) return false;
  }
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char **argv) {
  // The program name, the mode and four operands make 6. Misuse exits with 2, a failed read or
  // write with 1.
  if (argc != 6) return usage();
  std::string source;
  if (std::strcmp(argv[1], "assets") == 0) {
    auto folder = vorn::shell::pack::pack_folder(argv[2]);
    if (!folder) {
      std::fprintf(stderr, "vorn-embed: %s\n", folder.error().c_str());
      return 1;
    }
    source = vorn::shell::pack::render_assets_source(*folder, argv[4], argv[5]);
  } else if (std::strcmp(argv[1], "icon") == 0) {
    auto image = vorn::shell::pack::read_png(argv[2]);
    if (!image) {
      std::fprintf(stderr, "vorn-embed: %s\n", image.error().c_str());
      return 1;
    }
    source = vorn::shell::pack::render_icon_source(*image, argv[4], argv[5]);
  } else {
    return usage();
  }
  if (!write_if_changed(argv[3], source)) {
    std::fprintf(stderr, "vorn-embed: cannot write %s\n", argv[3]);
    return 1;
  }
  return 0;
}
