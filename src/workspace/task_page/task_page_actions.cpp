// The action row: the status line, the progress bar with its counters, and
// the run buttons with the launch of a task; below it the preview box.
#include "workspace/task_page/task_page_parts.h"

#include <algorithm>

#include "records/run_outcome.h"
#include "widgets/widget_support.h"
#include "workspace/task_page/task_launch.h"

namespace kestrune::workspace {

using ui::Obj;
using State = TaskPage::State;

// The row lies under the scrolling area, across the page, never in the
// column that scrolls: a seller stops a paid run at every window size
// without looking for the buttons.
void State::build_actions() {
  const std::string page = tk.eval({"winfo", "parent", at("task_holder")});
  const std::string row = page + ".actions";
  tk.eval({"ttk::frame", row, "-style", "PS.Workspace.TFrame", "-padding", Obj::list({2, 8})});
  tk.eval({"grid", row, "-row", 2, "-column", 0, "-sticky", "ew"});
  keep("task_actions_row", row);
  const std::string status_column = row + ".status";
  tk.eval({"ttk::frame", status_column, "-style", "PS.Workspace.TFrame"});
  tk.eval({"pack", status_column, "-side", "left", "-fill", "x", "-expand", 1, "-padx", Obj::list({8, 16})});
  const std::string status = status_column + ".line";
  tk.eval({"ttk::label", status, "-style", "PS.Workspace.TLabel", "-textvariable", field_variable(TASK_STATUS_VAR, "")});
  // A run's end names its counts, its main reason and a folder: the line wraps
  // within the width of the progress line below it, so it never pushes the
  // run buttons off the row, and takes all of that width, so a code such as
  // "HTTP-502" is not cut where a fixed narrow wrap would fall.
  tk.eval({status, "configure", "-wraplength", 400, "-justify", "left"});
  tk.eval({"pack", status, "-anchor", "w", "-pady", Obj::list({0, 5})});
  keep("task_status_label", status);
  tk.eval({"bind", status_column, "<Configure>", action("task_status_wrap", [status_column, status](State& st) {
             const int width = std::stoi(st.tk.eval({"winfo", "width", status_column}));
             if (width > 1) st.tk.eval({status, "configure", "-wraplength", std::max(200, width - 8)});
           })});
  // Shown by the refresh while the last run's unfinished photos lie in a
  // folder of their own.
  const std::string unfinished = status_column + ".unfinished";
  tk.eval({"ttk::label", unfinished, "-style", "PS.Workspace.TLabel", "-foreground", "#1473e6", "-cursor", "hand2",
           "-text", OPEN_UNFINISHED_TEXT});
  tk.eval({"bind", unfinished, "<Button-1>", action("task_open_unfinished", [](State& st) {
             st.open_task_folder(st.host.workspace_run_view().unfinished_folder, "未完成图片文件夹已不存在。");
           })});
  keep("task_unfinished_link", unfinished);
  const std::string line = status_column + ".progress_line";
  tk.eval({"ttk::frame", line, "-style", "PS.Workspace.TFrame"});
  tk.eval({"pack", line, "-fill", "x"});
  const std::string progress = line + ".progress";
  tk.eval({"ttk::progressbar", progress, "-mode", "determinate", "-length", 120});
  tk.eval({"pack", progress, "-side", "left", "-fill", "x", "-expand", 1, "-padx", Obj::list({0, 8})});
  keep("task_progress", progress);
  const std::string waiting = line + ".waiting";
  tk.eval({"ttk::label", waiting, "-style", "PS.Workspace.TLabel", "-foreground", "#1473e6", "-textvariable",
           field_variable(TASK_BACKGROUND_WAITING_VAR, "后台等待：0")});
  tk.eval({"pack", waiting, "-side", "left", "-padx", Obj::list({0, 12})});
  keep("task_background_waiting_label", waiting);
  const std::string percent = line + ".percent";
  tk.eval({"ttk::label", percent, "-style", "PS.Workspace.TLabel", "-width", 5, "-anchor", "e", "-textvariable",
           field_variable(TASK_PROGRESS_PERCENT_VAR, "0%")});
  tk.eval({"pack", percent, "-side", "left", "-padx", Obj::list({0, 14})});
  keep("task_progress_percent_label", percent);

  const std::string group = row + ".buttons";
  tk.eval({"ttk::frame", group, "-style", "PS.Workspace.TFrame"});
  // Packed ahead of the status column: a narrow window shortens the
  // progress line, never the buttons.
  tk.eval({"pack", group, "-side", "right", "-padx", Obj::list({8, 18}), "-before", status_column});
  struct RunButton {
    const char* attribute;
    const char* text;
    int width;
    std::function<void(State&)> command;
    const char* bg;
    const char* active;
  };
  const RunButton run_buttons[] = {
      {"task_start_btn", "开始生成", 104, [](State& st) { st.start_tertiary_generation(); }, "#1473e6", "#0d66d0"},
      {"task_resume_btn", "继续未完成", 112, [](State& st) { st.resume_generation(); }, "#353a40",
       "#484f57"},
      {"task_pause_btn", "暂停", 88, [](State& st) { st.host.toggle_pause_generation(); }, "#353a40", "#484f57"},
      {"task_stop_btn", "停止", 88, [](State& st) { st.host.stop_generation(); }, "#353a40", "#484f57"},
  };
  for (const RunButton& b : run_buttons) {
    widgets::RoundedButton button(tk, group, b.text, callback(b.command),
                                  widgets::RoundedButton::Options{.width = b.width, .height = 38, .bg = b.bg,
                                                                  .active = b.active, .radius = 9});
    tk.eval({"pack", button.path(), "-side", "left", "-padx", Obj::list({0, 8})});
    buttons.emplace(b.attribute, button);
    keep(b.attribute, button.path());
  }
  buttons.at("task_pause_btn").set_enabled(false);
  buttons.at("task_stop_btn").set_enabled(false);
}

void State::start_tertiary_generation() {
  host.set_next_run_origin(task_key);
  if (!launch_task_generation(host, TaskLaunchPage{page_state(), selected_style_indices(), set_last_task_view}))
    host.set_next_run_origin({});
}

void State::resume_generation() {
  host.set_next_run_origin(task_key);
  host.confirm_resume_generation();
}

// The style cards' multiple selection, in selection order.
std::vector<long long> State::selected_style_indices() {
  return style_cards ? style_cards->task_selected_style_indices() : std::vector<long long>{};
}

// The preview box under the action row: the latest results of the live
// preview, drawn again (debounced) when they or the box's width change.
void State::build_preview() {
  const std::string box = at("task_left_panel") + ".preview";
  tk.eval({"ttk::frame", box, "-style", "PS.Workspace.TFrame", "-padding", Obj::list({14, 12})});
  tk.eval({"grid", box, "-row", 5, "-column", 0, "-sticky", "nsew", "-pady", Obj::list({6, 0})});
  tk.eval({"grid", "columnconfigure", box, 0, "-weight", 1});
  tk.eval({"grid", "rowconfigure", box, 1, "-weight", 1, "-minsize", 250});
  keep("task_preview_box", box);
  const std::string heading = box + ".heading";
  tk.eval({"ttk::label", heading, "-text", "▦  图片预览", "-style", "PS.Workspace.TLabel", "-font", font(12, true)});
  tk.eval({"grid", heading, "-row", 0, "-column", 0, "-sticky", "w", "-pady", Obj::list({0, 7})});
  const std::string frame = box + ".frame";
  tk.eval({"ttk::frame", frame, "-style", "PS.Workspace.TFrame"});
  tk.eval({"grid", frame, "-row", 1, "-column", 0, "-sticky", "nsew", "-padx", 4, "-pady", 4});
  tk.eval({"bind", frame, "<Configure>", action("task_page_preview", [](State& st) { st.schedule_task_preview(); })});
  keep("task_preview_frame", frame);
  const std::string empty = frame + ".empty";
  tk.eval({"ttk::label", empty, "-text", "生成后的图片将在这里显示", "-style", "PS.Workspace.TLabel"});
  tk.eval({"grid", empty, "-row", 0, "-column", 0, "-sticky", "w", "-padx", 12, "-pady", 36});
  keep("task_empty_preview", empty);
}

// A burst of size events gives one render, 140 ms after the last.
void State::schedule_task_preview() {
  cancel_task_preview();
  preview_job = host.timers().after(gallery::TASK_PREVIEW.debounce, callback([](State& st) {
                                      st.preview_job = 0;
                                      st.render_task_preview();
                                    }));
}

void State::cancel_task_preview() {
  if (preview_job) host.timers().cancel(preview_job);
  preview_job = 0;
}

void State::render_task_preview() {
  // A timer still pending from an earlier request would find nothing new.
  cancel_task_preview();
  const std::string& frame = at("task_preview_frame");
  if (tk.eval({"winfo", "exists", frame}) != "1") return;
  const int width = widgets::winfo_int(tk, "width", frame);
  gallery::TaskPreviewSnapshot snapshot = gallery::task_preview_snapshot(
      shows_own_run ? host.gallery_preview_paths() : std::vector<std::string>{}, host.gallery_preview_revision(),
      width);
  if (preview_snapshot && *preview_snapshot == snapshot) return;
  preview_snapshot = snapshot;
  if (!preview_grid)
    preview_grid = std::make_unique<GalleryGrid>(
        tk, frame, gallery::TASK_PREVIEW, GalleryTileStyle{.card = false, .pad_x = 7, .pad_y = 7},
        GalleryGridHooks{[&host = host](std::function<void()> fn) { host.queue_ui_call(std::move(fn)); },
                         [weak = self](const std::string& path) {
                           if (auto st = weak.lock()) st->host.open_gallery_viewer(path);
                         },
                         {}});
  preview_grid->clear();
  if (snapshot.paths.empty()) {
    const std::string empty = frame + ".empty";
    tk.eval({"ttk::label", empty, "-text", std::string(gallery::TASK_PREVIEW.empty_text), "-style",
             "PS.Workspace.TLabel"});
    tk.eval({"grid", empty, "-row", 0, "-column", 0, "-padx", 12, "-pady", 36, "-sticky", "w"});
    return;
  }
  const int columns = gallery::task_preview_columns(width);
  for (int c = 0; c < columns; ++c) tk.eval({"grid", "columnconfigure", frame, c, "-weight", 1});
  preview_grid->place(snapshot.paths, columns);
}

}  // namespace kestrune::workspace
