// Serving the embedded page: the request rule, brotli decoding into a buffer of the known size,
// and the media types the web view needs (module scripts load only as JavaScript).
#include "dashboard/shell/assets.hpp"

#include <brotli/decode.h>

#include <array>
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

Result<std::vector<uint8_t>, AssetError> decompress(const EmbeddedAsset &asset) {
  std::vector<uint8_t> out(asset.size);
  size_t got = out.size();
  // One extra byte of room would hide a stream longer than recorded; an exact buffer makes the
  // decoder fail on it instead.
  if (BrotliDecoderDecompress(asset.bytes.size(), asset.bytes.data(), &got, out.data()) != BROTLI_DECODER_RESULT_SUCCESS ||
      got != asset.size)
    return fail(AssetError::Corrupt);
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
  auto body = decompress(*a);
  if (!body) return fail(body.error());
  return Served{a->key, content_type(a->key), std::move(*body)};
}

}  // namespace vorn::shell
