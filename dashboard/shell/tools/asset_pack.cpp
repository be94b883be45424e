// The table generator: brotli at the requested quality, the hash-and-displace layout, SHA-256
// script hashes and the generated sources. Runs at build time only; nothing here ships.
#include "dashboard/shell/tools/asset_pack.hpp"

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <png.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <numeric>
#include <set>

namespace vorn::shell::pack {

namespace {

// How many hash keys to try before giving up; a handful suffices for any real folder.
constexpr int kMaxKeys = 4096;

// Turns a folder of page files into a compressed table with a perfect hash, and prints that table,
// or an icon's pixels, as C++ source. pack_folder lists and sorts the files, has layout_keys give
// each a slot, then compresses them in slot order; render_assets_source prints the result, while
// PackedView offers the same table in memory. layout_keys draws hash keys from the generator below
// and hands them to try_key until one places all the file keys. The sorted list and the fixed seed
// keep the layout the same from build to build while the file names stay the same.
uint64_t splitmix64(uint64_t &state) {
  uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Places every bucket under one hash key, or says it cannot.
bool try_key(uint64_t key, std::span<const std::string> keys, PerfectLayout &out) {
  const uint32_t n = static_cast<uint32_t>(keys.size());
  // One bucket per five keys, rounded up: 47 keys give 51 / 5 = 10 buckets.
  const uint32_t npairs = (n + 4) / 5;
  std::vector<KeyHash> hashes(n);
  std::vector<std::vector<uint32_t>> buckets(npairs);
  for (uint32_t i = 0; i < n; i++) {
    hashes[i] = key_hash(key, keys[i]);
    // The bucket must be picked just as the lookup picks its pair, by g modulo the number of
    // pairs.
    buckets[hashes[i].g % npairs].push_back(i);
  }
  std::vector<uint32_t> by_size(npairs);
  std::iota(by_size.begin(), by_size.end(), 0u);
  // Big buckets are the hardest to fit, so they go first, while most slots are free. The stable
  // sort keeps equal sizes in index order, which makes the result repeatable.
  std::stable_sort(by_size.begin(), by_size.end(),
                   [&](uint32_t a, uint32_t b) { return buckets[a].size() > buckets[b].size(); });

  constexpr uint32_t kFree = UINT32_MAX;
  std::vector<uint32_t> slot(n, kFree);
  // Slots tried for the current (d1, d2), marked with a generation so each try starts clean.
  std::vector<uint64_t> tried(n, 0);
  uint64_t generation = 0;
  std::vector<uint32_t> placed;
  out.pairs.assign(npairs, {});

  for (uint32_t b : by_size) {
    // An empty bucket keeps the pair {0, 0}. A text that is not in the table may still hash to it,
    // and the lookup's key comparison then rejects the entry.
    if (buckets[b].empty()) continue;
    bool fits = false;
    for (uint32_t d1 = 0; d1 < n && !fits; d1++) {
      for (uint32_t d2 = 0; d2 < n && !fits; d2++) {
        generation++;
        placed.clear();
        fits = true;
        for (uint32_t k : buckets[b]) {
          const KeyHash &h = hashes[k];
          // The same 32-bit wrapping sum as in the lookup; any difference would send lookups to
          // other slots. With f1 = 3, f2 = 4, d1 = 2, d2 = 1 and n = 5 it is (1 + 6 + 4) % 5 = 1.
          uint32_t idx = (d2 + h.f1 * d1 + h.f2) % n;
          // A slot can be lost in two ways: to a bucket placed earlier, or to another key of this
          // bucket within the same try.
          if (slot[idx] != kFree || tried[idx] == generation) {
            fits = false;
            break;
          }
          tried[idx] = generation;
          placed.push_back(idx);
        }
        if (fits) {
          // Slots are claimed only once the whole bucket fits, so a failed try leaves nothing to
          // undo. placed[i] belongs to buckets[b][i], as both follow the same order.
          for (size_t i = 0; i < placed.size(); i++) slot[placed[i]] = buckets[b][i];
          out.pairs[b] = {d1, d2};
        }
      }
    }
    // Buckets already placed are not moved to make room; the caller starts over with another hash
    // key.
    if (!fits) return false;
  }
  out.key = key;
  // There are as many slots as keys and no two keys share one, so no slot is still free: order[i]
  // is the index of the key that sits in slot i.
  out.order = std::move(slot);
  return true;
}

std::string octal_literal(std::span<const uint8_t> bytes, size_t per_line) {
  std::string s;
  s.reserve(bytes.size() * 3 + bytes.size() / per_line * 8 + 8);
  static const char digits[] = "01234567";
  // The test for i == 0 lets empty input through once, so it still yields an empty literal. With
  // per_line at SIZE_MAX the loop ends after one line.
  for (size_t i = 0; i < bytes.size() || i == 0; i += per_line) {
    s += "\n    \"";
    for (size_t j = i; j < std::min(bytes.size(), i + per_line); j++) {
      uint8_t c = bytes[j];
      // Printable ASCII stands as itself except the quote, the backslash and '?' (no trigraph
      // can form); everything else takes three octal digits so a following digit stays apart.
      if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
        s.push_back(static_cast<char>(c));
      } else {
        s.push_back('\\');
        // Three digits from the top bits down: 0xe9 is 233, which gives 3, 5 and 1, written \351.
        s.push_back(digits[c >> 6]);
        s.push_back(digits[(c >> 3) & 7]);
        s.push_back(digits[c & 7]);
      }
    }
    s.push_back('"');
  }
  return s;
}

std::string text_literal(std::string_view text) {
  // An unlimited line length gives a single literal, and substr(5) cuts the newline and four
  // spaces in front of it.
  return octal_literal({reinterpret_cast<const uint8_t *>(text.data()), text.size()}, SIZE_MAX).substr(5);
}

Result<std::vector<uint8_t>, std::string> read_file(const std::filesystem::path &file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail("cannot read " + file.string());
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Reaching the end of the file does not set bad, so this catches only real read errors.
  if (in.bad()) return fail("cannot read " + file.string());
  return bytes;
}

}  // namespace

Result<PerfectLayout, std::string> layout_keys(std::span<const std::string> keys) {
  PerfectLayout out;
  if (keys.empty()) return out;
  // Equal keys collide under any hash key, so without this check the loop below would use up its
  // attempts and report a less useful error.
  if (std::set<std::string_view>(keys.begin(), keys.end()).size() != keys.size())
    return fail(std::string("two keys are the same"));
  // A fixed seed, so the same keys lead to the same hash key and the same table on each build.
  uint64_t state = 0x766f726e2d706866ULL;
  for (int attempt = 0; attempt < kMaxKeys; attempt++)
    if (try_key(splitmix64(state), keys, out)) return out;
  return fail("no hash key places all " + std::to_string(keys.size()) + " keys");
}

Result<std::vector<uint8_t>, std::string> brotli_compress(std::span<const uint8_t> bytes, int quality) {
  // The bound is 0 when it would not fit in size_t, hence the check for an empty buffer below.
  // size goes in as the capacity and comes back as the length written.
  std::vector<uint8_t> out(BrotliEncoderMaxCompressedSize(bytes.size()));
  size_t size = out.size();
  if (out.empty() || !BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                                            bytes.data(), &size, out.data()))
    return fail(std::string("brotli compression failed"));
  out.resize(size);
  return out;
}

std::string script_hash_text(std::span<const uint8_t> bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(bytes.data(), bytes.size(), digest);
  // The 32 digest bytes encode to 4 * 11 = 44 characters, plus one for the terminator that
  // EVP_EncodeBlock writes but leaves out of its count.
  unsigned char b64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char *>(b64), static_cast<size_t>(n)) + "'";
}

Result<PackedFolder, std::string> pack_folder(const std::filesystem::path &dir, int quality) {
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) return fail("not a folder: " + dir.string());
  std::vector<std::pair<std::string, std::filesystem::path>> files;
  // A listing error ends the loop through ec and is reported after it, so a partly read folder
  // does not pass as a complete one.
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec); !ec && it != std::filesystem::end(it);
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::string key = "/";
    key += it->path().lexically_relative(dir).generic_string();
    files.emplace_back(std::move(key), it->path());
  }
  if (ec) return fail("cannot list " + dir.string() + ": " + ec.message());
  // Directory iteration has no set order; sorting keeps the layout from depending on the file
  // system.
  std::sort(files.begin(), files.end());

  std::vector<std::string> keys;
  for (const auto &f : files) keys.push_back(f.first);
  auto layout = layout_keys(keys);
  if (!layout) return fail(layout.error());

  PackedFolder out;
  out.key = layout->key;
  out.pairs = layout->pairs;
  // Entries must be stored in slot order, because the lookup uses the computed slot directly as an
  // index into them.
  for (uint32_t i : layout->order) {
    auto bytes = read_file(files[i].second);
    if (!bytes) return fail(bytes.error());
    auto packed = brotli_compress(*bytes, quality);
    if (!packed) return fail(packed.error() + ": " + files[i].first);
    out.entries.push_back({files[i].first, std::move(*packed), bytes->size()});
  }
  // Hashes are taken over the uncompressed bytes and follow the sorted file order, not the slot
  // order.
  for (const auto &[key, path] : files) {
    if (!key.ends_with(".js") && !key.ends_with(".mjs")) continue;
    auto bytes = read_file(path);
    if (!bytes) return fail(bytes.error());
    out.script_hashes.push_back(script_hash_text(*bytes));
  }
  return out;
}

std::string render_assets_source(const PackedFolder &folder, std::string_view header, std::string_view function) {
  std::string s;
  s += "// Generated at build time from the page's built files; every edit is lost at the next build.\n";
  s += "// Each file is one brotli stream, stored in the order the table's perfect hash assigns.\n";
  s += "#include \"" + std::string(header) + "\"\n\nnamespace {\n\n";
  for (size_t i = 0; i < folder.entries.size(); i++)
    s += "const unsigned char file" + std::to_string(i) + "[] =" + octal_literal(folder.entries[i].compressed, 64) +
         ";\n";
  // C++ has no empty arrays, so an empty folder gets neither pairs nor entries and its table keeps
  // its default state.
  if (!folder.entries.empty()) {
    s += "\nconst vorn::shell::Displacement pairs[] = {\n";
    for (const Displacement &d : folder.pairs)
      s += "    {" + std::to_string(d.d1) + "u, " + std::to_string(d.d2) + "u},\n";
    s += "};\n\nconst vorn::shell::EmbeddedAsset entries[] = {\n";
    // Entry i refers to the array file<i> printed above. The "- 1" leaves out the literal's
    // terminating zero: 10 packed bytes make an array of 11.
    for (size_t i = 0; i < folder.entries.size(); i++) {
      const PackedFile &f = folder.entries[i];
      std::string name = "file" + std::to_string(i);
      s += "    {" + text_literal(f.key) + ", {" + name + ", sizeof " + name + " - 1}, " + std::to_string(f.size) +
           "u},\n";
    }
    s += "};\n";
  }
  if (!folder.script_hashes.empty()) {
    s += "\nconst vorn::shell::ScriptHash script_hashes[] = {\n";
    for (const std::string &h : folder.script_hashes)
      s += "    {vorn::shell::ScriptHashKind::Script, " + text_literal(h) + "},\n";
    s += "};\n";
  }
  s += "\n}  // namespace\n\nvorn::shell::AssetTable " + std::string(function) + "() {\n";
  s += "  vorn::shell::AssetTable t;\n";
  if (!folder.entries.empty())
    s += "  t.assets = {" + std::to_string(folder.key) + "ull, pairs, entries};\n";
  if (!folder.script_hashes.empty()) s += "  t.script_hashes = script_hashes;\n";
  s += "  return t;\n}\n";
  return s;
}

// Refers to the folder's displacements instead of copying them, so the folder must outlive the
// view and stay unchanged.
PackedView::PackedView(const PackedFolder &folder) {
  for (const PackedFile &f : folder.entries) entries_.push_back({f.key, f.compressed, f.size});
  for (const std::string &h : folder.script_hashes) hashes_.push_back({ScriptHashKind::Script, h});
  // The spans are taken only after both vectors are filled, since further growth could move their
  // elements.
  table_.assets = {folder.key, folder.pairs, entries_};
  table_.script_hashes = hashes_;
}

Result<RgbaImage, std::string> read_png(const std::filesystem::path &file) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, file.c_str())) return fail("cannot read PNG " + file.string() + ": " + image.message);
  // Asking for RGBA makes libpng convert other colour types to four bytes a pixel. It has to be
  // set before PNG_IMAGE_SIZE, which depends on it: a 2 by 3 image needs 24 bytes.
  image.format = PNG_FORMAT_RGBA;
  RgbaImage out{image.width, image.height, std::vector<uint8_t>(PNG_IMAGE_SIZE(image))};
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
    std::string why = image.message;
    png_image_free(&image);
    return fail("cannot decode PNG " + file.string() + ": " + why);
  }
  return out;
}

std::string render_icon_source(const RgbaImage &image, std::string_view header, std::string_view function) {
  std::string s;
  s += "// Generated at build time from a PNG file; every edit is lost at the next build.\n";
  s += "// The image as rows of RGBA pixels.\n";
  s += "#include \"" + std::string(header) + "\"\n\nnamespace {\n\nconst unsigned char rgba[] =";
  // At 64 bytes to a line, a full source line holds 16 pixels, whatever the image's width.
  s += octal_literal(image.rgba, 64) + ";\n\n}  // namespace\n\n";
  s += "vorn::shell::Icon " + std::string(function) + "() {\n";
  // The literal's terminating zero is left out, so the span covers exactly width * height * 4
  // bytes.
  s += "  return {" + std::to_string(image.width) + "u, " + std::to_string(image.height) + "u, {rgba, sizeof rgba - 1}};\n}\n";
  return s;
}

}  // namespace vorn::shell::pack
