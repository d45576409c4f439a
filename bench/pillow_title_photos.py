#!/usr/bin/python3
"""The photo of a title request, made with Pillow: the yardstick of title_photo_bench.

For every photo of DIR (.jpg .jpeg .png .webp .bmp .tif .tiff .avif, natural
order): open, turn upright by EXIF, first frame, RGBA laid on white, RGB, the
longest side capped at 1600 (scale = 1600 / longest side, each product cut
toward zero, at least 1, Lanczos), then sides 1600 1400 1200 1000 800 640 512
(each made from the capped picture) times qualities 82 72 62 52 42 34 26 of
progressive, optimised JPEGs in memory; the first of at most 100000 bytes wins.

Usage
  /usr/bin/python3 pillow_title_photos.py DIR [-k WORKERS]
Prints photos, wall seconds, photos per second, output bytes and the sides chosen.
"""
import argparse
import io
import os
import re
import sys
import time
from multiprocessing import Pool

from PIL import Image, ImageOps

SUFFIXES = {".jpg", ".jpeg", ".png", ".webp", ".bmp", ".tif", ".tiff", ".avif"}
SIDES = (1600, 1400, 1200, 1000, 800, 640, 512)
QUALITIES = (82, 72, 62, 52, 42, 34, 26)
MAX_BYTES = 100000


def natural_key(name):
    return [int(p) if p.isdigit() else p.casefold() for p in re.split(r"(\d+)", name)]


def sized(image, side):
    longest = max(image.size)
    if longest <= side:
        return image
    ratio = side / longest
    size = (max(1, int(image.width * ratio)), max(1, int(image.height * ratio)))
    return image.resize(size, Image.LANCZOS)


def compress(path, max_bytes=MAX_BYTES):
    with Image.open(path) as opened:
        upright = ImageOps.exif_transpose(opened).convert("RGBA")
        white = Image.new("RGBA", upright.size, (255, 255, 255, 255))
        working = Image.alpha_composite(white, upright).convert("RGB")
    working = sized(working, 1600)
    for side in SIDES:
        candidate = sized(working, side)
        for quality in QUALITIES:
            buffer = io.BytesIO()
            candidate.save(buffer, "JPEG", quality=quality, optimize=True, progressive=True)
            if buffer.tell() <= max_bytes:
                return buffer.getvalue(), candidate.size
    raise ValueError("图片压缩到 100K 以内后清晰度仍不符合要求。")


def one(path):
    try:
        data, size = compress(path)
        return len(data), max(size), None
    except Exception as exc:  # counted, like the C++ run
        return 0, 0, "%s: %s" % (os.path.basename(path), exc)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("folder")
    ap.add_argument("-k", "--workers", type=int, default=1)
    a = ap.parse_args()
    names = sorted((n for n in os.listdir(a.folder) if os.path.splitext(n)[1].lower() in SUFFIXES), key=natural_key)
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
    done = len(results) - len(failed)
    total = sum(r[0] for r in results)
    sides = {}
    for r in results:
        if not r[2]:
            sides[r[1]] = sides.get(r[1], 0) + 1
    print("photos %d done %d failed %d workers %d" % (len(paths), done, len(failed), a.workers))
    print("wall %.2f s, %.2f photos/s" % (seconds, len(paths) / seconds))
    print("output %d bytes, mean %.0f bytes" % (total, total / done if done else 0))
    print("sides: " + " ".join("%d:%d" % (s, c) for s, c in sorted(sides.items())))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
