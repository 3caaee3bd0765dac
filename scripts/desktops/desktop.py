#!/usr/bin/env python3
"""What the desktop check does inside a session, as a user at the desktop would:
  accept SECONDS       presses "Add" in the desktop's "Add Keyboard Shortcuts" dialog, found
                       through the accessibility bus by role and name; status 1 when none came
  press KEYSYM...      presses the keys together and lets them go, through mutter's
                       org.gnome.Mutter.RemoteDesktop (keysyms in hex, as 0xffe3)
  tree                 prints the accessibility tree (roles and names), for a dialog not found
  health               prints "<recording> <pending recordings>" from the helper's /health
"""
import json
import sys
import time
import urllib.request


def accept(seconds):
    import gi
    gi.require_version("Atspi", "2.0")
    from gi.repository import Atspi

    def find(node, depth=0):
        if node is None or depth > 40:
            return None
        try:
            role = node.get_role_name()
            name = node.get_name()
        except Exception:
            return None
        if role in ("push button", "button") and name == "Add":
            return node
        try:
            count = node.get_child_count()
        except Exception:
            return None
        for index in range(count):
            try:
                found = find(node.get_child_at_index(index), depth + 1)
            except Exception:
                found = None
            if found is not None:
                return found
        return None

    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        desktop = Atspi.get_desktop(0)
        for index in range(desktop.get_child_count()):
            app = desktop.get_child_at_index(index)
            button = find(app)
            if button is not None:
                button.get_action_iface().do_action(0)
                print("accepted the dialog of " + (app.get_name() or "?"))
                return 0
        time.sleep(0.5)
    print("no dialog with an Add button came")
    return 1


def tree():
    import gi
    gi.require_version("Atspi", "2.0")
    from gi.repository import Atspi

    def show(node, depth):
        if node is None or depth > 40:
            return
        try:
            print("  " * depth + "%s %r" % (node.get_role_name(), node.get_name()))
            for index in range(node.get_child_count()):
                show(node.get_child_at_index(index), depth + 1)
        except Exception as failure:
            print("  " * depth + "(%s)" % failure)

    show(Atspi.get_desktop(0), 0)
    return 0


def press(keysyms):
    from gi.repository import Gio, GLib

    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    (path,) = bus.call_sync("org.gnome.Mutter.RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop",
                            "org.gnome.Mutter.RemoteDesktop", "CreateSession", None,
                            GLib.VariantType("(o)"), 0, -1, None).unpack()

    def session(method, parameters=None):
        bus.call_sync("org.gnome.Mutter.RemoteDesktop", path,
                      "org.gnome.Mutter.RemoteDesktop.Session", method, parameters, None, 0, -1,
                      None)

    session("Start")
    for keysym in keysyms:
        session("NotifyKeyboardKeysym", GLib.Variant("(ub)", (keysym, True)))
        time.sleep(0.05)
    for keysym in reversed(keysyms):
        session("NotifyKeyboardKeysym", GLib.Variant("(ub)", (keysym, False)))
        time.sleep(0.05)
    session("Stop")
    return 0


def health():
    try:
        with urllib.request.urlopen("http://127.0.0.1:5201/health", timeout=2) as reply:
            body = json.load(reply)
    except Exception as failure:
        print("unanswered " + str(failure))
        return 1
    print("%s %d" % ("recording" if body["recording"] else "idle", body["pendingRecordings"]))
    return 0


if __name__ == "__main__":
    command = sys.argv[1]
    if command == "accept":
        sys.exit(accept(float(sys.argv[2])))
    if command == "press":
        sys.exit(press([int(key, 16) for key in sys.argv[2:]]))
    if command == "tree":
        sys.exit(tree())
    if command == "health":
        sys.exit(health())
    sys.exit(2)
