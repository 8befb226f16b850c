#!/usr/bin/env python3
"""Converts a small asymmetric texture and decodes the image with an
independent TGA reader, comparing every pixel, orientation included.

    interop_test.py <orvantis> <tgatoppm|convert|pillow>

Exits 77, which CTest reports as skipped, when the reader is not installed.
"""

import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import wal_fixture  # noqa: E402

SKIP = 77
WIDTH, HEIGHT = 5, 3
# A different index in every pixel and rows that differ, so a flip or a
# mirror changes the image.
INDICES = [3, 1, 4, 15, 9, 26, 53, 58, 97, 93, 238, 46, 254, 64, 33]


def texture_bytes():
    return wal_fixture.texture(WIDTH, HEIGHT, INDICES, name=b"interop", mips=bytes(4))


def parse_ppm(data):
    """Pixels of a binary PPM as (r, g, b) tuples, top row first."""
    fields, at = [], 0
    while len(fields) < 4:
        while data[at:at + 1].isspace():
            at += 1
        if data[at:at + 1] == b"#":
            at = data.index(b"\n", at)
            continue
        start = at
        while not data[at:at + 1].isspace():
            at += 1
        fields.append(data[start:at])
    at += 1
    magic, width, height, maxval = fields[0], int(fields[1]), int(fields[2]), int(fields[3])
    if magic != b"P6" or maxval != 255:
        raise SystemExit("unexpected PPM header %r" % fields)
    body = data[at:at + width * height * 3]
    return width, height, [tuple(body[i:i + 3]) for i in range(0, len(body), 3)]


def decode_tgatoppm(path):
    if shutil.which("tgatoppm") is None:
        return None
    result = subprocess.run(["tgatoppm", path], capture_output=True, check=True)
    return parse_ppm(result.stdout)


def decode_convert(path):
    for tool in (["magick"], ["convert"]):
        if shutil.which(tool[0]) is None:
            continue
        version = subprocess.run(tool + ["-version"], capture_output=True, text=True)
        if "ImageMagick" not in version.stdout:
            continue
        ppm = path + ".ppm"
        # The reader records the origin as an orientation; applying it checks it.
        subprocess.run(tool + [path, "-auto-orient", "-depth", "8", "ppm:" + ppm], check=True)
        with open(ppm, "rb") as f:
            return parse_ppm(f.read())
    return None


PILLOW_SCRIPT = """
import sys
from PIL import Image
image = Image.open(sys.argv[1])
sys.stdout.write(image.format + "\\n")
image = image.convert("RGB")
sys.stdout.buffer.write(b"P6 %d %d 255\\n" % image.size + image.tobytes())
"""


def decode_pillow(path):
    # The interpreter running this test may lack Pillow while the system's has it.
    for python in dict.fromkeys([sys.executable, "/usr/bin/python3", "python3"]):
        if shutil.which(python) is None:
            continue
        probe = subprocess.run([python, "-c", "import PIL"], capture_output=True)
        if probe.returncode != 0:
            continue
        result = subprocess.run([python, "-c", PILLOW_SCRIPT, path], capture_output=True,
                                check=True)
        kind, _, ppm = result.stdout.partition(b"\n")
        if kind != b"TGA":
            raise SystemExit("Pillow read the file as %r" % kind)
        return parse_ppm(ppm)
    return None


READERS = {"tgatoppm": decode_tgatoppm, "convert": decode_convert, "pillow": decode_pillow}


def main():
    orvantis, reader = os.path.abspath(sys.argv[1]), sys.argv[2]
    with tempfile.TemporaryDirectory() as work:
        with open(os.path.join(work, "q2.pal"), "w") as f:
            f.write(wal_fixture.palette_text())
        with open(os.path.join(work, "in.wal"), "wb") as f:
            f.write(texture_bytes())
        subprocess.run([orvantis, "in.wal", "out.tga"], cwd=work, check=True,
                       stdout=subprocess.DEVNULL)
        decoded = READERS[reader](os.path.join(work, "out.tga"))
    if decoded is None:
        print("%s is not installed" % reader)
        return SKIP
    width, height, pixels = decoded
    expected = [wal_fixture.colour(i) for i in INDICES]
    if (width, height) != (WIDTH, HEIGHT) or pixels != expected:
        print("decoded %dx%d %r\nexpected %dx%d %r" % (width, height, pixels, WIDTH, HEIGHT,
                                                        expected))
        return 1
    print("%s decodes all %d pixels as expected" % (reader, len(pixels)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
