#pragma once
// The order document of the custom-name batch: one row per order (SKU, the
// text to put in, the custom id), with where the row stands in the document.
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "tools/documents/xlsx_cells.h"

namespace kestrune::tools::custom_name_batch {

struct OrderRow {
  std::string sku;        // SKU货号
  std::string text;       // 文字内容
  std::string custom_id;  // 定制ID
  std::string sheet;      // the sheet's name; a CSV file's name without its suffix
  long long row = 0;      // 1-based row number in that sheet (blank rows count)
};

// The picture suffixes of the batch, lower case with the dot.
extern const std::unordered_set<std::string> EXTENSIONS;

inline constexpr std::string_view WRONG_SUFFIX = "请选择 XLSX、XLSM 或 CSV 定制文档；旧 XLS 请先另存为 XLSX。";
inline constexpr std::string_view MISSING_COLUMNS = "文档必须包含 SKU货号、文字内容、定制ID 三列。";
inline constexpr std::string_view NO_DATA_ROWS = "定制文档没有数据行。";
inline constexpr std::string_view CSV_ENCODING_UNKNOWN = "定制文档编码无法识别，请另存为 UTF-8 或 GB18030 编码的 CSV。";

// A CSV order document is read whole, and may be as large as a name
// document (MAX_DOCUMENT_BYTES); beyond it: "定制文档“<file>”超过 50MB，请拆分后导入".
std::string csv_too_large(const std::filesystem::path& path);

// The text all order rows of a document keep (SKU, text, custom id): a
// workbook's shared string may stand in any number of cells.
inline constexpr std::size_t MAX_ORDER_TEXT = std::size_t{64} << 20;
// "定制文档“<file>”的订单文字超过 64MB，请拆分后导入"
std::string orders_too_large(const std::filesystem::path& path);

// The orders one batch may take: each makes at least one task, and a batch
// of a few thousand tasks is already large for any provider.
inline constexpr std::size_t MAX_ORDER_ROWS = 10000;
// "定制文档“<file>”的订单超过 10000 行，请拆分后导入"
std::string too_many_orders(const std::filesystem::path& path);

// The order rows of an .xlsx, .xlsm or .csv document, sheet by sheet and row
// by row; never empty. Throws kestrune::Error (FileError, DocumentError) with
// the sentence for the user when the document cannot be used.
std::vector<OrderRow> read_orders(const std::filesystem::path& path);

// A cell as text: "" for nothing, whole numbers without point or exponent
// (1001.0 -> "1001", -0.0 -> "0"), everything else in its text form with the
// white space around it removed.
std::string text_value(const documents::CellValue& value);

// Whether the text may serve as a Windows file or folder name.
bool valid_filename(std::string_view value);

}  // namespace kestrune::tools::custom_name_batch
