#!/usr/bin/python3
# A screen reader double for tests: on the accessibility bus of the test's session bus, waits for
# what a screen reader reads out unasked: text in a live region, or an alert or notification.
# Usage: atspi_listener.py NEEDLE SECONDS. Prints {"ready": true} once listening, then one of
# {"heard": {...}} (text carrying NEEDLE that a screen reader would read) or
# {"unheard": {...}} (every live region, alert and notification seen, and what they hold) at the end.
import json
import os
import sys
import time

# What the accessibility library says before it gives up reaches the test's failure message.
os.dup2(sys.stdout.fileno(), sys.stderr.fileno())

import gi  # noqa: E402

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

needle, seconds = sys.argv[1], float(sys.argv[2])
SPOKEN_ROLES = {Atspi.Role.ALERT, Atspi.Role.NOTIFICATION}
LIVE = {"polite", "assertive"}
seen = {}  # what was found speaking, by why and which, with what it holds
done = False


def say(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def attributes(obj):
    try:
        return obj.get_attributes() or {}
    except GLib.Error:
        return {}


def text_of(obj, depth=0):
    """The object's name, text and its descendants' texts, as a reader would take them in."""
    parts = []
    try:
        parts.append(obj.get_name() or "")
        if "Text" in obj.get_interfaces():
            parts.append(Atspi.Text.get_text(obj, 0, -1) or "")
        if depth < 8:
            for i in range(obj.get_child_count()):
                child = obj.get_child_at_index(i)
                if child is not None:
                    parts.append(text_of(child, depth + 1))
    except GLib.Error:
        pass
    return " ".join(p for p in parts if p)


def shape(obj, depth=0):
    """The object's subtree as role[name|text|tag], for a failure to show what a reader meets."""
    try:
        text = Atspi.Text.get_text(obj, 0, -1) if "Text" in obj.get_interfaces() else None
        out = "%s[%s|%s|%s]" % (Atspi.role_get_name(obj.get_role()), obj.get_name(), text, attributes(obj).get("tag"))
        kids = [shape(obj.get_child_at_index(i), depth + 1) for i in range(obj.get_child_count())] if depth < 5 else []
        return out + ("{" + "; ".join(kids) + "}" if kids else "")
    except GLib.Error as e:
        return "gone: " + str(e)


def speaking(obj):
    """Why obj's changes are read out unasked ("live: polite", "role: alert"), or None."""
    try:
        role = obj.get_role()
    except GLib.Error:
        return None
    if role in SPOKEN_ROLES:
        return "role: " + Atspi.role_get_name(role)
    a = attributes(obj)
    for key in ("container-live", "live"):
        if a.get(key) in LIVE:
            return key + ": " + a[key]
    return None


def consider(obj, how):
    global done
    why = speaking(obj)
    if why is None or done:
        return
    text = text_of(obj)
    seen[why + " " + str(hash(obj))] = shape(obj)
    if needle in text:
        done = True
        say({"heard": {"why": why, "how": how, "text": text}})
        loop.quit()


def on_event(event):
    # An addition or a text change inside a live region is what a reader speaks; the region is
    # the source or one of its ancestors.
    obj, hops = event.source, 0
    while obj is not None and hops < 30 and not done:
        if speaking(obj):
            consider(obj, event.type)
            return
        try:
            obj = obj.get_parent()
        except GLib.Error:
            return
        hops += 1


def walk(obj, depth=0):
    if done or obj is None or depth > 60:
        return
    if speaking(obj):
        consider(obj, "in the tree")
    try:
        n = obj.get_child_count()
    except GLib.Error:
        return
    for i in range(n):
        try:
            walk(obj.get_child_at_index(i), depth + 1)
        except GLib.Error:
            pass


def poll():
    walk(Atspi.get_desktop(0))
    if time.monotonic() > end:
        say({"unheard": seen})
        loop.quit()
        return False
    return True


Atspi.init()
listener = Atspi.EventListener.new(on_event)
for kind in ("object:children-changed:add", "object:text-changed:insert", "object:property-change:accessible-name",
             "object:state-changed:showing"):
    listener.register(kind)
end = time.monotonic() + seconds
loop = GLib.MainLoop()
say({"ready": True})
GLib.timeout_add(250, poll)
loop.run()
