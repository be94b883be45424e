#!/usr/bin/python3
# A StatusNotifierWatcher double for tests: owns the watcher's name on the session bus the test
# started, takes registrations, and reads and clicks the registered item's menu on command.
# Commands on stdin, one per line: "describe", "click <label>", "secondary". Answers on stdout,
# one JSON object per line; {"registered": ...} whenever an item registers.
import json
import time
import sys

from gi.repository import Gio, GLib

WATCHER_XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  </interface>
</node>
"""

items = []  # (bus name, object path)


def say(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def on_call(conn, sender, path, iface, method, params, invocation):
    if method == "RegisterStatusNotifierItem":
        service = params.unpack()[0]
        item = (sender, service) if service.startswith("/") else (service, "/StatusNotifierItem")
        items.append(item)
        invocation.return_value(None)
        conn.emit_signal(None, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                         "StatusNotifierItemRegistered", GLib.Variant("(s)", (item[0] + item[1],)))
        say({"registered": item[0], "path": item[1]})
    else:
        invocation.return_value(None)


def on_get(conn, sender, path, iface, prop):
    if prop == "RegisteredStatusNotifierItems":
        return GLib.Variant("as", [a + b for a, b in items])
    if prop == "IsStatusNotifierHostRegistered":
        return GLib.Variant("b", True)
    return GLib.Variant("i", 0)


def call(conn, name, path, iface, method, args, reply_type):
    return conn.call_sync(name, path, iface, method, args, GLib.VariantType(reply_type) if reply_type else None,
                          Gio.DBusCallFlags.NONE, 20000, None)


def menu_items(conn, name, menu_path):
    layout = call(conn, name, menu_path, "com.canonical.dbusmenu", "GetLayout",
                  GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))").unpack()[1]
    out = []
    for child in layout[2]:
        cid, props, _ = child
        if props.get("visible", True) and props.get("type", "standard") != "separator":
            out.append((cid, props.get("label", "")))
    return out


def item_prop(conn, name, path, prop):
    return call(conn, name, path, "org.freedesktop.DBus.Properties", "Get",
                GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", prop)), "(v)").unpack()[0]


def live_item(conn):
    """The newest item whose process is still on the bus: a start that was refused may have
    registered one before it ended."""
    live = [i for i in items if call(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                     "NameHasOwner", GLib.Variant("(s)", (i[0],)), "(b)").unpack()[0]]
    if not live:
        raise LookupError("no live item registered")
    return live[-1]


def on_command(channel, condition, conn):
    line = sys.stdin.readline()
    if not line:
        loop.quit()
        return False
    words = line.strip().split(" ", 1)
    try:
        if not items:
            say({"error": "no item registered"})
            return True
        if words[0] == "describe":
            name, path = live_item(conn)
            menu_path = item_prop(conn, name, path, "Menu")
            say({"id": item_prop(conn, name, path, "Id"), "title": item_prop(conn, name, path, "Title"),
                 "iconName": item_prop(conn, name, path, "IconName"),
                 "iconThemePath": item_prop(conn, name, path, "IconThemePath"),
                 "menu": [label for _, label in menu_items(conn, name, menu_path)]})
        elif words[0] == "click":
            # An item may leave the bus, or its menu lack the item, for a moment (as the window
            # shows or hides): the live item is looked up again until one takes the click.
            deadline = time.monotonic() + 10
            while True:
                try:
                    name, path = live_item(conn)
                    menu_path = item_prop(conn, name, path, "Menu")
                    ids = [cid for cid, label in menu_items(conn, name, menu_path) if label == words[1]]
                    if not ids:
                        raise LookupError("no menu item " + words[1])
                    call(conn, name, menu_path, "com.canonical.dbusmenu", "Event",
                         GLib.Variant("(isvu)", (ids[0], "clicked", GLib.Variant("i", 0), 0)), None)
                    break
                except (LookupError, GLib.Error):
                    if time.monotonic() > deadline:
                        raise
                    time.sleep(0.05)
            say({"clicked": words[1]})
        elif words[0] == "secondary":
            name, path = live_item(conn)
            call(conn, name, path, "org.kde.StatusNotifierItem", "SecondaryActivate",
                 GLib.Variant("(ii)", (0, 0)), None)
            say({"secondary": True})
        else:
            say({"error": "unknown command " + words[0]})
    except Exception as e:  # the test reads the failure
        say({"error": str(e)})
    return True


def on_bus(conn, name):
    info = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML).interfaces[0]
    conn.register_object("/StatusNotifierWatcher", info, on_call, on_get, None)


def on_name(conn, name):
    say({"ready": name})
    GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP,
                      on_command, conn)


loop = GLib.MainLoop()
Gio.bus_own_name(Gio.BusType.SESSION, "org.kde.StatusNotifierWatcher", Gio.BusNameOwnerFlags.NONE, on_bus, on_name,
                 lambda *a: (say({"error": "name lost"}), loop.quit()))
loop.run()
