#!/usr/bin/python3
# Prints, as one JSON list, the screen boxes of the accessible objects of one application on the
# desktop's accessibility bus: what the web view laid out, measured from outside the program.
#   accessible_boxes.py [APP]
# Each entry: {"name", "role", "text", "box": [x, y, w, h], "lines": n}; "lines" is the number of
# distinct line tops among the characters of the object's own text (1: it did not wrap).
import json
import sys

from atspi_tree import Atspi, accessible_nodes

wanted = sys.argv[1] if len(sys.argv) > 1 else ""
SCREEN = Atspi.CoordType.SCREEN
out = []


def lines_of(iface, count):
    tops = set()
    for i in range(count):
        try:
            ch = Atspi.Text.get_text(iface, i, i + 1)
            if not ch.strip():
                continue
            r = Atspi.Text.get_character_extents(iface, i, SCREEN)
            if r.width > 0 and r.height > 0:
                tops.add(r.y)
        except Exception:
            pass
    # Characters of one line may differ by a pixel of rounding.
    merged = []
    for t in sorted(tops):
        if not merged or t - merged[-1] > 2:
            merged.append(t)
    return len(merged)


def entry_of(node):
    entry = {}
    try:
        entry["name"] = node.get_name() or ""
        entry["role"] = node.get_role_name() or ""
    except Exception:
        return None
    try:
        comp = node.get_component_iface()
        if comp is not None:
            r = Atspi.Component.get_extents(comp, SCREEN)
            entry["box"] = [r.x, r.y, r.width, r.height]
    except Exception:
        pass
    try:
        iface = node.get_text_iface()
        if iface is not None:
            count = Atspi.Text.get_character_count(iface)
            text = Atspi.Text.get_text(iface, 0, count)
            # Children embedded in the text show as U+FFFC: the object's own text is the rest.
            if text.replace("\ufffc", "").strip():
                entry["text"] = text
                entry["lines"] = lines_of(iface, count)
    except Exception:
        pass
    return entry


for node in accessible_nodes(wanted):
    entry = entry_of(node)
    if entry and "box" in entry and (entry["name"] or "text" in entry):
        out.append(entry)
print(json.dumps(out, ensure_ascii=False))
