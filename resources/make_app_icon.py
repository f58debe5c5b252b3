#!/usr/bin/env python3
"""Draws the application icon from app_icon.json and writes app_icon.ico.

One 32-bit image per size listed in the design: anti-aliased by sampling
each pixel on a grid, stored as a bottom-up BGRA bitmap with its AND mask
(PNG for 256 pixels, as Windows expects for the large size). Python's
standard library only, so the icon can be remade anywhere:

    resources/make_app_icon.py            # writes resources/app_icon.ico
    resources/make_app_icon.py --png DIR  # also writes each size as a PNG
"""

import argparse
import json
import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
CANVAS = 256.0


def parse_color(text):
    text = text.lstrip("#")
    return tuple(int(text[i:i + 2], 16) for i in (0, 2, 4))


def inside(shape, x, y):
    kind = shape["kind"]
    if kind == "rounded_rect":
        x0, y0, x1, y1, r = (shape[k] for k in ("x0", "y0", "x1", "y1", "radius"))
        if not (x0 <= x <= x1 and y0 <= y <= y1):
            return False
        # Distance from the inner rectangle whose corners are the arcs' centres.
        dx = max(x0 + r - x, 0.0, x - (x1 - r))
        dy = max(y0 + r - y, 0.0, y - (y1 - r))
        return dx * dx + dy * dy <= r * r
    if kind == "circle":
        return (x - shape["cx"]) ** 2 + (y - shape["cy"]) ** 2 <= shape["r"] ** 2
    if kind == "ring":
        if "below_y" in shape and y < shape["below_y"]:
            return False
        d = (x - shape["cx"]) ** 2 + (y - shape["cy"]) ** 2
        return shape["r_inner"] ** 2 <= d <= shape["r_outer"] ** 2
    raise ValueError("unknown shape kind: " + kind)


def render(shapes, size):
    """Rows of (r, g, b, a) tuples, top row first, straight alpha."""
    grid = 4 if size >= 64 else 8
    scale = CANVAS / size
    colors = [parse_color(s["color"]) for s in shapes]
    rows = []
    for py in range(size):
        row = []
        for px in range(size):
            r = g = b = a = 0.0
            for sy in range(grid):
                for sx in range(grid):
                    x = (px + (sx + 0.5) / grid) * scale
                    y = (py + (sy + 0.5) / grid) * scale
                    for i in range(len(shapes) - 1, -1, -1):
                        if inside(shapes[i], x, y):
                            cr, cg, cb = colors[i]
                            r, g, b, a = r + cr, g + cg, b + cb, a + 1
                            break
            n = grid * grid
            if a == 0:
                row.append((0, 0, 0, 0))
            else:
                row.append((round(r / a), round(g / a), round(b / a), round(255 * a / n)))
        rows.append(row)
    return rows


def png_bytes(rows):
    size = len(rows)
    raw = b"".join(b"\x00" + bytes(c for px in row for c in px) for row in rows)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def bitmap_bytes(rows):
    size = len(rows)
    # Height counts the colour image and the mask together.
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = b"".join(bytes((b, g, r, a)) for row in reversed(rows) for (r, g, b, a) in row)
    mask_stride = ((size + 31) // 32) * 4
    mask = bytearray()
    for row in reversed(rows):
        bits = bytearray(mask_stride)
        for x, px in enumerate(row):
            if px[3] == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    return header + pixels + bytes(mask)


def ico_bytes(images):
    """images: list of (size, rows)."""
    entries = []
    for size, rows in images:
        data = png_bytes(rows) if size >= 256 else bitmap_bytes(rows)
        entries.append((size, data))
    out = struct.pack("<HHH", 0, 1, len(entries))
    offset = 6 + 16 * len(entries)
    for size, data in entries:
        dim = 0 if size >= 256 else size
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(data for _, data in entries)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--design", default=os.path.join(HERE, "app_icon.json"))
    parser.add_argument("--output", default=os.path.join(HERE, "app_icon.ico"))
    parser.add_argument("--png", metavar="DIR", help="also write each size as a PNG")
    args = parser.parse_args()
    with open(args.design, encoding="utf-8") as f:
        design = json.load(f)
    images = [(size, render(design["shapes"], size)) for size in design["sizes"]]
    with open(args.output, "wb") as f:
        f.write(ico_bytes(images))
    if args.png:
        os.makedirs(args.png, exist_ok=True)
        for size, rows in images:
            with open(os.path.join(args.png, "app_icon_%d.png" % size), "wb") as f:
                f.write(png_bytes(rows))


if __name__ == "__main__":
    main()
