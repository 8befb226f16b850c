#!/usr/bin/python3
"""Makes docs/example.png, the README's picture of the bundled example, from
build/example.tga (made by `cmake --workflow --preset example` from the
repository's root).

The 64 x 40 image is scaled up four times, nearest neighbour, so that its
pixels show plainly on a page. Pillow serves only to read the TGA and write
the PNG. It needs Pillow in the system's Python, /usr/bin/python3 (Debian:
python3-pil), which it runs with whatever python3 comes first on the PATH.
Run it from anywhere:

    cmake --workflow --preset example && examples/make_example_png.py
"""

import pathlib
import sys

from PIL import Image

ROOT = pathlib.Path(__file__).resolve().parent.parent
SOURCE = ROOT / "build" / "example.tga"
TARGET = ROOT / "docs" / "example.png"
SCALE = 4


def main():
    if not SOURCE.exists():
        sys.exit("%s is missing: run `cmake --workflow --preset example` first" % SOURCE)
    with Image.open(SOURCE) as image:
        if image.format != "TGA":
            sys.exit("%s is not read as a TGA image" % SOURCE)
        rgb = image.convert("RGB")
    big = rgb.resize((rgb.width * SCALE, rgb.height * SCALE), Image.Resampling.NEAREST)
    TARGET.parent.mkdir(exist_ok=True)
    # No time stamp or other varying chunk, so the same image gives the same file.
    big.save(TARGET, format="PNG", optimize=True)
    print("%s: %d x %d, scaled x%d from %s" % (TARGET.relative_to(ROOT), big.width, big.height,
                                               SCALE, SOURCE.relative_to(ROOT)))


if __name__ == "__main__":
    main()
