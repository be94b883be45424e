// The embedded page tables end to end on a small fixture folder: the generator's layout, lookups
// by the table's own steps, the request rule, decoding, media types and script hashes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "dashboard/shell/assets.hpp"
#include "dashboard/shell/tests/support/page_files.hpp"
#include "dashboard/shell/tests/support/reference_siphash.hpp"
#include "dashboard/shell/tools/asset_pack.hpp"

namespace assets_test {

namespace {

using namespace vorn::shell;
namespace fs = std::filesystem;

// Packs a small site folder and holds the result to answers worked out separately: bytes read
// straight from disk, slots computed by the reference hash and digests made by the test helpers.
// Tests on PackedFixture share one packed copy and its in-memory view, built before the first of
// them runs, and only read it. The script hash test changes files, so it works on a scratch copy
// and packs that again after a change. Others need no folder and feed made-up keys, divisors and
// paths to the layout, the modulo and the media type rule.
const fs::path kFixture = fs::path(VORN_SOURCE_DIR) / "dashboard/shell/tests/fixtures/site";

// Turns the displacements into the plain pairs that reference::table_index takes, so the expected
// slot is computed without the lookup's own code.
std::vector<std::pair<uint32_t, uint32_t>> pairs_of(std::span<const Displacement> d) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (const Displacement &x : d) out.emplace_back(x.d1, x.d2);
  return out;
}

// A scratch copy of the fixture that the test may change; removed with the test.
struct ScratchSite {
  fs::path dir;
  ScratchSite() {
    // mkdtemp writes the final name over the X's in t's own buffer and returns a pointer into it,
    // so t has to be writable and live until dir has copied the name.
    std::string t = (fs::temp_directory_path() / "vorn-site-XXXXXX").string();
    dir = mkdtemp(t.data());
    // The target folder exists by now, so the fixture's contents land directly in it and
    // "assets/app.js" keeps its relative path.
    fs::copy(kFixture, dir, fs::copy_options::recursive);
  }
  ~ScratchSite() { fs::remove_all(dir); }
};

// Packs once for the whole suite, because compressing the files again for each test would give the
// same table. The tests must leave the shared table unchanged.
class PackedFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto p = pack::pack_folder(kFixture);
    ASSERT_TRUE(p.ok()) << p.error();
    folder_ = new pack::PackedFolder(std::move(*p));
    view_ = new pack::PackedView(*folder_);
  }
  static void TearDownTestSuite() {
    // The view goes first, as its table holds spans over storage that folder_ owns.
    delete view_;
    delete folder_;
  }
  static const AssetTable &table() { return view_->table(); }
  static pack::PackedFolder *folder_;
  static pack::PackedView *view_;
};
pack::PackedFolder *PackedFixture::folder_ = nullptr;
pack::PackedView *PackedFixture::view_ = nullptr;

TEST(PerfectLayout, EveryKeyLandsAloneWhereTheLookupStepsPutIt) {
  // The counts sit around the rule of one pair per five keys, rounded up: 5 keys need 9 / 5 = 1
  // pair, 6 need 2, 47 need 10 and 300 need 60.
  for (uint32_t n : {1u, 2u, 5u, 6u, 47u, 300u}) {
    std::vector<std::string> keys;
    for (uint32_t i = 0; i < n; i++) {
      std::string key = "/assets/file-";
      key += std::to_string(i * 7919);
      key += ".js";
      keys.push_back(key);
    }
    auto layout = pack::layout_keys(keys);
    ASSERT_TRUE(layout.ok()) << layout.error();
    EXPECT_EQ(layout->pairs.size(), (n + 4) / 5) << n << " keys";
    ASSERT_EQ(layout->order.size(), n);
    EXPECT_EQ(std::set<uint32_t>(layout->order.begin(), layout->order.end()).size(), n) << "a key placed twice";
    auto pairs = pairs_of(layout->pairs);
    // order maps a slot to the index of its key, so the key found at slot i must hash back to i
    // when the reference does the arithmetic.
    for (uint32_t i = 0; i < n; i++)
      EXPECT_EQ(reference::table_index(layout->key, keys[layout->order[i]], pairs, n), i) << keys[layout->order[i]];
  }
}

TEST(FastMod, AgreesWithDivisionAtTheEdges) {
  // Divisor 1 is the special case: its multiplier wraps to 0, so the product is 0 for any x, which
  // is the right remainder.
  const uint32_t divisors[] = {1, 2, 3, 5, 7, 10, 47, 1000, 65537, 0x7fffffffu, 0x80000000u, 0xfffffffeu, 0xffffffffu};
  for (uint32_t d : divisors) {
    FastMod mod(d);
    // These sums wrap at 32 bits for the largest divisors, which still gives valid inputs: for d =
    // 0xffffffff, d + 1 is 0 and 2 * d - 1 is 0xfffffffd.
    std::vector<uint32_t> xs = {0, 1, d - 1, d, d + 1, 2 * d - 1, 0x7fffffffu, 0x80000000u, 0xfffffffeu, 0xffffffffu};
    // Seeding the generator with the divisor gives the same 64 extra values on each run; the upper
    // half is taken because the low bits of such a generator repeat after short periods.
    uint64_t lcg = d;
    for (int i = 0; i < 64; i++) xs.push_back(static_cast<uint32_t>((lcg = lcg * 6364136223846793005ULL + 1) >> 32));
    for (uint32_t x : xs) EXPECT_EQ(mod(x), x % d) << x << " mod " << d;
  }
}

TEST(PerfectLayout, NoKeysMakeAnEmptyTableAndDuplicatesAreRefused) {
  auto empty = pack::layout_keys({});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->pairs.empty());
  // A default table lacks even "/index.html", so the fallback has nothing to give and serve has to
  // report NotFound.
  AssetTable t;
  EXPECT_EQ(t.get("/index.html"), nullptr);
  EXPECT_EQ(resolve_request(t, "/"), nullptr);
  auto served = serve(t, "/");
  ASSERT_FALSE(served.ok());
  EXPECT_EQ(served.error(), AssetError::NotFound);

  // Equal keys hash alike under any hash key, so no layout could part them.
  std::vector<std::string> twice = {"/a", "/b", "/a"};
  EXPECT_FALSE(pack::layout_keys(twice).ok());
}

TEST_F(PackedFixture, EveryFileFindsItselfAndDecodesToItsBytes) {
  auto files = page_files::by_key(kFixture);
  // Equal counts, together with finding each file's key below, rule out surplus entries.
  ASSERT_EQ(table().assets.entries().size(), files.size());
  auto pairs = pairs_of(table().assets.pairs());
  for (const auto &[key, bytes] : files) {
    const EmbeddedAsset *a = table().get(key);
    ASSERT_NE(a, nullptr) << key;
    EXPECT_EQ(a->key, key);
    // The distance from the first entry is the slot number, which the reference must arrive at on
    // its own.
    uint32_t at = static_cast<uint32_t>(a - table().assets.entries().data());
    EXPECT_EQ(at, reference::table_index(table().assets.key(), key, pairs, uint32_t(files.size()))) << key;
    EXPECT_EQ(a->size, bytes.size()) << key;
    auto body = decompress(*a);
    ASSERT_TRUE(body.ok()) << key;
    EXPECT_EQ(*body, bytes) << key;
  }
}

TEST_F(PackedFixture, KeysNotInTheTableFindNothingThoughTheirHashPicksAnEntry) {
  auto pairs = pairs_of(table().assets.pairs());
  uint32_t n = static_cast<uint32_t>(table().assets.entries().size());
  // Near misses: no leading slash, a cut extension, another letter case and the empty text.
  for (std::string_view missing : {"index.html", "/nope", "/assets/app.j", "/ASSETS/app.js", ""}) {
    // Any text hashes to some slot. The entry there has a different key, so it is the final key
    // comparison that must turn the lookup away.
    uint32_t at = reference::table_index(table().assets.key(), missing, pairs, n);
    EXPECT_NE(table().assets.entries()[at].key, missing);
    EXPECT_EQ(table().get(missing), nullptr) << missing;
  }
}

TEST_F(PackedFixture, RequestPathsServeByTheRule) {
  auto files = page_files::by_key(kFixture);
  struct Case {
    std::string_view request, file, type;
  } cases[] = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/assets/app.js", "/assets/app.js", "text/javascript"},
      {"assets/app.js", "/assets/app.js", "text/javascript"},  // no leading "/": made a key
      {"//assets/app.js", "/assets/app.js", "text/javascript"},  // only one "/" is dropped
      {"/assets/style.css", "/assets/style.css", "text/css"},
      {"/assets/font.woff2", "/assets/font.woff2", "font/woff2"},
      {"/about", "/about.html", "text/html"},       // p + ".html"
      {"/docs", "/docs/index.html", "text/html"},   // p + "/index.html"
      {"/empty.txt", "/empty.txt", "application/octet-stream"},
      {"/image/abc", "/index.html", "text/html"},   // the page's own addresses
      {"/nope", "/index.html", "text/html"},
      {"/assets/missing.js", "/index.html", "text/html"},
  };
  for (const Case &c : cases) {
    auto served = serve(table(), c.request);
    ASSERT_TRUE(served.ok()) << c.request;
    EXPECT_EQ(served->key, c.file) << c.request;
    // The type follows the file served and not the request: "/assets/missing.js" falls back to the
    // page and must be text/html.
    EXPECT_EQ(served->content_type, c.type) << c.request;
    EXPECT_EQ(served->body, files.at(std::string(c.file))) << c.request;
  }
}

// Served bodies reuse the buffers of dropped ones: a body keeps its own bytes and size while others
// are served, and a dropped body's buffer serves the next request.
TEST_F(PackedFixture, ServedBodiesKeepTheirBytesWhileBuffersAreReused) {
  const auto files = page_files::by_key(kFixture);
  std::vector<std::string> keys;
  for (const auto &[key, bytes] : files) keys.push_back(key);
  // From the second round on there are buffers dropped with the previous held, last used for files
  // of other sizes, so leftover bytes or a stale size would show.
  for (int round = 0; round < 3; ++round) {
    std::vector<Served> held;
    for (const std::string &k : keys) {
      auto served = serve(table(), k);
      ASSERT_TRUE(served.ok()) << k;
      held.push_back(std::move(*served));
    }
    // Every body checked only after all were served: none shares a buffer with another.
    for (size_t i = 0; i < keys.size(); ++i) {
      EXPECT_EQ(held[i].body.size(), files.at(keys[i]).size()) << keys[i] << " round " << round;
      EXPECT_EQ(held[i].body, files.at(keys[i])) << keys[i] << " round " << round;
    }
  }
  // Only the address is kept. served is dropped at the closing brace, and afterwards the pointer
  // is compared but not read through.
  const uint8_t *first = nullptr;
  {
    auto served = serve(table(), "/assets/app.js");
    ASSERT_TRUE(served.ok());
    first = served->body.data();
  }
  auto again = serve(table(), "/assets/app.js");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->body.data(), first) << "the dropped body's buffer is taken again";
  EXPECT_EQ(again->body, files.at("/assets/app.js"));
}

// In the two rows with a wrong size the stream itself is whole, so the mismatch with the recorded
// size must be enough to refuse it, in either direction.
TEST_F(PackedFixture, StreamsThatDoNotDecodeToTheRecordedSizeAreRefused) {
  const EmbeddedAsset *js = table().get("/assets/app.js");
  ASSERT_NE(js, nullptr);
  // A copy, because the other tests share the table's bytes. It must outlive cases, whose last row
  // refers to it.
  std::vector<uint8_t> flipped(js->bytes.begin(), js->bytes.end());
  flipped[flipped.size() / 2] ^= 0x55;
  struct Case {
    const char *what;
    EmbeddedAsset asset;
  } cases[] = {
      {"truncated stream", {js->key, js->bytes.first(js->bytes.size() - 1), js->size}},
      {"recorded size too small", {js->key, js->bytes, js->size - 1}},
      {"recorded size too large", {js->key, js->bytes, js->size + 1}},
      {"no bytes at all", {js->key, {}, js->size}},
      {"changed byte", {js->key, flipped, js->size}},
  };
  for (const Case &c : cases) {
    auto body = decompress(c.asset);
    // A flipped byte may still decode; then it must not pass as the file.
    if (body.ok()) {
      EXPECT_NE(*body, page_files::read(kFixture / "assets/app.js")) << c.what;
      continue;
    }
    EXPECT_EQ(body.error(), AssetError::Corrupt) << c.what;
  }
}

TEST(ContentType, ByExtension) {
  struct Case {
    std::string_view path, type;
  } cases[] = {
      {"/assets/index-CWk2442g.js", "text/javascript"},  // module scripts load only with this
      {"/x.mjs", "text/javascript"},
      {"/index.html", "text/html"},
      {"/assets/index.css", "text/css"},
      {"/icon.png", "image/png"},
      {"/vite.svg", "image/svg+xml"},
      {"/f.woff", "font/woff"},
      {"/f.woff2", "font/woff2"},
      {"/data.json", "application/json"},
      {"/README", "application/octet-stream"},
      {"/dir.d/file", "application/octet-stream"},  // a dot in a folder name is no extension
      {"/x.jsx", "application/octet-stream"},
  };
  // Extensions have to match whole: ".jsx" must not pass as ".js", nor ".woff2" as ".woff".
  for (const Case &c : cases) EXPECT_EQ(content_type(c.path), c.type) << c.path;
}

TEST(ScriptHashes, OnePerScriptFileEqualToTheDigestOfItsBytes) {
  ScratchSite site;
  auto before = pack::pack_folder(site.dir);
  ASSERT_TRUE(before.ok()) << before.error();
  ASSERT_EQ(before->script_hashes.size(), 1u);
  const std::string &hash = before->script_hashes[0];
  EXPECT_EQ(hash, page_files::script_hash(page_files::read(site.dir / "assets/app.js")));
  // An opening quote and "sha256-" make 8 characters, the base64 of 32 bytes makes 44 and the
  // closing quote 1: 53 together.
  EXPECT_EQ(hash.size(), 53u);

  // One changed byte of the script changes its hash and nothing else about the table's keys.
  auto js = page_files::read(site.dir / "assets/app.js");
  js[0] ^= 1;
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // pack_folder reads the file again.
  std::ofstream(site.dir / "assets/app.js", std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char *>(js.data()), std::streamsize(js.size()));
  auto after = pack::pack_folder(site.dir);
  ASSERT_TRUE(after.ok()) << after.error();
  ASSERT_EQ(after->script_hashes.size(), 1u);
  EXPECT_NE(after->script_hashes[0], hash);
  EXPECT_EQ(after->script_hashes[0], page_files::script_hash(js));
  // The hash key is chosen from the file names alone, so changed contents leave it as it was.
  EXPECT_EQ(after->key, before->key);

  // A second script gets its own hash.
  std::ofstream(site.dir / "assets/more.js") << "export const x = 1;\n";
  auto two = pack::pack_folder(site.dir);
  ASSERT_TRUE(two.ok()) << two.error();
  EXPECT_EQ(two->script_hashes.size(), 2u);
}

TEST(PackFolder, RefusesWhatIsNoFolder) {
  // A missing path and a plain file both fail the check for a folder before any listing starts.
  EXPECT_FALSE(pack::pack_folder(kFixture / "no-such-folder").ok());
  EXPECT_FALSE(pack::pack_folder(kFixture / "index.html").ok());
}

}  // namespace

}  // namespace assets_test
