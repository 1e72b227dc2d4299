# The accessible objects of the applications on the desktop's accessibility bus whose name holds
# a given text (any letter case), depth first: the walk the e2e helper scripts share.
import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402,F401  (re-exported for the scripts)

MAX_DEPTH = 80


def _children(node, depth):
    if node is None or depth > MAX_DEPTH:
        return
    yield node
    try:
        count = node.get_child_count()
    except Exception:
        return
    for i in range(count):
        try:
            child = node.get_child_at_index(i)
        except Exception:
            continue
        yield from _children(child, depth + 1)


def accessible_nodes(wanted=""):
    """Every object of each matching application, the application first."""
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None:
            continue
        if wanted and wanted.lower() not in (app.get_name() or "").lower():
            continue
        yield from _children(app, 0)
