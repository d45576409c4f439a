#!/usr/bin/python3
"""The photo of a product ratio request, made with Pillow: the yardstick of product_ratio_bench.

For every photo of DIR (.jpg .jpeg .png .webp .bmp .tif .tiff, name order):
open, first frame, turn upright by EXIF, shrink to at most 1280 per side
(Image.thumbnail, Lanczos, never enlarged), lay a non-RGB picture on white
(through its alpha band when it has one), JPEG quality 88 in memory.

Usage
  /usr/bin/python3 pillow_ratio_photos.py DIR [-k WORKERS]
Prints photos, wall seconds, milliseconds per photo, output bytes and the longest side.
"""
import argparse
import io
import os
import sys
import time
from multiprocessing import Pool

from PIL import Image, ImageOps

SUFFIXES = {".jpg", ".jpeg", ".png", ".webp", ".bmp", ".tif", ".tiff"}


def prepare(path):
    with Image.open(path) as image:
        image.seek(0)
        image = ImageOps.exif_transpose(image)
        image.thumbnail((1280, 1280), Image.Resampling.LANCZOS)
        if image.mode != "RGB":
            canvas = Image.new("RGB", image.size, (255, 255, 255))
            rgba = image.convert("RGBA")
            canvas.paste(rgba.convert("RGB"), mask=rgba.getchannel("A"))
            image = canvas
        buffer = io.BytesIO()
        image.save(buffer, format="JPEG", quality=88)
        return buffer.getvalue(), image.size


def one(path):
    try:
        data, size = prepare(path)
        return len(data), max(size), None
    except Exception as exc:  # counted, like the C++ run
        return 0, 0, "%s: %s" % (os.path.basename(path), exc)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("folder")
    ap.add_argument("-k", "--workers", type=int, default=1)
    a = ap.parse_args()
    names = sorted(n for n in os.listdir(a.folder) if os.path.splitext(n)[1].lower() in SUFFIXES)
    paths = [os.path.join(a.folder, n) for n in names if os.path.isfile(os.path.join(a.folder, n))]
    started = time.monotonic()
    if a.workers <= 1:
        results = [one(p) for p in paths]
    else:
        with Pool(a.workers) as pool:
            results = pool.map(one, paths, chunksize=1)
    seconds = time.monotonic() - started
    failed = [r[2] for r in results if r[2]]
    for line in failed:
        print(line, file=sys.stderr)
    print("photos %d done %d failed %d workers %d" % (len(paths), len(results) - len(failed), len(failed), a.workers))
    print("wall %.2f s, %.1f ms per photo" % (seconds, seconds * 1000 / max(1, len(paths))))
    print("output %d bytes, longest side %d" % (sum(r[0] for r in results), max([r[1] for r in results] or [0])))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
