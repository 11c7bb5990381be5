#!/usr/bin/python3
# A tray-menu host on the libdbusmenu client library, the one xfce4-panel and
# waybar use: it reads the menu served at BUS-NAME OBJECT-PATH into the
# library's own items and clicks them as those panels do (the library sends
# the click as EventGroup). Commands, one a line on standard input:
#   items         -> {"event":"items","items":[{"id","label","enabled","type",
#                    "shortcut"}…]}
#   click LABEL   -> {"event":"clicked","ok":bool} after handing "clicked" to
#                    the item with that label
# Prints {"event":"ready"} once the menu has items.
import json
import sys
import time

import gi

gi.require_version("Dbusmenu", "0.4")
from gi.repository import Dbusmenu, GLib  # noqa: E402


def out(**fields):
    print(json.dumps(fields, separators=(",", ":")), flush=True)


client = Dbusmenu.Client.new(sys.argv[1], sys.argv[2])
ready = False


def children():
    root = client.get_root()
    return [] if root is None else root.get_children()


def describe(item):
    shortcut = item.property_get_variant("shortcut")
    return {
        "id": item.get_id(),
        "label": item.property_get("label") or "",
        "enabled": item.property_get_bool("enabled"),
        "type": item.property_get("type") or "standard",
        "shortcut": shortcut.unpack() if shortcut is not None else None,
    }


def on_layout(*_):
    global ready
    if not ready and children():
        ready = True
        out(event="ready")


def command(line):
    words = line.strip().split(" ", 1)
    if words[0] == "items":
        out(event="items", items=[describe(item) for item in children()])
    elif words[0] == "click" and len(words) == 2:
        found = [item for item in children() if item.property_get("label") == words[1]]
        if found:
            found[0].handle_event("clicked", GLib.Variant("i", 0), int(time.time()))
        out(event="clicked", label=words[1], ok=bool(found))


def on_input(channel, condition):
    line = channel.readline()
    if not line:
        loop.quit()
        return False
    command(line)
    return True


client.connect("layout-updated", on_layout)
client.connect("root-changed", on_layout)
loop = GLib.MainLoop()
GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT,
                  GLib.IOCondition.IN | GLib.IOCondition.HUP, on_input)
loop.run()
