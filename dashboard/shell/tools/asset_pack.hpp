// Build-time half of the embedded page: walks a folder, compresses each file, lays the paths out
// in a perfect hash, hashes the scripts and writes the C++ source that carries it all.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "dashboard/shell/assets.hpp"

namespace vorn::shell::pack {

// A hash key and displacement pairs under which every key lands on its own index.
// order[i] is the position, in the given keys, of the key stored at index i.
struct PerfectLayout {
  uint64_t key = 0;
  std::vector<Displacement> pairs;
  std::vector<uint32_t> order;
};

// Pairs: one per five keys, rounded up. Buckets are placed largest first, each trying (d1, d2)
// in turn; a bucket that fits nowhere means a new hash key. Keys come from a fixed-seed
// generator, so the same keys always give the same table.
Result<PerfectLayout, std::string> layout_keys(std::span<const std::string> keys);

struct PackedFile {
  std::string key;                  // "/" + the path inside the folder
  std::vector<uint8_t> compressed;  // one brotli stream
  size_t size = 0;
};

struct PackedFolder {
  uint64_t key = 0;
  std::vector<Displacement> pairs;
  std::vector<PackedFile> entries;          // in index order
  std::vector<std::string> script_hashes;   // one for each .js file, by path
};

Result<std::vector<uint8_t>, std::string> brotli_compress(std::span<const uint8_t> bytes, int quality);

// "'sha256-" + base64 (with fill) of the SHA-256 of the bytes + "'".
std::string script_hash_text(std::span<const uint8_t> bytes);

Result<PackedFolder, std::string> pack_folder(const std::filesystem::path &dir, int quality = 11);

// A C++ source defining `function` (declared in `header`) to return the folder's table.
std::string render_assets_source(const PackedFolder &folder, std::string_view header, std::string_view function);

// The run-time table over a packed folder held in memory, for checking a pack before it is
// compiled in.
class PackedView {
 public:
  explicit PackedView(const PackedFolder &folder);
  PackedView(const PackedView &) = delete;
  PackedView &operator=(const PackedView &) = delete;
  const AssetTable &table() const { return table_; }

 private:
  std::vector<EmbeddedAsset> entries_;
  std::vector<ScriptHash> hashes_;
  AssetTable table_;
};

struct RgbaImage {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgba;
};

Result<RgbaImage, std::string> read_png(const std::filesystem::path &file);

// A C++ source defining `function` (declared in `header`) to return the image as an Icon.
std::string render_icon_source(const RgbaImage &image, std::string_view header, std::string_view function);

}  // namespace vorn::shell::pack
