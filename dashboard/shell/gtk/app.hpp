// The desktop shell on GTK and WebKitGTK: the builder, the running app with its managed state and
// windows, page commands and their answers, message channels back to the page, and the exits.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "base/result.hpp"
#include "dashboard/shell/context.hpp"
#include "dashboard/shell/gtk/message.hpp"
#include "dashboard/shell/gtk/window_state.hpp"

namespace vorn::shell {

class App;
class Window;
struct ViewLink;
struct AnswerState;

// Runs fn on the main thread's loop; callable from any thread.
void post_to_main(std::function<void()> fn);

// Settles one page command. Any thread; only the first settlement counts, and a command dropped
// unsettled rejects.
class Answer {
 public:
  explicit Answer(std::shared_ptr<AnswerState> s) : s_(std::move(s)) {}
  void resolve(Json value) const;
  void reject(Json error) const;

 private:
  std::shared_ptr<AnswerState> s_;
};

// A page's message channel. send() may be called from any thread: messages reach the page's
// handler one by one, in the order they were sent. Sending fails once the page that made the
// channel has been replaced or its window is gone.
class Channel {
 public:
  Channel(std::shared_ptr<ViewLink> link, uint64_t id, uint64_t page);
  uint64_t id() const { return id_; }
  Result<void, std::string> send(Bytes message) const;

 private:
  std::shared_ptr<ViewLink> link_;
  uint64_t id_;
  uint64_t page_;
};

// One command the page issued, as the dispatcher gets it.
struct Command {
  std::string name;
  Body body;
  std::string window;  // label of the calling window
  Answer answer;
  App *app = nullptr;
  std::shared_ptr<ViewLink> view;

  // The named argument as a channel of the calling page.
  Result<Channel, std::string> channel_arg(std::string_view name) const;
};

// True when the dispatcher took the command; false lets the shell reject it as unknown.
using InvokeHandler = std::function<bool(Command &)>;
using SetupHook = std::function<Result<void, std::string>(App &)>;

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;
  // Before the setup hook; a failure fails the build.
  virtual Result<void, std::string> attach(App &) { return {}; }
  virtual void window_created(App &, Window &) {}
  // At every end of the process, on the thread that ends it.
  virtual void at_exit() {}
};

// Keeps every window's size, position, maximized, visible, decorated and fullscreen state in
// ".window-state.json" of the configuration folder: restored when the window is created,
// written soon after a change and at every end of the process.
std::unique_ptr<Plugin> window_state_plugin();

// The text of the login-autostart entry, without a final line end. The program's path goes on
// "Exec=" as it is, or quoted as desktop entries quote arguments when it holds a space or a
// reserved character, so that the launcher starts this program and no other; the launch
// arguments follow after a space, as they are.
std::string autostart_entry(std::string_view product, std::string_view program, std::string_view arguments = "");

// The login-autostart entry "<product name>.desktop" in ".config/autostart" under HOME, launching
// this program ($APPIMAGE in its place when set). enable() rewrites it whole (mode 0666 before the
// umask), creating "autostart" but not ".config". The launch arguments tell the program the
// login started it.
class AutostartPlugin : public Plugin {
 public:
  explicit AutostartPlugin(std::string arguments = "") : arguments_(std::move(arguments)) {}
  std::string_view name() const override { return "autostart"; }
  Result<void, std::string> attach(App &app) override;
  Result<void, std::string> enable();
  Result<void, std::string> disable();
  bool is_enabled() const;
  const std::string &entry_path() const { return path_; }

 private:
  std::string path_, product_, arguments_;
};

class Builder {
 public:
  Builder &plugin(std::unique_ptr<Plugin> p);
  Builder &setup(SetupHook hook);
  Builder &invoke_handler(InvokeHandler handler);
  // On the main thread after gtk_init: creates the configured windows, lets the plugins see them
  // and runs the setup hook.
  Result<std::unique_ptr<App>, std::string> build(AppContext context);

 private:
  std::vector<std::unique_ptr<Plugin>> plugins_;
  SetupHook setup_;
  InvokeHandler handler_;
};

class App {
 public:
  ~App();
  App(const App &) = delete;
  App &operator=(const App &) = delete;

  const AppContext &context() const { return ctx_; }
  Window *window(std::string_view label);
  Plugin *plugin(std::string_view name);

  template <class T>
  void manage(std::shared_ptr<T> value) {
    std::lock_guard<std::mutex> l(state_mutex_);
    state_[std::type_index(typeid(T))] = std::move(value);
  }
  template <class T>
  std::shared_ptr<T> state() const {
    std::lock_guard<std::mutex> l(state_mutex_);
    auto it = state_.find(std::type_index(typeid(T)));
    return it == state_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

  // The main loop; never returns.
  [[noreturn]] void run();
  // From any thread: the loop ends the process with this status.
  void request_exit(int status);

  // Internal: the dispatch of one posted command.
  void dispatch(Window &w, PostedCommand posted, Answer answer);

 private:
  friend class Builder;
  App() = default;
  AppContext ctx_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
  std::vector<std::unique_ptr<Window>> windows_;
  InvokeHandler handler_;
  mutable std::mutex state_mutex_;
  std::map<std::type_index, std::shared_ptr<void>> state_;
};

class Window {
 public:
  ~Window();
  const std::string &label() const { return label_; }
  void show();
  void hide();
  bool is_visible() const;
  void set_focus();
  void set_decorations(bool on);
  bool is_decorated() const;
  void minimize();
  void unminimize();
  void toggle_maximize();
  bool is_maximized() const;
  // As if the user asked to close it: close listeners may keep it.
  void close();
  // Moves the window with the pointer from the view's last primary press.
  void start_dragging();
  // A listener returning true keeps the window open. With none keeping it, the window goes and
  // the process ends with status 0 once no window is left.
  void on_close(std::function<bool(Window &)> listener);
  // Navigates the view to a URL the shell chose (the page cannot navigate away itself).
  void load_url(const std::string &url);
  // Runs script in the page; for tests and the shell's own use.
  void evaluate(const std::string &script, std::function<void(Result<std::string, std::string>)> done);
  // The window's current geometry and flags.
  WindowState state() const;
  void *native_window() const;  // GtkWindow*
  void *native_view() const;    // WebKitWebView*

  struct Impl;
  Impl *impl() const { return impl_.get(); }

 private:
  friend class Builder;
  friend class App;
  Window() = default;
  std::string label_;
  std::unique_ptr<Impl> impl_;
};

// Every end of the process goes here: flush standard output and error, let the plugins save
// (the window state), then _exit, so that no static destructor runs under threads that are still
// working.
[[noreturn]] void end_process(int status);
// The message on standard error, then end_process(101).
[[noreturn]] void fatal(const std::string &message);

// A blocking message dialog at the error level with one OK button and no parent. False when there
// is no display to show it on.
bool error_dialog(const std::string &title, const std::string &text);

}  // namespace vorn::shell
