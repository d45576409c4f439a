// The order document reader: where headings stand and how they are written,
// which rows become orders and under which numbers, how cells become text.
#include <gtest/gtest.h>

#include <unicode/ucnv.h>

#include "core/error.h"
#include "core/file_error.h"
#include "support/test_support.h"
#include "tools/custom_name/order_document.h"
#include "tools/documents/document_fixtures.h"
#include "tools/documents/name_document.h"

namespace kestrune::tools::custom_name_batch {
namespace {

using testing::SheetFixture;
using testing::WorkbookFixture;

// Converts with ICU, which takes the target encoding's name before the source's. GB18030 needs at
// most four bytes for a character and UTF-8 at least one, so four times the input is always enough
// room. The returned length then cuts the buffer to the bytes written.
std::string gb18030(const std::string& utf8) {
  UErrorCode status = U_ZERO_ERROR;
  std::string out(utf8.size() * 4 + 16, '\0');
  const int32_t n = ucnv_convert("GB18030", "UTF-8", out.data(), static_cast<int32_t>(out.size()), utf8.data(),
                                 static_cast<int32_t>(utf8.size()), &status);
  EXPECT_TRUE(U_SUCCESS(status));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Turns a refusal into its sentence so that cases can compare plain strings. The fixed text at the
// end stands for a file that was read without complaint; an exception that is not an Error passes
// through and fails the test.
std::string refusal_of(const std::filesystem::path& path) {
  try {
    read_orders(path);
  } catch (const Error& e) {
    return e.message();
  }
  return "(no refusal)";
}

// "sheet!row sku|text|id" per order, to compare whole results at a glance.
std::vector<std::string> summary(const std::vector<OrderRow>& rows) {
  std::vector<std::string> out;
  for (const OrderRow& r : rows)
    out.push_back(r.sheet + "!" + std::to_string(r.row) + " " + r.sku + "|" + r.text + "|" + r.custom_id);
  return out;
}

// A cell that carries its text inline, without the shared string table. The text goes into the XML
// unescaped, so it must not hold markup characters.
std::string is(const std::string& ref, const std::string& text) {
  return "<c r=\"" + ref + "\" t=\"inlineStr\"><is><t>" + text + "</t></is></c>";
}
// The number is written exactly as given, which lets a case store "1001.0" or "1.5E+14" as a file
// might hold it. style is an index into the workbook's cellXfs and is left out when empty.
std::string num(const std::string& ref, const std::string& v, const std::string& style = "") {
  return "<c r=\"" + ref + "\"" + (style.empty() ? "" : " s=\"" + style + "\"") + "><v>" + v + "</v></c>";
}
std::string row(int n, const std::string& cells) {
  return "<row r=\"" + std::to_string(n) + "\">" + cells + "</row>";
}
// Puts the three headings in row 1, columns A to C, so the first possible order is row 2.
const std::string ORDER_HEAD = row(1, is("A1", "SKU货号") + is("B1", "文字内容") + is("C1", "定制ID"));

struct CsvCase {
  const char* name;
  // The suffix decides how the file is read, and the name without it appears as the sheet of each
  // order: "单.CSV" gives "单!2".
  std::string file;
  std::string bytes;
  std::vector<std::string> expected;  // empty: refused with `refusal`
  std::string_view refusal = "";
};

// Row numbers count the rows that are skipped as well. In the "short row" case A stands in row 2,
// the blank rows 3 and 4 give no order, the row holding just a note is 5 and B is 6.
TEST(ReadOrders, CsvDocuments) {
  // The cases with NUL bytes pass an explicit length, 14 and 39, because a string built from the
  // bare literal would end at the first NUL. Some literals are split in two so that a hex escape
  // does not swallow the letter after it.
  const std::vector<CsvCase> cases = {
      {"utf8 with mark", "o.csv", "\xEF\xBB\xBFSKU货号,文字内容,定制ID\nA1,Anna,7\n", {"o!2 A1|Anna|7"}},
      {"gb18030", "单.CSV", gb18030("SKU货号,定制文字,定制ID\r\n甲1,张三,8\r\n"), {"单!2 甲1|张三|8"}},
      {"aliases with blanks and case", "o.csv", "x\nsku 货号, 定制文字 ,定制 Id\n1,2,3\n", {"o!3 1|2|3"}},
      {"leftmost duplicate", "o.csv", "文字内容,SKU货号,定制文字,定制ID\nL,S,R,I\n", {"o!2 S|L|I"}},
      {"short row, note only, blank skipped",
       "o.csv",
       "SKU货号,文字内容,定制ID,备注\nA\n\n , ,\n,,,note\nB, two  words ,9\n",
       {"o!2 A||", "o!5 ||", "o!6 B|two  words|9"}},
      {"quoted value over two lines", "o.csv", "SKU货号,文字内容,定制ID\nA,\"line1\nline2\",\"x\"\"y\"\n",
       {"o!2 A|line1line2|x\"y"}},
      {"other line boundaries", "o.csv", "SKU货号,文字内容,定制ID\x0b" "A,B,C\xe2\x80\xa8" "D,E,F", {"o!2 A|B|C", "o!3 D|E|F"}},
      {"repeated heading is a row", "o.csv", "SKU货号,文字内容,定制ID\nSKU货号,文字内容,定制ID\n",
       {"o!2 SKU货号|文字内容|定制ID"}},
      {"semicolons", "o.csv", "SKU货号;文字内容;定制ID\nA;B;C\n", {}, MISSING_COLUMNS},
      {"sku alone", "o.csv", "SKU,文字内容,定制ID\nA,B,C\n", {}, MISSING_COLUMNS},
      {"headings only", "o.csv", "SKU货号,文字内容,定制ID\n\n,,\n", {}, NO_DATA_ROWS},
      {"empty", "o.csv", "", {}, MISSING_COLUMNS},
      {"undecodable", "o.csv", "SKU货号,\x81\x30\xff,定制ID\n", {}, CSV_ENCODING_UNKNOWN},
      {"utf-16 without mark: no NUL reaches an order", "o.csv",
       std::string("S\0K\0U\0,\0I\0D\0\n\0", 14), {}, CSV_ENCODING_UNKNOWN},
      {"a NUL in utf-8", "o.csv", std::string("SKU货号,文字内容,定制ID\nA\0,B,C\n", 39), {}, CSV_ENCODING_UNKNOWN},
      {"old xls", "o.xls", "SKU货号,文字内容,定制ID\nA,B,C\n", {}, WRONG_SUFFIX},
      {"txt", "o.txt", "SKU货号,文字内容,定制ID\nA,B,C\n", {}, WRONG_SUFFIX},
      {"hidden file without suffix", ".csv", "SKU货号,文字内容,定制ID\nA,B,C\n", {}, WRONG_SUFFIX},
  };
  for (const CsvCase& c : cases) {
    SCOPED_TRACE(c.name);
    kestrune::testing::TempDir dir;
    kestrune::testing::write_file(dir / c.file, c.bytes);
    // An empty expected list selects the refusal check, so a case that expects orders has to name
    // at least one.
    if (c.expected.empty())
      EXPECT_EQ(refusal_of(dir / c.file), c.refusal);
    else
      EXPECT_EQ(summary(read_orders(dir / c.file)), c.expected);
  }
  // An empty path is refused for its suffix; the reader does not get as far as opening a file.
  EXPECT_EQ(refusal_of(""), WRONG_SUFFIX);
}

TEST(ReadOrders, Workbooks) {
  // Format 22 is a built-in date and time format. A cell with style 1 therefore reads as a date:
  // the fraction .500005787037 of a day is twelve hours and half a second, which gives
  // 12:00:00.500000.
  const std::string styles =
      "<styleSheet><cellXfs><xf numFmtId=\"0\"/><xf numFmtId=\"22\"/></cellXfs></styleSheet>";
  struct Case {
    const char* name;
    WorkbookFixture book;
    std::vector<std::string> expected;
    std::string_view refusal = "";
  };
  // A number cell loses its written form, so 00123 becomes 123, while the same digits in a text
  // cell stay 00123. A row with content outside the three columns still becomes an order with
  // empty fields, as row 8 of the second case shows.
  const std::vector<Case> cases = {
      {"numbers as text",
       {.sheets = {{.name = "S",
                    .rows = ORDER_HEAD + row(2, num("A2", "1001.0") + is("B2", " Ann ") + num("C2", "1.5E+14")) +
                            row(3, num("A3", "-0.0") + num("B3", "1001.5") + num("C3", "00123")) +
                            row(4, is("A4", "00123") + num("B4", "46143.500005787037", "1") +
                                       "<c r=\"C4\" t=\"b\"><v>1</v></c>")}},
        .styles = styles},
       {"S!2 1001|Ann|150000000000000", "S!3 0|1001.5|123", "S!4 00123|2026-05-01 12:00:00.500000|True"}},
      {"headings in row 2, rows left out keep their numbers",
       {.sheets = {{.name = "订单", .rows = row(1, is("A1", "标题")) + row(2, is("B2", "SKU货号") + is("C2", "文字内容") +
                                                                         is("D2", "定制ID")) +
                                             row(3, is("B3", "A")) + row(7, is("D7", "id")) + row(8, is("A8", "note"))}}},
       {"订单!3 A||", "订单!7 ||id", "订单!8 ||"}},
      {"hidden sheet read, chart sheet and sheet without headings pass",
       {.sheets = {{.name = "无表头", .rows = row(1, is("A1", "x")) + row(2, is("A2", "y"))},
                   {.name = "图表", .chart = true},
                   {.name = "隐藏", .rows = ORDER_HEAD + row(2, is("A2", "H") + is("B2", "h") + is("C2", "1")), .state = "hidden"},
                   {.name = "第二", .rows = ORDER_HEAD + row(5, is("A5", "M"))}}},
       {"隐藏!2 H|h|1", "第二!5 M||"}},
      {"merged range fills only its top-left cell",
       {.sheets = {{.name = "M",
                    .rows = ORDER_HEAD + row(2, is("A2", "A") + is("B2", "merged") + is("C2", "1")) +
                            row(3, is("A3", "B") + "<c r=\"B3\"/>" + is("C3", "2"))}}},
       {"M!2 A|merged|1", "M!3 B||2"}},
      {"headings without data", {.sheets = {{.name = "S", .rows = ORDER_HEAD + row(3, "<c r=\"A3\"/>")}}}, {}, NO_DATA_ROWS},
      {"no headings anywhere", {.sheets = {{.name = "S", .rows = row(1, is("A1", "SKU货号"))}}}, {}, MISSING_COLUMNS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kestrune::testing::TempDir dir;
    // The upper-case suffix is deliberate: it makes each case also check that the suffix is
    // matched without regard to case.
    kestrune::testing::write_file(dir / "orders.XLSM", testing::xlsx_bytes(c.book));
    if (c.expected.empty())
      EXPECT_EQ(refusal_of(dir / "orders.XLSM"), c.refusal);
    else
      EXPECT_EQ(summary(read_orders(dir / "orders.XLSM")), c.expected);
  }
}

TEST(ReadOrders, CellsCostWhatTheFileHoldsNotTheColumnsTheyName) {
  kestrune::testing::TempDir dir;
  // Cells far to the right (column 16777216) stand for nothing of the orders;
  // the row itself is kept, with nothing in the three columns.
  std::string far;
  // Rows 2 to 201 make 200 orders, each holding one cell whose column is far beyond the last one a
  // spreadsheet has.
  for (int r = 2; r <= 201; ++r) far += row(r, is("AJRNIN" + std::to_string(r), "x"));
  kestrune::testing::write_file(dir / "far.xlsx", testing::xlsx_bytes({.sheets = {{.name = "S", .rows = ORDER_HEAD + far}}}));
  const std::vector<OrderRow> rows = read_orders(dir / "far.xlsx");
  // ASSERT stops the test here if the count is wrong, since front() on an empty vector is
  // undefined.
  ASSERT_EQ(rows.size(), 200u);
  EXPECT_EQ(summary({rows.front()}), (std::vector<std::string>{"S!2 ||"}));
  // Headings and cells in any order; a column listed twice counts its later cell.
  const std::string shuffled = row(1, is("C1", "定制ID") + is("XFD1", "SKU货号") + is("A1", "文字内容") + is("B1", "SKU货号")) +
                               row(2, is("B2", "first") + is("A2", "t") + is("C2", "1") + is("B2", "later"));
  kestrune::testing::write_file(dir / "order.xlsx", testing::xlsx_bytes({.sheets = {{.name = "S", .rows = shuffled}}}));
  // SKU货号 heads both B and XFD although XFD comes first in the file. The leftmost column wins, so
  // the SKU is read from B, and of the two B2 cells the later one counts.
  EXPECT_EQ(summary(read_orders(dir / "order.xlsx")), (std::vector<std::string>{"S!2 later|t|1"}));
  // One row of more cells than a spreadsheet has columns is refused, naming the file.
  std::string wide;
  // These cells are empty and name no column, yet they count: 20000 is above the limit of 16384
  // cells in a row.
  for (int i = 0; i < 20000; ++i) wide += "<c/>";
  kestrune::testing::write_file(dir / "wide.xlsx", testing::xlsx_bytes({.sheets = {{.name = "S", .rows = ORDER_HEAD + row(2, wide)}}}));
  EXPECT_EQ(refusal_of(dir / "wide.xlsx"), "“wide.xlsx”第 2 行的单元格超过 16384 个，请拆分后导入");
  // One shared string of a megabyte as the text of seventy orders: more than the orders may keep.
  std::string named;
  // Rows 2 to 71 are seventy orders that point at shared string 0. The file stores that megabyte
  // once, but the orders would hold 70 MB of text, above the 64 MB limit, so the cap has to look
  // at the text kept and not at the file size.
  for (int r = 2; r <= 71; ++r) named += row(r, is("A" + std::to_string(r), "S") + "<c r=\"B" + std::to_string(r) + "\" t=\"s\"><v>0</v></c>");
  kestrune::testing::write_file(dir / "named.xlsx", testing::xlsx_bytes({.sheets = {{.name = "S", .rows = ORDER_HEAD + named}},
                                                                         .shared = {"<t>" + std::string(1 << 20, 'y') + "</t>"}}));
  EXPECT_EQ(refusal_of(dir / "named.xlsx"), "定制文档“named.xlsx”的订单文字超过 64MB，请拆分后导入");
}

TEST(ReadOrders, CsvFilesLargerThanANameDocumentAreRefused) {
  kestrune::testing::TempDir dir;
  // One order whose text fills the file to the byte.
  const auto csv_of = [](std::size_t size) {
    std::string csv = "SKU货号,文字内容,定制ID\n100001,";
    const std::string end = ",ID-1\n";
    // Fills the gap with x so that the file has exactly size bytes. The fixed parts take 39 and 6
    // bytes, so size must be at least 45; below that the unsigned subtraction would wrap around.
    return csv + std::string(size - csv.size() - end.size(), 'x') + end;
  };
  kestrune::testing::write_file(dir / "big.csv", csv_of(documents::MAX_DOCUMENT_BYTES + 1));
  EXPECT_EQ(refusal_of(dir / "big.csv"), "定制文档“big.csv”超过 50MB，请拆分后导入");
  // The limit itself is still accepted and one byte more is refused, so the two files together pin
  // the comparison.
  kestrune::testing::write_file(dir / "at_cap.csv", csv_of(documents::MAX_DOCUMENT_BYTES));
  const std::vector<OrderRow> rows = read_orders(dir / "at_cap.csv");
  ASSERT_EQ(rows.size(), 1u);
  // The id stands in the last bytes of the file, so finding it shows that the order was read to
  // its end.
  EXPECT_EQ(rows[0].custom_id, "ID-1");
}

TEST(ReadOrders, UnreadableFilesFailWithASentence) {
  kestrune::testing::TempDir dir;
  kestrune::testing::write_file(dir / "broken.xlsx", "not a zip");
  EXPECT_EQ(refusal_of(dir / "broken.xlsx"), documents::DOCUMENT_BROKEN);
  // A missing file is reported as a FileError whichever of the two suffixes it has, unlike a file
  // that opens but holds no workbook.
  EXPECT_THROW(read_orders(dir / "missing.csv"), FileError);
  EXPECT_THROW(read_orders(dir / "missing.xlsx"), FileError);
}

TEST(TextValue, CellsAsText) {
  using T = documents::CellValue::Type;
  const auto number = [](double v) { return documents::CellValue{.type = T::number, .number = v}; };
  EXPECT_EQ(text_value({}), "");
  EXPECT_EQ(text_value(number(1001.0)), "1001");
  EXPECT_EQ(text_value(number(1001.5)), "1001.5");
  EXPECT_EQ(text_value(number(-0.0)), "0");
  // 1e20 is beyond the range of a 64-bit integer and must still come out in full digits, without
  // an exponent.
  EXPECT_EQ(text_value(number(1e20)), "100000000000000000000");
  EXPECT_EQ(text_value({.type = T::text, .text = "\u3000 a b \t"}), "a b");
  EXPECT_EQ(text_value({.type = T::boolean, .boolean = false}), "False");
  // The fields for the time are left at their defaults, and the text shows them as midnight; a
  // date is not shortened to its day.
  EXPECT_EQ(text_value({.type = T::date_time, .date = {.year = 2024, .month = 5, .day = 1}}), "2024-05-01 00:00:00");
}

TEST(ValidFilename, WindowsRules) {
  // Device names are refused in either case and also with an extension, but just for the digits 1
  // to 9, so COM0 and COM10 pass. A dot or blank at the end is refused, a dot at the start is not,
  // and the length limit lies between 180 and 181.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"A-001", true},   {"", false},           {".", false},         {"..", false},
      {"a/b", false},    {"a\\b", false},       {"a<b", false},       {"a:b", false},
      {"a*b", false},    {"a?b", false},        {"a|b", false},       {"a\"b", false},
      {"end.", false},   {"end ", false},       {"con", false},       {"Com3.png", false},
      {"lpt9", false},   {"nul.txt", false},    {"COM10", true},      {"COM0", true},
      {"LPT0", true},    {".hidden", true},     {std::string(180, 'x'), true},
      {std::string(181, 'x'), false},           {std::string("a\0b", 3), false},
      {"a\x1f" "b", false}, {"张三.好", true},
  };
  for (const auto& [value, valid] : cases) EXPECT_EQ(valid_filename(value), valid) << value;
  // Characters, not bytes, count toward the limit.
  std::string chinese;
  // The character takes three bytes in UTF-8, so this name has 540 bytes and still passes at 180
  // characters.
  for (int i = 0; i < 180; ++i) chinese += "名";
  EXPECT_TRUE(valid_filename(chinese));
  EXPECT_TRUE(EXTENSIONS.contains(".avif") && EXTENSIONS.size() == 8);
}

}  // namespace
}  // namespace kestrune::tools::custom_name_batch
