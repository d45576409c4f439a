// The result workbooks, read back with openpyxl as an independent reader, and
// compared member by member with the template they were filled from.
#include <gtest/gtest.h>
#include <xlsxwriter.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/json_text.h"
#include "core/zip_package.h"
#include "support/test_support.h"
#include "titles/engine/title_run.h"
#include "titles/title_run_support.h"

namespace kestrune::titles {
namespace {

using testing::TempDir;
using testing_support::read_back;

// Reads each archive member into a map keyed by name, so two workbooks compare equal whatever
// order their entries are stored in. If a name occurred twice, the later entry would win.
std::map<std::string, std::string> members(const fs::path& file) {
  const zip::Archive archive(file);
  std::map<std::string, std::string> out;
  for (const zip::Entry& e : archive.entries()) out[e.name] = archive.read(e, 64 << 20);
  return out;
}

// A template as people make them: a first sheet that is not the active one,
// a styled header row of shared strings, styled blank cells waiting in the
// data rows, a column of its own style, content right of the layout and
// below it.
void make_template(const fs::path& path) {
  lxw_workbook* book = workbook_new(path.c_str());
  // An ASSERT returns from the function it stands in, which is why this helper returns void.
  // Called from SetUp, a failure here also makes GoogleTest skip the test body.
  ASSERT_NE(book, nullptr);
  lxw_worksheet* notes = workbook_add_worksheet(book, "说明");
  // Being added second makes this sheet xl/worksheets/sheet2.xml, the name the byte comparison
  // further down excludes.
  lxw_worksheet* sheet = workbook_add_worksheet(book, "结果");
  lxw_format* header = workbook_add_format(book);
  format_set_bold(header);
  format_set_font_name(header, "Arial");
  format_set_font_size(header, 14);
  format_set_bg_color(header, 0x1F4E78);
  format_set_font_color(header, 0xFFFFFF);
  lxw_format* waiting = workbook_add_format(book);
  format_set_font_name(waiting, "Georgia");
  format_set_font_size(waiting, 12);
  format_set_bold(waiting);
  format_set_italic(waiting);
  format_set_underline(waiting, LXW_UNDERLINE_SINGLE);
  format_set_border(waiting, LXW_BORDER_THIN);
  format_set_num_format(waiting, "@");
  lxw_format* column = workbook_add_format(book);
  format_set_font_name(column, "Courier New");
  format_set_font_size(column, 9);
  format_set_italic(column);
  lxw_format* aside = workbook_add_format(book);
  format_set_bg_color(aside, 0xFFFF00);

  worksheet_write_string(notes, 0, 0, "填写说明", header);
  worksheet_write_number(notes, 1, 0, 42, nullptr);
  const char* heads[] = {"文件名", "标题", "亮点", "搜索词", "风险"};
  for (lxw_col_t c = 0; c < 5; ++c) worksheet_write_string(sheet, 0, c, heads[c], header);
  // Rows and columns count from zero, so this is column C. C2 gets its own waiting style below,
  // which leaves C3 as the first data cell that falls back on the column style.
  worksheet_set_column(sheet, 2, 2, 40, column);
  // A blank is stored because it carries a format; this gives A2 to E2 a style but no value.
  for (lxw_col_t c = 0; c < 5; ++c) worksheet_write_blank(sheet, 1, c, waiting);
  worksheet_write_string(sheet, 1, 6, "右侧保留", aside);
  worksheet_write_string(sheet, 0, 6, "文件名", nullptr);  // a shared string used twice
  // Row index 19 is A20, well below the last row any test fills.
  worksheet_write_string(sheet, 19, 0, "表尾备注", aside);
  worksheet_activate(sheet);
  // Closing is what writes the file and frees the book with its sheets and formats, so none of
  // them may be used afterwards.
  ASSERT_EQ(workbook_close(book), LXW_NO_ERROR);
}

// Derives the other texts from the title, so each column has a recognisable value: "T" gives "H T"
// and "s T". An empty title still leaves "H " and "s " in those fields. The "_failed" key is
// present just for failed rows, not stored as false.
ojson row_record(const std::string& title, const std::string& risk, bool failed = false) {
  ojson r{{"title", title}, {"highlights", "H " + title}, {"search_terms", "s " + title}, {"risk", risk}};
  if (failed) r["_failed"] = true;
  return r;
}

// Gives each test its own temporary directory with a newly made template in it, so no test sees
// another's output. The directory is declared first because the template path is initialised from
// it.
class TitleWorkbookTest : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path template_path = dir / "模板.xlsx";
  void SetUp() override { make_template(template_path); }
};

TEST_F(TitleWorkbookTest, FilledAmazonWorkbookKeepsEverythingElse) {
  // One row for each colouring case: low, medium, high, no level, and a failed row whose text
  // names a level. Row n of this list, counted from 1, lands in sheet row n + 1, so the five fill
  // A2 to E6.
  const std::vector<TitleRow> rows = {
      {"1.jpg", row_record("Low One", "风险等级：低")},
      {"2.jpg", row_record("Mid Two", "中风险：近似")},
      {"3.jpg", row_record("High Three", "高风险")},
      {"4.jpg", row_record("", "没有等级")},
      {"5.jpg", row_record("", "生成失败：高风险词汇", true)},
  };
  const fs::path out = dir / "结果.xlsx";
  // The output path already holds something that is not a workbook; the read-back below works only
  // if saving replaces it.
  testing::write_file(out, "an older file of the same name");
  save_excel_result(template_path, "亚马逊", rows, out);

  const ojson before = read_back(template_path);
  const ojson after = read_back(out);
  EXPECT_EQ(after["sheets"], before["sheets"]);
  EXPECT_EQ(after["active"], "结果");
  EXPECT_EQ(after["cells"]["说明"], before["cells"]["说明"]);
  const ojson& cells = after["cells"]["结果"];
  // These cells surround the written block: the headings above, G1 and G2 to its right, A20 below.
  // G2 matters most, since it shares a row with written cells.
  for (const char* kept : {"A1", "B1", "E1", "G1", "G2", "A20"})
    EXPECT_EQ(cells[kept], before["cells"]["结果"][kept]) << kept;

  // Values, as text, from row 2 in the layout's columns.
  EXPECT_EQ(cells["A2"]["value"], "1.jpg");
  EXPECT_EQ(cells["B2"]["value"], "Low One");
  EXPECT_EQ(cells["C2"]["value"], "H Low One");
  EXPECT_EQ(cells["D2"]["value"], "s Low One");
  EXPECT_EQ(cells["E2"]["value"], "风险等级：低");
  EXPECT_EQ(cells["A6"]["value"], "5.jpg");
  EXPECT_TRUE(cells["B6"]["value"].is_null());  // an empty text leaves no value
  EXPECT_EQ(cells["E6"]["value"], "生成失败：高风险词汇");

  // A waiting styled cell keeps its font's name, size, bold and italic (not
  // its underline), its border and number format, and takes the colours.
  EXPECT_EQ(cells["A2"]["font"], ojson::parse(R"(["Georgia", 12.0, true, true, "006100"])"));
  EXPECT_EQ(cells["A2"]["fill"], ojson::parse(R"(["solid", "C6EFCE"])"));
  EXPECT_EQ(cells["A2"]["border"], "thin");
  EXPECT_EQ(cells["A2"]["format"], "@");
  // A new cell in a styled column shows that column's font, coloured.
  EXPECT_EQ(cells["C3"]["font"], ojson::parse(R"(["Courier New", 9.0, false, true, "9C6500"])"));
  EXPECT_EQ(cells["C3"]["fill"], ojson::parse(R"(["solid", "FFEB9C"])"));
  // Row 4 holds "3.jpg", the high-risk record, and its last column is coloured like the rest of
  // the row.
  EXPECT_EQ(cells["E4"]["fill"], ojson::parse(R"(["solid", "FFC7CE"])"));
  EXPECT_EQ(cells["E4"]["font"][4], "9C0006");
  // No level: uncoloured; a failed row with a level word is coloured by it.
  EXPECT_EQ(cells["A5"]["fill"][0], nullptr);
  EXPECT_EQ(cells["E6"]["fill"], ojson::parse(R"(["solid", "FFC7CE"])"));
  // Colouring covers exactly the written columns.
  EXPECT_FALSE(cells.contains("F2"));

  // Every part but the active sheet and the styles is the template's, byte
  // for byte; the template itself is untouched.
  const auto original = members(template_path);
  const auto filled = members(out);
  // Equal counts, plus finding each original name below, prove that both archives have the same
  // set of members. As the shared strings are among the compared parts, new cell texts cannot have
  // been added there.
  ASSERT_EQ(filled.size(), original.size());
  for (const auto& [name, bytes] : original) {
    if (name == "xl/worksheets/sheet2.xml" || name == "xl/styles.xml") continue;
    EXPECT_EQ(filled.at(name), bytes) << name;
  }
  EXPECT_EQ(members(template_path), original);
}

TEST_F(TitleWorkbookTest, TemuLayoutWritesThreeColumns) {
  const fs::path out = dir / "temu.xlsx";
  save_excel_result(template_path, "TEMU", {{"a.jpg", row_record("T", "低风险")}}, out);
  const ojson cells = read_back(out)["cells"]["结果"];
  // The record still has highlights and search terms, but this layout puts risk straight after the
  // title, in C. The template's own heading there, "亮点", does not change that.
  EXPECT_EQ(cells["C2"]["value"], "低风险");
  EXPECT_TRUE(cells["D2"]["value"].is_null());
  EXPECT_EQ(cells["C2"]["fill"][1], "C6EFCE");
  EXPECT_EQ(cells["D2"]["fill"][0], nullptr);  // the template's waiting cell, uncoloured
  EXPECT_EQ(cells["D2"]["font"][0], "Georgia");
}

TEST_F(TitleWorkbookTest, EmptyRowsGiveTheTemplatesData) {
  const fs::path out = dir / "空.xlsx";
  save_excel_result(template_path, "亚马逊", {}, out);
  // With no rows even the sheet and the styles must match, the two parts that differ after a
  // normal fill.
  EXPECT_EQ(members(out), members(template_path));
}

TEST_F(TitleWorkbookTest, TextsAWorkbookCannotCarryAreKept) {
  const fs::path out = dir / "特殊.xlsx";
  // The file name holds U+0001, which XML 1.0 forbids; the hex escape stops at "n", which is no
  // hex digit. The title tests leading spaces and characters that need escaping.
  save_excel_result(template_path, "TEMU", {{"bad\x01name.jpg", row_record("  lead & <tag>", "x")}}, out);
  const ojson cells = read_back(out)["cells"]["结果"];
  EXPECT_EQ(cells["B2"]["value"], "  lead & <tag>");
  // Checks just that the rest of the name survives, leaving open how the control character is
  // represented.
  EXPECT_NE(cells["A2"]["value"].get<std::string>().find("name.jpg"), std::string::npos);
}

TEST_F(TitleWorkbookTest, BothWorkbooksOfARunAndTheirLogLines) {
  TempDir program;
  fs::create_directories(program / "title_templates");
  // The template is looked up under the program directory given in the context, by marketplace
  // name followed by "标题格式.xlsx".
  fs::copy_file(template_path, program.path() / "title_templates" / "亚马逊标题格式.xlsx");
  auto sink = std::make_shared<testing_support::RecordingSink>();
  testing_support::UiQueue queue;
  const TitleRunContext context{sink, queue.poster(), {}, nullptr, program.path()};
  std::vector<TitleRow> rows;
  for (int i = 1; i <= 8; ++i) {
    // Rows 2 and 7 are low risk, set apart so that the second workbook has to close the gap
    // between them.
    const bool low = i == 2 || i == 7;
    rows.push_back({std::to_string(i) + ".jpg", row_record("T" + std::to_string(i), low ? "低风险" : "高风险", false)});
  }
  rows.push_back({"9.jpg", row_record("", "未处理：任务停止，尚未处理", true)});
  const fs::path output = dir / "输出";
  fs::create_directories(output);
  write_excel(output, "亚马逊", rows, "20260101_000000", context);
  // Runs the work posted through the context's poster before the results are checked.
  queue.drain();
  const fs::path complete = output / "亚马逊标题_完整结果_20260101_000000.xlsx";
  const fs::path low = output / "亚马逊标题_纯低风险_20260101_000000.xlsx";
  EXPECT_EQ(sink->log(), (std::vector<std::string>{"完整表格已保存：" + complete.string(),
                                                   "纯低风险表格已保存：" + low.string() + "（2 条）"}));
  const ojson all = read_back(complete)["cells"]["结果"];
  // In the complete workbook "n.jpg" sits in row n + 1, so 2, 7 and 9 are found in rows 3, 8 and
  // 10, the unprocessed one included.
  EXPECT_EQ(all["A3"]["value"], "2.jpg");
  EXPECT_EQ(all["A8"]["value"], "7.jpg");
  EXPECT_EQ(all["E10"]["value"], "未处理：任务停止，尚未处理");
  const ojson packed = read_back(low)["cells"]["结果"];
  // The low-risk workbook packs its two rows directly under the heading: 2.jpg in row 2 and 7.jpg
  // in row 3.
  EXPECT_EQ(packed["A2"]["value"], "2.jpg");
  EXPECT_EQ(packed["A3"]["value"], "7.jpg");
  EXPECT_TRUE(!packed.contains("A4") || packed["A4"]["value"].is_null());

  // The inner catch compares the message and rethrows, since EXPECT_THROW would otherwise see no
  // exception. It is raised because the program directory was given the Amazon template alone.
  EXPECT_THROW(
      {
        try {
          write_excel(output, "TEMU", rows, "x", context);
        } catch (const std::exception& e) {
          EXPECT_STREQ(e.what(), "缺少标题模板：TEMU标题格式.xlsx");
          throw;
        }
      },
      std::exception);
}

TEST_F(TitleWorkbookTest, ShippedTemplatesHaveTheirHeadersAndFill) {
  // Uses the real templates from beside the application binary, so that directory has to be in
  // place before this test runs.
  const fs::path shipped = fs::path(KESTRUNE_APP_BINARY).parent_path() / "title_templates";
  const ojson amazon = read_back(shipped / "亚马逊标题格式.xlsx")["cells"]["标题"];
  EXPECT_EQ(amazon["A1"]["value"], "图片文件名");
  EXPECT_EQ(amazon["D1"]["value"], "Search Terms");
  EXPECT_EQ(amazon["E1"]["value"], "侵权风险");
  const ojson temu = read_back(shipped / "TEMU标题格式.xlsx")["cells"]["标题"];
  EXPECT_EQ(temu["C1"]["value"], "侵权风险");
  // The TEMU layout ends at column C, so a fourth heading must not exist.
  EXPECT_FALSE(temu.contains("D1"));

  const fs::path out = dir / "shipped.xlsx";
  save_excel_result(shipped / "TEMU标题格式.xlsx", "TEMU", {{"a.jpg", row_record("T", "中风险")}}, out);
  const ojson cells = read_back(out)["cells"]["标题"];
  EXPECT_EQ(cells["A2"]["value"], "a.jpg");
  EXPECT_EQ(cells["C2"]["fill"][1], "FFEB9C");
}

TEST_F(TitleWorkbookTest, DamagedTemplatesAreRefusedAndWriteNothing) {
  const fs::path out = dir / "out.xlsx";
  testing::write_file(dir / "假.xlsx", "not a zip");
  EXPECT_ANY_THROW(save_excel_result(dir / "假.xlsx", "TEMU", {{"a.jpg", row_record("T", "低")}}, out));
  // The refusal must come before the output file is created, or a failed save would leave one
  // behind.
  EXPECT_FALSE(fs::exists(out));
}

}  // namespace
}  // namespace kestrune::titles
