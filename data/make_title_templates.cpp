// Writes the two title workbook templates that ship beside the program:
// "亚马逊标题格式.xlsx" and "TEMU标题格式.xlsx" in the folder given as the only
// argument. A run fills each from row 2 of its one sheet; row 1 holds the
// header of the columns the run writes.
#include <xlsxwriter.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace {

struct Column {
  const char* header;
  double width;
};

bool make(const std::string& path, const std::vector<Column>& columns) {
  lxw_workbook* book = workbook_new(path.c_str());
  if (!book) return false;
  lxw_worksheet* sheet = workbook_add_worksheet(book, "标题");
  lxw_format* header = workbook_add_format(book);
  format_set_bold(header);
  format_set_font_name(header, "Microsoft YaHei UI");
  format_set_font_size(header, 11);
  format_set_bg_color(header, 0xD9E1F2);
  format_set_border(header, LXW_BORDER_THIN);
  format_set_align(header, LXW_ALIGN_CENTER);
  format_set_align(header, LXW_ALIGN_VERTICAL_CENTER);
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const auto col = static_cast<lxw_col_t>(i);
    worksheet_set_column(sheet, col, col, columns[i].width, nullptr);
    worksheet_write_string(sheet, 0, col, columns[i].header, header);
  }
  worksheet_set_row(sheet, 0, 22, nullptr);
  worksheet_freeze_panes(sheet, 1, 0);
  return workbook_close(book) == LXW_NO_ERROR;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_title_templates <folder>\n");
    return 2;
  }
  const std::string folder = argv[1];
  const bool ok = make(folder + "/亚马逊标题格式.xlsx", {{"图片文件名", 28},
                                                         {"产品标题", 60},
                                                         {"产品亮点", 60},
                                                         {"Search Terms", 60},
                                                         {"侵权风险", 50}}) &&
                  make(folder + "/TEMU标题格式.xlsx", {{"图片文件名", 28}, {"产品标题", 70}, {"侵权风险", 50}});
  if (!ok) {
    std::fprintf(stderr, "make_title_templates: cannot write the templates in %s\n", folder.c_str());
    return 1;
  }
  return 0;
}
