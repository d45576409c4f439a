// Workbook cells as values: sheets, row and column numbers, value kinds.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "tools/documents/document_fixtures.h"
#include "tools/documents/xlsx_cells.h"
#include "tools/documents/xml_stream.h"

namespace kestrune::tools::documents {
namespace {

using Type = CellValue::Type;

TEST(WorkbookCells, GivesRowsWithTheirNumbersAndTypedValues) {
  testing::TempDir dir;
  testing::WorkbookFixture book;
  // A cell's s attribute is an index into cellXfs, counted from 0: s="1" picks number format 22, a
  // built-in date and time format, and so turns a plain number into a date.
  book.styles = "<styleSheet><cellXfs><xf numFmtId=\"0\"/><xf numFmtId=\"22\"/></cellXfs></styleSheet>";
  book.shared = {"<t>SKU货号</t>"};
  // The entry flagged true is left out of sheets(), so 订单 becomes index 0. Its second row and that
  // row's cells carry no r attribute: the row takes the number after 2, and the cells take columns
  // 1 to 5. A cell of type s holds an index into the shared strings.
  book.sheets = {
      {"图表", "", "", true},
      {"订单", "<row r=\"2\"><c r=\"B2\" t=\"s\"><v>0</v></c><c r=\"D2\"><v>1.5E+14</v></c></row>"
               "<row><c><v>12.0</v></c><c><v>-0.0</v></c><c s=\"1\"><v>45413.50000578705</v></c>"
               "<c><f>1/0</f></c><c><f>1</f><v>1001</v></c></row>"},
      {"备用", "<row r=\"7\"><c r=\"C7\" t=\"inlineStr\"><is><t>定制ID</t></is></c></row>", "veryHidden"},
  };
  testing::write_file(dir / "o.xlsx", testing::xlsx_bytes(book));
  const WorkbookCells cells(dir / "o.xlsx");
  ASSERT_EQ(cells.sheets().size(), 2u);
  EXPECT_EQ(cells.sheets()[0].name, "订单");
  EXPECT_EQ(cells.sheets()[1].state, "veryHidden");

  std::vector<Row> rows;
  cells.read_rows(cells.sheets()[0], [&](const Row& r) { rows.push_back(r); });
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].number, 2u);
  EXPECT_EQ(rows[1].number, 3u);
  // Row 2 names only B2 and D2. The gap at column C gives no cell, so the column has to be read
  // from the cell, not from its position in the vector.
  ASSERT_EQ(rows[0].cells.size(), 2u);
  EXPECT_EQ(rows[0].cells[0].column, 2u);
  EXPECT_EQ(rows[0].cells[0].value.text, "SKU货号");
  EXPECT_EQ(rows[0].cells[1].column, 4u);
  EXPECT_EQ(rows[0].cells[1].value.type, Type::number);
  EXPECT_EQ(rows[0].cells[1].value.number, 1.5e14);

  const std::vector<Cell>& c = rows[1].cells;
  ASSERT_EQ(c.size(), 5u);
  for (std::uint32_t i = 0; i < c.size(); ++i) EXPECT_EQ(c[i].column, i + 1);
  EXPECT_EQ(c[0].value.type, Type::number);
  EXPECT_EQ(c[0].value.number, 12.0);
  // -0.0 equals 0.0 in a comparison, so only the sign bit shows that the sign was kept.
  EXPECT_TRUE(std::signbit(c[1].value.number));
  ASSERT_EQ(c[2].value.type, Type::date_time);
  // Day 45413 is 2024-05-01 and .5 is noon. The remaining 0.00000578705 of a day is about
  // 0.5000011 seconds, yet the text ends in .500000: the result is coarser than a microsecond.
  EXPECT_EQ(date_time_text(c[2].value.date), "2024-05-01 12:00:00.500000");
  // A formula without a stored value still gives a cell, of type empty; the next one gives its
  // stored 1001, not the formula.
  EXPECT_EQ(c[3].value.type, Type::empty);
  EXPECT_EQ(c[4].value.type, Type::integer);
  EXPECT_EQ(c[4].value.text, "1001");

  rows.clear();
  cells.read_rows(cells.sheets()[1], [&](const Row& r) { rows.push_back(r); });
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].number, 7u);
  EXPECT_EQ(rows[0].cells.at(0).column, 3u);
  EXPECT_EQ(rows[0].cells.at(0).value.text, "定制ID");
}

TEST(WorkbookCells, NumberAndDateForms) {
  // Exponents begin at 1e16 and below 0.0001, with at least two digits; between them the number is
  // written out and keeps a decimal point, so 1.5e14 ends in .0.
  const std::vector<std::pair<double, std::string>> numbers = {
      {12.0, "12.0"},    {1e-05, "1e-05"},     {1e16, "1e+16"},   {1.5e14, "150000000000000.0"},
      {-0.0, "-0.0"},    {0.0001, "0.0001"},   {1001.5, "1001.5"}, {0.1 + 0.2, "0.30000000000000004"},
      {-1.25e-7, "-1.25e-07"}, {9999999999999998.0, "9999999999999998.0"}, {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& [value, text] : numbers) EXPECT_EQ(float_repr(value), text) << text;

  // Letters in quotes, after a backslash or in a colour or locale bracket do not make a date
  // format, though [Red] contains a d. A d that stands only in the second section does not count
  // either.
  const std::vector<std::pair<std::string, bool>> formats = {
      {"yyyy-mm-dd", true}, {"[h]:mm", true}, {"\"d\"0.00", false}, {"[Red]0.00", false},
      {"0.00;[Red]d", false}, {"\\d0", false}, {"General", false}, {"mmm", true}, {"[$-804]0", false},
  };
  for (const auto& [code, date] : formats) EXPECT_EQ(is_date_format(code), date) << code;
}

TEST(WorkbookCells, IsoDateCellsOutOfRangeOrWithFieldsThatAreNoDigitsAreText) {
  testing::TempDir dir;
  // An empty second string means that the cell stays text with its characters unchanged. The day
  // is checked against 1 to 31 and not against the month, so 2024-02-30 is a date while 2024-05-32
  // is text.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2024-05-01", "2024-05-01 00:00:00"},
      {"2024-05-01T08:30:00.5Z", "2024-05-01 08:30:00.500000"},
      {"2024-05-01 23:59:59", "2024-05-01 23:59:59"},
      {"2024-05-01 -1:-5:-9", ""},
      {"2024-05-01T+1:05:09", ""},
      {"-024-05-01", ""},
      {"2024--5-01", ""},
      {"2024-05- 1", ""},
      // A date alone holds the same range rule as a date with its time.
      {"2024-13-01", ""},
      {"2024-00-10", ""},
      {"2024-05-32", ""},
      {"2024-05-00", ""},
      {"2024-13-01 08:30:00", ""},
      // A workbook's date holds its seconds, a fraction after "." and no offset but "Z".
      {"2024-05-01T08:30:00.", "2024-05-01 08:30:00"},
      {"2024-02-30", "2024-02-30 00:00:00"},
      {"2024-05-01T", ""},
      {"2024-05-01T0", ""},
      {"2024-05-01T08", ""},
      {"2024-05-01T08:30", ""},
      {"2024-05-01T08:30:00,5", ""},
      {"2024-05-01T08:30:00+08:00", ""},
  };
  std::string cells;
  // Cell i of the single row belongs to case i, which the loop below relies on; the size is
  // asserted before it indexes.
  for (std::size_t i = 0; i < cases.size(); ++i)
    cells += "<c t=\"d\"><v>" + cases[i].first + "</v></c>";
  testing::write_file(dir / "d.xlsx", testing::xlsx_bytes({.sheets = {{"s", "<row>" + cells + "</row>"}}}));
  const WorkbookCells book(dir / "d.xlsx");
  std::vector<Cell> read;
  book.read_rows(book.sheets()[0], [&](const Row& r) { read = r.cells; });
  ASSERT_EQ(read.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].first);
    if (cases[i].second.empty()) {
      EXPECT_EQ(read[i].value.type, Type::text);
      EXPECT_EQ(read[i].value.text, cases[i].first);
    } else {
      ASSERT_EQ(read[i].value.type, Type::date_time);
      EXPECT_EQ(date_time_text(read[i].value.date), cases[i].second);
    }
  }
}

TEST(XmlSplitter, DropsAByteOrderMarkSplitOverTheFirstPieces) {
  const std::string xml = "\xEF\xBB\xBF<a><b/><b>x</b></a>";
  // Runs through the cuts of the three mark bytes and the first character after them, empty pieces
  // included. With 1/2 the pieces are EF, then BB, then BF with the rest. The elements directly
  // inside the root must come out whole each time.
  for (std::size_t first = 0; first <= 3; ++first)
    for (std::size_t second = first; second <= 4; ++second) {
      SCOPED_TRACE(std::to_string(first) + "/" + std::to_string(second));
      std::vector<std::string> seen;
      XmlSplitter splitter(1, [&](std::string_view element, const XmlPlace&) { seen.emplace_back(element); });
      splitter.feed(std::string_view(xml).substr(0, first));
      splitter.feed(std::string_view(xml).substr(first, second - first));
      splitter.feed(std::string_view(xml).substr(second));
      splitter.finish();
      EXPECT_EQ(seen, (std::vector<std::string>{"<b/>", "<b>x</b>"}));
    }
  // A part that is nothing but the start of a mark is broken, not empty.
  XmlSplitter splitter(1, [](std::string_view, const XmlPlace&) {});
  // Two bytes could still become a mark, so feed must accept them here; only finish knows that
  // nothing more follows.
  splitter.feed("\xEF\xBB");
  EXPECT_THROW(splitter.finish(), DocumentError);
}

TEST(WorkbookCells, RowsAndCellsAreBoundedByTheirOwnCapsNotByNumbersInTheFile) {
  testing::TempDir dir;
  const auto rows_of = [&](const std::string& name, const testing::WorkbookFixture& book) {
    testing::write_file(dir / name, testing::xlsx_bytes(book));
    const WorkbookCells cells(dir / name);
    std::vector<Row> rows;
    cells.read_rows(cells.sheets()[0], [&](const Row& r) { rows.push_back(r); });
    return rows;
  };
  const auto refusal = [&](const std::string& name, const testing::WorkbookFixture& book) -> std::string {
    try {
      rows_of(name, book);
    } catch (const DocumentError& e) {
      return e.message();
    }
    // Differs from the refusal texts, so a workbook that was read although it should be refused
    // shows up in the comparison.
    return "(read)";
  };
  const auto empty_cells = [](std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += "<c/>";
    return out;
  };
  // A full row, read in several batches, keeps its columns in order.
  const auto full = rows_of("full.xlsx", {.sheets = {{"s", "<row r=\"4\">" + empty_cells(MAX_ROW_CELLS - 1) +
                                                                "<c t=\"inlineStr\"><is><t>末</t></is></c></row><row/>"}}});
  ASSERT_EQ(full.size(), 2u);
  EXPECT_EQ(full[0].number, 4u);
  ASSERT_EQ(full[0].cells.size(), MAX_ROW_CELLS);
  EXPECT_EQ(full[0].cells.back().column, MAX_ROW_CELLS);
  EXPECT_EQ(full[0].cells.back().value.text, "末");
  // The last row has neither number nor cells, but it is still delivered and counts on from 4.
  EXPECT_EQ(full[1].number, 5u);
  EXPECT_TRUE(full[1].cells.empty());
  // Prefixed rows and cells, and a row's own namespace declaration.
  const auto prefixed = rows_of("x.xlsx", {.sheets = {{"s", "<x:row xmlns:x=\"urn:x\" r=\"2\"><x:c r=\"C2\"><x:v>7</x:v></x:c></x:row>"}}});
  ASSERT_EQ(prefixed.size(), 1u);
  ASSERT_EQ(prefixed[0].cells.size(), 1u);
  EXPECT_EQ(prefixed[0].cells[0].column, 3u);
  EXPECT_EQ(prefixed[0].cells[0].value.text, "7");

  EXPECT_EQ(refusal("wide.xlsx", {.sheets = {{"s", "<row r=\"9\">" + empty_cells(MAX_ROW_CELLS + 1) + "</row>"}}}),
            row_too_long("wide.xlsx", 9));
  EXPECT_EQ(row_too_long("wide.xlsx", 9), "“wide.xlsx”第 9 行的单元格超过 16384 个，请拆分后导入");
  const std::string big(MAX_CELL_BYTES, 'x');
  // Text of exactly MAX_CELL_BYTES is already refused, in a cell as well as in a shared string.
  EXPECT_EQ(refusal("cell.xlsx", {.sheets = {{"s", "<row><c t=\"inlineStr\"><is><t>" + big + "</t></is></c></row>"}}}),
            item_too_large("cell.xlsx"));
  EXPECT_EQ(refusal("shared.xlsx", {.sheets = {{"s", ""}}, .shared = {"<t>" + big + "</t>"}}), item_too_large("shared.xlsx"));
  EXPECT_EQ(item_too_large("shared.xlsx"), "“shared.xlsx”中有单元格或文字超过 4MB，请拆分后导入");
  // A part read whole as one document holds at most a million elements and attributes.
  auto members = testing::workbook_members({.sheets = {{"s", ""}}});
  for (auto& m : members)
    if (m.name == "_rels/.rels") {
      std::string pad;
      for (std::size_t i = 0; i < MAX_XML_ITEMS; ++i) pad += "<x/>";
      // The padding goes before the last closing tag, so the part stays well-formed and only its
      // number of elements is at fault. Together with the elements already there it exceeds
      // MAX_XML_ITEMS. The refusal comes from the constructor, before a sheet is read.
      m.data.insert(m.data.rfind("</Relationships>"), pad);
      m.deflate = true;
    }
  testing::write_file(dir / "items.xlsx", testing::raw_zip(members));
  try {
    const WorkbookCells cells(dir / "items.xlsx");
    ADD_FAILURE() << "read";
  } catch (const DocumentTooLarge& e) {
    EXPECT_EQ(e.message(), "“items.xlsx”的表格结构过于复杂（超过 1000000 项），请拆分后导入");
  }
  // One shared string named by many cells of a row is copied into each: the
  // row's text is capped, not only the file's bytes.
  std::string named;
  // 65 cells naming one text of 1 MB make 65 MB, just over the row's 64 MB, while the text itself
  // stays under the 4 MB allowed for one item.
  for (int i = 0; i < 65; ++i) named += "<c t=\"s\"><v>0</v></c>";
  EXPECT_EQ(refusal("amp.xlsx", {.sheets = {{"s", "<row r=\"3\">" + named + "</row>"}}, .shared = {"<t>" + std::string(1 << 20, 'y') + "</t>"}}),
            "“amp.xlsx”第 3 行的文字超过 64MB，请拆分后导入");
  // What lies outside the rows is passed over unheld, however large.
  const auto outside = rows_of("outside.xlsx", {.sheets = {{"s", "<row><c><v>1</v></c></row><foo><bar>" + big + big + "</bar></foo>"}}});
  EXPECT_EQ(outside.size(), 1u);
}

}  // namespace
}  // namespace kestrune::tools::documents
