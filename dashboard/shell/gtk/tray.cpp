// The indicator library is only looked up when the tray is made, so the program runs on desktops
// without one; its handle and the indicator live as long as the process.
#include "dashboard/shell/gtk/tray.hpp"

#include <dlfcn.h>
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace vorn::shell {

const char *const kIndicatorLibraries[4] = {"libayatana-appindicator3.so.1", "libappindicator3.so.1",
                                            "libayatana-appindicator3.so", "libappindicator3.so"};

namespace {

constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;

struct Indicator {
  void *(*create)(const char *id, const char *icon_name, int category) = nullptr;
  void (*set_status)(void *, int) = nullptr;
  void (*set_menu)(void *, GtkMenu *) = nullptr;
  void (*set_title)(void *, const char *) = nullptr;
  void (*set_icon_theme_path)(void *, const char *) = nullptr;
  void (*set_icon_full)(void *, const char *, const char *) = nullptr;
  void (*set_secondary_activate_target)(void *, GtkWidget *) = nullptr;
};

template <class F>
bool bind(void *lib, const char *name, F &fn) {
  fn = reinterpret_cast<F>(dlsym(lib, name));
  return fn != nullptr;
}

// The first library that loads with every function; loaded once per process.
const Indicator *indicator() {
  static const Indicator *found = [] () -> const Indicator * {
    for (const char *soname : kIndicatorLibraries) {
      void *lib = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
      if (lib == nullptr) continue;
      auto *i = new Indicator;
      if (bind(lib, "app_indicator_new", i->create) && bind(lib, "app_indicator_set_status", i->set_status) &&
          bind(lib, "app_indicator_set_menu", i->set_menu) && bind(lib, "app_indicator_set_title", i->set_title) &&
          bind(lib, "app_indicator_set_icon_theme_path", i->set_icon_theme_path) &&
          bind(lib, "app_indicator_set_icon_full", i->set_icon_full) &&
          bind(lib, "app_indicator_set_secondary_activate_target", i->set_secondary_activate_target))
        return i;
      delete i;
      dlclose(lib);
    }
    return nullptr;
  }();
  return found;
}

bool watcher_present() {
  GError *error = nullptr;
  GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    return false;
  }
  GVariant *reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000,
      nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) {
    g_clear_error(&error);
    return false;
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

class IndicatorTray final : public Tray {
 public:
  explicit IndicatorTray(TraySettings s) : s_(std::move(s)) {}

  Result<void, std::string> make(const Indicator &ind) {
    auto icon = write_icon();
    if (!icon) return fail(std::move(icon).error());
    menu_ = GTK_MENU(g_object_ref_sink(gtk_menu_new()));
    for (const TrayMenuItem &item : s_.menu) {
      GtkWidget *w = gtk_menu_item_new_with_label(item.text.c_str());
      g_object_set_data_full(G_OBJECT(w), "vorn-tray-id", g_strdup(item.id.c_str()), g_free);
      g_signal_connect(w, "activate", G_CALLBACK(on_item), this);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), w);
      gtk_widget_show(w);
      if (secondary_ == nullptr) secondary_ = w;
    }
    // The indicator takes only a shown item of its own menu as the target of the icon's
    // secondary activation and would activate it just as a menu click does, so the call that asks
    // for it is answered on the bus instead and becomes the icon's event.
    GError *error = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus_ == nullptr) {
      std::string text = std::string("tray: session bus: ") + (error ? error->message : "unavailable");
      g_clear_error(&error);
      return fail(std::move(text));
    }
    g_dbus_connection_add_filter(bus_, on_bus_message, this, nullptr);

    indicator_ = ind.create(s_.id.c_str(), kIconName, kCategoryApplicationStatus);
    if (indicator_ == nullptr) return fail(std::string("tray: the indicator could not be created"));
    ind.set_icon_theme_path(indicator_, s_.icon_dir.c_str());
    ind.set_icon_full(indicator_, kIconName, s_.title.c_str());
    ind.set_title(indicator_, s_.title.c_str());
    ind.set_menu(indicator_, menu_);
    ind.set_secondary_activate_target(indicator_, secondary_);
    ind.set_status(indicator_, kStatusActive);
    return {};
  }

 private:
  static constexpr const char *kIconName = "vorn-tray";

  Result<void, std::string> write_icon() {
    if (mkdir(s_.icon_dir.c_str(), 0700) != 0 && errno != EEXIST)
      return fail("tray: create " + s_.icon_dir + ": " + strerror(errno));
    if (s_.menu.empty()) return fail(std::string("tray: the menu has no item"));
    if (s_.width <= 0 || s_.height <= 0 || s_.rgba.size() != size_t(s_.width) * size_t(s_.height) * 4)
      return fail(std::string("tray: the glyph's size does not match its pixels"));
    GdkPixbuf *pb = gdk_pixbuf_new_from_data(s_.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, s_.width, s_.height,
                                             s_.width * 4, nullptr, nullptr);
    std::string file = s_.icon_dir + "/" + kIconName + ".png";
    GError *error = nullptr;
    bool ok = gdk_pixbuf_save(pb, file.c_str(), "png", &error, nullptr);
    g_object_unref(pb);
    if (!ok) {
      std::string text = "tray: write " + file + ": " + (error ? error->message : "unknown error");
      g_clear_error(&error);
      return fail(std::move(text));
    }
    return {};
  }

  static void on_item(GtkMenuItem *item, gpointer self) {
    auto *tray = static_cast<IndicatorTray *>(self);
    const char *id = static_cast<const char *>(g_object_get_data(G_OBJECT(item), "vorn-tray-id"));
    if (tray->s_.on_menu && id) tray->s_.on_menu(id);
  }

  // On the bus's worker thread, before the call reaches the indicator. A mark for the indicator's
  // own dispatch could be cleared before that dispatch ran on a busy main loop, turning the icon's
  // event into a click on the first item; taking the call here leaves nothing to race.
  static GDBusMessage *on_bus_message(GDBusConnection *bus, GDBusMessage *message, gboolean incoming, gpointer self) {
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
    const char *iface = g_dbus_message_get_interface(message);
    const char *member = g_dbus_message_get_member(message);
    if (iface == nullptr || member == nullptr || strcmp(iface, "org.kde.StatusNotifierItem") != 0) return message;
    if (strcmp(member, "SecondaryActivate") != 0 && strcmp(member, "XAyatanaSecondaryActivate") != 0) return message;
    if (!(g_dbus_message_get_flags(message) & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED)) {
      GDBusMessage *reply = g_dbus_message_new_method_reply(message);
      g_dbus_connection_send_message(bus, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
      g_object_unref(reply);
    }
    g_object_unref(message);
    g_idle_add(icon_event, self);
    return nullptr;
  }
  static gboolean icon_event(gpointer self) {
    auto *tray = static_cast<IndicatorTray *>(self);
    if (tray->s_.on_icon) tray->s_.on_icon(TrayIconEvent{});
    return G_SOURCE_REMOVE;
  }

  TraySettings s_;
  GtkMenu *menu_ = nullptr;
  GtkWidget *secondary_ = nullptr;  // the first item, owned by the menu
  GDBusConnection *bus_ = nullptr;  // the indicator's session bus, filtered
  void *indicator_ = nullptr;  // kept for the life of the process, like the library
};

}  // namespace

std::string tray_unavailable() {
  if (indicator() == nullptr) return "no tray: none of the indicator libraries loads";
  if (!watcher_present()) return "no tray: nobody owns org.kde.StatusNotifierWatcher on the session bus";
  return "";
}

Result<std::shared_ptr<Tray>, std::string> create_tray(TraySettings settings) {
  const Indicator *ind = indicator();
  if (ind == nullptr) return fail(std::string("no tray: none of the indicator libraries loads"));
  auto tray = std::make_shared<IndicatorTray>(std::move(settings));
  if (auto made = tray->make(*ind); !made) return fail(std::move(made).error());
  return std::shared_ptr<Tray>(std::move(tray));
}

}  // namespace vorn::shell
