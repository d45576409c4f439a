"""The title workbook fill done with openpyxl, the way a Python build of the
title writer fills its template: load, write ROWS rows from row 2 of the
active sheet (file name, title, highlights, search terms, risk), colour each
rated row's cells by its level with a new font that keeps the cell's name,
size, bold and italic, and save.

    openpyxl_title_fill.py TEMPLATE OUT ROWS
"""
import sys

from openpyxl import load_workbook
from openpyxl.styles import Font, PatternFill

COLOURS = {"low": ("C6EFCE", "006100"), "medium": ("FFEB9C", "9C6500"), "high": ("FFC7CE", "9C0006")}
RISKS = ["风险等级：低，原创图案", "风险等级：中，近似角色", "风险等级：高，含商标", "未见明显问题"]
LEVELS = ["low", "medium", "high", ""]


def main():
    template, out, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
    book = load_workbook(template)
    sheet = book.active
    for i in range(1, count + 1):
        n = str(i)
        values = [n + ".jpg", "Ceramic Coffee Mug With Handle " + n, "Glazed stoneware, dishwasher safe, gift box " + n,
                  "coffee mug ceramic cup tea gift " + n, RISKS[i % 4]]
        row = i + 1
        for column, value in enumerate(values, 1):
            sheet.cell(row=row, column=column, value=value)
        level = LEVELS[i % 4]
        if level:
            fill, font = COLOURS[level]
            for column in range(1, len(values) + 1):
                cell = sheet.cell(row=row, column=column)
                cell.fill = PatternFill("solid", fgColor=fill)
                cell.font = Font(name=cell.font.name, sz=cell.font.sz, b=cell.font.b, i=cell.font.i, color=font)
    book.save(out)


main()
