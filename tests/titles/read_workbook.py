"""Reads a workbook with openpyxl, the independent reader of the tests, and
prints what the title workbook tests compare as JSON: the sheet names, the
active sheet, and every cell with a value or a style, per sheet."""
import json
import sys

import openpyxl


def colour(c):
    if c is None or c.type != "rgb" or c.rgb is None:
        return None
    return c.rgb[-6:]


def main():
    book = openpyxl.load_workbook(sys.argv[1])
    out = {"sheets": book.sheetnames, "active": book.active.title, "cells": {}}
    for sheet in book.worksheets:
        cells = {}
        for row in sheet.iter_rows():
            for cell in row:
                if cell.value is None and not cell.has_style:
                    continue
                f = cell.font
                cells[cell.coordinate] = {
                    "value": cell.value,
                    "font": [f.name, f.sz, bool(f.b), bool(f.i), colour(f.color)],
                    "fill": [cell.fill.fill_type, colour(cell.fill.fgColor)],
                    "border": cell.border.left.style,
                    "format": cell.number_format,
                }
        out["cells"][sheet.title] = cells
    json.dump(out, sys.stdout, ensure_ascii=False)


main()
