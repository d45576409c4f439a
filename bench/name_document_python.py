"""Reading a name document the way a Python build of the name finder does:
openpyxl in read-only mode for a workbook (every cell of every sheet, one
line each, the running total checked), zipfile and ElementTree for a Word
file (every paragraph of the main part).

    name_document_python.py FILE
"""
import sys
import time
import zipfile
import xml.etree.ElementTree as ET

from openpyxl import load_workbook

MAX_TEXT = 2000000
W = "{http://schemas.openxmlformats.org/wordprocessingml/2006/main}"


def workbook(path):
    book = load_workbook(path, read_only=True, data_only=True)
    try:
        lines, total = [], 0
        for sheet in book.worksheets:
            for row in sheet.iter_rows(values_only=True):
                for value in row:
                    if value is None:
                        continue
                    text = str(value)
                    total += len(text)
                    if total > MAX_TEXT:
                        raise ValueError("表格文字过多，请拆分后导入")
                    lines.append(text)
        return "\n".join(lines)
    finally:
        book.close()


def word(path):
    with zipfile.ZipFile(path) as z:
        root = ET.fromstring(z.read("word/document.xml"))
    lines = []
    for p in root.iter(W + "p"):
        parts = []
        for e in p.iter():
            tag = e.tag.rsplit("}", 1)[-1]
            if tag == "t":
                parts.append(e.text or "")
            elif tag == "tab":
                parts.append("\t")
            elif tag in ("br", "cr"):
                parts.append("\n")
        lines.append("".join(parts))
    return "\n".join(lines)


def main():
    path = sys.argv[1]
    start = time.perf_counter()
    try:
        text = workbook(path) if path.lower().endswith(".xlsx") else word(path)
        if len(text) > MAX_TEXT:
            raise ValueError("文档文字过多，请拆分后导入")
        print("read %d characters in %.0f ms" % (len(text), (time.perf_counter() - start) * 1000))
    except ValueError as e:
        print("refused after %.0f ms: %s" % ((time.perf_counter() - start) * 1000, e))


main()
