#pragma once
// The task page's form ("配置任务"): built once into the workspace's task page
// frame, filled again for every opened playbook. A header with the back
// button, then a vertically scrolling area holding two columns: on the left
// the folder cards, the style strip, the parameter panel's place, the action
// row and the preview box; on the right the prompt panel with its rows. The
// wheel anywhere over the form scrolls the whole page. The folder cards edit
// the main window's own folder variables. Tk thread only.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ui/timers.h"
#include "widgets/rounded_button.h"
#include "widgets/rounded_entry.h"
#include "widgets/rounded_panel.h"
#include "workspace/shell/shell_rules.h"
#include "workspace/task_page/task_params_panel.h"
#include "workspace/task_page/task_rules_appliers.h"
#include "workspace/workspace_app.h"

namespace kestrune::workspace {

// Prompt pop-up.
class PromptPopup;
// Task page filling.
class TaskStyleCards;
struct TaskFillPlan;

// The page's own variables, kept in the main window's variable store beside
// those the rules read (task_rules_appliers.h).
inline constexpr std::string_view TASK_REFERENCE_USAGE_VAR = "task_reference_usage_var";
inline constexpr std::string_view TASK_BACKGROUND_WAITING_VAR = "task_background_waiting_var";
inline constexpr std::string_view TASK_PROGRESS_PERCENT_VAR = "task_progress_percent_var";

// The folder cards in their list order.
enum class FolderCard : size_t { input = 0, output = 1, custom_name_document = 2, reference = 3 };

struct TaskPageHooks {
  // The back button: the playbook page of the current entrance.
  std::function<void()> show_img2img_category;
  // The entrance and playbook now open.
  std::function<TaskSelection()> selection;
};

class TaskPage {
 public:
  // Builds the whole form into `page` (the task page frame, whose column 0
  // and row 1 stretch), ending with the page's wheel bindings.
  TaskPage(WorkspaceApp& host, const std::string& page, TaskPageHooks hooks);
  ~TaskPage();
  TaskPage(const TaskPage&) = delete;
  TaskPage& operator=(const TaskPage&) = delete;

  // ---- widgets ----
  // The path of a widget by its attribute name ("task_canvas",
  // "task_prompt_list", "task_input_title_label", ...); throws
  // std::out_of_range for a name the page does not have.
  const std::string& path(std::string_view attribute) const;
  // The canvas item showing the form.
  const std::string& task_window() const;
  // Input, output, custom-name document and reference card.
  const std::vector<widgets::RoundedPanel>& task_folder_panels() const;
  const widgets::RoundedPanel& folder_panel(FolderCard card) const;
  const widgets::RoundedPanel& task_prompt_panel() const;
  // A rounded button or entry by attribute name ("task_start_btn",
  // "task_input_entry"); throws std::out_of_range otherwise.
  const widgets::RoundedButton& button(std::string_view attribute) const;
  const widgets::RoundedEntry& entry(std::string_view attribute) const;
  // The run buttons and the parameter panel's save button, in the order the
  // theme recolours them; without the parameter panel only the four run
  // buttons.
  std::vector<widgets::RoundedButton> task_action_buttons() const;
  // The prompt rows: each row's text, and its card with its number label.
  const std::vector<std::string>& task_prompt_texts() const;
  struct PromptRow {
    widgets::RoundedPanel card;
    std::string number_label;
  };
  const std::vector<PromptRow>& task_prompt_rows() const;

  // ---- scrolling ----
  // One wheel event: scrolls the page and returns "break", always.
  std::string scroll_task_canvas(const WheelTurn& turn);
  // The scroll region for the form's size, and the scrollbar shown only
  // while the form overflows (otherwise the view goes to the top).
  void update_task_scrollregion();
  // The canvas's new width: the form spans it; the region follows at idle.
  void resize_task_canvas(int width);
  // Adds the page's wheel handling to `widget` and every widget under it
  // that exists now.
  void bind_task_mousewheel(const std::string& widget);
  // Showing the page: the view at its top.
  void move_to_top();

  // ---- folder cards ----
  void bind_task_folder_hover(const std::string& widget, FolderCard card);
  void set_task_folder_hover(FolderCard card, bool hover);
  // The card lit when the pointer is over its screen rectangle, else at rest.
  void refresh_task_folder_hover(FolderCard card);
  void choose_task_input();
  void choose_task_output();
  void choose_task_reference();
  void choose_custom_name_document();
  void open_task_output();
  void open_task_reference();
  // Opens `folder` (trimmed, relative to the working folder) with the
  // desktop's file manager when it names an existing folder; otherwise warns
  // "文件夹不存在" with `missing_message`.
  void open_task_folder(const std::string& folder, const std::string& missing_message);

  // ---- prompt rows ----
  // Adds a row at the end in the current look; returns its text widget.
  std::string append_task_prompt_row();
  // The rows' values in row order, trimmed, empty ones kept.
  std::vector<std::string> task_custom_prompt_values() const;

  // ---- handlers completed by the neighbouring work ----
  void start_tertiary_generation();
  void update_reference_usage();
  void layout_task_style_cards(std::optional<int> width = std::nullopt);
  void schedule_prompt_popup(size_t index, const std::string& text_widget);
  void schedule_hide_prompt_popup();
  void add_task_prompt();
  void delete_task_prompt();
  void save_task_prompts();
  void update_task_prompt_summary();
  void schedule_task_preview();
  // The custom style's rows kept aside.
  const std::vector<std::string>& custom_prompt_cache() const;

  // Prompt pop-up.
  // Closes the pop-up and cancels a pending opening (a style chosen, the
  // rows refilled).
  void hide_prompt_popup();
  // The one pop-up over the page's rows.
  PromptPopup& prompt_popup();

  // Theme.
  // Rows whose text is disabled take the read-only colours of the current
  // look again (the theme pass gives every row the editable ones first).
  void restore_read_only_prompt_looks();

  // Task launch and preview.
  // Where a launch records the workspace's current-task navigation.
  void set_last_task_view_hook(std::function<void(const std::string& view)> hook);
  // The preview box drawn now when its snapshot (the last 30 results of the
  // live preview, its revision, the width's 40-px bucket) changed; otherwise
  // no widget is touched. Does nothing once the box is gone.
  void render_task_preview();
  // The pending debounced render (0 when none), and its cancelling when the
  // main window goes.
  ui::TimerId task_preview_render_job() const;
  void cancel_task_preview();
  // The preview's thumbnail label of display index `index` ("" when none),
  // and the thumbnails not yet delivered.
  std::string task_preview_thumbnail(size_t index) const;
  size_t task_preview_pending() const;

  // ---- task parameter panel and prompt rows ----
  TaskParamsPanel& params_panel() const;
  // One layout pass of the card; the resize debounce (the event's width, or
  // the card measured).
  void layout_task_params();
  void schedule_task_params_layout(std::optional<int> width = std::nullopt);
  // "vt_detail", "transfer_detail" or "" for the open entrance and playbook.
  std::string task_parameter_scope();
  // The filled rows' values in row order.
  std::vector<std::string> task_custom_prompts() const;
  // The prompt panel's height for `visible_count` rows, else for the rows.
  void resize_task_prompt_panel(std::optional<size_t> visible_count = std::nullopt);
  // The wheel over the prompt list scrolls the page ("break").
  std::string scroll_prompt_list(const WheelTurn& turn);
  // Refills the rows with `values`, reusing the rows there are and keeping
  // each kept row's read-only state; the count follows the filled values.
  void set_prompt_boxes(const std::vector<std::string>& values);
  // The rows editable and coloured for the selected style, with the prompt
  // controls.
  void update_custom_prompt_state();

  // Task page filling.
  // Fills the page for the playbook the workspace has opened, from `plan`
  // (made after the catalogue's reload, with the entrance found again by its
  // id), step by step in the plan's order. Catches nothing: an error ends the
  // filling at its step and reaches the caller.
  void populate_img2img_task(const TaskFillPlan& plan);
  // The task the page shows (TaskFillPlan::task_key; "" before the first
  // filling).
  const std::string& task_key() const;
  // Whether the current or last run began on this page: the preview shows
  // its results, and none of another task's.
  void show_own_run(bool own);
  // The style strip: its cards and the selection.
  TaskStyleCards& style_cards() const;
  const std::vector<long long>& task_selected_style_indices() const;
  void select_task_style(long long index);
  void change_task_style_select_mode();
  // The entrance's mode states: the prompt count box and count, the
  // references per group, the order of the four lower sections.
  void update_one_click_prompt_mode_state();
  void update_task_reference_mode_state();
  void apply_task_section_order(std::string_view category_key);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kestrune::workspace
