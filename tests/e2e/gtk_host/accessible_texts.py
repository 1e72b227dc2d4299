#!/usr/bin/python3
# Prints the names and texts of every accessible object of one application on the desktop's
# accessibility bus, one a line: what a screen reader can reach.
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

wanted = sys.argv[1] if len(sys.argv) > 1 else ""
seen = []


def text_of(node):
    try:
        iface = node.get_text_iface()
        if iface is None:
            return ""
        return Atspi.Text.get_text(iface, 0, Atspi.Text.get_character_count(iface))
    except Exception:
        return ""


def walk(node, depth):
    if node is None or depth > 80:
        return
    try:
        name = node.get_name() or ""
    except Exception:
        name = ""
    if name:
        seen.append(name)
    text = text_of(node)
    if text and text != name:
        seen.append(text)
    try:
        count = node.get_child_count()
    except Exception:
        return
    for i in range(count):
        try:
            walk(node.get_child_at_index(i), depth + 1)
        except Exception:
            pass


desktop = Atspi.get_desktop(0)
for i in range(desktop.get_child_count()):
    app = desktop.get_child_at_index(i)
    if app is None:
        continue
    if wanted and wanted.lower() not in (app.get_name() or "").lower():
        continue
    walk(app, 0)
print("\n".join(line.replace("\n", " ") for line in seen))
