// Test helpers over a page folder on disk: its files by table key, their bytes, and a script hash
// computed here (OpenSSL's SHA-256, base64 written out below) to hold the generator's against.
#pragma once

#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace page_files {

inline std::vector<uint8_t> read(const std::filesystem::path &p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// "/" + relative path -> bytes, for every regular file under dir.
inline std::map<std::string, std::vector<uint8_t>> by_key(const std::filesystem::path &dir) {
  std::map<std::string, std::vector<uint8_t>> out;
  for (const auto &e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::string key = "/";
    key += e.path().lexically_relative(dir).generic_string();
    out[key] = read(e.path());
  }
  return out;
}

inline std::string base64(const uint8_t *p, size_t n) {
  static const char abc[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s;
  for (size_t i = 0; i < n; i += 3) {
    uint32_t v = uint32_t(p[i]) << 16 | (i + 1 < n ? uint32_t(p[i + 1]) << 8 : 0) | (i + 2 < n ? p[i + 2] : 0);
    s += abc[v >> 18];
    s += abc[(v >> 12) & 63];
    s += i + 1 < n ? abc[(v >> 6) & 63] : '=';
    s += i + 2 < n ? abc[v & 63] : '=';
  }
  return s;
}

inline std::string script_hash(const std::vector<uint8_t> &bytes) {
  uint8_t d[SHA256_DIGEST_LENGTH];
  SHA256(bytes.data(), bytes.size(), d);
  return "'sha256-" + base64(d, sizeof d) + "'";
}

inline std::string text(const std::vector<uint8_t> &b) { return {b.begin(), b.end()}; }

}  // namespace page_files
