#!/usr/bin/python3
# Prints the names and texts of every accessible object of one application on the desktop's
# accessibility bus, one a line: what a screen reader can reach.
#   accessible_texts.py [APP]                 the names and texts
#   accessible_texts.py --press NAME [APP]    runs the first action of the object named NAME, as
#                                             a screen reader's user would; exit 1 when none is found
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

args = sys.argv[1:]
press = None
if len(args) >= 2 and args[0] == "--press":
    press, args = args[1], args[2:]
wanted = args[0] if args else ""
seen = []
pressed = []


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
    if press is not None and name == press and not pressed:
        try:
            action = node.get_action_iface()
            if action is not None and Atspi.Action.do_action(action, 0):
                pressed.append(name)
        except Exception:
            pass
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
if press is not None:
    sys.exit(0 if pressed else 1)
print("\n".join(line.replace("\n", " ") for line in seen))
