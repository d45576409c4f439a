/*
 * Answers the page's layout questions by mode, card or form choice. Mode questions go through
 * find_batch_tool to the tool's record, and proposed folders may take their name from MODES. The
 * others compare the exact words the combo boxes offer, so a reworded choice must change here as
 * well.
 */
#include "tools/batch_page/batch_tables.h"

#include <algorithm>
#include <filesystem>

#include "core/text.h"
#include "tools/batch_page/batch_tools.h"

namespace kestrune::tools::batch_page {

namespace fs = std::filesystem;

// Only the last suffix counts: "a.PNG" matches as ".png", while "a.png.txt" and a name without a
// suffix do not.
bool is_supported_image(std::string_view file_name) {
  const std::string suffix = text::lower(fs::u8path(file_name).extension().string());
  return std::find(SUPPORTED.begin(), SUPPORTED.end(), suffix) != SUPPORTED.end();
}

// The NO_CARD test keeps an index of that value from matching the table runner, whose record has
// no card.
std::string_view mode_of_card(std::size_t index) {
  for (const BatchTool& tool : batch_tools())
    if (tool.card == index && index != NO_CARD) return tool.mode;
  return {};
}

FolderLayout folder_layout(std::string_view mode) {
  if (const BatchTool* tool = find_batch_tool(mode)) return {!tool->in_place, tool->hint};
  return {true, "只读取当前文件夹中的图片"};
}

// For "format" and source "D:/a" this gives "处理完成_批量改格式" inside "D:/a". An empty folder name, as
// for renaming, returns the source unchanged.
std::string propose_output(std::string_view mode, const std::string& source) {
  const BatchTool* tool = find_batch_tool(mode);
  if (!tool) return source;
  // The card title is read from the table, so a renamed card renames its folder.
  const std::string folder = tool->output_named_after_card && tool->card < MODES.size()
                                 ? "处理完成_" + std::string(MODES[tool->card].title)
                                 : std::string(tool->output_folder);
  if (folder.empty()) return source;
  return (fs::u8path(source) / fs::u8path(folder)).string();
}

// A grouping choice of "文件夹" left over from earlier cannot retitle another task, since those
// records have an empty folders_title.
std::string source_title(std::string_view mode, std::string_view group_kind) {
  const BatchTool* tool = find_batch_tool(mode);
  return tool && !tool->folders_title.empty() && group_kind == "文件夹" ? std::string(tool->folders_title)
                                                                        : "▰  选择图片文件夹";
}

std::string_view group_hint(std::string_view group_kind) {
  return group_kind == "文件夹" ? "选择套图文件夹的上一级目录；仅读取直接子文件夹，按每组数量剪切"
                               : "剪切当前文件夹图片到分组子目录，不另选保存位置";
}

std::string_view group_count_label(std::string_view group_kind) {
  return group_kind == "文件夹" ? "每组文件夹数量" : "每组图片张数";
}

// Any word but "按百分比" enables width and height.
SizeControls size_controls(std::string_view resize_mode) {
  if (resize_mode == "按百分比") return {"disabled", "disabled", "normal"};
  return {"normal", "normal", "disabled"};
}

// "readonly" lets the layout box be picked from but not typed into.
RunnerTextControls runner_text_controls(std::string_view text_mode, bool light) {
  const std::string_view muted = light ? "#9aa0a6" : "#777777";
  const std::string_view normal = light ? "#20252b" : "#eeeeee";
  const bool off = text_mode == "不添加文字";
  const bool manual = text_mode == "手动输入";
  return {off ? "disabled" : "readonly", manual ? "normal" : "disabled", off ? muted : normal,
          manual ? normal : muted};
}

// The colours are positional, in BatchPalette's field order; the returned reference stays valid
// for the program's life.
const BatchPalette& batch_palette(bool light) {
  static constexpr BatchPalette LIGHT = {
      "#ececec", "#f7f7f7", "#ffffff", "#c8cfd6", "#20252b", "#68717a", "#1473e6", "#0d66d0", "#ffffff",
      "#ffffff", "#e2e6ea", "#d2d8de", "#20252b", "#e1e6eb", "#cfd6dd", "#20252b", "#20252b"};
  static constexpr BatchPalette DARK = {
      "#1b1b1b", "#292929", "#232323", "#414141", "#eeeeee", "#929292", "#1473e6", "#0d66d0", "#ffffff",
      "#1b1b1b", "#30343a", "#414851", "#ffffff", "#353a40", "#484f57", "#ffffff", "#ffffff"};
  return light ? LIGHT : DARK;
}

}  // namespace kestrune::tools::batch_page
