"""Textures, the test palette and the images they give, for the scripts
(the file-system, power-cut and interop tests, the benchmarks, the fuzz
seeds and the example), as tests/support/fixtures.h gives them to C++.

A texture is a 100-byte header, little-endian: a 32-byte name, width,
height, four mip offsets, a 32-byte name of the next frame, flags,
contents and value; the image follows at the first offset.
"""

import struct

HEADER = struct.Struct("<32sII4I32sIII")
assert HEADER.size == 100


def header(width, height, offsets, name=b"test"):
    return HEADER.pack(name, width, height, *offsets, b"", 0, 0, 0)


def mip_offsets(width, height, first=100):
    """Each level right after the one before, a quarter of its size."""
    n = width * height
    return (first, first + n, first + n + n // 4, first + n + n // 4 + n // 16)


def texture(width, height, indices, name=b"test", mips=b""):
    """The header, the full-size indices right after it, then `mips`."""
    return header(width, height, mip_offsets(width, height), name) + bytes(indices) + mips


def colour(index):
    """The test palette's entry: every index its own colour, and red, green
    and blue all different, so that a swapped channel or index shows."""
    return (index, 255 - index, (index * 37 + 11) % 256)


def palette_text():
    """256 lines: the converter reads 255, so the last one must not show."""
    return "".join("%d %d %d\n" % colour(i) for i in range(256))


def tga(width, height, indices):
    """What a correct conversion of the indices gives under the test
    palette: entry 255 is black whatever the file says."""
    head = bytes([0, 0, 2, 0, 0, 0, 0, 24, 0, 0, 0, 0]) + struct.pack("<HHBB", width, height,
                                                                      24, 0x20)
    table = [bytes(reversed(colour(i))) for i in range(255)] + [bytes(3)]
    return head + b"".join(table[i] for i in indices)
