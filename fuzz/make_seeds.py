#!/usr/bin/env python3
"""Writes the seed corpus of each fuzz target: small textures and palettes
made here, each showing one feature of the formats."""

import pathlib
import struct
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "support"))
import wal_fixture  # noqa: E402


def texture(width, height, indices=b"", offset=100, name=b"seed"):
    header = wal_fixture.header(width, height, (offset, offset + len(indices), 0, 0), name)
    body = header.ljust(max(offset, 100), b"\0") if offset >= 100 else header
    return body + indices


PALETTES = {
    "plain": b"".join(b"%d %d %d\n" % (i, 255 - i, i * 7 % 256) for i in range(256)),
    "crlf": b"1 2 3\r\n4 5 6\r\n",
    "long-lines": b"  255   255   255  \n100  200    250\n7 8 9\n",
    "ctrl-z": b"1 2 3\n4 5\x1a 6\n",
    # Where the Ctrl-Z ends the file, every entry repeats the first line;
    # read past it, the second entry would be black and the third 7 8 9.
    "ctrl-z-line": b"1 2 3\n\x1a4 5 6\n7 8 9\n",
    "nul": b"1\0 2 3\n\0\n",
    "signs": b"+1 -1 300\n4294967552 -0 +\n",
    "lone-cr": b"1 2 3\r4 5 6\r7 8 9",
    "empty": b"",
}

TEXTURES = {
    "small": texture(4, 2, bytes(range(8))),
    "cut-image": texture(4, 2, b"\x01\x02\x03"),
    "only-header": texture(3, 3),
    "cut-header": texture(4, 2, bytes(8))[:45],
    "offset-zero": texture(4, 2, offset=0),
    "offset-far": texture(2, 2, bytes(4), offset=0x80000010)[:100],
    "width-zero": texture(0, 7, bytes(7)),
    "wide": texture(300, 1, bytes(i % 256 for i in range(300))),
    "too-wide": texture(65536, 1, bytes(8)),
}


def main():
    for name, data in PALETTES.items():
        (HERE / "corpus" / "palette" / name).write_bytes(data)
    for name, data in TEXTURES.items():
        (HERE / "corpus" / "texture" / name).write_bytes(data)
    pairs = {
        "small": (PALETTES["plain"][:400], TEXTURES["small"]),
        "crlf-cut": (PALETTES["crlf"], TEXTURES["cut-image"]),
        "empty-palette": (b"", TEXTURES["width-zero"]),
        "too-wide": (PALETTES["signs"], texture(65536, 1)),
        "overflow": (PALETTES["nul"], texture(65536, 65536)),
        "far": (PALETTES["long-lines"], TEXTURES["offset-far"]),
    }
    for name, (palette, data) in pairs.items():
        (HERE / "corpus" / "conversion" / name).write_bytes(
            struct.pack("<H", len(palette)) + palette + data)


if __name__ == "__main__":
    main()
