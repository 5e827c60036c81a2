#!/usr/bin/env python3
"""Draws the applet's icon, krtaudio.ico: a rounded blue tile with white level
bars, in the five images Control Panel picks from (16x16 and 32x32 at 32 and
8 bits per pixel, 48x48 at 32 bits per pixel). Run it again after changing
the drawing; the build uses the committed file."""
import struct
import sys

SAMPLES = 4  # supersampling per axis, for smooth edges
BARS = [0.45, 0.80, 0.60, 0.95, 0.55]  # relative heights, left to right


def coverage(size, px, py):
    """RGBA of one pixel, averaged over SAMPLES x SAMPLES points."""
    acc = [0.0, 0.0, 0.0, 0.0]
    radius = size * 0.22
    for sy in range(SAMPLES):
        for sx in range(SAMPLES):
            x = px + (sx + 0.5) / SAMPLES
            y = py + (sy + 0.5) / SAMPLES
            # rounded tile
            cx = min(max(x, radius), size - radius)
            cy = min(max(y, radius), size - radius)
            if (x - cx) ** 2 + (y - cy) ** 2 > radius ** 2:
                continue
            t = y / size
            r, g, b = 0x16 + 0x20 * t, 0x4a + 0x38 * t, 0x8c + 0x38 * t
            # white bars, standing on a common base line
            margin = size * 0.20
            span = size - 2 * margin
            slot = span / len(BARS)
            base = size - margin
            i = int((x - margin) // slot) if x >= margin else -1
            if 0 <= i < len(BARS):
                inside = (x - margin - i * slot)
                if slot * 0.18 <= inside <= slot * 0.82 and base - BARS[i] * span <= y <= base:
                    r, g, b = 0xff, 0xff, 0xff
            acc[0] += r
            acc[1] += g
            acc[2] += b
            acc[3] += 255
    n = SAMPLES * SAMPLES
    alpha = acc[3] / n
    if alpha == 0:
        return (0, 0, 0, 0)
    cover = acc[3] / 255
    return (round(acc[0] / cover), round(acc[1] / cover), round(acc[2] / cover), round(alpha))


def pixels(size):
    return [[coverage(size, x, y) for x in range(size)] for y in range(size)]


def palette():
    cube = [(r * 51, g * 51, b * 51) for r in range(6) for g in range(6) for b in range(6)]
    grays = [(v, v, v) for v in (round(i * 255 / 39) for i in range(40))]
    return cube + grays


def nearest(pal, rgb):
    return min(range(len(pal)), key=lambda i: sum((a - b) ** 2 for a, b in zip(pal[i], rgb)))


def row_bytes(bits, width):
    return ((bits * width + 31) // 32) * 4


def and_mask(img, size):
    out = bytearray()
    for y in reversed(range(size)):
        row = bytearray(row_bytes(1, size))
        for x in range(size):
            if img[y][x][3] < 128:
                row[x // 8] |= 0x80 >> (x % 8)
        out += row
    return bytes(out)


def dib(size, bits):
    img = pixels(size)
    header = struct.pack('<IiiHHIIiiII', 40, size, size * 2, 1, bits, 0, 0, 0, 0, 0, 0)
    body = bytearray()
    if bits == 32:
        for y in reversed(range(size)):
            for x in range(size):
                r, g, b, a = img[y][x]
                body += bytes((b, g, r, a))
    else:
        pal = palette()
        for r, g, b in pal:
            header += bytes((b, g, r, 0))
        cache = {}
        for y in reversed(range(size)):
            row = bytearray(row_bytes(8, size))
            for x in range(size):
                r, g, b, a = img[y][x]
                key = (r, g, b) if a >= 128 else None
                if key not in cache:
                    cache[key] = 0 if key is None else nearest(pal, key)
                row[x] = cache[key]
            body += row
    return header + bytes(body) + and_mask(img, size)


def main(path):
    images = [(16, 32), (16, 8), (32, 32), (32, 8), (48, 32)]
    blobs = [dib(size, bits) for size, bits in images]
    out = bytearray(struct.pack('<HHH', 0, 1, len(images)))
    offset = 6 + 16 * len(images)
    for (size, bits), blob in zip(images, blobs):
        out += struct.pack('<BBBBHHII', size, size, 0, 0, 1, bits, len(blob), offset)
        offset += len(blob)
    for blob in blobs:
        out += blob
    with open(path, 'wb') as f:
        f.write(out)


if __name__ == '__main__':
    main(sys.argv[1] if len(sys.argv) > 1 else 'krtaudio.ico')
