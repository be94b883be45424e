// The autostart entry's launch line: plain paths as they are, paths a launcher would split or
// expand quoted and escaped so that it starts this program.
#include <gtest/gtest.h>

#include <string>

#include "dashboard/shell/gtk/app.hpp"

namespace vorn::shell {
namespace autostart_test {

namespace {

// Checks the text that autostart_entry returns, without writing a file. exec_line_with cuts the
// "Exec=" line out of a whole entry, so the table test compares that line alone, while the last
// test compares one full entry and then arguments behind a quoted path.
std::string exec_line_with(const std::string &program, const std::string &arguments) {
  std::string entry = autostart_entry("Vorn", program, arguments);
  size_t at = entry.find("\nExec=");
  // Starting one past the line end found above keeps the search from returning that same one.
  size_t end = entry.find('\n', at + 1);
  return entry.substr(at + 1, end - at - 1);
}
std::string exec_line(const std::string &program) { return exec_line_with(program, ""); }

TEST(AutostartEntry, QuotesAndEscapesOnlyWhatALauncherWouldMisread) {
  struct Case {
    const char *program;
    const char *line;  // as it stands in the file
  };
  // Inside quotes the escaping backslash is itself doubled: a dollar sign stands behind two
  // backslashes, and a single backslash becomes four. A percent sign is doubled without quotes.
  // Empty arguments still leave the space after the path.
  const Case cases[] = {
      {"/usr/bin/vorn-dashboard", "Exec=/usr/bin/vorn-dashboard "},
      {"/opt/vorn_1.2-x+y@z,w=v/bin", "Exec=/opt/vorn_1.2-x+y@z,w=v/bin "},
      {"/home/a b/vorn", "Exec=\"/home/a b/vorn\" "},
      {"/opt/it's/vorn", "Exec=\"/opt/it's/vorn\" "},
      {"/opt/a;b|c&d/vorn", "Exec=\"/opt/a;b|c&d/vorn\" "},
      {"/opt/$HOME/vorn", "Exec=\"/opt/\\\\$HOME/vorn\" "},
      {"/opt/say \"hi\"/vorn", "Exec=\"/opt/say \\\\\"hi\\\\\"/vorn\" "},
      {"/opt/back\\slash", "Exec=\"/opt/back\\\\\\\\slash\" "},
      {"/opt/`cmd`/vorn", "Exec=\"/opt/\\\\`cmd\\\\`/vorn\" "},
      {"/opt/100%u/vorn", "Exec=/opt/100%%u/vorn "},
      {"/opt/new\nline", "Exec=\"/opt/new\\nline\" "},
  };
  for (const Case &c : cases) EXPECT_EQ(exec_line(c.program), c.line) << c.program;
}

TEST(AutostartEntry, IsTheWholeEntryWithoutAFinalLineEnd) {
  EXPECT_EQ(autostart_entry("Vorn", "/usr/bin/vorn-dashboard"),
            "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Vorn\nComment=Vornstartup script\n"
            "Exec=/usr/bin/vorn-dashboard \nStartupNotify=false\nTerminal=false");
  // The arguments stay outside the closing quote, so they are not read as part of the path.
  EXPECT_EQ(exec_line_with("/home/a b/vorn", "--autostart"), "Exec=\"/home/a b/vorn\" --autostart");
}

}  // namespace
}  // namespace autostart_test
}  // namespace vorn::shell
