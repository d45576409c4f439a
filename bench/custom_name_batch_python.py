"""Preparing a custom-name batch the way a Python build does, for a
side-by-side run with custom_name_batch_bench --run: the CSV order list read
with the csv module, the image folder walked once with os.walk into a map of
case-folded stems, every row checked, the batch folder laid out with
shutil.copy2 (pictures once, check copies from the local copy), the check
list written with the csv module and the document copied.

    custom_name_batch_python.py DOCUMENT IMAGES DESKTOP
"""
import csv
import json
import os
import shutil
import sys
import time
import uuid
from pathlib import Path

EXTENSIONS = {".jpg", ".jpeg", ".png", ".webp", ".bmp", ".tif", ".tiff", ".avif"}
PREFIX = "KestruneAI定制改名_"


def quoted(name):
    return json.dumps(name, ensure_ascii=False)


def main(document, images, desktop):
    start = time.perf_counter()
    with open(document, encoding="utf-8-sig", newline="") as f:
        rows = list(csv.DictReader(f))
    root = Path(images).resolve()
    index = {}
    for folder, dirs, files in os.walk(root):
        rel = os.path.relpath(folder, root)
        dirs[:] = [d for d in dirs if PREFIX not in d]
        if PREFIX in rel:
            continue
        for name in files:
            p = Path(folder, name)
            if p.suffix.lower() in EXTENSIONS and PREFIX not in name:
                index.setdefault(p.stem.casefold(), []).append(p)
    duplicates = {}
    for r in rows:
        if r["定制ID"]:
            key = r["定制ID"].casefold()
            duplicates[key] = duplicates.get(key, 0) + 1
    report, valid = [], []
    for n, r in enumerate(rows, start=2):
        matches = index.get(r["SKU货号"].casefold(), [])
        cid = r["定制ID"].casefold()
        status = "待提交"
        if not r["文字内容"] or not r["定制ID"] or not r["SKU货号"]:
            status = "SKU货号、文字内容或定制ID为空"
        elif duplicates.get(cid, 0) > 1:
            status = "定制ID重复，未提交以避免覆盖或重复生成"
        elif duplicates.get(cid + "_1") or (cid.endswith("_1") and duplicates.get(cid[:-2])):
            status = "定制ID与另一条记录的核对原图名称冲突，请分批或使用单独文件夹"
        elif not matches:
            status = "未找到文件名完全对应SKU货号的图片"
        elif len(matches) > 1:
            status = "找到多张同SKU图片，请保留唯一对应图片"
        row = ["orders", n, r["SKU货号"], r["文字内容"], r["定制ID"], str(matches[0]) if len(matches) == 1 else "", status]
        report.append(row)
        if status == "待提交":
            valid.append(row)
    batch = Path(desktop) / (PREFIX + time.strftime("%Y%m%d_%H%M%S") + "_" + uuid.uuid4().hex[:6])
    (batch / "SKU原图").mkdir(parents=True)
    out = batch / "生成结果"
    out.mkdir()
    copied, tasks = {}, []
    for row in valid:
        source = Path(row[5])
        if source not in copied:
            copied[source] = batch / "SKU原图" / source.name
            shutil.copy2(source, copied[source])
        check = out / (row[4] + "_1" + source.suffix)
        shutil.copy2(copied[source], check)
        tasks.append({"refs": [str(copied[source])], "base_prompt": "把名字换成 " + quoted(row[3]),
                      "custom_output_dir": str(out.resolve()), "verification_source": str(check.resolve())})
    with open(batch / "匹配检查清单.csv", "w", encoding="utf-8-sig", newline="") as f:
        w = csv.writer(f)
        w.writerow(["sheet", "row", "SKU货号", "文字内容", "定制ID", "source", "状态"])
        w.writerows(report)
    shutil.copy2(document, batch / Path(document).name)
    print(f"  {len(tasks)} tasks of {len(report)} rows in {(time.perf_counter() - start) * 1000:.0f} ms")


if __name__ == "__main__":
    main(*sys.argv[1:4])
