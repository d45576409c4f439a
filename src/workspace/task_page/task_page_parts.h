#pragma once
// The task page's state, shared by the files that build and drive the form:
// task_page_form.cpp (the frame, the field variables, scrolling),
// task_page_folder_cards.cpp, task_page_prompt_rows.cpp (the prompt panel,
// its rows and their pop-up), task_page_styles_params.cpp (the style strip
// and the parameter panel with their mode states), task_page_actions.cpp
// (the run buttons, the launch and the preview box) and task_page.cpp (the
// page object and filling the form for an opened playbook). Private to those
// files; Tk thread only.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/task_page_state.h"
#include "ui/timers.h"
#include "ui/tk.h"
#include "ui/variables.h"
#include "workspace/galleries/gallery_grid.h"
#include "workspace/galleries/gallery_rules.h"
#include "workspace/task_page/prompt_popup.h"
#include "workspace/task_page/task_mode_rules.h"
#include "workspace/task_page/task_page.h"
#include "workspace/task_page/task_page_rules.h"
#include "workspace/task_page/task_params_panel.h"
#include "workspace/task_page/task_params_rules.h"
#include "workspace/task_page/task_style_cards.h"

namespace kestrune::workspace {

namespace task_page_detail {

inline constexpr const char* kWheelEvents[] = {"<MouseWheel>", "<Button-4>", "<Button-5>"};

// The script of a wheel binding: the page's handler, whose "break" ends the
// event for every later binding (the class's and the window-wide router's).
inline std::string wheel_script(const std::string& command) {
  return "if {[" + command + " %b %D] eq \"break\"} break";
}

// The opener reports on a thread of its own; its report reaches the page
// only while the page (and so its host's queue) still exists.
struct OpenerGate {
  std::mutex mu;
  WorkspaceApp* host = nullptr;
  void post(std::function<void()> fn) {
    std::lock_guard lock(mu);
    if (host) host->queue_ui_call(std::move(fn));
  }
  void close() {
    std::lock_guard lock(mu);
    host = nullptr;
  }
};

}  // namespace task_page_detail

struct TaskPage::State {
  WorkspaceApp& host;
  ui::Tk& tk;
  TaskPageHooks hooks;
  std::weak_ptr<State> self;
  std::string family;

  std::map<std::string, std::string, std::less<>> paths;
  std::string task_window;
  std::optional<widgets::RoundedButton> back_btn;
  std::map<std::string, widgets::RoundedButton, std::less<>> buttons;
  std::map<std::string, widgets::RoundedEntry, std::less<>> entries;
  std::vector<widgets::RoundedPanel> folder_panels;
  std::optional<widgets::RoundedPanel> prompt_panel;
  std::vector<std::string> prompt_texts;
  std::vector<PromptRow> prompt_rows;
  std::vector<std::string> custom_prompt_cache;
  // Task parameter panel.
  std::unique_ptr<TaskParamsPanel> params;

  // Tcl commands of the page's bindings.
  std::string wheel_cmd, focus_cmd, hover_enter_cmd, hover_leave_cmd, summary_cmd, popup_cmd, hide_popup_cmd;

  // Variables the fields show when the store keeps its variables outside
  // Tcl: each mirrors its store variable both ways.
  std::vector<ui::VariableStore::TraceId> store_traces;
  std::shared_ptr<task_page_detail::OpenerGate> opener = std::make_shared<task_page_detail::OpenerGate>();
  // Prompt pop-up: the rows it edits, then the pop-up, ended before them.
  std::unique_ptr<TextPromptRows> popup_rows;
  std::unique_ptr<PromptPopup> popup;
  // Task launch and preview: the workspace's navigation hook, the preview
  // box's grid, the snapshot it shows and its pending debounced render.
  std::function<void(const std::string&)> set_last_task_view;
  std::unique_ptr<GalleryGrid> preview_grid;
  std::optional<gallery::TaskPreviewSnapshot> preview_snapshot;
  // The task the page shows, and whether the current or last run is its own:
  // the preview draws only that run's results.
  std::string task_key;
  bool shows_own_run = false;
  ui::TimerId preview_job = 0;
  // Task page filling: the style strip's cards and selection.
  std::unique_ptr<TaskStyleCards> style_cards;

  bool light() { return host.current_ui_theme() == "light"; }
  std::string workspace_background() { return light() ? "#ececec" : "#1b1b1b"; }
  ui::Obj font(int size, bool bold = false) {
    return bold ? ui::Obj::list({family, size, "bold"}) : ui::Obj::list({family, size});
  }
  const std::string& at(std::string_view name) const {
    auto it = paths.find(name);
    if (it == paths.end()) throw std::out_of_range("task page has no widget " + std::string(name));
    return it->second;
  }
  void keep(const std::string& name, const std::string& path) { paths[name] = path; }

  // A command whose handler runs while the page exists.
  std::string command(const std::string& stem, std::function<std::string(State&, const std::vector<std::string>&)> fn) {
    std::string name = tk.unique_name(stem);
    tk.create_command(name, [weak = self, fn = std::move(fn)](const std::vector<std::string>& args) {
      if (auto st = weak.lock()) return fn(*st, args);
      return std::string();
    });
    return name;
  }
  std::string action(const std::string& stem, std::function<void(State&)> fn) {
    return command(stem, [fn = std::move(fn)](State& st, const std::vector<std::string>&) {
      fn(st);
      return std::string();
    });
  }
  std::function<void()> callback(std::function<void(State&)> fn) {
    return [weak = self, fn = std::move(fn)] {
      if (auto st = weak.lock()) fn(*st);
    };
  }

  TaskSelection selection() { return hooks.selection ? hooks.selection() : TaskSelection{}; }

  // ---- form (task_page_form.cpp) ----
  std::string field_variable(std::string_view name, std::optional<std::string_view> initial = std::nullopt);
  void build(const std::string& page);
  void build_frame(const std::string& page);
  std::string scroll_task_canvas(const WheelTurn& turn);
  void update_task_scrollregion();
  void resize_task_canvas(int width);
  void bind_task_mousewheel(const std::string& widget);

  // ---- folder cards (task_page_folder_cards.cpp) ----
  struct CardButton {
    const char* attribute;
    const char* text;
    int width;
    std::function<void(State&)> command;
    int column;
    bool gap;  // 8 px before it
  };
  widgets::RoundedPanel build_folder_card(const std::string& parent, const char* title_attr, const char* title,
                                          const char* hint_attr, const char* hint, int span);
  void add_card_field(const widgets::RoundedPanel& card, const char* attribute, std::string_view variable,
                      std::optional<std::string_view> initial);
  void add_card_button(const widgets::RoundedPanel& card, CardButton b);
  // A card too narrow for its field beside its buttons (at the minimum window
  // the output card's field was a few pixels wide) puts the buttons on a row
  // of their own under the field, which then takes the card's width, and
  // grows by that row; the card's width never depends on it, so the choice
  // cannot swing back and forth.
  void wrap_when_narrow(const widgets::RoundedPanel& card, const char* field_attr,
                        std::vector<const char*> button_attrs);
  void fit_folder_card(const std::string& canvas, const std::string& field, const std::vector<std::string>& row,
                       int width);
  void hover_wire(FolderCard card);
  void build_folder_cards();
  void bind_task_folder_hover(const std::string& widget, FolderCard card);
  void set_task_folder_hover(FolderCard card, bool hover);
  void refresh_task_folder_hover(FolderCard card);
  void choose_folder_into(const char* title, std::string_view variable);
  void choose_task_input();
  void choose_task_output();
  void choose_task_reference();
  void choose_custom_name_document();
  void open_task_output();
  void open_task_reference();
  void open_task_folder(const std::string& folder, const std::string& missing_message);
  void update_reference_usage();

  // ---- prompt rows (task_page_prompt_rows.cpp) ----
  void build_prompt_popup();
  void schedule_prompt_popup(size_t index, const std::string& text);
  void schedule_hide_prompt_popup();
  std::string plain_frame(const std::string& path, const char* background);
  void build_prompt_panel();
  std::string build_prompt_row(const PromptRowLook& look, bool added);
  std::vector<std::string> prompt_row_texts();
  std::vector<std::string> task_custom_prompt_values();
  std::vector<std::string> task_custom_prompts();
  bool custom_style_selected();
  void resize_task_prompt_panel(std::optional<size_t> visible_count);
  void remove_last_prompt_row();
  void set_prompt_boxes(const std::vector<std::string>& values);
  void update_custom_prompt_state();
  void add_task_prompt();
  void delete_task_prompt();
  void update_task_prompt_summary();
  void save_task_prompts();

  // ---- style strip and parameter panel (task_page_styles_params.cpp) ----
  void build_style_strip();
  void build_style_cards();
  void layout_task_style_cards(std::optional<int> width);
  void build_params_panel();
  catalog::TaskPageState page_state();
  ParamSelection current_param_selection();
  std::string task_parameter_scope();
  void update_one_click_prompt_mode_state();
  void update_task_reference_mode_state();

  // ---- action row (task_page_actions.cpp) ----
  void build_actions();
  void start_tertiary_generation();
  void resume_generation();
  std::vector<long long> selected_style_indices();

  // ---- preview box (task_page_actions.cpp) ----
  void build_preview();
  void schedule_task_preview();
  void cancel_task_preview();
  void render_task_preview();

  // ---- filling (task_page.cpp) ----
  void populate_img2img_task(const TaskFillPlan& plan);
  void apply_task_section_order(std::string_view category_key);
  const std::string& section_path(TaskSection section);
  void shown(std::string_view attribute, bool show);
};

}  // namespace kestrune::workspace
