// The page's files as the program carries them: brotli-compressed bytes found by path through a
// perfect hash, the rule that turns a request path into a file, and the bytes as served.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "dashboard/shell/perfect_hash.hpp"

namespace vorn::shell {

struct EmbeddedAsset {
  std::string_view key;               // the file's path in the page's folder, always beginning "/"
  std::span<const uint8_t> bytes;     // one brotli stream
  size_t size = 0;                    // the file's size, so decoding needs one buffer and no growth
};

enum class ScriptHashKind { Script, Style };

// "'sha256-" + base64 of the file's digest + "'": what a content-security policy would allow.
struct ScriptHash {
  ScriptHashKind kind = ScriptHashKind::Script;
  std::string_view text;
};

// The hashes of one page's inline scripts.
struct PageScriptHashes {
  std::string_view key;
  std::span<const ScriptHash> hashes;
};

struct AssetTable {
  PerfectMap<EmbeddedAsset> assets;
  std::span<const ScriptHash> script_hashes;    // one for each script file of the folder
  PerfectMap<PageScriptHashes> page_hashes;     // by page path; empty when no page has inline script

  const EmbeddedAsset *get(std::string_view key) const { return assets.find(key); }
};

// The file a request path names: the path, then with ".html", then with "/index.html", and
// "/index.html" for any path that names none of them (the page routes those itself).
// nullptr only when the table has no entry document either.
const EmbeddedAsset *resolve_request(const AssetTable &table, std::string_view request_path);

enum class AssetError {
  NotFound,  // not even the entry document is in the table
  Corrupt,   // the stored stream does not decode to the recorded size
};

std::string_view asset_error_text(AssetError e);

// The file's bytes: the stream decoded into one buffer of the recorded size.
Result<std::vector<uint8_t>, AssetError> decompress(const EmbeddedAsset &asset);

// The media type a file is served with, by its extension; unknown ones are octet streams.
std::string_view content_type(std::string_view path);

// A served file's bytes. The buffer comes from a few kept from earlier requests and goes back
// when the body is dropped, so serving does not pay for fresh memory every time.
class AssetBody {
 public:
  AssetBody() = default;
  explicit AssetBody(size_t size);
  AssetBody(AssetBody &&other) noexcept;
  AssetBody &operator=(AssetBody &&other) noexcept;
  AssetBody(const AssetBody &) = delete;
  AssetBody &operator=(const AssetBody &) = delete;
  ~AssetBody();

  uint8_t *data() { return storage_; }
  const uint8_t *data() const { return storage_; }
  size_t size() const { return size_; }
  std::span<const uint8_t> bytes() const { return {storage_, size_}; }
  friend bool operator==(const AssetBody &a, const std::vector<uint8_t> &b) {
    return std::equal(a.bytes().begin(), a.bytes().end(), b.begin(), b.end());
  }

 private:
  void give_back();
  uint8_t *storage_ = nullptr;
  size_t capacity_ = 0;
  size_t size_ = 0;
};

struct Served {
  std::string_view key;           // the file that answered
  std::string_view content_type;
  AssetBody body;
};

// What the page gets for a request path: resolved, decoded and typed.
Result<Served, AssetError> serve(const AssetTable &table, std::string_view request_path);

}  // namespace vorn::shell
