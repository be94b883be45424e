// A private X display for window tests: Xvfb started on a free display number and killed with the
// test, and the X requests a window manager would otherwise send (close, find by title).
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/dht/tests/support/netns.h"

namespace shelltest {

// Xvfb on the first free display; it dies with the process that started it.
struct TestDisplay {
  pid_t pid = -1;
  std::string name;  // ":N", empty when Xvfb did not start
  std::string error;

  TestDisplay() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      error = "pipe";
      return;
    }
    pid_t parent = getpid();
    pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      int out = dup(fds[1]);  // without close-on-exec, for -displayfd
      int null = open("/dev/null", O_RDWR);
      dup2(null, 1);
      dup2(null, 2);
      std::string fd = std::to_string(out);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-noreset", "-screen", "0", "1600x1200x24",
             (char *)nullptr);
      _exit(127);
    }
    close(fds[1]);
    if (pid < 0) {
      close(fds[0]);
      error = "fork";
      return;
    }
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (number.empty()) {
      error = "Xvfb did not start (is the xvfb package installed?)";
      stop();
      return;
    }
    name = ":" + number;
  }
  ~TestDisplay() { stop(); }
  void stop() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }
};

// Moves the test into a private network namespace and starts its display, which DISPLAY then
// names. Call before any thread exists. "" when ready, else why the test must skip.
inline std::string enter_private_display(TestDisplay *&display) {
  std::string ns = coretest::enter_private_netns();
  if (!ns.empty()) return "network namespaces are refused here (" + ns + ")";
  display = new TestDisplay();
  if (display->name.empty()) return display->error;
  setenv("DISPLAY", display->name.c_str(), 1);
  return "";
}

// A connection of the test's own, beside the program's.
struct XConn {
  Display *d = nullptr;
  explicit XConn(const std::string &name) {
    // Windows come and go while the test looks at them; Xlib's default handler would end the
    // test on the first request about a window that has just gone.
    XSetErrorHandler([](Display *, XErrorEvent *) { return 0; });
    d = XOpenDisplay(name.c_str());
  }
  ~XConn() {
    if (d) XCloseDisplay(d);
  }

  std::string title(::Window w) {
    Atom net_name = XInternAtom(d, "_NET_WM_NAME", False), utf8 = XInternAtom(d, "UTF8_STRING", False);
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char *data = nullptr;
    std::string out;
    if (XGetWindowProperty(d, w, net_name, 0, 1024, False, utf8, &type, &format, &n, &after, &data) == Success &&
        data) {
      out.assign(reinterpret_cast<char *>(data), n);
      XFree(data);
      return out;
    }
    char *name = nullptr;
    if (XFetchName(d, w, &name) && name) {
      out = name;
      XFree(name);
    }
    return out;
  }

  // The mapped top-level windows with this title.
  std::vector<::Window> find(const std::string &want) {
    std::vector<::Window> out;
    ::Window root = DefaultRootWindow(d), parent, *kids = nullptr;
    unsigned n = 0;
    XSync(d, False);
    if (!XQueryTree(d, root, &root, &parent, &kids, &n)) return out;
    for (unsigned i = 0; i < n; i++) {
      XWindowAttributes a;
      if (XGetWindowAttributes(d, kids[i], &a) && a.map_state == IsViewable && title(kids[i]) == want)
        out.push_back(kids[i]);
    }
    if (kids) XFree(kids);
    return out;
  }

  std::optional<::Window> wait_for(const std::string &title, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto found = find(title);
      if (!found.empty()) return found.front();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
  }

  // What a window manager sends when the user closes a window.
  void send_delete(::Window w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &e);
    XFlush(d);
  }

  // Where the window's top left corner is on the screen.
  std::pair<int, int> position(::Window w) {
    int x = 0, y = 0;
    ::Window child;
    XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child);
    return {x, y};
  }

  void geometry(::Window w, int &width, int &height) {
    XWindowAttributes a{};
    XGetWindowAttributes(d, w, &a);
    width = a.width;
    height = a.height;
  }
};

// Leaks the system libraries keep at exit (GLib's, GTK's and WebKit's caches, fontconfig, D-Bus):
// never our code's.
inline const char *kSystemLeakSuppressions =
    "leak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgio-2.0.so\nleak:libgtk-3.so\nleak:libgdk-3.so\n"
    "leak:libwebkit2gtk-4.1.so\nleak:libjavascriptcoregtk-4.1.so\nleak:libfontconfig.so\nleak:libdbus-1.so\n"
    "leak:libpango-1.0.so\nleak:libpangocairo-1.0.so\nleak:libpangoft2-1.0.so\nleak:libcairo.so\n"
    "leak:libharfbuzz.so\nleak:libfreetype.so\nleak:libatk-1.0.so\nleak:libatk-bridge-2.0.so\n"
    "leak:libatspi.so\nleak:libX11.so\nleak:libgdk_pixbuf-2.0.so\nleak:libepoxy.so\nleak:libEGL\nleak:libGL\n"
    "leak:libgbm\nleak:libmesa\nleak:libsoup-3.0.so\n";

}  // namespace shelltest
