#!/usr/bin/python3
# Prints the names and texts of every accessible object of one application on the desktop's
# accessibility bus, one a line: what a screen reader can reach.
#   accessible_texts.py [APP]                 the names and texts
#   accessible_texts.py --press NAME [APP]    runs the first action of the object named NAME, as
#                                             a screen reader's user would; exit 1 when none is found
import sys

from atspi_tree import Atspi, accessible_nodes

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


def visit(node):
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


for node in accessible_nodes(wanted):
    visit(node)
if press is not None:
    sys.exit(0 if pressed else 1)
print("\n".join(line.replace("\n", " ") for line in seen))
