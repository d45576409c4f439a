#!/usr/bin/python3
"""Pillow yardstick of the video reference JPEG: the same ladder as
reference_jpeg_bench, written the way a Python program would write it.

Per photo, one after another in this process: open, turn upright by EXIF,
flatten RGBA / LA / palette-with-transparency on white (everything else to
RGB), thumbnail to MAX_SIDE with Lanczos, then encode progressive with
optimised Huffman tables at 88, 82, 76, 70 and, while the long side is above
1280, shrink by 0.82 (Lanczos) at 70, until an encoding fits MAX_BYTES.

Usage
  /usr/bin/python3 reference_jpeg_pillow.py FOLDER [--max-bytes 8388608] [--max-side 2560] [--limit N]
Prints the same lines as reference_jpeg_bench.
"""
import argparse
import io
import os
import resource
import statistics
import sys
import time

from PIL import Image, ImageOps


def sd7_jpeg_bytes(path, max_side=2560, quality=88, max_bytes=8388608, stats=None):
    with Image.open(path) as opened:
        im = ImageOps.exif_transpose(opened)
        if im.mode in ("RGBA", "LA") or (im.mode == "P" and "transparency" in im.info):
            rgba = im.convert("RGBA")
            flat = Image.new("RGB", im.size, (255, 255, 255))
            flat.paste(rgba, mask=rgba.split()[-1])
            im = flat
        else:
            im = im.convert("RGB")
        im.thumbnail((max_side, max_side), Image.LANCZOS)
        q = quality
        while True:
            buf = io.BytesIO()
            im.save(buf, "JPEG", quality=q, optimize=True, progressive=True)
            if stats is not None:
                stats["encodes"] = stats.get("encodes", 0) + 1
            data = buf.getvalue()
            if len(data) <= max_bytes:
                return data
            if q > 70:
                q -= 6
                continue
            if max(im.size) <= 1280:
                return data
            w, h = im.size
            im = im.resize((max(1, int(w * 0.82)), max(1, int(h * 0.82))), Image.LANCZOS)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("folder")
    ap.add_argument("--max-bytes", type=int, default=8388608)
    ap.add_argument("--max-side", type=int, default=2560)
    ap.add_argument("--limit", type=int, default=0)
    a = ap.parse_args()
    exts = (".jpg", ".jpeg", ".png", ".webp", ".gif", ".bmp", ".tif", ".tiff")
    files = sorted(os.path.join(a.folder, f) for f in os.listdir(a.folder) if f.lower().endswith(exts))
    if a.limit:
        files = files[:a.limit]
    if not files:
        sys.exit("no images in " + a.folder)
    times, sizes, stats = [], [], {}
    t0, c0 = time.perf_counter(), time.process_time()
    for f in files:
        s = time.perf_counter()
        sizes.append(len(sd7_jpeg_bytes(f, a.max_side, 88, a.max_bytes, stats)))
        times.append((time.perf_counter() - s) * 1000)
    wall, cpu = time.perf_counter() - t0, time.process_time() - c0
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print("pillow %s photos=%d budget=%d" % (Image.__version__, len(files), a.max_bytes))
    print("per photo ms: mean=%.1f median=%.1f max=%.1f" % (statistics.mean(times), statistics.median(times), max(times)))
    print("wall=%.2f s cpu=%.2f s peak_rss=%.0f MiB encodes=%d out=%.1f MB" % (
        wall, cpu, peak, stats.get("encodes", 0), sum(sizes) / 1e6))


if __name__ == "__main__":
    main()
