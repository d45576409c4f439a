#pragma once
// The batch image tool page of the workspace: a home grid of six task cards,
// one task page shared by the file tasks (folder cards, parameter panel, log,
// action row, preview strip) and the name-search page of its fourth card,
// stacked in one grid cell. Built in the dark look; apply_theme repaints it.
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tools/batch_tool_host.h"
#include "ui/tk.h"
#include "widgets/rounded_button.h"
#include "widgets/rounded_entry.h"
#include "widgets/rounded_panel.h"

namespace kestrune::tools {

// A folder card and the two labels a task retitles.
struct BatchFolderCard {
  widgets::RoundedPanel card;
  std::string title_label, hint_label;
};

// The page's widgets that others read back (tests, the look).
struct BatchPageWidgets {
  std::string home, home_title, home_subtitle, card_grid;
  std::string task, header, body, task_title, task_left, task_right, folders_frame;
  std::string params_title, param_host, log_title, log, actions_frame, status_label, progress;
  std::string preview_title, preview_canvas, preview_host, preview_window;
  // The name-search page, empty until its card is first opened.
  std::string image_search_page;
  // The table runner's text rows while they are shown, else empty.
  std::string runner_manual_label, runner_manual_entry, runner_layout_label, runner_layout_box;
};

// The Tcl variables of the page, created once for its life.
struct BatchPageVariables {
  std::string source, output, group_count, group_kind, rename_mode, prefix, start, digits, format, resize_mode,
      width, height, percent, ratio, runner_level, runner_text_mode, runner_text, runner_text_layout,
      runner_concurrency, status;
};

class BatchImageTool {
 public:
  // Builds the page as the classic frame `path` and shows its home grid.
  BatchImageTool(ui::Tk& tk, const std::string& path, BatchToolHost host = {});
  ~BatchImageTool();
  BatchImageTool(const BatchImageTool&) = delete;
  BatchImageTool& operator=(const BatchImageTool&) = delete;

  const std::string& path() const;
  const BatchPageWidgets& widgets() const;
  const BatchPageVariables& variables() const;
  // A variable's current text.
  std::string value(const std::string& variable) const;
  // The current task: "rename", "format", "resize", "circle", "group" or
  // "table_runner".
  const std::string& mode() const;
  // Only the table runner's batch sets the page to its mode.
  void set_mode(const std::string& mode);

  // (card panel, "进入任务") per card, in card order.
  const std::vector<std::pair<widgets::RoundedPanel, widgets::RoundedButton>>& cards() const;
  const std::vector<widgets::RoundedButton>& folder_buttons() const;
  const BatchFolderCard& source_panel() const;
  const BatchFolderCard& output_panel() const;
  const widgets::RoundedEntry& source_entry() const;
  const widgets::RoundedEntry& output_entry() const;
  const widgets::RoundedPanel& params() const;
  const widgets::RoundedPanel& log_panel() const;
  const widgets::RoundedPanel& preview_panel() const;
  const widgets::RoundedButton& back() const;
  const widgets::RoundedButton& start_btn() const;
  const widgets::RoundedButton& stop_btn() const;
  // Set by "停止", cleared by each start; workers poll it.
  bool stop_requested() const;
  // Whether a batch started here has not yet ended.
  bool running() const;

  // Views.
  void open_mode(std::size_t index);
  void show_home();
  // The parameter panel of the current task, built afresh.
  void render_params();
  void sync_size_controls();
  void sync_runner_text_controls();
  // The folder cards.
  void choose_source();
  void choose_output();
  void open_folder(const std::string& value);
  // The action row.
  void start();
  void stop();
  // One log line in public wording; any thread.
  void append(const std::string& text);
  void render_runner_previews();
  // One saved table-runner result: a tile in the strip and a card in the
  // main window's result pane (Tk thread).
  void add_runner_preview(const std::filesystem::path& file);
  const std::vector<std::filesystem::path>& runner_preview_paths() const;
  void apply_theme(bool light);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kestrune::tools
