// The kept window state file: which records survive reading, the file's shape, where it lives and
// how it is replaced, and the whole-text write under it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/tests/support/temp_files.h"
#include "dashboard/shell/gtk/window_state.hpp"

namespace window_state_test {

using namespace vorn::shell;

namespace {

// The whole record that the cases below damage one value at a time. Its numbers all differ, so a
// value read into the wrong field shows.
const char *kGood =
    R"({"width":900,"height":700,"x":10,"y":20,"prev_x":5,"prev_y":6,"maximized":true,"visible":false,"decorated":false,"fullscreen":false})";

// Joins plain text, so the record may be broken JSON. The label is not escaped.
std::string with(const std::string &label, const std::string &record) { return "{\"" + label + "\":" + record + "}"; }

// Changes the first match in its own copy. The searched text must be there: otherwise find gives
// npos and std::string::replace throws, so a case that no longer fits kGood cannot pass unnoticed.
std::string replace(std::string text, const std::string &from, const std::string &to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

}  // namespace

TEST(WindowStateFile, KeepsOnlyWholeRecords) {
  struct Case {
    const char *what;
    std::string text;
    bool kept;
  };
  // One flaw drops the record; nothing is filled in or rounded. The position 4294967296 is 2^32,
  // which cut to 32 bits would become a believable 0.
  const Case cases[] = {
      {"a whole record", with("main", kGood), true},
      {"extra keys are ignored", with("main", replace(kGood, "{", R"({"extra":[1],)")), true},
      {"a missing key", with("main", replace(kGood, R"("prev_y":6,)", "")), false},
      {"a text where a number belongs", with("main", replace(kGood, "900", "\"900\"")), false},
      {"a number where a flag belongs", with("main", replace(kGood, "\"visible\":false", "\"visible\":0")), false},
      {"a fractional size", with("main", replace(kGood, "900", "900.5")), false},
      {"a size of zero", with("main", replace(kGood, "900", "0")), false},
      {"a position beyond 32 bits", with("main", replace(kGood, "\"x\":10", "\"x\":4294967296")), false},
      {"a record that is no object", with("main", "[1,2]"), false},
      {"a file that is no object", "[]", false},
      {"a file that is no JSON", "{\"main\":", false},
      {"an empty file", "", false},
  };
  for (const Case &c : cases) {
    WindowStates s = parse_window_states(c.text);
    EXPECT_EQ(s.count("main"), c.kept ? 1u : 0u) << c.what;
  }
  WindowStates s = parse_window_states(with("main", kGood));
  // The order is width, height, x, y, prev_x, prev_y, then maximized, visible, decorated,
  // fullscreen.
  WindowState want{900, 700, 10, 20, 5, 6, true, false, false, false};
  EXPECT_EQ(s["main"], want);
}

TEST(WindowStateFile, WritesTenKeysPerLabelAndReadsThemBack) {
  WindowStates states;
  // Negative positions are valid, as for a window partly off the left edge, and must survive the
  // round trip.
  states["main"] = WindowState{1200, 800, -40, 30, -40, 30, false, true, true, false};
  states["other"] = WindowState{300, 200, 0, 0, 1, 2, true, false, false, true};
  nlohmann::json doc = nlohmann::json::parse(format_window_states(states));
  ASSERT_TRUE(doc.is_object());
  EXPECT_EQ(doc.size(), 2u);
  for (auto &[label, rec] : doc.items()) {
    // Ten entries together with the ten names below leave no room for an extra key.
    EXPECT_EQ(rec.size(), 10u) << label;
    for (const char *key : {"width", "height", "x", "y", "prev_x", "prev_y", "maximized", "visible", "decorated",
                            "fullscreen"})
      EXPECT_TRUE(rec.contains(key)) << label << " lacks " << key;
  }
  EXPECT_EQ(doc["main"]["x"], -40);
  EXPECT_EQ(parse_window_states(format_window_states(states)), states);
}

TEST(WindowStateFile, ConfigFolderFromTheEnvironment) {
  struct Case {
    const char *xdg, *home;
    std::optional<std::string> want;
  };
  // An absolute XDG_CONFIG_HOME wins, even without HOME. A relative, empty or unset one falls back
  // to .config under HOME, and with neither there is no folder.
  const Case cases[] = {
      {"/x/conf", "/home/u", "/x/conf/app"},
      {"relative/conf", "/home/u", "/home/u/.config/app"},
      {"", "/home/u", "/home/u/.config/app"},
      {nullptr, "/home/u", "/home/u/.config/app"},
      {nullptr, nullptr, std::nullopt},
      {"/x/conf", nullptr, "/x/conf/app"},
  };
  // Copied into strings because the setenv and unsetenv calls below may invalidate what getenv
  // returned. The environment belongs to the whole process, so it is put back at the end.
  std::string old_xdg = getenv("XDG_CONFIG_HOME") ? getenv("XDG_CONFIG_HOME") : "";
  std::string old_home = getenv("HOME") ? getenv("HOME") : "";
  for (const Case &c : cases) {
    if (c.xdg) setenv("XDG_CONFIG_HOME", c.xdg, 1); else unsetenv("XDG_CONFIG_HOME");
    if (c.home) setenv("HOME", c.home, 1); else unsetenv("HOME");
    EXPECT_EQ(config_dir("app"), c.want) << (c.xdg ? c.xdg : "(no XDG)") << " " << (c.home ? c.home : "(no HOME)");
  }
  if (old_xdg.empty()) unsetenv("XDG_CONFIG_HOME"); else setenv("XDG_CONFIG_HOME", old_xdg.c_str(), 1);
  setenv("HOME", old_home.c_str(), 1);
}

TEST(WindowStateFile, SavedWholeIntoANewFolderAndUnreadableFilesGiveNothing) {
  coretest::TempDir dir("window-state");
  ASSERT_FALSE(dir.path.empty());
  // Neither deeper nor app exists yet, so the save has to make both levels.
  std::string path = dir.path + "/deeper/app/.window-state.json";
  EXPECT_TRUE(load_window_states(path).empty());  // missing

  WindowStates states;
  states["main"] = WindowState{900, 700, 1, 2, 1, 2, false, true, true, false};
  ASSERT_TRUE(save_window_states(path, states).ok());
  EXPECT_EQ(load_window_states(path), states);
  // Replaced by rename: the folder holds the file and no leftover temporary.
  size_t entries = 0;
  // Directory entries have a non-empty name, so each one adds 1. Names with a leading dot are
  // listed too, which is how a hidden temporary would be noticed.
  for (auto &e : std::filesystem::directory_iterator(dir.path + "/deeper/app")) entries += e.path().filename() != "";
  EXPECT_EQ(entries, 1u);

  // The stream is a temporary, flushed and closed at the end of this statement, so the load below
  // sees the cut-off record.
  std::ofstream(path, std::ios::trunc) << "{\"main\": {\"width\": 9";
  EXPECT_TRUE(load_window_states(path).empty());

  // A folder where the file's folder should be: the save reports why and changes nothing.
  std::string blocked = dir.path + "/file";
  // This is a regular file, so no folder can be made beneath it, whatever rights the test runs
  // with. The error has to name this path.
  std::ofstream(blocked) << "x";
  auto r = save_window_states(blocked + "/app/.window-state.json", states);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find(blocked), std::string::npos) << r.error();
}

// A text many times a pipe's buffer, read while it is written, arrives whole and in order; a full
// device is reported with its reason instead of counting as written.
TEST(WindowStateFile, WriteAllDeliversEveryByteOrSaysWhyNot) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string text(1 << 20, '\0');
  // The values repeat only every 2048 bytes, so a shift by one 1000-byte read shows in the
  // comparison.
  for (size_t i = 0; i < text.size(); i++) text[i] = static_cast<char>(i * 131 >> 3);
  std::string got;
  // Without a reader running beside it, write_all would block for good once the pipe is full.
  std::thread reader([&] {
    char buf[1000];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  auto wrote = write_all(fds[1], text);
  // Closed before the join: read returns 0 only when the last write end is gone, so the other
  // order would wait forever. After the join, got belongs to this thread alone.
  close(fds[1]);
  reader.join();
  close(fds[0]);
  EXPECT_TRUE(wrote.ok());
  // A plain truth check, so a failure prints two sizes and not a megabyte of text.
  EXPECT_TRUE(got == text) << got.size() << " of " << text.size() << " bytes";

  // Linux fails each write to /dev/full with ENOSPC, a full disk without filling one.
  int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  auto refused = write_all(full, "x");
  close(full);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), strerror(ENOSPC));
}

}  // namespace window_state_test
