#pragma once
// The planner of a custom-name order batch: reads the order document, finds
// each row's SKU picture, checks every row, lays out a batch folder on the
// Desktop (source copies, results folder, check list, a copy of the document)
// and returns one name-replacement task per row that passed. The user's own
// files are only ever copied, and no copy replaces anything.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/task_plan.h"
#include "tools/custom_name/order_document.h"

namespace kestrune::tools::custom_name_batch {

inline constexpr std::string_view BATCH_PREFIX = "KestruneAI定制改名_";
inline constexpr std::string_view SOURCE_FOLDER = "SKU原图";
inline constexpr std::string_view RESULT_FOLDER = "生成结果";
inline constexpr std::string_view CHECK_LIST = "匹配检查清单.csv";
inline constexpr std::string_view SHARED_FOLDER = "总文件夹";
inline constexpr std::string_view OWN_FOLDERS = "单独文件夹";
inline constexpr std::string_view READY = "待提交";

// One order row with what became of it: the only matching picture (empty
// unless exactly one matched) and READY or the sentence of the first failed
// check.
struct ReportRow {
  OrderRow order;
  std::filesystem::path source;
  std::string status;
};

struct PreparedBatch {
  std::filesystem::path batch_dir;
  std::filesystem::path output_dir;  // the batch's "生成结果"
  std::vector<GenerationTask> tasks;
  std::vector<ReportRow> report;  // every order row, in document order
};

// The pictures that stand for one order row.
using RowMatches = std::function<std::vector<std::filesystem::path>(const OrderRow&)>;

// Checks every row in order; `storage_mode` is SHARED_FOLDER or OWN_FOLDERS,
// `embedded` says the pictures come from the workbook (an empty SKU is then
// allowed).
std::vector<ReportRow> check_rows(const std::vector<OrderRow>& rows, const RowMatches& matches,
                                  std::string_view storage_mode, bool embedded);

// Prepares the batch in a new folder under `desktop` (desktop_folder() when
// absent). Throws kestrune::Error with the sentence for the user when the
// template, the storage mode, the document or the image folder cannot be
// used (nothing is made then); a failure of the file system later leaves
// what was made.
PreparedBatch prepare_batch(const std::filesystem::path& document, std::string_view image_root,
                            std::string_view name_template, const std::optional<std::filesystem::path>& desktop = {},
                            std::string_view storage_mode = SHARED_FOLDER, bool extract = false);

// Where batch folders go (platform::usable_desktop_dir): the Desktop folder,
// else the home folder; platform::PlatformError when none can be written.
std::filesystem::path desktop_folder();

// The check list's fields of one report row, in the order of its header.
std::vector<std::string> check_list_fields(const ReportRow& row);
extern const std::vector<std::string> CHECK_LIST_HEADER;

}  // namespace kestrune::tools::custom_name_batch
