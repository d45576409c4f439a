// The batch page's forms: the parameter panel of each mode and the two folder
// cards.
#include <fmt/format.h>

#include "core/text.h"
#include "tools/batch_page/batch_image_state.h"
#include "ui/desktop_open.h"
#include "ui/dialogs.h"
#include "widgets/widget_support.h"

namespace kestrune::tools {

// --- Parameter panel ----------------------------------------------------------

std::string BatchImageTool::State::row_label(const std::string& title, int col, int row) {
  const std::string label = next_name("label") + "_" + std::to_string(row) + "_" + std::to_string(col);
  tk.eval({"label", label, "-text", title, "-background", PANEL, "-foreground", "#eeeeee"});
  tk.eval({"grid", label, "-row", row, "-column", 2 * col, "-sticky", "w", "-padx", Obj::list({0, 5}), "-pady", 5});
  return label;
}

std::pair<std::string, std::string> BatchImageTool::State::add_field(const std::string& title, const std::string& var,
                                                                     int col, int row) {
  const std::string label = row_label(title, col, row);
  const std::string entry = next_name("field") + "_" + std::to_string(row) + "_" + std::to_string(col);
  tk.eval({"ttk::entry", entry, "-textvariable", var, "-width", 18});
  tk.eval({"grid", entry, "-row", row, "-column", 2 * col + 1, "-sticky", "ew", "-padx", Obj::list({0, 18}), "-pady",
           5});
  return {label, entry};
}

void BatchImageTool::State::add_spin(const std::string& title, const std::string& var, int col, int row, int maximum) {
  row_label(title, col, row);
  const std::string box = next_name("spin") + "_" + std::to_string(row) + "_" + std::to_string(col);
  tk.eval({"ttk::spinbox", box, "-from", 1, "-to", maximum, "-textvariable", var, "-width", 12});
  tk.eval({"grid", box, "-row", row, "-column", 2 * col + 1, "-padx", Obj::list({0, 18}), "-pady", 5});
}

std::pair<std::string, std::string> BatchImageTool::State::add_combo(const std::string& title, const std::string& var,
                                                                     const Words& values, int col, int row) {
  const std::string label = row_label(title, col, row);
  const std::string box = next_name("combo") + "_" + std::to_string(row) + "_" + std::to_string(col);
  tk.eval({"ttk::combobox", box, "-textvariable", var, "-values", Obj::list(values), "-state", "readonly", "-width",
           16});
  tk.eval({"grid", box, "-row", row, "-column", 2 * col + 1, "-padx", Obj::list({0, 18}), "-pady", 5});
  return {label, box};
}

void BatchImageTool::State::render_params() {
  for (const std::string& child : widgets::split_words(tk.eval({"winfo", "children", w.param_host})))
    tk.eval({"destroy", child});
  ++param_rows_built;
  w.runner_layout_box.clear();
  w.runner_layout_label.clear();
  w.runner_manual_entry.clear();
  w.runner_manual_label.clear();
  width_box.clear();
  height_box.clear();
  percent_box.clear();
  const std::string kind = get(v.group_kind);
  tk.eval({source_panel->title_label, "configure", "-text", batch_page::source_title(mode, kind)});
  std::string title;
  if (mode == "rename") {
    add_combo("命名方式", v.rename_mode, {"按顺序命名", "随机命名"}, 0);
    add_field("名称前缀", v.prefix, 1);
    add_spin("起始数字", v.start, 0, 1);
    add_spin("数字位数", v.digits, 1, 1);
    title = "重命名参数";
  } else if (mode == "group") {
    const std::string kind_box = add_combo("归类对象", v.group_kind, {"图片", "文件夹"}, 0).second;
    tk.eval({"bind", kind_box, "<<ComboboxSelected>>", call({"group_kind"})});
    add_field(std::string(batch_page::group_count_label(kind)), v.group_count, 1);
    title = "分组参数（剪切归类）";
    tk.eval({w.params_title, "configure", "-text", title});
    tk.eval({source_panel->hint_label, "configure", "-text", batch_page::group_hint(kind)});
    return;
  } else if (mode == "format") {
    add_combo("输出格式", v.format, {"JPG", "PNG", "WEBP", "BMP", "TIFF"}, 0);
    title = "格式转换参数";
  } else if (mode == "resize") {
    const std::string mode_box = add_combo("尺寸方式", v.resize_mode, {"指定宽高", "按百分比"}, 0).second;
    width_box = add_field("宽度（像素）", v.width, 1).second;
    height_box = add_field("高度（像素）", v.height, 2).second;
    // The percentage and the ratio switch take a second line: five fields
    // in one line run past the card's edge in a window of ordinary size.
    percent_box = add_field("缩放百分比", v.percent, 0, 1).second;
    tk.eval({"bind", mode_box, "<<ComboboxSelected>>", call({"size_mode"})});
    sync_size_controls();
    const std::string check = next_name("ratio");
    tk.eval({"checkbutton", check, "-text", "保持原图比例", "-variable", v.ratio, "-background", PANEL,
             "-foreground", "#eeeeee", "-activebackground", PANEL, "-activeforeground", "#ffffff", "-selectcolor",
             "#171b20"});
    tk.eval({"grid", check, "-row", 1, "-column", 2, "-columnspan", 2, "-sticky", "w", "-pady", 8});
    title = "尺寸修改参数";
  } else if (mode == "circle") {
    const std::string note = next_name("note");
    tk.eval({"label", note, "-text", "自动识别圆形主体、修正偏移并放大至上下左右顶格；结果保存为透明背景 PNG。",
             "-background", PANEL, "-foreground", "#eeeeee", "-font", font(10)});
    tk.eval({"grid", note, "-row", 0, "-column", 0, "-columnspan", 8, "-sticky", "w", "-padx", Obj::list({0, 8}),
             "-pady", 8});
    title = "圆形顶格调整参数";
  } else {
    add_combo("分辨率", v.runner_level, {"1K", "2K", "4K"}, 0);
    add_combo("文字方式", v.runner_text_mode, {"自动生成", "手动输入", "不添加文字"}, 1);
    std::tie(w.runner_manual_label, w.runner_manual_entry) = add_field("手动文字", v.runner_text, 2);
    std::tie(w.runner_layout_label, w.runner_layout_box) =
        add_combo("文字布局", v.runner_text_layout, {"自动多样", "单行", "两行"}, 0, 1);
    add_spin("并发数", v.runner_concurrency, 1, 1, 20);
    tk.eval({w.params_title, "configure", "-text", "桌旗爆款生成参数"});
    sync_runner_text_controls();
    return;
  }
  tk.eval({w.params_title, "configure", "-text", title});
}

void BatchImageTool::State::sync_size_controls() {
  if (!exists(width_box)) return;
  const batch_page::SizeControls states = batch_page::size_controls(get(v.resize_mode));
  tk.eval({width_box, "configure", "-state", states.width});
  tk.eval({height_box, "configure", "-state", states.height});
  tk.eval({percent_box, "configure", "-state", states.percent});
}

void BatchImageTool::State::sync_runner_text_controls() {
  if (mode != "table_runner" || !exists(w.runner_layout_box)) return;
  const batch_page::RunnerTextControls c = batch_page::runner_text_controls(get(v.runner_text_mode), light());
  tk.eval({w.runner_layout_box, "configure", "-state", c.layout_state});
  tk.eval({w.runner_manual_entry, "configure", "-state", c.manual_state});
  tk.eval({w.runner_layout_label, "configure", "-foreground", c.layout_fg});
  tk.eval({w.runner_manual_label, "configure", "-foreground", c.manual_fg});
}

// --- Folder cards -------------------------------------------------------------

void BatchImageTool::State::choose_source() {
  if (!host.dialogs) return;
  const auto chosen = host.dialogs->choose_folder("选择图片文件夹");
  if (!chosen || chosen->empty()) return;
  const std::string folder = chosen->string();
  set(v.source, folder);
  set(v.output, batch_page::propose_output(mode, folder));
}

void BatchImageTool::State::choose_output() {
  if (!host.dialogs) return;
  const auto chosen = host.dialogs->choose_folder("选择保存文件夹");
  if (!chosen || chosen->empty()) return;
  set(v.output, chosen->string());
}

void BatchImageTool::State::open_folder(const std::string& value, const std::weak_ptr<State>& self) {
  // Only a folder is handed on, never a file the desktop would run or open.
  ui::open_folder_reporting(
      fs::u8path(text::strip(value)), host.post,
      [self](const std::string& message) {
        if (auto st = self.lock()) st->report_open_failure(message);
      },
      host.open_folder);
}

void BatchImageTool::State::report_open_failure(const std::string& message) {
  if (host.dialogs) host.dialogs->error("打开失败", message);
}

}  // namespace kestrune::tools
