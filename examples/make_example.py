#!/usr/bin/env python3
"""Makes the bundled example: tile.wal, a 64 by 40 lettered tile with all four
mip levels, and q2.pal, a palette of 15 colour ramps of 17 shades each.

Run it from anywhere; it writes next to itself. The files it makes are
committed, so the example works without Python.
"""

import colorsys
import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "support"))
import wal_fixture  # noqa: E402

WIDTH, HEIGHT = 64, 40
SHADES = 17
# Hue of each ramp in turns; None is the grey ramp.
RAMPS = [None, 0.0, 0.07, 0.15, 0.25, 0.33, 0.45, 0.5, 0.55, 0.63, 0.72, 0.8, 0.88, 0.95, 0.08]
GREY, RED, YELLOW, BLUE = 0, 1, 3, 9

FONT = {  # 5 by 7
    "O": ["01110", "10001", "10001", "10001", "10001", "10001", "01110"],
    "V": ["10001", "10001", "10001", "10001", "01010", "01010", "00100"],
}


def index(ramp, shade):
    return ramp * SHADES + shade


def palette_lines():
    lines = []
    for ramp, hue in enumerate(RAMPS):
        for shade in range(SHADES):
            value = shade / (SHADES - 1)
            if hue is None:
                r = g = b = value
            else:
                r, g, b = colorsys.hsv_to_rgb(hue, 0.85, 0.15 + 0.85 * value)
            lines.append("%d %d %d\n" % (round(r * 255), round(g * 255), round(b * 255)))
    return lines


def image():
    pixels = [[0] * WIDTH for _ in range(HEIGHT)]
    for y in range(HEIGHT):
        for x in range(WIDTH):
            # A checkerboard whose shade grows to the right, so that a mirrored
            # image is plain to see.
            light = ((x // 8) + (y // 8)) % 2
            pixels[y][x] = index(BLUE, 4 + x // 16 + 4 * light)
    scale, top = 3, 9
    for n, letter in enumerate("OV"):
        left = 10 + n * 24
        for row, bits in enumerate(FONT[letter]):
            for col, bit in enumerate(bits):
                if bit == "1":
                    for dy in range(scale):
                        for dx in range(scale):
                            pixels[top + row * scale + dy][left + col * scale + dx] = index(YELLOW, 15)
    for x in range(WIDTH):
        pixels[0][x] = index(RED, 12)  # a red top edge marks which way is up
        pixels[HEIGHT - 1][x] = index(GREY, 3)
    return pixels


def mip(pixels, level):
    step = 1 << level
    return [row[::step] for row in pixels[::step]]


def texture_bytes():
    pixels = image()
    levels = [bytes(sum(mip(pixels, level), [])) for level in range(4)]
    offsets, at = [], 100
    for data in levels:
        offsets.append(at)
        at += len(data)
    return wal_fixture.header(WIDTH, HEIGHT, offsets, name=b"examples/tile") + b"".join(levels)


def main():
    (HERE / "tile.wal").write_bytes(texture_bytes())
    (HERE / "q2.pal").write_bytes("".join(palette_lines()).encode("ascii"))


if __name__ == "__main__":
    main()
