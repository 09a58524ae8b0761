#!/usr/bin/env python3
"""Draws the program icon (a blue rounded square with a white "V") and writes vostel_mail.ico.

Usage: make_icon.py [output.ico]. The committed icon was made with this script; run it again only
to change the drawing.
"""
import struct
import sys
import zlib

SIZES = (16, 32, 48, 256)
BLUE = (0x1F, 0x5F, 0xD6)


def coverage(size, x, y):
    """Fraction of pixel (x, y) inside the rounded square, by 4x4 supersampling."""
    radius = size * 0.22
    inside = 0
    for sy in range(4):
        for sx in range(4):
            px = x + (sx + 0.5) / 4
            py = y + (sy + 0.5) / 4
            cx = min(max(px, radius), size - radius)
            cy = min(max(py, radius), size - radius)
            if (px - cx) ** 2 + (py - cy) ** 2 <= radius ** 2:
                inside += 1
    return inside / 16


def on_v(size, x, y):
    """True where the white "V" is drawn: two strokes meeting at the bottom centre."""
    u = (x + 0.5) / size
    v = (y + 0.5) / size
    if not 0.24 <= v <= 0.78:
        return False
    t = (v - 0.24) / 0.54  # 0 at the top of the V, 1 at its point
    left = 0.22 + 0.28 * t
    right = 0.78 - 0.28 * t
    half = 0.075
    return abs(u - left) <= half or abs(u - right) <= half


def image(size):
    rows = []
    for y in range(size - 1, -1, -1):  # bitmaps are stored bottom-up
        row = bytearray()
        for x in range(size):
            a = coverage(size, x, y)
            r, g, b = (255, 255, 255) if on_v(size, x, y) else BLUE
            row += bytes((b, g, r, round(a * 255)))
        rows.append(bytes(row))
    pixels = b"".join(rows)
    mask_row = ((size + 31) // 32) * 4
    mask = bytes(mask_row * size)  # alpha carries transparency; the AND mask stays clear
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, len(pixels) + len(mask), 0, 0, 0, 0)
    return header + pixels + mask


def png(size):
    """The large image as PNG, as icon files carry it."""
    raw = bytearray()
    for y in range(size):
        raw.append(0)  # no filter
        for x in range(size):
            a = coverage(size, x, y)
            r, g, b = (255, 255, 255) if on_v(size, x, y) else BLUE
            raw += bytes((r, g, b, round(a * 255)))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    ihdr = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b"")


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "vostel_mail.ico"
    images = [png(s) if s == 256 else image(s) for s in SIZES]
    data = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for s, img in zip(SIZES, images):
        dim = 0 if s == 256 else s
        data += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(img), offset)
        offset += len(img)
    data += b"".join(images)
    with open(out, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main()
