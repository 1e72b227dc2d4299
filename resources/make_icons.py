#!/usr/bin/env python3
"""Draws the application icon (white rounded bars like a sound wave on a peach-orange rounded
square) at every size the program and its pages use, as 8-bit RGBA PNG files. Run it again
after changing the drawing; the files it writes are committed."""
import os
import struct
import sys
import zlib

BARS = [0.30, 0.52, 0.78, 0.52, 0.66, 0.38]  # bar heights as a share of the square
BG_TOP = (0xF2, 0xB0, 0x8E)
BG_BOTTOM = (0xE8, 0x85, 0x2A)


def inside_round_rect(x, y, x0, y0, x1, y1, r):
    if x < x0 or x > x1 or y < y0 or y > y1:
        return False
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def pixel(u, v):
    """Colour of the point (u, v) in the unit square, or None for transparent."""
    if not inside_round_rect(u, v, 0.0, 0.0, 1.0, 1.0, 0.22):
        return None
    n = len(BARS)
    width = 0.075
    gap = (0.72 - n * width) / (n - 1)
    for i, h in enumerate(BARS):
        x0 = 0.14 + i * (width + gap)
        if inside_round_rect(u, v, x0, 0.5 - h / 2, x0 + width, 0.5 + h / 2, width / 2):
            return (255, 255, 255)
    return tuple(round(a + (b - a) * v) for a, b in zip(BG_TOP, BG_BOTTOM))


def render(size, samples=4, pixel=pixel):
    rows = []
    for y in range(size):
        row = bytearray([0])
        for x in range(size):
            acc = [0, 0, 0, 0]
            for sy in range(samples):
                for sx in range(samples):
                    c = pixel((x + (sx + 0.5) / samples) / size, (y + (sy + 0.5) / samples) / size)
                    if c is not None:
                        acc[0] += c[0]; acc[1] += c[1]; acc[2] += c[2]; acc[3] += 1
            n = samples * samples
            if acc[3]:
                row += bytes([acc[0] // acc[3], acc[1] // acc[3], acc[2] // acc[3], round(255 * acc[3] / n)])
            else:
                row += bytes(4)
        rows.append(bytes(row))
    return b"".join(rows)


def png(size):
    return png_bytes(size, pixel)


def png_bytes(size, pixel, samples=4):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(render(size, samples, pixel), 9)) + chunk(b"IEND", b"")


def main():
    root = os.path.dirname(os.path.abspath(__file__))
    repo = os.path.dirname(root)
    outputs = {os.path.join(root, "icons", f"icon-{s}.png"): s for s in (16, 24, 32, 48, 64, 256)}
    outputs[os.path.join(root, "bundle", "32x32.png")] = 32
    outputs[os.path.join(root, "bundle", "128x128.png")] = 128
    outputs[os.path.join(root, "bundle", "128x128@2x.png")] = 256
    outputs[os.path.join(repo, "web", "src", "assets", "app-icon.png")] = 128
    outputs[os.path.join(repo, "web", "public", "logo.png")] = 512
    for path, size in outputs.items():
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(png(size))
        print(path, file=sys.stderr)


if __name__ == "__main__":
    main()
