#include "tools/custom_name/order_document.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cmath>
#include <functional>
#include <optional>

#include <fmt/format.h>

#include "core/text.h"
#include "core/text_lines.h"
#include "core/utf8_char.h"
#include "tools/documents/name_document.h"
#include "tools/documents/text_decoding.h"

namespace kestrune::tools::custom_name_batch {

const std::unordered_set<std::string> EXTENSIONS = {".jpg", ".jpeg", ".png", ".webp",
                                                    ".bmp", ".tif",  ".tiff", ".avif"};

namespace {

using documents::CellValue;

constexpr std::array<std::string_view, 3> REQUIRED = {"sku货号", "文字内容", "定制id"};  // case-folded
constexpr std::array<std::string_view, 3> TEXT_ALIASES = {"定制文字1", "定制文字", "文字内容1"};
constexpr std::size_t LONGEST_HEADING = 5;  // code points of "SKU货号" and "定制文字1"

// One sheet's heading search and row building; the rows of every sheet go
// through one of these in order.
class SheetRows {
 public:
  SheetRows(const std::filesystem::path& file, std::string name, std::vector<OrderRow>& out, bool& found_header,
            std::size_t& kept)
      : file_(file), name_(std::move(name)), out_(out), found_header_(found_header), kept_(kept) {}

  // One row's cells as (column, text), 1 for column A, in any order; where a
  // column comes twice, the later one counts. Only the cells the row holds
  // cost anything, however far to the right they stand.
  void add(long long number, std::vector<std::pair<std::uint32_t, std::string>>& cells) {
    std::stable_sort(cells.begin(), cells.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    const auto value_at = [&](std::uint32_t column) -> const std::string* {
      auto it = std::upper_bound(cells.begin(), cells.end(), column, [](std::uint32_t c, const auto& cell) { return c < cell.first; });
      return it == cells.begin() || std::prev(it)->first != column ? nullptr : &std::prev(it)->second;
    };
    if (!header_) {
      std::array<std::optional<std::uint32_t>, 3> at;
      for (std::size_t i = 0; i < cells.size(); ++i) {
        if (i + 1 < cells.size() && cells[i + 1].first == cells[i].first) continue;  // a later one counts
        const std::string n = normalized(cells[i].second);
        for (std::size_t k = 0; k < REQUIRED.size(); ++k)
          if (!at[k] && n == REQUIRED[k]) at[k] = cells[i].first;
      }
      if (at[0] && at[1] && at[2]) {
        header_ = {*at[0], *at[1], *at[2]};
        found_header_ = true;
      }
      return;
    }
    bool blank = true;
    for (const auto& cell : cells) blank = blank && cell.second.empty();
    if (blank) return;
    const auto cell = [&](std::size_t k) {
      const std::string* v = value_at((*header_)[k]);
      return v ? *v : std::string();
    };
    if (out_.size() >= MAX_ORDER_ROWS) throw documents::DocumentTooLarge(too_many_orders(file_));
    OrderRow order{cell(0), cell(1), cell(2), name_, number};
    kept_ += order.sku.size() + order.text.size() + order.custom_id.size();
    if (kept_ > MAX_ORDER_TEXT) throw documents::DocumentTooLarge(orders_too_large(file_));
    out_.push_back(std::move(order));
  }

 private:
  // White space removed wherever it stands, case-folded, the text column's
  // other names read as its own.
  static std::string normalized(const std::string& value) {
    // Case-folding never makes fewer code points, so a cell of more of them
    // than the longest heading, white space aside, is no heading; a long one
    // costs no more than its first few letters.
    std::size_t letters = 0;
    for (std::size_t i = 0; i < value.size();) {
      const text::Utf8Char c = text::utf8_at(value, i);
      i += c.length;
      if (!text::is_space(c.code_point) && ++letters > LONGEST_HEADING) return {};
    }
    std::string n = text::casefold(text::join(text::split_ws(value), ""));
    for (std::string_view alias : TEXT_ALIASES)
      if (n == alias) return std::string(REQUIRED[1]);
    return n;
  }

  const std::filesystem::path& file_;
  std::string name_;
  std::vector<OrderRow>& out_;
  bool& found_header_;
  std::size_t& kept_;  // the text of the orders kept so far, every sheet's
  std::optional<std::array<std::uint32_t, 3>> header_;
};

// The text of a CSV file: a view of `data` when it is UTF-8 (its mark
// dropped), else its GB18030 reading kept in `converted`.
std::string_view decode_csv(std::string_view data, std::string& converted) {
  // NUL bytes are UTF-16 (which order CSV files are not) or damage; no
  // order's text holds one.
  if (data.find('\0') != std::string_view::npos) throw documents::DocumentError(std::string(CSV_ENCODING_UNKNOWN));
  std::string_view body = data;
  if (body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
  if (text::is_valid_utf8(body)) return body;
  if (auto gb = documents::convert(data, "GB18030", true)) return converted = std::move(*gb);
  throw documents::DocumentError(std::string(CSV_ENCODING_UNKNOWN));
}

// Comma-separated records over lines whose ends are already gone, one record
// at a time: a quoted value runs on into the next line without its break; a
// blank line is a record with no values (and costs nothing); text after a
// closing quote joins the value. A record of more than MAX_ROW_CELLS values
// is refused as a workbook row of as many cells is.
class CsvRecords {
 public:
  using OnRecord = std::function<void(std::vector<std::string>&)>;
  CsvRecords(const std::filesystem::path& file, OnRecord on_record)
      : file_(file.filename().string()), on_record_(std::move(on_record)) {}

  void line(std::string_view line) {
    if (!open_ && line.empty()) {
      ++records_;
      on_record_(record_);
      return;
    }
    if (!open_) state_ = State::start_field;
    open_ = true;
    for (const char c : line) {
      switch (state_) {
        case State::start_field:
          if (c == '"') {
            state_ = State::in_quoted;
          } else if (c == ',') {
            end_field();
          } else {
            field_ += c;
            state_ = State::in_field;
          }
          break;
        case State::in_field:
          if (c == ',') {
            end_field();
            state_ = State::start_field;
          } else {
            field_ += c;
          }
          break;
        case State::in_quoted:
          if (c == '"')
            state_ = State::quote_in_quoted;
          else
            field_ += c;
          break;
        case State::quote_in_quoted:
          if (c == '"') {
            field_ += c;
            state_ = State::in_quoted;
          } else if (c == ',') {
            end_field();
            state_ = State::start_field;
          } else {
            field_ += c;
            state_ = State::in_field;
          }
          break;
      }
    }
    if (state_ == State::in_quoted) return;  // the value goes on in the next line
    end_record();
  }

  // The file ended, perhaps inside a quoted value.
  void finish() {
    if (open_) end_record();
  }

 private:
  enum class State { start_field, in_field, in_quoted, quote_in_quoted };

  void end_field() {
    if (record_.size() >= documents::MAX_ROW_CELLS)
      throw documents::DocumentTooLarge(documents::row_too_long(file_, static_cast<std::uint32_t>(records_ + 1)));
    record_.push_back(std::move(field_));
    field_.clear();
  }
  void end_record() {
    end_field();
    ++records_;
    on_record_(record_);
    record_.clear();
    open_ = false;
  }

  std::string file_;
  OnRecord on_record_;
  std::vector<std::string> record_;
  std::string field_;
  bool open_ = false;  // a record is under way (a quoted value spans lines)
  State state_ = State::start_field;
  std::size_t records_ = 0;
};

void read_csv(const std::filesystem::path& path, std::vector<OrderRow>& out, bool& found_header) {
  const std::string data = documents::read_file_capped(path, documents::MAX_DOCUMENT_BYTES, csv_too_large(path));
  std::string converted;
  const std::string_view text = decode_csv(data, converted);
  std::size_t kept = 0;
  SheetRows sheet(path, path.stem().string(), out, found_header, kept);
  long long number = 0;
  std::vector<std::pair<std::uint32_t, std::string>> cells;
  CsvRecords records(path, [&](std::vector<std::string>& record) {
    // Everything a CSV holds is text; only the white space around it goes.
    cells.clear();
    for (std::size_t i = 0; i < record.size(); ++i) cells.emplace_back(static_cast<std::uint32_t>(i + 1), text::strip(record[i]));
    sheet.add(++number, cells);
  });
  text::for_each_line(text, [&](std::string_view line) { records.line(line); });
  records.finish();
}

void read_workbook(const std::filesystem::path& path, std::vector<OrderRow>& out, bool& found_header) {
  const documents::WorkbookCells book(path);
  std::vector<std::pair<std::uint32_t, std::string>> cells;
  std::size_t kept = 0;
  for (const xlsx::SheetEntry& entry : book.sheets()) {
    SheetRows sheet(path, entry.name, out, found_header, kept);
    book.read_rows(entry, [&](const documents::Row& row) {
      cells.clear();
      for (const documents::Cell& cell : row.cells)
        if (cell.column != 0) cells.emplace_back(cell.column, text_value(cell.value));
      sheet.add(row.number, cells);
    });
  }
}

}  // namespace

std::string too_many_orders(const std::filesystem::path& path) {
  return fmt::format("定制文档“{}”的订单超过 {} 行，请拆分后导入", path.filename().string(), MAX_ORDER_ROWS);
}

std::string orders_too_large(const std::filesystem::path& path) {
  return fmt::format("定制文档“{}”的订单文字超过 {}MB，请拆分后导入", path.filename().string(), MAX_ORDER_TEXT >> 20);
}

std::string csv_too_large(const std::filesystem::path& path) {
  return fmt::format("定制文档“{}”超过 {}MB，请拆分后导入", path.filename().string(), documents::MAX_DOCUMENT_BYTES >> 20);
}

std::string text_value(const CellValue& value) {
  switch (value.type) {
    case CellValue::Type::empty:
      return "";
    case CellValue::Type::number:
      if (std::isfinite(value.number) && std::trunc(value.number) == value.number)
        return value.number == 0 ? "0" : fmt::format("{:.0f}", value.number);
      return text::strip(documents::float_repr(value.number));
    case CellValue::Type::integer:
    case CellValue::Type::text:
    case CellValue::Type::error:
      return text::strip(value.text);
    case CellValue::Type::boolean:
      return value.boolean ? "True" : "False";
    case CellValue::Type::date_time:
      return documents::date_time_text(value.date);
  }
  return "";
}

bool valid_filename(std::string_view value) {
  if (value.empty() || text::length(value) > 180 || value == "." || value == "..") return false;
  for (const char c : value)
    if (static_cast<unsigned char>(c) < 0x20 || std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos)
      return false;
  if (value.back() == ' ' || value.back() == '.') return false;
  const std::string stem = text::upper(value.substr(0, value.find('.')));
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return false;
  if (stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' && stem[3] <= '9')
    return false;
  return true;
}

std::vector<OrderRow> read_orders(const std::filesystem::path& path) {
  const std::string suffix = text::lower(path.extension().string());
  if (suffix != ".xlsx" && suffix != ".xlsm" && suffix != ".csv") throw Error(std::string(WRONG_SUFFIX));
  std::vector<OrderRow> out;
  bool found_header = false;
  if (suffix == ".csv")
    read_csv(path, out, found_header);
  else
    read_workbook(path, out, found_header);
  if (!found_header) throw Error(std::string(MISSING_COLUMNS));
  if (out.empty()) throw Error(std::string(NO_DATA_ROWS));
  return out;
}

}  // namespace kestrune::tools::custom_name_batch
