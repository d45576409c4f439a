// Workbook cells as values: sheets, row and column numbers, value kinds.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "tools/documents/document_fixtures.h"
#include "tools/documents/xlsx_cells.h"

namespace kestrune::tools::documents {
namespace {

using Type = CellValue::Type;

TEST(WorkbookCells, GivesRowsWithTheirNumbersAndTypedValues) {
  testing::TempDir dir;
  testing::WorkbookFixture book;
  book.styles = "<styleSheet><cellXfs><xf numFmtId=\"0\"/><xf numFmtId=\"22\"/></cellXfs></styleSheet>";
  book.shared = {"<t>SKU货号</t>"};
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
  EXPECT_TRUE(std::signbit(c[1].value.number));
  ASSERT_EQ(c[2].value.type, Type::date_time);
  EXPECT_EQ(date_time_text(c[2].value.date), "2024-05-01 12:00:00.500000");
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
  const std::vector<std::pair<double, std::string>> numbers = {
      {12.0, "12.0"},    {1e-05, "1e-05"},     {1e16, "1e+16"},   {1.5e14, "150000000000000.0"},
      {-0.0, "-0.0"},    {0.0001, "0.0001"},   {1001.5, "1001.5"}, {0.1 + 0.2, "0.30000000000000004"},
      {-1.25e-7, "-1.25e-07"}, {9999999999999998.0, "9999999999999998.0"}, {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& [value, text] : numbers) EXPECT_EQ(float_repr(value), text) << text;

  const std::vector<std::pair<std::string, bool>> formats = {
      {"yyyy-mm-dd", true}, {"[h]:mm", true}, {"\"d\"0.00", false}, {"[Red]0.00", false},
      {"0.00;[Red]d", false}, {"\\d0", false}, {"General", false}, {"mmm", true}, {"[$-804]0", false},
  };
  for (const auto& [code, date] : formats) EXPECT_EQ(is_date_format(code), date) << code;
}

}  // namespace
}  // namespace kestrune::tools::documents
