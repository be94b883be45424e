// Serving the embedded page: the request rule, brotli decoding into a buffer of the known size
// (kept from earlier requests where one fits), and the media types the web view needs (module scripts load only as JavaScript).
#include "dashboard/shell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <utility>

namespace vorn::shell {

namespace {

// A table key for x: "/" in front unless it already begins with one.
std::string key_of(std::string_view x) {
  std::string k;
  k.reserve(x.size() + 1);
  if (x.empty() || x.front() != '/') k.push_back('/');
  k.append(x);
  return k;
}

}  // namespace

const EmbeddedAsset *resolve_request(const AssetTable &table, std::string_view request_path) {
  std::string_view p = request_path;
  if (!p.empty() && p.front() == '/') p.remove_prefix(1);
  std::string k = key_of(p);
  if (const EmbeddedAsset *a = table.get(k)) return a;
  if (const EmbeddedAsset *a = table.get(k + ".html")) return a;
  if (const EmbeddedAsset *a = table.get(key_of(std::string(p) + "/index.html"))) return a;
  return table.get("/index.html");
}

std::string_view asset_error_text(AssetError e) {
  switch (e) {
    case AssetError::NotFound: return "no such asset";
    case AssetError::Corrupt: return "embedded asset does not decode";
  }
  return "asset error";
}

namespace {

// Buffers of bodies that were dropped, largest last; a request takes the smallest that fits.
constexpr size_t kKeptBuffers = 4;

struct KeptBuffer {
  std::unique_ptr<uint8_t[]> bytes;
  size_t capacity = 0;
};

std::mutex kept_lock;
std::vector<KeptBuffer> &kept() {
  static std::vector<KeptBuffer> buffers;
  return buffers;
}

// One extra byte of room would hide a stream longer than recorded; decoding into exactly `size`
// bytes makes the decoder fail on it instead.
bool decode_into(const EmbeddedAsset &asset, uint8_t *out) {
  size_t got = asset.size;
  return BrotliDecoderDecompress(asset.bytes.size(), asset.bytes.data(), &got, out) == BROTLI_DECODER_RESULT_SUCCESS &&
         got == asset.size;
}

}  // namespace

AssetBody::AssetBody(size_t size) : size_(size) {
  {
    std::lock_guard<std::mutex> g(kept_lock);
    auto &buffers = kept();
    auto fits = std::find_if(buffers.begin(), buffers.end(), [&](const KeptBuffer &b) { return b.capacity >= size; });
    if (fits != buffers.end()) {
      storage_ = fits->bytes.release();
      capacity_ = fits->capacity;
      buffers.erase(fits);
      return;
    }
  }
  // Left uninitialised: the decoder writes every byte.
  storage_ = new uint8_t[size ? size : 1];
  capacity_ = size;
}

AssetBody::AssetBody(AssetBody &&other) noexcept
    : storage_(std::exchange(other.storage_, nullptr)),
      capacity_(std::exchange(other.capacity_, 0)),
      size_(std::exchange(other.size_, 0)) {}

AssetBody &AssetBody::operator=(AssetBody &&other) noexcept {
  if (this != &other) {
    give_back();
    storage_ = std::exchange(other.storage_, nullptr);
    capacity_ = std::exchange(other.capacity_, 0);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

AssetBody::~AssetBody() { give_back(); }

void AssetBody::give_back() {
  if (!storage_) return;
  std::unique_ptr<uint8_t[]> bytes(std::exchange(storage_, nullptr));
  std::lock_guard<std::mutex> g(kept_lock);
  auto &buffers = kept();
  if (buffers.size() >= kKeptBuffers) {
    // The smallest goes: large files are the ones whose fresh memory costs.
    if (buffers.front().capacity >= capacity_) return;
    buffers.erase(buffers.begin());
  }
  auto at = std::find_if(buffers.begin(), buffers.end(), [&](const KeptBuffer &b) { return b.capacity >= capacity_; });
  buffers.insert(at, KeptBuffer{std::move(bytes), capacity_});
}

Result<std::vector<uint8_t>, AssetError> decompress(const EmbeddedAsset &asset) {
  std::vector<uint8_t> out(asset.size);
  if (!decode_into(asset, out.data())) return fail(AssetError::Corrupt);
  return out;
}

std::string_view content_type(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> types{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".wasm", "application/wasm"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
  }};
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string_view ext = path.substr(dot);
    for (const auto &[e, type] : types)
      if (e == ext) return type;
  }
  return "application/octet-stream";
}

Result<Served, AssetError> serve(const AssetTable &table, std::string_view request_path) {
  const EmbeddedAsset *a = resolve_request(table, request_path);
  if (!a) return fail(AssetError::NotFound);
  AssetBody body(a->size);
  if (!decode_into(*a, body.data())) return fail(AssetError::Corrupt);
  return Served{a->key, content_type(a->key), std::move(body)};
}

}  // namespace vorn::shell
