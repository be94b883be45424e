// The desktop's colour scheme reaches GTK's dark preference: read from the settings portal at start
// and followed on change, against a stand-in portal on a private session bus.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/tests/support/temp_files.h"
#include "dashboard/shell/gtk/app.hpp"
#include "dashboard/shell/gtk/tests/support/display.hpp"

namespace colour_scheme_test {

using namespace std::chrono_literals;

namespace {

// Answers Read for the appearance's color-scheme with the number last written to its standard
// input, and signals each new one.
const char *kPortal = R"PY(
import sys
from gi.repository import Gio, GLib
xml = """<node><interface name="org.freedesktop.portal.Settings">
<method name="Read"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
<signal name="SettingChanged"><arg type="s"/><arg type="s"/><arg type="v"/></signal></interface></node>"""
iface = Gio.DBusNodeInfo.new_for_xml(xml).interfaces[0]
scheme = [int(sys.argv[1])]
def call(conn, sender, path, name, method, params, inv):
    ns, key = params.unpack()
    if (ns, key) == ("org.freedesktop.appearance", "color-scheme"):
        inv.return_value(GLib.Variant("(v)", (GLib.Variant("v", GLib.Variant("u", scheme[0])),)))
    else:
        inv.return_dbus_error("org.freedesktop.portal.Error.NotFound", "no such key")
conn = Gio.bus_get_sync(Gio.BusType.SESSION)
conn.register_object("/org/freedesktop/portal/desktop", iface, call, None, None)
def owned(*a):
    print("ready", flush=True)
Gio.bus_own_name_on_connection(conn, "org.freedesktop.portal.Desktop", 0, owned, None)
def on_line(ch, cond):
    line = sys.stdin.readline()
    if not line:
        loop.quit()
        return False
    scheme[0] = int(line)
    conn.emit_signal(None, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings", "SettingChanged",
                     GLib.Variant("(ssv)", ("org.freedesktop.appearance", "color-scheme", GLib.Variant("u", scheme[0]))))
    return True
GLib.io_add_watch(GLib.IOChannel.unix_new(0), GLib.IOCondition.IN | GLib.IOCondition.HUP, on_line)
loop = GLib.MainLoop()
loop.run()
)PY";

// A child with its standard input and output on pipes; killed with the test.
struct Child {
  pid_t pid = -1;
  // The test's own pipe ends: in feeds the child's standard input, out reads its standard output.
  // -1 marks an end that was not opened.
  int in = -1, out = -1;
  explicit Child(std::vector<std::string> argv) {
    int i[2], o[2];
    // Close-on-exec keeps these descriptors out of the programs started here; the copies dup2
    // makes as 0 and 1 do not carry the flag and survive.
    if (pipe2(i, O_CLOEXEC) || pipe2(o, O_CLOEXEC)) return;
    // Taken before the fork, because the death signal covers only a parent that dies after prctl.
    // The comparison in the child catches one that died earlier.
    pid_t parent = getpid();
    pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      dup2(i[0], 0);
      dup2(o[1], 1);
      std::vector<char *> args;
      for (auto &a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execvp(args[0], args.data());
      // Reached only when execvp failed. _exit keeps the forked copy from running on as a second
      // test process, and the parent sees the output end.
      _exit(127);
    }
    close(i[0]);
    // While this process held the write end, a dead child would never show as end of file, and
    // line() would block.
    close(o[1]);
    in = i[1];
    out = o[0];
  }
  // Blocks until a line end or the end of the output, so a child that failed to start gives an
  // empty string.
  std::string line() {
    std::string s;
    char c;
    while (read(out, &c, 1) == 1 && c != '\n') s += c;
    return s;
  }
  ~Child() {
    if (in >= 0) close(in);
    if (out >= 0) close(out);
    // The check matters: kill with -1 would signal every process this user may signal. waitpid
    // then reaps the child, which would otherwise stay a zombie.
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

bool prefers_dark() {
  // g_object_get writes a whole gboolean, which is an int, through the pointer; a bool would be
  // too small.
  gboolean dark = FALSE;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
  return dark;
}

// Runs the default main context without blocking, since the change arrives through it, and sleeps
// only when nothing was pending. It returns at once if the preference already has the wanted
// value.
bool pump_until(bool want, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (prefers_dark() != want) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(5ms);
  }
  return true;
}

}  // namespace

TEST(ColourScheme, FollowsTheSettingsPortal) {
  shelltest::TestDisplay display;
  if (display.name.empty()) GTEST_SKIP() << display.error;
  coretest::TempDir dir("colour-scheme");
  std::string bus_path = dir.file("bus");
  // Without forking, the daemon stays the direct child that the destructor kills. Locals go in
  // reverse order, so the portal ends before its bus.
  Child bus({"dbus-daemon", "--session", "--nofork", "--address=unix:path=" + bus_path, "--print-address=1"});
  std::string address = bus.line();
  if (address.empty()) GTEST_SKIP() << "dbus-daemon did not start";
  // Set before the portal is started and GTK initialised, as both take their bus or display from
  // the environment.
  setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  setenv("DISPLAY", display.name.c_str(), 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  setenv("GDK_BACKEND", "x11", 1);
  Child portal({"/usr/bin/python3", "-c", kPortal, "1"});
  // The portal prints this once it owns its bus name, so the build below finds it there to answer.
  ASSERT_EQ(portal.line(), "ready");

  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  // The preference must start out light, or the wait for dark after the build would prove nothing.
  ASSERT_FALSE(prefers_dark());
  vorn::shell::AppContext ctx;
  ctx.config.identifier = "vorn-colour-test";
  auto app = vorn::shell::Builder().build(std::move(ctx));
  ASSERT_TRUE(app.ok()) << app.error();
  EXPECT_TRUE(pump_until(true, 5s)) << "dark at start";
  // Each value flips the preference: dark from the start, then 0 light, 1 dark, 2 light. No wait
  // can therefore pass on the state left by the step before.
  for (const char *scheme : {"0\n", "1\n", "2\n"}) {
    ASSERT_EQ(write(portal.in, scheme, 2), 2);
    EXPECT_TRUE(pump_until(scheme[0] == '1', 5s)) << "after " << scheme[0];
  }
  // GLib's bus connection lives on with its worker thread; nothing here outlives the test's children.
}

}  // namespace colour_scheme_test
