// The batch page's forms: the parameter panel, whose rows each tool's record
// builds, and the two folder cards.
#include <fmt/format.h>

#include "core/text.h"
#include "tools/batch_page/batch_image_state.h"
#include "tools/batch_page/batch_tools.h"
#include "ui/desktop_open.h"
#include "ui/dialogs.h"
#include "widgets/widget_support.h"

namespace kestrune::tools {

// --- Parameter panel ----------------------------------------------------------

std::string BatchImageTool::State::row_label(const std::string& title, int col, int row) {
  // The name joins the rebuild counter from next_name with the cell, so it is unique within one
  // panel and across rebuilds: in the third rebuild, row 0 and col 1 give "label3_0_1" under
  // param_host.
  const std::string label = next_name("label") + "_" + std::to_string(row) + "_" + std::to_string(col);
  tk.eval({"label", label, "-text", title, "-background", PANEL, "-foreground", "#eeeeee"});
  // A form column takes two grid columns, the label in 2 * col and its control in 2 * col + 1, so
  // col 1 fills grid columns 2 and 3.
  tk.eval({"grid", label, "-row", row, "-column", 2 * col, "-sticky", "w", "-padx", Obj::list({0, 5}), "-pady", 5});
  return label;
}

// Returns the label and entry names so that the caller can keep them and change their state or
// colour later.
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
  // With "readonly" the user can only pick from the list, while code may still set the variable.
  tk.eval({"ttk::combobox", box, "-textvariable", var, "-values", Obj::list(values), "-state", "readonly", "-width",
           16});
  tk.eval({"grid", box, "-row", row, "-column", 2 * col + 1, "-padx", Obj::list({0, 18}), "-pady", 5});
  return {label, box};
}

// Rebuilds the panel for the current mode: the old rows go, their kept names are cleared, and the
// tool's form then adds its own. Entered values outlive this because they sit in the Tcl
// variables, not in the widgets.
void BatchImageTool::State::render_params() {
  for (const std::string& child : widgets::split_words(tk.eval({"winfo", "children", w.param_host})))
    tk.eval({"destroy", child});
  // Must rise before the form runs, since next_name reads it for each new widget.
  ++param_rows_built;
  // exists() is false for an empty name, so after this the two sync methods do nothing unless the
  // new form fills the names again.
  w.runner_layout_box.clear();
  w.runner_layout_label.clear();
  w.runner_manual_entry.clear();
  w.runner_manual_label.clear();
  width_box.clear();
  height_box.clear();
  percent_box.clear();
  tk.eval({source_panel->title_label, "configure", "-text", batch_page::source_title(mode, get(v.group_kind))});
  // A mode with no record leaves the panel empty.
  if (const batch_page::BatchTool* tool = batch_page::find_batch_tool(mode)) tool->form(*this);
}

// Enables or disables the three size boxes to suit the chosen resize mode. Only width_box is
// tested, so a form must build all three together.
void BatchImageTool::State::sync_size_controls() {
  if (!exists(width_box)) return;
  const batch_page::SizeControls states = batch_page::size_controls(get(v.resize_mode));
  tk.eval({width_box, "configure", "-state", states.width});
  tk.eval({height_box, "configure", "-state", states.height});
  tk.eval({percent_box, "configure", "-state", states.percent});
}

void BatchImageTool::State::sync_runner_text_controls() {
  // Each rebuild of the panel forgets the rows: only the table runner's
  // panel, while it is shown, has them.
  if (!exists(w.runner_layout_box)) return;
  // The text colours depend on the theme as well as the mode, so this has to run again after
  // either changes.
  const batch_page::RunnerTextControls c = batch_page::runner_text_controls(get(v.runner_text_mode), light());
  tk.eval({w.runner_layout_box, "configure", "-state", c.layout_state});
  tk.eval({w.runner_manual_entry, "configure", "-state", c.manual_state});
  tk.eval({w.runner_layout_label, "configure", "-foreground", c.layout_fg});
  tk.eval({w.runner_manual_label, "configure", "-foreground", c.manual_fg});
}

// --- Folder cards -------------------------------------------------------------

void BatchImageTool::State::choose_source() {
  if (!host.dialogs) return;
  // A cancelled dialog leaves both folders as they were.
  const auto chosen = host.dialogs->choose_folder("选择图片文件夹");
  if (!chosen || chosen->empty()) return;
  // Each new source also replaces the output folder with a fresh proposal, even one picked by
  // hand, so a custom output has to be chosen after the source.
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

// Takes the entry's text as typed, with outer spaces stripped before it becomes a path.
void BatchImageTool::State::open_folder(const std::string& value, const std::weak_ptr<State>& self) {
  // Only a folder is handed on, never a file the desktop would run or open.
  ui::open_folder_reporting(
      fs::u8path(text::strip(value)), host.post,
      [self](const std::string& message) {
        // The callback holds the page weakly, so a failure reported after the page is gone is
        // dropped.
        if (auto st = self.lock()) st->report_open_failure(message);
      },
      host.open_folder);
}

void BatchImageTool::State::report_open_failure(const std::string& message) {
  if (host.dialogs) host.dialogs->error("打开失败", message);
}

}  // namespace kestrune::tools
