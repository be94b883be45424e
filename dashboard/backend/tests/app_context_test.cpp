// The dashboard's context as the shell receives it: the window record, the page's command grants,
// the package record, the window icon, and the embedded page checked against <build>/webui/dist.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>

#include "dashboard/backend/app_context.hpp"
#include "dashboard/backend/embedded.hpp"
#include "dashboard/shell/tests/support/page_files.hpp"
#include "dashboard/shell/tests/support/reference_siphash.hpp"

namespace app_context_test {

namespace {

using namespace vorn::shell;
namespace fs = std::filesystem;

// The build's own output on disk, which the EmbeddedPage tests hold the embedded table against.
// VORN_BINARY_DIR is a string the build defines, so the path is fixed at compile time.
const fs::path kDist = fs::path(VORN_BINARY_DIR) / "webui/dist";

// Builds from the real embedded assets and moves the context out of the result, so each test owns
// a separate one. Pointers and references taken from it, such as the window or the authority, stay
// valid only while that local lives.
AppContext context() {
  auto ctx = vorn::dashboard::build_app_context(vorn::dashboard::embedded_assets());
  if (!ctx.ok()) ADD_FAILURE() << ctx.error();
  return std::move(*ctx);
}

TEST(AppContext, WindowMainAndTheConfiguration) {
  AppContext ctx = context();
  EXPECT_EQ(ctx.config.product_name, "Vorn");
  EXPECT_EQ(ctx.config.version, "0.1.6");
  EXPECT_EQ(ctx.config.identifier, "vorn-dashboard");
  EXPECT_FALSE(ctx.config.content_security_policy.has_value());
  ASSERT_EQ(ctx.config.windows.size(), 1u);
  const WindowConfig *w = ctx.window("main");
  // Fatal, because every check from here on reads through w.
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(ctx.window("other"), nullptr);
  EXPECT_TRUE(w->create);
  EXPECT_EQ(w->url, "index.html");
  EXPECT_EQ(w->title, "Vorn");
  EXPECT_EQ(w->width, 1200.0);
  EXPECT_EQ(w->height, 800.0);
  // Six fields in one check: a single one that is set fails it, and the message does not tell
  // which.
  EXPECT_FALSE(w->x || w->y || w->min_width || w->max_width || w->min_height || w->max_height);
  EXPECT_FALSE(w->center);
  EXPECT_FALSE(w->maximized);
  EXPECT_FALSE(w->fullscreen);
  EXPECT_TRUE(w->resizable && w->maximizable && w->minimizable && w->closable);
  EXPECT_TRUE(w->decorations);  // until the setup hook removes them
  EXPECT_TRUE(w->shadow);
  EXPECT_TRUE(w->visible && w->focus);
  EXPECT_FALSE(w->transparent || w->always_on_top || w->skip_taskbar);
  EXPECT_EQ(w->title_bar_style, TitleBarStyle::Overlay);
  EXPECT_TRUE(w->hidden_title);
  EXPECT_FALSE(w->theme.has_value());
}

TEST(AppContext, PackageVersionComparesAsZeroOneSix) {
  AppContext ctx = context();
  EXPECT_EQ(ctx.package.name, "Vorn");
  const SemVer &v = ctx.package.version;
  EXPECT_EQ(v.major, 0u);
  EXPECT_EQ(v.minor, 1u);
  EXPECT_EQ(v.patch, 6u);
  EXPECT_EQ(v, *SemVer::parse("0.1.6"));
  // Under semantic versioning a pre-release sorts before its release, so 0.1.6 must be greater
  // than 0.1.6-rc.1 although major, minor and patch are equal.
  EXPECT_GT(v, *SemVer::parse("0.1.6-rc.1"));
  EXPECT_LT(v, *SemVer::parse("0.1.7"));
  EXPECT_EQ(ctx.package.authors.size(), 1u);
  EXPECT_TRUE(ctx.package.package_name.starts_with("vorn-dashboard-backend"));
}

TEST(AppContext, PageMayCallTheGrantedCommandsOnlyFromItsOwnWindow) {
  AppContext ctx = context();
  const CommandAuthority &a = ctx.authority;
  // An exact count: granting or withdrawing a command fails here until the number is changed with
  // it, so the page's reach cannot grow unnoticed.
  EXPECT_EQ(a.grants.size(), 99u);
  for (const auto &[key, entries] : a.grants) {
    EXPECT_TRUE(key.starts_with("plugin:")) << key;
    // Fatal, since entries[0] is read next; the same holds for the windows list below. One entry
    // with one window means no key is granted to a second window or origin by another entry.
    ASSERT_EQ(entries.size(), 1u) << key;
    EXPECT_EQ(entries[0].context, Origin::Local) << key;
    ASSERT_EQ(entries[0].windows.size(), 1u) << key;
    EXPECT_EQ(entries[0].windows[0].text(), "main") << key;
  }

  const char *title_bar[] = {"minimize", "toggle_maximize", "is_maximized", "close",
                             "show",     "unminimize",      "set_focus",    "start_dragging"};
  // Each key is tried three ways. Only the window label or the origin differs from the allowed
  // call, so a refusal shows that this one value is enough to deny it.
  for (const char *cmd : title_bar) {
    std::string key = grant_key("window", cmd);
    EXPECT_TRUE(a.allows(key, "main", Origin::Local)) << key;
    EXPECT_FALSE(a.allows(key, "other", Origin::Local)) << key;
    EXPECT_FALSE(a.allows(key, "main", Origin::Remote)) << key;
  }
  // Near neighbours of granted commands are here on purpose: toggle_maximize is granted but
  // maximize is not, show is granted but hide is not.
  const char *refused[] = {
      "plugin:window|set_title",        "plugin:window|set_size",        "plugin:window|set_decorations",
      "plugin:window|set_position",     "plugin:window|set_fullscreen",  "plugin:window|maximize",
      "plugin:window|hide",             "plugin:window|destroy",         "plugin:autostart|enable",
      "plugin:autostart|disable",       "plugin:autostart|is_enabled",   "plugin:window-state|save_window_state",
      "plugin:window-state|restore_state", "plugin:window-state|filename", "plugin:log|log",
      "plugin:shell|open",              "plugin:app|app_show",           "plugin:webview|create_webview",
  };
  for (const char *key : refused) EXPECT_FALSE(a.allows(key, "main", Origin::Local)) << key;
  // The list above names single commands; this pass rules out the three plugins as a whole,
  // including commands the list does not mention.
  for (const auto &[key, entries] : a.grants) {
    EXPECT_FALSE(key.starts_with("plugin:autostart|") || key.starts_with("plugin:window-state|") ||
                 key.starts_with("plugin:log|"))
        << key;
  }
  EXPECT_TRUE(a.allows("plugin:app|shell_version", "main", Origin::Local));
  // These names carry no "plugin:" prefix and have no entry in the grants, yet allows() accepts
  // them from the main window. Absence from the grants therefore means refusal for plugin
  // commands, not for these.
  for (const char *own : {"rpc_init", "rpc_send", "webui_log"}) {
    EXPECT_EQ(a.grants.count(own), 0u);
    EXPECT_TRUE(a.allows(own, "main", Origin::Local)) << own;
  }
}

TEST(AppContext, DefaultIconIsTheCommittedPngAsRgba) {
  AppContext ctx = context();
  ASSERT_EQ(ctx.default_icon.width, 32u);
  ASSERT_EQ(ctx.default_icon.height, 32u);
  // 32 x 32 pixels at four bytes each: 4096.
  ASSERT_EQ(ctx.default_icon.rgba.size(), 4096u);
  // A second decoder: ImageMagick, where installed.
  std::string cmd = "convert '" VORN_SOURCE_DIR "/dashboard/backend/icons/32x32.png' -depth 8 rgba:- 2>/dev/null";
  FILE *p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  // Twice the expected 4096 bytes, so output that is too long shows up as a size mismatch instead
  // of being cut down to a match.
  std::vector<uint8_t> want(8192);
  size_t got = fread(want.data(), 1, want.size(), p);
  int status = pclose(p);
  // Skips only the comparison with the second decoder; the size checks above have already run. A
  // convert that is installed but fails on the file also ends here.
  if (status != 0 || got == 0) GTEST_SKIP() << "ImageMagick's convert is not available";
  want.resize(got);
  EXPECT_EQ(std::vector<uint8_t>(ctx.default_icon.rgba.begin(), ctx.default_icon.rgba.end()), want);
}

// Pairs the table compiled into the program with the files on disk, both under keys such as
// "/index.html". GoogleTest makes a new fixture for each test, so the files are read afresh every
// time, and a fatal failure in SetUp keeps the test body from running.
class EmbeddedPage : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::is_directory(kDist)) << kDist << " is missing: build the webui target";
    files_ = page_files::by_key(kDist);
  }
  AssetTable table_ = vorn::dashboard::embedded_assets();
  std::map<std::string, std::vector<uint8_t>> files_;

  // The first script under /assets/ in the map's key order, or "" when there is none.
  std::string script_key() const {
    for (const auto &[key, bytes] : files_)
      if (key.starts_with("/assets/") && key.ends_with(".js")) return key;
    return "";
  }
};

TEST_F(EmbeddedPage, EveryBuiltFileIsCarriedAndFoundByTheTableSteps) {
  // Fatal, because n below serves as the size of both the table and the file set.
  ASSERT_EQ(table_.assets.entries().size(), files_.size());
  std::vector<std::pair<uint32_t, uint32_t>> pairs;
  for (const Displacement &d : table_.assets.pairs()) pairs.emplace_back(d.d1, d.d2);
  // One displacement pair for every five files, rounded up: 5 files give 9 / 5 = 1, 6 files give
  // 10 / 5 = 2.
  EXPECT_EQ(pairs.size(), (files_.size() + 4) / 5);
  const uint32_t n = static_cast<uint32_t>(files_.size());
  for (uint32_t i = 0; i < n; i++) {
    const EmbeddedAsset &e = table_.assets.entries()[i];
    EXPECT_TRUE(files_.count(std::string(e.key))) << e.key << " is no built file";
    // The independent hash agrees on h1 and h2, and so on the index.
    auto want = reference::siphash13_128(0, table_.assets.key(), e.key);
    auto got = siphash13_128(0, table_.assets.key(), e.key);
    EXPECT_EQ(got.h1, want.first) << e.key;
    EXPECT_EQ(got.h2, want.second) << e.key;
    // The key must hash to the very slot it sits in. Two slots therefore cannot hold the same key,
    // and with the equal sizes checked above, each built file has exactly one entry.
    EXPECT_EQ(reference::table_index(table_.assets.key(), e.key, pairs, n), i) << e.key;
    // Compares addresses: the lookup must return the entry in the table itself.
    EXPECT_EQ(table_.get(e.key), &e) << e.key;
  }
  // A key that is not carried still hashes to some occupied slot, so get() has to compare the
  // stored key before it answers. "index.html" lacks the leading slash and so counts as missing.
  for (std::string_view missing : {"index.html", "/nope"}) {
    const EmbeddedAsset &picked = table_.assets.entries()[reference::table_index(table_.assets.key(), missing, pairs, n)];
    EXPECT_NE(picked.key, missing);
    EXPECT_EQ(table_.get(missing), nullptr) << missing;
  }
}

TEST_F(EmbeddedPage, ServedBodiesEqualTheBuiltFiles) {
  for (const auto &[key, bytes] : files_) {
    auto served = serve(table_, key);
    ASSERT_TRUE(served.ok()) << key;
    EXPECT_EQ(served->key, key);
    EXPECT_EQ(served->body, bytes) << key;
  }
  std::string script = script_key();
  ASSERT_FALSE(script.empty());
  // Requests whose path is not always a key: "/" and "/index" lead to the entry document, and so
  // do "/image/abc" and "/people", which name no file. Only the script is served under its own
  // key.
  struct Case {
    std::string request, file, type;
  } cases[] = {
      {"/", "/index.html", "text/html"},
      {"/index", "/index.html", "text/html"},
      {script, script, "text/javascript"},
      {"/image/abc", "/index.html", "text/html"},
      {"/people", "/index.html", "text/html"},
  };
  for (const Case &c : cases) {
    auto served = serve(table_, c.request);
    ASSERT_TRUE(served.ok()) << c.request;
    EXPECT_EQ(served->key, c.file) << c.request;
    EXPECT_EQ(served->content_type, c.type) << c.request;
    EXPECT_EQ(served->body, files_.at(c.file)) << c.request;
  }
}

TEST_F(EmbeddedPage, EntryDocumentLoadsOnlyCarriedFiles) {
  std::string html = page_files::text(files_.at("/index.html"));
  EXPECT_NE(html.find("<script type=\"module\""), std::string::npos);
  EXPECT_NE(html.find("<title>Vorn Dashboard</title>"), std::string::npos);
  EXPECT_NE(html.find("<div id=\"root\"></div>"), std::string::npos);
  // Every absolute src or href must name a file of the table, not fall back to the entry document.
  std::regex ref("(?:src|href)=\"(/[^\"]*)\"");
  int refs = 0;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), ref); it != std::sregex_iterator(); ++it, refs++)
    EXPECT_NE(table_.get((*it)[1].str()), nullptr) << (*it)[1].str();
  // Without a minimum, a pattern that matched nothing would let the loop above pass without
  // checking a single reference.
  EXPECT_GE(refs, 3) << "script, stylesheet and icon";
}

TEST_F(EmbeddedPage, ScriptHashIsTheDigestOfTheBuiltScript) {
  // Fatal, as the element is indexed next. A build that emits a second hashed script fails here.
  ASSERT_EQ(table_.script_hashes.size(), 1u);
  EXPECT_EQ(table_.script_hashes[0].kind, ScriptHashKind::Script);
  EXPECT_EQ(table_.script_hashes[0].text, page_files::script_hash(files_.at(script_key())));
  EXPECT_EQ(table_.script_hashes[0].text.size(), 53u);
  EXPECT_TRUE(table_.page_hashes.entries().empty());
}

}  // namespace

}  // namespace app_context_test
