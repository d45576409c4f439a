#pragma once
// The task page's style strip on Tk: one painted card per style of the
// opened playbook, laid out in columns by the strip's width, the selection of
// styles in its two modes and the updates a selection change sets off on the
// page. The selection rules are task_style_rules.h; this class applies them
// to the cards and runs the page's updates through its hooks, in their fixed
// order. Tk thread only.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/task_page_state.h"
#include "workspace/task_page/task_style_rules.h"
#include "workspace/workspace_app.h"
#include "workspace/workspace_pictures.h"

namespace kestrune::workspace {

struct TaskStyleCardsHooks {
  // The styles of the opened playbook, read afresh.
  std::function<std::vector<catalog::TaskStyleDefinition>()> styles;
  // The id of the open entrance.
  std::function<std::string()> entrance_id;
  // Whether the first style is the custom one (catalog::style_takes_prompt_rows);
  // none: it always is.
  std::function<bool()> first_style_is_custom;
  // A picture named by the catalogue, confined to its picture folders (the
  // empty path when the name leads out of them).
  std::function<std::filesystem::path(std::string_view relative)> asset_path;
  // The page's wheel handling added to a new card.
  std::function<void(const std::string& card)> bind_wheel;
  // The page's operations a selection change runs, in this order.
  std::function<void()> hide_prompt_popup;
  std::function<std::vector<std::string>()> custom_prompt_values;
  std::function<std::vector<std::string>&()> custom_prompt_cache;
  std::function<std::vector<std::string>()> saved_prompts_for_current;
  std::function<void(const std::vector<std::string>&)> set_prompt_boxes;
  std::function<void()> update_custom_prompt_state;
  std::function<void()> update_one_click_prompt_mode_state;
  std::function<void()> update_task_prompt_summary;
  // Queues the parameter card's layout for idle time.
  std::function<void()> schedule_layout_task_params;
};

class TaskStyleCards {
 public:
  // The cards go into `frame` (the strip's frame). The selection lives in
  // the host's variables (the style and the mode) and here (the selected
  // styles). The tiles are kept for this object's life.
  TaskStyleCards(WorkspaceApp& host, std::string frame, TaskStyleCardsHooks hooks);
  ~TaskStyleCards();
  TaskStyleCards(const TaskStyleCards&) = delete;
  TaskStyleCards& operator=(const TaskStyleCards&) = delete;

  // The old cards destroyed, then one card per style, in order: placed at
  // row 0 in its own column, bound (click, pointer in and out, wheel) and
  // painted.
  void rebuild(size_t count);
  // The cards in style order.
  const std::vector<std::string>& cards() const;

  // Columns by the size event's width, else by the strip's (at least 200);
  // the cards re-placed with the page's background, not repainted.
  void layout_task_style_cards(std::optional<int> event_width = std::nullopt);
  // A click on card `index`: the pop-up closed, the custom style's rows kept
  // when it was current, the selection, the rows refilled, every card
  // repainted, the prompt state, the prompt count, the summary, and the
  // parameter layout at idle time.
  void select_task_style(long long index);
  // The mode box's new mode: the selection starts over from the current
  // style; every card repainted, the summary updated.
  void change_task_style_select_mode();
  // Draws card `index` whole for the current look, selection and pointer.
  void paint_task_style_card(size_t index, bool hover = false);
  void paint_all();

  // The selection as it stands; the reset a fill starts from.
  StyleSelection selection() const;
  const std::vector<long long>& task_selected_style_indices() const;
  void reset_selection();

  // The tiles decoded and kept so far.
  PictureCache& tiles();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kestrune::workspace
