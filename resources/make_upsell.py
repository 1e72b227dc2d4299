#!/usr/bin/env python3
"""Draws the word-limit illustration (a person seen from behind, in a green sweater, pointing at
a laptop whose screen shows lines of text, inside a soft lavender outline with small sparkles)
as a 360 x 360 RGBA PNG with a transparent background. Run it again after changing the drawing;
the file it writes is committed."""
import math
import os
import sys

from make_icons import inside_round_rect as round_rect, png_bytes

SIZE = 360
LAVENDER = (0xB9, 0x9C, 0xE8)
SKIN = (0xE8, 0xB8, 0x96)
HAIR = (0x3B, 0x2A, 0x22)
SWEATER = (0x4F, 0x9E, 0x6B)
SWEATER_DARK = (0x3C, 0x80, 0x55)
LAPTOP = (0x2E, 0x2E, 0x33)
SCREEN = (0xFB, 0xFA, 0xF7)
TEXT = (0xB8, 0xB2, 0xC9)
SPARKLE = (0xF5, 0xA6, 0x23)


def ellipse(x, y, cx, cy, rx, ry):
    return ((x - cx) / rx) ** 2 + ((y - cy) / ry) ** 2 <= 1


def segment(x, y, ax, ay, bx, by, w):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(x - ax - t * dx, y - ay - t * dy) <= w


def sparkle(x, y, cx, cy, r):
    ax, ay = abs(x - cx), abs(y - cy)
    return (ax * 4 + ay <= r) or (ay * 4 + ax <= r)


def pixel(u, v):
    """Colour of the point (u, v) in the unit square, or None for transparent (drawn top last)."""
    x, y = u * 100, v * 100
    for cx, cy, r in ((18, 20, 7), (84, 16, 5), (86, 70, 6)):
        if sparkle(x, y, cx, cy, r):
            return SPARKLE
    # Head and hair, in front of the screen.
    if ellipse(x, y, 40, 47, 9, 10):
        return HAIR if y < 52 or abs(x - 40) > 6 else SKIN
    # Pointing arm and hand, reaching to the screen.
    if segment(x, y, 50, 64, 63, 48, 2.2):
        return SKIN
    if segment(x, y, 46, 70, 52, 63, 4.2):
        return SWEATER_DARK
    # Shoulders and back in the sweater.
    if round_rect(x, y, 24, 58, 56, 92, 12) and y < 88:
        return SWEATER
    # The laptop: screen with text lines, then the body.
    if round_rect(x, y, 30, 26, 78, 60, 3):
        if round_rect(x, y, 33, 29, 75, 57, 1.5):
            for i, width in enumerate((30, 36, 24, 33, 20)):
                ly = 33 + i * 5
                if ly - 0.9 <= y <= ly + 0.9 and 37 <= x <= 37 + width:
                    return TEXT
            return SCREEN
        return LAPTOP
    if round_rect(x, y, 26, 60, 82, 64, 1.5):
        return LAPTOP
    # The soft outline around the scene.
    d = math.hypot(x - 52, y - 52)
    if 40 <= d <= 42.5:
        return LAVENDER
    return None


def main():
    root = os.path.dirname(os.path.abspath(__file__))
    path = os.path.join(os.path.dirname(root), "web", "src", "assets", "word-limit-upsell.png")
    with open(path, "wb") as f:
        f.write(png_bytes(SIZE, pixel, samples=3))
    print(path, file=sys.stderr)


if __name__ == "__main__":
    main()
