"""Reading custom-name order documents the way a Python build does: openpyxl
in read-only mode for the order rows (headings found, rows built), zipfile and
ElementTree for the pictures of the product-picture column (the picture's
size is read from its PNG header; nothing is decoded).

    order_document_python.py orders FILE
    order_document_python.py pictures FILE DEST
"""
import os
import posixpath
import re
import struct
import sys
import time
import zipfile
import xml.etree.ElementTree as ET

from openpyxl import load_workbook

REQUIRED = ["SKU货号", "文字内容", "定制ID"]
ALIASES = {"定制文字1", "定制文字", "文字内容1"}
M = "{http://schemas.openxmlformats.org/spreadsheetml/2006/main}"
R = "{http://schemas.openxmlformats.org/officeDocument/2006/relationships}"


def text_value(v):
    if v is None:
        return ""
    if isinstance(v, float) and v.is_integer():
        return str(int(v))
    return str(v).strip()


def read_orders(path):
    book = load_workbook(path, read_only=True, data_only=True)
    try:
        sheets = [(ws.title, list(ws.iter_rows(values_only=True))) for ws in book.worksheets]
    finally:
        book.close()
    want = [r.casefold() for r in REQUIRED]
    records = []
    for title, rows in sheets:
        header = None
        for number, row in enumerate(rows, 1):
            values = [text_value(v) for v in row]
            if header is None:
                norm = ["".join(v.split()).casefold() for v in values]
                norm = ["文字内容" if v in ALIASES else v for v in norm]
                if all(w in norm for w in want):
                    header = [norm.index(w) for w in want]
                continue
            if not any(values):
                continue
            rec = {k: (values[i] if i < len(values) else "") for k, i in zip(REQUIRED, header)}
            rec.update(sheet=title, row=number)
            records.append(rec)
    return records


def document_images(document, destination):
    os.makedirs(destination, exist_ok=True)
    out = {}
    with zipfile.ZipFile(document) as z:
        names = set(z.namelist())

        def rels(part):
            folder, name = posixpath.split(part)
            rp = posixpath.join(folder, "_rels", name + ".rels")
            if rp not in names:
                return {}
            m = {}
            for r in ET.fromstring(z.read(rp)):
                if r.get("TargetMode") == "External":
                    continue
                t = r.get("Target")
                m[r.get("Id")] = t.lstrip("/") if t.startswith("/") else posixpath.normpath(posixpath.join(folder, t)).lstrip("/")
            return m

        book = ET.fromstring(z.read("xl/workbook.xml"))
        book_rels = rels("xl/workbook.xml")
        for sheet in book.find(M + "sheets"):
            title, part = sheet.get("name"), book_rels[sheet.get(R + "id")]
            root = ET.fromstring(z.read(part))
            sheet_rels = rels(part)
            col = None
            for c in root.iter(M + "c"):
                if "".join("".join(c.itertext()).split()) in ("商品图", "产品图", "主图"):
                    col = re.match(r"[A-Z]+", c.get("r")).group(0)
            ci = 0
            for ch in col:
                ci = ci * 26 + ord(ch) - 64
            for d in root.findall(M + "drawing"):
                dpart = sheet_rels.get(d.get(R + "id"))
                droot = ET.fromstring(z.read(dpart))
                drels = rels(dpart)
                for anchor in droot:
                    start = next((e for e in anchor if e.tag.rsplit("}", 1)[-1] == "from"), None)
                    if start is None:
                        continue
                    vals = {e.tag.rsplit("}", 1)[-1]: int(e.text) for e in start}
                    if vals.get("col") != ci - 1:
                        continue
                    for e in anchor.iter():
                        if e.tag.rsplit("}", 1)[-1] == "blip" and e.get(R + "embed") in drels:
                            media = drels[e.get(R + "embed")]
                            data = z.read(media)
                            w, h = struct.unpack(">II", data[16:24])
                            if w * h > 80000000:
                                raise ValueError("文档图片尺寸过大")
                            n = len(os.listdir(destination))
                            target = os.path.join(destination, f"{n}_{vals['row'] + 1}{posixpath.splitext(media)[1]}")
                            with open(target, "wb") as f:
                                f.write(data)
                            out.setdefault((title, vals["row"] + 1), []).append(target)
    return out


if __name__ == "__main__":
    start = time.monotonic()
    if sys.argv[1] == "orders":
        print(len(read_orders(sys.argv[2])), "order rows", f"{(time.monotonic() - start) * 1000:.0f} ms")
    else:
        found = document_images(sys.argv[2], sys.argv[3])
        print(sum(map(len, found.values())), "pictures saved", f"{(time.monotonic() - start) * 1000:.0f} ms")
