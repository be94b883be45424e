// The shell's GTK and WebKitGTK side: windows with one web view each, the "vorn" scheme, script
// messages in and channel messages out, the kept window state, login autostart and the exits.
#include "dashboard/shell/gtk/app.hpp"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <deque>
#include <filesystem>

#include "dashboard/shell/gtk/page_script.hpp"

namespace vorn::shell {

namespace {

// The trailing slash counts: dispatch, on_policy and serve_scheme compare it as a prefix, so a
// host that merely starts with "localhost" does not match. build joins a window's page to it,
// which is why a leading slash of the configured url is cut there.
constexpr std::string_view kOrigin = "vorn://localhost/";

// Lets signal handlers and end_process, which are handed no App, find it. build stores it before
// the plugins attach, and ~App clears it again, so readers that can run outside the app's life
// test for null.
std::atomic<App *> g_app{nullptr};

// Runs the function once, as the return value removes the source. Freeing is left to drop_posted,
// the source's destroy function, so the function is freed even when the source goes away without
// having run.
gboolean run_posted(gpointer data) {
  (*static_cast<std::function<void()> *>(data))();
  return G_SOURCE_REMOVE;
}

void drop_posted(gpointer data) { delete static_cast<std::function<void()> *>(data); }

// True only while the calling thread owns the default context, as the thread inside gtk_main does.
// Before the loop runs it is false even on the thread that will run it, so work done during setup
// takes the posted path.
bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()); }

// With /data in the variable and the identifier a.b the result is /data/a.b; with the variable
// unset and HOME=/home/u it is /home/u/.local/share/a.b for that home_rel. A relative XDG value is
// ignored, and without HOME the temporary directory serves.
std::string user_dir(const char *xdg_var, const char *home_rel, std::string_view identifier) {
  const char *xdg = getenv(xdg_var);
  if (xdg && xdg[0] == '/') return std::string(xdg) + "/" + std::string(identifier);
  const char *home = getenv("HOME");
  if (home && home[0]) return std::string(home) + "/" + home_rel + "/" + std::string(identifier);
  return std::string(g_get_tmp_dir()) + "/" + std::string(identifier);
}

}  // namespace

void post_to_main(std::function<void()> fn) {
  // Always queued, never run in place: before the loop runs the main context has no owner, and
  // g_main_context_invoke would run the function on the calling thread.
  GSource *s = g_idle_source_new();
  // An idle source starts at a lower priority, behind redraws and input. At the default priority
  // posted functions take their turn with ordinary events, and among themselves run in the order
  // they were posted.
  g_source_set_priority(s, G_PRIORITY_DEFAULT);
  g_source_set_callback(s, run_posted, new std::function<void()>(std::move(fn)), drop_posted);
  g_source_attach(s, g_main_context_default());
  // The context holds its own reference from the attach until the source has run, so the creator's
  // is given up here.
  g_source_unref(s);
}

// ---- answers ----

struct AnswerState {
  // reply and js each carry a reference taken in on_message; the destructor gives both back, on
  // the main thread.
  WebKitScriptMessageReply *reply = nullptr;
  JSCContext *js = nullptr;
  // Set by the first settle. It decides which of several answers counts, and tells the destructor
  // whether the page is still waiting.
  std::atomic<bool> settled{false};

  // The page gets the envelope as a string, and a rejection goes out the same way as a result: the
  // ok flag passed to answer_envelope is what tells them apart, not a failed reply.
  void finish(const std::string &envelope) {  // main thread
    JSCValue *v = jsc_value_new_string(js, envelope.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
  }
  // Runs on whichever thread drops the last Answer copy, while the WebKit and JSC objects belong
  // to the main thread. The pointers are therefore copied into the lambda, which may run after
  // this object is gone. A command nobody answered is answered with an error here, so the page's
  // call does not wait for ever.
  ~AnswerState() {
    WebKitScriptMessageReply *r = reply;
    JSCContext *c = js;
    bool answered = settled.load();
    auto release = [r, c, answered] {
      if (!answered) {
        JSCValue *v = jsc_value_new_string(c, answer_envelope(false, "command dropped unanswered").c_str());
        webkit_script_message_reply_return_value(r, v);
        g_object_unref(v);
      }
      webkit_script_message_reply_unref(r);
      g_object_unref(c);
    };
    if (on_main_thread()) {
      release();
    } else {
      post_to_main(release);
    }
  }
};

namespace {

void settle(const std::shared_ptr<AnswerState> &s, bool ok, const Json &value) {
  // The exchange lets exactly one caller through, so a second resolve or reject from any thread
  // does nothing. An Answer without a state is ignored too.
  if (!s || s->settled.exchange(true)) return;
  std::string envelope = answer_envelope(ok, value);
  if (on_main_thread()) {
    s->finish(envelope);
  } else {
    // The captured pointer keeps the state alive until finish has run; without it the destructor
    // could release the reply before it was used.
    post_to_main([s, envelope] { s->finish(envelope); });
  }
}

}  // namespace

void Answer::resolve(Json value) const { settle(s_, true, value); }
void Answer::reject(Json error) const { settle(s_, false, error); }

// ---- channels ----

struct ViewLink {
  WebKitWebView *view = nullptr;  // main thread only; null once the window is gone
  std::atomic<uint64_t> page{0};  // counts committed page loads
  std::mutex m;
  std::deque<std::pair<uint64_t, std::string>> queue;  // channel id, base64 message
  // Guarded by m, like the queue. It is true from the first message queued until drain takes the
  // queue, so a burst of sends posts one drain rather than one for each message.
  bool drain_posted = false;

  // The queue is swapped out under the lock and the scripts are run after it, so senders on other
  // threads do not wait for WebKit. The flag is cleared under the same lock: a send that comes
  // after the swap finds it false and posts a new drain, and no message is left lying.
  static void drain(const std::shared_ptr<ViewLink> &link) {  // main thread
    std::deque<std::pair<uint64_t, std::string>> batch;
    {
      std::lock_guard<std::mutex> l(link->m);
      batch.swap(link->queue);
      link->drain_posted = false;
    }
    // The window has gone since the drain was posted; its messages are dropped.
    if (!link->view) return;
    for (auto &[id, text] : batch) {
      // Base64 has no quote, backslash or line break, so the text can stand in the literal
      // unescaped: channel 7 with the bytes "hi" becomes a call of __deliver(7,"aGk="). The guard
      // in front makes the script do nothing in a page without the shell's object.
      std::string script = "window.__vornShell&&__vornShell.__deliver(" + std::to_string(id) + ",\"" + text + "\")";
      webkit_web_view_evaluate_javascript(link->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
    }
  }
};

Channel::Channel(std::shared_ptr<ViewLink> link, uint64_t id, uint64_t page)
    : link_(std::move(link)), id_(id), page_(page) {}

// Works from any thread. Success means the message is queued, not that the page has it: a page
// load or the window's end may still come before the drain. As channel ids run on from load to
// load, a late message does not land in a channel of the next page.
Result<void, std::string> Channel::send(Bytes message) const {
  if (link_->page.load() != page_) return fail(std::string("the page of channel ") + std::to_string(id_) + " is gone");
  std::string text = base64_encode(message.data(), message.size());
  bool post = false;
  {
    std::lock_guard<std::mutex> l(link_->m);
    link_->queue.emplace_back(id_, std::move(text));
    // Only the send that turns the flag on posts. The posting itself is done after the lock is
    // released.
    if (!link_->drain_posted) post = link_->drain_posted = true;
  }
  if (post) post_to_main([link = link_] { ViewLink::drain(link); });
  return {};
}

// Fails when the body is not a JSON object, when the argument is missing, or when it is not a
// string that parse_channel_ref accepts. The channel is bound to the page committed at the moment
// of this call, so take it while the command is being handled, not after later work.
Result<Channel, std::string> Command::channel_arg(std::string_view arg) const {
  const Json *args = std::get_if<Json>(&body);
  std::string key(arg);
  if (!args || !args->is_object() || !args->contains(key)) return fail("missing argument " + key + " of " + name);
  const Json &v = (*args)[key];
  auto id = v.is_string() ? parse_channel_ref(v.get_ref<const std::string &>()) : std::nullopt;
  if (!id) return fail("argument " + key + " of " + name + " is not a channel");
  return Channel(view, *id, view->page.load());
}

// ---- windows ----

// Keys one X timestamp (a millisecond) may carry, as a program typing for the user sends them.
constexpr size_t kKeysAtOnce = 8;

struct Window::Impl {
  App *app = nullptr;
  GtkWidget *window = nullptr;
  GtkWidget *view = nullptr;
  WebKitUserContentManager *content = nullptr;
  std::shared_ptr<ViewLink> link;
  std::vector<std::function<bool(Window &)>> close_listeners;
  std::string allowed_url;  // one navigation the shell itself asked for
  // The button now held down over the view, or 0 for none. start_dragging needs it, with the place
  // and time below it, to hand the press on to the window manager.
  guint press_button = 0;
  double press_x = 0, press_y = 0;
  guint32 press_time = 0;
  bool closing = false;
  bool tab_round = false;  // a Tab sent back into the page, until the user's next Tab
  guint32 key_time = 0;    // the user's newest key press
  guint16 key_codes[kKeysAtOnce] = {};  // the keys pressed at that time
  size_t key_count = 0;
  guint tooltip_retry = 0;  // the view asked for its tooltip once more
};

// Channels and queued drains share the link and may outlive the window, so its view is nulled
// first and they find nothing to run scripts in. Destroying the window takes the view inside it
// along; content has a reference of its own from build, given up last.
Window::~Window() {
  if (!impl_) return;
  impl_->link->view = nullptr;
  // The pending timeout holds a bare pointer to this Impl and would run on freed memory.
  if (impl_->tooltip_retry) g_source_remove(impl_->tooltip_retry);
  if (impl_->window) gtk_widget_destroy(impl_->window);
  if (impl_->content) g_object_unref(impl_->content);
}

void Window::show() { gtk_widget_show(impl_->window); }
void Window::hide() { gtk_widget_hide(impl_->window); }
bool Window::is_visible() const { return gtk_widget_get_visible(impl_->window); }
void Window::set_focus() { gtk_window_present(GTK_WINDOW(impl_->window)); }
void Window::set_decorations(bool on) { gtk_window_set_decorated(GTK_WINDOW(impl_->window), on); }
bool Window::is_decorated() const { return gtk_window_get_decorated(GTK_WINDOW(impl_->window)); }
void Window::minimize() { gtk_window_iconify(GTK_WINDOW(impl_->window)); }
void Window::unminimize() { gtk_window_deiconify(GTK_WINDOW(impl_->window)); }
bool Window::is_maximized() const { return gtk_window_is_maximized(GTK_WINDOW(impl_->window)); }
void Window::toggle_maximize() {
  if (is_maximized()) {
    gtk_window_unmaximize(GTK_WINDOW(impl_->window));
  } else {
    gtk_window_maximize(GTK_WINDOW(impl_->window));
  }
}
// Goes through the delete-event and so through on_delete, where a close listener can still keep
// the window open.
void Window::close() { gtk_window_close(GTK_WINDOW(impl_->window)); }
void Window::start_dragging() {
  // The page asks after its own mousedown, which may reach us after the button is up again: a
  // move started then would have no release to end it and glue the window to the pointer.
  if (!impl_->press_button) return;
  // Forgotten before the drag begins: the window manager takes over the pointer, so the release
  // may never reach on_release, and a second request must not start from this old press.
  guint button = impl_->press_button;
  impl_->press_button = 0;
  gtk_window_begin_move_drag(GTK_WINDOW(impl_->window), static_cast<gint>(button), static_cast<gint>(impl_->press_x),
                             static_cast<gint>(impl_->press_y), impl_->press_time);
}
void Window::on_close(std::function<bool(Window &)> listener) { impl_->close_listeners.push_back(std::move(listener)); }
// on_policy refuses addresses outside the shell's own origin, so the address is noted before the
// load begins. The pass is good for one navigation and needs the address WebKit reports to equal
// this text character for character.
void Window::load_url(const std::string &url) {
  impl_->allowed_url = url;
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(impl_->view), url.c_str());
}
void *Window::native_window() const { return impl_->window; }
void *Window::native_view() const { return impl_->view; }

// The previous place is filled with the current one, as GTK is asked only for the present
// geometry; WindowStatePlugin keeps the older values itself.
WindowState Window::state() const {
  WindowState s;
  GtkWindow *w = GTK_WINDOW(impl_->window);
  gtk_window_get_size(w, &s.width, &s.height);
  gtk_window_get_position(w, &s.x, &s.y);
  s.prev_x = s.x;
  s.prev_y = s.y;
  s.maximized = gtk_window_is_maximized(w);
  s.visible = gtk_widget_get_visible(impl_->window);
  s.decorated = gtk_window_get_decorated(w);
  // Null until the window is realized; fullscreen then reads as false.
  GdkWindow *gw = gtk_widget_get_window(impl_->window);
  s.fullscreen = gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_FULLSCREEN);
  return s;
}

namespace {

struct EvalDone {
  std::function<void(Result<std::string, std::string>)> done;
};

// Takes the EvalDone back into a unique_ptr first, so it is freed on each path, after the callback
// has run. The callback is called once, with either the result or the error's text.
void eval_finished(GObject *source, GAsyncResult *res, gpointer data) {
  std::unique_ptr<EvalDone> d(static_cast<EvalDone *>(data));
  GError *err = nullptr;
  JSCValue *v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &err);
  if (!v) {
    // Copied out before the error is cleared, since the message belongs to it.
    std::string why = err ? err->message : "evaluation failed";
    g_clear_error(&err);
    d->done(fail(why));
    return;
  }
  char *json = jsc_value_to_json(v, 0);
  // A value with no JSON form, such as undefined, gives a null pointer here and is reported as the
  // word undefined.
  std::string out = json ? json : "undefined";
  g_free(json);
  g_object_unref(v);
  d->done(out);
}

}  // namespace

// Returns at once; done is called later from the main loop with the value of the script's last
// expression as JSON text. The script 1+1 gives 2, and a script ending in a string gives that
// string with its quotes.
void Window::evaluate(const std::string &script, std::function<void(Result<std::string, std::string>)> done) {
  webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(impl_->view), script.c_str(),
                                      static_cast<gssize>(script.size()), nullptr, nullptr, nullptr, eval_finished,
                                      new EvalDone{std::move(done)});
}

// ---- window commands ----

namespace {

// For "plugin:window|close" the prefix is cut and "close" is looked up. False means that nothing
// was done and the answer is still open, so the caller has to settle it.
bool window_command(Window &w, std::string_view name, const Answer &answer) {
  constexpr std::string_view prefix = "plugin:window|";
  if (!name.starts_with(prefix)) return false;
  std::string_view cmd = name.substr(prefix.size());
  if (cmd == "is_maximized") {
    answer.resolve(w.is_maximized());
    return true;
  }
  struct Op {
    std::string_view name;
    void (Window::*fn)();
  };
  // Holds only methods without arguments or result, which all answer null. is_maximized has a
  // value to return and is handled before the table.
  static constexpr Op ops[] = {
      {"minimize", &Window::minimize}, {"toggle_maximize", &Window::toggle_maximize},
      {"close", &Window::close},       {"show", &Window::show},
      {"unminimize", &Window::unminimize}, {"set_focus", &Window::set_focus},
      {"start_dragging", &Window::start_dragging},
  };
  for (const Op &op : ops) {
    if (op.name == cmd) {
      (w.*op.fn)();
      answer.resolve(nullptr);
      return true;
    }
  }
  return false;
}

}  // namespace

// Each command from a page passes the authority check here before anything acts on it. A refused
// command is answered with the reason, so the page's call ends in an error instead of hanging.
void App::dispatch(Window &w, PostedCommand posted, Answer answer) {
  WebKitWebView *view = WEBKIT_WEB_VIEW(w.native_view());
  const char *uri = webkit_web_view_get_uri(view);
  // Judged by the address the view shows when the command arrives. A view without an address
  // counts as remote.
  Origin origin = uri && std::string_view(uri).starts_with(kOrigin) ? Origin::Local : Origin::Remote;
  switch (ctx_.authority.check(posted.name, w.label(), origin)) {
    case CommandDecision::RemoteRefused:
      answer.reject("command " + posted.name + " refused: the page is not the app's own content");
      return;
    case CommandDecision::NoGrant:
      answer.reject("command " + posted.name + " not allowed on window " + w.label());
      return;
    case CommandDecision::Allowed:
      break;
  }
  // The "plugin:" names end here, known or not; the app's own handler does not get to see them.
  if (posted.name.starts_with("plugin:")) {
    if (!window_command(w, posted.name, answer)) answer.reject("unknown command " + posted.name);
    return;
  }
  // The handler gets a copy of the answer and may keep it to settle later from another thread. The
  // name is copied while the body is moved, as the name is still needed for the error below.
  Command cmd{posted.name, std::move(posted.body), w.label(), answer, this, w.impl_->link};
  // If a handler settles the answer and still returns false, the reject here changes nothing,
  // because only the first answer counts.
  if (!handler_ || !handler_(cmd)) answer.reject("unknown command " + posted.name);
}

// ---- GTK and WebKit signal handlers ----

namespace {

struct ViewCallbacks {
  static gboolean on_message(WebKitUserContentManager *, JSCValue *value, WebKitScriptMessageReply *reply,
                             gpointer data) {
    Window *w = static_cast<Window *>(data);
    auto state = std::make_shared<AnswerState>();
    // The references keep the reply and its script context usable after this handler returns, for
    // commands that are answered later. Returning TRUE tells WebKit that an answer has been taken
    // care of.
    state->reply = webkit_script_message_reply_ref(reply);
    state->js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    Answer answer(state);
    if (!jsc_value_is_string(value)) {
      answer.reject("malformed command message: not a text");
      return TRUE;
    }
    char *text = jsc_value_to_string(value);
    auto posted = parse_posted(text);
    g_free(text);
    if (!posted) {
      answer.reject(posted.error());
      return TRUE;
    }
    g_app.load()->dispatch(*w, std::move(*posted), answer);
    return TRUE;
  }

  static gboolean on_policy(WebKitWebView *, WebKitPolicyDecision *decision, WebKitPolicyDecisionType type,
                            gpointer data) {
    Window::Impl *impl = static_cast<Window::Impl *>(data);
    // FALSE leaves the decision to WebKit, so only navigations and new windows are judged here.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    // A page's request for a window of its own, such as a link with a _blank target, is dropped:
    // each shell window holds one view.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    WebKitNavigationAction *action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char *uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string_view u = uri ? uri : "";
    if (u.starts_with(kOrigin)) return FALSE;
    if (!impl->allowed_url.empty() && u == impl->allowed_url) {
      // Used up by this navigation. A page that later tries to go to the same address by itself is
      // refused like any other foreign one.
      impl->allowed_url.clear();
      return FALSE;
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  static void on_load(WebKitWebView *, WebKitLoadEvent event, gpointer data) {
    Window::Impl *impl = static_cast<Window::Impl *>(data);
    // The numbers come in blocks of 1048576: with page at 0 the first load starts at 2 << 20 | 1 =
    // 2097153, and the load after it at 3145729. This is done at the start of the load so that the
    // script is in place when the document is created.
    if (event == WEBKIT_LOAD_STARTED) {
      // The next page's channels number on from this load's, never repeating an id.
      uint64_t next = (impl->link->page.load() + 2) << 20 | 1;
      // Scripts add up in the content manager. Without this the previous load's script would run
      // in the new page as well, with its old numbers.
      webkit_user_content_manager_remove_all_scripts(impl->content);
      WebKitUserScript *script =
          webkit_user_script_new(page_script(next).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(impl->content, script);
      webkit_user_script_unref(script);
    } else if (event == WEBKIT_LOAD_COMMITTED) {
      // Counted at the commit and not at the start: until then the old page is still showing and
      // its channels go on working. From here on Channel::send fails for channels made under the
      // old count.
      impl->link->page.fetch_add(1);
      look_under_pointer(impl->view);  // the last page's tooltip goes with it
    }
  }

  // WebKit takes what lies under the pointer, and with it the tooltip, only as the pointer moves:
  // where the page changed under a pointer at rest, the pointer is given to the view once more as
  // a move to where it is.
  static void look_under_pointer(GtkWidget *view) {
    GdkWindow *win = gtk_widget_get_window(view);
    if (!win || !gtk_widget_get_mapped(view)) return;
    GdkDevice *pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(view)));
    // Outside the view until GDK says otherwise, so a position that was not filled in fails the
    // range test below.
    double x = -1, y = -1;
    GdkModifierType mask{};
    gdk_window_get_device_position_double(win, pointer, &x, &y, &mask);
    // The pointer is over something else; a move made up now would tell the page of a hover that
    // is not there.
    if (x < 0 || y < 0 || x >= gtk_widget_get_allocated_width(view) || y >= gtk_widget_get_allocated_height(view)) return;
    int root_x = 0, root_y = 0;
    gdk_window_get_root_coords(win, static_cast<int>(x), static_cast<int>(y), &root_x, &root_y);
    GdkEvent *e = gdk_event_new(GDK_MOTION_NOTIFY);
    // The event owns this reference and gdk_event_free gives it back. Without the extra one the
    // view's own window would lose a reference with each call.
    e->motion.window = GDK_WINDOW(g_object_ref(win));
    e->motion.send_event = TRUE;
    e->motion.time = gtk_get_current_event_time();
    e->motion.x = x;
    e->motion.y = y;
    e->motion.x_root = root_x;
    e->motion.y_root = root_y;
    e->motion.state = mask;
    gdk_event_set_device(e, pointer);
    gtk_widget_event(view, e);
    gdk_event_free(e);
  }

  // For half a second after a tooltip goes GTK shows the next one quickly; when that half second
  // ends while the next tooltip waits to come up, GTK drops it until the pointer moves again. Once
  // that moment has passed the view is asked for its tooltip again: shown, it stays as it is;
  // dropped, it comes after the usual hover delay.
  static constexpr guint kTooltipRetryMs = 600;

  static void on_has_tooltip(GObject *, GParamSpec *, gpointer data) {
    Window::Impl *impl = static_cast<Window::Impl *>(data);
    // The signal comes when the property goes off as well as on; only a tooltip that has appeared
    // needs the retry.
    if (!gtk_widget_get_has_tooltip(impl->view)) return;
    // Starts the wait anew, so at most one timeout is pending and tooltip_retry names it.
    if (impl->tooltip_retry) g_source_remove(impl->tooltip_retry);
    impl->tooltip_retry = g_timeout_add(kTooltipRetryMs, on_tooltip_retry, impl);
  }

  static gboolean on_tooltip_retry(gpointer data) {
    Window::Impl *impl = static_cast<Window::Impl *>(data);
    // Cleared before the source ends through the return value. Otherwise on_has_tooltip or ~Window
    // would later remove an id that no longer exists.
    impl->tooltip_retry = 0;
    if (gtk_widget_get_has_tooltip(impl->view) && gtk_widget_get_mapped(impl->view))
      gtk_widget_trigger_tooltip_query(impl->view);
    return G_SOURCE_REMOVE;
  }

  static void on_pointer_message(WebKitUserContentManager *, gpointer, gpointer data) {
    look_under_pointer(static_cast<Window::Impl *>(data)->view);
  }

  static gboolean on_press(GtkWidget *, GdkEventButton *e, gpointer data) {
    Window::Impl *impl = static_cast<Window::Impl *>(data);
    // A double click also brings events of the double and triple press types, which are passed
    // over. Root coordinates are kept because the window move in start_dragging is given in them.
    // FALSE lets WebKit handle the click as usual.
    if (e->type == GDK_BUTTON_PRESS) {
      impl->press_button = e->button;
      impl->press_x = e->x_root;
      impl->press_y = e->y_root;
      impl->press_time = e->time;
    }
    return FALSE;
  }

  static gboolean on_release(GtkWidget *, GdkEventButton *e, gpointer data) {
    Window::Impl *impl = static_cast<Window::Impl *>(data);
    // Letting go of another button does not end the press that was noted.
    if (e->button == impl->press_button) impl->press_button = 0;
    return FALSE;
  }

  // WebKit hands the focus on to the window when Tab leaves the page's last control (Shift+Tab
  // its first). The view is the window's only widget, so GTK would give it straight back with
  // nothing in the page focused. The key is sent into the page once more instead, where from
  // nothing focused it reaches the first control (or the last); a page with none keeps nothing.
  // The same Tab, handed back unused, comes here again through the window's key bindings, maybe
  // late: only WebKit's own handing on, outside any key event, sends.
  static gboolean on_focus_leaving(GtkWidget *window, GtkDirectionType dir, gpointer data) {
    Window::Impl *impl = static_cast<Window::Impl *>(data);
    if (dir != GTK_DIR_TAB_FORWARD && dir != GTK_DIR_TAB_BACKWARD) return FALSE;
    // If something other than the view has the focus, GTK's own handling goes on.
    if (gtk_window_get_focus(GTK_WINDOW(window)) != impl->view) return FALSE;
    // GTK hands out a copy, to be freed here; only its type is needed.
    GdkEvent *current = gtk_get_current_event();
    bool by_key = current && (current->type == GDK_KEY_PRESS || current->type == GDK_KEY_RELEASE);
    if (current) gdk_event_free(current);
    if (!by_key && !impl->tab_round) {
      impl->tab_round = true;
      // Holds a reference to the view for the time until the idle call, in which the window may be
      // destroyed. Sending waits for the idle call so that the present focus change is over first.
      auto *round = new std::pair<GtkWidget *, bool>(GTK_WIDGET(g_object_ref(impl->view)), dir == GTK_DIR_TAB_BACKWARD);
      g_idle_add(
          [](gpointer p) {
            auto *r = static_cast<std::pair<GtkWidget *, bool> *>(p);
            send_tab(r->first, r->second);
            g_object_unref(r->first);
            delete r;
            return G_SOURCE_REMOVE;
          },
          round);
    }
    // Also returned when no Tab is sent: the focus stays where it is, and GTK does not hand it
    // back to the view by itself.
    return TRUE;
  }

  // WebKit hands a key the page left unused back to the window as a copy of the user's event,
  // maybe after the user's next keys: only a key newer than every key seen (or at the same
  // millisecond, one not seen then) is the user's next.
  static gboolean on_key(GtkWidget *, GdkEventKey *e, gpointer data) {
    Window::Impl *impl = static_cast<Window::Impl *>(data);
    // Copies handed back and the Tabs made by send_tab carry this mark, so neither counts as the
    // user's key nor ends the round.
    if (e->send_event) return FALSE;
    // The signed difference survives the wrap: from 0xFFFFFFF0 to 0x10 it is 32, so the key counts
    // as newer although its number is smaller.
    const auto age = static_cast<int32_t>(e->time - impl->key_time);  // X times wrap
    if (impl->key_count > 0 && age < 0) return FALSE;
    if (impl->key_count > 0 && age == 0) {
      for (size_t i = 0; i < impl->key_count; i++)
        if (impl->key_codes[i] == e->hardware_keycode) return FALSE;
    } else {
      // A newer time starts a new list; key codes are compared only within one millisecond.
      impl->key_count = 0;
    }
    impl->key_time = e->time;
    if (impl->key_count < kKeysAtOnce) impl->key_codes[impl->key_count++] = e->hardware_keycode;
    // Only the user's next Tab asks for a round of its own: WebKit may hand the last round's Tab
    // on after a key typed right behind it, which must not send one more.
    if (e->keyval == GDK_KEY_Tab || e->keyval == GDK_KEY_ISO_Left_Tab || e->keyval == GDK_KEY_KP_Tab)
      impl->tab_round = false;
    return FALSE;
  }

  static void send_tab(GtkWidget *view, bool back) {
    GdkWindow *target = gtk_widget_get_window(view);
    // Checked again because this runs from an idle call: by now the view may have lost its window
    // or its focus, and the Tab would go to the wrong place.
    if (!target || !gtk_widget_has_focus(view)) return;
    GdkDisplay *display = gtk_widget_get_display(view);
    GdkSeat *seat = gdk_display_get_default_seat(display);
    GdkKeymapKey *keys = nullptr;
    gint n = 0;
    // The key code and group are looked up in the current keymap, as they differ between
    // keyboards. If the keymap has no Tab, both are sent as 0 and the keyval alone names the key.
    gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), GDK_KEY_Tab, &keys, &n);
    // The press is followed by its release, so the page does not see Tab as held down.
    for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
      GdkEvent *e = gdk_event_new(type);
      e->key.window = GDK_WINDOW(g_object_ref(target));
      e->key.send_event = TRUE;
      e->key.time = GDK_CURRENT_TIME;
      e->key.state = back ? GDK_SHIFT_MASK : 0;
      // Shift+Tab arrives from a real keyboard as ISO_Left_Tab with the shift state set, and is
      // imitated that way.
      e->key.keyval = back ? GDK_KEY_ISO_Left_Tab : GDK_KEY_Tab;
      e->key.hardware_keycode = n > 0 ? static_cast<guint16>(keys[0].keycode) : 0;
      e->key.group = n > 0 ? static_cast<guint8>(keys[0].group) : 0;
      if (seat) gdk_event_set_device(e, gdk_seat_get_keyboard(seat));
      gtk_widget_event(view, e);
      gdk_event_free(e);
    }
    g_free(keys);
  }

  static gboolean on_delete(GtkWidget *, GdkEvent *, gpointer data) {
    Window *w = static_cast<Window *>(data);
    // The first listener that returns true keeps the window open, and those after it are not
    // asked.
    for (auto &l : w->impl()->close_listeners)
      if (l(*w)) return TRUE;
    // Set before the window is hidden: hiding triggers the state plugin's visibility handler, and
    // record skips a closing window. Otherwise this close would be kept as a window hidden by the
    // user.
    w->impl()->closing = true;
    gtk_widget_hide(w->impl()->window);
    App *app = g_app.load();
    // A window counts as open until it has been closed through here, even if it is hidden, so a
    // hidden window keeps the process running. When none is left the process ends, and end_process
    // does not return.
    bool any = false;
    if (app) {
      for (const WindowConfig &c : app->context().config.windows) {
        Window *o = app->window(c.label);
        if (o && !o->impl()->closing) any = true;
      }
    }
    if (!any) end_process(0);
    // TRUE stops GTK from destroying the window; it stays hidden and still belongs to the App.
    return TRUE;
  }
};

void serve_scheme(WebKitURISchemeRequest *request, gpointer data) {
  App *app = static_cast<App *>(data);
  const char *uri = webkit_uri_scheme_request_get_uri(request);
  // A request has to be finished in any case, or the page would wait for the resource; each way
  // out of this function either refuses or responds.
  auto refuse = [request](const std::string &why) {
    GError *err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, why.c_str());
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
  };
  if (!uri || !std::string_view(uri).starts_with(kOrigin)) return refuse("no such host");
  if (!app->context().assets) return refuse("no page");
  const char *path = webkit_uri_scheme_request_get_path(request);
  auto served = serve(*app->context().assets, path ? path : "/");
  if (!served) return refuse(std::string(asset_error_text(served.error())));
  // Moved to the heap so that the GBytes can point into it without a copy. The free function
  // deletes it when the last holder of the bytes lets go, which may be long after this function
  // has returned.
  auto *body = new AssetBody(std::move(served->body));
  GBytes *bytes = g_bytes_new_with_free_func(body->data(), body->size(), [](gpointer p) { delete static_cast<AssetBody *>(p); },
                                             body);
  GInputStream *stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse *response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  std::string type(served->content_type);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The request keeps what it still needs; these three calls give up only the references made
  // here.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// ---- the desktop's colour scheme ----

void apply_color_scheme(GVariant *value) {
  // Takes over the caller's reference to value and frees it on each path. The portal's Read answer
  // is wrapped in one variant more than its change signal, so layers are peeled until a plain
  // value is left.
  while (value && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
    GVariant *inner = g_variant_get_variant(value);
    g_variant_unref(value);
    value = inner;
  }
  if (!value) return;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) {
    // Any number other than 1 turns the dark theme off.
    gboolean dark = g_variant_get_uint32(value) == 1;
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark, nullptr);
  }
  g_variant_unref(value);
}

void on_portal_signal(GDBusProxy *, gchar *, gchar *signal, GVariant *params, gpointer) {
  // The type is checked before unpacking, as g_variant_get requires the format to match the value.
  if (g_strcmp0(signal, "SettingChanged") != 0 || !g_variant_is_of_type(params, G_VARIANT_TYPE("(ssv)"))) return;
  const char *ns = nullptr, *key = nullptr;
  GVariant *value = nullptr;
  // The two strings are borrowed from params and not freed, while value is a new reference:
  // apply_color_scheme takes it over, or the other branch frees it.
  g_variant_get(params, "(&s&sv)", &ns, &key, &value);
  if (g_strcmp0(ns, "org.freedesktop.appearance") == 0 && g_strcmp0(key, "color-scheme") == 0) {
    apply_color_scheme(value);
  } else if (value) {
    g_variant_unref(value);
  }
}

void on_portal_read(GObject *source, GAsyncResult *res, gpointer) {
  GVariant *out = g_dbus_proxy_call_finish(G_DBUS_PROXY(source), res, nullptr);
  // No portal, or no answer in time: GTK's own setting stays.
  if (!out) return;
  GVariant *value = nullptr;
  g_variant_get(out, "(v)", &value);
  g_variant_unref(out);
  apply_color_scheme(value);
}

void on_portal_proxy(GObject *, GAsyncResult *res, gpointer) {
  GDBusProxy *proxy = g_dbus_proxy_new_for_bus_finish(res, nullptr);
  if (!proxy) return;  // kept for the process's life: it carries the change signal
  // Connected before the first read is sent, so a change made while that read is under way is not
  // missed.
  g_signal_connect(proxy, "g-signal", G_CALLBACK(on_portal_signal), nullptr);
  g_dbus_proxy_call(proxy, "Read", g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"),
                    G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, on_portal_read, nullptr);
}

void follow_color_scheme() {
  // Without a session bus address GLib would try to launch a bus; the scheme then stays GTK's.
  const char *bus = getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!bus || !bus[0]) return;
  // Asynchronous, so that a slow or missing portal does not hold up the start. The first windows
  // may be shown before the answer arrives and change their theme then.
  g_dbus_proxy_new_for_bus(G_BUS_TYPE_SESSION, G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES, nullptr,
                           "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                           "org.freedesktop.portal.Settings", nullptr, on_portal_proxy, nullptr);
}

}  // namespace

// ---- the kept window state ----

namespace {

// States are loaded in attach, applied in window_created, and brought up to date by record, which
// the window's signals lead to. record changes the map and has it saved a little later; at_exit
// writes it without that wait. m_ guards the map while it is recorded and saved.
class WindowStatePlugin : public Plugin {
 public:
  std::string_view name() const override { return "window-state"; }

  Result<void, std::string> attach(App &app) override {
    // Without a configuration directory path_ stays empty: nothing is loaded or saved, and the app
    // still starts.
    auto dir = config_dir(app.context().config.identifier);
    if (dir) path_ = *dir + "/" + kWindowStateFile;
    if (!path_.empty()) states_ = load_window_states(path_);
    return {};
  }

  // build calls this after the configured size, place and decorations are set and before the
  // window is shown, so the kept values win and the window does not jump. A label with no entry
  // keeps its configured geometry.
  void window_created(App &, Window &w) override {
    GtkWindow *gw = GTK_WINDOW(w.native_window());
    auto it = states_.find(w.label());
    if (it != states_.end()) {
      const WindowState &s = it->second;
      gtk_window_set_default_size(gw, s.width, s.height);
      gtk_window_resize(gw, s.width, s.height);
      gtk_window_move(gw, s.x, s.y);
      gtk_window_set_decorated(gw, s.decorated);
      if (s.maximized) gtk_window_maximize(gw);
      if (s.fullscreen) gtk_window_fullscreen(gw);
      // "visible" is kept but not applied: every start is one the user made (or the login's),
      // and a window left closed into the tray would leave a start showing nothing.
    }
    // One record serves all four handlers. Only the first connection carries the function that
    // deletes it, so it is freed once, when the window's handlers go.
    auto *t = new Tracked{this, &w};
    g_signal_connect_data(gw, "configure-event", G_CALLBACK(on_configure), t,
                          [](gpointer p, GClosure *) { delete static_cast<Tracked *>(p); }, GConnectFlags(0));
    g_signal_connect(gw, "window-state-event", G_CALLBACK(on_state), t);
    g_signal_connect(gw, "notify::visible", G_CALLBACK(on_visible), t);
    g_signal_connect(gw, "notify::decorated", G_CALLBACK(on_visible), t);
  }

  void at_exit() override {
    std::lock_guard<std::mutex> l(m_);
    save_locked();
  }

 private:
  struct Tracked {
    WindowStatePlugin *self;
    Window *w;
  };

  // The window's own handler, which stops the emission, takes the new size first.
  static gboolean on_configure(GtkWidget *, GdkEvent *, gpointer p) {
    auto *t = static_cast<Tracked *>(p);
    if (!t->self->record_queued_) {
      t->self->record_queued_ = true;
      g_idle_add(on_record_due, t);
    }
    return FALSE;
  }
  static gboolean on_record_due(gpointer p) {
    auto *t = static_cast<Tracked *>(p);
    t->self->record_queued_ = false;
    t->self->record(*t->w);
    return G_SOURCE_REMOVE;
  }
  static gboolean on_state(GtkWidget *, GdkEvent *, gpointer p) {
    static_cast<Tracked *>(p)->self->record(*static_cast<Tracked *>(p)->w);
    return FALSE;
  }
  static void on_visible(GObject *, GParamSpec *, gpointer p) {
    static_cast<Tracked *>(p)->self->record(*static_cast<Tracked *>(p)->w);
  }

  // Main thread. While maximized or fullscreen the record keeps the plain size and place, so a
  // restart restores the window it unmaximizes to; while hidden (closed into the tray) it keeps
  // those it had when last shown, as a hidden window reads its place as 0,0.
  void record(Window &w) {
    // Hiding a closing window is part of its end, not a state to restore.
    if (w.impl()->closing) return;
    WindowState now = w.state();
    std::lock_guard<std::mutex> l(m_);
    // A label seen for the first time gets an empty entry, whose width then counts as not known
    // below.
    WindowState &s = states_[w.label()];
    WindowState next = s;
    if (now.visible) {
      bool plain = !now.maximized && !now.fullscreen;
      // A window of 1200x800 at 50,40 that is maximized keeps those numbers and only gets
      // maximized set. With no width known yet, the maximized size is taken, so that the entry has
      // a usable one.
      if (plain || s.width <= 0) {
        next.width = now.width;
        next.height = now.height;
        next.x = now.x;
        next.y = now.y;
      }
      if (plain) {
        next.prev_x = now.x;
        next.prev_y = now.y;
      }
      next.maximized = now.maximized;
      next.fullscreen = now.fullscreen;
    }
    next.visible = now.visible;
    next.decorated = now.decorated;
    if (next == s) return;
    s = next;
    // The write comes 300 ms after the first change, and changes made in between only alter the
    // map, so moving or resizing a window does not write the file at each step.
    if (!save_pending_) {
      save_pending_ = true;
      g_timeout_add(300, on_save_due, this);
    }
  }

  static gboolean on_save_due(gpointer p) {
    auto *self = static_cast<WindowStatePlugin *>(p);
    std::lock_guard<std::mutex> l(self->m_);
    // Cleared under the lock that covers the save, so a change recorded afterwards starts a timer
    // of its own.
    self->save_pending_ = false;
    self->save_locked();
    return G_SOURCE_REMOVE;
  }

  // The caller holds m_. A failed write is only reported: the map stays in memory, and the next
  // save writes all of it again.
  void save_locked() {
    if (path_.empty()) return;
    auto r = save_window_states(path_, states_);
    if (!r) fprintf(stderr, "window state: %s\n", r.error().c_str());
  }

  std::mutex m_;
  std::string path_;
  WindowStates states_;
  bool save_pending_ = false;
  bool record_queued_ = false;
};

}  // namespace

std::unique_ptr<Plugin> window_state_plugin() { return std::make_unique<WindowStatePlugin>(); }

// ---- login autostart ----

Result<void, std::string> AutostartPlugin::attach(App &app) {
  product_ = app.context().config.product_name;
  const char *home = getenv("HOME");
  // Without HOME the path stays empty; enable then fails, disable has nothing to do and is_enabled
  // says no. The product name becomes the file's name, so Demo gives Demo.desktop.
  if (home && home[0]) path_ = std::string(home) + "/.config/autostart/" + product_ + ".desktop";
  return {};
}

namespace {

// The field's characters that make an argument need quotes, and those that need a backslash
// inside them; then the escapes every string value of a desktop entry takes.
std::string exec_argument(std::string_view program) {
  constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
  bool quote = false;
  // Read as unsigned so that the bytes of a UTF-8 name, 0x80 and up, do not turn negative and
  // count as control characters.
  for (unsigned char c : program)
    quote = quote || reserved.find(static_cast<char>(c)) != std::string_view::npos || c < 0x20 || c == 0x7f;
  std::string arg;
  if (quote) arg += '"';
  // The first of two passes: /opt/My App/run only gets quotes around it for its space, while /a$b
  // becomes "/a\$b", as the dollar sign needs a backslash inside the quotes.
  for (char c : program) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) arg += '\\';
    arg += c;
  }
  if (quote) arg += '"';
  // The second pass works on the result of the first, since a reader undoes the two in reverse
  // order: "/a\$b" is written as "/a\\$b". A percent sign is doubled because a single one starts a
  // field code in Exec.
  std::string value;
  for (char c : arg) {
    switch (c) {
      case '\\': value += "\\\\"; break;
      case '\n': value += "\\n"; break;
      case '\t': value += "\\t"; break;
      case '\r': value += "\\r"; break;
      case '%': value += "%%"; break;
      default: value += c;
    }
  }
  return value;
}

}  // namespace

// Only program is quoted and escaped. product and arguments go in as they are, so the caller gives
// arguments in the form the Exec line needs, with several already separated.
std::string autostart_entry(std::string_view product, std::string_view program, std::string_view arguments) {
  std::string name(product);
  return "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" + name + "\nComment=" + name +
         "startup script\nExec=" + exec_argument(program) + " " + std::string(arguments) +
         "\nStartupNotify=false\nTerminal=false";
}

Result<void, std::string> AutostartPlugin::enable() {
  if (path_.empty()) return fail(std::string("autostart: no HOME"));
  std::string exe;
  // Inside an AppImage the running program lies in a mount that ends with the process; the
  // variable names the image file, which is still there at the next login.
  if (const char *img = getenv("APPIMAGE"); img && img[0]) {
    exe = img;
  } else {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return fail(std::string("autostart: cannot find this program's path"));
    // readlink does not end its text with a zero byte, so the length it returned is used.
    exe.assign(buf, static_cast<size_t>(n));
  }
  // The whole path: a fresh HOME has no ~/.config yet, and the first start is the one that counts.
  std::string dir = path_.substr(0, path_.rfind('/'));
  std::error_code made;
  std::filesystem::create_directories(dir, made);
  if (made) return fail("autostart: create " + dir + ": " + made.message());
  int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail("autostart: open " + path_ + ": " + strerror(errno));
  std::string text = autostart_entry(product_, exe, arguments_);
  if (auto wrote = write_all(fd, text); !wrote) {
    close(fd);
    return fail("autostart: write " + path_ + ": " + wrote.error());
  }
  // Some file systems report a failed write only on closing, so this result counts as part of the
  // write.
  if (close(fd) != 0) return fail("autostart: write " + path_ + ": " + strerror(errno));
  return {};
}

Result<void, std::string> AutostartPlugin::disable() {
  // A file that is already gone is what was wanted, so disabling twice succeeds.
  if (!path_.empty() && unlink(path_.c_str()) != 0 && errno != ENOENT)
    return fail("autostart: remove " + path_ + ": " + strerror(errno));
  return {};
}

// Asks only whether the file is there; its contents are not read.
bool AutostartPlugin::is_enabled() const { return !path_.empty() && access(path_.c_str(), F_OK) == 0; }

// ---- builder and app ----

Builder &Builder::plugin(std::unique_ptr<Plugin> p) {
  plugins_.push_back(std::move(p));
  return *this;
}
Builder &Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}
Builder &Builder::invoke_handler(InvokeHandler handler) {
  handler_ = std::move(handler);
  return *this;
}

// The plugins and the handler are moved out, so a Builder is good for one build. The order
// matters: plugins attach before windows exist, the scheme is registered before a view loads from
// it, and the setup hook comes last. On a failure the App made so far is destroyed with the
// return.
Result<std::unique_ptr<App>, std::string> Builder::build(AppContext context) {
  std::unique_ptr<App> app(new App());
  app->ctx_ = std::move(context);
  app->plugins_ = std::move(plugins_);
  app->handler_ = std::move(handler_);
  g_app.store(app.get());
  for (auto &p : app->plugins_) {
    auto r = p->attach(*app);
    if (!r) return fail(std::string(p->name()) + ": " + r.error());
  }

  const std::string &id = app->ctx_.config.identifier;
  std::string data = user_dir("XDG_DATA_HOME", ".local/share", id);
  std::string cache = user_dir("XDG_CACHE_HOME", ".cache", id);
  WebKitWebsiteDataManager *manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext *web = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  // serve_scheme gets the bare App pointer, so the App has to live as long as pages can ask for
  // resources.
  webkit_web_context_register_uri_scheme(web, "vorn", serve_scheme, app.get(), nullptr);
  WebKitSecurityManager *security = webkit_web_context_get_security_manager(web);
  // Lets pages of this scheme count as secure, as https pages do; some web interfaces work only
  // there. The next call lets requests to the scheme go through the usual cross-origin rules.
  webkit_security_manager_register_uri_scheme_as_secure(security, "vorn");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "vorn");
  follow_color_scheme();

  for (const WindowConfig &c : app->ctx_.config.windows) {
    if (!c.create) continue;
    std::unique_ptr<Window> w(new Window());
    w->label_ = c.label;
    w->impl_ = std::make_unique<Window::Impl>();
    // The signals below are given this address and that of the Window. Both objects are on the
    // heap, so the addresses stay valid when the unique_ptr moves into windows_.
    Window::Impl &impl = *w->impl_;
    impl.app = app.get();
    impl.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow *gw = GTK_WINDOW(impl.window);
    gtk_window_set_title(gw, c.title.c_str());
    gtk_window_set_default_size(gw, static_cast<gint>(c.width), static_cast<gint>(c.height));
    gtk_window_set_resizable(gw, c.resizable);
    gtk_window_set_decorated(gw, c.decorations);
    gtk_window_set_skip_taskbar_hint(gw, c.skip_taskbar);
    gtk_window_set_keep_above(gw, c.always_on_top);
    if (c.min_width || c.min_height) {
      // -1 leaves that side without a minimum, for a configuration that gives only one of the two.
      gtk_widget_set_size_request(impl.window, static_cast<gint>(c.min_width.value_or(-1)),
                                  static_cast<gint>(c.min_height.value_or(-1)));
    }
    // A place needs both coordinates; with only one of them the window is centred if that is asked
    // for.
    if (c.x && c.y) {
      gtk_window_move(gw, static_cast<gint>(*c.x), static_cast<gint>(*c.y));
    } else if (c.center) {
      gtk_window_set_position(gw, GTK_WIN_POS_CENTER);
    }
    const Icon &icon = app->ctx_.default_icon;
    // Four bytes a pixel, so 32x32 needs at least 4096. The check keeps GdkPixbuf from reading
    // past the end of the icon's data, and the cast makes the product size_t wide.
    if (icon.width && icon.rgba.size() >= size_t(icon.width) * icon.height * 4) {
      GBytes *px = g_bytes_new(icon.rgba.data(), icon.rgba.size());
      GdkPixbuf *pb = gdk_pixbuf_new_from_bytes(px, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                                static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
      gtk_window_set_icon(gw, pb);
      g_object_unref(pb);
      g_bytes_unref(px);
    }

    impl.content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(impl.content, kMessageHandler, nullptr);
    webkit_user_content_manager_register_script_message_handler(impl.content, kPointerHandler);
    // Numbers from 1 for a document that exists before a load has started; on_load replaces the
    // script at each start.
    WebKitUserScript *script = webkit_user_script_new(page_script(1).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(impl.content, script);
    webkit_user_script_unref(script);
    // The context and the content manager can be given only while the view is created, hence
    // g_object_new with properties.
    impl.view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager",
                                        impl.content, nullptr));
    WebKitSettings *settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(impl.view));
    webkit_settings_set_enable_javascript(settings, !c.javascript_disabled);
#ifdef NDEBUG
    bool devtools = c.devtools.value_or(false);
#else
    bool devtools = c.devtools.value_or(true);
#endif
    webkit_settings_set_enable_developer_extras(settings, devtools);
    impl.link = std::make_shared<ViewLink>();
    impl.link->view = WEBKIT_WEB_VIEW(impl.view);

    Window *wp = w.get();
    std::string detailed = std::string("script-message-with-reply-received::") + kMessageHandler;
    g_signal_connect(impl.content, detailed.c_str(), G_CALLBACK(ViewCallbacks::on_message), wp);
    g_signal_connect(impl.content, (std::string("script-message-received::") + kPointerHandler).c_str(),
                     G_CALLBACK(ViewCallbacks::on_pointer_message), &impl);
    g_signal_connect(impl.view, "decide-policy", G_CALLBACK(ViewCallbacks::on_policy), &impl);
    g_signal_connect(impl.view, "load-changed", G_CALLBACK(ViewCallbacks::on_load), &impl);
    g_signal_connect(impl.view, "button-press-event", G_CALLBACK(ViewCallbacks::on_press), &impl);
    g_signal_connect(impl.view, "button-release-event", G_CALLBACK(ViewCallbacks::on_release), &impl);
    g_signal_connect(impl.view, "notify::has-tooltip", G_CALLBACK(ViewCallbacks::on_has_tooltip), &impl);
    g_signal_connect(impl.window, "delete-event", G_CALLBACK(ViewCallbacks::on_delete), wp);
    g_signal_connect(impl.window, "focus", G_CALLBACK(ViewCallbacks::on_focus_leaving), &impl);
    g_signal_connect(impl.window, "key-press-event", G_CALLBACK(ViewCallbacks::on_key), &impl);
    gtk_container_add(GTK_CONTAINER(impl.window), impl.view);
    gtk_widget_show(impl.view);

    // Before the page loads and the window shows, so plugins can still change how it first
    // appears.
    for (auto &p : app->plugins_) p->window_created(*app, *w);
    std::string url = std::string(kOrigin) + (c.url.starts_with("/") ? c.url.substr(1) : c.url);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(impl.view), url.c_str());
    // A window configured as not visible still loads its page and can be shown later.
    if (c.visible) gtk_widget_show(impl.window);
    if (c.maximized) gtk_window_maximize(gw);
    if (c.fullscreen) gtk_window_fullscreen(gw);
    app->windows_.push_back(std::move(w));
  }

  // All configured windows exist by now, so the hook can look them up by label; its error makes
  // the whole build fail.
  if (setup_) {
    auto r = setup_(*app);
    if (!r) return fail(r.error());
  }
  return app;
}

App::~App() {
  App *self = this;
  // Clears the pointer only if it still names this App, so an App built later keeps its entry.
  g_app.compare_exchange_strong(self, nullptr);
}

Window *App::window(std::string_view label) {
  for (auto &w : windows_)
    if (w->label() == label) return w.get();
  return nullptr;
}

Plugin *App::plugin(std::string_view name) {
  for (auto &p : plugins_)
    if (p->name() == name) return p.get();
  return nullptr;
}

// Does not return: when the loop ends, the process ends with it, and the App's destructor is not
// run.
void App::run() {
  gtk_main();
  end_process(0);
}

void App::request_exit(int status) {
  // Posted, so the call returns to its caller, and work queued before it, such as a command's
  // answer, still runs first.
  post_to_main([status] { end_process(status); });
}

// ---- ends ----

void end_process(int status) {
  static std::atomic<bool> ending{false};
  fflush(stdout);
  fflush(stderr);
  // The hooks run once: a hook that itself leads back here goes straight to the exit instead of
  // starting them again.
  if (!ending.exchange(true)) {
    if (App *app = g_app.load()) {
      // Only these two are told of the exit, in this order; at_exit of a plugin with another name
      // is not called.
      for (const char *name : {"window-state", "autostart"})
        if (Plugin *p = app->plugin(name)) p->at_exit();
    }
  }
  // Skips destructors, atexit handlers and the flushing of stdio, which is why the streams are
  // flushed above and the state is saved by the hooks.
  _exit(status);
}

void fatal(const std::string &message) {
  fprintf(stderr, "%s\n", message.c_str());
  // Goes through the ordinary end, so the window state is saved after a fatal error too.
  end_process(101);
}

bool error_dialog(const std::string &title, const std::string &text) {
  // False when GTK cannot open a display, so the caller can report the error in another way. This
  // also makes the function usable before GTK has been started.
  if (!gtk_init_check(nullptr, nullptr)) return false;
  // The text is passed as an argument and not as the format, so percent signs in it are shown as
  // they are.
  GtkWidget *d =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(d), title.c_str());
  gtk_dialog_run(GTK_DIALOG(d));
  // The loop after this works off the waiting events; without it the dialog could stay on the
  // screen while the caller goes on without a main loop.
  gtk_widget_destroy(d);
  while (gtk_events_pending()) gtk_main_iteration();
  return true;
}

}  // namespace vorn::shell
