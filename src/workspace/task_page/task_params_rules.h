#pragma once
// The task page's parameter card as plain rules: which controls it holds and
// the variables they show, which of its nine pair lists an entrance shows,
// where every widget goes for the sizes Tk measured, the states that follow
// a table-runner design, and when a resize or a nested request starts a
// layout. The Tk side builds the widgets from the table, measures them and
// applies what these functions return.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/task_page_state.h"
#include "ui/timers.h"

namespace kestrune::workspace {

// ---- variables ----
// The workspace's own variables on the card.
inline constexpr std::string_view TASK_STYLE_SELECT_MODE_VAR = "task_style_select_mode_var";
// The two runner text variables, created by the card on the main window and
// read back by the settings collection under these names.
inline constexpr std::string_view RUNNER_TEXT_MODE_VAR = "runner_text_mode_var";
inline constexpr std::string_view RUNNER_TEXT_LAYOUT_VAR = "runner_text_layout_var";
inline constexpr std::string_view RUNNER_TEXT_MODE_DEFAULT = "自动生成";
inline constexpr std::string_view RUNNER_TEXT_LAYOUT_DEFAULT = "自动多样";
inline constexpr std::string_view RUNNER_TEXT_MANUAL = "手动输入";
inline constexpr std::string_view RUNNER_TEXT_NONE = "不添加文字";
// The fixed ratio a table-runner design shows instead of the main window's.
inline constexpr std::string_view RUNNER_RATIO_VAR = "runner_ratio_var";
inline constexpr std::string_view RUNNER_RATIO = "1:3";
// The main window's ratio variable, shown again outside runner designs.
inline constexpr std::string_view IMAGE_RATIO_VAR = "image_ratio_var";
// What the card's variables start at when the card is built.
inline constexpr long long TASK_PROMPT_COUNT_START = 1;
inline constexpr long long LAST_BUILTIN_MULTI_COUNT_START = 10;

// ---- the controls ----
enum class PairList {
  base,              // always
  vt,                // parameter scope "vt_detail"
  transfer_gender,   // parameter scope "transfer_detail"
  one_click,         // the one-click entrances and the full custom one
  reference,         // those and the reference render
  custom_full,       // the full custom entrance
  pet_outfit,        // the pet outfit entrance
  hot_element_text,  // a hot-element redraw or a runner design
  runner,            // a runner design
};
inline constexpr std::size_t PAIR_LIST_COUNT = 9;
// The order in which a layout hides every pair before placing the visible ones.
inline constexpr PairList PAIR_LISTS_HIDE_ORDER[PAIR_LIST_COUNT] = {
    PairList::vt,        PairList::transfer_gender, PairList::runner,
    PairList::base,      PairList::one_click,       PairList::reference,
    PairList::custom_full, PairList::pet_outfit,    PairList::hot_element_text};
// The workspace attribute that names a list ("task_param_pairs", ...).
std::string_view pair_list_name(PairList list);

enum class ControlKind {
  combobox,    // themed, read-only
  spinbox,     // themed
  entry,       // themed, default style and font
  size_frame,  // the product size: three small label and entry pairs
  gif_pair,    // made by the main window with its own variable and range
};
enum class VariableOwner { main_window, workspace };
// Where a combobox takes its choices from when they are not fixed.
enum class ValuesFrom {
  fixed,            // `values`
  main_window_box,  // a copy of the named main-window box's values at build time
};
// What a control runs when the user picks a value (a combobox's selection, a
// spinbox's command).
enum class ControlAction {
  none,
  update_linked_image_size,             // main window
  configure_gif_output,                 // main window, no arguments
  update_task_prompt_summary,           // spinbox command
  update_task_reference_mode_state,
  update_one_click_prompt_mode_state,
  change_task_style_select_mode,
};

struct ParamControl {
  std::string_view label;            // the label's text
  std::string_view label_attribute;  // "" when the label lives only in its pair
  std::string_view attribute;        // "" when the control lives only in its pair
  ControlKind kind = ControlKind::combobox;
  std::string_view variable;  // "" for the product size frame (three variables)
  VariableOwner owner = VariableOwner::main_window;
  ValuesFrom values_from = ValuesFrom::fixed;
  std::span<const std::string_view> values;  // fixed choices
  std::string_view values_box;               // the main window's box for main_window_box
  int from = 0, to = 0;                      // a spinbox's range
  int width = 0;                             // characters; 0 for the GIF pairs
  bool params_style = true;                  // PS.Params.TCombobox / PS.Params.TSpinbox
  bool params_font = true;                   // "Microsoft YaHei UI" 11
  ControlAction action = ControlAction::none;
  PairList list = PairList::base;
};

inline constexpr std::string_view PARAMS_LABEL_STYLE = "PS.Params.TLabel";
inline constexpr std::string_view PARAMS_TITLE_STYLE = "PS.ParamsTitle.TLabel";
inline constexpr std::string_view PARAMS_FRAME_STYLE = "PS.Params.TFrame";
inline constexpr std::string_view PARAMS_COMBOBOX_STYLE = "PS.Params.TCombobox";
inline constexpr std::string_view PARAMS_SPINBOX_STYLE = "PS.Params.TSpinbox";
inline constexpr std::string_view PARAMS_TITLE = "⚙  生成参数";
inline constexpr std::string_view MODEL_FAMILY_LABEL = "模型选择：";
inline constexpr int MODEL_FAMILY_BOX_WIDTH = 17;
// Where the model family box stands until the first layout.
inline constexpr int MODEL_FAMILY_BOX_START_X = 155;
inline constexpr std::string_view SAVE_SETTINGS_TEXT = "保存设置";
inline constexpr int SAVE_BUTTON_WIDTH = 104;
inline constexpr int SAVE_BUTTON_HEIGHT = 36;
inline constexpr std::string_view SAVE_BUTTON_FILL = "#1473e6";
inline constexpr std::string_view SAVE_BUTTON_HOVER = "#0d66d0";
inline constexpr int SAVE_BUTTON_RADIUS = 9;
inline constexpr int PARAMS_PANEL_HEIGHT = 164;
inline constexpr std::string_view PARAMS_PANEL_FILL = "#24292f";
inline constexpr std::string_view PARAMS_PANEL_BORDER = "#343b44";

// Every pair of the card in the order the build creates them (the GIF pairs
// where the base list takes them); the title, the model family label and box
// and the save button are in no pair.
std::span<const ParamControl> task_param_controls();
// The pairs of one list, in their order within it.
std::vector<const ParamControl*> pair_list_controls(PairList list);

// The product size frame's three entries: their label and variable.
struct SizeEntry {
  std::string_view label;
  std::string_view variable;
};
inline constexpr SizeEntry PRODUCT_SIZE_ENTRIES[3] = {{"长", "builtin_product_length_var"},
                                                      {"宽", "builtin_product_width_var"},
                                                      {"高", "builtin_product_height_var"}};
inline constexpr int PRODUCT_SIZE_ENTRY_WIDTH = 5;

// ---- which pairs show ----
// What the visible lists depend on.
struct ParamSelection {
  std::string entrance_id;
  std::string scope;  // "vt_detail", "transfer_detail" or ""
  bool hot_element_redraw = false;
  bool runner_design = false;
};
// The lists shown, in placing order: the base list, the scope's list, the
// entrance's lists, then the text and runner lists.
std::vector<PairList> visible_pair_lists(const ParamSelection& selection);

// The parameter scope of the open entrance and playbook: its workflow counts
// as the transfer pipeline when its id is in the catalogue's transfer set.
// Throws kestrune::Error when the entrance index lies outside the table.
std::string task_parameter_scope(const catalog::TaskPageState& state, const catalog::CatalogTables& tables);

// The selection read once for a layout: the entrance, its scope and the two
// predicates, the runner question asked once. Throws kestrune::Error when
// the entrance index lies outside the table or the selected style cannot be
// read.
ParamSelection task_param_selection(const catalog::TaskPageState& state, const catalog::CatalogView& catalog);

// ---- control states ----
// What a layout sets beside the places. `runner_layout_state` is nullopt when
// the layout box is left as it is.
struct RunnerControlStates {
  std::optional<std::string_view> runner_layout_state;
  std::string_view hot_element_entry_state;
  std::string_view ratio_variable;  // RUNNER_RATIO_VAR or IMAGE_RATIO_VAR
  std::string_view ratio_state;
  bool operator==(const RunnerControlStates&) const = default;
};
RunnerControlStates runner_control_states(bool runner_design, std::string_view runner_text_mode);

// ---- flow placement ----
inline constexpr int PARAMS_MIN_WIDTH = 200;
inline constexpr int PARAMS_PAIR_GAP = 14;      // after the title, after each pair
inline constexpr int PARAMS_FAMILY_LABEL_Y = 4;
inline constexpr int PARAMS_FAMILY_BOX_GAP = 18;
inline constexpr int PARAMS_TITLE_GAP = 10;     // below the title
inline constexpr int PARAMS_LABEL_GAP = 5;      // between a label and its control
inline constexpr int PARAMS_ROW_GAP = 7;
inline constexpr int PARAMS_SAVE_GAP = 12;

struct WidgetSize {
  int width = 0;
  int height = 0;
};
struct PairSize {
  WidgetSize label;
  WidgetSize control;
};
struct Point {
  int x = 0;
  int y = 0;
  bool operator==(const Point&) const = default;
};
struct PairPlace {
  Point label;
  Point control;
  std::size_t row = 0;
  bool operator==(const PairPlace&) const = default;
};
// The requested sizes of what the card holds and the width it has.
struct ParamsMeasure {
  int available = 0;  // the inner frame's width
  WidgetSize title;
  WidgetSize family_label;
  std::vector<PairSize> pairs;  // the visible pairs in placing order
  WidgetSize save_button;
  int inset_y = 0;  // the card's top and bottom inset
};
struct ParamsLayout {
  Point title, family_label, family_box;
  std::vector<PairPlace> pairs;  // one per measured pair
  std::vector<int> row_heights;  // the tallest pair of each row
  Point save_button;
  int card_height = 0;
};
// nullopt below the smallest usable width: nothing is placed then. Pairs
// flow left to right and wrap only when a pair would run past the right
// edge of a row already holding one.
std::optional<ParamsLayout> layout_task_params(const ParamsMeasure& measure);

// ---- when a layout runs ----
inline constexpr int PARAMS_LAYOUT_DEAD_BAND = 4;
inline constexpr std::chrono::milliseconds PARAMS_LAYOUT_DELAY{80};

// The resize debounce: the width is the event's, or `measure()` without an
// event. A width below 200 px or within less than 4 px of `last_width` is
// ignored (false). Otherwise `last_width` takes it, the pending timer in
// `job` is cancelled and a new one runs `layout` 80 ms later, its id in
// `job`; true. The layout clears `job` itself when it runs.
bool schedule_task_params_layout(std::optional<int> event_width, const std::function<int()>& measure,
                                 int& last_width, ui::TimerId& job, ui::Timers& timers,
                                 std::function<void()> layout);

// A layout pass flushes Tk's idle work to measure, which may run another
// queued layout request while the pass is still on the stack. A request
// made while a pass runs does not run inside it: it is remembered, and when
// the pass ends (also by an error) one fresh pass is queued for the next
// idle turn, however many requests came. Queuing it only after the pass has
// returned keeps Tk's idle flush from running it within the same flush.
class ReentrantPass {
 public:
  ReentrantPass(ui::Timers& timers, std::function<void()> pass);
  ~ReentrantPass();
  ReentrantPass(const ReentrantPass&) = delete;
  ReentrantPass& operator=(const ReentrantPass&) = delete;

  // Runs the pass now, or defers it as above. An error of the pass reaches
  // the caller.
  void request();
  bool running() const { return running_; }
  // The queued follow-up pass, 0 when none.
  ui::TimerId deferred() const { return deferred_; }
  // Drops a queued follow-up pass (teardown).
  void cancel();

 private:
  void finish_pass();
  ui::Timers& timers_;
  std::function<void()> pass_;
  bool running_ = false;
  bool again_ = false;
  ui::TimerId deferred_ = 0;
};

}  // namespace kestrune::workspace
