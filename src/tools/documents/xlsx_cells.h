#pragma once
// The cells of a workbook (.xlsx, .xlsm), sheet by sheet and row by row: each
// sheet part is streamed and every row parsed on its own, so memory follows
// one row and the shared strings, never the whole sheet. Formula cells give
// the result the file stores (none: an empty cell). Which values become what
// text is the caller's business; the number and date forms most callers want
// are here too.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

#include "core/xlsx_workbook.h"
#include "tools/documents/package_reader.h"

namespace kestrune::tools::documents {

inline constexpr std::string_view WORKBOOK_PART_TOO_LARGE = "表格内容过大，请拆分后导入";
// As many cells as a spreadsheet program has columns; a row holding more is
// refused, as is one cell (or shared string) of more XML than this.
inline constexpr std::size_t MAX_ROW_CELLS = 16384;
inline constexpr std::size_t MAX_CELL_BYTES = std::size_t{4} << 20;
// The text one row may hold: a shared string is copied into every cell that
// names it, so a small file could otherwise fill memory with one string.
inline constexpr std::size_t MAX_ROW_TEXT = std::size_t{64} << 20;
// The text all rows of one workbook may hand over together: the same shared
// string in every cell of thousands of rows would otherwise be copied out
// for each of them.
inline constexpr std::size_t MAX_WORKBOOK_TEXT = std::size_t{256} << 20;
// The children of a row gathered into one small document before they are read.
inline constexpr std::size_t ROW_BATCH_BYTES = std::size_t{1} << 20;

// "“<file>”第 <row> 行的单元格超过 16384 个，请拆分后导入"
std::string row_too_long(std::string_view file, std::uint32_t row);
// "“<file>”第 <row> 行的文字超过 64MB，请拆分后导入"
std::string row_text_too_large(std::string_view file, std::uint32_t row);
// "“<file>”中有单元格或文字超过 4MB，请拆分后导入"
std::string item_too_large(std::string_view file);
// "“<file>”的文字共超过 256MB，请拆分后导入"
std::string workbook_text_too_large(std::string_view file);

struct DateTime {
  bool has_date = true;  // false: a time of day alone (a serial below 1)
  int year = 0, month = 0, day = 0;
  int hour = 0, minute = 0, second = 0, microsecond = 0;
};

struct CellValue {
  enum class Type { empty, text, integer, number, boolean, error, date_time };
  Type type = Type::empty;
  std::string text;   // text; error text ("#N/A"); an integer's decimal digits ("-12")
  double number = 0;  // a number, an integer's value too
  bool boolean = false;
  DateTime date;
};

struct Cell {
  std::uint32_t column = 0;  // 1 for column A
  CellValue value;
};

struct Row {
  std::uint32_t number = 0;  // the row number the spreadsheet shows
  std::vector<Cell> cells;   // left to right, as the file lists them
};

// Shared strings end to end in one text: a workbook of millions of short
// strings costs four bytes each beside their text.
class StringTable {
 public:
  void add(std::string_view s) {
    text_ += s;
    ends_.push_back(static_cast<std::uint32_t>(text_.size()));
  }
  std::size_t size() const { return ends_.size(); }
  // `i` below size().
  std::string_view at(std::size_t i) const {
    const std::uint32_t begin = i ? ends_[i - 1] : 0;
    return std::string_view(text_).substr(begin, ends_[i] - begin);
  }

 private:
  std::string text_;
  std::vector<std::uint32_t> ends_;
};

// Elements handed one by one, read in batches as the children of one small
// document of about a megabyte at most: one parse for many small elements.
class ElementBatch {
 public:
  using Reader = std::function<void(const pugi::xml_node& element)>;
  explicit ElementBatch(Reader reader) : reader_(std::move(reader)) { buffer_ = "<x>"; }
  void add(std::string_view element) {
    buffer_ += element;
    if (buffer_.size() >= ROW_BATCH_BYTES) flush();
  }
  // Reads what is gathered; throws DocumentError(DOCUMENT_BROKEN) for what does not parse.
  void flush();

 private:
  Reader reader_;
  std::string buffer_;
  pugi::xml_document doc_;
};

class WorkbookCells {
 public:
  // Opens the package and reads the sheet list, the number formats and the
  // shared strings. Throws FileError for a file that cannot be opened and
  // DocumentError for anything else.
  explicit WorkbookCells(const std::filesystem::path& path);
  ~WorkbookCells();

  // The worksheets in workbook order, hidden ones included; chart, dialog and
  // macro sheets are left out.
  const std::vector<xlsx::SheetEntry>& sheets() const { return sheets_; }

  // Every row of the sheet that the file lists, top to bottom. `on_row` may
  // throw to stop the walk; nothing of the sheet is kept once a row is handed
  // on. A row of more than MAX_ROW_CELLS cells or MAX_ROW_TEXT bytes of text,
  // a cell of more than MAX_CELL_BYTES, or more than MAX_WORKBOOK_TEXT of text
  // in all rows read, fails with a DocumentTooLarge that names the file.
  void read_rows(const xlsx::SheetEntry& sheet, const std::function<void(const Row&)>& on_row) const;

 private:
  void read_value(const pugi::xml_node& c, CellValue& out) const;
  std::string file_name_;
  Package package_;
  std::vector<xlsx::SheetEntry> sheets_;
  std::vector<bool> date_styles_;  // by cell style index
  bool date1904_ = false;
  StringTable strings_;
  mutable std::size_t text_handed_ = 0;  // every row's text so far, every sheet's
};

// The shortest decimal text that reads back as the same double, as Python's
// repr writes it: 12.0, 0.5, 1e-05, 1e+16, 150000000000000.0, -0.0, inf, nan.
std::string float_repr(double value);

// "2024-05-01 00:00:00", with ".ffffff" when there is a fraction of a second;
// a time alone "12:30:00".
std::string date_time_text(const DateTime& value);

// Whether a number format code shows a date or time (its first section holds
// d, m, y, h or s outside quotes, escapes and bracketed parts other than
// elapsed [h], [m], [s]).
bool is_date_format(std::string_view code);

}  // namespace kestrune::tools::documents
