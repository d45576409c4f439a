#pragma once
// The batch image tool page's tables and the rules its controls follow,
// kept free of Tk so that they run without a display.
#include <array>
#include <string>
#include <string_view>

namespace kestrune::tools::batch_page {

// One task card of the home grid: its big letter, title and description.
struct ModeCard {
  std::string_view icon;
  std::string_view title;
  std::string_view sub;
};

// The cards in their order on the home grid (three to a row); the index is
// the card's.
inline constexpr std::array<ModeCard, 6> MODES = {{
    {"R", "批量重命名", "按“前缀＋连续数字”统一命名"},
    {"F", "批量改格式", "JPG、PNG、WEBP、BMP、TIFF互转"},
    {"S", "批量改尺寸", "指定宽高、等比例或百分比缩放"},
    {"C", "圆形顶格调整", "自动校正圆心，让圆形贴满画布四边"},
    {"Q", "按文档找图", "按文字清单搜索并复制图片，包含子文件夹"},
    {"G", "图片分文件夹", "按指定数量剪切图片或套图文件夹"},
}};

// The card that opens the name-search page rather than a task.
inline constexpr std::size_t NAME_SEARCH_CARD = 4;

// The image suffixes of the batch tools, lower case with their dot.
inline constexpr std::array<std::string_view, 9> SUPPORTED = {".jpg", ".jpeg", ".png", ".webp", ".bmp",
                                                              ".tif", ".tiff", ".gif", ".avif"};
// Whether a file name's suffix, in any case, is one of SUPPORTED.
bool is_supported_image(std::string_view file_name);

// The task a card opens, as its record in the tool table (batch_tools.h)
// names it: "rename", "format", "resize", "circle", "group"; empty for the
// name-search card and for an index past the cards.
std::string_view mode_of_card(std::size_t index);

// How the folder cards stand for a task, from its record; a mode outside the
// table shows both cards.
struct FolderLayout {
  bool output_card = true;  // false: the source card spans both columns
  std::string_view hint;    // the source card's hint
};
FolderLayout folder_layout(std::string_view mode);

// The output folder a source choice proposes for `mode`: the source itself
// where the task works in place (and for the table runner, which makes its
// own folder inside), else a subfolder named after the task.
std::string propose_output(std::string_view mode, const std::string& source);

// The source card's title for the task and the grouping object.
std::string source_title(std::string_view mode, std::string_view group_kind);
// The grouping task's hint and count label for the grouping object.
std::string_view group_hint(std::string_view group_kind);
std::string_view group_count_label(std::string_view group_kind);

// The states of the three size entries for the sizing method.
struct SizeControls {
  std::string_view width, height, percent;
};
SizeControls size_controls(std::string_view resize_mode);

// The table runner's text rows for the text mode and the look.
struct RunnerTextControls {
  std::string_view layout_state, manual_state;  // box and entry states
  std::string_view layout_fg, manual_fg;        // their labels' colours
};
RunnerTextControls runner_text_controls(std::string_view text_mode, bool light);

// The page's colours in one look.
struct BatchPalette {
  std::string_view page, panel, field, border, text, muted;
  std::string_view accent, accent_active, on_accent;
  std::string_view preview_bg;
  std::string_view back, back_active, back_text;
  std::string_view stop, stop_active, stop_text;
  std::string_view insert;
};
const BatchPalette& batch_palette(bool light);

}  // namespace kestrune::tools::batch_page
